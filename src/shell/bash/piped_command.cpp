#include "shell/bash/piped_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"
#include "shell/exec/child.h"
#include "shell/session_policy.h"

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPipeBuffer = 65536;

std::span<const uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<std::unique_ptr<exec::Child>> Spawn(const PipedCommand& cmd) {
  return exec::Child::Spawn(exec::ChildSpec{.path = cmd.path,
                                            .argv = cmd.argv,
                                            .env = cmd.env,
                                            .dir = cmd.dir,
                                            .in = exec::Stdio::kPipe,
                                            .out = exec::Stdio::kPipe,
                                            .err = exec::Stdio::kPipe,
                                            .fd3 = cmd.fd3,
                                            .run_as = cmd.run_as});
}

// One run of a piped command: its output and error pipes relayed to the stream and the stream to its
// input, each by a task of its own, while the caller's task waits for the command to end or the client
// to go.
class PipedRun {
 public:
  PipedRun(channel::StreamSession& stream, const PipedCommand& cmd, exec::Child& child)
      : stream_(stream),
        cmd_(cmd),
        child_(child),
        in_(std::move(child.in())),
        out_(std::move(child.out())),
        err_(std::move(child.err())),
        stop_fd_(stop_.fd()) {
    ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
  }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // The command's exit status as a shell reports it.
  int Run() {
    std::jthread out_relay([this] { PipeRelay(out_, false); });
    std::jthread err_relay([this] { PipeRelay(err_, true); });
    std::jthread input_relay([this] { InputRelay(); });
    if (!WaitForExitOrClient()) {
      log::Printf("[SHELL] Ending the command's process group for %s (%s)", cmd_.username, cmd_.client);
      EndGroup();
    }
    DrainPipes();
    const exec::ExitStatus status = child_.Wait();
    out_relay.join();
    err_relay.join();
    Stop();
    stream_.Close();  // releases the input task
    input_relay.join();
    return status.ShellStatus();
  }

 private:
  void Touch() { last_activity_.store(net::Clock::now().time_since_epoch().count()); }
  void Stop() { stop_.Signal(); }

  void PipeRelay(AtomicFd& fd, bool is_err) {
    // Output in whole chunks' worth; standard error goes out as records of its own size.
    std::vector<uint8_t> buf(is_err ? kPipeBuffer : channel::CoalescedReadSize(stream_, kPipeBuffer));
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(n));
      // A client that does not read holds this write, and with it the command, at the pipe's size.
      const bool sent = is_err ? stream_.WriteControl(channel::ControlType::kStderr, piece).has_value()
                               : stream_.Write(piece).has_value();
      if (!sent) break;
      Touch();
    }
    fd.Close();
    std::lock_guard lock(mu_);
    --pipes_open_;
    cv_.notify_all();
  }

  // Whether a failed read of the stream is an idle timeout still within the allowed time (then the
  // read goes on); otherwise the read ends, said in the log and to the client where that applies.
  bool StillWithinIdle(const Error& e) {
    if (e.Is(ErrorKind::kTimeout)) {
      const auto idle =
          net::Clock::now() - net::Clock::time_point(net::Clock::duration(last_activity_.load()));
      if (idle < cmd_.idle_timeout) return true;
      log::Printf("[TIMEOUT] Command of %s (%s) ended after %s of inactivity", cmd_.username, cmd_.client,
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) + "s");
      const std::string text = "Session terminated due to inactivity\r\n";
      (void)stream_.WriteControl(channel::ControlType::kStderr, AsSpan(text));
    } else if (!e.Is(ErrorKind::kClosed)) {
      log::Printf("[SHELL] Client %s went away while its command ran: %s", cmd_.client, e.Message());
    }
    if (!e.Is(ErrorKind::kClosed)) client_gone_.store(true);
    return false;
  }

  void InputRelay() {
    bool eof = false, late_data_logged = false;
    ClientEvents events("[SHELL]", cmd_.client, {.eof = [&] {
                                                   eof = true;
                                                   in_.Close();
                                                 }});
    stream_.SetControlHandler(
        [&events](uint8_t type, std::span<const uint8_t> body) { events.OnControl(type, body); });
    std::vector<uint8_t> buf(kPipeBuffer);
    for (;;) {
      stream_.SetReadDeadline(cmd_.idle_timeout > 0ns ? net::Clock::now() + cmd_.idle_timeout
                                                      : net::Clock::time_point{});
      auto n = stream_.Read(buf);
      if (!n) {
        if (StillWithinIdle(n.error())) continue;
        break;
      }
      Touch();
      if (*n == 0) continue;
      if (eof) {
        if (!late_data_logged) log::Printf("[SHELL] Data after EOF from %s dropped", cmd_.client);
        late_data_logged = true;
        continue;
      }
      if (in_.get() >= 0 && !file::WriteAll(in_.get(), std::span(buf.data(), *n), "write", stop_fd_))
        in_.Close();
    }
    stream_.SetControlHandler({});
    in_.Close();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // True when the command ended, false when the client went first.
  bool WaitForExitOrClient() {
    for (;;) {
      if (child_.Ended()) return true;
      std::unique_lock lock(mu_);
      if (client_gone_.load()) return false;
      cv_.wait_for(lock, 50ms);
    }
  }

  // Ends the command's whole group: a hang-up, then SIGKILL a second later at the latest (and at once
  // for what the command left behind in its group once it has ended).
  void EndGroup() {
    (void)child_.SignalGroup(SIGHUP);
    (void)child_.SignalGroup(SIGCONT);
    (void)child_.AwaitEnd(1s);
    (void)child_.SignalGroup(SIGKILL);
  }

  // Output already in the pipes still goes out; something the command left running that keeps them
  // open gets the grace, then its group is ended.
  void DrainPipes() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, cmd_.exit_grace, [&] { return pipes_open_ == 0; })) {
      lock.unlock();
      (void)child_.SignalGroup(SIGKILL);
      Stop();
    }
  }

  channel::StreamSession& stream_;
  const PipedCommand& cmd_;
  exec::Child& child_;  // unreaped until Run's end, so its group id stays ours
  AtomicFd in_, out_, err_;
  WakeEvent stop_;      // signalled once to end every relay
  const int stop_fd_;  // stop_'s descriptor
  std::atomic<int64_t> last_activity_{net::Clock::now().time_since_epoch().count()};
  std::atomic<bool> client_gone_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int pipes_open_ = 2;  // guarded by mu_
};

}  // namespace

int RunPipedCommand(channel::StreamSession& stream, const PipedCommand& cmd) {
  auto child = Spawn(cmd);
  if (!child) {
    const std::string text = "Error starting command: " + child.error().Message() + "\r\n";
    (void)stream.WriteControl(channel::ControlType::kStderr, AsSpan(text));
    return 127;
  }
  PipedRun run(stream, cmd, **child);
  return run.Run();
}

}  // namespace nurv::shell::bash
