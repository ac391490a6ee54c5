// Signals that reach nurv-server before it serves: at the master-secret prompt (on a terminal) an
// interrupt ends the process at once, with the terminal's echo switched back on.
#include <fcntl.h>
#include <gtest/gtest.h>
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

TEST(StartupSignalE2E, InterruptAtThePromptEndsTheProcessAndRestoresEcho) {
  ScratchDir d;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string bin = BinPath("nurv-server");
  std::string cfg = d / "etc/settings.json";
  std::string state = d / "state";
  std::string err = d / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(e, 2);
    ::close(master);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    testutil::ExecProgram({bin, "-index", "4444", "-config", cfg, "-config-dir", state});
    _exit(127);
  }
  ASSERT_GT(pid, 0);

  // Wait for the prompt on the terminal.
  std::string seen;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       seen.find("Enter master secret (at least 8 characters): ") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(seen.find("Enter master secret (at least 8 characters): "), std::string::npos)
      << seen << ReadAll(err);
  // The prompt reads without echo (turned off just after the prompt is written, so wait for it).
  termios during{};
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    if ((during.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(during.c_lflag & ECHO, 0u);

  ::kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       done == 0 && std::chrono::steady_clock::now() < end;) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the interrupt did not end the process at the prompt";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  // Nothing was started: no settings file, no state.
  EXPECT_FALSE(file::Exists(state));
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace nurv::e2e
