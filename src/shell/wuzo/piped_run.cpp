#include "shell/wuzo/piped_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"
#include "base/passwd.h"
#include "shell/exec/child.h"
#include "shell/pty/pty.h"
#include "shell/terminal_lease.h"

namespace nurv::shell::wuzo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32 * 1024;

// Copies one pipe to the client until the pipe ends or stop is signalled. After a failed client write it
// keeps draining the pipe, so the program never blocks on a pipe nobody reads.
class Relay {
 public:
  Relay(int fd, int stop, TerminalWriter& writer, std::atomic<bool>& ended_nl, const char* what,
        bool as_error = false)
      : fd_(fd), stop_(stop), writer_(writer), ended_nl_(ended_nl), what_(what), as_error_(as_error) {
    thread_ = std::jthread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }

 private:
  void Run() {
    std::vector<char> buf(kChunk);
    bool client_ok = true;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int pr = ::poll(p, 2, -1);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0 || (p[1].revents & POLLIN) != 0) break;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        log::Printf("Error reading from %s: %s", what_, ErrnoError("read", errno).Message());
        break;
      }
      if (n == 0) break;
      if (!client_ok) continue;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      auto lock = writer_.Lock();
      if (!(as_error_ ? writer_.WriteErrorLocked(chunk) : writer_.WriteLocked(chunk))) {
        client_ok = false;
        log::Printf("Error writing %sto client: connection lost",
                    std::string_view(what_) == "stderr" ? "stderr " : "");
        continue;
      }
      ended_nl_.store(chunk.back() == '\n');
    }
    done_.store(true);
  }

  int fd_, stop_;
  TerminalWriter& writer_;
  std::atomic<bool>& ended_nl_;
  const char* what_;
  bool as_error_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Writes to the program's input with SIGPIPE held off on this task: a program that stopped reading gives
// an error here, never a signal to the server.
bool FeedInput(int fd, std::string_view data, int stop_fd) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const bool ok = file::WriteAll(fd, data, "write", stop_fd).has_value();
  if (!ok) {
    timespec zero{};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Cuts a read of the client short once the program has ended, so the prompt returns at once rather
// than at the next poll.
class ExitWatch {
 public:
  ExitWatch(const exec::Child& child, channel::StreamSession& stream, int stop)
      : thread_([exit_fd = child.ExitFd(), stop, &stream] {
          pollfd p[2] = {{exit_fd, POLLIN, 0}, {stop, POLLIN, 0}};
          while (::poll(p, 2, -1) < 0 && errno == EINTR) {
          }
          if ((p[0].revents & POLLIN) != 0) stream.SetReadDeadline(Clock::now());
        }) {}

 private:
  std::jthread thread_;
};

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
    ::fcntl(t->pair_.controller.get(), F_SETFL, ::fcntl(t->pair_.controller.get(), F_GETFL) | O_NONBLOCK);
    t->applied_ = io.window ? io.window->Changes() : 0;
    t->hold_until_ = Clock::now() + hold;
    return t;
  }
  int follower() const { return pair_.follower.get(); }
  int controller() const { return pair_.controller.get(); }
  const std::string& name() const { return pair_.name; }

  // The client's bytes: held while the hold lasts (a Ctrl+C then interrupts the program's group, and
  // what was typed before it is thrown away, as a terminal does), keys for the terminal afterwards.
  void Take(std::string_view data, exec::Child& child, RunIo& io, const WuzoOptions& options,
            std::optional<Clock::time_point>& kill_at) {
    if (data.find('\x03') != std::string_view::npos && !kill_at) kill_at = Clock::now() + options.interrupt_grace;
    if (holding_ && Clock::now() < hold_until_) {
      if (size_t cut = data.rfind('\x03'); cut != std::string_view::npos) {
        data.remove_prefix(cut + 1);
        held_.clear();
        (void)child.SignalGroup(SIGINT);
      }
      if (held_.size() + data.size() <= io.typeahead_limit) held_.append(data);
      return;
    }
    Release(io, child.ExitFd());
    Keys(data, io, child.ExitFd());
  }

  // Once the hold is over: what was held goes to the terminal.
  void Release(RunIo& io, int stop) {
    if (!holding_ || Clock::now() < hold_until_) return;
    holding_ = false;
    Keys(held_, io, stop);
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
  void Keys(std::string_view data, RunIo& io, int stop) {
    if (io.window && io.window->Changes() != applied_) {
      applied_ = io.window->Changes();
      const pty::WindowSize size = WindowOf(io);
      struct winsize ws {};
      ws.ws_row = size.rows;
      ws.ws_col = size.cols;
      ::ioctl(controller(), TIOCSWINSZ, &ws);
    }
    if (!data.empty()) (void)FeedInput(controller(), data, stop);
    if (io.eof != nullptr && io.eof->exchange(false)) (void)FeedInput(controller(), "\x04", stop);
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
  std::string held_;
};

exec::ChildSpec ChildSpecOf(const Program& program, const KeyTerminal* keys, bool input) {
  return exec::ChildSpec{.path = program.path,
                         .argv = program.argv,
                         .env = program.env,
                         .dir = program.dir,
                         .in = keys != nullptr ? exec::Stdio::kTerminal
                               : input       ? exec::Stdio::kPipe
                                             : exec::Stdio::kNull,
                         .out = exec::Stdio::kPipe,
                         .err = exec::Stdio::kPipe,
                         .terminal = keys != nullptr ? keys->follower() : -1,
                         .run_as = program.run_as};
}

// One read of the client while the program runs: without a terminal, its bytes are the program's input
// (the end of the client's input closes it) or the session's next lines; with one, they are keys on the
// program's terminal, and a program still there an interrupt grace after a Ctrl+C is killed.
void TakeClientBytes(std::string_view data, exec::Child& child, RunIo& io, KeyTerminal* keys,
                     const WuzoOptions& options, std::optional<Clock::time_point>& kill_at) {
  if (keys == nullptr && !io.input_to_program) {
    io.typeahead.append(data);
    return;
  }
  if (keys == nullptr) {
    if (child.in() && !data.empty() && !FeedInput(child.in().get(), data, child.ExitFd())) child.in().reset();
    if (io.eof != nullptr && io.eof->exchange(false)) child.in().reset();
    return;
  }
  keys->Take(data, child, io, options, kill_at);
}

// Until the program ends or the client goes: the client's bytes to it; true when the client went.
bool RelayClient(exec::Child& child, RunIo& io, KeyTerminal* keys, const WuzoOptions& options) {
  std::optional<Clock::time_point> kill_at;
  uint8_t buf[4096];
  while (!child.Ended()) {
    if (kill_at && Clock::now() >= *kill_at) {
      (void)child.SignalGroup(SIGKILL);
      kill_at.reset();
    }
    if (keys == nullptr && !io.input_to_program && io.typeahead.size() >= io.typeahead_limit) {
      (void)child.AwaitEnd(options.poll_interval);
      continue;
    }
    io.stream.SetReadDeadline(Clock::now() + options.poll_interval);
    if (child.Ended()) break;
    auto n = io.stream.Read(buf);
    io.stream.SetReadDeadline({});
    if (keys != nullptr) keys->Release(io, child.ExitFd());
    if (!n) {
      if (n.error().Is(ErrorKind::kTimeout)) continue;
      return true;
    }
    TakeClientBytes(std::string_view(reinterpret_cast<const char*>(buf), *n), child, io, keys, options, kill_at);
  }
  return false;
}

Result<RunEnd> RunPiped(const Program& program, RunIo& io, const WuzoOptions& options) {
  if (!io.plain) io.writer.Write("\r\x1b[2K");
  WakeEvent stop;
  if (!stop.valid()) return Fail(Error::Wrap("failed to create stdout pipe", ErrnoError("eventfd", errno)));
  std::unique_ptr<KeyTerminal> keys;
  if (!io.plain) {
    auto opened = KeyTerminal::Open(io, options.key_hold);
    if (!opened) return Wrap("failed to start command", opened.error());
    keys = std::move(*opened);
  }
  auto spawned = exec::Child::Spawn(ChildSpecOf(program, keys.get(), io.input_to_program));
  if (!spawned) return Wrap("failed to start command", spawned.error());
  exec::Child& child = **spawned;
  if (child.in()) ::fcntl(child.in().get(), F_SETFL, ::fcntl(child.in().get(), F_GETFL) | O_NONBLOCK);
  // The program's terminal is its account's while it runs (given back before it closes).
  TerminalLease lease;
  if (keys && program.run_as) {
    auto given = TerminalLease::Give(keys->name(), program.run_as->uid,
                                     passwd::GroupId("tty").value_or(program.run_as->gid));
    if (given) lease = std::move(*given);
  }

  std::atomic<bool> ended_nl{true};
  RunEnd end;
  {
    Relay out_relay(child.out().get(), stop.fd(), io.writer, ended_nl, "stdout");
    Relay err_relay(child.err().get(), stop.fd(), io.writer, ended_nl, "stderr", io.plain);
    std::optional<Relay> echo;
    if (keys) echo.emplace(keys->controller(), stop.fd(), io.writer, ended_nl, "terminal");
    ExitWatch watch(child, io.stream, stop.fd());
    end.client_gone = RelayClient(child, io, keys.get(), options);
    child.in().reset();
    if (end.client_gone || io.writer.Broken()) {
      end.client_gone = true;
      (void)child.SignalGroup(SIGHUP);
      if (!child.AwaitEnd(options.hangup_grace)) (void)child.SignalGroup(SIGKILL);
    }
    exec::ExitStatus st = child.Wait();
    // Output still in the pipes arrives now; something the program left running that keeps a pipe open
    // does not hold the shell for longer than the drain time.
    auto drain_end = Clock::now() + options.piped_drain;
    while (!(out_relay.Done() && err_relay.Done()) && Clock::now() < drain_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.Signal();
    out_relay.Join();
    err_relay.Join();
    if (echo) echo->Join();
    if (keys && !end.client_gone) keys->TakeBackUnread(io);
    if (!st.Exited() || st.Code() != 0) log::Printf("Command completed with error: %s", st.String());
    end.status = st.ShellStatus();
  }
  if (!ended_nl.load() && !io.plain) io.writer.Write("\r\n");
  return end;
}

}  // namespace nurv::shell::wuzo
