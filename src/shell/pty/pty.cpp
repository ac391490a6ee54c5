#include "shell/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "shell/exec/look_path.h"

namespace nurv::shell::pty {
namespace {

// The server's PATH, by the helper-program rule; a name not found there is left to the exec to report.
std::string ProgramPath(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  auto found = exec::LookPath(name, exec::SearchRule::kHelperProgram,
                              path_env ? path_env : exec::kDefaultTrustedPath);
  return found ? *found : name;
}

// Opens a new pseudo-terminal pair, both ends close-on-exec; name gets the follower's device name.
Status OpenPair(UniqueFd& master, UniqueFd& slave, std::string& name) {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Fail(ErrnoError("open pty", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return Fail(ErrnoError("unlock pty", errno));
  char buf[128];
  if (::ptsname_r(master.get(), buf, sizeof buf) != 0) return Fail(ErrnoError("pty name", errno));
  name = buf;
#ifdef TIOCGPTPEER
  slave.reset(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!slave) {
    auto opened = OpenFd(buf, O_RDWR | O_NOCTTY);
    if (!opened) return Fail(opened.error());
    slave = std::move(*opened);
  }
  return Ok();
}

}  // namespace

Result<TerminalPair> OpenTerminal(WindowSize size) {
  TerminalPair t;
  if (auto st = OpenPair(t.controller, t.follower, t.name); !st) return Fail(st.error());
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(t.controller.get(), TIOCSWINSZ, &ws);
  return t;
}

Result<std::unique_ptr<Process>> Process::Spawn(const exec::ChildSpec& options, WindowSize size) {
  if (options.path.empty()) return Fail("spawn: no program given");
  std::unique_ptr<Process> p(new Process());
  UniqueFd master, slave;
  if (auto st = OpenPair(master, slave, p->terminal_name_); !st) return Fail(st.error());
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(master.get(), TIOCSWINSZ, &ws);
  if (!p->wake_.valid()) return Fail(ErrnoError("eventfd", errno));

  exec::ChildSpec spec = options;
  spec.path = ProgramPath(options.path);
  if (spec.argv.empty()) spec.argv = {options.path};
  spec.in = spec.out = spec.err = exec::Stdio::kTerminal;
  spec.terminal = slave.get();
  auto child = exec::Child::Spawn(spec);
  if (!child) return Fail(child.error());
  p->child_ = std::move(*child);
  p->master_ = master.release();
  SetNonBlocking(p->master_);
  return p;
}

Process::~Process() {
  CloseTerminal();
  // child_ kills the group of a program still running and reaps it.
}

Status Process::Ready(short events) {
  for (;;) {
    if (closing_.load() || master_ < 0) return Fail("pty closed", ErrorKind::kClosed);
    struct pollfd fds[2] = {{master_, events, 0}, {wake_.fd(), POLLIN, 0}};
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
  wake_.Signal();
  std::unique_lock lock(fd_mu_);
  CloseDescriptor(std::exchange(master_, -1));
}

bool Process::TerminalClosed() const { return closing_.load(); }

Status Process::SignalGroup(int sig) { return child_->SignalGroup(sig); }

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

std::optional<ExitStatus> Process::Exited() const { return child_->Exited(); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds timeout) { return child_->WaitFor(timeout); }

ExitStatus Process::Wait() { return child_->Wait(); }

}  // namespace nurv::shell::pty
