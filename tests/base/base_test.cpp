#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"

namespace nurv {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapChainsMessagesAndKeepsInnermostKind) {
  Error inner("i/o timeout", ErrorKind::kTimeout);
  Error outer = Error::Wrap("failed to read", Error::Wrap("frame", inner));
  EXPECT_EQ(outer.Message(), "failed to read: frame: i/o timeout");
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.Root().Message(), "i/o timeout");
  EXPECT_TRUE(ErrnoError("open x", ENOENT).Is(ErrorKind::kNotFound));
  EXPECT_EQ(ErrnoError("open x", ENOENT).Message(), "open x: no such file or directory");
}

TEST(Duration, GoStyleText) {
  // Once a larger unit appears the smaller ones are kept even at zero, so one hour is 1h0m0s.
  // Hours do not roll over into days, and a span under a second switches to ms, µs or ns.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},       {15min, "15m0s"}, {90s, "1m30s"}, {1h, "1h0m0s"},        {1500ms, "1.5s"},
               {150ms, "150ms"}, {2us, "2µs"},     {5ns, "5ns"},   {25h + 1s, "25h0m1s"}, {-90s, "-1m30s"},
               {61min, "1h1m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Encoding, HexAndBase64RoundTripAndRejects) {
  Bytes data = {0x00, 0xff, 0x10, 0xab, 0x7f};
  EXPECT_EQ(HexEncode(data), "00ff10ab7f");
  // Every byte value, against a plain formatter: the digits are computed, not looked up.
  Bytes all(256);
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<uint8_t>(i);
    expected += "0123456789abcdef"[i >> 4];
    expected += "0123456789abcdef"[i & 15];
  }
  EXPECT_EQ(HexEncode(all), expected);
  EXPECT_EQ(*HexDecode("00FF10ab7f"), data);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  struct Case {
    const char* plain;
    const char* b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.b64);
    auto d = Base64Decode(c.b64);
    ASSERT_TRUE(d);
    EXPECT_EQ(AsText(*d), c.plain);
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array. It returns a pointer
    // into the array, which dir_ copies before the array goes out of scope.
    char tmpl[] = "/tmp/nurv-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, MakeDirsAtomicWriteAndExclusiveCreate) {
  std::string d = dir_ + "/a/b/c";
  ASSERT_TRUE(file::MakeDirs(d, 0700));
  EXPECT_EQ(*file::Mode(d), 0700u);
  EXPECT_EQ(*file::Mode(dir_ + "/a"), 0700u);
  std::string f = d + "/x.json";
  ASSERT_TRUE(file::WriteAtomic(f, "one", 0600));
  ASSERT_TRUE(file::WriteAtomic(f, "two", 0600));
  EXPECT_EQ(*file::Read(f), "two");
  EXPECT_EQ(*file::Mode(f), 0600u);
  EXPECT_FALSE(file::Exists(f + ".tmp"));
  EXPECT_FALSE(file::CreateExclusive(f, "three", 0600));
  EXPECT_EQ(*file::Read(f), "two");
  ASSERT_TRUE(file::CreateExclusive(d + "/y", "y", 0640));
  EXPECT_EQ(*file::Mode(d + "/y"), 0640u);
  ASSERT_TRUE(file::Chmod(d + "/y", 0604));
  EXPECT_EQ(*file::Mode(d + "/y"), 0604u);
  EXPECT_TRUE(file::Read(d + "/none").error().Is(ErrorKind::kNotFound));
}

TEST(File, OctalModesAndPaths) {
  EXPECT_EQ(*file::ParseOctalMode("0600"), 0600u);
  EXPECT_EQ(*file::ParseOctalMode("755"), 0755u);
  // "0800" has a digit that is not octal; "77777" has only octal digits but is still refused, so
  // the value has an upper limit.
  for (const char* bad : {"", "0800", "abc", "77777"}) EXPECT_FALSE(file::ParseOctalMode(bad)) << bad;
  // The audit log's lenient rule: permission bits only, 0 for anything it cannot read.
  EXPECT_EQ(file::ParsePermissionBits("0640"), 0640u);
  // The setuid bit is masked off: 04755 & 0777 is 0755.
  EXPECT_EQ(file::ParsePermissionBits("4755"), 0755u);
  for (const char* bad : {"", "0800", "-1", "77777777777"})
    EXPECT_EQ(file::ParsePermissionBits(bad), 0u) << bad;
  EXPECT_EQ(file::FormatOctal(0600), "600");
  EXPECT_EQ(file::Dir("config/nurv-server/settings.json"), "config/nurv-server");
  EXPECT_EQ(file::Dir("settings.json"), ".");
  EXPECT_EQ(file::Join("a/", "b"), "a/b");
}

TEST(Log, LinesCarryTheLocalTimePrefix) {
  std::string got;
  log::SetLineSink([&](std::string_view s) { got = s; });
  log::Printf("✅ index %07d", 1234);
  // The sink refers to the local got, so it must be removed before got goes out of scope, or a
  // later log line would write to a dead string.
  log::SetLineSink(nullptr);
  // The prefix is 20 bytes, laid out like "2026/12/21 04:00:00" and a space. The assertion ends
  // the test before the indexing below if the line is too short.
  ASSERT_EQ(got.size(), 20 + std::string("✅ index 0001234\n").size());
  EXPECT_EQ(got.substr(20), "✅ index 0001234\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got[19], ' ');
}

}  // namespace
}  // namespace nurv

namespace nurv {
namespace {

TEST(ErrnoKinds, EachMappedErrnoHasItsKindAndTheRestAreOther) {
  // EAGAIN shares kTimeout with ETIMEDOUT, since a socket with a receive timeout reports expiry
  // that way. EINVAL stands for the codes without a kind of their own.
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {ETIMEDOUT, ErrorKind::kTimeout},
      {EAGAIN, ErrorKind::kTimeout},
      {EBADF, ErrorKind::kClosed},
      {ECONNREFUSED, ErrorKind::kRefused},
      {ECONNRESET, ErrorKind::kReset},
      {EPIPE, ErrorKind::kReset},
      {EAFNOSUPPORT, ErrorKind::kUnsupported},
      {EADDRNOTAVAIL, ErrorKind::kAddressInvalid},
      {EACCES, ErrorKind::kDenied},
      {ENODEV, ErrorKind::kNoDevice},
      {EINVAL, ErrorKind::kOther},
  };
  for (auto [err, kind] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(KindOfErrno(err), kind);
    EXPECT_TRUE(Error::Wrap("outer", ErrnoError("connect", err)).Is(kind));
  }
}

}  // namespace
}  // namespace nurv
