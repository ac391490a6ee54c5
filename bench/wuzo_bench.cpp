// Costs of the embedded shell's prompt: one prompt build inside and outside a git repository, and the
// server CPU that idle sessions with ticking clocks cost (goal: 100 sessions under 1% of one core).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "channel/encrypted_session.h"
#include "net/conn.h"
#include "net/timer_queue.h"
#include "shell/wuzo/live_clock.h"
#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {
namespace {

// mkdtemp overwrites the X's inside dir itself, so the returned string is the directory really
// made. The author identity goes in with -c, so the commit needs no git configuration on the
// machine, and the empty commit gives main something to point at.
std::string MakeRepo() {
  std::string dir = (std::filesystem::temp_directory_path() / "nurv-bench-repo-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  std::string cmd =
      "cd '" + dir +
      "' && git init -q -b main && git -c user.name=b -c user.email=b@b commit -q --allow-empty -m x";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return dir;
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void PromptBuild(benchmark::State& state, bool in_repo) {
  // Static, so the repository is made once however often the benchmark library calls in. The run
  // outside a repository shares this path and makes it too, before its timing starts.
  static const std::string repo = MakeRepo();
  const std::string dir = in_repo ? repo : std::filesystem::temp_directory_path().string();
  const auto env = ProcessEnv();
  for (auto _ : state) {
    PromptInputs in;
    in.user = "alice";
    in.cwd = dir;
    in.home = "/home/alice";
    in.now = std::chrono::system_clock::now();
    // The callback holds references to dir and env, both of which outlive the BuildPrompt call.
    // The environment is copied before the loop, which keeps that copy out of the timing.
    in.git_branch = [&] { return GitBranch(dir, env); };
    benchmark::DoNotOptimize(BuildPrompt(BuiltinTheme(), in));
  }
}
void BM_PromptBuildInGitRepo(benchmark::State& state) { PromptBuild(state, true); }
void BM_PromptBuildOutsideRepo(benchmark::State& state) { PromptBuild(state, false); }
BENCHMARK(BM_PromptBuildInGitRepo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptBuildOutsideRepo)->Unit(benchmark::kMillisecond);

// One session's screen as the shell will have it: a try-lock on the output lock, one encrypted write.
class SessionScreen : public ClockScreen {
 public:
  explicit SessionScreen(std::shared_ptr<channel::EncryptedSession> session) : session_(std::move(session)) {
    PromptInputs in;
    in.user = "alice";
    in.cwd = "/srv";
    in.now = std::chrono::system_clock::now();
    layout_ = BuildPrompt(BuiltinTheme(), in);
  }
  // A draw that finds the lock taken is dropped instead of waiting, so a timer tick never blocks
  // behind other output. The callback gets layout_ by reference and runs under the lock, as does
  // the write, and an empty result sends nothing.
  void DrawIfIdle(const std::function<std::string(PromptLayout&)>& draw) override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::string bytes = draw(layout_);
    if (bytes.empty()) return;
    (void)session_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<channel::EncryptedSession> session_;
  PromptLayout layout_;
};

// User plus system time over all threads of this process; RUSAGE_SELF leaves out children, so the
// draining process does not count. For example, 1.25 s user and 0.5 s system give 1.75.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// 100 idle sessions over loopback TCP (padding 1024), their clients draining in another process so only
// the server side is measured.
void BM_IdleTickingSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int seconds = 10;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The bind asks for port 0, so the kernel picks one, and getsockname writes it back into addr
  // for the connects below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 512) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  std::vector<int> client_fds;
  std::vector<std::unique_ptr<net::Conn>> server_conns;
  for (int i = 0; i < sessions; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect before it accepts because the kernel completes the handshake from the
    // listen backlog.
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    client_fds.push_back(c);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) std::abort();
    server_conns.push_back(std::make_unique<net::Conn>(s));
  }
  close(listener);
  pid_t drain = fork();
  // The child discards what it reads without decrypting it, so no client session is needed. It
  // leaves through _exit, which skips the exit handlers and stdio buffers inherited from the
  // parent.
  if (drain == 0) {
    std::vector<pollfd> fds;
    for (int c : client_fds) fds.push_back({c, POLLIN, 0});
    char buf[65536];
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      for (auto& p : fds)
        if (p.revents && read(p.fd, buf, sizeof buf) <= 0) _exit(0);
    }
  }
  // The child's copies keep the client ends open.
  for (int c : client_fds) close(c);

  Bytes k1(32, 0x5a), k2(32, 0xa5);
  for (auto _ : state) {
    // Destruction runs in reverse order, so the clocks go before the screens and the queue they
    // were given.
    net::TimerQueue queue;
    std::vector<std::unique_ptr<SessionScreen>> screens;
    std::vector<std::unique_ptr<LiveClock>> clocks;
    for (auto& conn : server_conns) {
      auto session = channel::EncryptedSession::NewWithKeys(*conn, k1, k2, 1024, "bench").value();
      screens.push_back(std::make_unique<SessionScreen>(session));
      clocks.push_back(std::make_unique<LiveClock>(queue, *screens.back(), std::chrono::seconds(1)));
    }
    // Read after the sessions are built, so their setup is not counted.
    double cpu0 = CpuSeconds();
    for (auto& c : clocks) c->Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (auto& c : clocks) c->Stop();
    double cpu = CpuSeconds() - cpu0;
    // With 0.05 CPU seconds over 10 s and 100 sessions, this gives 0.5 percent of a core and 50
    // microseconds per session per second.
    state.counters["cpu_pct_of_core_total"] = 100.0 * cpu / seconds;
    state.counters["cpu_us_per_session_per_s"] = 1e6 * cpu / seconds / sessions;
  }
  server_conns.clear();
  int st = 0;
  waitpid(drain, &st, 0);
}
BENCHMARK(BM_IdleTickingSessions)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nurv::shell::wuzo

BENCHMARK_MAIN();
