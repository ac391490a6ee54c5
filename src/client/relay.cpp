#include "client/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/file.h"
#include "base/unique_fd.h"
#include "channel/echo_wait.h"
#include "client/escape.h"

namespace nurv::client {
namespace {

// Large enough for a whole chunk of any padding size; the session gathers into it the chunks that
// arrived together, so a burst of output costs one write to the local output.
constexpr size_t kReadBuffer = 65536;

// The write end of the window-change self-pipe, for the signal handler; -1 when no relay watches.
std::atomic<int> g_winch_fd{-1};

extern "C" void NoteWindowChange(int) {
  const int saved = errno;
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t w = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// SIGWINCH while a relay runs: a byte in a pipe the relay polls.
class WindowWatch {
 public:
  explicit WindowWatch(int term_fd) : term_fd_(term_fd) {
    if (term_fd < 0 || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    g_winch_fd.store(pipe_[1]);
    struct ::sigaction sa {};
    sa.sa_handler = NoteWindowChange;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &old_);
  }
  ~WindowWatch() {
    if (pipe_[0] < 0) return;
    ::sigaction(SIGWINCH, &old_, nullptr);
    g_winch_fd.store(-1);
    CloseDescriptor(pipe_[0]);
    CloseDescriptor(pipe_[1]);
  }
  int fd() const { return pipe_[0]; }
  // Drains the pipe and sends the terminal's size once for however many signals came.
  void Send(channel::StreamSession& session) {
    char sink[64];
    while (::read(pipe_[0], sink, sizeof sink) > 0) {
    }
    if (auto size = TerminalWindowSize(term_fd_))
      (void)session.WriteControlNow(channel::ControlType::kWindow, channel::WindowBody(*size));
  }

 private:
  int term_fd_;
  int pipe_[2] = {-1, -1};
  struct ::sigaction old_ {};
};

constexpr char kLeftByEscape[] = "left with ~.";
constexpr char kSending[] = "sending to the server";

// The relay: one task and one poll over the connection, the input and the window-change pipe, so a
// keystroke costs a read and a send, and its echo a read and a write, with no task handing bytes to
// another. The connection is read whatever else waits; input is read only while the session keeps no
// unsent bytes, so a server that takes no input still has its output shown, and what this side holds
// for it is one read's worth.
class Loop {
 public:
  // exit_arrived: set by the control handler when the server's exit status has arrived.
  Loop(channel::StreamSession& session, const RelayOptions& options, WindowWatch* window,
       const bool& exit_arrived)
      : session_(session),
        options_(options),
        window_(window),
        exit_arrived_(exit_arrived),
        control_(session.ControlRecordsEnabled()),
        in_buf_(channel::CoalescedReadSize(session)),
        out_buf_(kReadBuffer) {}

  // Runs until the server ends the session, the connection fails, the output cannot be written, a
  // send fails, the user leaves with "~." or (with end_session_on_input_end) the input ends.
  void Run() {
    for (;;) {
      const auto backlog = session_.WriteBacklog();
      const bool want_input = input_open_ && !backlog;
      pollfd p[3] = {
          {session_.PollFd(), static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0},
          {want_input ? options_.in_fd : -1, POLLIN, 0},
          {window_ != nullptr && !backlog ? window_->fd() : -1, POLLIN, 0},
      };
      int timeout = -1;
      const bool spinning = echo_.Spinning(channel::EchoWait::Clock::now());
      if (spinning) {
        timeout = 0;  // a keystroke's echo is due: look again without sleeping (see channel/echo_wait.h)
      } else if (session_.ReadBuffered()) {
        timeout = 0;
      } else if (backlog) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*backlog - net::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1'000'000'000));
      }
      const int ready = ::poll(p, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        outcome_ = Fail(ErrnoError("poll", errno));
        return;
      }
      if (ready == 0 && spinning && !session_.ReadBuffered()) {
        channel::EchoWait::PauseBetweenLooks();
        continue;
      }
      // The server's side first: output already on its way is shown before input that follows it.
      if (!ReadServer(p[0].revents)) return;
      if (backlog && !Flush()) return;
      if (p[2].revents != 0) window_->Send(session_);
      if (want_input && p[1].revents != 0 && !ReadInput()) return;
    }
  }

  Status outcome_ = Ok();
  RelayFailure failure_ = RelayFailure::kLocal;
  std::optional<Error> send_error_;
  bool left_ = false;

 private:
  // Reads what the connection has now and what the session has already gathered; false once the
  // relay is over.
  bool ReadServer(short revents) {
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0 && !session_.ReadBuffered()) return true;
    do {
      auto n = session_.ReadNow(out_buf_);
      if (!n) {
        const Error& e = n.error();
        if (e.Is(ErrorKind::kTimeout)) return true;  // the rest of a chunk has not arrived yet
        if (!e.Is(ErrorKind::kEndOfStream)) {
          outcome_ = Wrap("connection lost", e);
          failure_ = RelayFailure::kConnectionLost;
        }
        return false;
      }
      if (*n > 0) {
        echo_.Arrived(channel::EchoWait::Clock::now());
        if (auto st = file::WriteAll(options_.out_fd, std::span(out_buf_.data(), *n)); !st) {
          outcome_ = Wrap("failed to write output", st.error());
          failure_ = RelayFailure::kLocal;
          return false;
        }
      }
      // The exit status is the last record the server sends: the session is over without waiting for
      // the server's close, which may come later (it still writes its own records of the session).
      if (exit_arrived_) return false;
    } while (session_.ReadBuffered());
    return true;
  }

  bool Flush() {
    if (auto st = session_.FlushNow(); !st) {
      send_error_ = st.error();
      return false;
    }
    return true;
  }

  // Forwards one read of input; false once the relay is over.
  bool ReadInput() {
    ssize_t n = ::read(options_.in_fd, in_buf_.data(), in_buf_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return InputEnded();  // an unreadable input counts as its end
    std::span<const uint8_t> data(in_buf_.data(), static_cast<size_t>(n));
    EscapeFilter::Output filtered;
    if (options_.escapes) {
      filtered = escapes_.Feed(data);
      if (!filtered.show.empty())
        (void)file::WriteAll(
            options_.out_fd,
            std::span(reinterpret_cast<const uint8_t*>(filtered.show.data()), filtered.show.size()));
      data = std::span(reinterpret_cast<const uint8_t*>(filtered.send.data()), filtered.send.size());
    }
    if (!data.empty()) {
      if (auto sent = session_.WriteNow(data); !sent) {
        send_error_ = sent.error();
        return false;
      }
      if (data.size() <= channel::EchoWait::kKeystrokeBytes) echo_.Sent(channel::EchoWait::Clock::now());
    }
    if (filtered.leave) {
      left_ = true;
      session_.Close();
      return false;
    }
    return true;
  }

  bool InputEnded() {
    input_open_ = false;
    if (options_.end_session_on_input_end) {
      session_.Close();
      return false;
    }
    if (control_) {
      if (auto st = session_.WriteControlNow(channel::ControlType::kEof, {}); !st) {
        send_error_ = st.error();
        return false;
      }
    }
    return true;
  }

  channel::StreamSession& session_;
  const RelayOptions& options_;
  WindowWatch* window_;
  const bool& exit_arrived_;
  const bool control_;
  bool input_open_ = true;
  EscapeFilter escapes_;
  channel::EchoWait echo_;
  // Up to 64 KiB of input per read and per write, cut to whole chunks so that only the last one of a
  // write leaves partly filled.
  std::vector<uint8_t> in_buf_;
  std::vector<uint8_t> out_buf_;
};

// Signal-handler state of the one active TerminalGuard.
std::atomic<int> g_term_fd{-1};
termios g_saved_termios{};
constexpr int kGuardedSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RestoreTerminalAndDie(int sig) {
  int fd = g_term_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_termios);
  // SA_RESETHAND has put the default action back; it takes effect when the handler returns.
  ::raise(sig);
}

}  // namespace

std::optional<channel::WindowSize> TerminalWindowSize(int fd) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return channel::WindowSize{ws.ws_row, ws.ws_col};
}

Status Relay(channel::StreamSession& session, const RelayOptions& options) {
  if (session.PollFd() < 0) {
    if (options.failure != nullptr) *options.failure = RelayFailure::kLocal;
    return Fail("the session cannot be relayed: it has no descriptor to wait on");
  }
  const bool control = session.ControlRecordsEnabled();
  std::optional<WindowWatch> window;
  if (control && options.window_fd >= 0) window.emplace(options.window_fd);
  Status err_outcome = Ok();
  bool got_exit = false;
  if (control) {
    session.SetControlHandler([&](uint8_t type, std::span<const uint8_t> body) {
      if (type == static_cast<uint8_t>(channel::ControlType::kStderr)) {
        if (auto st = file::WriteAll(options.err_fd, body); !st && err_outcome)
          err_outcome = Wrap("failed to write standard error", st.error());
      } else if (type == static_cast<uint8_t>(channel::ControlType::kClose)) {
        if (options.close_reason) *options.close_reason = channel::ParseCloseBody(body);
      } else if (type == static_cast<uint8_t>(channel::ControlType::kExit)) {
        got_exit = true;
        auto status = channel::ParseExitBody(body);
        if (status && options.exit_status) *options.exit_status = *status;
      }
    });
  }
  Loop loop(session, options, window ? &*window : nullptr, got_exit);
  loop.Run();
  session.Close();
  if (control) session.SetControlHandler({});
  Status outcome = loop.outcome_;
  RelayFailure failure = loop.failure_;
  // A failed send has closed the session. It says what happened unless the server had already sent
  // its exit status (it ended the session and closed its side as this one sent).
  if (loop.left_) {
    outcome = Fail(kLeftByEscape);
    failure = RelayFailure::kLeftByEscape;
  } else if (loop.send_error_ && !(control && got_exit)) {
    outcome = Wrap("connection lost", Error::Wrap(kSending, *loop.send_error_));
    failure = RelayFailure::kSendFailed;
  } else if (outcome && !err_outcome) {
    outcome = err_outcome;
  }
  if (!outcome && options.failure != nullptr) *options.failure = failure;
  return outcome;
}

Status TerminalGuard::Enter(int fd) {
  if (active_) return Ok();
  if (auto st = raw_.Enter(fd); !st) return st;
  g_saved_termios = *raw_.saved();
  g_term_fd.store(fd);
  struct ::sigaction sa {};
  sa.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int i = 0; i < 3; ++i) ::sigaction(kGuardedSignals[i], &sa, &old_[i]);
  active_ = true;
  return Ok();
}

void TerminalGuard::Restore() {
  if (!active_) return;
  raw_.Restore();
  g_term_fd.store(-1);
  for (int i = 0; i < 3; ++i) ::sigaction(kGuardedSignals[i], &old_[i], nullptr);
  active_ = false;
}

}  // namespace nurv::client
