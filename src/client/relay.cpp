#include "client/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/file.h"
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

// SIGWINCH while a relay runs: a byte in a pipe the input task polls.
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
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  int fd() const { return pipe_[0]; }
  // Drains the pipe and sends the terminal's size once for however many signals came.
  void Send(channel::StreamSession& session) {
    char sink[64];
    while (::read(pipe_[0], sink, sizeof sink) > 0) {
    }
    if (auto size = TerminalWindowSize(term_fd_))
      (void)session.WriteControl(channel::ControlType::kWindow, channel::WindowBody(*size));
  }

 private:
  int term_fd_;
  int pipe_[2] = {-1, -1};
  struct ::sigaction old_ {};
};

constexpr char kLeftByEscape[] = "left with ~.";
constexpr char kSending[] = "sending to the server";

enum class InputEnd { kEnded, kStopped, kLeft };

// Forwards the input to the server until the input ends, a send fails (its error is put in
// send_error), the user leaves with "~." or `stop` is signalled.
InputEnd PumpInput(channel::StreamSession& session, const RelayOptions& options, int stop_fd,
                   WindowWatch* window, std::optional<Error>& send_error) {
  const int in_fd = options.in_fd;
  EscapeFilter escapes;
  // Up to 64 KiB of input per read and per Write, cut to whole chunks so that only the last one of a
  // write leaves partly filled.
  std::vector<uint8_t> buf(channel::CoalescedReadSize(session));
  for (;;) {
    pollfd p[3] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {window ? window->fd() : -1, POLLIN, 0}};
    int rc = ::poll(p, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return InputEnd::kStopped;
    }
    if (p[1].revents) return InputEnd::kStopped;
    if (p[2].revents) window->Send(session);
    if (!p[0].revents) continue;
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return InputEnd::kEnded;  // an unreadable input counts as its end
    }
    if (n == 0) return InputEnd::kEnded;
    std::span<const uint8_t> data(buf.data(), static_cast<size_t>(n));
    EscapeFilter::Output filtered;
    if (options.escapes) {
      filtered = escapes.Feed(data);
      if (!filtered.show.empty())
        (void)file::WriteAll(options.out_fd, std::span(reinterpret_cast<const uint8_t*>(filtered.show.data()),
                                                       filtered.show.size()));
      data = std::span(reinterpret_cast<const uint8_t*>(filtered.send.data()), filtered.send.size());
    }
    if (!data.empty()) {
      // A failed send closes the session, which ends the reading side; it reports this error.
      if (auto sent = session.Write(data); !sent) {
        send_error = sent.error();
        return InputEnd::kStopped;
      }
    }
    if (filtered.leave) return InputEnd::kLeft;
  }
}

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
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return Fail(ErrnoError("eventfd", errno));
  const bool control = session.ControlRecordsEnabled();
  std::atomic<bool> input_ended_session{false};
  std::optional<WindowWatch> window;
  if (control && options.window_fd >= 0) window.emplace(options.window_fd);
  Status err_outcome = Ok();  // reading task only
  bool got_exit = false;      // reading task only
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
  std::atomic<bool> left{false};
  std::optional<Error> send_error;  // read once the input task is joined
  std::jthread input([&] {
    InputEnd end = PumpInput(session, options, stop_fd, window ? &*window : nullptr, send_error);
    const bool ended = end == InputEnd::kEnded;
    if (end == InputEnd::kLeft) left.store(true);
    if (end == InputEnd::kLeft || (ended && options.end_session_on_input_end)) {
      input_ended_session.store(true);
      session.Close();  // wakes the reader below
    } else if (ended && control) {
      if (auto st = session.WriteControl(channel::ControlType::kEof, {}); !st) send_error = st.error();
    }
  });

  Status outcome = Ok();
  RelayFailure failure = RelayFailure::kLocal;
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = session.Read(buf);
    if (!n) {
      const Error& e = n.error();
      if (e.Is(ErrorKind::kEndOfStream)) break;
      if (e.Is(ErrorKind::kClosed) && input_ended_session.load()) break;
      outcome = Wrap("connection lost", e);
      failure = RelayFailure::kConnectionLost;
      break;
    }
    if (*n == 0) continue;
    if (auto st = file::WriteAll(options.out_fd, std::span(buf.data(), *n)); !st) {
      outcome = Wrap("failed to write output", st.error());
      break;
    }
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd, &one, sizeof one);
  session.Close();  // also wakes an input task blocked in a send
  input.join();
  ::close(stop_fd);
  if (control) session.SetControlHandler({});
  // A failed send closes the session, so the reader saw only that close, or (when the send took the
  // connection's error) an end of stream; either way the send's error says what happened, unless the
  // server had already sent its exit status.
  const bool send_ended_it = send_error && (outcome ? control && !got_exit
                                                    : failure == RelayFailure::kConnectionLost &&
                                                          outcome.error().Is(ErrorKind::kClosed));
  if (left.load()) {
    outcome = Fail(kLeftByEscape);
    failure = RelayFailure::kLeftByEscape;
  } else if (send_ended_it) {
    outcome = Wrap("connection lost", Error::Wrap(kSending, *send_error));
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
