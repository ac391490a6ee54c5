#include "shell/bash/bash_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "access/validation.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/passwd.h"
#include "base/text.h"
#include "net/addr.h"
#include "shell/bash/piped_command.h"
#include "shell/exec/capture.h"
#include "shell/pty/pty.h"
#include "shell/pty/window_change.h"

extern char** environ;

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBufferSize = 4096;

std::span<const uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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

// The command a line starts with when the allowed list does not hold it; none when it may run.
std::optional<std::string> RefusedCommand(std::string_view text, const std::vector<std::string>& allowed) {
  std::string_view line = TrimAsciiSpace(text);
  size_t end = 0;
  while (end < line.size() && !IsAsciiSpace(line[end])) ++end;
  std::string_view word = line.substr(0, end);
  if (word.empty()) return std::nullopt;
  size_t slash = word.rfind('/');
  std::string_view command = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (allowed.empty() || std::find(allowed.begin(), allowed.end(), command) != allowed.end())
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

// One bash session's shared state. The session task owns it; the relays hold references until joined.
struct Session {
  Session(channel::StreamSession& st, pty::Process& p, const std::string& user, const std::string& addr,
          const config::Settings& set, const BashShellOptions& opt, std::chrono::nanoseconds idle,
          std::chrono::nanoseconds warning)
      : stream(st),
        proc(p),
        username(user),
        client(addr),
        settings(set),
        options(opt),
        idle_timeout(idle),
        warning_period(warning) {}

  channel::StreamSession& stream;
  pty::Process& proc;
  const std::string& username;
  const std::string& client;
  const config::Settings& settings;
  const BashShellOptions& options;
  std::chrono::nanoseconds idle_timeout;
  std::chrono::nanoseconds warning_period;

  std::mutex mu;
  std::condition_variable cv;
  bool output_done = false;  // guarded by mu
  bool bash_ended = false;   // guarded by mu
  pty::ExitStatus status;    // guarded by mu; set with bash_ended

  void Send(std::string_view text) { (void)stream.Write(AsSpan(text)); }

  void OutputRelay() {
    uint8_t buf[kBufferSize];
    bool sent = false;
    uint8_t last = 0;
    for (;;) {
      auto n = proc.Read(buf);
      if (!n) {
        // End of file (bash and everything on the terminal gone) or our own close end the relay quietly.
        if (!n.error().Is(ErrorKind::kEndOfStream) && !n.error().Is(ErrorKind::kClosed))
          log::Printf("Error reading from PTY: %s", n.error().Message());
        break;
      }
      if (*n == 0) continue;
      if (auto w = stream.Write(std::span<const uint8_t>(buf, *n)); !w) {
        log::Printf("Error writing to client: %s", w.error().Message());
        // Nobody can see the terminal any more: close it so bash ends instead of blocking on a full
        // terminal buffer that nobody drains.
        proc.CloseTerminal();
        break;
      }
      sent = true;
      last = buf[*n - 1];
    }
    if (sent && last != '\n' && last != 0) Send("\r\n");
    std::lock_guard lock(mu);
    output_done = true;
    cv.notify_all();
  }

  void ExitWatcher() {
    pty::ExitStatus ended = proc.Wait();
    std::lock_guard lock(mu);
    status = ended;
    bash_ended = true;
    cv.notify_all();
  }

  void WriteTerminal(std::string_view bytes) { (void)proc.Write(bytes); }

  // Reads the client with the idle deadline, or with the warning period once the warning is out.
  Result<size_t> ReadClient(std::span<uint8_t> buf, bool warning_given) {
    if (!warning_given) {
      if (settings.debug) log::Printf("🔍 DEBUG - Setting read deadline to: %s", LocalTimeAfter(idle_timeout));
      stream.SetReadDeadline(net::Clock::now() + idle_timeout);
    } else {
      if (settings.debug)
        log::Printf("🔍 DEBUG - Warning mode - setting read deadline to: %s", LocalTimeAfter(warning_period));
      stream.SetReadDeadline(net::Clock::now() + warning_period);
    }
    auto n = stream.Read(buf);
    stream.SetReadDeadline(net::Clock::time_point{});
    return n;
  }

  // A failed read: the first idle timeout gives the warning (true: go on reading); a timeout after the
  // warning, or any other failure, ends the session and closes the terminal (false).
  bool OnReadError(const Error& err, bool& warning_given) {
    if (settings.debug) log::Printf("🔍 DEBUG - Read error: %s", err.Message());
    if (!isTimeoutError(err)) {
      bool quiet = err.Is(ErrorKind::kEndOfStream) || net::IsClosedError(err);
      if (!quiet) log::Printf("[SHELL] Error reading from client: %s", err.Message());
      proc.CloseTerminal();
      return false;
    }
    if (settings.debug)
      log::Printf("🔍 DEBUG - Timeout detected! warningGiven: %s", warning_given ? "true" : "false");
    if (warning_given) {
      if (settings.debug) log::Printf("🔍 DEBUG - Timeout after warning, terminating session");
      log::Printf("[TIMEOUT] Bash session terminated for %s (%s) after %dm+%ds inactivity", username, client,
                  settings.server.idle_timeout_minutes, settings.timeouts.warning_period_seconds);
      Send("\r\n" + settings.ui.session_terminated + "\r\n");
      proc.CloseTerminal();
      return false;
    }
    if (settings.debug) log::Printf("🔍 DEBUG - Entering warning mode");
    log::Printf("[TIMEOUT] %dm idle timeout triggered for bash user %s (%s)",
                settings.server.idle_timeout_minutes, username, client);
    Send("\r\n" + settings.ui.timeout_warning + "\r\n");
    warning_given = true;
    return true;
  }

  void InputRelay() {
    uint8_t buf[kBufferSize];
    bool warning_given = false;
    // Whether the next chunk begins a line. A line longer than one stream chunk arrives in pieces; only
    // the piece that begins it names the command, so only that one is checked against the list.
    bool at_line_start = true;
    for (;;) {
      auto n = ReadClient(buf, warning_given);
      if (!n) {
        if (OnReadError(n.error(), warning_given)) continue;
        return;
      }
      if (warning_given && settings.debug) log::Printf("🔍 DEBUG - Activity detected, clearing warning mode");
      warning_given = false;
      if (*n == 0) continue;
      if (raw_input) {
        if (eof_seen) continue;  // data after EOF
        (void)proc.Write(std::span<const uint8_t>(buf, *n));
        continue;
      }
      if (settings.debug) log::Printf("🔍 DEBUG - Read %d bytes from client", *n);

      auto clean = access::Sanitize(std::string_view(reinterpret_cast<const char*>(buf), *n),
                                    access::BashInputRules, "bash input");
      if (!clean) {
        log::Printf("Invalid input rejected: %s", clean.error().Message());
        Send("\x07");
        continue;
      }
      // Every byte goes to the terminal as it came: its driver echoes, erases and raises signals, and
      // bash ends the session itself on Ctrl-D at an empty prompt. Only a line typed at bash's own prompt
      // is checked; whatever a program holding the terminal reads (cat, an editor, a pager) is its input.
      const std::string& text = *clean;
      const bool at_prompt = BashHoldsTerminal();
      if (at_prompt && at_line_start && text.find_first_of("\r\n") != std::string::npos &&
          !CommandAllowed(text)) {
        // The refused line never reached bash, so its line is still empty: an empty line makes it draw
        // the prompt again instead of leaving the screen looking hung.
        WriteTerminal("\r");
        at_line_start = true;
        continue;
      }
      WriteTerminal(text);
      // What a program read leaves bash at a fresh prompt when it ends.
      if (!at_prompt)
        at_line_start = true;
      else if (!text.empty())
        at_line_start = text.back() == '\n' || text.back() == '\r';
    }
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

  // The client's control records, on the reading task: a window change resizes the terminal (the
  // kernel signals the foreground group), the end of the client's input is an end-of-file character.
  void OnControl(uint8_t type, std::span<const uint8_t> body) {
    if (type == static_cast<uint8_t>(channel::ControlType::kWindow)) {
      auto size = channel::ParseWindowBody(body);
      if (!size || !channel::WindowSizeUsable(*size)) {
        log::Printf("[SHELL] Ignoring window size from %s: %s", client,
                    size ? fmt::format("{}x{}", size->rows, size->cols) : "malformed record");
        return;
      }
      rows.store(size->rows);
      cols.store(size->cols);
      (void)proc.SetSize({size->rows, size->cols});
      (void)proc.SignalForeground(SIGWINCH);
    } else if (type == static_cast<uint8_t>(channel::ControlType::kEof)) {
      if (eof_seen) {
        log::Printf("[SHELL] Repeated EOF from %s ignored", client);
        return;
      }
      eof_seen = true;
      WriteTerminal("\x04");
    }
  }
  std::atomic<uint16_t> rows{24}, cols{80};
  bool eof_seen = false;  // reading task only
  // A command on the terminal: its input goes to it unchanged (the command itself was checked).
  bool raw_input = false;

  // Waits until the output relay has ended and bash has been reaped. Never waits forever: something bash
  // left behind that keeps the terminal open gets exit_grace to finish its output, and a bash that
  // outlives its closed terminal by exit_grace is killed with its process group.
  void AwaitEnd() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return output_done || bash_ended; });
    if (!output_done && !cv.wait_for(lock, options.exit_grace, [&] { return output_done; })) {
      lock.unlock();
      proc.CloseTerminal();
      lock.lock();
      cv.wait(lock, [&] { return output_done; });
    }
    if (bash_ended) return;
    if (cv.wait_for(lock, options.exit_grace, [&] { return bash_ended; })) return;
    lock.unlock();
    proc.CloseTerminal();
    lock.lock();
    if (cv.wait_for(lock, options.exit_grace, [&] { return bash_ended; })) return;
    lock.unlock();
    log::Printf("⚠️  Bash for %s (%s) did not end after its terminal closed; killing it", username,
                client);
    (void)proc.SignalGroup(SIGKILL);
    lock.lock();
    cv.wait(lock, [&] { return bash_ended; });
  }
};

}  // namespace

bool isTimeoutError(const Error& err) {
  if (err.Is(ErrorKind::kTimeout)) return true;
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("i/o timeout") != std::string::npos || text.find("deadline") != std::string::npos ||
         text.find("timeout") != std::string::npos;
}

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

Result<std::string> createTempBashrc(const std::string& username, const std::string& home,
                                     const config::Settings& settings) {
  const std::string short_host = shortHostName();
  const std::string& prefix = settings.bash.temp_rcfile_prefix;
  if (prefix.find('/') != std::string::npos) return Fail("pattern contains path separator");
  std::string path = TempDir() + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(ErrnoError("open " + TempDir() + "/" + prefix + "*", errno));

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

  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = ErrnoError("write " + path, n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    Error err = ErrnoError("close " + path, errno);
    ::unlink(path.c_str());
    return Fail(err);
  }
  return path;
}

// The lines before the shell starts: the settings' header, who and where, and the banner's encryption
// and authentication lines for the protocol mode (built-in lines when the banner lookup fails).
std::string WelcomeText(const ShellContext& ctx, const BashShellOptions& options) {
  const std::string& mode = ctx.protocol_mode;
  const std::string short_host = shortHostName();
  std::string encryption, authentication;
  auto banner = options.banner ? options.banner(mode) : config::banner::GetBashBanner(mode);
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
pty::SpawnOptions BashSpawnOptions(const ShellContext& ctx, const BashShellOptions& options,
                                   const std::string& rc, const std::string& home) {
  pty::SpawnOptions spawn;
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
  return spawn;
}

int BashShell::Run(ShellContext& ctx) {
  channel::StreamSession& session = ctx.stream;
  const std::string& username = ctx.username;
  const std::string& client_address = ctx.client_address;
  const config::Settings& settings = ctx.settings;
  const BashShellOptions& options = options_;
  const std::chrono::nanoseconds idle_timeout = ctx.idle_timeout;
  auto send = [&](std::string_view text) { (void)session.Write(AsSpan(text)); };
  if (settings.debug)
    log::Printf("🔍 DEBUG - RunBashShell started with idleTimeout: %s", FormatDuration(idle_timeout));
  const SessionOptions& opts = ctx.options;
  const std::string term = opts.term.empty() ? settings.bash.term : opts.term;
  const pty::WindowSize window{static_cast<uint16_t>(opts.rows), static_cast<uint16_t>(opts.cols)};
  const std::string home = getUserHomeDir(username);

  if (opts.command) {
    // Every line of the command passes the check an interactive line passes, or nothing runs.
    std::string_view rest = *opts.command;
    while (!rest.empty()) {
      size_t nl = rest.find_first_of("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (auto refused = RefusedCommand(line, settings.bash.allowed_commands)) {
        log::Printf("[SHELL] Command not allowed for %s (%s): %s", username, client_address, *refused);
        const std::string text = fmt::format("Command not allowed: {}\r\n", *refused);
        if (opts.pty || !session.ControlRecordsEnabled())
          send(text);
        else
          (void)session.WriteControl(channel::ControlType::kStderr, AsSpan(text));
        return 126;
      }
    }
    log::Printf("[SHELL] Running command for %s (%s)%s", username, client_address,
                opts.pty ? " on a terminal" : "");
  }
  // The command's environment is the interactive shell's (no rc file sets TERM for it).
  pty::SpawnOptions spawn = BashSpawnOptions(ctx, options, "", home);
  std::vector<std::string>& env = spawn.env;
  if (opts.command) env.push_back("TERM=" + term);  // no rc file sets it
  if (opts.command && !opts.pty) {
    PipedCommand cmd;
    cmd.path = options.bash_path;
    cmd.argv = {options.bash_path, "-c", *opts.command};
    cmd.env = pty::DedupEnv(env);
    cmd.dir = home;
    cmd.idle_timeout = idle_timeout;
    cmd.exit_grace = options.exit_grace;
    cmd.username = username;
    cmd.client = client_address;
    return RunPipedCommand(session, cmd);
  }

  FileRemover remove_rc;
  if (!opts.command) {
    config::Settings with_term = settings;
    with_term.bash.term = term;
    auto rc = createTempBashrc(username, home, with_term);
    if (!rc) {
      send(fmt::format("Error setting up shell environment: {}\r\n", rc.error().Message()));
      return 1;
    }
    remove_rc.path = *rc;
    send(WelcomeText(ctx, options));
    spawn = BashSpawnOptions(ctx, options, *rc, home);
  } else {
    spawn.argv = {options.bash_path, "-c", *opts.command};
  }
  spawn.size = window;
  auto proc = pty::Process::Spawn(spawn);
  if (!proc) {
    send(fmt::format("Error starting PTY: {}\r\n", proc.error().Message()));
    return 1;
  }
  pty::Process& bash = **proc;
  (void)bash.SetSize(window);

  const std::chrono::nanoseconds warning_period =
      options.warning_period > 0ns
          ? options.warning_period
          : std::chrono::nanoseconds(std::chrono::seconds(settings.timeouts.warning_period_seconds));
  Session s{session, bash, username, client_address, settings, options, idle_timeout, warning_period};
  s.rows.store(window.rows);
  s.cols.store(window.cols);
  s.raw_input = opts.command.has_value();
  session.SetControlHandler([&s](uint8_t type, std::span<const uint8_t> body) { s.OnControl(type, body); });
  {
    // The terminal keeps the client's size (the session's own, or 24 x 80 for a client that cannot
    // say), whatever window changes the server itself sees.
    pty::WindowChangeSubscription resize([&s, &bash] { (void)bash.SetSize({s.rows.load(), s.cols.load()}); });
    std::jthread exit_watcher([&s] { s.ExitWatcher(); });
    std::jthread output_relay([&s] { s.OutputRelay(); });
    std::jthread input_relay([&s] { s.InputRelay(); });

    s.AwaitEnd();
    bash.CloseTerminal();
    log::Printf("[SHELL] Bash session ended for user %s (%s)", username, client_address);
    // The input relay may still be blocked reading the client; closing the stream releases it.
    session.Close();
  }
  session.SetControlHandler({});
  std::lock_guard lock(s.mu);
  if (s.status.Signaled()) return 128 + s.status.TermSignal();
  return s.status.Exited() ? s.status.Code() : 1;
}

}  // namespace nurv::shell::bash
