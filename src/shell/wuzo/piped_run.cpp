#include "shell/wuzo/piped_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "shell/exec/child.h"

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

exec::ChildSpec ChildSpecOf(const Program& program, bool input) {
  return exec::ChildSpec{.path = program.path,
                         .argv = program.argv,
                         .env = program.env,
                         .dir = program.dir,
                         .in = input ? exec::Stdio::kPipe : exec::Stdio::kNull,
                         .out = exec::Stdio::kPipe,
                         .err = exec::Stdio::kPipe,
                         .run_as = program.run_as};
}

// One read of the client while the program runs: without a terminal, its bytes are the program's input
// (the end of the client's input closes it); with one, Ctrl+C interrupts and other bytes are typeahead.
void TakeClientBytes(std::string_view data, exec::Child& child, RunIo& io, const WuzoOptions& options,
                     std::optional<Clock::time_point>& kill_at) {
  if (io.plain) {
    if (child.in() && !data.empty() && !FeedInput(child.in().get(), data, child.ExitFd())) child.in().reset();
    if (io.eof != nullptr && io.eof->exchange(false)) child.in().reset();
    return;
  }
  size_t cut = data.rfind('\x03');
  if (cut != std::string_view::npos) {
    // As a terminal does on an interrupt, what was typed before it is thrown away.
    data.remove_prefix(cut + 1);
    (void)child.SignalGroup(SIGINT);
    if (!kill_at) kill_at = Clock::now() + options.interrupt_grace;
  }
  if (io.typeahead.size() + data.size() <= io.typeahead_limit) io.typeahead.append(data);
}

Result<RunEnd> RunPiped(const Program& program, RunIo& io, const WuzoOptions& options) {
  if (!io.plain) io.writer.Write("\r\x1b[2K");
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail(Error::Wrap("failed to create stdout pipe", ErrnoError("eventfd", errno)));
  auto spawned = exec::Child::Spawn(ChildSpecOf(program, io.plain));
  if (!spawned) return Wrap("failed to start command", spawned.error());
  exec::Child& child = **spawned;
  if (child.in()) ::fcntl(child.in().get(), F_SETFL, ::fcntl(child.in().get(), F_GETFL) | O_NONBLOCK);
  channel::StreamSession& stream = io.stream;

  std::atomic<bool> ended_nl{true};
  RunEnd end;
  {
    Relay out_relay(child.out().get(), stop.get(), io.writer, ended_nl, "stdout");
    Relay err_relay(child.err().get(), stop.get(), io.writer, ended_nl, "stderr", io.plain);
    ExitWatch watch(child, stream, stop.get());

    std::optional<Clock::time_point> kill_at;
    uint8_t buf[4096];
    while (!child.Ended()) {
      if (kill_at && Clock::now() >= *kill_at) {
        (void)child.SignalGroup(SIGKILL);
        kill_at.reset();
      }
      stream.SetReadDeadline(Clock::now() + options.poll_interval);
      if (child.Ended()) break;
      auto n = stream.Read(buf);
      stream.SetReadDeadline({});
      if (!n) {
        if (n.error().Is(ErrorKind::kTimeout)) continue;
        end.client_gone = true;
        break;
      }
      TakeClientBytes(std::string_view(reinterpret_cast<const char*>(buf), *n), child, io, options, kill_at);
    }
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
    ::eventfd_write(stop.get(), 1);
    out_relay.Join();
    err_relay.Join();
    if (!st.Exited() || st.Code() != 0) log::Printf("Command completed with error: %s", st.String());
    end.status = st.ShellStatus();
  }
  if (!ended_nl.load() && !io.plain) io.writer.Write("\r\n");
  return end;
}

}  // namespace nurv::shell::wuzo
