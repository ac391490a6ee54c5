#include "shell/exec/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/idle_memory.h"
#include "base/log.h"

namespace nurv::shell::exec {
namespace {

// The largest output read: whole chunks' worth up to this.
constexpr size_t kOutputLimit = 65536;
// A read this large means a program writing in bulk: what else is ready joins it.
constexpr size_t kBulkRead = 2048;

// A write to a pipe whose reader has gone fails with EPIPE on this task instead of raising SIGPIPE
// (which a process that keeps the default would die of); any that came meanwhile is taken before the
// task's mask is restored.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    timespec zero{};
    while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_, old_;
};

}  // namespace

// One turn's poll. Slots: the client, the outputs, the input, the program's end, the stop event; an
// index equal to kNone marks one left out.
struct Relay::PollSet {
  static constexpr size_t kMax = 9;
  static constexpr nfds_t kNone = kMax;
  pollfd fds[kMax] = {};
  nfds_t count = 0;
  nfds_t client_at = kNone, flush_at = kNone, input_at = kNone, exit_at = kNone, stop_at = kNone;
  nfds_t output_at[4] = {kNone, kNone, kNone, kNone};
  bool want_input = false;  // the client is read this turn
  bool buffered = false;    // and the stream already holds some of its input

  nfds_t Add(int fd, short events) {
    fds[count] = {fd, events, 0};
    return count++;
  }
  short Revents(nfds_t at) const { return at < count ? fds[at].revents : 0; }
};

Relay::Relay(channel::StreamSession& stream, Child& child, RelayHandler& handler, RelayOptions options)
    : stream_(stream),
      child_(child),
      handler_(handler),
      options_(options),
      idle_(options.idle, options.warning, net::Clock::now()) {}

Relay::~Relay() = default;

size_t Relay::AddOutput(int fd, std::function<void()> close, size_t max_read, bool counts_for_end) {
  if (fd >= 0) SetNonBlocking(fd);
  outputs_.push_back(Output{.fd = fd,
                            .close = std::move(close),
                            .max_read = max_read,
                            .counts = counts_for_end,
                            .open = fd >= 0});
  return outputs_.size() - 1;
}

void Relay::SetInput(int fd, std::function<void()> close) {
  input_fd_ = fd;
  close_input_ = std::move(close);
  if (fd >= 0) SetNonBlocking(fd);
}

void Relay::Run() {
  PipeSignalHeld no_sigpipe;
  quiet_since_ = net::Clock::now();
  for (;;) {
    const auto now = net::Clock::now();
    // The exit drain counts only the time the outputs could be read: while the client had not taken
    // the last output, the wait was the client's, and what the program left in its pipes still goes
    // (a client that takes nothing at all ends at the stream's write deadline).
    if (drain_until_ && waited_on_client_) *drain_until_ += now - turn_at_;
    turn_at_ = now;
    RunTimers(now);
    if (Finished()) break;
    bool want = WantInput();
    const auto idle_at = idle_.Deadline();
    if (want && idle_at != net::Clock::time_point{} && now >= idle_at) {
      const IdleClock::Step step = idle_.Expire(now);
      if (step == IdleClock::Step::kEnd) client_open_ = false;
      handler_.OnIdle(*this, step);
      continue;  // the step may have ended the client, the output or the program
    }
    const std::optional<net::Clock::time_point> backlog = stream_.WriteBacklog();
    // A stop wants the end soon, not every byte: then the drain runs on regardless.
    waited_on_client_ = backlog.has_value() && !stopped_;

    PollSet w;
    w.want_input = want;
    w.buffered = want && stream_.ReadBuffered();
    const bool still_read = !child_ended_ || options_.read_client_after_exit;
    const int stream_fd = stream_.PollFd();
    // Until the client has ended its descriptor is polled all the same, so that its end (a shutdown
    // closing it) is seen whatever else waits; after the program's end only while it is read.
    if (client_open_ && still_read && stream_fd >= 0) w.client_at = w.Add(stream_fd, want ? POLLIN : 0);
    if (backlog && stream_fd >= 0) w.flush_at = w.Add(stream_fd, POLLOUT);
    // No output is read while the client has not taken the last.
    for (size_t i = 0; i < outputs_.size() && i < 4; ++i)
      if (outputs_[i].open && !backlog) w.output_at[i] = w.Add(outputs_[i].fd, POLLIN);
    if (input_fd_ >= 0 && !to_input_.empty()) w.input_at = w.Add(input_fd_, POLLOUT);
    if (!child_ended_) w.exit_at = w.Add(child_.ExitFd(), POLLIN);
    if (!stopped_) w.stop_at = w.Add(stop_.fd(), POLLIN);

    int timeout = -1;
    if (w.buffered) {
      timeout = 0;
    } else if (auto wake = NextDeadline(now, want); wake != net::Clock::time_point{}) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1'000'000'000));
    }
    int ready = ::poll(w.fds, w.count, stop_.Bound(timeout));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::Printf("[SHELL] Waiting for a program and its client failed: %s", ErrnoError("poll", errno).Message());
      // Nothing can be waited for any more: end the session's side and let the program go.
      ClientEnded(ErrnoError("poll", errno));
      CloseOutputs();
      if (!child_ended_) HangUp();
      ready = 0;
    }
    if (ready > 0) {
      quiet_since_ = net::Clock::now();
      rested_ = false;
    } else if (!rested_ && !w.buffered && to_input_.empty() && !backlog &&
               net::Clock::now() - quiet_since_ >= kRestAfter) {
      Rest();
    }

    // In this order: the stop, the program's end, the client's backlog, the outputs, the input, the
    // client.
    if (!stopped_ && ((w.Revents(w.stop_at) & POLLIN) != 0 || stop_.Signalled())) {
      stop_.Drain();
      stopped_ = true;
      client_open_ = false;
      if (!child_ended_) HangUp();
    }
    if (w.Revents(w.exit_at) != 0) ChildHasEnded(net::Clock::now());
    if (w.Revents(w.flush_at) != 0) Flush();
    for (size_t i = 0; i < outputs_.size() && i < 4; ++i) {
      if (!outputs_[i].open || (w.Revents(w.output_at[i]) & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      if (stream_.WriteBacklog()) break;  // the last output has not gone yet: the rest waits for it
      ReadOutput(i);
    }
    if (const short ev = w.Revents(w.input_at); ev != 0) {
      if ((ev & POLLOUT) != 0) FlushInput();
      else if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) DropInput();  // the reader has gone
    }
    const short client_ev = w.Revents(w.client_at);
    const bool read_now = !child_ended_ || options_.read_client_after_exit;
    if (client_open_ && want && read_now && (w.buffered || (client_ev & (POLLIN | POLLHUP | POLLERR)) != 0)) {
      ReadClient();
    } else if (client_open_ && w.client_at != PollSet::kNone && (client_ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // Gone while nothing was being read from it.
      ClientEnded(Error("client gone", ErrorKind::kEndOfStream));
    }
  }
}

bool Relay::WantInput() {
  // The handler is asked every turn, whatever else holds the client back: its waits end there.
  const bool handler_wants = handler_.WantInput(*this);
  const bool still_read = !child_ended_ || options_.read_client_after_exit;
  return handler_wants && client_open_ && still_read && to_input_.empty();
}

void Relay::Flush() {
  if (auto st = stream_.FlushNow(); !st) {
    for (Output& o : outputs_) o.client_ok = false;
    ClientEnded(st.error());
  }
}

void Relay::ClientEnded(const Error& error) {
  client_open_ = false;
  if (client_end_told_) return;
  client_end_told_ = true;
  handler_.OnClientEnd(*this, error);
}

bool Relay::Finished() const {
  if (!child_ended_) return false;
  return std::none_of(outputs_.begin(), outputs_.end(), [](const Output& o) { return o.open && o.counts; });
}

void Relay::RunTimers(net::Clock::time_point now) {
  if (kill_at_ && now >= *kill_at_) {
    kill_at_.reset();
    if (!child_ended_) (void)child_.SignalGroup(SIGKILL);
  }
  // Kept bytes that outlive the write deadline end the client (FlushNow says so).
  if (auto backlog = stream_.WriteBacklog(); backlog && now >= *backlog) Flush();
  if (child_ended_ && drain_until_ && now >= *drain_until_) {
    drain_until_.reset();
    if (!Finished()) {
      if (options_.kill_group_after_drain) (void)child_.SignalGroup(SIGKILL);
      CloseOutputs();
    }
  }
  const bool outputs_ended =
      std::none_of(outputs_.begin(), outputs_.end(), [](const Output& o) { return o.open && o.counts; });
  if (!child_ended_ && outputs_ended && options_.orphan_grace) {
    if (!orphan_until_) orphan_until_ = now + std::chrono::duration_cast<net::Clock::duration>(*options_.orphan_grace);
    if (orphan_step_ < 2 && now >= *orphan_until_) {
      if (orphan_step_ == 0) {
        CloseOutputs();
        orphan_until_ = now + std::chrono::duration_cast<net::Clock::duration>(*options_.orphan_grace);
      } else {
        handler_.OnKillingOrphan(*this);
        (void)child_.SignalGroup(SIGKILL);
      }
      ++orphan_step_;
    }
  }
  if (const auto t = handler_.NextTimer(); t != net::Clock::time_point{} && now >= t) handler_.OnTimer(*this, now);
}

net::Clock::time_point Relay::NextDeadline(net::Clock::time_point now, bool want) const {
  net::Clock::time_point wake{};
  auto earliest = [&](net::Clock::time_point t) {
    if (t != net::Clock::time_point{} && (wake == net::Clock::time_point{} || t < wake)) wake = t;
  };
  if (want) earliest(idle_.Deadline());
  if (auto backlog = stream_.WriteBacklog()) earliest(*backlog);
  if (kill_at_ && !child_ended_) earliest(*kill_at_);
  if (child_ended_ && drain_until_) earliest(*drain_until_);
  if (orphan_until_ && orphan_step_ < 2 && !child_ended_) earliest(*orphan_until_);
  earliest(handler_.NextTimer());
  if (!rested_) earliest(quiet_since_ + kRestAfter);
  (void)now;
  return wake;
}

void Relay::ReadOutput(size_t index) {
  Output& o = outputs_[index];
  std::span<uint8_t> buf = OutBuffer();
  buf = buf.first(std::min(buf.size(), o.max_read != 0 ? o.max_read : coalesced_));
  size_t got = 0;
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(o.fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      // A small read (a key's echo, a prompt) goes out at once; a large one takes what else is ready.
      if (got >= kBulkRead && got < buf.size()) continue;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // End of file, or EIO: a terminal whose programs have all let go of it.
    if (n < 0 && errno != EIO) log::Printf("Error reading a program's output: %s", ErrnoError("read", errno).Message());
    ended = true;
    break;
  }
  if (got > 0) {
    if (options_.output_is_activity && client_open_) (void)idle_.Touch(net::Clock::now());
    if (o.client_ok &&
        !handler_.OnOutput(*this, index, std::string_view(reinterpret_cast<const char*>(buf.data()), got)))
      o.client_ok = false;
  }
  if (ended && o.open) {
    CloseOutput(index);
    handler_.OnOutputEnd(*this, index);
  }
}

void Relay::ReadClient() {
  std::span<uint8_t> buf = InBuffer();
  auto n = stream_.ReadNow(buf);
  if (!n) {
    // A timeout is only a chunk that has not fully arrived; it is read once it has.
    if (n.error().Is(ErrorKind::kTimeout)) return;
    ClientEnded(n.error());
    return;
  }
  handler_.OnInput(*this, std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
}

void Relay::Deliver(std::string_view bytes) {
  if (input_fd_ < 0 || input_closing_ || bytes.empty()) return;
  to_input_.append(bytes);
  FlushInput();
}

void Relay::FlushInput() {
  while (!to_input_.empty() && input_fd_ >= 0) {
    const ssize_t n = ::write(input_fd_, to_input_.data(), to_input_.size());
    if (n > 0) {
      to_input_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;  // full: the poll waits for room
    DropInput();                           // the program's side has gone
    return;
  }
  if (to_input_.empty() && input_closing_ && input_fd_ >= 0) DropInput();
}

void Relay::DropInput() {
  std::string().swap(to_input_);
  if (input_fd_ < 0) return;
  // A terminal's input is its output's descriptor too: that stays until the output ends.
  const bool shared = std::any_of(outputs_.begin(), outputs_.end(),
                                  [&](const Output& o) { return o.open && o.fd == input_fd_; });
  if (shared) return;
  input_fd_ = -1;
  if (close_input_) std::exchange(close_input_, nullptr)();
}

void Relay::CloseInput() {
  input_closing_ = true;
  if (to_input_.empty()) DropInput();
}

void Relay::CloseOutput(size_t index) {
  Output& o = outputs_[index];
  if (!o.open) return;
  o.open = false;
  if (o.fd == input_fd_) {
    // The terminal is gone: input that it never took goes with it.
    input_fd_ = -1;
    to_input_.clear();
  }
  if (o.close) std::exchange(o.close, nullptr)();
}

void Relay::CloseOutputs() {
  for (size_t i = 0; i < outputs_.size(); ++i)
    if (outputs_[i].open && outputs_[i].counts) {
      CloseOutput(i);
      handler_.OnOutputEnd(*this, i);
    }
}

void Relay::HangUp() {
  if (hung_up_) return;
  hung_up_ = true;
  (void)child_.SignalGroup(SIGHUP);
  (void)child_.SignalGroup(SIGCONT);
  KillAt(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(options_.hangup_grace));
}

void Relay::KillAt(net::Clock::time_point at) {
  if (!kill_at_ || at < *kill_at_) kill_at_ = at;
}

void Relay::ChildHasEnded(net::Clock::time_point now) {
  if (child_ended_) return;
  child_ended_ = true;
  kill_at_.reset();
  drain_until_ = now + std::chrono::duration_cast<net::Clock::duration>(options_.exit_drain);
  if (hung_up_ && options_.kill_group_at_hung_up_exit) (void)child_.SignalGroup(SIGKILL);
  handler_.OnExit(*this);
}

void Relay::Rest() {
  rested_ = true;
  out_storage_.reset();
  in_storage_.reset();
  std::string().swap(to_input_);
  handler_.OnRest();
  stream_.ReleaseIdleMemory();
  idle_memory::Release();
}

// Buffers made when traffic comes (not zero-filled: a read touches only the pages it fills).
std::span<uint8_t> Relay::OutBuffer() {
  if (out_size_ == 0) {
    coalesced_ = channel::CoalescedReadSize(stream_, kOutputLimit);
    out_size_ = coalesced_;
    for (const Output& o : outputs_) out_size_ = std::max(out_size_, o.max_read);
  }
  if (!out_storage_) out_storage_ = std::make_unique_for_overwrite<uint8_t[]>(out_size_);
  return {out_storage_.get(), out_size_};
}

std::span<uint8_t> Relay::InBuffer() {
  if (!in_storage_) in_storage_ = std::make_unique_for_overwrite<uint8_t[]>(options_.client_read_size);
  return {in_storage_.get(), options_.client_read_size};
}

}  // namespace nurv::shell::exec
