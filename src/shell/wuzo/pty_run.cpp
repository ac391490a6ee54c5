#include "shell/wuzo/pty_run.h"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/log.h"
#include "base/passwd.h"
#include "net/error_rules.h"
#include "shell/pty/pty.h"
#include "shell/pty/window_change.h"
#include "shell/terminal_lease.h"

namespace nurv::shell::wuzo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr pty::WindowSize kDefaultWindow{24, 80};

pty::WindowSize WindowOf(const RunIo& io) { return io.window ? io.window->Get() : kDefaultWindow; }

// The program's output to the client until the terminal ends or the client stops taking it.
void RelayOutput(pty::Process& proc, RunIo& io, std::atomic<bool>& client_gone) {
  uint8_t buf[32 * 1024];
  for (;;) {
    auto n = proc.Read(buf);
    if (!n) {
      const Error& e = n.error();
      if (!e.Is(ErrorKind::kEndOfStream) && !e.Is(ErrorKind::kClosed))
        log::Printf("Error reading from PTY: %s", e.Message());
      return;
    }
    if (*n == 0) continue;
    if (!io.writer.Write(std::string_view(reinterpret_cast<const char*>(buf), *n))) {
      client_gone.store(true);
      // Wake the input side, which is waiting for the client.
      io.stream.SetReadDeadline(Clock::now());
      return;
    }
  }
}

// The client's keys (window changes and the end of its input too) to the program until it ends or the
// client goes.
// applied: the window changes already given to the terminal.
void RelayInput(pty::Process& proc, RunIo& io, const WuzoOptions& options, uint32_t applied,
                std::atomic<bool>& client_gone) {
  uint8_t buf[4096];
  while (!proc.Exited() && !client_gone.load()) {
    // A WINDOW record arrives inside a read (which then returns no bytes), so this runs right after.
    if (io.window && io.window->Changes() != applied) {
      applied = io.window->Changes();
      (void)proc.SetSize(WindowOf(io));
    }
    if (io.eof && io.eof->exchange(false)) (void)proc.Write("\x04");
    io.stream.SetReadDeadline(Clock::now() + options.poll_interval);
    if (proc.Exited()) break;
    auto n = io.stream.Read(buf);
    io.stream.SetReadDeadline({});
    if (!n) {
      if (n.error().Is(ErrorKind::kTimeout)) continue;
      const Error& e = n.error();
      if (!e.Is(ErrorKind::kEndOfStream) && !net::IsClosedError(e))
        log::Printf("Error reading from client: %s", e.Message());
      client_gone.store(true);
      break;
    }
    if (*n == 0) continue;
    if (*n == 1 && buf[0] == 0x1A) continue;
    if (auto w = proc.Write(std::span<const uint8_t>(buf, *n)); !w) {
      // A program that has gone (kEndOfStream) or a terminal closed here (kClosed) is no news.
      if (!w.error().Is(ErrorKind::kEndOfStream) && !w.error().Is(ErrorKind::kClosed))
        log::Printf("Error writing to PTY: %s", w.error().Message());
    }
  }
}

// A program still running when its client went is hung up on (then killed after the grace); the status
// it ended with goes into end.
void EndProgram(pty::Process& proc, const WuzoOptions& options, PtyEnd& end) {
  if (!proc.Exited()) {
    end.killed = true;
    (void)proc.SignalGroup(SIGHUP);
    if (!proc.WaitFor(options.hangup_grace)) (void)proc.SignalGroup(SIGKILL);
    proc.WaitFor(options.hangup_grace);
  }
  if (auto st = proc.Exited(); st && st->Exited() && st->Code() == 130)
    log::Printf("Command interrupted by user");
  if (auto st = proc.Exited()) end.status = st->Signaled() ? 128 + st->TermSignal() : st->Code();
}

}  // namespace

Result<PtyEnd> RunOnPty(const Program& program, std::string_view first_input, RunIo& io,
                        const WuzoOptions& options) {
  pty::SpawnOptions spawn;
  spawn.path = program.path;
  spawn.argv = program.argv;
  spawn.env = program.env;
  spawn.dir = program.dir;
  spawn.run_as = program.run_as;
  const uint32_t applied = io.window ? io.window->Changes() : 0;
  spawn.size = WindowOf(io);
  auto started = pty::Process::Spawn(spawn);
  if (!started) return Wrap("failed to start PTY", started.error());
  pty::Process& proc = **started;
  (void)proc.SetSize(spawn.size);
  // The program's terminal is its account's while it runs (given back before it closes).
  TerminalLease lease;
  if (program.run_as) {
    auto given = TerminalLease::Give(proc.TerminalName(), program.run_as->uid,
                                     passwd::GroupId("tty").value_or(program.run_as->gid));
    if (given) lease = std::move(*given);
  }
  io.writer.Write("\r\x1b[K");

  PtyEnd end;
  std::atomic<bool> output_done{false};
  std::atomic<bool> client_gone{false};
  {
    // The terminal keeps the client's size, whatever window changes the server itself sees.
    pty::WindowChangeSubscription resize([&proc, &io] { (void)proc.SetSize(WindowOf(io)); });
    std::jthread output([&] {
      RelayOutput(proc, io, client_gone);
      output_done.store(true);
    });
    // The prompt returns as soon as the program ends, not at the client's next key.
    std::jthread waiter([&] {
      proc.Wait();
      io.stream.SetReadDeadline(Clock::now());
    });
    if (!first_input.empty()) (void)proc.Write(first_input);
    RelayInput(proc, io, options, applied, client_gone);
    end.client_gone = client_gone.load() || io.writer.Broken();
    EndProgram(proc, options, end);
    // The last output is passed on; a background child that keeps the terminal open does not hold the
    // session beyond the drain time.
    auto drain_end = Clock::now() + options.pty_drain;
    while (!output_done.load() && Clock::now() < drain_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    proc.CloseTerminal();
    waiter.join();
    io.stream.SetReadDeadline({});
  }
  return end;
}

}  // namespace nurv::shell::wuzo
