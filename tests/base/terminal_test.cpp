#include "base/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace nurv {
namespace {

// Reads exactly n bytes from fd (or what came before an error or end of file).
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Raw mode on a pseudo-terminal: bytes pass unchanged both ways (no echo, no signals, no CR/LF
// translation on input or output, no flow control), and the old state comes back afterwards.
TEST(RawMode, BytesPassUnchangedBothWaysAndTheStateIsRestored) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_oflag & ONLCR);  // a cooked terminal would turn "\n" into "\r\n"
  const std::string bytes("line\nnext\r\n\r\x03\x04\x11\x13\x7f\x1b[B\tend\n", 25);
  {
    term::RawMode raw;
    ASSERT_TRUE(raw.Enter(slave));
    // What the program writes to its terminal reaches the screen as written.
    ASSERT_EQ(::write(slave, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(testing::PrintToString(ReadExactly(master, bytes.size())), testing::PrintToString(bytes));
    // What is typed reaches the program as typed, and nothing is echoed.
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(testing::PrintToString(ReadExactly(slave, bytes.size())), testing::PrintToString(bytes));
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char extra;
    EXPECT_EQ(::read(master, &extra, 1), -1);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace nurv
