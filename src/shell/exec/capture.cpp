#include "shell/exec/capture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shell/exec/child.h"
#include "shell/exec/look_path.h"

extern char** environ;

namespace nurv::shell::exec {
namespace {

using Clock = std::chrono::steady_clock;

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return {};
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> TimedOut(const CaptureOptions& options) {
  return Fail(options.argv[0] + ": timed out after " + std::to_string(options.timeout.count()) + "ms",
              ErrorKind::kTimeout);
}

// Reads fd to its end, keeping the first max bytes in text; false when the deadline passes first.
bool ReadToEnd(int fd, Clock::time_point deadline, size_t max, std::string& text) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (text.size() < max) text.append(buf, std::min(static_cast<size_t>(n), max - text.size()));
  }
}

}  // namespace

Result<std::string> RunCapture(const CaptureOptions& options) {
  if (options.argv.empty()) return Fail("exec: no program");
  std::string path_var;
  if (options.env.empty()) {
    const char* p = std::getenv("PATH");
    path_var = p ? p : std::string(kDefaultTrustedPath);
  } else {
    path_var = EnvValue(options.env, "PATH");
  }
  auto program = LookPath(options.argv[0], SearchRule::kHelperProgram, path_var);
  if (!program) return Fail(program.error());

  ChildSpec spec{.path = *program,
                 .argv = options.argv,
                 .env = options.env.empty() ? ProcessEnv() : options.env,
                 .dir = options.dir,
                 .out = Stdio::kPipe,
                 .run_as = options.run_as};
  auto spawned = Child::Spawn(spec);
  if (!spawned) return Wrap("exec " + options.argv[0], spawned.error());
  Child& child = **spawned;
  std::string text;
  const auto deadline = Clock::now() + options.timeout;
  const bool ended = ReadToEnd(child.out().get(), deadline, options.max_output, text);
  child.out().reset();
  // The output ended; a helper that closed its output but keeps running is given the rest of the time.
  std::optional<ExitStatus> status;
  if (ended) status = child.WaitFor(deadline - Clock::now());
  if (!status) {
    // Unreaped until the kill, so the group (same id after setsid) cannot be reused.
    (void)child.SignalGroup(SIGKILL);
    child.Wait();
    return TimedOut(options);
  }
  if (!status->Exited() || status->Code() != 0) return Fail(options.argv[0] + ": " + status->String());
  return text;
}

}  // namespace nurv::shell::exec
