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

}  // namespace

int RunPipedCommand(channel::StreamSession& stream, const PipedCommand& cmd) {
  auto child = Spawn(cmd);
  if (!child) {
    const std::string text = "Error starting command: " + child.error().Message() + "\r\n";
    (void)stream.WriteControl(channel::ControlType::kStderr, AsSpan(text));
    return 127;
  }
  const pid_t pid = child->pid;
  SharedFd in(child->in), out(child->out), err(child->err);
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int64_t> last_activity{net::Clock::now().time_since_epoch().count()};
  auto touch = [&] { last_activity.store(net::Clock::now().time_since_epoch().count()); };

  std::mutex mu;
  std::condition_variable cv;
  int pipes_open = 2;  // guarded by mu

  auto pipe_relay = [&](SharedFd& fd, bool is_err) {
    // Output in whole chunks' worth; standard error goes out as records of its own size.
    std::vector<uint8_t> buf(is_err ? kPipeBuffer : channel::CoalescedReadSize(stream, kPipeBuffer));
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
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
      const bool sent = is_err ? stream.WriteControl(channel::ControlType::kStderr, piece).has_value()
                               : stream.Write(piece).has_value();
      if (!sent) break;
      touch();
    }
    fd.Close();
    std::lock_guard lock(mu);
    --pipes_open;
    cv.notify_all();
  };

  std::atomic<bool> client_gone{false};
  std::jthread out_relay([&] { pipe_relay(out, false); });
  std::jthread err_relay([&] { pipe_relay(err, true); });
  std::jthread input_relay([&] {
    bool eof = false, late_data_logged = false;
    stream.SetControlHandler([&](uint8_t type, std::span<const uint8_t>) {
      if (type != static_cast<uint8_t>(channel::ControlType::kEof)) return;
      if (eof) {
        log::Printf("[SHELL] Repeated EOF from %s ignored", cmd.client);
        return;
      }
      eof = true;
      in.Close();
    });
    std::vector<uint8_t> buf(kPipeBuffer);
    for (;;) {
      stream.SetReadDeadline(cmd.idle_timeout > 0ns ? net::Clock::now() + cmd.idle_timeout
                                                    : net::Clock::time_point{});
      auto n = stream.Read(buf);
      if (!n) {
        if (n.error().Is(ErrorKind::kTimeout)) {
          const auto idle =
              net::Clock::now() - net::Clock::time_point(net::Clock::duration(last_activity.load()));
          if (idle < cmd.idle_timeout) continue;
          log::Printf("[TIMEOUT] Command of %s (%s) ended after %s of inactivity", cmd.username, cmd.client,
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) + "s");
          const std::string text = "Session terminated due to inactivity\r\n";
          (void)stream.WriteControl(channel::ControlType::kStderr, AsSpan(text));
        } else if (!n.error().Is(ErrorKind::kClosed)) {
          log::Printf("[SHELL] Client %s went away while its command ran: %s", cmd.client,
                      n.error().Message());
        }
        if (!n.error().Is(ErrorKind::kClosed)) client_gone.store(true);
        break;
      }
      touch();
      if (*n == 0) continue;
      if (eof) {
        if (!late_data_logged) log::Printf("[SHELL] Data after EOF from %s dropped", cmd.client);
        late_data_logged = true;
        continue;
      }
      if (in.get() >= 0 && !file::WriteAll(in.get(), std::span(buf.data(), *n), "write", stop_fd)) in.Close();
    }
    stream.SetControlHandler({});
    in.Close();
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  // The command ends, or the client goes (then its whole group is ended).
  int raw = 0;
  auto end_group = [&] {
    ::kill(-pid, SIGHUP);
    ::kill(-pid, SIGCONT);
    for (int i = 0; i < 20; ++i) {
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        ::kill(-pid, SIGKILL);  // what it left behind in its group
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid, SIGKILL);
    return false;
  };
  bool reaped = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    std::unique_lock lock(mu);
    if (client_gone.load()) break;
    cv.wait_for(lock, 50ms);
  }
  if (!reaped) {
    log::Printf("[SHELL] Ending the command's process group for %s (%s)", cmd.username, cmd.client);
    if (!end_group()) ::waitpid(pid, &raw, 0);
  }
  {
    // Output already in the pipes still goes out; something the command left running that keeps them
    // open gets the grace, then its group is ended.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, cmd.exit_grace, [&] { return pipes_open == 0; })) {
      lock.unlock();
      ::kill(-pid, SIGKILL);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(stop_fd, &one, sizeof one);
    }
  }
  out_relay.join();
  err_relay.join();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd, &one, sizeof one);
  stream.Close();  // releases the input task
  input_relay.join();
  ::close(stop_fd);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
}

}  // namespace nurv::shell::bash
