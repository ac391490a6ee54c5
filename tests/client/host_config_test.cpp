/*
 * Checks how configuration text becomes the settings for one host, and how the file holding it is
 * loaded. The parsing tests hand ParseHostConfig a string and a host name, then compare the
 * resulting HostConfig field by field or the exact error message. The loading test works on one
 * real file in a temporary directory and changes its content and mode step by step, so its blocks
 * depend on their order.
 */
#include "client/host_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "fakes.h"

namespace nurv::client {
namespace {

constexpr char kFile[] =
    "# my servers\n"
    "Shell bash\n"
    "Host work w\n"
    "  Address 192.0.2.10\n"
    "  Port=2422\n"
    "  knockport = 2420\n"
    "  IdentityFile \"~/.nurv/work creds.json\"\n"
    "  Shell wuzo\n"
    "\n"
    "Host *.lab !bad.lab\n"
    "\tHostName 10.0.0.1\n"
    "Host *\n"
    "  Port 2222\n"
    "  User ada\n";

// Non-fatal checks report each differing field in one run. A setting added to HostConfig goes
// uncompared until it has a line here.
void ExpectSame(const HostConfig& got, const HostConfig& want) {
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.knock_port, want.knock_port);
  EXPECT_EQ(got.credentials, want.credentials);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.shell, want.shell);
}

// Settings are resolved one by one, in file order. For work, Shell bash stands before the first
// Host line and so beats wuzo, Port 2422 beats the later 2222, and User ada still comes from the
// last section.
TEST(HostConfig, FirstMatchingSectionWinsPerSetting) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string host;
    HostConfig want;
  } cases[] = {
      {"work", {"192.0.2.10", 2422, 2420, "~/.nurv/work creds.json", "ada", "bash"}},
      {"w", {"192.0.2.10", 2422, 2420, "~/.nurv/work creds.json", "ada", "bash"}},
      {"a.lab", {"10.0.0.1", 2222, none, none, "ada", "bash"}},
      {"bad.lab", {none, 2222, none, none, "ada", "bash"}},  // excluded by "!bad.lab"
      {"worker", {none, 2222, none, none, "ada", "bash"}},   // names match whole, not as prefixes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ParseHostConfig(kFile, c.host);
    ASSERT_TRUE(got) << got.error().Message();
    ExpectSame(*got, c.want);
  }
  auto empty = ParseHostConfig("", "x");
  ASSERT_TRUE(empty);
  ExpectSame(*empty, {});
}

// Every line is checked, in sections that match the host or not.
TEST(HostConfig, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Host other\nProt 22\n", "line 2: unknown keyword Prot"},
      {"Host other\n\nPort 70000\n", "line 3: invalid port 70000 (1-65535)"},
      {"Host a\nKnockPort 0\n", "line 2: invalid port 0 (1-65535)"},
      {"Host a\nPort 22x\n", "line 2: invalid port 22x (1-65535)"},
      {"Port\n", "line 1: Port needs a value"},
      {"Host\n", "line 1: Host needs a value"},
      {"Port 22 23\n", "line 1: Port takes one value"},
      {"Credentials \"a b\n", "line 1: unterminated quote"},
      {"Shell \"b;ash\"\n", "line 1: invalid shell name b;ash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHostConfig(c.text, "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(HostConfig, FileIsOptionalButMustNotBeWritableByOthers) {
  testing::TempDir dir;
  const std::string path = dir / "config";
  // The last argument says whether the file must exist: with false a missing one gives empty
  // settings, with true it is an error.
  auto missing = LoadHostConfig(path, "a", false);
  ASSERT_TRUE(missing) << missing.error().Message();
  ExpectSame(*missing, {});
  auto named = LoadHostConfig(path, "a", true);
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().Message().starts_with("cannot open configuration file " + path))
      << named.error().Message();

  ASSERT_TRUE(file::Write(path, "Host a\n  Credentials a.json\n  Port nine\n", 0644));
  auto bad = LoadHostConfig(path, "a", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), path + ": line 3: invalid port nine (1-65535)");

  ASSERT_TRUE(file::Write(path, "Host a\n  Credentials a.json\nHost b\n  Credentials /x/b.json\n", 0644));
  auto relative = LoadHostConfig(path, "a", false);  // readable by others is fine: it holds no secret
  ASSERT_TRUE(relative) << relative.error().Message();
  // A relative credential path is taken from the configuration file's directory; an absolute one
  // is kept.
  EXPECT_EQ(relative->credentials, dir / "a.json");
  EXPECT_EQ(LoadHostConfig(path, "b", false)->credentials, "/x/b.json");

  // 0660 adds group write, 0602 write for others. The content just loaded under 0644, so only the
  // mode can cause the refusal. The trace prints decimal: 432 and 386.
  for (mode_t mode : {0660, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(file::Chmod(path, mode));
    auto refused = LoadHostConfig(path, "a", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "bad owner or permissions on " + path +
                  ": it must belong to you and not be writable by group or others (chmod go-w)");
  }
}

}  // namespace
}  // namespace nurv::client
