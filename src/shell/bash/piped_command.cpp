#include "shell/bash/piped_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPipeBuffer = 65536;

// Closes a descriptor once, whichever task gets there first.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd() { Close(); }
  int get() const { return fd_.load(); }
  void Close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

std::span<const uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends
};

Result<Child> Spawn(const PipedCommand& cmd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return Fail(ErrnoError("pipe", errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Fail(ErrnoError("pipe", errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Fail(ErrnoError("fork/exec " + cmd.path, rc));
  }
  return Child{pid, in[1], out[0], err[0]};
}

// One run of a piped command: its output and error pipes relayed to the stream and the stream to its
// input, each by a task of its own, while the caller's task waits for the command to end or the client
// to go.
class PipedRun {
 public:
  PipedRun(channel::StreamSession& stream, const PipedCommand& cmd, const Child& child)
      : stream_(stream),
        cmd_(cmd),
        pid_(child.pid),
        in_(child.in),
        out_(child.out),
        err_(child.err),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
  }
  ~PipedRun() { ::close(stop_fd_); }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // The command's exit status as a shell reports it.
  int Run() {
    std::jthread out_relay([this] { PipeRelay(out_, false); });
    std::jthread err_relay([this] { PipeRelay(err_, true); });
    std::jthread input_relay([this] { InputRelay(); });
    int raw = 0;
    if (!WaitForExitOrClient(raw)) {
      log::Printf("[SHELL] Ending the command's process group for %s (%s)", cmd_.username, cmd_.client);
      if (!EndGroup(raw)) ::waitpid(pid_, &raw, 0);
    }
    DrainPipes();
    out_relay.join();
    err_relay.join();
    Stop();
    stream_.Close();  // releases the input task
    input_relay.join();
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  }

 private:
  void Touch() { last_activity_.store(net::Clock::now().time_since_epoch().count()); }
  void Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
  }

  void PipeRelay(SharedFd& fd, bool is_err) {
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
    stream_.SetControlHandler([&](uint8_t type, std::span<const uint8_t>) {
      if (type != static_cast<uint8_t>(channel::ControlType::kEof)) return;
      if (eof) {
        log::Printf("[SHELL] Repeated EOF from %s ignored", cmd_.client);
        return;
      }
      eof = true;
      in_.Close();
    });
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

  // True when the command ended (raw holds its status), false when the client went first.
  bool WaitForExitOrClient(int& raw) {
    for (;;) {
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) return true;
      std::unique_lock lock(mu_);
      if (client_gone_.load()) return false;
      cv_.wait_for(lock, 50ms);
    }
  }

  // Ends the command's whole group; true when the command was reaped within a second.
  bool EndGroup(int& raw) {
    ::kill(-pid_, SIGHUP);
    ::kill(-pid_, SIGCONT);
    for (int i = 0; i < 20; ++i) {
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // what it left behind in its group
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    return false;
  }

  // Output already in the pipes still goes out; something the command left running that keeps them
  // open gets the grace, then its group is ended.
  void DrainPipes() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, cmd_.exit_grace, [&] { return pipes_open_ == 0; })) {
      lock.unlock();
      ::kill(-pid_, SIGKILL);
      Stop();
    }
  }

  channel::StreamSession& stream_;
  const PipedCommand& cmd_;
  const pid_t pid_;
  SharedFd in_, out_, err_;
  const int stop_fd_;  // written once to end every relay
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
  PipedRun run(stream, cmd, *child);
  return run.Run();
}

}  // namespace nurv::shell::bash
