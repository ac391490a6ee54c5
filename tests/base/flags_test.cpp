#include "base/flags.h"

#include <gtest/gtest.h>

namespace nurv {
namespace {

// fs keeps the addresses of the members beside it, so an Opts must stay where it was built; a
// copy's fs would still write into the original.
struct Opts {
  std::string config;
  int64_t index = 0;
  bool debug = false;
  FlagSet fs{"nurv-server"};
  Opts() {
    fs.String("config", &config, "config/nurv-server/settings.json", "Path to settings file");
    fs.Int("index", &index, 0, "Server index (1000-9999999) - REQUIRED");
    fs.Bool("debug", &debug, false, "Enable debug logging");
  }
};

TEST(Flags, AcceptsTheUsualSpellings) {
  // A value follows "=" or is the next argument, even one that starts with a dash, such as -5. A
  // boolean takes a value only after "=": in {"-debug", "false"} debug becomes true and "false" is
  // left over. Parsing ends at the first argument that is not an option, or at "--", which is
  // itself dropped.
  struct Case {
    std::vector<std::string> args;
    int64_t index;
    bool debug;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-index", "1000"}, 1000, false, "config/nurv-server/settings.json", {}},
      {{"--index=1234", "-debug"}, 1234, true, "config/nurv-server/settings.json", {}},
      {{"-debug=false", "-config", "x.json"}, 0, false, "x.json", {}},
      {{"-debug=true", "--config=y"}, 0, true, "y", {}},
      {{"-index", "-5"}, -5, false, "config/nurv-server/settings.json", {}},
      {{"-index", "7", "rest", "-debug"}, 7, false, "config/nurv-server/settings.json", {"rest", "-debug"}},
      {{"-debug", "false"}, 0, true, "config/nurv-server/settings.json", {"false"}},
      {{"--", "-debug"}, 0, false, "config/nurv-server/settings.json", {"-debug"}},
  };
  for (const auto& c : cases) {
    Opts o;
    ASSERT_EQ(o.fs.Parse(c.args), FlagSet::Outcome::kOk) << o.fs.error();
    EXPECT_EQ(o.index, c.index);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.fs.args(), c.rest);
  }
}

TEST(Flags, RejectsUnknownAndMalformed) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string error;
  } cases[] = {
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-index", "abc"}, FlagSet::Outcome::kError, "invalid value \"abc\" for flag -index: parse error"},
      {{"-index"}, FlagSet::Outcome::kError, "flag needs an argument: -index"},
      {{"-debug=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Opts o;
    EXPECT_EQ(o.fs.Parse(c.args), c.want);
    EXPECT_EQ(o.fs.error(), c.error);
  }
}

TEST(Flags, UsageListsEachOptionWithDefault) {
  Opts o;
  // Options come out sorted by name, not in the order Opts registers them, and the defaults 0 and
  // false are not printed.
  EXPECT_EQ(o.fs.Usage(),
            "Usage of nurv-server:\n"
            "  -config string\n    \tPath to settings file (default \"config/nurv-server/settings.json\")\n"
            "  -debug\n    \tEnable debug logging\n"
            "  -index int\n    \tServer index (1000-9999999) - REQUIRED\n");
}

TEST(Flags, LetterAliasesVersionAndSynopsis) {
  std::string file;
  int64_t port = 0;
  bool verbose = false;
  FlagSet fs("nurv");
  fs.String("identity", &file, "", "Credential file");
  fs.Int("port", &port, 2222, "Shell port");
  fs.Bool("verbose", &verbose, false, "Say what happens");
  fs.Alias("i", "identity");
  fs.Alias("p", "port");
  fs.Alias("v", "verbose");
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    int64_t port;
    std::string file;
    bool verbose;
  } cases[] = {
      {{"-p", "2422", "-i", "c.json", "-v"}, FlagSet::Outcome::kOk, 2422, "c.json", true},
      {{"--port=1", "--identity", "d"}, FlagSet::Outcome::kOk, 1, "d", false},
      {{"-V"}, FlagSet::Outcome::kError, 2222, "", false},  // no version set yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(fs.Parse(c.args), c.want);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(verbose, c.verbose);
    // The cases share one FlagSet and its targets, so the values are put back by hand; the third
    // case expects 2222 after the second has stored 1.
    port = 2222, file.clear(), verbose = false;
  }
  EXPECT_EQ(fs.Parse({"-p", "1"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(fs.Seen("port"));
  // An earlier parse did set identity, so Seen must answer for the latest Parse alone.
  EXPECT_FALSE(fs.Seen("identity"));
  // Until this call -V is an unknown option, as the third case above shows.
  fs.Version("nurv 1.2.3");
  for (const char* spelling : {"-V", "--version", "-version"})
    EXPECT_EQ(fs.Parse({spelling}), FlagSet::Outcome::kVersion) << spelling;
  fs.Synopsis("[options] [user@]host");
  EXPECT_EQ(fs.Usage(),
            "Usage: nurv [options] [user@]host\n\nOptions:\n"
            "  -i, -identity string\n    \tCredential file\n"
            "  -p, -port int\n    \tShell port (default 2222)\n"
            "  -v, -verbose\n    \tSay what happens\n");
}

// A secret option's value is blanked in the argument strings themselves (what ps and /proc/PID/cmdline
// show), whichever spelling carried it; the other arguments stay as they were.
TEST(Flags, SecretValuesAreBlankedInArgv) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> argv_after;
  } cases[] = {
      {{"-secret", "hunter2 horse", "-index", "7"}, {"-secret", "", "-index", "7"}},
      {{"--secret=hunter2 horse", "-index=7"}, {"--secret=", "-index=7"}},
      {{"-index", "7", "-secret=hunter2 horse", "rest"}, {"-index", "7", "-secret=", "rest"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = {"nurv-server"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of storage, so storage must not grow from here on: a
    // reallocation would leave them dangling.
    for (auto& a : storage) argv.push_back(a.data());
    std::string secret;
    int64_t index = 0;
    FlagSet fs("nurv-server");
    fs.Secret("secret", &secret, "Master secret");
    fs.Int("index", &index, 0, "Server index");
    fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(secret, "hunter2 horse");
    EXPECT_EQ(index, 7);
    for (size_t i = 0; i < c.argv_after.size(); ++i) {
      // Reading through the char pointer stops at the first NUL, so a cleared value shows as empty
      // while its std::string in storage keeps its length. The + 1 skips the program name.
      EXPECT_EQ(std::string(argv[i + 1]), c.argv_after[i]) << i;
      // Every byte of the value is gone, not just its first.
      EXPECT_EQ(storage[i + 1].find("hunter2"), std::string::npos) << i;
    }
  }
}

// ssh's command line: options after the host (up to the command), getopt's letter clusters, and
// repeatable options; a whole option name is never taken for a cluster.
TEST(Flags, SshStyleCommandLines) {
  struct Line {
    std::string login, padding;
    std::vector<std::string> o;
    int64_t port = 0;
    bool t = false, v = false, four = false;
    FlagSet fs{"nurv"};
    Line() {
      fs.String("user", &login, "", "User");
      fs.String("padding", &padding, "1024", "Padding");
      fs.List("o", &o, "Option");
      fs.Int("port", &port, 2222, "Port");
      fs.Bool("t", &t, false, "Terminal");
      fs.Bool("verbose", &v, false, "Verbose");
      fs.Bool("4", &four, false, "IPv4");
      fs.Alias("l", "user");
      fs.Alias("p", "port");
      fs.Alias("v", "verbose");
      fs.OptionsAfterFirstArgument();
      fs.LetterClusters();
    }
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    int64_t port;
    std::string login;
    std::vector<std::string> o;
    bool t, v, four;
  } cases[] = {
      {{"box", "-p", "24022", "cmd", "-p", "1"},
       {"box", "cmd", "-p", "1"},
       24022,
       "",
       {},
       false,
       false,
       false},
      {{"-p24022", "-lada", "box"}, {"box"}, 24022, "ada", {}, false, false, false},
      {{"-oSendEnv=GIT_PROTOCOL", "-o", "Port=7", "box"},
       {"box"},
       2222,
       "",
       {"SendEnv=GIT_PROTOCOL", "Port=7"},
       false,
       false,
       false},
      {{"-tt", "-v4", "box", "-vp", "99", "--", "-t"}, {"box", "-t"}, 99, "", {}, true, true, true},
      {{"box"}, {"box"}, 2222, "", {}, false, false, false},
      {{"box", "--", "-p", "1"}, {"box", "-p", "1"}, 2222, "", {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Line l;
    ASSERT_EQ(l.fs.Parse(c.args), FlagSet::Outcome::kOk) << l.fs.error();
    EXPECT_EQ(l.fs.args(), c.rest);
    EXPECT_EQ(l.port, c.port);
    EXPECT_EQ(l.login, c.login);
    EXPECT_EQ(l.o, c.o);
    EXPECT_EQ(l.t, c.t);
    EXPECT_EQ(l.v, c.v);
    EXPECT_EQ(l.four, c.four);
    EXPECT_EQ(l.fs.Seen("port"), c.port != 2222);
  }
  // A whole name is that option, not a cluster of -p and "adding".
  Line named;
  ASSERT_EQ(named.fs.Parse({"-padding", "LEGACY", "box"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(named.padding, "LEGACY");
  EXPECT_EQ(named.port, 2222);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } errors[] = {
      {{"-tZ", "box"}, "flag provided but not defined: -tZ"},
      {{"-Z", "box"}, "flag provided but not defined: -Z"},
      {{"box", "-tp"}, "flag needs an argument: -p"},
      {{"-pading", "box"}, "invalid value \"ading\" for flag -port: parse error"},
  };
  for (const auto& e : errors) {
    Line l;
    EXPECT_EQ(l.fs.Parse(e.args), FlagSet::Outcome::kError);
    EXPECT_EQ(l.fs.error(), e.error);
  }
  // Without the opt-in rules the old reading holds: parsing stops at the first argument.
  FlagSet plain("x");
  int64_t port = 0;
  plain.Int("port", &port, 1, "Port");
  plain.Alias("p", "port");
  ASSERT_EQ(plain.Parse({"box", "-p", "2"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(plain.args(), (std::vector<std::string>{"box", "-p", "2"}));
  EXPECT_EQ(plain.Parse({"-p2"}), FlagSet::Outcome::kError);
}

}  // namespace
}  // namespace nurv
