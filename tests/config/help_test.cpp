// The help catalogue: its file, its boxes and the shell texts.
#include "config/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/file.h"
#include "config/catalogues.h"
#include "testutil/record_round_trip.h"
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
  HelpCatalogue cat = HelpCatalogue::Open(path, kKind, [&](std::string_view s) { diag.emplace_back(s); });
  EXPECT_EQ(diag, (std::vector<std::string>{"📝 Help file not found, creating default at " + path + "\n",
                                            "✅ Created default help config at " + path + "\n"}));
  EXPECT_EQ(file::Mode(path).value_or(0), 0644u);
  EXPECT_EQ(file::Mode(dir / "sub").value_or(0), 0755u);
  EXPECT_FALSE(file::Exists(path + ".tmp"));
  auto text = file::Read(path);
  ASSERT_TRUE(text);
  auto want = file::Read(NURV_CONFIG_TESTDATA "/default_help.json");
  ASSERT_TRUE(want);
  EXPECT_EQ(*text, *want) << "the file as every earlier release wrote it";
  EXPECT_EQ(json::Encode(DefaultConfig()), *want);
  auto parsed = json::Decode<HelpConfig>(*text, "help");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::Encode(*parsed), *text) << "the file reads back as written";
  EXPECT_EQ(parsed->commands.shell_management.items.at("theme").usage, "theme [export|reload]");

  // An existing file keeps its text: a later start reads it and writes nothing.
  ASSERT_TRUE(file::Write(path, R"({"general": {"title": "Eigene Hilfe"}, "width": 40})", 0644));
  diag.clear();
  HelpCatalogue edited = HelpCatalogue::Open(path, kKind, [&](std::string_view s) { diag.emplace_back(s); });
  EXPECT_TRUE(diag.empty());
  ASSERT_TRUE(edited.Get());
  EXPECT_EQ((*edited.Get())->general.title, "Eigene Hilfe");
  EXPECT_EQ(*file::Read(path), R"({"general": {"title": "Eigene Hilfe"}, "width": 40})");
  ExpectBoxWidth(FormatHelpWith(**edited.Get(), {"help"}), 40, "edited");

  const HelpConfig& c = **cat.Get();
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
    auto parsed = json::Decode<HelpConfig>(k.json, "help");
    ASSERT_TRUE(parsed) << k.json;
    HelpConfig c = DefaultConfig();
    c.width = parsed->width;
    EXPECT_EQ(box::WidthOf(c.width), k.width) << k.json;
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
  HelpCatalogue cat = HelpCatalogue::Open(dir / "help.json", kKind, [](std::string_view) {});
  auto r = cat.Get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to parse help config: "));
  auto help = FormatHelp(cat, {"help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().Message(), r.error().Message());
  EXPECT_EQ(FormatShellHelp(cat, "tmux"), "");
  EXPECT_EQ(FormatBlockedShellError(cat, "zsh"), "\r\nCannot run zsh directly in WUZO shell.\r\n");
  EXPECT_EQ(*file::Read(dir / "help.json"), "{not json");

  // A member of the wrong type is named with its path.
  ASSERT_TRUE(file::Write(dir / "help.json", R"({"commands": {"navigation": {"items": {"cd": {"usage": 1}}}}})", 0644));
  HelpCatalogue typed = HelpCatalogue::Open(dir / "help.json", kKind, [](std::string_view) {});
  ASSERT_FALSE(typed.Get());
  EXPECT_EQ(typed.Get().error().Message(),
            "failed to parse help config: json: cannot unmarshal number 1 into field "
            "help.commands.navigation.items[cd].usage of type string");
}

TEST(Help, RecordsRoundTrip) {
  testutil::CheckRecordRoundTrip(testutil::RecordCase<HelpConfig>{"defaults", DefaultConfig});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<CommandHelp>{"command", [] {
    return CommandHelp{"d", "u", {"e1", "e2"}};
  }});
  // Examples are left out when there are none.
  EXPECT_EQ(json::Encode(CommandHelp{"d", "u", {}}), "{\n  \"description\": \"d\",\n  \"usage\": \"u\"\n}");
}

// The server's pair: each file from its own path, a broken one failing alone.
TEST(Help, CataloguesOpenBothFiles) {
  TempDir dir;
  ASSERT_TRUE(file::Write(dir / "banners.json", "{", 0644));
  std::string diag;
  auto texts = Catalogues::Open(dir / "banners.json", dir / "help.json", [&](std::string_view s) { diag += s; });
  EXPECT_FALSE(texts->banners.Get());
  ASSERT_TRUE(texts->help.Get());
  EXPECT_EQ(*file::Read(dir / "help.json"), json::Encode(DefaultConfig()));
  EXPECT_EQ(diag, "📝 Help file not found, creating default at " + (dir / "help.json") + "\n✅ Created default help config at " +
                      (dir / "help.json") + "\n");
  // The defaults in memory write nothing.
  auto defaults = Catalogues::Defaults();
  EXPECT_EQ(json::Encode(**defaults->help.Get()), json::Encode(DefaultConfig()));
  EXPECT_EQ(json::Encode(**defaults->banners.Get()), json::Encode(banner::DefaultConfig()));
}

}  // namespace
}  // namespace nurv::config::help
