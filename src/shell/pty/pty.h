// A program started on a fresh pseudo-terminal: the child runs in a new session with the terminal as
// its controlling terminal and as standard input, output and error; the parent keeps the controller
// side and talks to the program through Read and Write.
//
// The child is started by exec::Child (its own session, default signals, no inherited descriptor), and
// every descriptor the parent opens is close-on-exec, so programs that other tasks start at the same
// time never inherit a terminal of ours.
//
// Threads: Read may run in one task while Write, SetSize, Signal and CloseTerminal run in others.
// CloseTerminal wakes a blocked Read or Write and is idempotent.
//
// A caller with an event loop of its own (exec::Relay) polls PollFd and reads and writes it itself, and
// waits for the child's end on child().ExitFd(); it must then be the one task that closes the
// terminal, since the descriptor it polls is gone once CloseTerminal has run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"
#include "shell/exec/child.h"

namespace nurv::shell::pty {

struct WindowSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

using exec::DedupEnv;
using exec::ExitStatus;

// A new pseudo-terminal pair, both ends close-on-exec, with the window given: for a program that gets
// only its standard input from a terminal (exec::ChildSpec::terminal), its output going to pipes.
struct TerminalPair {
  UniqueFd controller, follower;
  std::string name;  // the follower's device name ("/dev/pts/N")
};
Result<TerminalPair> OpenTerminal(WindowSize size);

class Process {
 public:
  // Starts the program of spec on a new terminal of the given size (its standard streams are the
  // terminal, whatever spec says; a path without a "/" is looked up in the server's PATH by the
  // helper-program rule, exec/look_path.h). Errors read like "fork/exec /bin/bash: no such file or
  // directory" or "chdir /x: no such file or directory" when the child could not get as far as
  // executing it.
  static Result<std::unique_ptr<Process>> Spawn(const exec::ChildSpec& spec, WindowSize size = {});

  // Ends the terminal and, if the child still runs, kills its process group and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child_->pid(); }
  // The terminal's device name ("/dev/pts/N"), for whoever must set its owner.
  const std::string& TerminalName() const { return terminal_name_; }

  // Reads terminal output: what is there, and when that is a lot, whatever more is already ready, up
  // to buf.size(). Errors: kEndOfStream once every holder of the terminal's other side has gone (the
  // program and its children exited), kClosed after CloseTerminal.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data to the terminal (as keystrokes for the program). kClosed after CloseTerminal;
  // kEndOfStream ("write pty: input/output error") once the program's side has gone.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The controller side's descriptor, for the caller's own poll; -1 once the terminal is closed.
  int PollFd() const { return closing_.load() ? -1 : master_; }
  // Becomes readable once the child has ended and its exit status is known (Exited() has it).
  int ExitFd() const { return child_->ExitFd(); }
  // The program itself, for a relay that waits for its end and signals its group.
  exec::Child& child() { return *child_; }

  Status SetSize(WindowSize size);
  Result<WindowSize> GetSize();

  // Closes the controller side; the kernel then hangs the terminal up, which sends SIGHUP to the
  // program. Safe from any task; a second call does nothing.
  void CloseTerminal();
  bool TerminalClosed() const;

  // Sends sig to the child's process group (the child leads its own session and group).
  Status SignalGroup(int sig);
  // Sends sig to the terminal's foreground process group (the job the user is running).
  Status SignalForeground(int sig);
  // The terminal's foreground process group: the child's own pid while it holds the terminal itself.
  Result<pid_t> ForegroundGroup();
  // Whether the terminal is in canonical (line-by-line) input mode, as it is until a line editor such
  // as bash's takes it into a mode of its own.
  Result<bool> CanonicalInput();

  // The exit status once the child has ended.
  std::optional<ExitStatus> Exited() const;
  // Waits up to timeout for the child to end.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout);
  ExitStatus Wait();

 private:
  Process() = default;
  // With fd_mu_ held shared: waits until the controller is ready for events; kClosed once CloseTerminal
  // has been called.
  Status Ready(short events);
  // With fd_mu_ held shared, after a read of `got` bytes: reads on while they keep coming in bulk.
  size_t TopUp(std::span<uint8_t> buf, size_t got);
  static constexpr size_t kBulkRead = 2048;

  std::unique_ptr<exec::Child> child_;
  std::string terminal_name_;
  int master_ = -1;  // closed by CloseTerminal, under fd_mu_
  WakeEvent wake_;   // signalled by CloseTerminal to wake pollers

  // Read/Write hold it shared around poll+io, CloseTerminal exclusively around close(), so a descriptor
  // number is never closed (and reused) under a task that is about to use it. master_ becomes -1 under
  // the exclusive lock; closing_ is raised (and wake_ signalled) first so pollers let go of the lock.
  mutable std::shared_mutex fd_mu_;
  std::atomic<bool> closing_{false};
};

}  // namespace nurv::shell::pty
