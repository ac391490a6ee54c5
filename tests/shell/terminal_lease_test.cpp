#include "shell/terminal_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/passwd.h"

namespace nurv::shell {
namespace {

struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      char name[128];
      if (::ptsname_r(master, name, sizeof name) == 0) path = name;
    }
  }
  ~Pty() { Close(); }
  void Close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  int master = -1;
  std::string path;
};

class TerminalLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root gives terminals away";
    auto n = passwd::LookupAccount("nobody");
    ASSERT_TRUE(n);
    nobody_ = *n;
    tty_ = passwd::GroupId("tty").value_or(nobody_.gid);
  }
  passwd::Account nobody_;
  gid_t tty_ = 0;
};

TEST_F(TerminalLeaseTest, TheAccountHoldsTheTerminalUntilItIsGivenBack) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  const struct stat before = pty.Stat();
  {
    auto lease = TerminalLease::Give(pty.path, nobody_.uid, tty_);
    ASSERT_TRUE(lease) << lease.error().Message();
    const struct stat during = pty.Stat();
    EXPECT_EQ(during.st_uid, nobody_.uid);
    EXPECT_EQ(during.st_gid, tty_);
    EXPECT_EQ(during.st_mode & 07777, 0620u);
  }
  const struct stat after = pty.Stat();
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

TEST_F(TerminalLeaseTest, AGoneTerminalsNumberIsNotTouchedWhenGivenBack) {
  auto first = std::make_unique<Pty>();
  auto lease = TerminalLease::Give(first->path, nobody_.uid, tty_);
  ASSERT_TRUE(lease);
  const std::string path = first->path;
  first.reset();  // the terminal goes; its number is free again
  Pty second;     // most likely the same number
  const struct stat before = second.Stat();
  lease->GiveBack();
  const struct stat after = second.Stat();
  EXPECT_EQ(after.st_uid, before.st_uid) << "the new terminal " << second.path << " kept its owner";
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

TEST_F(TerminalLeaseTest, OnlyTerminalsAreLent) {
  EXPECT_FALSE(TerminalLease::Give("/etc/passwd", nobody_.uid, tty_));
  EXPECT_FALSE(TerminalLease::Give("/dev/pts/nurv-no-such", nobody_.uid, tty_));
}

}  // namespace
}  // namespace nurv::shell
