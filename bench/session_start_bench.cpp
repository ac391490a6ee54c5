// What a login costs before the shell runs: finding the user's home directory and starting the
// program on a new terminal, from a parent as large as a busy server. The getent and fork rows are
// the ways these used to be done, kept as the figures to compare against.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/passwd.h"
#include "shell/exec/capture.h"
#include "shell/pty/pty.h"

namespace {

using namespace std::chrono_literals;

// Resident memory of the parent, touched so fork has page tables to copy.
std::vector<char> Ballast(size_t mib) {
  std::vector<char> v(mib << 20);
  std::memset(v.data(), 1, v.size());
  return v;
}

void BM_HomeDirInProcess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nurv::passwd::HomeDir("root"));
}
BENCHMARK(BM_HomeDirInProcess);

void BM_HomeDirThroughGetent(benchmark::State& state) {
  nurv::shell::exec::CaptureOptions run;
  run.argv = {"getent", "passwd", "--", "root"};
  run.timeout = 5s;
  for (auto _ : state) benchmark::DoNotOptimize(nurv::shell::exec::RunCapture(run));
}
BENCHMARK(BM_HomeDirThroughGetent)->Unit(benchmark::kMicrosecond);

void BM_SpawnOnTerminal(benchmark::State& state) {
  auto ballast = Ballast(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto p =
        nurv::shell::pty::Process::Spawn({.path = "/bin/true"});
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    (*p)->Wait();
  }
}
BENCHMARK(BM_SpawnOnTerminal)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_ForkExec(benchmark::State& state) {
  auto ballast = Ballast(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ForkExec)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
