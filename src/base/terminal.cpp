#include "base/terminal.h"

#include <unistd.h>

#include <cerrno>

namespace nurv::term {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> ReadPassword(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return Fail(ErrnoError("", errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Fail(ErrnoError("", errno));
  std::string line;
  Status st = Ok();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(ErrnoError("", errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) st = Fail("EOF", ErrorKind::kEndOfStream);
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (!st) return Fail(st.error());
  return line;
}

Status RawMode::Enter(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(ErrnoError("tcgetattr", errno));
  saved_ = t;
  fd_ = fd;
  ::cfmakeraw(&t);
  // Output keeps its line-feed translation: programs on the server that write a bare "\n" (the
  // embedded shell's piped commands, boxed texts) would otherwise staircase across the screen. A
  // "\r\n" becomes "\r\r\n", which looks the same.
  t.c_oflag |= OPOST | ONLCR;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    saved_.reset();
    return Fail(ErrnoError("tcsetattr", errno));
  }
  return Ok();
}

void RawMode::Restore() {
  if (saved_ && fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &*saved_);
  saved_.reset();
}

}  // namespace nurv::term
