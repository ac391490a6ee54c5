// Expansions, word splitting, argument rules and the per-session directory and environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "shell/exec/look_path.h"
#include "shell/wuzo/command_rules.h"
#include "shell/wuzo/dispatch.h"
#include "shell/wuzo/expand.h"
#include "shell/wuzo/external.h"
#include "shell/wuzo/idle_timeout.h"
#include "shell/wuzo/session_state.h"
#include "shell/wuzo/wuzo_shell.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::wuzo {
namespace {

using namespace std::chrono_literals;

// Text is expanded in one pass. In "$$A" the first dollar has no name after it and stays, then $A
// becomes 1, giving "$1".
TEST(Expand, Vars) {
  SessionState::Env env{{"HOME", "/h"}, {"HOMEDIR", "/hd"}, {"U", "$HOME"}, {"A", "1"}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$HOME/x", "/h/x"},
      {"$HOMEDIR", "/hd"},      // the longest name wins
      {"$HOMEX", "/hX"},        // a known name followed by more text
      {"$U", "$HOME"},          // substituted text is not expanded again
      {"$NOPE $A", "$NOPE 1"},  // unknown names stay
      {"a$", "a$"},
      {"$$A", "$1"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.in, env), c.want) << c.in;
}

TEST(Expand, Paths) {
  SessionState st("/w", {{"HOME", "/home/al"}, {"USER", "al"}});
  std::vector<std::string> asked;
  UserHomeLookup lookup = [&](const std::string& u) -> std::optional<std::string> {
    // Records each request, so the test can also check which names never get this far.
    asked.push_back(u);
    if (u == "bob") return "/home/bob";
    return std::nullopt;
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"~", "/home/al"},
      {"~/src", "/home/al/src"},
      {"~al/x", "/home/al/x"},
      {"~bob", "/home/bob"},
      {"~bob/a/b", "/home/bob/a/b"},
      {"~nobody/x", "~nobody/x"},
      {"~--help", "~--help"},  // never handed to the lookup as an option
      {"~a b", "~a b"},
      {"../x", "../x"},  // no longer rewritten: the argument check refuses it
      {"/abs", "/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPath(c.in, st, lookup), c.want) << c.in;
  // The session's own user is answered from HOME without a lookup, and "~--help" and "~a b" are
  // not accepted as user names. bob appears twice because two cases ask for him and nothing is
  // remembered between calls.
  EXPECT_EQ(asked, (std::vector<std::string>{"bob", "bob", "nobody"}));
}

// A trailing slash on the home directory makes no difference, while a home of "/" or an empty one
// abbreviates nothing; otherwise /etc would turn into a tilde path.
TEST(Expand, AbbreviateHomeOnlyAtAComponentBoundary) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/al", "/home/al", "~"},
      {"/home/al/src", "/home/al", "~/src"},
      {"/home/alice/src", "/home/al", "/home/alice/src"},
      {"/home/al/src", "/home/al/", "~/src"},
      {"/etc", "/", "/etc"},
      {"/etc", "", "/etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbbreviateHome(c.path, c.home), c.want) << c.path << " " << c.home;
}

TEST(Expand, PasswdHome) {
  EXPECT_EQ(PasswdHome("bob:x:1000:1000:Bob:/home/bob:/bin/sh\n"), "/home/bob");
  // The home directory is the sixth colon-separated field, so a line with five has none to give.
  EXPECT_EQ(PasswdHome("a:b:c:d:e"), std::nullopt);
}

// Quotes group words and are removed, and a quote of the other kind inside them is plain text. An
// empty quoted word disappears instead of becoming an empty argument, an unclosed quote runs to
// the end of the line, and a backslash escapes nothing.
TEST(Words, ParseAndNormalise) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"echo \"a b\"", {"echo", "a b"}},
      {"echo 'it\"s' x", {"echo", "it\"s", "x"}},
      {"a\tb", {"a", "b"}},
      {"\"\" ''", {}},
      {"echo \"open quote", {"echo", "open quote"}},
      {"back\\slash", {"back\\slash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseArgs(c.line), c.words) << c.line;
  // Normalising also squeezes blanks inside quotes: the three spaces between a and b are one by
  // the time the words are split.
  EXPECT_EQ(ParseArgs(NormaliseLine("  echo \"a   b\"  ")), (std::vector<std::string>{"echo", "a b"}));
}

TEST(Rules, NameSets) {
  EXPECT_TRUE(IsBlockedShell("pwsh"));
  // Names match whole, not by prefix.
  EXPECT_FALSE(IsBlockedShell("bashx"));
  EXPECT_TRUE(IsInteractiveProgram("less"));
  EXPECT_TRUE(IsBuiltinName("cd"));
  EXPECT_FALSE(IsBuiltinName("exit"));
}

// "A:B" gets the message about its character and not the one about the format, so the character
// check must come first. "1A" has only permitted characters and fails on its leading digit. The
// doubled prefixes are part of the expected text.
TEST(Rules, ValidateEnvVar) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"A", "1", ""},
      {"_x9", "", ""},
      {"1A", "x", "invalid variable name format: 1A"},
      {"A", "x;y", "invalid variable value: invalid variable value: contains forbidden pattern: \";\""},
      {"A:B", "x", "invalid variable name: invalid variable name: contains invalid character: ':'"},
  };
  for (const auto& c : cases) {
    auto s = ValidateEnvVar(c.name, c.value);
    // A successful status has no error to read, so it is mapped to the empty string the table uses
    // for accepted.
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.error) << c.name;
  }
}

TEST(External, PlanRefusesAndResolves) {
  testutil::TempDir dir;
  SessionState st(dir.path(), {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"USER", "u"}});
  std::vector<std::string> allowed = {"ls", "cat", "less", "bash", "find"};
  struct Case {
    std::vector<std::string> words;
    std::string refusal;  // empty: runs
  } cases[] = {
      {{"ls", "|", "wc"}, "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"|\"\r\n"},
      {{"find", "../x", "-delete"},
       "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"..\"\r\n"},
      {{"cat", "a..b"}, "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"..\"\r\n"},
      {{"rm", "x"}, "Command not allowed: rm\r\n"},
      {{"/usr/bin/rm"}, "Command not allowed: rm\r\n"},
      {{"ls", "-l"}, ""},
      {{"/bin/ls"}, ""},
  };
  for (const auto& c : cases) {
    auto plan = PlanExternal(c.words, st, allowed, exec::kDefaultTrustedPath, nullptr);
    EXPECT_EQ(plan.refusal, c.refusal) << c.words[0];
  }
  // An interactive shell, by name or by path, is refused with the help catalogue's advice.
  for (const char* word : {"bash", "/bin/bash"}) {
    auto bash = PlanExternal({word}, st, allowed, exec::kDefaultTrustedPath, nullptr);
    EXPECT_TRUE(bash.blocked_shell) << word;
    EXPECT_EQ(bash.name, "bash");
    EXPECT_TRUE(bash.program.path.empty()) << word;
  }

  auto ls = PlanExternal({"ls", "~/x"}, st, allowed, exec::kDefaultTrustedPath, nullptr);
  EXPECT_EQ(ls.program.path.substr(ls.program.path.rfind('/')), "/ls");
  EXPECT_EQ(ls.program.argv, (std::vector<std::string>{"ls", "/home/u/x"}));
  EXPECT_EQ(ls.program.dir, dir.path());
  EXPECT_FALSE(ls.interactive);
  auto less = PlanExternal({"less", "f"}, st, allowed, exec::kDefaultTrustedPath, nullptr);
  EXPECT_TRUE(less.interactive);
  EXPECT_NE(std::find(less.program.env.begin(), less.program.env.end(), "TERM=xterm-256color"),
            less.program.env.end());
}

// An allowed name means the system's program: a file of that name on the user's PATH, in the working
// directory or named by a path of its own is refused, whatever the last path element says.
TEST(External, AllowedProgramsComeFromTheTrustedPathOnly) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "x", 0755));
  for (const char* planted : {"ls", "x/ls"}) ASSERT_TRUE(file::Write(dir / planted, "#!/bin/sh\nid\n", 0755));
  SessionState st(dir.path(), {{"PATH", dir.path()}, {"HOME", "/home/u"}, {"USER", "u"}});
  const std::vector<std::string> allowed = {"ls"};
  struct Case {
    std::string word;
    bool runs;
  } cases[] = {
      {"ls", true},  // found on the trusted path, not in PATH's planted directory
      {"./ls", false},
      {"x/ls", false},
      {dir / "x/ls", false},
      {"/bin/ls", true},
      {"/usr/bin/ls", true},
  };
  auto system_ls = exec::LookPath("ls", exec::SearchRule::kTrusted, exec::kDefaultTrustedPath);
  ASSERT_TRUE(system_ls);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto plan = PlanExternal({c.word}, st, allowed, exec::kDefaultTrustedPath, nullptr);
    if (c.runs) {
      EXPECT_EQ(plan.refusal, "");
      EXPECT_EQ(plan.program.path, *system_ls);
    } else {
      EXPECT_EQ(plan.refusal, "Command not allowed: " + c.word + "\r\n");
      EXPECT_EQ(plan.program.path, "");
    }
  }
  // A trusted path without the program: not found, rather than taken from anywhere else.
  auto missing = PlanExternal({"ls"}, st, allowed, dir / "empty", nullptr);
  EXPECT_EQ(missing.program.path, "");
  EXPECT_NE(missing.lookup_error.find("executable file not found"), std::string::npos);
}

TEST(SessionState, ChangeDirStaysInTheSession) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "sub", 0755));
  ASSERT_TRUE(file::Write(dir / "file", "x", 0644));
  // The working directory belongs to the whole process, so a real chdir for one session would move
  // the others too. It is compared again at the end.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  SessionState st(dir.path(), {});
  EXPECT_TRUE(st.ChangeDir("sub"));
  EXPECT_EQ(st.Cwd(), dir / "sub");
  EXPECT_TRUE(st.ChangeDir("/"));
  EXPECT_EQ(st.Cwd(), "/");
  // The stored path is cleaned: the "." element and the trailing slash are gone.
  EXPECT_TRUE(st.ChangeDir(dir.path() + "/./sub/"));
  EXPECT_EQ(st.Cwd(), dir / "sub");
  struct Case {
    std::string target;
    std::string error;
  } bad[] = {
      {dir / "nope", "chdir " + (dir / "nope") + ": no such file or directory"},
      {dir / "file", "chdir " + (dir / "file") + ": not a directory"},
      {"", "chdir : no such file or directory"},
  };
  for (const auto& c : bad) {
    auto s = st.ChangeDir(c.target);
    ASSERT_FALSE(s) << c.target;
    EXPECT_EQ(s.error().Message(), c.error);
    // A failed change leaves the session where it was, in sub from the last success.
    EXPECT_EQ(st.Cwd(), dir / "sub");
  }
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after) << "the process directory never moves";
}

TEST(SessionState, EnvironmentAndLookup) {
  testutil::TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "bin", 0755));
  ASSERT_TRUE(file::Write(dir / "bin/tool", "#!/bin/sh\n", 0755));
  // Lacks the execute bit, so the lookup must pass over it although the name matches.
  ASSERT_TRUE(file::Write(dir / "bin/plain", "", 0644));
  SessionState st(dir.path(), {{"PATH", dir / "bin"}});
  EXPECT_EQ(st.LookPath("tool").value_or(""), dir / "bin/tool");
  EXPECT_FALSE(st.LookPath("plain"));
  // A name containing a slash is resolved against the session's directory and does not go through
  // PATH.
  EXPECT_EQ(st.LookPath("bin/tool").value_or(""), dir / "bin/tool");
  st.Unset("PATH");
  EXPECT_FALSE(st.LookPath("tool"));
  const char* before = std::getenv("NURV_WUZO_TEST_VAR");
  st.Set("NURV_WUZO_TEST_VAR", "1");
  // Compares pointers, not text: normally both are null, as the variable is not expected in the
  // test's own environment.
  EXPECT_EQ(std::getenv("NURV_WUZO_TEST_VAR"), before) << "the process environment never changes";
  // PATH was unset above, so the one variable set since is the entire child environment.
  EXPECT_EQ(st.ChildEnv(), (std::vector<std::string>{"NURV_WUZO_TEST_VAR=1"}));
  // With neither HOME nor USER set, the home directory falls back to /tmp; once USER is known it
  // is built from the name.
  EXPECT_EQ(st.Home(), "/tmp");
  st.Set("USER", "u");
  EXPECT_EQ(st.Home(), "/home/u");
}

TEST(IdleTexts, FallbacksAndConfigured) {
  // A zero seconds part is dropped here, but the termination text below writes the same span as
  // 15m0s, so the two formats are not interchangeable.
  EXPECT_EQ(ShortDuration(15min), "15m");
  EXPECT_EQ(ShortDuration(90s), "1m 30s");
  EXPECT_EQ(WarningText("", 15min, 60s),
            "⚠️  Session idle for 15m. Session will terminate in 60 seconds if no activity.");
  EXPECT_EQ(TerminationText("", 15min, 60s),
            "❌ Session terminated due to inactivity (15m0s idle timeout + 60 second grace period)");
  // A configured text is returned unchanged, with no durations worked into it.
  EXPECT_EQ(WarningText("configured", 1min, 1s), "configured");
}

}  // namespace
}  // namespace nurv::shell::wuzo
