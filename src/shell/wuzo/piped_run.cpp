#include "shell/wuzo/piped_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/passwd.h"
#include "base/unique_fd.h"
#include "shell/exec/child.h"
#include "shell/exec/relay.h"
#include "shell/pty/pty.h"
#include "shell/terminal_lease.h"

namespace nurv::shell::wuzo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32 * 1024;

}  // namespace

// The terminal a program on pipes reads its keys from when the client has one: the client's bytes go
// to it (its line discipline echoes them, and turns Ctrl+C into an interrupt and Ctrl+D into an end of
// input for the program), its echo goes to the client, and what the program left unread returns to
// the editor afterwards, as a shell finds typeahead in its terminal.
//
// Keys that arrive in the program's first moments (key_hold) are held back: a command that ends by then
// (most do) leaves them to the editor as typeahead, never echoed into its output; one still running
// gets them then.
class KeyTerminal {
 public:
  static Result<std::unique_ptr<KeyTerminal>> Open(const RunIo& io, std::chrono::milliseconds hold) {
    auto pair = pty::OpenTerminal(WindowOf(io));
    if (!pair) return Fail(pair.error());
    std::unique_ptr<KeyTerminal> t(new KeyTerminal(std::move(*pair)));
    SetNonBlocking(t->pair_.controller.get());
    t->applied_ = io.window ? io.window->Changes() : 0;
    t->hold_until_ = Clock::now() + hold;
    return t;
  }
  int follower() const { return pair_.follower.get(); }
  int controller() const { return pair_.controller.get(); }
  const std::string& name() const { return pair_.name; }

  // The client's bytes: held while the hold lasts (a Ctrl+C then interrupts the program's group, and
  // what was typed before it is thrown away, as a terminal does), keys for the terminal afterwards. A
  // program still there an interrupt grace after a Ctrl+C is killed.
  void Take(std::string_view data, exec::Relay& relay, RunIo& io, const WuzoOptions& options) {
    if (data.find('\x03') != std::string_view::npos && !interrupted_) {
      interrupted_ = true;
      relay.KillAt(Clock::now() + options.interrupt_grace);
    }
    if (holding_ && Clock::now() < hold_until_) {
      if (size_t cut = data.rfind('\x03'); cut != std::string_view::npos) {
        data.remove_prefix(cut + 1);
        held_.clear();
        (void)relay.child().SignalGroup(SIGINT);
      }
      if (held_.size() + data.size() <= io.typeahead_limit) held_.append(data);
      return;
    }
    Release(relay, io);
    Keys(data, relay, io);
  }

  // While the hold lasts, when it ends.
  Clock::time_point HoldEnd() const { return holding_ ? hold_until_ : Clock::time_point{}; }

  // Once the hold is over: what was held goes to the terminal.
  void Release(exec::Relay& relay, RunIo& io) {
    if (!holding_ || Clock::now() < hold_until_) return;
    holding_ = false;
    Keys(held_, relay, io);
    held_.clear();
  }

  // Once the program has ended: the keys it did not read, held ones first, for the editor.
  void TakeBackUnread(RunIo& io) {
    if (io.typeahead.size() + held_.size() <= io.typeahead_limit) io.typeahead.append(held_);
    held_.clear();
    if (holding_) return;  // nothing reached the terminal
    TakeBackFromTerminal(io);
  }

 private:
  // A window change and the end of the client's input on the way.
  void Keys(std::string_view data, exec::Relay& relay, RunIo& io) {
    if (io.window && io.window->Changes() != applied_) {
      applied_ = io.window->Changes();
      const pty::WindowSize size = WindowOf(io);
      struct winsize ws {};
      ws.ws_row = size.rows;
      ws.ws_col = size.cols;
      ::ioctl(controller(), TIOCSWINSZ, &ws);
    }
    relay.Deliver(data);
    if (io.eof != nullptr && io.eof->exchange(false)) relay.Deliver("\x04");
  }

  void TakeBackFromTerminal(RunIo& io) {
    struct termios t {};
    if (::tcgetattr(follower(), &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON);  // a line not yet ended becomes readable too
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
      (void)::tcsetattr(follower(), TCSANOW, &t);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(follower(), buf, sizeof buf)) > 0) {
      if (io.typeahead.size() + static_cast<size_t>(n) <= io.typeahead_limit) io.typeahead.append(buf, n);
    }
  }

  explicit KeyTerminal(pty::TerminalPair pair) : pair_(std::move(pair)) {}
  static pty::WindowSize WindowOf(const RunIo& io) { return io.window ? io.window->Get() : pty::WindowSize{}; }

  pty::TerminalPair pair_;
  uint32_t applied_ = 0;
  Clock::time_point hold_until_;
  bool holding_ = true;
  bool interrupted_ = false;
  std::string held_;
};

// The program's side of the relay. Without a terminal at the client, its bytes are the program's input
// (the end of the client's input closes it) or the session's next lines; with one, they are keys on
// the program's terminal. Output goes out through the session's writer, chunk by chunk.
class PipedRelay : public exec::RelayHandler {
 public:
  PipedRelay(RunIo& io, KeyTerminal* keys, const WuzoOptions& options) : io_(io), keys_(keys), options_(options) {}

  size_t err = SIZE_MAX;  // the relay's index of standard error
  bool client_gone = false;
  bool ended_nl = true;  // the last output ended a line

  // Every read (one that carried only a control record too): its bytes, a window change, the end of
  // the client's input.
  void OnInput(exec::Relay& relay, std::string_view data) override {
    if (keys_ != nullptr) {
      keys_->Take(data, relay, io_, options_);
    } else if (!io_.input_to_program) {
      io_.typeahead.append(data);
    } else {
      relay.Deliver(data);
      if (io_.eof != nullptr && io_.eof->exchange(false)) relay.CloseInput();
    }
  }

  // A session reading its lines from the client stops reading it while typeahead_limit bytes wait.
  bool WantInput(exec::Relay&) override {
    return keys_ != nullptr || io_.input_to_program || io_.typeahead.size() < io_.typeahead_limit;
  }

  bool OnOutput(exec::Relay& relay, size_t index, std::string_view bytes) override {
    auto lock = io_.writer.Lock();
    const bool as_error = index == err && io_.plain;
    if (!(as_error ? io_.writer.WriteErrorNowLocked(bytes) : io_.writer.WriteNowLocked(bytes))) {
      lock.unlock();
      log::Printf("Error writing %sto client: connection lost", index == err ? "stderr " : "");
      ClientGone(relay);
      return false;
    }
    ended_nl = bytes.back() == '\n';
    return true;
  }

  void OnClientEnd(exec::Relay& relay, const Error&) override { ClientGone(relay); }

  // The program's input ends with it.
  void OnExit(exec::Relay& relay) override {
    if (keys_ == nullptr) relay.CloseInput();
  }

  net::Clock::time_point NextTimer() override { return keys_ != nullptr ? keys_->HoldEnd() : Clock::time_point{}; }
  void OnTimer(exec::Relay& relay, net::Clock::time_point) override {
    if (keys_ != nullptr) keys_->Release(relay, io_);
  }

 private:
  // A client that went hangs the program up, then kills it after the grace.
  void ClientGone(exec::Relay& relay) {
    client_gone = true;
    relay.EndClient();
    if (!relay.ChildEnded()) relay.HangUp();
  }

  RunIo& io_;
  KeyTerminal* keys_;
  const WuzoOptions& options_;
};

exec::ChildSpec ChildSpecOf(const Program& program, const KeyTerminal* keys, bool input) {
  exec::ChildSpec spec = program;
  spec.in = keys != nullptr ? exec::Stdio::kTerminal : input ? exec::Stdio::kPipe : exec::Stdio::kNull;
  spec.out = spec.err = exec::Stdio::kPipe;
  spec.terminal = keys != nullptr ? keys->follower() : -1;
  return spec;
}

Result<RunEnd> RunPiped(const Program& program, RunIo& io, const WuzoOptions& options) {
  if (!io.plain) io.writer.Write("\r\x1b[2K");
  std::unique_ptr<KeyTerminal> keys;
  if (!io.plain) {
    auto opened = KeyTerminal::Open(io, options.key_hold);
    if (!opened) return Wrap("failed to start command", opened.error());
    keys = std::move(*opened);
  }
  auto spawned = exec::Child::Spawn(ChildSpecOf(program, keys.get(), io.input_to_program));
  if (!spawned) return Wrap("failed to start command", spawned.error());
  exec::Child& child = **spawned;
  // The program's terminal is its account's while it runs (given back before it closes).
  TerminalLease lease;
  if (keys && program.run_as) {
    auto given = TerminalLease::Give(keys->name(), program.run_as->uid,
                                     passwd::GroupId("tty").value_or(program.run_as->gid));
    if (given) lease = std::move(*given);
  }

  PipedRelay handler(io, keys.get(), options);
  {
    // The prompt returns as soon as the program ends and its output has been passed on; something the
    // program left running that keeps a pipe open does not hold the shell for longer than the drain
    // time. What the client sends after the end is the editor's.
    exec::Relay relay(io.stream, child, handler,
                      exec::RelayOptions{.read_client_after_exit = false,
                                         .exit_drain = options.piped_drain,
                                         .hangup_grace = options.hangup_grace});
    relay.AddOutput(child.out().get(), [&child] { child.out().reset(); }, kChunk);
    handler.err = relay.AddOutput(child.err().get(), [&child] { child.err().reset(); }, kChunk);
    if (keys) {
      // The terminal's echo of the keys; it never ends by itself (the follower stays open here).
      relay.AddOutput(keys->controller(), nullptr, kChunk, /*counts_for_end=*/false);
      relay.SetInput(keys->controller(), nullptr);
    } else if (child.in()) {
      relay.SetInput(child.in().get(), [&child] { child.in().reset(); });
    }
    // A stopping server ends the program as a client that goes away does.
    std::stop_callback on_stop(io.stop, [&relay] { relay.Stop(); });
    relay.Run();
  }
  child.in().reset();
  const exec::ExitStatus st = child.Wait();
  const bool client_gone = handler.client_gone || io.writer.Broken();
  if (keys && !client_gone) keys->TakeBackUnread(io);
  if (!st.Exited() || st.Code() != 0) log::Printf("Command completed with error: %s", st.String());
  if (!handler.ended_nl && !io.plain) io.writer.Write("\r\n");
  return RunEnd{.client_gone = client_gone, .status = st.ShellStatus()};
}

}  // namespace nurv::shell::wuzo
