// Whole embedded-shell sessions over a socket pair: the test plays the client on the other end.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "channel/byte_counting_session.h"
#include "channel/encrypted_session.h"
#include "config/catalogues.h"
#include "config/settings.h"
#include "shell/pty/window_change.h"
#include "shell/wuzo/prompt.h"
#include "shell/wuzo/screen.h"
#include "shell/wuzo/wuzo_shell.h"
#include "testutil/temp_dir.h"
#include "testutil/eventually.h"

namespace nurv::shell::wuzo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kUser = "ada.byron";
constexpr auto kMode = "NURV/2.0-PQ-HYBRID";

// A packet that starts with this is a control record: type, then body (the socket keeps packets apart).
constexpr std::string_view kControlPacket =
    "\xff\xfe"
    "control:";

class PlainSession : public channel::StreamSession {
 public:
  // Like the encrypted session, every write has a deadline of its own: a write that outlives it ends
  // the session.
  PlainSession(int fd, std::chrono::milliseconds write_timeout) : conn_(fd), write_timeout_(write_timeout) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return TakeControl(buf, conn_.Read(buf)); }
  // A running program's relay waits in its own poll.
  Result<size_t> ReadNow(std::span<uint8_t> buf) override { return TakeControl(buf, conn_.ReadNow(buf)); }
  int PollFd() const override { return conn_.fd(); }
  void SetControlHandler(ControlHandler handler) override {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    conn_.SetWriteDeadline(net::Clock::now() + write_timeout_);
    if (auto st = conn_.WriteAll(data); !st) {
      conn_.Close();
      return Fail(st.error());
    }
    return data.size();
  }
  void SetReadDeadline(net::Clock::time_point t) override { conn_.SetReadDeadline(t); }
  void Close() override { conn_.Close(); }
  std::string ProtocolMode() const override { return kMode; }
  // Nothing here can keep bytes back: the writes that should never wait do wait.
  Result<size_t> WriteNow(std::span<const uint8_t> data) override { return Write(data); }
  Status FlushNow() override { return Ok(); }
  std::optional<net::Clock::time_point> WriteBacklog() const override { return std::nullopt; }
  Status WriteControlNow(channel::ControlType type, std::span<const uint8_t> body) override {
    return WriteControl(type, body);
  }

 private:
  Result<size_t> TakeControl(std::span<uint8_t> buf, Result<size_t> n) {
    if (!n || *n <= kControlPacket.size() ||
        std::string_view(reinterpret_cast<const char*>(buf.data()), kControlPacket.size()) != kControlPacket)
      return n;
    // As the real session does: the handler runs inside the read, which then returns no bytes.
    std::lock_guard lock(handler_mu_);
    if (handler_)
      handler_(buf[kControlPacket.size()],
               buf.subspan(kControlPacket.size() + 1, *n - kControlPacket.size() - 1));
    return 0;
  }

  net::Conn conn_;
  const std::chrono::milliseconds write_timeout_;
  std::mutex mu_;
  std::mutex handler_mu_;
  ControlHandler handler_;
};

// The history lives in a scratch directory for the whole test program; the banners and help are the
// defaults, in memory.
class Scratch : public ::testing::Environment {
 public:
  void SetUp() override { dir = std::make_unique<testutil::TempDir>("nurv-wuzo"); }
  void TearDown() override { dir.reset(); }
  static inline std::unique_ptr<testutil::TempDir> dir;
};
const auto* const kScratch = ::testing::AddGlobalTestEnvironment(new Scratch);

config::Settings TestSettings() {
  config::Settings s = config::generateDefaults();
  s.wuzo.history_dir = *Scratch::dir / "history";
  s.wuzo.allowed_commands = {"ls", "cat", "grep", "less", "true", "sleep", "find", "env"};
  return s;
}

WuzoOptions TestOptions();

// Options whose trusted path is dir alone: a script there named like an allowed program is that program.
WuzoOptions TrustedIn(const std::string& dir) {
  WuzoOptions o = TestOptions();
  o.trusted_path = dir;
  return o;
}

WuzoOptions TestOptions() {
  WuzoOptions o;
  o.first_prompt_delay = 0ms;
  o.interrupt_grace = 300ms;
  o.hangup_grace = 200ms;
  o.piped_drain = 200ms;
  o.pty_settle = 0ms;
  o.flush_limit = 20ms;
  return o;
}

class Client {
 public:
  explicit Client(config::Settings settings = TestSettings(), WuzoOptions options = TestOptions(),
                  std::chrono::nanoseconds idle = 10min, bool read = true, SessionOptions session = {},
                  std::chrono::milliseconds write_timeout = 30s,
                  std::shared_ptr<const config::Catalogues> texts = config::Catalogues::Defaults())
      : settings_(std::move(settings)), options_(std::move(options)), texts_(std::move(texts)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    session_ = std::make_unique<PlainSession>(fds[0], write_timeout);
    client_ = fds[1];
    shell_ = std::jthread([this, idle, session] {
      // As in the server: its threads block the stop signals, which no program may inherit.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      ShellContext ctx{.stream = *session_,
                       .settings = settings_,
                       .username = kUser,
                       .client_address = "192.0.2.7",
                       .local_address = "192.0.2.1:2222",
                       .protocol_mode = kMode,
                       .idle_timeout = idle,
                       .timers = net::TimerQueue::Shared(),
                       .options = session};
      const int status = WuzoShell(texts_, options_).Run(ctx);
      std::lock_guard lock(mu_);
      status_ = status;
      finished_ = true;
      cv_.notify_all();
    });
    if (read) StartReading();
  }
  ~Client() {
    Leave();
    shell_.join();
    if (reader_.joinable()) reader_.join();
    ::close(client_);
  }

  void StartReading() {
    reader_ = std::jthread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(client_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        ++packets_;
        // Past 8 MiB only bytes other than NUL are kept: a program copying /dev/zero would otherwise
        // fill the record, and what the shell writes after it would be lost.
        if (out_.size() < (8u << 20)) {
          out_.append(buf, static_cast<size_t>(n));
        } else {
          for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\0') out_.push_back(buf[i]);
        }
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // In chunks of at most 4096 bytes, the most one stream read of the shell takes.
  void Send(std::string_view keys) {
    for (size_t i = 0; i < keys.size(); i += 4096) {
      std::string_view part = keys.substr(i, 4096);
      ASSERT_EQ(::write(client_, part.data(), part.size()), ssize_t(part.size()));
    }
  }
  void Control(channel::ControlType type, const Bytes& body = {}) {
    std::string packet(kControlPacket);
    packet.push_back(static_cast<char>(type));
    packet.append(body.begin(), body.end());
    ASSERT_EQ(::write(client_, packet.data(), packet.size()), ssize_t(packet.size()));
  }
  void Window(uint16_t rows, uint16_t cols) {
    Control(channel::ControlType::kWindow, channel::WindowBody({rows, cols}));
  }
  void Leave() {
    if (!left_) ::shutdown(client_, SHUT_RDWR);
    left_ = true;
  }
  bool Await(std::string_view text, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return Count(text) >= times; });
  }
  bool AwaitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_; });
  }
  // What Run returned; -1 while it runs.
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  bool AwaitEof(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return eof_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Output from mark on.
  std::string Since(size_t mark) { return Output().substr(mark); }
  // Waits until a row of the screen that the output from mark on draws (80 columns) holds text.
  bool AwaitScreen(size_t mark, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      term::Screen screen(80);
      screen.Feed(Since(mark));
      for (int r = 0; r < screen.Rows(); ++r)
        if (screen.Row(r).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  size_t Mark() { return Output().size(); }
  // Sends a line, then a marker command, and returns what the line produced: everything up to the
  // marker's echo.
  std::string Run(std::string_view line) {
    size_t mark = Mark();
    std::string done = std::string(kUser) + "-done-" + std::to_string(++runs_) + "\r\n";
    Send(std::string(line) + "\r");
    Send("echo $USER-done-" + std::to_string(runs_) + "\r");
    if (!Await(done)) return "(timed out) " + Since(mark);
    std::string out = Since(mark);
    return out.substr(0, out.find(done));
  }
  // The built-in theme's closing mark: only the end of a prompt has a powerline symbol before a reset.
  static std::string Prompt() { return "\ue0b0\x1b[0m"; }

 private:
  int Count(std::string_view text) { return CountFrom(text, 0); }
  int CountFrom(std::string_view text, size_t from) {
    int n = 0;
    for (size_t pos = out_.find(text, from); pos != std::string::npos; pos = out_.find(text, pos + 1)) ++n;
    return n;
  }

  config::Settings settings_;
  WuzoOptions options_;
  std::shared_ptr<const config::Catalogues> texts_;
  std::unique_ptr<PlainSession> session_;
  int client_ = -1;
  bool left_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  int packets_ = 0;
  int runs_ = 0;
  bool finished_ = false;
  int status_ = -1;
  bool eof_ = false;
  std::jthread shell_;
  std::jthread reader_;
};

// Child processes of this test program whose command line contains marker.
int ChildrenWith(const std::string& marker) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == "Z") continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(marker) != std::string::npos) ++count;
  }
  ::closedir(d);
  return count;
}

using testutil::Eventually;

int OpenDescriptors() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++count;
  ::closedir(d);
  return count;
}

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// The session shows the banner and help of the catalogues it is handed, and falls back to short texts
// when they could not be read; it opens no catalogue file of its own.
TEST(WuzoSession, BannerAndHelpComeFromTheCataloguesHandedIn) {
  config::banner::BannerConfig banners;
  banners.wuzo[kMode] = {.title = "Custom banner title", .subtitle = "", .features = {"custom feature"}, .footnote = nullptr};
  config::help::HelpConfig help = config::help::DefaultConfig();
  help.commands.navigation.items["pwd"].description = "Custom pwd text";
  auto texts = std::make_shared<const config::Catalogues>(
      config::Catalogues{.banners = config::banner::BannerCatalogue(std::move(banners)),
                         .help = config::help::HelpCatalogue(std::move(help))});
  config::Settings settings = TestSettings();
  settings.wuzo.allowed_commands.push_back("bash");  // allowed, and still refused as a shell
  Client c(settings, TestOptions(), 10min, true, {}, 30s, texts);
  ASSERT_TRUE(c.Await(Client::Prompt()));
  EXPECT_THAT(c.Output(), HasSubstr("Custom banner title"));
  EXPECT_THAT(c.Output(), HasSubstr("custom feature"));
  EXPECT_THAT(c.Run("help pwd"), HasSubstr("Custom pwd text"));
  EXPECT_THAT(c.Run("/bin/bash"), HasSubstr("Cannot Run bash Directly"));

  auto broken = std::make_shared<const config::Catalogues>(config::Catalogues{
      .banners = config::banner::BannerCatalogue(Error("failed to parse banner config: json: x")),
      .help = config::help::HelpCatalogue(Error("failed to parse help config: json: x"))});
  Client b(TestSettings(), TestOptions(), 10min, true, {}, 30s, broken);
  ASSERT_TRUE(b.Await(Client::Prompt()));
  EXPECT_THAT(b.Output(), HasSubstr("Korvane — Hybrid Post-Quantum Cryptography\r\n"));
  EXPECT_THAT(b.Run("help"), HasSubstr("Error loading help. Please check config/nurv-server/help.json"));
  EXPECT_THAT(b.Run("bash"), HasSubstr("Cannot run bash directly in WUZO shell.\r\n"));
}

TEST(WuzoSession, WelcomeBuiltinsAndGoodbye) {
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  std::string welcome = c.Output();
  EXPECT_TRUE(welcome.starts_with(
      "\x1b[2J\x1b[HAuthentication successful!\r\nWelcome to WUZO Shell, ada.byron!\r\n\r\n┏"));
  EXPECT_THAT(welcome,
              HasSubstr("┛\r\n\r\n\r\nWelcome, ada.byron! You are now in the embedded WUZO shell.\r\n\r\n"));

  struct Case {
    const char* line;
    const char* output;  // expected inside what follows the line
  } cases[] = {
      {"echo \"a   b\"", "\r\x1b[2Ka b\r\n"},
      {"echo $USER $NOPE", "ada.byron $NOPE\r\n"},
      {"export 1A=x", "export: invalid variable name format: 1A\r\n"},
      {"export", "export: usage: export VAR=value\r\n"},
      {"cd ..", "cd: invalid path: contains forbidden pattern: \"..\"\r\n"},
      {"help nope", "\r\nNo help available for 'nope'\r\n"},
      {"@clock", "Clock: paused\r\n"},  // typing "@" first paused it
      {"@nope", "Unknown internal command: @nope. Try @help\r\n"},
      {"ls | wc", "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"|\"\r\n"},
      {"cat ../x", "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"..\"\r\n"},
      {"rm -rf x", "Command not allowed: rm\r\n"},
      {"bash -l", "Cannot Run bash Directly"},
      {"shell tmux", "External Shell Access"},
  };
  for (const auto& k : cases) EXPECT_THAT(c.Run(k.line), HasSubstr(k.output)) << k.line;

  // Keys that are not text insert nothing: Delete after "rm -rf " must not make it "rm -rf ~".
  std::string keys = c.Run("echo x\x1b[3~\x1b[5~\x1b[15~\x1b[1;5C");
  EXPECT_THAT(keys, HasSubstr("\r\x1b[2Kx\r\n"));

  c.Send("abc\x04");
  ASSERT_TRUE(c.AwaitEnd());
  ASSERT_TRUE(c.AwaitEof());
  EXPECT_THAT(c.Output(),
              testing::EndsWith(Client::Prompt() + std::string("abc\r\x1b[K\r\n\r\x1b[2KGoodbye!\r\n")))
      << "no prompt after the last words";
}

// Every line feed the shell writes to a terminal has its carriage return: the client passes bytes on
// unchanged.
bool EveryLineFeedAfterACarriageReturn(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

TEST(WuzoSession, ExitEndsTheSessionWithItsStatus) {
  struct Case {
    std::string line;
    int status;
    const char* shown;
  } cases[] = {
      {"exit 3", 3, "Goodbye!\r\n"},
      {"exit", 0, "Goodbye!\r\n"},
      {"exit 260", 4, "Goodbye!\r\n"},
      {"exit -1", 255, "Goodbye!\r\n"},
      {"exit now", 2, "exit: now: numeric argument required\r\n"},
  };
  for (const auto& k : cases) {
    Client c;
    ASSERT_TRUE(c.Await(Client::Prompt()));
    c.Send(k.line + "\r");
    ASSERT_TRUE(c.AwaitEnd()) << k.line;
    ASSERT_TRUE(c.AwaitEof()) << k.line;
    EXPECT_EQ(c.Status(), k.status) << k.line;
    EXPECT_NE(c.Output().find(k.shown), std::string::npos) << k.line;
  }
  // A command given with the connection ends the same way, with nothing of its own in the output.
  for (bool pty : {false, true}) {
    Client c(TestSettings(), TestOptions(), 10min, true, SessionOptions{.term = "", .rows = 24, .cols = 80, .command = "exit 7", .pty = pty});
    ASSERT_TRUE(c.AwaitEnd());
    ASSERT_TRUE(c.AwaitEof());
    EXPECT_EQ(c.Status(), 7) << pty;
    EXPECT_THAT(c.Output(), Not(HasSubstr("Goodbye"))) << pty;
  }
}

TEST(WuzoSession, PwdFollowsCdAndTheShellsTextsEndLinesWithCrLf) {
  testutil::TempDir dir;
  const std::string start = Cwd();
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  EXPECT_THAT(c.Run("echo $PWD"), HasSubstr("\r\x1b[2K" + start + "\r\n"));
  c.Run("cd " + dir.path());
  EXPECT_THAT(c.Run("echo $PWD $OLDPWD"), HasSubstr(dir.path() + " " + start + "\r\n"));
  EXPECT_THAT(c.Run("env"), HasSubstr("\r\nPWD=" + dir.path() + "\r\n"));
  EXPECT_THAT(c.Run("cd -"), HasSubstr("\r\x1b[2K" + start + "\r\n"));
  EXPECT_THAT(c.Run("pwd"), HasSubstr("\r\x1b[2K" + start + "\r\n"));
  EXPECT_THAT(c.Run("echo $OLDPWD"), HasSubstr(dir.path() + "\r\n"));

  // Help and the shell texts come from a catalogue whose lines end in "\n" alone.
  for (const char* line : {"help", "help cd", "shell tmux", "bash"}) {
    const std::string out = c.Run(line);
    EXPECT_TRUE(EveryLineFeedAfterACarriageReturn(out)) << line << ": " << testing::PrintToString(out);
  }
  Client fresh;
  ASSERT_TRUE(fresh.Await(Client::Prompt()));
  EXPECT_THAT(fresh.Run("cd -"), HasSubstr("cd: OLDPWD not set\r\n"));

  // It promises nothing the shell refuses, and says so.
  const std::string help = c.Run("help");
  EXPECT_THAT(help, Not(HasSubstr("Pipeline support")));
  EXPECT_THAT(help, Not(HasSubstr("Background jobs with")));
  EXPECT_THAT(help, HasSubstr("No pipes (|), redirection (<, >)"));
  // The box alone: the prompt around it shortens a long working directory with "/.../".
  const size_t box = help.find("\u250f"), box_end = help.find("\u251b");
  ASSERT_TRUE(box != std::string::npos && box_end != std::string::npos) << help;
  EXPECT_THAT(help.substr(box, box_end - box), Not(HasSubstr("..."))) << "no item cut short";
  // Only bash is there to connect to besides this shell.
  for (const char* line : {"shell zsh", "zsh"}) {
    const std::string out = c.Run(line);
    EXPECT_THAT(out, HasSubstr("nurv -shell=bash user@host")) << line;
    EXPECT_THAT(out, Not(HasSubstr("-shell=zsh"))) << line;
  }
  EXPECT_TRUE(EveryLineFeedAfterACarriageReturn(c.Output()));
}

// A program's line feeds reach a terminal as CR LF, as a terminal's own output processing would give
// them; without a terminal its bytes pass unchanged.
TEST(WuzoSession, ProgramLinesGetCarriageReturnsOnATerminalOnly) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::Write(dir / "lines.txt", "one\ntwo\n", 0644));
  const std::string cat = "cat " + (dir / "lines.txt");
  {
    Client c;
    ASSERT_TRUE(c.Await(Client::Prompt()));
    EXPECT_THAT(c.Run(cat), HasSubstr("one\r\ntwo\r\n"));
    EXPECT_THAT(c.Run("echo after"), HasSubstr("after\r\n")) << "the shell's own lines are left as they are";
    EXPECT_THAT(c.Output(), Not(HasSubstr("\r\r\n")));
  }
  Client p(TestSettings(), TestOptions(), 10min, true,
           SessionOptions{.term = "", .rows = 24, .cols = 80, .command = cat, .pty = false});
  ASSERT_TRUE(p.AwaitEnd());
  ASSERT_TRUE(p.AwaitEof());
  EXPECT_EQ(p.Output(), "one\ntwo\n");
}

TEST(WuzoSession, EachSessionHasItsOwnDirectoryAndEnvironment) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::Write(dir / "note.txt", "in A's directory", 0644));
  const std::string start = Cwd();
  Client a, b;
  ASSERT_TRUE(a.Await(Client::Prompt()));
  ASSERT_TRUE(b.Await(Client::Prompt()));
  a.Run("cd " + dir.path());
  a.Run("export FOO=1");
  a.Run("unset HOME");
  EXPECT_THAT(a.Run("pwd"), HasSubstr(dir.path() + "\r\n"));
  EXPECT_THAT(a.Run("cat note.txt"), HasSubstr("in A's directory"));
  std::string env = a.Run("cat /proc/self/environ");
  EXPECT_THAT(env, HasSubstr(std::string("FOO=1\0", 6)));
  EXPECT_THAT(env, Not(HasSubstr(std::string("\0HOME=", 6))));
  EXPECT_THAT(a.Run("env"), HasSubstr("FOO=1\r\n"));

  EXPECT_THAT(b.Run("pwd"), HasSubstr(start + "\r\n"));
  EXPECT_THAT(b.Run("echo $FOO"), HasSubstr("$FOO\r\n"));
  EXPECT_EQ(Cwd(), start);
  EXPECT_EQ(std::getenv("FOO"), nullptr);
}

TEST(WuzoSession, ProgramsStartClean) {
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  EXPECT_THAT(c.Run("grep SigBlk /proc/self/status"), HasSubstr("SigBlk:\t0000000000000000"));
  // Only the C library's own two real-time signals (32, 33) are beyond a spawner's reach.
  EXPECT_THAT(c.Run("grep SigIgn /proc/self/status"),
              testing::ContainsRegex("SigIgn:\t0000000[0-9a-f][08]0000000\r\n"));
  EXPECT_THAT(c.Run("ls /proc/self/fd"), HasSubstr("\r\x1b[2K0\r\n1\r\n2\r\n3\r\n\r"));
  // A program of its own session: no controlling terminal to reach.
  EXPECT_THAT(c.Run("grep -c . /proc/self/stat"), HasSubstr("1\r\n"));
  // Output without a final line feed gets one; the prompt then starts in column 1.
  testutil::TempDir dir;
  ASSERT_TRUE(file::Write(dir / "f", "no newline", 0644));
  EXPECT_THAT(c.Run("cat " + (dir / "f")), HasSubstr("no newline\r\n\r"));
  EXPECT_THAT(c.Run("nosuchprogram"), HasSubstr("Command not allowed: nosuchprogram"));
}

TEST(WuzoSession, ProgramsReadTheTerminalInASession) {
  // cat without a file reads what the user types (echoed by its terminal) until Ctrl+D.
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Send("cat\r");
  ASSERT_TRUE(Eventually([] { return ChildrenWith("cat") == 1; }));
  const size_t mark = c.Mark();
  c.Send("typed-to-cat\r");
  ASSERT_TRUE(c.Await("typed-to-cat\r\n", 2)) << testing::PrintToString(c.Since(mark));  // echo, then cat
  EXPECT_EQ(ChildrenWith("cat"), 1) << "cat waits for more";
  c.Send("\x04");
  ASSERT_TRUE(Eventually([] { return ChildrenWith("cat") == 0; }));
  EXPECT_THAT(c.Run("echo after-cat"), HasSubstr("after-cat\r\n"));
  // What a program leaves unread is typeahead for the prompt, as in any shell.
  c.Send("sleep 0.3\r");
  c.Send("echo typed-ahead\r");
  EXPECT_TRUE(c.Await("\x1b[2Ktyped-ahead\r\n")) << testing::PrintToString(c.Output());  // its output
}

TEST(WuzoSession, CtrlCStopsAnEndlessPipedProgram) {
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Send("cat /dev/zero\r");
  ASSERT_TRUE(Eventually([] { return ChildrenWith("/dev/zero") == 1; }));
  ASSERT_TRUE(Eventually([&] { return c.Output().size() > 100000; }));
  size_t mark = c.Mark();
  c.Send("\x03");
  c.Send("echo after\r");
  ASSERT_TRUE(c.Await("after\r\n")) << testing::PrintToString(c.Since(c.Mark() > 400 ? c.Mark() - 400 : 0));
  EXPECT_EQ(ChildrenWith("/dev/zero"), 0);
  EXPECT_THAT(c.Since(mark), HasSubstr(Client::Prompt()));
}

TEST(WuzoSession, DisconnectEndsTheRunningProgramAndTheSession) {
  // The process-wide window-change watcher keeps a descriptor once started; start it before counting.
  {
    pty::WindowChangeSubscription warm([] {});
  }
  const int fds = OpenDescriptors();
  struct Case {
    const char* line;
    const char* marker;  // in the program's command line
  } cases[] = {
      {"cat /dev/zero\r", "/dev/zero"}, {"sleep 600\r", "600"}, {"less /etc/hostname\r", "hostname"}};
  for (const auto& k : cases) {
    Client c;
    ASSERT_TRUE(c.Await(Client::Prompt()));
    c.Send(k.line);
    ASSERT_TRUE(Eventually([&] { return ChildrenWith(k.marker) == 1; })) << k.line;
    c.Leave();
    EXPECT_TRUE(c.AwaitEnd(5s)) << k.line;
    EXPECT_TRUE(Eventually([&] { return ChildrenWith(k.marker) == 0; })) << k.line;
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fds; }));
}

TEST(WuzoSession, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  Client c(TestSettings(), TestOptions(), 10min, /*read=*/false, {}, /*write_timeout=*/300ms);
  c.Send("cat /dev/zero\r");
  EXPECT_TRUE(c.AwaitEnd(10s));
  EXPECT_TRUE(Eventually([] { return ChildrenWith("/dev/zero") == 0; }));
}

TEST(WuzoSession, FullScreenProgramKeepsCtrlCAndEndsWithoutAnExtraKey) {
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Send("less /etc/hostname\r");
  ASSERT_TRUE(Eventually([] { return ChildrenWith("less") == 1; }));
  std::this_thread::sleep_for(200ms);
  c.Send("\x03");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ChildrenWith("less"), 1) << "Ctrl+C is a key for a full-screen program";
  size_t mark = c.Mark();
  c.Send("q");
  ASSERT_TRUE(Eventually([&] { return c.Since(mark).find(Client::Prompt()) != std::string::npos; }, 3s))
      << "the prompt returns without another key";
  EXPECT_THAT(c.Run("echo back"), HasSubstr("back\r\n"));
}

TEST(WuzoSession, WindowSizeFromTheOptionsAndEveryChange) {
  // A program on a terminal sees the client's size at its start and after a change.
  testutil::TempDir dir;
  const std::string less = dir / "less";  // by its name a full-screen program, so it gets a terminal
  ASSERT_TRUE(file::Write(less, "#!/bin/sh\nstty size\nread line\nstty size\n", 0755));
  SessionOptions session;
  session.rows = 33;
  session.cols = 111;
  Client c(TestSettings(), TrustedIn(dir.path()), 10min, true, session);
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Send("less\r");
  ASSERT_TRUE(c.Await("33 111\r\n")) << c.Output();
  c.Window(0, 80);  // no terminal has it: ignored
  c.Window(50, 132);
  c.Send("\r");
  ASSERT_TRUE(c.Await("50 132\r\n")) << c.Output();
  const size_t after = c.Mark();
  ASSERT_TRUE(Eventually([&] { return c.Since(after).find(Client::Prompt()) != std::string::npos; }));

  // At the prompt a narrower window redraws the wrapped line from the prompt's first row.
  const std::string line = "echo " + std::string(100, 'w');
  c.Send(line);
  ASSERT_TRUE(c.Await(line));
  std::string out = c.Output();
  const size_t end = out.rfind(Client::Prompt()) + Client::Prompt().size();
  const size_t start = out.rfind("\r\x1b[2K", end);
  ASSERT_NE(start, std::string::npos);
  const std::string prompt = out.substr(start + 5, end - start - 5);
  const int columns = VisibleWidth(prompt) + static_cast<int>(line.size());
  c.Window(50, 40);
  const std::string redraw = "\r\x1b[" + std::to_string((columns - 1) / 40) + "A\x1b[J" + prompt + line;
  ASSERT_TRUE(c.Await(redraw)) << testing::PrintToString(c.Since(out.size()));
  // The line still runs.
  c.Send("\r");
  ASSERT_TRUE(c.Await(std::string(100, 'w') + "\r\n"));
}

TEST(WuzoSession, EndOfTheClientsInputIsCtrlD) {
  // A program on a terminal reads it as the end of its input; the session goes on.
  testutil::TempDir dir;
  const std::string less = dir / "less";  // by its name a full-screen program, so it gets a terminal
  ASSERT_TRUE(file::Write(less, "#!/bin/sh\ncat >/dev/null\necho input-ended\n", 0755));
  Client c(TestSettings(), TrustedIn(dir.path()));
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Send("less\r");
  ASSERT_TRUE(Eventually([] { return ChildrenWith("/less") == 1; }));
  std::this_thread::sleep_for(200ms);  // cat has set up the terminal's line discipline
  c.Control(channel::ControlType::kEof);
  ASSERT_TRUE(c.Await("input-ended\r\n")) << testing::PrintToString(c.Output());
  const size_t after = c.Mark();
  ASSERT_TRUE(Eventually([&] { return c.Since(after).find(Client::Prompt()) != std::string::npos; }));
  EXPECT_THAT(c.Run("echo still-here"), HasSubstr("still-here\r\n"));
  // At the prompt it ends the session, after the lines sent before it; a second one is ignored.
  Client d;
  ASSERT_TRUE(d.Await(Client::Prompt()));
  d.Send("echo last-line\r");
  d.Control(channel::ControlType::kEof);
  d.Control(channel::ControlType::kEof);
  ASSERT_TRUE(d.AwaitEnd());
  ASSERT_TRUE(d.AwaitEof());  // the reader has taken everything the shell wrote
  EXPECT_THAT(d.Output(), HasSubstr("last-line\r\n"));
  EXPECT_THAT(d.Output(), testing::EndsWith("Goodbye!\r\n"));
}

TEST(WuzoSession, IdleWarningResumeAndTermination) {
  WuzoOptions o = TestOptions();
  o.warning_period = 1500ms;  // room for the resuming key on a loaded machine
  config::Settings s = TestSettings();
  s.ui.timeout_warning = "";
  s.ui.session_terminated = "";
  Client c(s, o, 300ms);
  ASSERT_TRUE(c.Await("Session will terminate in 1 seconds if no activity.\r\n"));
  c.Send("x");
  ASSERT_TRUE(c.Await("\r\n\r\n✅ Session resumed\r\n\r\n"));
  ASSERT_TRUE(c.Await(Client::Prompt() + std::string("x")));
  ASSERT_TRUE(c.Await("⚠️  Session idle for 0m.", 2));
  ASSERT_TRUE(
      c.Await("\r\n❌ Session terminated due to inactivity (300ms idle timeout + 1 second grace period)\r\n"));
  EXPECT_TRUE(c.AwaitEnd());
  EXPECT_TRUE(c.AwaitEof());
}

// A session with neither a terminal nor a command: what the client sends is a script.
SessionOptions NoTerminal() { return SessionOptions{.term = "", .rows = 24, .cols = 80, .command = std::nullopt, .pty = false};
}

TEST(WuzoSession, WithoutATerminalEachLineRunsThroughTheDispatcher) {
  // The script, then the end of the client's input. Output and errors hold only what the lines give
  // (the harness shows both as data); the status is the last line's, or exit's.
  struct Case {
    std::string input;
    std::string out;
    int status;
    bool prefix = false;  // out is what the output starts with (a program's own message follows)
  } cases[] = {
      {"echo hi\nexit 4\necho never\n", "hi\n", 4},
      // Blank and comment lines change nothing; cat reads nothing, so the lines after it still run.
      {"echo one\r\n\n   \n# a note\ncat\necho after-cat\n", "one\nafter-cat\n", 0},
      {"notallowed x\n", "Command not allowed: notallowed\n", 1},
      {"cd /no/such/dir\ntrue\n", "cd: ", 0, true},
      {"true\ncd /no/such/dir\nexit\n", "cd: ", 1, true},
      {"ls /no/such/dir\n# the status stays\n\n", "ls: ", 2, true},
      {"echo no-line-feed", "no-line-feed\n", 0},
      {"exit 7\n", "", 7},
      {"exit nine\n", "exit: nine: numeric argument required\n", 2},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Client s(TestSettings(), TestOptions(), 10min, true, NoTerminal());
    s.Send(c.input);
    s.Control(channel::ControlType::kEof);
    ASSERT_TRUE(s.AwaitEnd()) << c.input;
    ASSERT_TRUE(s.AwaitEof());
    const std::string out = s.Output();
    if (c.prefix) {
      EXPECT_TRUE(out.starts_with(c.out)) << c.input << testing::PrintToString(out);
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << testing::PrintToString(out);
    } else {
      EXPECT_EQ(testing::PrintToString(out), testing::PrintToString(c.out)) << c.input;
    }
    EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << testing::PrintToString(out);
    EXPECT_EQ(s.Status(), c.status) << c.input;
  }
  // None of it goes into the interactive history.
  const std::string history = TestSettings().wuzo.history_dir + "/.wuzo_history_" + kUser;
  EXPECT_THAT(file::Read(history).value_or(""), Not(HasSubstr("after-cat")));
}

TEST(WuzoSession, WithoutATerminalInputThatArrivesDuringAProgramIsKeptWhole) {
  // The lines, and the end of the input, come while sleep runs; all of them run after it, in order.
  Client s(TestSettings(), TestOptions(), 10min, true, NoTerminal());
  s.Send("sleep 0.3\n");
  std::string lines, expected;
  for (int i = 0; i < 400; ++i) {
    lines += "echo line-" + std::to_string(i) + "\n";
    expected += "line-" + std::to_string(i) + "\n";
  }
  s.Send(lines + "sleep 0.1\n");
  s.Control(channel::ControlType::kEof);
  ASSERT_TRUE(s.AwaitEnd());
  ASSERT_TRUE(s.AwaitEof());
  EXPECT_EQ(s.Output(), expected);
  EXPECT_EQ(s.Status(), 0);
}

TEST(WuzoSession, WithoutATerminalAnOverlongLineIsRefusedAndTheNextOneRuns) {
  for (size_t length : {9000u, 100000u}) {
    Client s(TestSettings(), TestOptions(), 10min, true, NoTerminal());
    s.Send("echo " + std::string(length, '~') + "\necho next\n");
    s.Control(channel::ControlType::kEof);
    ASSERT_TRUE(s.AwaitEnd());
    ASSERT_TRUE(s.AwaitEof());
    const std::string out = s.Output();
    EXPECT_TRUE(out.starts_with("Invalid input: ")) << out.substr(0, 200);
    EXPECT_TRUE(out.ends_with("\nnext\n")) << out.substr(0, 200);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << length;
    EXPECT_EQ(out.find('~'), std::string::npos) << length;
    EXPECT_EQ(s.Status(), 0);
  }
}

TEST(WuzoSession, WithoutATerminalIdleWarningResumeAndTermination) {
  WuzoOptions o = TestOptions();
  o.warning_period = 1500ms;
  config::Settings st = TestSettings();
  st.ui.timeout_warning = "";
  st.ui.session_terminated = "";
  Client c(st, o, 300ms, true, NoTerminal());
  ASSERT_TRUE(c.Await("Session will terminate in 1 seconds if no activity.\n"));
  c.Send("echo back\n");
  ASSERT_TRUE(c.Await("✅ Session resumed\nback\n"));
  ASSERT_TRUE(c.Await("❌ Session terminated due to inactivity (300ms idle timeout + 1 second grace period)\n"));
  EXPECT_TRUE(c.AwaitEnd());
  EXPECT_TRUE(c.AwaitEof());
  EXPECT_EQ(c.Output().find_first_of("\r\x1b"), std::string::npos) << testing::PrintToString(c.Output());
  EXPECT_EQ(c.Status(), 1);
}

TEST(WuzoSession, HostileInputNeitherCrashesNorWedges) {
  Client c;
  ASSERT_TRUE(c.Await(Client::Prompt()));
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != 0x04 && b != 0x18 && b != '\r' && b != '\n') all.push_back(static_cast<char>(b));
  c.Send(all);
  c.Send("\x03");
  // A line at the limit runs; a paste far beyond it is refused whole.
  std::string line = "echo " + std::string(8192 - 5, 'y');
  EXPECT_THAT(c.Run(line), HasSubstr(std::string(100, 'y') + "\r\n"));
  c.Send(std::string(1 << 20, 'z'));
  EXPECT_THAT(c.Run(""), HasSubstr("Invalid input: invalid command input: too long"));
  EXPECT_THAT(c.Run("echo alive"), HasSubstr("alive\r\n"));
}

}  // namespace
}  // namespace nurv::shell::wuzo

namespace nurv::shell::wuzo {
namespace {

config::Settings OwnHistory(const testutil::TempDir& dir) {
  config::Settings s = TestSettings();
  s.wuzo.history_dir = dir / "history";
  return s;
}

// The clock's update: a cursor move straight into the time segment's colours (in a prompt the segment
// follows a separator, never a cursor move).
constexpr std::string_view kClockDraw = "G\x1b[48;5;37m\x1b[38;5;15m\x1b[1m \uf017 ";

TEST(WuzoSessionFeatures, HistoryKeysSearchAndTab) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "work", 0755));
  ASSERT_TRUE(file::Write(dir / "work/file.txt", "x", 0644));
  Client c(OwnHistory(dir));
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Run("echo alpha");
  c.Run("cd " + (dir / "work"));

  size_t mark = c.Mark();
  c.Send("\x1b[A\x1b[A");  // the marker command, then "cd ..."
  ASSERT_TRUE(c.Await(Client::Prompt() + "cd " + (dir / "work")));
  c.Send("\x03");
  size_t search = c.Mark();
  c.Send(
      "\x12"
      "alph");
  ASSERT_TRUE(c.AwaitScreen(search, "(reverse-i-search)`alph': echo alpha"));
  c.Send("\r");  // leaves the match on the line under the prompt
  ASSERT_TRUE(c.Await(Client::Prompt() + "echo alpha"));
  c.Send("\r");
  ASSERT_TRUE(c.Await("alpha\r\n", 2));
  search = c.Mark();
  c.Send(
      "\x12"
      "zz");
  ASSERT_TRUE(c.AwaitScreen(search, "(failed reverse-i-search)`zz':"));
  c.Send("\x07");

  // Tab completes the word before the cursor and keeps what follows it.
  size_t tab = c.Mark();
  c.Send("cat fi -n");
  c.Send("\x1b[D\x1b[D\x1b[D");
  c.Send("\t");
  ASSERT_TRUE(c.AwaitScreen(tab, "cat file.txt  -n"));
  c.Send("\x15\x0b");
  c.Send("cat fi\t");
  ASSERT_TRUE(c.Await("cat file.txt "));
  c.Send("\r");
  ASSERT_TRUE(c.Await("x\r\n"));
  EXPECT_THAT(c.Run("!!"), HasSubstr("\r\ncat file.txt\r\n"));
  EXPECT_THAT(c.Since(mark), Not(HasSubstr("\x1b]")));
}

// A paste into the reverse search is drawn as the change from the screen, once per read: output in
// proportion to the paste, also while the query matches a long entry.
TEST(WuzoSessionFeatures, APasteIntoReverseSearchCostsOutputInProportion) {
  testutil::TempDir dir;
  Client c(OwnHistory(dir));
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Run("echo " + std::string(3000, 'a'));
  c.Run("echo short");
  for (const std::string& paste :
       {std::string(16384, 'a'), std::string(16384, 'q'), std::string("ec") + std::string(16382, 'z')}) {
    size_t mark = c.Mark();
    c.Send("\x12");
    c.Send(paste);
    // The whole query stands on the screen, wrapped over its rows.
    const std::string shown = "(failed reverse-i-search)`" + paste + "': ";
    EXPECT_TRUE(Eventually(
        [&] {
          term::Screen screen(80);
          screen.Feed(c.Since(mark));
          return screen.Joined(0, screen.Rows() - 1).find(shown.substr(0, shown.size() - 1)) != std::string::npos;
        },
        10s))
        << paste.substr(0, 4);
    c.Send("\x07");
    c.Run("");
    const size_t out = c.Mark() - mark;
    EXPECT_LT(out, 64 * paste.size()) << paste.substr(0, 4);
  }
  // Bytes that arrive one read each cost a few bytes apiece once nothing matches.
  size_t mark = c.Mark();
  c.Send("\x12");
  const std::string typed = "ec" + std::string(2000, 'y');
  for (char ch : typed) c.Send(std::string(1, ch));
  EXPECT_TRUE(c.AwaitScreen(mark, std::string(10, 'y') + "':"));
  c.Send("\x07");
  c.Run("");
  EXPECT_LT(c.Mark() - mark, 64 * typed.size());
}

TEST(WuzoSessionFeatures, TwoSessionsOfOneUserKeepBothHistories) {
  testutil::TempDir dir;
  const std::string path = dir / (std::string("history/.wuzo_history_") + kUser);
  {
    Client a(OwnHistory(dir)), b(OwnHistory(dir));
    ASSERT_TRUE(a.Await(Client::Prompt()));
    ASSERT_TRUE(b.Await(Client::Prompt()));
    a.Run("echo a1");
    b.Run("echo b1");
    a.Run("echo a2");
  }
  auto text = file::Read(path);
  ASSERT_TRUE(text);
  for (const char* entry : {"echo a1", "echo b1", "echo a2"}) EXPECT_THAT(*text, HasSubstr(entry));
  EXPECT_EQ(*file::Mode(path), 0600u);

  Client c(OwnHistory(dir));
  ASSERT_TRUE(c.Await(Client::Prompt()));
  EXPECT_THAT(c.Run("history"), HasSubstr("  echo a2\r\n"));
  c.Run("history -c");
  c.Leave();
  ASSERT_TRUE(c.AwaitEnd());
  EXPECT_THAT(*file::Read(path), Not(HasSubstr("echo a")));  // only the commands after the clear
}

TEST(WuzoSessionFeatures, ClockTicksAtAnIdlePromptAndNeverInsideCommandOutput) {
  testutil::TempDir dir;
  WuzoOptions o = TestOptions();
  o.clock_period = 50ms;
  Client c(OwnHistory(dir), o);
  ASSERT_TRUE(c.Await(Client::Prompt()));
  ASSERT_TRUE(c.Await(kClockDraw, 1, 5s));  // the second turns over within one second
  // A command that runs across several ticks: no clock bytes between its start and its prompt.
  std::string out = c.Run("sleep 2.2");
  EXPECT_THAT(out, Not(HasSubstr(kClockDraw)));
  // Typing: the clock waits until the line is empty again.
  size_t mark = c.Mark();
  c.Send("ec");
  std::this_thread::sleep_for(1300ms);
  EXPECT_THAT(c.Since(mark), Not(HasSubstr(kClockDraw)));
  c.Send("\x03");
  ASSERT_TRUE(c.Await(kClockDraw, 2, 5s));
}

// A session as the server runs it: the encrypted stream under the byte-counting wrapper, the clock
// on a timer queue other sessions share. The client reads (through its own end of the encrypted
// stream) until Stall(), after which it takes nothing and the socket towards it is full.
class EncryptedClient {
 public:
  EncryptedClient(net::TimerQueue& timers, std::chrono::milliseconds write_timeout) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_conn_ = std::make_unique<net::Conn>(fds[0]);
    client_conn_ = std::make_unique<net::Conn>(fds[1]);
    const Bytes c2s(32, 0x31), s2c(32, 0x32);
    server_ = channel::EncryptedSession::NewWithKeys(*server_conn_, c2s, s2c, 1024, kMode).value();
    server_->SetWriteTimeout(write_timeout);
    client_ = channel::EncryptedSession::NewWithKeys(*client_conn_, s2c, c2s, 1024, kMode).value();
    stream_ = std::make_shared<channel::ByteCountingSession>(server_, in_, out_, kMode);
    WuzoOptions o = TestOptions();
    o.clock_period = 1s;
    shell_ = std::jthread([this, &timers, o] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      ShellContext ctx{.stream = *stream_,
                       .settings = settings_,
                       .username = kUser,
                       .client_address = "192.0.2.8",
                       .local_address = "192.0.2.1:2222",
                       .protocol_mode = kMode,
                       .idle_timeout = 10min,
                       .timers = timers,
                       .options = {}};
      WuzoShell(config::Catalogues::Defaults(), o).Run(ctx);
      finished_.store(true);
    });
    reader_ = std::jthread([this] {
      Bytes buf(65536);
      for (;;) {
        auto n = client_->Read(buf);
        if (!n) break;  // the deadline of Stall(), or the end
        std::lock_guard lock(mu_);
        out_text_.append(reinterpret_cast<const char*>(buf.data()), *n);
        cv_.notify_all();
      }
    });
  }
  ~EncryptedClient() {
    stream_->Close();
    shell_.join();
    client_conn_->Close();
    if (reader_.joinable()) reader_.join();
  }
  bool AwaitClocks(int times, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return Clocks() >= times; });
  }
  int Clocks() {
    int n = 0;
    for (size_t pos = out_text_.find(kClockDraw); pos != std::string::npos;
         pos = out_text_.find(kClockDraw, pos + 1))
      ++n;
    return n;
  }
  int ClocksNow() {
    std::lock_guard lock(mu_);
    return Clocks();
  }
  // Stops reading, then fills the socket towards the client (the client never reads those bytes, so
  // what they are does not matter).
  void Stall() {
    client_->SetReadDeadline(net::Clock::now() - 1s);
    reader_.join();
    const std::string junk(65536, 'x');
    while (::send(server_conn_->fd(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
  }
  bool finished() const { return finished_.load(); }

 private:
  config::Settings settings_ = TestSettings();
  std::unique_ptr<net::Conn> server_conn_, client_conn_;
  std::shared_ptr<channel::EncryptedSession> server_, client_;
  std::atomic<uint64_t> in_{0}, out_{0};
  std::shared_ptr<channel::ByteCountingSession> stream_;
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_text_;
  std::jthread shell_, reader_;
};

// The clocks of all sessions share one queue, so a tick must never wait for a client: while one client
// takes nothing, the other session's clock keeps drawing once a second, and the stalled session lives
// on (skipping its ticks) until what it was sent outlives its write timeout, which ends it.
TEST(WuzoSessionFeatures, AClientThatStopsReadingHoldsUpNoOtherSessionsClock) {
  net::TimerQueue timers;
  constexpr auto kWriteTimeout = 5s;
  EncryptedClient stalled(timers, kWriteTimeout), reading(timers, kWriteTimeout);
  ASSERT_TRUE(stalled.AwaitClocks(1));
  ASSERT_TRUE(reading.AwaitClocks(1));
  stalled.Stall();
  const int before = reading.ClocksNow();
  ASSERT_TRUE(reading.AwaitClocks(before + 3));
  EXPECT_FALSE(stalled.finished()) << "the stalled session ended before its write timeout";
  EXPECT_TRUE(Eventually([&] { return stalled.finished(); }, 15s)) << "the stalled session never ended";
}

TEST(WuzoSessionFeatures, ThemeExportReloadAndAHostileThemeFile) {
  testutil::TempDir dir;
  Client c(OwnHistory(dir));
  ASSERT_TRUE(c.Await(Client::Prompt()));
  c.Run("export HOME=" + dir.path());
  EXPECT_THAT(c.Run("theme export"), HasSubstr("Theme exported to " + (dir / ".wuzo_theme.json") + "\r\n"));
  EXPECT_EQ(*file::Mode(dir / ".wuzo_theme.json"), 0644u);
  EXPECT_THAT(c.Run("theme reload"), HasSubstr("Theme reloaded\r\n" + std::string()));

  ASSERT_TRUE(file::Write(dir / ".wuzo_theme.json",
                          R"({"blocks":[{"style":"plain","segments":[{"type":"text","style":"plain",)"
                          R"("template":"\u001b]0;owned\u0007[mine]> "}]}]})",
                          0644));
  std::string out = c.Run("theme reload");
  EXPECT_THAT(out, HasSubstr("]0;owned[mine]> "));
  EXPECT_THAT(out, Not(HasSubstr("\x1b]0;")));
  ASSERT_TRUE(file::Write(dir / ".wuzo_theme.json", "{not json", 0644));
  out = c.Run("theme reload");
  EXPECT_THAT(out, HasSubstr(Client::Prompt()));  // built-in again, and the user is told why
  EXPECT_THAT(out, HasSubstr("theme: theme file " + (dir / ".wuzo_theme.json") + " not used, built-in theme instead: "));
  EXPECT_THAT(out, Not(HasSubstr("Theme reloaded")));
}

}  // namespace
}  // namespace nurv::shell::wuzo
