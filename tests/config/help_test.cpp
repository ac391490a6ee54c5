// The help catalogue: its file, its boxes and the shell texts.
#include "config/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "base/file.h"
#include "config/display_width.h"
#include "temp_dir.h"

namespace nurv::config::help {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Help text may end its lines in "\r\n" and getline removes only the "\n". Without the pop_back a
// box line would end in '\r' instead of its border and be measured wrongly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Every box line ("┏", "┃", "┣", "┗" first) of text is exactly width columns wide.
void ExpectBoxWidth(const std::string& text, int width, const char* what) {
  // Counting the box lines keeps the check from passing on text that has no box at all; more than
  // five are required.
  int boxes = 0;
  for (const auto& l : Lines(text)) {
    if (!(l.starts_with("┏") || l.starts_with("┃") || l.starts_with("┣") || l.starts_with("┗"))) continue;
    ++boxes;
    EXPECT_EQ(DisplayWidth(l), width) << what << ": " << l;
  }
  EXPECT_GT(boxes, 5) << what;
}

TEST(Help, DefaultFileIsWrittenOnceAndDrawsNinetyColumns) {
  TempDir dir;
  const std::string path = dir / "sub/help.json";
  std::vector<std::string> diag;
  std::mutex mu;
  HelpCatalogue cat(path, [&](std::string_view s) {
    // Load is called from five threads, so the callback may run on a thread other than the test's,
    // and the vector needs the lock.
    std::lock_guard lock(mu);
    diag.emplace_back(s);
  });
  std::vector<std::jthread> askers;
  for (int i = 0; i < 5; ++i) askers.emplace_back([&] { EXPECT_TRUE(cat.Load()); });
  // Destroying a jthread joins it, so after clear() the callers are done and diag can be read
  // without the lock.
  askers.clear();
  // Five concurrent loads leave exactly one pair of messages, in this order: one caller creates
  // the file and the others share the outcome.
  EXPECT_EQ(diag, (std::vector<std::string>{"📝 Help file not found, creating default at " + path + "\n",
                                            "✅ Created default help config at " + path + "\n"}));
  EXPECT_EQ(file::Mode(path).value_or(0), 0644u);
  EXPECT_EQ(file::Mode(dir / "sub").value_or(0), 0755u);
  auto text = file::Read(path);
  ASSERT_TRUE(text);
  auto parsed = Parse(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Marshal(*parsed), *text) << "the file reads back as written";
  EXPECT_EQ(parsed->shell_management.items.at("theme").usage, "theme [export|reload]");

  const HelpConfig& c = **cat.Load();
  // The words are those of the typed command: the first is "help" itself and the second, if given,
  // is the topic.
  std::string general = FormatHelpWith(c, {"help"});
  ExpectBoxWidth(general, 90, "general");
  EXPECT_THAT(general, HasSubstr("┃   • cd         - Change directory"));
  EXPECT_THAT(general, HasSubstr("\r\nImportant Notes:\r\n• WUZO is an embedded shell"));
  EXPECT_TRUE(general.ends_with("\r\n\r\n"));
  std::string cd = FormatHelpWith(c, {"help", "cd"});
  EXPECT_TRUE(cd.starts_with("\r\n┏"));
  ExpectBoxWidth(cd, 90, "cd");
  EXPECT_THAT(cd, HasSubstr("┃ Examples:"));
  EXPECT_THAT(FormatHelpWith(c, {"help", "@clock"}), HasSubstr("Help: @clock"));
  // An unknown topic gives one plain line with no box, so it is compared whole instead of by
  // width.
  EXPECT_EQ(FormatHelpWith(c, {"help", "nope"}), "\r\nNo help available for 'nope'\r\n");
  ExpectBoxWidth(FormatShellHelpWith(c, "tmux"), 90, "shell");
  ExpectBoxWidth(FormatBlockedShellErrorWith(c, "bash"), 90, "blocked");
  EXPECT_THAT(FormatBlockedShellErrorWith(c, "bash"), HasSubstr("Cannot Run bash Directly"));
}

TEST(Help, WidthsOutsideTheRangeDrawTheDefault) {
  struct Case {
    const char* json;
    int width;
  } cases[] = {
      {R"({"width": 0})", 78},  {R"({})", 78}, {R"({"width": 2000000000})", 78}, {R"({"width": -5})", 78},
      {R"({"width": 60})", 60},
  };
  for (const auto& k : cases) {
    auto parsed = Parse(k.json);
    ASSERT_TRUE(parsed) << k.json;
    HelpConfig c = DefaultConfig();
    // Only the width is taken from the parsed text. The contents come from the defaults, because a
    // config read from "{}" would have no items to draw.
    c.width = parsed->width;
    EXPECT_EQ(BoxWidth(c), k.width) << k.json;
    ExpectBoxWidth(FormatHelpWith(c, {"help"}), k.width, k.json);
  }
}

TEST(Help, LongItemsAreCutAtACharacterBoundary) {
  HelpConfig c;
  c.width = 30;
  // W - 10 = 20 bytes are kept: the bullet prefix takes 6, the "é" would straddle the cut.
  c.features = {"Features", {std::string(13, 'a') + "éééééééééééé"}};
  std::string text = FormatGeneralHelp(c);
  // The prefix and the letters fill 19 bytes, so a cut at 20 would split the two-byte "é" and
  // moves back to 19. The line is then 22 columns up to the dots, 7 blanks and the border: 30 in
  // all.
  EXPECT_THAT(text, HasSubstr("┃   • " + std::string(13, 'a') + "...       ┃\n"));
}

TEST(Help, BrokenFilesAreErrorsAndTheShellTextsFallBack) {
  TempDir dir;
  ASSERT_TRUE(file::Write(dir / "help.json", "{not json", 0644));
  // The diagnostics are discarded here, as only the returned error matters.
  HelpCatalogue cat(dir / "help.json", [](std::string_view) {});
  auto r = cat.Load();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to parse help config: "));
  EXPECT_FALSE(cat.Load()) << "the outcome is kept";
}

}  // namespace
}  // namespace nurv::config::help
