/*
 * Checks how a host's settings are gathered from configuration text, from -o options and from a
 * file on disk. Plain text goes to ParseHostConfig, option strings go through ApplyHostOption and
 * then MergeHostConfig, and paths go to LoadHostConfig, which adds checks on the file itself.
 * Error messages are mostly compared word for word, so rewording one in the parser means changing
 * it here too.
 */
#include "client/host_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "fakes.h"

namespace nurv::client {
namespace {

// Lines above the first Host line apply to all hosts, which is why "Shell bash" beats the later
// "Shell wuzo". The text also mixes the accepted spellings: a space, "=" or " = " after the
// keyword, any letter case, a quoted value with a space in it, tab indents, and HostName for
// Address.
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

// The settings of a host alias (the connection settings compared apart).
struct Alias {
  // The test cases fill these fields by position, so their order must not change. An empty
  // optional means that no matching line gave the setting.
  std::optional<std::string> address;
  std::optional<uint16_t> port;
  std::optional<uint16_t> knock_port;
  std::optional<std::string> credentials;
  std::optional<std::string> user;
  std::optional<std::string> shell;
};

// Uses EXPECT rather than ASSERT so that one run reports all the settings that differ. An empty
// Alias demands that all six are unset.
void ExpectSame(const HostConfig& got, const Alias& want) {
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.knock_port, want.knock_port);
  EXPECT_EQ(got.credentials, want.credentials);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.shell, want.shell);
}

// For "work" the shell comes from the top lines and port 2422 from its own section; "Host *" then
// offers 2222 too late and only adds the user. For "a.lab" no earlier line gives a port, so 2222
// stands.
TEST(HostConfig, FirstMatchingSectionWinsPerSetting) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string host;
    Alias want;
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
  // Empty text is a valid configuration that sets nothing, not an error.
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
      {"ConnectTimeout 0\n", "line 1: invalid ConnectTimeout 0 (seconds, 1-86400)"},
      {"AddressFamily ipx\n", "line 1: invalid AddressFamily ipx (any, inet or inet6)"},
      {"BatchMode maybe\n", "line 1: invalid BatchMode maybe (yes or no)"},
      // Text quoted from the file cannot drive the terminal the error is shown on.
      {"Pro\x1b[2Jt 22\n", "line 1: unknown keyword Pro\\e[2Jt"},
      {"Port 2\x07\x9b\n", "line 1: invalid port 2\\x07\\x9b (1-65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHostConfig(c.text, "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// ssh's connection settings, from the file and from -o (which is applied first, so it wins).
TEST(HostConfig, ConnectionSettingsAndCommandLineOptions) {
  auto file = ParseHostConfig(
      "Host a\n ConnectTimeout 5\n AddressFamily inet6\n BatchMode yes\n SendEnv LANG LC_*\n Port 1\n", "a");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->connect_timeout_seconds, 5);
  EXPECT_EQ(file->address_family, AddressFamily::kInet6);
  EXPECT_EQ(file->batch_mode, true);

  // All options go into one object in command line order, so "Port=9" finds the port already set
  // to 24022 and changes nothing.
  HostConfig options;
  for (const char* o : {"Port=24022", "knockport 24020", "SendEnv=GIT_PROTOCOL", "ConnectTimeout = 3",
                        "Port=9", "Shell=bash", "User=ada", "Credentials=c.json", "HostName=192.0.2.1"})
    ASSERT_TRUE(ApplyHostOption(o, options)) << o;
  // The merge fills only what the options left unset: the timeout stays 3 although the file says
  // 5.
  MergeHostConfig(options, *file);
  EXPECT_EQ(options.port, 24022);  // the first one given
  EXPECT_EQ(options.knock_port, 24020);
  EXPECT_EQ(options.connect_timeout_seconds, 3);
  EXPECT_EQ(options.address_family, AddressFamily::kInet6);  // from the file
  EXPECT_EQ(options.shell, "bash");
  EXPECT_EQ(options.user, "ada");
  EXPECT_EQ(options.credentials, "c.json");
  EXPECT_EQ(options.address, "192.0.2.1");

  // These messages carry no "line N:" prefix, unlike those for configuration text.
  const struct {
    const char* option;
    const char* error;
  } refused[] = {
      {"StrictHostKeyChecking=no", "unknown keyword StrictHostKeyChecking"},
      {"Port", "Port needs a value"},
      {"Port=0", "invalid port 0 (1-65535)"},
      {"Host=x", "Host cannot be given as an option (name the host after the options)"},
      {"", "empty option"},
  };
  for (const auto& r : refused) {
    HostConfig out;
    auto st = ApplyHostOption(r.option, out);
    ASSERT_FALSE(st) << r.option;
    EXPECT_EQ(st.error().Message(), r.error);
  }
}

// Only a regular file is read: a FIFO (nobody writing) or a directory is refused at once.
TEST(HostConfig, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a change that opens the
  // path that way before checking its type would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path()}) {
    auto got = LoadHostConfig(path, "a", false);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "configuration file " + path + " is not a regular file");
  }
}

TEST(HostConfig, FileIsOptionalButMustNotBeWritableByOthers) {
  testing::TempDir dir;
  const std::string path = dir / "config";
  // The last argument decides what a missing file means: with false it gives empty settings, with
  // true it is an error.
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

  // A relative credential path is taken from the directory of the configuration file, not the
  // working directory, so "a.json" becomes dir/a.json. An absolute path stays as written.
  ASSERT_TRUE(file::Write(path, "Host a\n  Credentials a.json\nHost b\n  Credentials /x/b.json\n", 0644));
  auto relative = LoadHostConfig(path, "a", false);  // readable by others is fine: it holds no secret
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(relative->credentials, dir / "a.json");
  EXPECT_EQ(LoadHostConfig(path, "b", false)->credentials, "/x/b.json");

  // 0660 adds only the group's write bit to the refused ones and 0602 only the others', so each is
  // tested alone. The trace prints the mode in decimal: 432 and 386.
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
