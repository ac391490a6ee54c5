#include "shell/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "shell/pty/spawn_attr.h"

namespace nurv::shell::pty {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Resolves a program name without "/" through the parent's PATH, as a shell would; paths with "/" are
// used as they are.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return name;  // execve reports the failure
}

// Opens a new pseudo-terminal pair, both ends close-on-exec.
Status OpenPair(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError("open pty", errno));
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    int err = errno;
    CloseFd(master);
    return Fail(ErrnoError("unlock pty", err));
  }
  slave = -1;
#ifdef TIOCGPTPEER
  slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
  if (slave < 0) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
      int err = errno;
      CloseFd(master);
      return Fail(ErrnoError("pty name", err));
    }
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      int err = errno;
      CloseFd(master);
      return Fail(ErrnoError(std::string("open ") + name, err));
    }
  }
  return Ok();
}

// posix_spawn gives the errno of whichever step failed, not the step: a directory the program cannot
// enter is told apart here so the message names what the user can fix.
Error SpawnError(const SpawnOptions& options, const std::string& path, int rc) {
  if (!options.dir.empty()) {
    struct stat st {};
    int dir_err = 0;
    if (::stat(options.dir.c_str(), &st) != 0)
      dir_err = errno;
    else if (!S_ISDIR(st.st_mode))
      dir_err = ENOTDIR;
    else if (::access(options.dir.c_str(), X_OK) != 0)
      dir_err = errno;
    if (dir_err != 0) return ErrnoError("chdir " + options.dir, dir_err);
  }
  return ErrnoError("fork/exec " + path, rc);
}

}  // namespace

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry(*it);
    std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

bool ExitStatus::Exited() const { return WIFEXITED(raw); }
int ExitStatus::Code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::Signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::TermSignal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
std::string ExitStatus::String() const {
  if (Exited()) return "exit status " + std::to_string(Code());
  if (Signaled()) {
    std::string name = ::strsignal(TermSignal());
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "status " + std::to_string(raw);
}

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& options) {
  if (options.path.empty()) return Fail("spawn: no program given");
  // posix_spawn rather than fork: the server is threaded and large, and copying its page tables for
  // every login only to exec at once is most of the cost of starting a session.
  const std::string path = LookPath(options.path);
  std::vector<std::string> argv =
      options.argv.empty() ? std::vector<std::string>{options.path} : options.argv;
  std::vector<std::string> env = DedupEnv(options.env);
  std::vector<char*> argvp, envp;
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Process> p(new Process());
  int slave = -1;
  if (auto st = OpenPair(p->master_, slave); !st) return Fail(st.error());
  struct winsize ws {};
  ws.ws_row = options.size.rows;
  ws.ws_col = options.size.cols;
  ::ioctl(p->master_, TIOCSWINSZ, &ws);
  // The child opens the terminal again after setsid: a session leader without a controlling terminal
  // that opens one without O_NOCTTY acquires it, which is what TIOCSCTTY after fork would do. The
  // name comes from our own descriptor, so it is the very terminal even if /dev/pts is not ours.
  const std::string slave_name = "/proc/self/fd/" + std::to_string(slave);
  char pts_name[128] = {};
  const bool have_proc = slave > 2 && ::access(slave_name.c_str(), F_OK) == 0;
  if (!have_proc && ::ptsname_r(p->master_, pts_name, sizeof pts_name) != 0) {
    int err = errno;
    ::close(slave);
    return Fail(ErrnoError("pty name", err));
  }
  p->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->exit_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_ < 0 || p->exit_event_ < 0) {
    int err = errno;
    ::close(slave);
    return Fail(ErrnoError("eventfd", err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, have_proc ? slave_name.c_str() : pts_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  pty::ChildSpawnAttr attr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, attr.get(), argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  if (rc != 0) return Fail(SpawnError(options, path, rc));

  p->pid_ = pid;
  int flags = ::fcntl(p->master_, F_GETFL);
  if (flags >= 0) ::fcntl(p->master_, F_SETFL, flags | O_NONBLOCK);

  p->StartReaper();
  return p;
}

void Process::StartReaper() {
  reaper_ = std::jthread([this] {
    // Wait without reaping first: while the child is a zombie its pid (and group id) cannot be reused,
    // so SignalGroup, which checks exit_ under exit_mu_, never signals a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(exit_mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = ExitStatus{status};
    exit_cv_.notify_all();
    ::eventfd_write(exit_event_, 1);
  });
}

Process::~Process() {
  CloseTerminal();
  if (pid_ > 0 && !WaitFor(std::chrono::milliseconds(0))) {
    (void)SignalGroup(SIGKILL);  // the wait below reaps it either way
    Wait();
  }
  // reaper_ joins on destruction (it ends once the child is reaped).
  if (reaper_.joinable()) reaper_.join();
  CloseFd(wake_);
  CloseFd(exit_event_);
}

Status Process::Ready(short events) {
  for (;;) {
    if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
    struct pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll pty", errno));
    }
    if (fds[1].revents != 0) return Fail("pty closed", ErrorKind::kClosed);
    if (fds[0].revents != 0) return Ok();
  }
}

Result<size_t> Process::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::shared_lock lock(fd_mu_);
  for (;;) {
    if (auto st = Ready(POLLIN); !st) return Fail(st.error());
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return TopUp(buf, static_cast<size_t>(n));
    if (n == 0) return Fail("read pty: end of file", ErrorKind::kEndOfStream);
    if (errno == EAGAIN || errno == EINTR) continue;
    // Linux reports a terminal whose other side has been closed by every holder as EIO.
    if (errno == EIO) return Fail("read pty: end of file", ErrorKind::kEndOfStream);
    return Fail(ErrnoError("read pty", errno));
  }
}

size_t Process::TopUp(std::span<uint8_t> buf, size_t got) {
  // A large read means a program is writing in bulk: what else is already there joins it (the
  // controller does not block), so the output leaves in fewer, fuller writes. A small read (a key's
  // echo, a prompt) returns at once, with no extra system call.
  while (got >= kBulkRead && got < buf.size()) {
    ssize_t n = ::read(master_, buf.data() + got, buf.size() - got);
    if (n <= 0) break;  // nothing more yet, or an end that the next Read reports
    got += static_cast<size_t>(n);
  }
  return got;
}

Status Process::Write(std::span<const uint8_t> data) {
  std::shared_lock lock(fd_mu_);
  while (!data.empty()) {
    if (auto st = Ready(POLLOUT); !st) return st;
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // EIO, like a write that takes nothing, means the program's side of the terminal is gone.
    if (n == 0 || errno == EIO) return Fail("write pty: input/output error", ErrorKind::kEndOfStream);
    return Fail(ErrnoError("write pty", errno));
  }
  return Ok();
}

Result<size_t> Process::ReadNow(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  for (;;) {
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return TopUp(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno == EIO)) return Fail("read pty: end of file", ErrorKind::kEndOfStream);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return Fail(ErrnoError("read pty", errno));
  }
}

Result<size_t> Process::WriteNow(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  for (;;) {
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    if (errno == EIO) return Fail("write pty: input/output error", ErrorKind::kEndOfStream);
    return Fail(ErrnoError("write pty", errno));
  }
}

Status Process::SetSize(WindowSize size) {
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) < 0) return Fail(ErrnoError("set window size", errno));
  return Ok();
}

Result<WindowSize> Process::GetSize() {
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  struct winsize ws {};
  if (::ioctl(master_, TIOCGWINSZ, &ws) < 0) return Fail(ErrnoError("get window size", errno));
  return WindowSize{ws.ws_row, ws.ws_col};
}

void Process::CloseTerminal() {
  if (closing_.exchange(true)) return;
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
  std::unique_lock lock(fd_mu_);
  CloseFd(master_);
}

bool Process::TerminalClosed() const { return closing_.load(); }

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(exit_mu_);
  if (exit_) return Fail("process already finished");
  if (::kill(-pid_, sig) < 0) return Fail(ErrnoError("kill", errno));
  return Ok();
}

Status Process::SignalForeground(int sig) {
  pid_t fg;
  {
    std::shared_lock lock(fd_mu_);
    if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
    fg = ::tcgetpgrp(master_);
    if (fg < 0) return Fail(ErrnoError("foreground group", errno));
  }
  if (::kill(-fg, sig) < 0) return Fail(ErrnoError("kill", errno));
  return Ok();
}

Result<pid_t> Process::ForegroundGroup() {
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  pid_t fg = ::tcgetpgrp(master_);
  if (fg < 0) return Fail(ErrnoError("foreground group", errno));
  return fg;
}

Result<bool> Process::CanonicalInput() {
  std::shared_lock lock(fd_mu_);
  if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
  struct termios t {};
  if (::tcgetattr(master_, &t) != 0) return Fail(ErrnoError("terminal modes", errno));
  return (t.c_lflag & ICANON) != 0;
}

std::optional<ExitStatus> Process::Exited() const {
  std::lock_guard lock(exit_mu_);
  return exit_;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(exit_mu_);
  exit_cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
  return exit_;
}

ExitStatus Process::Wait() {
  std::unique_lock lock(exit_mu_);
  exit_cv_.wait(lock, [&] { return exit_.has_value(); });
  return *exit_;
}

}  // namespace nurv::shell::pty
