#include "shell/bash/bash_shell.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "config/settings.h"
#include "testutil/eventually.h"
#include "testutil/log_capture.h"

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kUser = "ada.byron:amber-falcon.orvi";
constexpr auto kClient = "192.0.2.7";
constexpr auto kMode = "NURV/2.0-PQ-ONLY";

// The client's EOF record, in the plain stream of these tests: a packet of its own with these bytes.
constexpr std::string_view kEofPacket = "\xff<EOF>";

// The plaintext stream straight over the connection: what the encrypted session looks like to a shell.
class PlainSession : public channel::StreamSession {
 public:
  explicit PlainSession(int fd) : conn_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_.Read(buf); }
  Result<size_t> ReadNow(std::span<uint8_t> buf) override {
    auto n = conn_.ReadNow(buf);
    if (n && std::string_view(reinterpret_cast<const char*>(buf.data()), *n) == kEofPacket) {
      if (handler_) handler_(static_cast<uint8_t>(channel::ControlType::kEof), {});
      return 0;
    }
    return n;
  }
  bool ControlRecordsEnabled() const override { return true; }
  void SetControlHandler(ControlHandler handler) override { handler_ = std::move(handler); }
  int PollFd() const override { return conn_.fd(); }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (auto st = conn_.WriteAll(data); !st) return Fail(st.error());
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
  // Control records the shell sends are kept (as type and body).
  Status WriteControl(channel::ControlType type, std::span<const uint8_t> body) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(static_cast<uint8_t>(type), std::string(body.begin(), body.end()));
    return Ok();
  }
  std::vector<std::pair<uint8_t, std::string>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  net::Conn conn_;
  std::mutex mu_;
  ControlHandler handler_;
  std::vector<std::pair<uint8_t, std::string>> records_;  // guarded by mu_
};

// bash reads ~/.bashrc of the server's HOME: give the tests an empty home so that what the machine's
// own rc files do (some read the terminal while starting) cannot eat the keys a test types.
class EmptyHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/nurv-shell-home-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("HOME", dir, 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }  // bash leaves its history there

 private:
  std::string dir_;
};
const auto* const kEmptyHome = ::testing::AddGlobalTestEnvironment(new EmptyHome);

std::string RcPrefix() { return "nurv-test-bashrc-" + std::to_string(::getpid()) + "-"; }

config::Settings TestSettings() {
  config::Settings s = config::generateDefaults();
  s.bash.temp_rcfile_prefix = RcPrefix();
  s.bash.allowed_commands = config::DefaultAllowedCommands();
  return s;
}

BashShellOptions TestOptions() {
  BashShellOptions o;
#ifdef NURV_TEST_BASH
  o.bash_path = NURV_TEST_BASH;
#endif
  o.banner = [](std::string_view) -> Result<config::banner::BashConfig> {
    return config::banner::BashConfig{"test encryption", "test authentication"};
  };
  o.exit_grace = 500ms;
  return o;
}

// Files in the temporary directory that carry our rc prefix.
std::vector<std::string> LeftoverRcFiles() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/tmp");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(RcPrefix())) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Processes (other than ourselves) whose command line contains marker, anywhere on the machine (a
// process left behind is nobody's child of ours): the marker must be this test program's own.
int ProcessesWith(const std::string& marker) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (std::stoi(e->d_name) == ::getpid()) continue;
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

// One bash session on a socketpair: the test plays the client on the other end.
class BashSession {
 public:
  explicit BashSession(config::Settings settings, BashShellOptions options = TestOptions(),
                       std::chrono::nanoseconds idle = 10min)
      : settings_(std::move(settings)), options_(std::move(options)) {
    int fds[2];
    // Packets keep each client write a chunk of its own, as the stream chunks of the real session do.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    session_ = std::make_unique<PlainSession>(fds[0]);
    client_ = fds[1];
    shell_ = std::jthread([this, idle] {
      ShellContext ctx{.stream = *session_,
                       .settings = settings_,
                       .username = kUser,
                       .client_address = kClient,
                       .local_address = "192.0.2.1:2222",
                       .protocol_mode = kMode,
                       .idle_timeout = idle,
                       .timers = net::TimerQueue::Shared(),
                       .options = {}};
      const int status = BashShell(options_).Run(ctx);
      // As the server does after a shell: the connection closes, so the reader sees all that was sent.
      session_->Close();
      std::lock_guard lock(mu_);
      status_ = status;
      finished_ = true;
      cv_.notify_all();
    });
    reader_ = std::jthread([this] {
      // Room for the largest packet the relay writes (a packet longer than the read would be cut short).
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = ::read(client_, buf.data(), buf.size());
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        if (out_.size() < (8u << 20)) out_.append(buf.data(), static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~BashSession() {
    Leave();
    shell_.join();
    reader_.join();
    if (client_ >= 0) ::close(client_);
  }

  void Send(std::string_view keys) {
    ASSERT_EQ(::write(client_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Like a client that vanishes: its socket goes away.
  void Leave() {
    if (!left_) ::shutdown(client_, SHUT_RDWR);
    left_ = true;
  }

  // Waits until the client has received text `times` times (after the start of the output).
  bool Await(std::string_view text, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return Count(text) >= times; });
  }
  // Waits for bash's first prompt (the rc file's PS1 ends in "$ " or, for root, "# ").
  bool AwaitPrompt() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return out_.find("\x1b[00m$ ") != std::string::npos || out_.find("\x1b[00m# ") != std::string::npos;
    });
  }
  // Waits until Run has returned.
  bool AwaitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // Until the reader has also taken the last bytes the shell wrote.
    return cv_.wait_for(lock, limit, [&] { return finished_ && eof_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::vector<std::pair<uint8_t, std::string>> Records() { return session_->Records(); }
  size_t OutputSize() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

 private:
  int Count(std::string_view text) {
    int n = 0;
    for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1)) ++n;
    return n;
  }

  config::Settings settings_;
  BashShellOptions options_;
  std::unique_ptr<PlainSession> session_;
  int client_ = -1;
  bool left_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool finished_ = false;
  int status_ = -1;  // what Run returned
  bool eof_ = false;
  std::jthread shell_;
  std::jthread reader_;
};

using testutil::LogCapture;

int Occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The end of the rc file's prompt: "$ " or, for root, "# ".
std::string PromptEnd() { return ::geteuid() == 0 ? "\x1b[00m# " : "\x1b[00m$ "; }

std::string ExpectedWelcome() {
  std::string host = shortHostName();
  return "\r\nPost-Quantum Hybrid SSH Server\r\n"
         "User: " +
         std::string(kUser) + " | Host: " + host +
         " | Shell: Bash\r\n"
         "Session authorized. Starting shell...\r\n"
         "Encryption: test encryption\r\n"
         "Authentication: test authentication\r\n"
         "Rate Limiting: NIST SP 800-63B compliant\r\n"
         "Key Storage: AES-256-GCM + Argon2id encrypted\r\n"
         "\r\nWelcome to Korvane Server, " +
         std::string(kUser) +
         "!\r\n"
         "Connected to: " +
         host + "\r\n\r\n";
}

TEST(BashShell, CommandRunsAndKeysReachTheTerminalAsTheyAre) {
  LogCapture logs;
  {
    config::Settings settings = TestSettings();
    settings.debug = true;
    BashSession s(settings);
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    // The quotes keep the typed line (echoed by the terminal) from matching the command's output.
    s.Send("echo A\"$QUANTUM_RESISTANT\"-\"$NURV_PROTOCOL_MODE\"-\"$SHORT_HOST\"\n");
    EXPECT_TRUE(s.Await("Atrue-NURV/2.0-PQ-ONLY-" + shortHostName() + "\r\n")) << s.Output();

    // One key at a time, as a person types: Enter (a lone CR) is never checked against the list, and
    // backspace (DEL) erases the X (the typed text itself never reads "ab2").
    for (char c : std::string("echo aX")) s.Send(std::string(1, c));
    s.Send("\x7f");
    for (char c : std::string("b$((1+1))")) s.Send(std::string(1, c));
    s.Send("\r");
    EXPECT_TRUE(s.Await("ab2\r\n")) << s.Output();

    // The terminal driver echoes Ctrl-C once; nothing of ours adds a second one.
    // A duration of its own (sleep takes fractions): other test programs run sleeps at the same time.
    const std::string nap = "31." + std::to_string(::getpid());
    s.Send("sleep " + nap);
    s.Send("\r");
    ASSERT_TRUE(Eventually([&] { return ProcessesWith(nap) > 0; }));
    s.Send("\x03");
    ASSERT_TRUE(Eventually([&] { return ProcessesWith(nap) == 0; })) << s.Output();
    s.Send("echo c$((2+1))\n");
    ASSERT_TRUE(s.Await("c3\r\n")) << s.Output();
    EXPECT_EQ(Occurrences(s.Output(), "^C"), 1) << s.Output();

    // Ctrl-D once bash reads its line again (its fifth prompt), so that it ends bash, not a command.
    ASSERT_TRUE(s.Await(PromptEnd(), 5)) << s.Output();
    s.Send("\x04");
    EXPECT_TRUE(s.AwaitEnd());
    std::string out = s.Output();
    EXPECT_TRUE(out.starts_with(ExpectedWelcome())) << out.substr(0, 600);
    // The last output was a prompt, so the session closes with a line ending.
    EXPECT_TRUE(out.ends_with("\r\n")) << out;
  }
  EXPECT_EQ(LeftoverRcFiles(), std::vector<std::string>{});
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("🔍 DEBUG - RunBashShell started with idleTimeout: 10m0s"));
  EXPECT_THAT(text,
              HasSubstr(std::string("[SHELL] Bash session ended for user ") + kUser + " (" + kClient + ")"));
  EXPECT_THAT(text, Not(HasSubstr("Error reading from")));
}

TEST(BashShell, RefusedCommandNeverReachesBash) {
  std::string marker = "/tmp/nurv-refused-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {"echo"};
  BashSession s(settings);
  ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
  s.Send("/usr/bin/touch " + marker + "\n");
  EXPECT_TRUE(s.Await("Command not allowed: touch\r\n"));
  // bash draws its prompt again, so the screen does not look hung.
  EXPECT_TRUE(s.Await(PromptEnd(), 2)) << s.Output();
  s.Send("  rm -rf " + marker + "  \n");
  EXPECT_TRUE(s.Await("Command not allowed: rm\r\n"));
  // Lines are handled in order: once a later allowed line has run, the refused ones would have too.
  s.Send("/bin/echo ok$((40+2))\n");
  EXPECT_TRUE(s.Await("ok42\r\n")) << s.Output();
  EXPECT_FALSE(::access(marker.c_str(), F_OK) == 0);
  EXPECT_THAT(s.Output(), Not(HasSubstr("touch " + marker)));  // bash never even echoed it
  // Ctrl-D once bash reads its line again (a key typed before that may be dropped as it sets up).
  EXPECT_TRUE(s.Await(PromptEnd(), 4)) << s.Output();
  s.Send("\x04");
  EXPECT_TRUE(s.AwaitEnd());
}

// A comment or a blank line runs nothing, so the list does not refuse it; an entry "*" allows every
// command. The once-per-session start line is logged without -debug.
TEST(BashShell, CommentsBlankLinesAndTheStarEntry) {
  LogCapture logs;
  const std::string marker = "/tmp/nurv-star-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  {
    config::Settings settings = TestSettings();
    settings.bash.allowed_commands = {"echo"};
    ASSERT_FALSE(settings.debug);
    BashSession s(settings);
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    s.Send("# touch " + marker + "\n");
    s.Send("   \t \n");
    s.Send("echo after$((1+1))\n");
    EXPECT_TRUE(s.Await("after2\r\n")) << s.Output();
    EXPECT_THAT(s.Output(), Not(HasSubstr("Command not allowed")));
    EXPECT_TRUE(s.Await(PromptEnd(), 4)) << s.Output();
    s.Send("\x04");
    EXPECT_TRUE(s.AwaitEnd());
  }
  {
    config::Settings settings = TestSettings();
    settings.bash.allowed_commands = {"echo", "*"};
    BashSession s(settings);
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    s.Send("/usr/bin/touch " + marker + "\n");
    s.Send("echo done$((2+1))\n");
    EXPECT_TRUE(s.Await("done3\r\n")) << s.Output();
    EXPECT_THAT(s.Output(), Not(HasSubstr("Command not allowed")));
    EXPECT_TRUE(s.Await(PromptEnd(), 3)) << s.Output();
    s.Send("\x04");
    EXPECT_TRUE(s.AwaitEnd());
  }
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());
  EXPECT_EQ(Occurrences(logs.Text(), "🔍 DEBUG - RunBashShell started with idleTimeout: 10m0s"), 2);
}

TEST(BashShell, AProgramReadsEveryByteAndCtrlDEndsOnlyIt) {
  LogCapture logs;
  const std::string path = "/tmp/nurv-paste-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {"tee", "echo"};  // no pasted line starts with either
  BashSession s(settings);
  ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
  s.Send("tee " + path + " >/dev/null\n");
  // Once tee runs it holds the terminal (bash hands it over before the program starts).
  ASSERT_TRUE(Eventually([&] { return ProcessesWith(path) > 0; })) << s.Output();

  // A paste arrives in chunks of several lines each, every one starting with a word not on the list.
  std::string paste;
  for (int i = 0; paste.size() < 10000; ++i) paste += fmt::format("zy jumps over line {} 456789\n", i);
  for (size_t at = 0; at < paste.size(); at += 1000) s.Send(std::string_view(paste).substr(at, 1000));
  // Typed keys after it: DEL is the terminal's erase character.
  s.Send("ab");
  s.Send("\x7f");
  s.Send("c\r");
  s.Send("\x04");  // end of input for tee, not the end of the session
  ASSERT_TRUE(Eventually([&] { return ProcessesWith(path) == 0; })) << s.Output();
  s.Send("echo back$((1+1))\n");
  EXPECT_TRUE(s.Await("back2\r\n")) << s.Output();
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), paste + "ac\n");
  EXPECT_THAT(s.Output(), Not(HasSubstr("Command not allowed")));
  s.Send("\x04");
  EXPECT_TRUE(s.AwaitEnd());
  ::unlink(path.c_str());
  // Without debug on, nothing is logged per read (no typing rhythm in the log): the one DEBUG line is
  // the session's start.
  EXPECT_EQ(Occurrences(logs.Text(), "🔍 DEBUG"), 1) << logs.Text();
  EXPECT_THAT(logs.Text(), HasSubstr("🔍 DEBUG - RunBashShell started with idleTimeout: "));
}

TEST(BashShell, InputNoProgramReadsYetWaitsWithoutHoldingUpOutput) {
  // Nothing reads the terminal until the marker exists; then seq floods the terminal before wc reads.
  // The paste is more than the terminal takes at once, so the rest waits while the output flows.
  const std::string marker = "/tmp/nurv-hold-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {};
  BashSession s(settings);
  ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
  s.Send("stty -echo; echo hold$((1+1)); while [ ! -e " + marker +
         " ]; do sleep 0.02; done; seq 1 29999; wc -c; stty echo\n");
  ASSERT_TRUE(s.Await("hold2\r\n")) << s.Output();
  const std::string line(49, 'p');
  for (int i = 0; i < 30; ++i) {
    std::string chunk;
    for (int j = 0; j < 20; ++j) chunk += line + "\n";
    s.Send(chunk);
  }
  s.Send("\x04");
  std::ofstream(marker).put('x');
  EXPECT_TRUE(s.Await("\r\n29999\r\n", 1, 20s)) << s.Output().substr(0, 400);
  EXPECT_TRUE(s.Await("\r\n30000\r\n", 1, 20s)) << s.Output().substr(s.OutputSize() - 200);
  s.Send("exit\n");
  EXPECT_TRUE(s.AwaitEnd());
  ::unlink(marker.c_str());
}

TEST(BashShell, EndOfInputBeforeBashReadsItsTerminalStillEndsIt) {
  // A client whose input is a file sends its lines and their end at once, while bash is still
  // starting: the end must not be lost on the way into bash's line editor.
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    BashSession s(settings);
    s.Send("echo early$((2+3))\n");
    s.Send(kEofPacket);
    EXPECT_TRUE(s.Await("early5\r\n")) << s.Output();
    EXPECT_TRUE(s.AwaitEnd()) << s.Output();
    EXPECT_EQ(s.Status(), 0);
  }
}

TEST(BashShell, RunReturnsHowBashEnded) {
  const struct {
    std::string line;
    int status;
  } cases[] = {
      {"exit 7\n", 7},
      {"kill -KILL $$\n", 128 + SIGKILL},
  };
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BashSession s(settings);
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    s.Send(c.line);
    ASSERT_TRUE(s.AwaitEnd());
    EXPECT_EQ(s.Status(), c.status);
  }
}

TEST(BashShell, WindowChangesResetTheTerminalTo24x80) {
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {};
  BashSession s(settings);
  ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
  s.Send("stty rows 50 cols 100; stty size\n");
  ASSERT_TRUE(s.Await("50 100\r\n")) << s.Output();
  ::raise(SIGWINCH);  // the server's own window changes, whatever the client's size
  bool reset = false;
  for (int i = 1; i <= 50 && !reset; ++i) {
    s.Send("stty size\n");
    reset = s.Await("24 80\r\n", 1, 100ms);
  }
  EXPECT_TRUE(reset) << s.Output();
  // Some of the "stty size" lines may still be queued: a Ctrl-D now could reach a command rather
  // than bash at its prompt, so leave with a command that bash reads in its turn.
  s.Send("exit\n");
  EXPECT_TRUE(s.AwaitEnd());
}

TEST(BashShell, IdleWarningThenTermination) {
  LogCapture logs;
  config::Settings settings = TestSettings();
  settings.debug = true;
  BashShellOptions options = TestOptions();
  options.warning_period = 300ms;
  BashSession s(settings, options, 300ms);
  const std::string warning = "\r\n" + settings.ui.timeout_warning + "\r\n";
  ASSERT_TRUE(s.Await(warning, 1, 5s));
  // A key pressed within the warning period clears the warning and restarts the idle time.
  s.Send(" ");
  ASSERT_TRUE(s.Await(warning, 2, 5s));
  EXPECT_TRUE(s.Await("\r\n" + settings.ui.session_terminated + "\r\n", 1, 5s));
  EXPECT_TRUE(s.AwaitEnd());
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr(std::string("[TIMEOUT] 15m idle timeout triggered for bash user ") + kUser +
                              " (" + kClient + ")"));
  EXPECT_THAT(text, HasSubstr("🔍 DEBUG - Activity detected, clearing warning mode"));
  EXPECT_THAT(text, HasSubstr(std::string("[TIMEOUT] Bash session terminated for ") + kUser + " (" + kClient +
                              ") after 15m+60s inactivity"));
  // A client that reads control records learns why the server ended the session.
  using Record = std::pair<uint8_t, std::string>;
  const std::vector<Record> close{{static_cast<uint8_t>(channel::ControlType::kClose), "idle timeout"}};
  EXPECT_EQ(s.Records(), close);
  EXPECT_EQ(LeftoverRcFiles(), std::vector<std::string>{});
}

TEST(BashShell, VanishingClientEndsBashQuietly) {
  LogCapture logs;
  {
    BashSession s(TestSettings());
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    s.Send("echo up$((2+3))\n");
    ASSERT_TRUE(s.Await("up5\r\n"));
    s.Leave();
    EXPECT_TRUE(s.AwaitEnd());
  }
  EXPECT_EQ(ProcessesWith(RcPrefix()), 0);
  EXPECT_EQ(LeftoverRcFiles(), std::vector<std::string>{});
  EXPECT_THAT(logs.Text(), Not(HasSubstr("[SHELL] Error reading from client")));
}

TEST(BashShell, EndlessOutputStopsWhenTheClientLeaves) {
  std::string marker = "nurv-yes-" + std::to_string(::getpid());
  config::Settings settings = TestSettings();
  settings.bash.allowed_commands = {};
  {
    BashSession s(settings);
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    s.Send("yes " + marker + "\n");
    ASSERT_TRUE(s.Await(marker + "\r\n" + marker + "\r\n" + marker + "\r\n"));
    s.Leave();
    EXPECT_TRUE(s.AwaitEnd());
  }
  // bash is reaped before the session returns; yes runs in a job of its own and gets its hang-up signal
  // from the kernel, which a loaded machine may deliver a moment later.
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(marker) == 0; }));
  EXPECT_EQ(ProcessesWith(RcPrefix()), 0);
}

TEST(BashShell, ManySessionsLeaveNoProcessDescriptorOrFile) {
  // A first session sets up what lives for the whole process (the window-change dispatcher).
  {
    BashSession warmup(TestSettings());
    ASSERT_TRUE(warmup.AwaitPrompt()) << warmup.Output();  // bash may drop keys typed while it starts
    warmup.Send("\x04");
    ASSERT_TRUE(warmup.AwaitEnd());
  }
  int before = OpenDescriptors();
  for (int i = 0; i < 8; ++i) {
    BashSession s(TestSettings());
    ASSERT_TRUE(s.AwaitPrompt()) << s.Output();
    if (i % 2 == 0) {
      s.Send("\x04");
    } else {
      s.Send("echo n$((i=" + std::to_string(i) + "))\n");
      ASSERT_TRUE(s.Await("n" + std::to_string(i) + "\r\n")) << s.Output();
      s.Leave();
    }
    ASSERT_TRUE(s.AwaitEnd());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(ProcessesWith(RcPrefix()), 0);
  EXPECT_EQ(LeftoverRcFiles(), std::vector<std::string>{});
}

TEST(BashShell, StartFailuresReachTheClient) {
  config::Settings settings = TestSettings();
  settings.bash.temp_rcfile_prefix = "bad/prefix";
  {
    BashSession s(settings);
    const std::string text = "Error setting up shell environment: pattern contains path separator\r\n";
    EXPECT_TRUE(s.Await(text));
    EXPECT_TRUE(s.AwaitEnd());
    EXPECT_EQ(s.Output(), text);
    EXPECT_EQ(s.Status(), 1);
  }
  BashShellOptions options = TestOptions();
  options.bash_path = "/nonexistent/bash";
  BashSession s(TestSettings(), options);
  EXPECT_TRUE(s.Await("Error starting PTY: fork/exec /nonexistent/bash: no such file or directory\r\n"));
  EXPECT_TRUE(s.AwaitEnd());
  EXPECT_EQ(s.Status(), 1);
  EXPECT_EQ(LeftoverRcFiles(), std::vector<std::string>{});
}

TEST(BashShell, BannerFailureFallsBackToBuiltInLines) {
  LogCapture logs;
  BashShellOptions options = TestOptions();
  options.banner = [](std::string_view mode) -> Result<config::banner::BashConfig> {
    return Fail("no banner found for mode: " + std::string(mode));
  };
  BashSession s(TestSettings(), options);
  ASSERT_TRUE(s.Await("Authentication: Dilithium5 (NIST PQC standard)\r\n"));
  EXPECT_THAT(s.Output(), HasSubstr("Encryption: Kyber1024 (NIST PQC standard)\r\n"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Warning: Failed to get bash banner: no banner found for mode: NURV/2.0-PQ-ONLY"));
  ASSERT_TRUE(s.AwaitPrompt()) << s.Output();  // bash may drop keys typed while it starts
  s.Send("\x04");
  EXPECT_TRUE(s.AwaitEnd());
}

TEST(CreateTempBashrc, WritesTheSixteenLinesPrivately) {
  config::Settings settings = TestSettings();
  auto path = createTempBashrc(kUser, "/home/x", settings);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(path->starts_with("/tmp/" + RcPrefix()) || std::getenv("TMPDIR") != nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path->c_str());
  EXPECT_EQ(ss.str(),
            "#!/bin/bash\n"
            "# NURV Custom Bash Configuration\n"
            "export USER=\"ada.byron:amber-falcon.orvi\"\n"
            "export HOME=\"/home/x\"\n"
            "export SHELL=/bin/bash\n"
            "export TERM=\"xterm-256color\"\n"
            "export SHORT_HOST=\"" +
                shortHostName() +
                "\"\n"
                "\n"
                "# Colored prompt\n"
                "PS1='\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ '\n"
                "PROMPT_COMMAND=\n"
                "\n"
                "# Source user's bashrc if it exists\n"
                "if [ -f ~/.bashrc ]; then\n"
                "    source ~/.bashrc\n"
                "fi\n");
}

TEST(CreateTempBashrc, QuotedValuesCannotEscapeTheirQuotes) {
  auto path = createTempBashrc("a\"$(x)`y`\\", "/h", TestSettings());
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path->c_str());
  EXPECT_THAT(ss.str(), HasSubstr("export USER=\"a\\\"\\$(x)\\`y\\`\\\\\"\n"));
}

TEST(GetUserHomeDir, FallsBackFromHomeToPasswdToEnvironment) {
  // No /home entry, but a passwd entry whose directory exists.
  if (::access("/home/root", F_OK) != 0 && ::access("/root", F_OK) == 0) {
    EXPECT_EQ(getUserHomeDir("root"), "/root");
  }
  // Neither: the server's HOME, or /tmp when that is empty.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/srv/nurv-home", 1);
  EXPECT_EQ(getUserHomeDir(kUser), "/srv/nurv-home");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(getUserHomeDir(kUser), "/tmp");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(IsTimeoutError, KindOrText) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error("i/o timeout", ErrorKind::kTimeout), true},
      {Error::Wrap("read stream", Error("x", ErrorKind::kTimeout)), true},
      {Error("context Deadline exceeded"), true},
      {Error("read: I/O Timeout"), true},
      {Error("EOF", ErrorKind::kEndOfStream), false},
      {Error("use of closed network connection", ErrorKind::kClosed), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTimeoutError(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace nurv::shell::bash
