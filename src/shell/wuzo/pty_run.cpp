#include "shell/wuzo/pty_run.h"

#include <signal.h>

#include <cstdint>

#include "base/log.h"
#include "base/passwd.h"
#include "net/error_rules.h"
#include "shell/exec/relay.h"
#include "shell/pty/pty.h"
#include "shell/pty/window_change.h"
#include "shell/terminal_lease.h"

namespace nurv::shell::wuzo {
namespace {

constexpr pty::WindowSize kDefaultWindow{24, 80};
constexpr size_t kChunk = 32 * 1024;

pty::WindowSize WindowOf(const RunIo& io) { return io.window ? io.window->Get() : kDefaultWindow; }

// A full-screen program's side of the relay: every client byte but a lone Ctrl+Z is a key for it,
// window changes and the end of the client's input (as Ctrl+D) go to its terminal, its output goes to
// the client through the session's writer. A client that goes hangs the program up.
class PtyRelay : public exec::RelayHandler {
 public:
  PtyRelay(pty::Process& proc, RunIo& io, uint32_t applied) : proc_(proc), io_(io), applied_(applied) {}

  // A WINDOW record arrives inside a read (which then gives no bytes), so it is applied right after.
  void OnInput(exec::Relay& relay, std::string_view bytes) override {
    if (!(bytes.size() == 1 && bytes[0] == 0x1A)) relay.Deliver(bytes);
    if (io_.window && io_.window->Changes() != applied_) {
      applied_ = io_.window->Changes();
      (void)proc_.SetSize(WindowOf(io_));
    }
    if (io_.eof && io_.eof->exchange(false)) relay.Deliver("\x04");
  }

  bool OnOutput(exec::Relay& relay, size_t, std::string_view bytes) override {
    auto lock = io_.writer.Lock();
    if (io_.writer.WriteNowLocked(bytes)) return true;
    lock.unlock();
    ClientGone(relay);
    return false;
  }

  void OnClientEnd(exec::Relay& relay, const Error& e) override {
    if (!e.Is(ErrorKind::kEndOfStream) && !net::IsClosedError(e))
      log::Printf("Error reading from client: %s", e.Message());
    ClientGone(relay);
  }

  PtyEnd end;

 private:
  // A program still running when its client went is hung up on (then killed after the grace).
  void ClientGone(exec::Relay& relay) {
    end.client_gone = true;
    relay.EndClient();
    if (relay.ChildEnded()) return;
    end.killed = true;
    relay.HangUp();
  }

  pty::Process& proc_;
  RunIo& io_;
  uint32_t applied_;  // the window changes already given to the terminal
};

}  // namespace

Result<PtyEnd> RunOnPty(const Program& program, std::string_view first_input, RunIo& io,
                        const WuzoOptions& options) {
  const uint32_t applied = io.window ? io.window->Changes() : 0;
  const pty::WindowSize size = WindowOf(io);
  auto started = pty::Process::Spawn(program, size);
  if (!started) return Wrap("failed to start PTY", started.error());
  pty::Process& proc = **started;
  (void)proc.SetSize(size);
  // The program's terminal is its account's while it runs (given back before it closes).
  TerminalLease lease;
  if (program.run_as) {
    auto given = TerminalLease::Give(proc.TerminalName(), program.run_as->uid,
                                     passwd::GroupId("tty").value_or(program.run_as->gid));
    if (given) lease = std::move(*given);
  }
  io.writer.Write("\r\x1b[K");

  PtyRelay handler(proc, io, applied);
  {
    // The terminal keeps the client's size, whatever window changes the server itself sees.
    pty::WindowChangeSubscription resize([&proc, &io] { (void)proc.SetSize(WindowOf(io)); });
    // The prompt returns as soon as the program ends (not at the client's next key), once its last
    // output has been passed on; a background child that keeps the terminal open does not hold the
    // session beyond the drain time. What the client sends after the end is the editor's.
    exec::Relay relay(io.stream, proc.child(), handler,
                      exec::RelayOptions{.read_client_after_exit = false,
                                         .exit_drain = options.pty_drain,
                                         .hangup_grace = options.hangup_grace});
    relay.AddOutput(proc.PollFd(), [&proc] { proc.CloseTerminal(); }, kChunk);
    relay.SetInput(proc.PollFd(), nullptr);
    relay.Deliver(first_input);
    // A stopping server ends the program as a client that goes away does.
    std::stop_callback on_stop(io.stop, [&relay] { relay.Stop(); });
    relay.Run();
    proc.CloseTerminal();
  }
  const exec::ExitStatus st = proc.Wait();
  if (st.Exited() && st.Code() == 130) log::Printf("Command interrupted by user");
  handler.end.status = st.ShellStatus();
  handler.end.client_gone = handler.end.client_gone || io.writer.Broken();
  return handler.end;
}

}  // namespace nurv::shell::wuzo
