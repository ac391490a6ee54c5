/*
 * Checks how a theme and session facts become prompt bytes, and how themes are parsed, exported,
 * saved and loaded. A few helpers build fixed inputs, so that expected texts can be compared byte
 * for byte: segments go into blocks, blocks into a theme, and BuildPrompt turns the theme into
 * text plus the columns that ClockUpdate needs later. The theme tests feed JSON through ParseTheme
 * and often draw or export the result again, so a loss on either side shows up. The last tests use
 * real files, a FIFO and real git repositories in temporary directories.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/file.h"
#include "shell/wuzo/prompt.h"
#include "shell/wuzo/theme.h"
#include "testutil/record_round_trip.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::wuzo {
namespace {

// Builds a moment on 21 December 2026 (tm_year counts from 1900, tm_mon from 0) in the machine's
// own time zone. With tm_isdst at -1, mktime decides itself whether summer time applies, so the
// wall clock reads h:m:s wherever the test runs, provided the formatter uses local time too.
std::chrono::system_clock::time_point LocalTime(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Fixed inputs for a prompt; the cwd lies under home, so the path is drawn as "~/src". An empty
// branch stands for a directory outside any repository. The lambda holds its own copy of the
// branch, because it is called after this function has returned.
PromptInputs Inputs(std::string branch) {
  PromptInputs in;
  in.user = "alice";
  in.cwd = "/home/alice/src";
  in.home = "/home/alice";
  in.now = LocalTime(12, 34, 56);
  in.git_branch = [branch] { return branch; };
  return in;
}

// Makes a segment with a white foreground. An empty sym means no separator glyph, and bg needs an
// argument only where the background matters to the test.
Segment Seg(std::string type, std::string style, std::string tmpl, std::string sym = "",
            std::string bg = "#0891B2") {
  Segment s;
  s.type = std::move(type);
  s.style = std::move(style);
  s.foreground = "#FFFFFF";
  s.background = std::move(bg);
  s.template_text = std::move(tmpl);
  s.powerline_symbol = std::move(sym);
  return s;
}

TEST(Prompt, BuiltinThemeBytesAndColumns) {
  auto p = BuildPrompt(BuiltinTheme(), Inputs("main"));
  const std::string want =
      "\x1b[48;5;93m\x1b[38;5;15m\x1b[1m \uf007 alice \x1b[0m\x1b[48;5;27m\x1b[38;5;93m\ue0b0"
      "\x1b[48;5;27m\x1b[38;5;15m\x1b[1m \uf07c ~/src \x1b[0m\x1b[48;5;35m\x1b[38;5;27m\ue0b0"
      "\x1b[48;5;35m\x1b[38;5;15m\x1b[1m \ue0a0 main \x1b[0m\x1b[48;5;37m\x1b[38;5;35m\ue0b0"
      "\x1b[48;5;37m\x1b[38;5;15m\x1b[1m \uf017 12:34:56 "
      "\x1b[38;5;141m\x1b[1m \u22ef \x1b[0m"
      "\x1b[0m\x1b[38;5;37m\ue0b0\x1b[0m";
  EXPECT_EQ(p.text, want);
  // Columns count from 0. The user segment takes 9 cells plus a separator, the path 9 plus 1 and
  // the branch 8 plus 1, so time starts at 10 + 10 + 9 = 29. The clock (12), the dots (3) and the
  // closing separator (1) bring the width to 45.
  EXPECT_EQ(p.time_column, 29);
  EXPECT_EQ(p.width, 45);
  EXPECT_EQ(p.width, VisibleWidth(p.text));

  // Outside a repository the git segment and its separator go, and the clock moves left with them.
  auto outside = BuildPrompt(BuiltinTheme(), Inputs(""));
  EXPECT_EQ(outside.text.find("\ue0a0"), std::string::npos);
  // The branch segment and its separator took 9 cells: 29 - 9 = 20, and the width falls from 45 to
  // 36.
  EXPECT_EQ(outside.time_column, 20);
  EXPECT_EQ(outside.width, 36);

  std::string tick = ClockUpdate(p, "12:34:57");
  // Terminal columns count from 1, so column 29 is addressed as 30. The final move to 46 puts the
  // cursor back in the first cell after the 45-cell prompt, where the user types.
  EXPECT_EQ(tick, "\x1b[30G\x1b[48;5;37m\x1b[38;5;15m\x1b[1m \uf017 12:34:57 \x1b[0m\x1b[46G");
  EXPECT_EQ(ClockUpdate(p, "12:34:57"), "");  // already shown
}

// The clock's column is where the time text really is, whatever the mix of styles.
TEST(Prompt, TimeColumnMatchesTheDrawnPrompt) {
  // Turns each inner list into one prompt block of the given style. The lists are taken by value,
  // so their segments can be moved out.
  auto theme_of = [](std::vector<std::vector<Segment>> blocks, std::string block_style = "powerline") {
    Theme t;
    for (auto& segs : blocks) {
      Block b;
      b.type = "prompt";
      b.style = block_style;
      b.segments = std::move(segs);
      t.blocks.push_back(std::move(b));
    }
    return t;
  };
  // The "T" gives the time text a fixed lead of two cells, so its place can be worked out from the
  // start of the segment.
  const std::string time_tmpl = " T{{ .CurrentDate }} ";
  struct Case {
    std::string name;
    Theme theme;
  } cases[] = {
      {"builtin", BuiltinTheme()},
      {"powerline then plain then time",
       theme_of({{Seg("text", "powerline", " a ", "\ue0b0"), Seg("text", "plain", " b "),
                  Seg("time", "powerline", time_tmpl, "\ue0b0")}})},
      {"time first",
       theme_of({{Seg("time", "powerline", time_tmpl, "\ue0b0"), Seg("text", "powerline", "x")}})},
      {"time in the second block",
       theme_of({{Seg("session", "powerline", "{{ .UserName }}", ">")}, {Seg("time", "plain", time_tmpl)}})},
      {"plain block",
       theme_of({{Seg("text", "powerline", "ab", ">"), Seg("time", "powerline", time_tmpl)}}, "plain")},
      {"wide emoji before",
       theme_of({{Seg("text", "plain", "\U0001F600"), Seg("time", "plain", time_tmpl)}})},
      {"git segment dropped",
       theme_of({{Seg("git", "powerline", "{{ .HEAD }}", ">"), Seg("time", "powerline", time_tmpl)}})},
  };
  for (const auto& c : cases) {
    auto p = BuildPrompt(c.theme, Inputs(""));
    std::string visible = StripAnsi(p.text);
    size_t at = visible.find("12:34:56");
    ASSERT_NE(at, std::string::npos) << c.name;
    int prefix = c.name == "builtin" ? 3 : 2;  // " \uf017 " or " T"
    // time_column marks the start of the segment, not of the digits, hence the added prefix. The
    // text before the digits is measured in cells, not bytes: the emoji case has four bytes but
    // two cells.
    EXPECT_EQ(p.time_column + prefix, VisibleWidth(visible.substr(0, at))) << c.name;
    EXPECT_EQ(p.width, VisibleWidth(p.text)) << c.name;
  }
  Theme no_time = theme_of({{Seg("text", "plain", "x")}});
  auto p = BuildPrompt(no_time, Inputs(""));
  // -1 marks a prompt without a time segment; ClockUpdate then has nothing to redraw and returns
  // an empty string.
  EXPECT_EQ(p.time_column, -1);
  EXPECT_EQ(ClockUpdate(p, "00:00:01"), "");
}

TEST(Prompt, GitIsAskedOncePerBuild) {
  Theme t;
  Block b;
  b.style = "powerline";
  // Five segments want the branch, yet the callback may run once: asking git can mean starting a
  // process, so the answer has to be shared within a build.
  for (int i = 0; i < 5; ++i) b.segments.push_back(Seg("git", "powerline", "{{ .HEAD }}", ">"));
  t.blocks.push_back(b);
  int calls = 0;
  auto in = Inputs("");
  in.git_branch = [&] {
    ++calls;
    return std::string("dev");
  };
  auto p = BuildPrompt(t, in);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(StripAnsi(p.text), "dev>dev>dev>dev>dev>");
  calls = 0;
  BuildPrompt(BuiltinTheme(), in);
  EXPECT_EQ(calls, 1);
  Theme none;
  BuildPrompt(none, in);
  // The counter was not reset after the previous build, so a value still at 1 shows that a theme
  // without a git segment does not ask at all.
  EXPECT_EQ(calls, 1);
}

TEST(Prompt, PathUserAndStripping) {
  // Home becomes "~" only at a directory boundary, so /home/alicex stays whole, and a trailing
  // slash on home is tolerated. A home of "/" or "" abbreviates nothing. A long path with enough
  // parts keeps its root or "~" and its last part, with "..." between them.
  struct PathCase {
    std::string cwd, home, want;
  } paths[] = {
      {"/home/alice", "/home/alice", "~"},
      {"/home/alice/src", "/home/alice/", "~/src"},
      {"/home/alicex", "/home/alice", "/home/alicex"},
      {"/home/alice/src", "/home/al", "/home/alice/src"},
      {"/srv", "/", "/srv"},
      {"/srv", "", "/srv"},
      {"/aaaaaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbbbbbb", "",
       "/aaaaaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbbbbbb"},  // 41 bytes, 3 parts
      {"/home/alice/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddd/deep", "/home/alice", "~/.../deep"},
      {"/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd/z", "", "/.../z"},
  };
  for (const auto& c : paths) EXPECT_EQ(DisplayPath(c.cwd, c.home), c.want) << c.cwd;
  // The name ends at the colon, while the dot before it stays.
  EXPECT_EQ(SessionName("first.last:word-word.orvi"), "first.last");
  EXPECT_EQ(SessionName(""), "user");
  EXPECT_EQ(SessionName("bob"), "bob");
  // The lone escape byte at the end begins no complete sequence and is dropped as well.
  EXPECT_EQ(StripAnsi("\x1b[38;5;15mab\x1b[0mc\x1b"), "abc");
  EXPECT_EQ(FormatClock(LocalTime(7, 5, 9)), "07:05:09");
}

// The time is passed in, so no sleeping is needed. An entry serves up to 499 ms and is rebuilt at
// 500. The call at 501 comes 1 ms after that rebuild, so the third build can come only from
// Invalidate.
TEST(PromptCache, RebuildsAfterHalfASecondOrWhenInvalidated) {
  PromptCache cache;
  int builds = 0;
  auto build = [&] {
    ++builds;
    return PromptLayout{};
  };
  auto t0 = PromptCache::Clock::now();
  cache.Get(t0, build);
  cache.Get(t0 + std::chrono::milliseconds(499), build);
  EXPECT_EQ(builds, 1);
  cache.Get(t0 + std::chrono::milliseconds(500), build);
  EXPECT_EQ(builds, 2);
  cache.Invalidate();
  cache.Get(t0 + std::chrono::milliseconds(501), build);
  EXPECT_EQ(builds, 3);
}

// Unknown keys are ignored and key names match in any letter case, but a wrong JSON type, a broken
// document or an overlong template rejects the whole theme.
TEST(Theme, ParsingRules) {
  struct Case {
    std::string name, json;
    bool ok;
  } cases[] = {
      {"unknown key and lower case", R"({"Blocks":[{"TYPE":"prompt","style":"powerline","extra":1,
        "segments":[{"type":"text","style":"plain","foreground":"#ffffff","template":"x"}]}]})",
       true},
      {"empty", "{}", true},
      {"malformed", R"({"blocks":[)", false},
      {"blocks not a list", R"({"blocks":5})", false},
      {"template not text", R"({"blocks":[{"segments":[{"template":7}]}]})", false},
      {"property not text", R"({"blocks":[{"segments":[{"properties":{"a":1}}]}]})", false},
      {"not an object", "[]", false},
      {"long text", R"({"blocks":[{"segments":[{"template":")" + std::string(2000, 'x') + R"("}]}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTheme(c.json).has_value(), c.ok) << c.name;

  auto t = ParseTheme(cases[0].json);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->blocks.size(), 1u);
  EXPECT_EQ(t->blocks[0].type, "prompt");
  auto p = BuildPrompt(*t, Inputs(""));
  EXPECT_EQ(p.text, "\x1b[1mx\x1b[0m\x1b[0m");  // "#ffffff" draws no colour

  std::string many = R"({"blocks":[{"segments":[)";
  for (int i = 0; i < 64; ++i) many += std::string(i ? "," : "") + R"({"type":"text"})";
  many += "]}]}";
  // Blocks and segments share one limit of 64, and 64 + 1 = 65 exceeds it.
  EXPECT_FALSE(ParseTheme(many));  // 64 segments and a block
}

TEST(Theme, ControlCharactersNeverReachThePrompt) {
  auto t = ParseTheme(
      R"({"blocks":[{"style":"powerline","segments":[{"type":"text","style":"powerline",)"
      R"("template":"\u001b]0;owned\u0007a\u009b2Jb\u007fc\r\n","powerline_symbol":"\u001b[2J>"}]}]})");
  ASSERT_TRUE(t);
  auto p = BuildPrompt(*t, Inputs(""));
  EXPECT_EQ(p.text.find("\x1b]"), std::string::npos);
  EXPECT_EQ(p.text.find("\x07"), std::string::npos);
  EXPECT_EQ(p.text.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(p.text.find("\x1b[2J"), std::string::npos);
  // Just the control characters go; the printable rest of each sequence stays as plain text.
  EXPECT_EQ(StripAnsi(p.text), "]0;owneda2Jbc[2J>");
  // The byte ff can't occur in UTF-8 and is removed, while the three-byte character before it
  // survives whole.
  EXPECT_EQ(StripControls("ok \xe2\x8b\xaf\xff"), "ok \xe2\x8b\xaf");
}

TEST(Theme, ExportForm) {
  Theme t;
  Block b;
  b.type = "prompt";
  b.style = "powerline";
  Segment s = Seg("text", "plain", "<a & b>");
  s.background = "";
  s.properties["k"] = "v";
  b.segments.push_back(s);
  b.segments.push_back(Seg("time", "powerline", "\u22ef", "\ue0b0", "transparent"));
  t.blocks.push_back(b);
  EXPECT_EQ(ExportTheme(t), R"({
  "blocks": [
    {
      "type": "prompt",
      "style": "powerline",
      "segments": [
        {
          "type": "text",
          "style": "plain",
          "foreground": "#FFFFFF",
          "background": "",
          "template": "\u003ca \u0026 b\u003e",
          "properties": {
            "k": "v"
          }
        },
        {
          "type": "time",
          "style": "powerline",
          "foreground": "#FFFFFF",
          "background": "transparent",
          "template": "⋯",
          "powerline_symbol": ")"
                            "\ue0b0"
                            R"("
        }
      ]
    }
  ]
})");
  auto back = ParseTheme(ExportTheme(BuiltinTheme()));
  ASSERT_TRUE(back);
  EXPECT_EQ(BuildPrompt(*back, Inputs("m")).text, BuildPrompt(BuiltinTheme(), Inputs("m")).text);
}

TEST(Theme, RecordsRoundTrip) {
  auto segment = [] {
    // The angle brackets make the round trip pass through the escaping of the export.
    Segment s = Seg("text", "powerline", "<x>", "\ue0b0", "#000000");
    s.properties = {{"b", "2"}, {"a", "1"}};
    return s;
  };
  testutil::CheckRecordRoundTrip(testutil::RecordCase<Segment>{"segment", segment});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<Block>{"block", [&] {
    return Block{.type = "prompt", .style = "powerline", .segments = {segment()}, .alignment = "left"};
  }});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<Theme>{"built-in", [] { return BuiltinTheme(); }});
  // What ParseTheme reads is what the export wrote, the bounds and the stripping aside.
  auto back = ParseTheme(ExportTheme(BuiltinTheme()));
  ASSERT_TRUE(back);
  EXPECT_EQ(ExportTheme(*back), ExportTheme(BuiltinTheme()));
}

TEST(Theme, BoundsAreCheckedOnEveryDrawnText) {
  const std::string long_text(kMaxThemeText + 1, 'x');
  // An empty error means that the theme must parse. That is the case for the overlong property
  // value, as the length limit does not cover properties. Messages use the lower-case field path
  // even where the JSON key was "Foreground".
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"blocks":[{"alignment":")" + long_text + R"("}]})", "theme: Theme.blocks.alignment is too long"},
      {R"({"blocks":[{"segments":[{"Foreground":")" + long_text + R"("}]}]})",
       "theme: Theme.blocks.segments.foreground is too long"},
      {R"({"blocks":[{"segments":[{"type":"x","properties":{"k":")" + long_text + R"("}}]}]})", ""},
      {"null", "json: cannot unmarshal null into Theme"},
      {R"({"blocks":[{"segments":[{"properties":{"a":1}}]}]})",
       "json: cannot unmarshal number 1 into field Theme.blocks.segments.properties of type string"},
  };
  for (const auto& c : cases) {
    auto t = ParseTheme(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << t.error().Message();
    } else {
      ASSERT_FALSE(t) << c.json.substr(0, 60);
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
  // 63 segments in one block make 64: still drawn; one more block is too many.
  std::string segs;
  for (int i = 0; i < 63; ++i) segs += std::string(i ? "," : "") + R"({"type":"text"})";
  EXPECT_TRUE(ParseTheme(R"({"blocks":[{"segments":[)" + segs + "]}]}"));
  auto many = ParseTheme(R"({"blocks":[{"segments":[)" + segs + "]},{}]}");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "theme: more than 64 blocks and segments");
}

TEST(ThemeFile, SaveLoadAndBadFiles) {
  testutil::TempDir dir("wuzo-theme");
  // "~/" and relative paths are both resolved against the given home directory; an absolute path
  // is kept.
  std::string path = ThemeFilePath("~/.wuzo_theme.json", dir.path());
  EXPECT_EQ(path, dir / ".wuzo_theme.json");
  EXPECT_EQ(ThemeFilePath("themes/t.json", "/home/a"), "/home/a/themes/t.json");
  EXPECT_EQ(ThemeFilePath("/etc/t.json", "/home/a"), "/etc/t.json");

  ASSERT_TRUE(SaveThemeFile(BuiltinTheme(), path));
  EXPECT_EQ(*file::Mode(path), 0644u);
  // No temporary file may be left next to the theme after a successful save.
  EXPECT_FALSE(file::Exists(path + ".tmp"));
  auto loaded = LoadThemeFile(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(ExportTheme(*loaded), ExportTheme(BuiltinTheme()));

  std::string fifo = dir / "fifo.json";
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // loader that did so would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(LoadThemeFile(fifo));  // returns at once
  std::string huge = dir / "huge.json";
  ASSERT_TRUE(file::Write(huge, "{\"blocks\":[]," + std::string(kMaxThemeFileBytes, ' ') + "}", 0644));
  EXPECT_FALSE(LoadThemeFile(huge));
  EXPECT_FALSE(LoadThemeFile(dir / "missing.json"));
}

class GitBranchTest : public ::testing::Test {
 protected:
  // Runs git through the shell inside the repository. The identity is given on the command line so
  // that commits work on a machine without git configuration.
  void Git(const std::string& args) {
    std::string cmd =
        "cd '" + repo_ + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  }
  // The environment handed to GitBranch. HOME points into the scratch directory, which keeps the
  // user's own git settings out of the result.
  std::vector<std::string> Env(const std::string& path = "/usr/local/bin:/usr/bin:/bin") {
    return {"PATH=" + path, "HOME=" + dir_.path()};
  }
  testutil::TempDir dir_{"wuzo-git"};
  // Must stay below dir_: members are initialised in declaration order, and this path is derived
  // from it.
  std::string repo_ = dir_ / "repo";
};

TEST_F(GitBranchTest, BranchDetachedOutsideAndHanging) {
  ASSERT_TRUE(file::MakeDirs(repo_, 0755));
  Git("init -q -b trunk");
  // HEAD can be detached further down only if there is a commit to point at.
  Git("commit -q --allow-empty -m one");
  EXPECT_EQ(GitBranch(repo_, Env()), "trunk");
  Git("checkout -q -b feature/x");
  EXPECT_EQ(GitBranch(repo_, Env()), "feature/x");
  Git("checkout -q --detach");
  // A detached HEAD has no branch name; seven characters is the usual length of git's short commit
  // hash.
  EXPECT_EQ(GitBranch(repo_, Env()).size(), 7u);
  EXPECT_EQ(GitBranch(dir_.path(), Env()), "");
  EXPECT_EQ(GitBranch(repo_, Env("")), "");  // the session's PATH has no git

  // A git that never answers costs the time limit, not the session.
  std::string bin = dir_ / "bin";
  ASSERT_TRUE(file::MakeDirs(bin, 0755));
  ASSERT_TRUE(
      file::Write(bin + "/git", "#!/bin/sh\necho started >> '" + dir_.path() + "/starts'\nsleep 30\n", 0755));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GitBranch(repo_, Env(bin + ":/usr/bin:/bin"), std::chrono::milliseconds(200)), "");
  // The limit is 200 ms; 5 seconds leaves room for a loaded machine and is still well short of the
  // script's 30.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(*file::Read(dir_ / "starts"), "started\n");  // no second run after the limit
}

}  // namespace
}  // namespace nurv::shell::wuzo
