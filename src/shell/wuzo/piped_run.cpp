#include "shell/wuzo/piped_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/log.h"
#include "shell/pty/pty.h"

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
      if (n < 0 && errno == EINTR) continue;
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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<RunEnd> RunPiped(const Program& program, RunIo& io, const WuzoOptions& options) {
  if (!io.plain) io.writer.Write("\r\x1b[2K");
  Fd out, err, stop;
  stop.fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop.fd < 0) return Fail(Error::Wrap("failed to create stdout pipe", ErrnoError("eventfd", errno)));
  auto spawned = ChildProcess::Spawn(program, &out.fd, &err.fd);
  if (!spawned) return Wrap("failed to start command", spawned.error());
  ChildProcess& child = **spawned;
  // A read of the client that is waiting when the program ends is cut short, so the prompt returns at
  // once rather than at the next poll.
  channel::StreamSession& stream = io.stream;
  child.OnExit([&stream] { stream.SetReadDeadline(Clock::now()); });

  std::atomic<bool> ended_nl{true};
  RunEnd end;
  {
    Relay out_relay(out.fd, stop.fd, io.writer, ended_nl, "stdout");
    Relay err_relay(err.fd, stop.fd, io.writer, ended_nl, "stderr", io.plain);

    std::optional<Clock::time_point> kill_at;
    uint8_t buf[4096];
    while (!child.Exited()) {
      if (kill_at && Clock::now() >= *kill_at) {
        child.SignalGroup(SIGKILL);
        kill_at.reset();
      }
      stream.SetReadDeadline(Clock::now() + options.poll_interval);
      if (child.Exited()) break;
      auto n = stream.Read(buf);
      stream.SetReadDeadline({});
      if (!n) {
        if (n.error().Is(ErrorKind::kTimeout)) continue;
        end.client_gone = true;
        break;
      }
      if (io.plain) continue;
      std::string_view data(reinterpret_cast<const char*>(buf), *n);
      size_t cut = data.rfind('\x03');
      if (cut != std::string_view::npos) {
        // As a terminal does on an interrupt, what was typed before it is thrown away.
        data.remove_prefix(cut + 1);
        child.SignalGroup(SIGINT);
        if (!kill_at) kill_at = Clock::now() + options.interrupt_grace;
      }
      if (io.typeahead.size() + data.size() <= io.typeahead_limit) io.typeahead.append(data);
    }
    if (end.client_gone || io.writer.Broken()) {
      end.client_gone = true;
      child.SignalGroup(SIGHUP);
      if (!child.WaitFor(options.hangup_grace)) child.SignalGroup(SIGKILL);
    }
    int status = child.Reap();
    // Output still in the pipes arrives now; something the program left running that keeps a pipe open
    // does not hold the shell for longer than the drain time.
    auto drain_end = Clock::now() + options.piped_drain;
    while (!(out_relay.Done() && err_relay.Done()) && Clock::now() < drain_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t one = 1;
    if (::write(stop.fd, &one, sizeof one) < 0) {
    }
    out_relay.Join();
    err_relay.Join();
    pty::ExitStatus st{status};
    if (!st.Exited() || st.Code() != 0) log::Printf("Command completed with error: %s", st.String());
    end.status = st.Signaled() ? 128 + st.TermSignal() : st.Exited() ? st.Code() : 1;
  }
  if (!ended_nl.load() && !io.plain) io.writer.Write("\r\n");
  return end;
}

}  // namespace nurv::shell::wuzo
