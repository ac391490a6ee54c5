/*
 * Starts a program with posix_spawn and follows it to its end from a thread of its own. Spawn
 * wires the standard descriptors, starts the child and then the waiter thread, which sets exited_
 * under mu_, wakes callers blocked in WaitFor or Reap and runs the callback. Ending and reaping
 * are separate states: the waiter sets exited_, while Reap sets reaped_ after joining the waiter
 * and collecting the status. The destructor goes through Reap too, so the raw pointer held by the
 * waiter stays valid while that thread runs.
 */
#include "shell/wuzo/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shell/pty/pty.h"
#include "shell/pty/spawn_attr.h"

namespace nurv::shell::wuzo {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  // Closes the ends still owned when Spawn returns, early or not; -1 marks an end that was never
  // opened, is already closed or now belongs to the caller.
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const Program& program, int* stdout_fd,
                                                          int* stderr_fd) {
  Pipe out, err;
  if (stdout_fd != nullptr && ::pipe2(out.fd, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  if (stderr_fd != nullptr && ::pipe2(err.fd, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd != nullptr) {
    // dup2 leaves close-on-exec off on descriptor 1, so the child keeps this copy although both
    // pipe ends carry O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!program.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, program.dir.c_str());
  // Descriptors someone opened without close-on-exec (a library, the process that started the server)
  // are no business of the program's.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pty::ChildSpawnAttr attr;

  std::vector<std::string> argv =
      program.argv.empty() ? std::vector<std::string>{program.path} : program.argv;
  std::vector<char*> argvp, envp;
  // The pointers borrow the strings' buffers, so argv and env must stay unchanged until
  // posix_spawn returns.
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::vector<std::string> env = program.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.path.c_str(), &fa, attr.get(), argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Fail(ErrnoError("fork/exec " + program.path, rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The parent must drop its write end, or a reader of the pipe would never see end of file.
  if (stdout_fd != nullptr) {
    ::close(out.fd[1]);
    out.fd[1] = -1;
    *stdout_fd = out.fd[0];
    out.fd[0] = -1;
  }
  if (stderr_fd != nullptr) {
    ::close(err.fd[1]);
    err.fd[1] = -1;
    *stderr_fd = err.fd[0];
    err.fd[0] = -1;
  }
  ChildProcess* self = child.get();
  child->waiter_ = std::jthread([self] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // Copied under the lock but run after it is released, so the callback may itself call
    // SignalGroup or Exited. It must not call Reap, which joins this very thread.
    std::function<void()> fn;
    {
      std::lock_guard lock(self->mu_);
      self->exited_ = true;
      fn = self->on_exit_;
    }
    self->cv_.notify_all();
    if (fn) fn();
  });
  return child;
}

ChildProcess::~ChildProcess() {
  if (!Exited()) {
    SignalGroup(SIGKILL);
  }
  Reap();
}

void ChildProcess::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  // Unreaped, the child keeps its id (a zombie at worst), so the group id names our group alone.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

bool ChildProcess::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ChildProcess::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

void ChildProcess::OnExit(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    // exited_ and on_exit_ change under the same lock, so a callback set around the child's end is
    // not lost: either the waiter finds it, or it runs below on the caller's thread.
    if (exited_) {
      now = true;
    } else {
      on_exit_ = fn;
    }
  }
  if (now && fn) fn();
}

int ChildProcess::Reap() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    // A later call gets the stored status; the process id may by then belong to another process
    // and must not be waited for again.
    if (reaped_) return status_;
  }
  if (waiter_.joinable()) waiter_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  reaped_ = true;
  status_ = status;
  return status_;
}

}  // namespace nurv::shell::wuzo
