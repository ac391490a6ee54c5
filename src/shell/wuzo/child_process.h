// A program started for a session with posix_spawn, outside the server's own session and process group:
// it leads a new session (so it has no controlling terminal and signals for its group never reach the
// server), its signal mask is empty and every signal has its default disposition (the server blocks
// some; a child must not inherit that), and it gets exactly the environment and directory it is given.
//
// A waiter task notices the end without reaping it, so the process id (and with it the process group
// id) cannot be reused while signals may still be sent to it; Reap collects the status at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace nurv::shell::wuzo {

struct Program {
  std::string path;               // absolute
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string dir;                // working directory
};

class ChildProcess {
 public:
  // stdout_fd and stderr_fd receive the write ends of new pipes when not null (else /dev/null); the
  // read ends come back through them. Standard input is /dev/null. Errors: "fork/exec <path>: ...".
  static Result<std::unique_ptr<ChildProcess>> Spawn(const Program& program, int* stdout_fd, int* stderr_fd);
  // Kills the group of a child that still runs and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends sig to the child's process group; nothing once it has been reaped.
  void SignalGroup(int sig);
  bool Exited();
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Runs fn (on the waiter's task) when the child ends; at most one callback, set before it ends.
  void OnExit(std::function<void()> fn);
  // Waits for the end and returns the raw wait status.
  int Reap();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::function<void()> on_exit_;
  std::jthread waiter_;
};

}  // namespace nurv::shell::wuzo
