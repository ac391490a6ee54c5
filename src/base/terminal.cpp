#include "base/terminal.h"

#include <unistd.h>

#include <cerrno>

namespace nurv::term {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<size_t> ReadLine(int fd, std::span<char> out) {
  size_t len = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("", errno));
    }
    if (n == 0) {
      if (len == 0) return Fail("EOF", ErrorKind::kEndOfStream);
      return len;
    }
    if (c == '\n') return len;
    if (len == out.size()) return Fail("line too long");
    out[len++] = c;
  }
}

Result<size_t> ReadPassword(int fd, std::span<char> out) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return Fail(ErrnoError("", errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Fail(ErrnoError("", errno));
  auto line = ReadLine(fd, out);
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (!line) return line;
  size_t kept = 0;  // carriage returns dropped in place
  for (size_t i = 0; i < *line; ++i) {
    if (out[i] != '\r') out[kept++] = out[i];
  }
  return kept;
}

Status RawMode::Enter(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(ErrnoError("tcgetattr", errno));
  saved_ = t;
  fd_ = fd;
  // Input goes out byte for byte (no signals, no line editing, no CR/LF translation, no flow control)
  // and output reaches the screen byte for byte: the remote terminal does its own output processing,
  // so a line feed it sends is a bare cursor-down, as full-screen programs mean it.
  ::cfmakeraw(&t);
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
