// Every program the server starts, started one way.
//
// The child leads a session of its own (a signal to its group never reaches the server's, and it has no
// controlling terminal unless it is given one), every signal has its default disposition and none is
// blocked, whatever the server itself ignores or blocks; it holds no descriptor of the server's except
// its three standard streams (the terminal and the descriptor 3 it is given), even one someone opened without
// close-on-exec; it runs in the given directory with exactly the given argument vector and environment
// and, when asked, as another account. The child is not reaped until its owner asks (Exited, WaitFor,
// Wait), so its process id and group id name it alone for as long as signals may be sent to them.
//
// Threads: SignalGroup, Exited, WaitFor and Wait may be called from any task at the same time; the
// descriptors are the owner's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace nurv::shell::exec {

// Exit status as waitpid gives it.
struct ExitStatus {
  int raw = 0;
  bool Exited() const;         // ended normally
  int Code() const;            // exit code when Exited()
  bool Signaled() const;       // ended by a signal
  int TermSignal() const;      // the signal when Signaled()
  int ShellStatus() const;     // as a shell reports it: the code, or 128 + s for a signal s
  std::string String() const;  // "exit status 1", "signal: killed"
};

// The account a child runs as. In the child, before anything of the program runs: the supplementary
// groups, then the group, then the user (real, effective and saved ids alike), then a check that the old
// user id cannot be taken back. Any failure ends the child before the program runs (exit status 127) and
// Spawn names the step that failed.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{};
};

// Where one standard stream of the child goes.
enum class Stdio {
  kNull,      // /dev/null
  kPipe,      // a new pipe; the parent's end is Child::in(), out() or err()
  kTerminal,  // ChildSpec::terminal
};

struct ChildSpec {
  std::string path{};               // the program file: absolute, or relative to the caller's directory
  std::vector<std::string> argv{};  // argv[0] included; empty means {path}
  // "NAME=value" entries; where a name occurs more than once only its last entry is passed on.
  std::vector<std::string> env{};
  std::string dir{};  // working directory of the child (entered as the account of run_as); empty keeps ours
  Stdio in = Stdio::kNull, out = Stdio::kNull, err = Stdio::kNull;
  // The follower side of a pseudo-terminal, or -1: it becomes the child's controlling terminal, and the
  // stream of each kTerminal above. Borrowed: the caller keeps and closes it.
  int terminal = -1;
  // A descriptor the child gets as its descriptor 3 (a script too long for an argument, say), or -1.
  // Borrowed: the caller keeps and closes it.
  int fd3 = -1;
  std::optional<RunAs> run_as{};
};

// Collapses repeated names, keeping each name's last entry (in the order of those last entries).
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

class Child {
 public:
  // Errors name the step that failed: "fork/exec /bin/x: no such file or directory",
  // "chdir /x: permission denied", "setuid 1000: operation not permitted".
  static Result<std::unique_ptr<Child>> Spawn(const ChildSpec& spec);

  // Kills the group of a child that still runs and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the kPipe streams (empty for the others): in() is written, out() and err() read.
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Becomes readable once the child has ended, and stays so: the one exit notification, for a poll.
  int ExitFd() const { return exit_fd_.get(); }

  // Whether the child has ended, without reaping it (signals to its group still reach what it left).
  bool Ended() const;
  // Waits up to timeout for the end, without reaping; whether it came.
  bool AwaitEnd(std::chrono::nanoseconds timeout) const;
  // Sends sig to the child's process group; fails once the child has been reaped.
  Status SignalGroup(int sig);
  // The exit status once the child has ended (it is reaped then); nothing while it runs.
  std::optional<ExitStatus> Exited();
  // Waits up to timeout for the end.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout);
  ExitStatus Wait();

 private:
  Child() = default;

  pid_t pid_ = -1;
  UniqueFd exit_fd_;  // a process descriptor of the child
  UniqueFd in_, out_, err_;
  std::mutex mu_;  // guards the reaping: status_ set means the pid is no longer ours
  std::optional<ExitStatus> status_;
};

}  // namespace nurv::shell::exec
