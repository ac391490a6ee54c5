#include "shell/bash/bash_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "access/validation.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/passwd.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/error_rules.h"
#include "shell/bash/piped_command.h"
#include "shell/session_policy.h"
#include "shell/exec/capture.h"
#include "shell/exec/relay.h"
#include "shell/pty/pty.h"
#include "shell/pty/window_change.h"
#include "shell/terminal_lease.h"

extern char** environ;

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBufferSize = 4096;
// How long client input may wait at the start for bash's line editor to take the terminal.
constexpr std::chrono::seconds kEditorWait{3};

// Whether path is known not to exist (any other lookup result, errors included, counts as existing).
bool NotExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A value for a double-quoted shell word: the characters that keep their meaning inside double quotes
// are escaped, so a value can never end the quotes or expand.
std::string QuoteValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return "/tmp";
  std::string d = t;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Local date and time of a point that lies dur from now, for the deadline log lines.
std::string LocalTimeAfter(std::chrono::nanoseconds dur) {
  auto t =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(dur);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:09d} {}", date, nanos, zone);
}

// The command a line starts with when the allowed list does not hold it; none when it may run. A blank
// line and a comment run nothing, so they are not checked; an entry "*" allows every command. The check
// looks at a line's first word only: a filter against typing mistakes, not a limit on what runs.
std::optional<std::string> RefusedCommand(std::string_view text, const std::vector<std::string>& allowed) {
  std::string_view line = TrimAsciiSpace(text);
  size_t end = 0;
  while (end < line.size() && !IsAsciiSpace(line[end])) ++end;
  std::string_view word = line.substr(0, end);
  if (word.empty() || word.front() == '#') return std::nullopt;
  size_t slash = word.rfind('/');
  std::string_view command = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (allowed.empty() || std::find(allowed.begin(), allowed.end(), command) != allowed.end() ||
      std::find(allowed.begin(), allowed.end(), "*") != allowed.end())
    return std::nullopt;
  return std::string(command);
}

// Deletes the rc file when the session leaves, whichever way it leaves.
struct FileRemover {
  std::string path;
  ~FileRemover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// One bash session's side of the relay (exec::Relay: the session's own task waits in one poll over the
// connection, the terminal and bash's end, so a keystroke costs a read and a write each way and no
// task hands bytes to another). Client input goes to the terminal unchanged, except a line typed at
// bash's own prompt whose command is not allowed; terminal output goes to the client as it comes.
//
// Input the terminal cannot take yet waits in the relay, and the client is not read again until it has
// gone: what the server holds for a client that outtypes its program is one read's worth.
class Session : public exec::RelayHandler {
 public:
  Session(channel::StreamSession& st, pty::Process& p, const std::string& user, const std::string& addr,
          const config::Settings& set, const BashShellOptions& opt, std::chrono::nanoseconds idle,
          std::chrono::nanoseconds warning, std::stop_token stop)
      : stream(st),
        proc(p),
        username(user),
        client(addr),
        settings(set),
        options(opt),
        idle_timeout(idle),
        warning_period(warning),
        events_("[SHELL]", addr,
                {.window = [this](channel::WindowSize size) { Resize(size); },
                 .eof = [this] { Deliver("\x04"); }}),
        stop_(std::move(stop)) {}

  channel::StreamSession& stream;
  pty::Process& proc;
  const std::string& username;
  const std::string& client;
  const config::Settings& settings;
  const BashShellOptions& options;
  std::chrono::nanoseconds idle_timeout;
  std::chrono::nanoseconds warning_period;

  std::atomic<uint16_t> rows{24}, cols{80};  // read by the window-change task
  // A command on the terminal: its input goes to it unchanged (the command itself was checked).
  bool raw_input = false;

  // Runs the session until terminal output has ended and bash has been reaped; returns how bash ended.
  // Never waits forever for either: after bash has ended its output is drained for exit_grace at most,
  // something bash left behind that keeps the terminal open gets exit_grace to finish its output, and a
  // bash that outlives its closed terminal by exit_grace is killed with its process group.
  pty::ExitStatus Relay() {
    exec::Relay relay(stream, proc.child(), *this,
                      exec::RelayOptions{.idle = idle_timeout,
                                         .warning = warning_period,
                                         .read_client_after_exit = true,
                                         .exit_drain = options.exit_grace,
                                         .orphan_grace = options.exit_grace,
                                         .client_read_size = kBufferSize});
    relay_ = &relay;
    relay.AddOutput(proc.PollFd(), [this] { proc.CloseTerminal(); });
    relay.SetInput(proc.PollFd(), nullptr);
    LogIdleDeadline();
    // Input that reaches the terminal before bash's line editor has taken it over goes through the
    // terminal's own line discipline first, and the end of input that follows it (`nurv host <file`
    // sends both while bash starts) is then lost now and then even once the editor is up. So the
    // client is not read until the editor is up, for at most kEditorWait (a bash without line
    // editing never leaves the terminal's mode).
    if (!raw_input) editor_wait_ = net::Clock::now() + kEditorWait;
    // A stopping server ends the session: the client is read no more and bash is hung up.
    std::stop_callback on_stop(stop_, [&relay] { relay.Stop(); });
    relay.Run();
    relay_ = nullptr;
    if (!bash_ended) status_ = proc.Wait();
    return status_;
  }

  // The client's control records, inside the relay's read: a window change resizes the terminal (the
  // kernel signals the foreground group), the end of the client's input is an end-of-file character.
  void OnControl(uint8_t type, std::span<const uint8_t> body) { events_.OnControl(type, body); }

  // --- the relay's calls

  // Ends the waits for bash's line editor whose reason or time is over; held input goes on its way.
  bool WantInput(exec::Relay& relay) override {
    if (!relay.OutputOpen(0)) return false;
    const auto now = net::Clock::now();
    if (editor_wait_ && (now >= *editor_wait_ || LineEditorUp())) editor_wait_.reset();
    if (held_until_ && (now >= *held_until_ || !EofWouldBeLost())) {
      held_until_.reset();
      relay.Deliver(held_);
      held_.clear();
    }
    return !editor_wait_ && !held_until_ && !relay.InputWaiting();
  }

  net::Clock::time_point NextTimer() override {
    if (relay_ == nullptr || !relay_->OutputOpen(0)) return {};
    net::Clock::time_point t{};
    for (const auto& at : {editor_wait_, held_until_})
      if (at && (t == net::Clock::time_point{} || *at < t)) t = *at;
    return t;
  }
  // The waits themselves end in WantInput, which runs right after.
  void OnTimer(exec::Relay&, net::Clock::time_point) override {}

  void OnInput(exec::Relay&, std::string_view bytes) override {
    if (relay_->Idle().Warned() && settings.debug) log::Printf("🔍 DEBUG - Activity detected, clearing warning mode");
    (void)relay_->Idle().Touch(net::Clock::now());
    LogIdleDeadline();
    if (bytes.empty()) return;
    TakeInput(bytes);
  }

  bool OnOutput(exec::Relay& relay, size_t, std::string_view bytes) override {
    if (auto w = stream.WriteNow(AsBytes(bytes)); !w) {
      log::Printf("Error writing to client: %s", w.error().Message());
      // Nobody can see the terminal any more: close it so bash ends instead of blocking on a full
      // terminal buffer that nobody drains.
      relay.CloseOutputs();
      return false;
    }
    sent_ = true;
    last_ = static_cast<uint8_t>(bytes.back());
    return true;
  }

  // An interactive session's last line is ended so that the client's own prompt starts on a line of
  // its own; a command's output reaches the client exactly as it wrote it.
  void OnOutputEnd(exec::Relay&, size_t) override {
    if (!raw_input && sent_ && last_ != '\n' && last_ != 0) Send("\r\n");
  }

  // A failed read: the input ends and the terminal closes.
  void OnClientEnd(exec::Relay& relay, const Error& err) override {
    if (settings.debug) log::Printf("🔍 DEBUG - Read error: %s", err.Message());
    const bool quiet = err.Is(ErrorKind::kEndOfStream) || net::IsClosedError(err);
    if (!quiet) log::Printf("[SHELL] Error reading from client: %s", err.Message());
    relay.CloseOutputs();
  }

  // The idle deadline: the first gives the warning and the reading goes on; the one after the warning
  // ends the input and closes the terminal.
  void OnIdle(exec::Relay& relay, IdleClock::Step step) override {
    if (settings.debug) {
      log::Printf("🔍 DEBUG - Read error: %s", "i/o timeout");
      log::Printf("🔍 DEBUG - Timeout detected! warningGiven: %s", step == IdleClock::Step::kEnd ? "true" : "false");
    }
    if (step == IdleClock::Step::kEnd) {
      if (settings.debug) log::Printf("🔍 DEBUG - Timeout after warning, terminating session");
      log::Printf("[TIMEOUT] Bash session terminated for %s (%s) after %dm+%ds inactivity", username, client,
                  settings.server.idle_timeout_minutes, settings.timeouts.warning_period_seconds);
      Send("\r\n" + settings.ui.session_terminated + "\r\n");
      TellClientServerEnds(stream, channel::kCloseIdleTimeout);
      relay.CloseOutputs();
      return;
    }
    if (settings.debug) log::Printf("🔍 DEBUG - Entering warning mode");
    log::Printf("[TIMEOUT] %dm idle timeout triggered for bash user %s (%s)",
                settings.server.idle_timeout_minutes, username, client);
    Send("\r\n" + settings.ui.timeout_warning + "\r\n");
    LogIdleDeadline();
  }

  void OnExit(exec::Relay&) override {
    status_ = proc.Wait();
    bash_ended = true;
  }

  void OnKillingOrphan(exec::Relay&) override {
    log::Printf("⚠️  Bash for %s (%s) did not end after its terminal closed; killing it", username, client);
  }

 private:
  void Send(std::string_view text) { (void)stream.Write(AsBytes(text)); }

  void LogIdleDeadline() {
    if (!settings.debug || relay_ == nullptr) return;
    const bool warned = relay_->Idle().Warned();
    const std::chrono::nanoseconds wait = warned ? warning_period : idle_timeout;
    if (!warned)
      log::Printf("🔍 DEBUG - Setting read deadline to: %s", LocalTimeAfter(wait));
    else
      log::Printf("🔍 DEBUG - Warning mode - setting read deadline to: %s", LocalTimeAfter(wait));
  }

  void TakeInput(std::string_view bytes) {
    if (raw_input) {
      if (!events_.EofSeen()) relay_->Deliver(bytes);  // nothing after EOF
      return;
    }
    if (settings.debug) log::Printf("🔍 DEBUG - Read %d bytes from client", bytes.size());
    auto clean = access::Sanitize(bytes, access::BashInputRules, "bash input");
    if (!clean) {
      log::Printf("Invalid input rejected: %s", clean.error().Message());
      Send("\x07");
      return;
    }
    // Every byte goes to the terminal as it came: its driver echoes, erases and raises signals, and
    // bash ends the session itself on Ctrl-D at an empty prompt. Only a line typed at bash's own prompt
    // is checked; whatever a program holding the terminal reads (cat, an editor, a pager) is its input.
    const std::string& text = *clean;
    const bool has_line_end = text.find_first_of("\r\n") != std::string::npos;
    const bool ends_line = !text.empty() && (text.back() == '\n' || text.back() == '\r');
    // The rest of a line bash is reading, ending it: nothing is checked and the next chunk begins a
    // line whoever holds the terminal, so the foreground group need not be asked.
    if (!at_line_start_ && ends_line) {
      Deliver(text);
      at_line_start_ = true;
      return;
    }
    const bool at_prompt = BashHoldsTerminal();
    if (at_prompt && at_line_start_ && has_line_end && !CommandAllowed(text)) {
      // The refused line never reached bash, so its line is still empty: an empty line makes it draw
      // the prompt again instead of leaving the screen looking hung.
      relay_->Deliver("\r");
      at_line_start_ = true;
      return;
    }
    Deliver(text);
    // What a program read leaves bash at a fresh prompt when it ends.
    if (!at_prompt)
      at_line_start_ = true;
    else if (!text.empty())
      at_line_start_ = ends_line;
  }

  // Client bytes for the terminal. An end-of-file character that reaches the terminal while bash
  // itself holds it in canonical mode (running a builtin, or still starting) is taken by the line
  // discipline and turns into a NUL byte once bash's line editor switches the mode: Ctrl-D (or the end
  // of the client's input) would be lost and bash wait for ever. Such bytes wait, and the client is
  // not read meanwhile, until the editor is back or a program takes the terminal, for at most
  // kEditorWait.
  void Deliver(std::string_view bytes) {
    if (relay_ == nullptr) return;
    if (!raw_input && bytes.find('\x04') != std::string_view::npos && EofWouldBeLost()) {
      held_.assign(bytes);
      held_until_ = net::Clock::now() + kEditorWait;
      return;
    }
    relay_->Deliver(bytes);
  }

  bool EofWouldBeLost() {
    auto canonical = proc.CanonicalInput();
    return canonical && *canonical && BashHoldsTerminal();
  }

  // Whether bash holds the terminal in a mode of its own line editor's.
  bool LineEditorUp() {
    auto canonical = proc.CanonicalInput();
    return canonical && !*canonical && BashHoldsTerminal();
  }

  // Whether bash itself is the terminal's foreground process group (not a command it runs).
  bool BashHoldsTerminal() {
    auto fg = proc.ForegroundGroup();
    return fg && *fg == proc.pid();
  }

  // For a chunk that carries a whole line: false (and the refusal sent) when its command is not listed.
  bool CommandAllowed(std::string_view text) {
    auto refused = RefusedCommand(text, settings.bash.allowed_commands);
    if (!refused) return true;
    Send(fmt::format("Command not allowed: {}\r\n", *refused));
    return false;
  }

  // A WINDOW record's size for the terminal; the program in front learns of it from SIGWINCH.
  void Resize(channel::WindowSize size) {
    rows.store(size.rows);
    cols.store(size.cols);
    (void)proc.SetSize({size.rows, size.cols});
    (void)proc.SignalForeground(SIGWINCH);
  }

  exec::Relay* relay_ = nullptr;  // while Relay runs
  bool bash_ended = false;
  pty::ExitStatus status_;
  ClientEvents events_;  // the client's WINDOW and EOF records
  std::stop_token stop_;  // the server's stop request (ShellContext::stop)
  // Whether the next chunk begins a line. A line longer than one stream chunk arrives in pieces; only
  // the piece that begins it names the command, so only that one is checked against the list.
  bool at_line_start_ = true;
  std::string held_;                                   // client bytes waiting for bash's line editor
  std::optional<net::Clock::time_point> held_until_;   // set while held_ waits
  bool sent_ = false;                                  // terminal output has reached the client
  uint8_t last_ = 0;                                   // the last byte of it
  std::optional<net::Clock::time_point> editor_wait_;  // client input waits for bash's line editor
};

}  // namespace

bool isTimeoutError(const Error& err) { return net::IsDeadlineError(err); }

std::string getUserHomeDir(const std::string& username) {
  std::string candidate = "/home/" + username;
  if (!NotExist(candidate)) return candidate;
  if (auto dir = passwd::HomeDir(username)) {
    if (!NotExist(*dir)) return *dir;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return "/tmp";
}

std::string shortHostName() {
  char buf[256] = {};
  std::string host = "localhost";
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') host = buf;
  size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

namespace {

Result<std::string> WriteBashrc(const std::string& username, const std::string& home,
                                const config::Settings& settings, const SessionAccount* account);

}  // namespace

Result<std::string> createTempBashrc(const std::string& username, const std::string& home,
                                     const config::Settings& settings) {
  return WriteBashrc(username, home, settings, nullptr);
}

Result<std::string> createTempBashrc(const SessionAccount& account, const config::Settings& settings) {
  return WriteBashrc(account.account.name, account.start_dir, settings, &account);
}

namespace {

Result<std::string> WriteBashrc(const std::string& username, const std::string& home,
                                const config::Settings& settings, const SessionAccount* account) {
  const std::string short_host = shortHostName();
  const std::string& prefix = settings.bash.temp_rcfile_prefix;
  if (prefix.find('/') != std::string::npos) return Fail("pattern contains path separator");
  std::string dir = TempDir();
  if (account != nullptr && account->switch_identity && !account->account.IsRoot()) {
    // bash runs as the account and must reach the file: a temporary directory of the server's own
    // that others cannot search (a private TMPDIR) is no place for it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) dir = "/tmp";
  }
  std::string path = dir + "/" + prefix + "XXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Fail(ErrnoError("open " + dir + "/" + prefix + "*", errno));
  if (account != nullptr && account->switch_identity &&
      ::fchown(fd.get(), account->account.uid, account->account.gid) != 0) {
    Error err = ErrnoError("chown " + path, errno);
    ::unlink(path.c_str());
    return Fail(err);
  }

  std::string text;
  text += "#!/bin/bash\n";
  text += "# NURV Custom Bash Configuration\n";
  text += "export USER=\"" + QuoteValue(username) + "\"\n";
  text += "export HOME=\"" + QuoteValue(home) + "\"\n";
  text += "export SHELL=/bin/bash\n";
  text += "export TERM=\"" + QuoteValue(settings.bash.term) + "\"\n";
  text += "export SHORT_HOST=\"" + QuoteValue(short_host) + "\"\n";
  text += "\n";
  text += "# Colored prompt\n";
  text += "PS1='\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ '\n";
  text += "PROMPT_COMMAND=\n";
  text += "\n";
  text += "# Source user's bashrc if it exists\n";
  text += "if [ -f ~/.bashrc ]; then\n";
  text += "    source ~/.bashrc\n";
  text += "fi\n";

  if (auto st = file::WriteAll(fd.get(), text, "write " + path); !st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  if (int e = fd.Close(); e != 0) {
    ::unlink(path.c_str());
    return Fail(ErrnoError("close " + path, e));
  }
  return path;
}

}  // namespace

// The lines before the shell starts: the settings' header, who and where, and the banner's encryption
// and authentication lines for the protocol mode (built-in lines when the banner lookup fails).
std::string WelcomeText(const ShellContext& ctx, const BashShellOptions& options) {
  const std::string& mode = ctx.protocol_mode;
  const std::string short_host = shortHostName();
  std::string encryption, authentication;
  Result<config::banner::BashConfig> banner =
      options.banner ? options.banner(mode) : Fail("no banner catalogue for mode: " + mode);
  if (banner) {
    encryption = banner->encryption;
    authentication = banner->authentication;
  } else {
    log::Printf("Warning: Failed to get bash banner: %s", banner.error().Message());
    if (mode == "NURV/2.0-PQ-ONLY") {
      encryption = "Kyber1024 (NIST PQC standard)";
      authentication = "Dilithium5 (NIST PQC standard)";
    } else {
      encryption = "X25519 + Kyber1024 Hybrid (NIST compliant)";
      authentication = "Ed25519 + Dilithium5 Hybrid (NIST compliant)";
    }
  }
  std::string welcome = "\r\n";
  welcome += ctx.settings.ui.bash_welcome_header + "\r\n";
  welcome += fmt::format("User: {} | Host: {} | Shell: Bash\r\n", ctx.username, short_host);
  welcome += "Session authorized. Starting shell...\r\n";
  welcome += fmt::format("Encryption: {}\r\n", encryption);
  welcome += fmt::format("Authentication: {}\r\n", authentication);
  welcome += "Rate Limiting: NIST SP 800-63B compliant\r\n";
  welcome += "Key Storage: AES-256-GCM + Argon2id encrypted\r\n";
  welcome += fmt::format("\r\nWelcome to Korvane Server, {}!\r\n", ctx.username);
  welcome += fmt::format("Connected to: {}\r\n\r\n", short_host);
  return welcome;
}

// bash as an interactive shell with the session's rc file, in the user's home: the session's variables,
// then the server's own environment (where a name repeats the last entry wins; the rc file sets USER,
// HOME and TERM again).
exec::ChildSpec BashSpec(const ShellContext& ctx, const BashShellOptions& options, const std::string& rc,
                         const std::string& home) {
  exec::ChildSpec spawn;
  spawn.path = options.bash_path;
  spawn.argv = {options.bash_path, "--rcfile", rc, "-i"};
  spawn.dir = home;
  spawn.env = {
      "USER=" + ctx.username,
      "HOME=" + home,
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "SSH_CLIENT=" + ctx.client_address,
      "SSH_CONNECTION=" + ctx.client_address + " " + ctx.local_address,
      "QUANTUM_RESISTANT=true",
      "NURV_PROTOCOL_MODE=" + ctx.protocol_mode,
      "PROMPT_COMMAND=",
      "PS1=\\[\\e[32m\\]\\u@\\h\\[\\e[0m\\]:\\[\\e[34m\\]\\w\\[\\e[0m\\]\\$ ",
      "PS2=> ",
      "PS4=+ ",
      "BASH_ENV=",
      "ENV=",
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spawn.env.emplace_back(*e);
  if (ctx.account != nullptr) {
    // A local account's login variables come from the password database, whatever the server's own
    // environment says.
    for (auto& entry : ctx.account->LoginEnv()) spawn.env.push_back(std::move(entry));
    if (ctx.account->switch_identity) {
      const passwd::Account& a = ctx.account->account;
      spawn.run_as = exec::RunAs{.uid = a.uid, .gid = a.gid, .groups = a.groups};
    }
  }
  return spawn;
}

namespace {

void SendText(channel::StreamSession& session, std::string_view text) { (void)session.Write(AsBytes(text)); }

// Every line of the command passes the check an interactive line passes, or nothing runs: false (and
// the refusal sent) when a line is not allowed.
bool CommandLinesAllowed(const ShellContext& ctx) {
  const SessionOptions& opts = ctx.options;
  channel::StreamSession& session = ctx.stream;
  std::string_view rest = *opts.command;
  while (!rest.empty()) {
    size_t nl = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto refused = RefusedCommand(line, ctx.settings.bash.allowed_commands)) {
      log::Printf("[SHELL] Command not allowed for %s (%s): %s", ctx.username, ctx.client_address, *refused);
      const std::string text = fmt::format("Command not allowed: {}\r\n", *refused);
      if (opts.pty || !session.ControlRecordsEnabled())
        SendText(session, text);
      else
        (void)session.WriteControl(channel::ControlType::kStderr, AsBytes(text));
      return false;
    }
  }
  return true;
}

// Relays the session to bash on its terminal until both have ended; returns bash's exit status as the
// session's.
int RelayBash(ShellContext& ctx, const BashShellOptions& options, pty::Process& bash,
              const pty::WindowSize& window) {
  channel::StreamSession& session = ctx.stream;
  const config::Settings& settings = ctx.settings;
  const std::chrono::nanoseconds warning_period =
      options.warning_period > 0ns
          ? options.warning_period
          : std::chrono::nanoseconds(std::chrono::seconds(settings.timeouts.warning_period_seconds));
  Session s{session,  bash,    ctx.username,     ctx.client_address,
            settings, options, ctx.idle_timeout, warning_period, ctx.stop};
  s.rows.store(window.rows);
  s.cols.store(window.cols);
  s.raw_input = ctx.options.command.has_value();
  session.SetControlHandler([&s](uint8_t type, std::span<const uint8_t> body) { s.OnControl(type, body); });
  pty::ExitStatus status;
  {
    // The terminal keeps the client's size (the session's own, or 24 x 80 for a client that cannot
    // say), whatever window changes the server itself sees.
    pty::WindowChangeSubscription resize([&s, &bash] { (void)bash.SetSize({s.rows.load(), s.cols.load()}); });
    status = s.Relay();
    bash.CloseTerminal();
    log::Printf("[SHELL] Bash session ended for user %s (%s)", ctx.username, ctx.client_address);
    session.Close();
  }
  session.SetControlHandler({});
  if (status.Signaled()) return 128 + status.TermSignal();
  return status.Exited() ? status.Code() : 1;
}

// bash -c COMMAND; for a command longer than the kernel takes as one argument (128 KiB, terminating
// NUL included), bash reads it from its descriptor 3 instead, a memory file holding the command:
// "$(<FILE)" is read by bash itself, and descriptor 3 is closed again while the command runs.
struct BashCommand {
  std::vector<std::string> argv;
  UniqueFd script;  // bash's descriptor 3, for a long command
};
Result<BashCommand> MakeBashCommand(const std::string& bash_path, const std::string& command) {
  constexpr size_t kLongestArgument = 128 * 1024 - 1;
  BashCommand c;
  if (command.size() <= kLongestArgument) {
    c.argv = {bash_path, "-c", command};
    return c;
  }
  c.script = UniqueFd(::memfd_create("nurv-command", MFD_CLOEXEC));
  if (!c.script) return Fail(ErrnoError("memfd_create", errno));
  if (auto st = file::WriteAll(c.script.get(), command, "write command"); !st) return Fail(st.error());
  if (::lseek(c.script.get(), 0, SEEK_SET) != 0) return Fail(ErrnoError("lseek command", errno));
  c.argv = {bash_path, "-c", "eval \"$(</dev/fd/3)\" 3<&-"};
  return c;
}

}  // namespace

int BashShell::Run(ShellContext& ctx) {
  channel::StreamSession& session = ctx.stream;
  const std::string& username = ctx.username;
  const std::string& client_address = ctx.client_address;
  const config::Settings& settings = ctx.settings;
  const BashShellOptions& options = options_;
  const std::chrono::nanoseconds idle_timeout = ctx.idle_timeout;
  auto send = [&](std::string_view text) { SendText(session, text); };
  // Once per session whatever -debug says: operators' tools look for it.
  log::Printf("🔍 DEBUG - RunBashShell started with idleTimeout: %s", FormatDuration(idle_timeout));
  const SessionOptions& opts = ctx.options;
  const std::string term = opts.term.empty() ? settings.bash.term : opts.term;
  const pty::WindowSize window{static_cast<uint16_t>(opts.rows), static_cast<uint16_t>(opts.cols)};
  const std::string home = ctx.account != nullptr ? ctx.account->start_dir : getUserHomeDir(username);

  if (opts.command) {
    if (!CommandLinesAllowed(ctx)) return 126;
    log::Printf("[SHELL] Running command for %s (%s)%s", username, client_address,
                opts.pty ? " on a terminal" : "");
  }
  // The command's environment is the interactive shell's (no rc file sets TERM for it).
  exec::ChildSpec spawn = BashSpec(ctx, options, "", home);
  std::vector<std::string>& env = spawn.env;
  if (opts.command || !opts.pty) env.push_back("TERM=" + term);  // no rc file sets it
  BashCommand command;
  if (opts.command) {
    auto made = MakeBashCommand(options.bash_path, *opts.command);
    if (!made) {
      log::Printf("[SHELL] Cannot pass the command of %s (%s) to bash: %s", username, client_address,
                  made.error().Message());
      send("Error starting command\r\n");
      return 1;
    }
    command = std::move(*made);
  }
  if (!opts.pty) {
    // Without a terminal, as sshd runs a shell for a piped input: bash reads its commands from the
    // client's input, with no welcome, prompt or line editor in the output.
    if (!opts.command)
      log::Printf("[SHELL] Running bash without a terminal for %s (%s)", username, client_address);
    spawn.argv = opts.command ? command.argv : std::vector<std::string>{options.bash_path};
    spawn.fd3 = command.script.get();
    return RunPipedCommand(session, PipedCommand{.spec = std::move(spawn),
                                                 .idle_timeout = idle_timeout,
                                                 .exit_grace = options.exit_grace,
                                                 .username = username,
                                                 .client = client_address,
                                                 .stop = ctx.stop});
  }

  if (session.PollFd() < 0) {
    // Every session of the server has one; a stream without it could never be read here.
    log::Printf("[SHELL] Cannot relay bash for %s (%s): the stream has no descriptor to wait on", username,
                client_address);
    send("Error starting PTY: the session cannot be relayed\r\n");
    return 1;
  }
  FileRemover remove_rc;
  if (!opts.command) {
    config::Settings with_term = settings;
    with_term.bash.term = term;
    auto rc = ctx.account != nullptr ? createTempBashrc(*ctx.account, with_term)
                                     : createTempBashrc(username, home, with_term);
    if (!rc) {
      send(fmt::format("Error setting up shell environment: {}\r\n", rc.error().Message()));
      return 1;
    }
    remove_rc.path = *rc;
    spawn = BashSpec(ctx, options, *rc, home);
  } else {
    spawn.argv = command.argv;
    spawn.fd3 = command.script.get();
  }
  // bash starts before the welcome text is made and sent, so that its own start (a few milliseconds
  // to the prompt) runs beside them; its output waits on the terminal until the relay below, after the
  // welcome.
  auto proc = pty::Process::Spawn(spawn, window);
  if (!opts.command) send(WelcomeText(ctx, options) + (ctx.account != nullptr ? ctx.account->notice : ""));
  if (!proc) {
    send(fmt::format("Error starting PTY: {}\r\n", proc.error().Message()));
    return 1;
  }
  pty::Process& bash = **proc;
  (void)bash.SetSize(window);
  // The terminal is the account's while the session lasts (given back when it ends), and the login
  // records name it.
  TerminalLease lease;
  if (ctx.account != nullptr && ctx.account->switch_identity) {
    const passwd::Account& a = ctx.account->account;
    auto given = TerminalLease::Give(bash.TerminalName(), a.uid, ctx.account->tty_group.value_or(a.gid));
    if (given) {
      lease = std::move(*given);
    } else {
      log::Printf("⚠️  Terminal %s not given to %s: %s", bash.TerminalName(), a.name, given.error().Message());
    }
  }
  if (ctx.on_terminal) {
    std::string tty = bash.TerminalName();
    if (tty.starts_with("/dev/")) tty.erase(0, 5);
    ctx.on_terminal(tty, bash.pid());
  }
  return RelayBash(ctx, options, bash, window);
}

}  // namespace nurv::shell::bash
