// Every way the server starts a program gives the program the same start: a session of its own, no
// blocked or ignored signal, no descriptor of the server's beyond its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/file.h"
#include "base/unique_fd.h"
#include "shell/exec/capture.h"
#include "shell/exec/child.h"
#include "shell/pty/pty.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::exec {
namespace {

using namespace std::chrono_literals;

// Prints what the program was given: whether it leads its session, its blocked and ignored signals
// (read by the shell itself: while it waits for a child of its own, it blocks signals for a moment) and
// whether descriptor `fd` reached it.
std::string Probe(int fd) {
  return "sid=$(ps -o sid= -p $$ | tr -d ' '); [ \"$sid\" = $$ ] && echo own-session;"
         "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/self/status;"
         "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo fd-inherited; else echo fd-closed; fi";
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ViaChild(const std::string& script) {
  auto child = Child::Spawn({.path = "/bin/sh", .argv = {"sh", "-c", script}, .out = Stdio::kPipe});
  if (!child) return Fail(child.error());
  std::string out = ReadAll((*child)->out().get());
  (*child)->Wait();
  return out;
}

Result<std::string> ViaCapture(const std::string& script) {
  return RunCapture({.argv = {"/bin/sh", "-c", script}, .timeout = 5000ms});
}

Result<std::string> ViaTerminal(const std::string& script) {
  auto proc = pty::Process::Spawn({.path = "/bin/sh", .argv = {"sh", "-c", script}});
  if (!proc) return Fail(proc.error());
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*proc)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*proc)->Wait();
  return out;
}

TEST(Launchers, OwnSessionDefaultSignalsNoInheritedDescriptor) {
  // What a server's task may hold when it starts a program: blocked and ignored signals, and a
  // descriptor someone opened without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  UniqueFd hold(leaked);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  struct Launcher {
    const char* name;
    std::function<Result<std::string>(const std::string&)> run;
  } launchers[] = {{"exec::Child", ViaChild}, {"exec::RunCapture", ViaCapture}, {"pty::Process", ViaTerminal}};
  for (const auto& l : launchers) {
    SCOPED_TRACE(l.name);
    auto out = l.run(Probe(leaked));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_NE(out->find("own-session"), std::string::npos) << *out;
    EXPECT_NE(out->find("SigBlk: 0000000000000000"), std::string::npos) << *out;
    EXPECT_NE(out->find("SigIgn: 0000000000000000"), std::string::npos) << *out;
    EXPECT_NE(out->find("fd-closed"), std::string::npos) << *out;
  }
  ::signal(SIGUSR2, old_usr2);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Child, StreamsDirectoryEnvironmentAndStatus) {
  testutil::TempDir dir("child");
  auto child = Child::Spawn({.path = "/bin/sh",
                             .argv = {"sh", "-c", "pwd; echo \"$A $B\"; cat; echo err >&2; exit 7"},
                             .env = {"A=1", "B=2", "A=3"},
                             .dir = dir.path(),
                             .in = Stdio::kPipe,
                             .out = Stdio::kPipe,
                             .err = Stdio::kPipe});
  ASSERT_TRUE(child) << child.error().Message();
  Child& c = **child;
  ASSERT_TRUE(file::WriteAll(c.in().get(), "typed\n"));
  c.in().reset();
  EXPECT_EQ(ReadAll(c.out().get()), dir.path() + "\n3 2\ntyped\n");
  EXPECT_EQ(ReadAll(c.err().get()), "err\n");
  ExitStatus st = c.Wait();
  EXPECT_EQ(st.Code(), 7);
  EXPECT_TRUE(c.Ended());
  EXPECT_FALSE(c.SignalGroup(SIGTERM)) << "a reaped child's group is no longer ours";
}

TEST(Child, FailuresNameTheStepAndNothingRuns) {
  testutil::TempDir dir("child");
  const std::string marker = dir / "ran";
  struct Case {
    ChildSpec spec;
    std::string error;
  } cases[] = {
      {{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.path = "/bin/sh", .argv = {"sh", "-c", "touch " + marker}, .dir = dir / "missing"},
       "chdir " + (dir / "missing") + ": no such file or directory"},
      {{.path = "/bin/sh", .argv = {"sh", "-c", "touch " + marker}, .out = Stdio::kTerminal},
       "spawn: a terminal stream without a terminal"},
  };
  for (const auto& c : cases) {
    auto child = Child::Spawn(c.spec);
    ASSERT_FALSE(child) << c.error;
    EXPECT_EQ(child.error().Message(), c.error);
  }
  EXPECT_FALSE(file::Exists(marker));
}

// Changing identity needs root; as another account it must fail before the program runs.
TEST(Child, RunsAsTheAccountGivenAndCannotRegainRoot) {
  testutil::TempDir dir("child");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string script = "id -u; id -g; id -G; touch " + (dir / "ran");
  RunAs nobody{.uid = 65534, .gid = 65534, .groups = {65534}};
  auto child = Child::Spawn({.path = "/bin/sh", .argv = {"sh", "-c", script}, .out = Stdio::kPipe, .run_as = nobody});
  if (::geteuid() != 0) {
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message().rfind("setgroups: ", 0), 0u) << child.error().Message();
    EXPECT_FALSE(file::Exists(dir / "ran")) << "nothing of the program runs";
    GTEST_SKIP() << "not root: only the refusal is checked";
  }
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(ReadAll((*child)->out().get()), "65534\n65534\n65534\n");
  EXPECT_EQ((*child)->Wait().Code(), 0);
  // The program cannot take root back: a setuid(0) in it fails.
  auto regain = Child::Spawn({.path = "/usr/bin/perl",
                              .argv = {"perl", "-e", "$< = $> = 0; print(($< == 0 || $> == 0) ? \"root\" : \"no\")"},
                              .out = Stdio::kPipe,
                              .run_as = nobody});
  if (regain) {
    EXPECT_EQ(ReadAll((*regain)->out().get()), "no");
  }
}

}  // namespace
}  // namespace nurv::shell::exec
