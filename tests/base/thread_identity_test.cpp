#include "base/thread_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/passwd.h"

namespace nurv {
namespace {

// A file only root may read, in a directory only root may enter.
class RootOnlyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: file-system identities are root's to change";
    auto nobody = passwd::LookupAccount("nobody");
    ASSERT_TRUE(nobody) << nobody.error().Message();
    nobody_ = *nobody;
    char tmpl[] = "/tmp/nurv-fsid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    path_ = dir_ + "/secret";
    ASSERT_TRUE(file::Write(path_, "secret\n", 0600));
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  // errno of opening the file for reading on this thread; 0 when it opens.
  int OpenError() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  passwd::Account nobody_;
  std::string dir_, path_;
};

TEST_F(RootOnlyFile, OneThreadWorksWithTheAccountsRightsAndGetsItsOwnBack) {
  // A thread that was running before keeps the server's rights; one started meanwhile inherits the
  // identity, as a program started meanwhile does.
  std::promise<void> go;
  std::promise<int> result;
  std::thread before([&] {
    go.get_future().wait();
    result.set_value(OpenError());
  });
  {
    auto as = ThreadFsIdentity::Assume(nobody_.uid, nobody_.gid, nobody_.groups);
    ASSERT_TRUE(as) << as.error().Message();
    EXPECT_TRUE(as->Active());
    EXPECT_EQ(ThreadFsIdentity::CurrentFsUid(), nobody_.uid);
    EXPECT_EQ(OpenError(), EACCES) << "read as the account, root's override gone";
    struct stat st {};
    EXPECT_NE(::stat(path_.c_str(), &st), 0) << "the directory cannot be searched either";
    // A file made now belongs to the account.
    const std::string mine = "/tmp/nurv-fsid-made-" + std::to_string(::getpid());
    ASSERT_TRUE(file::Write(mine, "x", 0600));
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_.uid);
    ::unlink(mine.c_str());
    go.set_value();
    EXPECT_EQ(result.get_future().get(), 0);
    before.join();
    int started = -1;
    std::thread([&] { started = OpenError(); }).join();
    EXPECT_EQ(started, EACCES);
  }
  EXPECT_EQ(ThreadFsIdentity::CurrentFsUid(), 0u);
  EXPECT_EQ(OpenError(), 0) << "the thread's own rights are back";
}

TEST_F(RootOnlyFile, GroupsAreTheAccountsOnly) {
  // The group that may read the file is not one of the account's: the thread's own groups are gone.
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto as = ThreadFsIdentity::Assume(nobody_.uid, nobody_.gid, nobody_.groups);
  ASSERT_TRUE(as);
  EXPECT_EQ(OpenError(), EACCES);
  as->Restore();
  EXPECT_FALSE(as->Active());
  EXPECT_EQ(OpenError(), 0);
}

}  // namespace
}  // namespace nurv
