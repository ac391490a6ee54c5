#include "shell/exec/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/pty/pty.h"
#include "shell/pty/spawn_attr.h"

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

void Reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::string> TimedOut(const CaptureOptions& options) {
  return Fail(options.argv[0] + ": timed out after " + std::to_string(options.timeout.count()) + "ms",
              ErrorKind::kTimeout);
}

// Starts program with standard input and error on /dev/null and standard output on a pipe; returns the
// pid and sets read_fd to the pipe's reading end.
Result<pid_t> SpawnCapturing(const std::string& program, const CaptureOptions& options, int& read_fd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  pty::ChildSpawnAttr attr;
  std::vector<std::string> argv = options.argv;
  std::vector<char*> argvp;
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::vector<std::string> envs = options.env;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, attr.get(), argvp.data(),
                         options.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail(ErrnoError("exec " + options.argv[0], rc));
  }
  read_fd = out[0];
  return pid;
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

// Reaps pid, waiting until the deadline; false when it passed (the child is then still running).
bool ReapBy(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

}  // namespace

std::string LookPath(const std::string& name, const std::string& search_path) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  for (;;) {
    size_t colon = search_path.find(':', start);
    std::string dir =
        search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element would mean the working directory: a program planted there could pose as git.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

Result<std::string> RunCapture(const CaptureOptions& options) {
  if (options.argv.empty()) return Fail("exec: no program");
  std::string path_var;
  if (options.env.empty()) {
    const char* p = std::getenv("PATH");
    path_var = p ? p : "/usr/local/bin:/usr/bin:/bin";
  } else {
    path_var = EnvValue(options.env, "PATH");
  }
  std::string program = LookPath(options.argv[0], path_var);
  if (program.empty()) return Fail("exec: \"" + options.argv[0] + "\": executable file not found in $PATH");

  int out = -1;
  auto pid = SpawnCapturing(program, options, out);
  if (!pid) return Fail(pid.error());
  std::string text;
  const auto deadline = Clock::now() + options.timeout;
  const bool ended = ReadToEnd(out, deadline, options.max_output, text);
  ::close(out);
  int status = 0;
  // The output ended; a helper that closed its output but keeps running is given the rest of the time.
  if (!ended || !ReapBy(*pid, deadline, status)) {
    // The pid is ours until it is reaped below, so the group (same id after setsid) cannot be reused.
    ::kill(-*pid, SIGKILL);
    Reap(*pid, status);
    return TimedOut(options);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(options.argv[0] + ": " + pty::ExitStatus{status}.String());
  return text;
}

}  // namespace nurv::shell::exec
