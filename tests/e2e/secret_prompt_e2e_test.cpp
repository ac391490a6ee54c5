// The master secret typed at the terminal on a first start: a repeat that differs, or a secret that is
// too short, is asked for again (three tries in all), and nothing is written before one is accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/server_process.h"

namespace nurv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kSecretPrompt[] = "Enter master secret (at least 8 characters): ";
constexpr char kRepeatPrompt[] = "Repeat master secret: ";
constexpr char kPassphrasePrompt[] = "Enter passphrase (optional, press Enter to skip): ";

// nurv-server for a first start on a terminal of the test's own; standard error goes to a file.
class ServerOnTerminal {
 public:
  ServerOnTerminal(const ScratchDir& d, int index) : err_(d / "err") {
    const std::string dir = d.path();
    (void)WriteTestSettings(d / "etc/settings.json");
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    const std::vector<std::string> argv{
        BinPath("nurv-server"), "-index",   std::to_string(index), "-config", d / "etc/settings.json",
        "-config-dir",          d / "state"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      if (::chdir(dir.c_str()) != 0) _exit(127);  // the audit log lands in the working directory
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(e, 2);
      ::close(master_);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      testutil::ExecProgram(argv);
      _exit(127);
    }
  }
  ~ServerOnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool started() const { return pid_ > 0; }
  // Waits until the terminal has shown `text` `times` times in all.
  bool Shows(const std::string& text, int times = 1) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Count(text) < times) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Types a line once the prompt reads (its echo is off): what is typed before is flushed.
  void Type(const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    termios t{};
    while (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::write(master_, line.data(), line.size()), ssize_t(line.size()));
  }
  // The exit status, or -1 when the process is still running after the timeout.
  int Wait(std::chrono::seconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits until standard error holds text.
  bool ErrShows(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (Err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  const std::string& shown() const { return shown_; }
  std::string Err() const { return ReadAll(err_); }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + text.size()))
      ++n;
    return n;
  }
  std::string err_;
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

TEST(SecretPromptE2E, ShortOrMistypedSecretIsAskedAgain) {
  ScratchDir d;
  ServerOnTerminal server(d, 4450);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.Shows(kSecretPrompt)) << server.shown() << server.Err();
  server.Type("hunter2\n");  // too short: asked again at once, without a repeat
  ASSERT_TRUE(server.Shows("❌ Master secret must be at least 8 characters; try again (2 of 3)"))
      << server.shown();
  ASSERT_TRUE(server.Shows(kSecretPrompt, 2)) << server.shown();
  EXPECT_EQ(server.shown().find(kRepeatPrompt), std::string::npos) << server.shown();
  server.Type("correct-horse-battery\n");
  ASSERT_TRUE(server.Shows(kRepeatPrompt)) << server.shown();
  server.Type("correct-horse-batery\n");
  ASSERT_TRUE(server.Shows("❌ the two entries differ; try again (3 of 3)")) << server.shown();
  EXPECT_FALSE(file::Exists(d / "state"));  // nothing is written before a secret is accepted
  ASSERT_TRUE(server.Shows(kSecretPrompt, 3)) << server.shown();
  server.Type("correct-horse-battery\n");
  ASSERT_TRUE(server.Shows(kRepeatPrompt, 2)) << server.shown();
  server.Type("correct-horse-battery\n");
  ASSERT_TRUE(server.Shows(kPassphrasePrompt)) << server.shown();
  server.Type("\n");
  ASSERT_TRUE(server.ErrShows("SSH server listening on")) << server.Err();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST(SecretPromptE2E, ThreeFailedTriesEndTheStartWithNothingWritten) {
  ScratchDir d;
  ServerOnTerminal server(d, 4451);
  ASSERT_TRUE(server.started());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(server.Shows(kSecretPrompt, i)) << server.shown() << server.Err();
    server.Type("short\n");
  }
  EXPECT_EQ(server.Wait(), 1) << server.shown();
  EXPECT_NE(server.Err().find("Master secret must be at least 8 characters (3 tries)"), std::string::npos)
      << server.Err();
  EXPECT_FALSE(file::Exists(d / "state"));
}

}  // namespace
}  // namespace nurv::e2e
