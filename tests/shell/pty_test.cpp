#include "base/unique_fd.h"
#include "shell/pty/pty.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "shell/pty/window_change.h"
#include "testutil/eventually.h"

namespace nurv::shell::pty {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the terminal until end of file.
std::string ReadAll(Process& p) {
  std::string out;
  uint8_t buf[512];
  for (;;) {
    auto n = p.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

Result<std::unique_ptr<Process>> Sh(const std::string& script, exec::ChildSpec o = {}, WindowSize size = {}) {
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  return Process::Spawn(o, size);
}

TEST(DedupEnv, LastEntryOfEachNameWins) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "C=4", "B=2"}),
            (std::vector<std::string>{"A=3", "C=4", "B=2"}));
  EXPECT_EQ(DedupEnv({}), std::vector<std::string>{});
}

TEST(Process, ChildGetsTerminalSessionSizeEnvironmentAndDirectory) {
  exec::ChildSpec o;
  o.env = {"FOO=first", "PATH=/usr/bin:/bin", "FOO=bar"};
  o.dir = "/tmp";
  // Field 6 of /proc/PID/stat is the session id: the child leads a session of its own.
  auto p =
      Sh("stty size; echo foo=$FOO; pwd; tty; read -r a b c d e f rest < /proc/$$/stat; "
         "[ \"$f\" = \"$$\" ] && echo leader; exit 3",
         o, {30, 100});
  ASSERT_TRUE(p) << p.error().Message();
  std::string out = ReadAll(**p);
  EXPECT_THAT(out, HasSubstr("30 100\r\n"));
  EXPECT_THAT(out, HasSubstr("foo=bar\r\n"));
  EXPECT_THAT(out, HasSubstr("/tmp\r\n"));
  EXPECT_THAT(out, HasSubstr("/dev/pts/"));
  EXPECT_THAT(out, HasSubstr("leader\r\n"));
  ExitStatus st = (*p)->Wait();
  EXPECT_TRUE(st.Exited());
  EXPECT_EQ(st.Code(), 3);
}

TEST(Process, ChildInheritsNoDescriptorOfOurs) {
  // The parent holds terminals, pipes and event descriptors of another child meanwhile.
  auto other = Sh("sleep 5");
  ASSERT_TRUE(other);
  // Not even what the test runner itself was given without close-on-exec.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  std::set<std::string> want = {"0", "1", "2"};
  int dir_fd = 3;  // ls holds the lowest free descriptor for the directory it lists
  while (want.contains(std::to_string(dir_fd))) ++dir_fd;
  want.insert(std::to_string(dir_fd));
  auto p = Process::Spawn(
      {.path = "/bin/ls", .argv = {"ls", "-1", "/proc/self/fd"}});
  ASSERT_TRUE(p);
  std::istringstream lines(ReadAll(**p));
  std::set<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    got.insert(line);
  }
  EXPECT_EQ(got, want);
}

TEST(Process, StartFailuresAreReported) {
  auto missing = Process::Spawn({.path = "/nonexistent/prog", .argv = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");

  auto bad_dir =
      Process::Spawn({.path = "/bin/true", .argv = {}, .env = {}, .dir = "/nonexistent-dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().Message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(Process, CloseTerminalWakesReaderAndHangsUpTheProgram) {
  auto p = Sh("sleep 30");
  ASSERT_TRUE(p);
  Process& proc = **p;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    proc.CloseTerminal();
  });
  auto n = proc.Read(std::span<uint8_t>(std::array<uint8_t, 16>{}.data(), 16));
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
  proc.CloseTerminal();  // a second close is harmless
  EXPECT_FALSE(proc.Write(std::string_view("x")));
  // The hang-up reaches the session (SIGHUP), so the shell and its sleep end.
  auto st = proc.WaitFor(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Signaled());
  EXPECT_EQ(st->TermSignal(), SIGHUP);
}

TEST(Process, SignalsReachTheGroupAndTheForegroundJob) {
  auto p = Sh("trap '' HUP; sleep 30");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->SignalForeground(SIGTERM));
  auto st = (*p)->WaitFor(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TermSignal(), SIGTERM);
  EXPECT_FALSE((*p)->SignalGroup(SIGKILL));  // already reaped: never signals a reused id

  auto q = Sh("trap '' HUP TERM; sleep 30");
  ASSERT_TRUE(q);
  EXPECT_TRUE((*q)->SignalGroup(SIGKILL));
  EXPECT_EQ((*q)->Wait().TermSignal(), SIGKILL);
}

TEST(Process, KeystrokesReachTheProgramAndSizeChanges) {
  auto p = Sh("read -r line; echo got:$line; stty size");
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->SetSize({50, 132}));
  auto size = (*p)->GetSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->rows, 50);
  EXPECT_EQ(size->cols, 132);
  ASSERT_TRUE((*p)->Write(std::string_view("hello\r")));
  std::string out = ReadAll(**p);
  EXPECT_THAT(out, HasSubstr("got:hello\r\n50 132\r\n"));
}

TEST(WindowChange, SubscribersAreCalledUntilTheyUnsubscribe) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  {
    WindowChangeSubscription sub([&] {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
    });
    ::raise(SIGWINCH);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls >= 1; }));
  }
  int before = calls;
  ::raise(SIGWINCH);
  // A second subscriber proves the signal was dispatched after the first one left.
  std::mutex mu2;
  std::condition_variable cv2;
  bool seen = false;
  WindowChangeSubscription probe([&] {
    std::lock_guard lock(mu2);
    seen = true;
    cv2.notify_all();
  });
  ::raise(SIGWINCH);
  std::unique_lock lock(mu2);
  ASSERT_TRUE(cv2.wait_for(lock, 5s, [&] { return seen; }));
  std::lock_guard l(mu);
  EXPECT_EQ(calls, before);
}

// The dispatcher is a task of its own only while someone listens: the last subscription to end joins it,
// and a later one starts a new dispatcher that still delivers.
TEST(WindowChange, DispatcherEndsWithTheLastSubscription) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  auto settles_at = [&](long want) {
    return testutil::Eventually([&] { return threads() == want; }, 5s, 10ms);
  };
  const auto idle = threads();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    {
      WindowChangeSubscription a([&] {
        std::lock_guard lock(mu);
        ++calls;
        cv.notify_all();
      });
      WindowChangeSubscription b([] {});
      EXPECT_TRUE(settles_at(idle + 1)) << threads();
      ::raise(SIGWINCH);
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls >= 1; }));
    }
    EXPECT_TRUE(settles_at(idle)) << threads();  // joined, not left running or detached
  }
}

}  // namespace
}  // namespace nurv::shell::pty
