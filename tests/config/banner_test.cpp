/*
 * Exercises the banner code on two levels: drawing and JSON conversion of a config value held in
 * memory, and catalogues that load their file when a banner is first asked for. Catalogue tests
 * point at a path in a fresh temporary directory, request banners and compare the drawn text, the
 * file left on disk and the captured diagnostics. A missing file is replaced by defaults, while a
 * broken or unreadable one is an error. The free functions share one process-wide catalogue, so
 * just the last test calls them, and it has to set the path before its first lookup.
 */
#include "config/banner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "config/display_width.h"
#include "temp_dir.h"

namespace nurv::config::banner {
namespace {

using testing::TempDir;

constexpr const char* kHybrid = "NURV/2.0-PQ-HYBRID";
constexpr const char* kOnly = "NURV/2.0-PQ-ONLY";

// getline drops the newline and yields no empty last entry, so "a\nb" and "a\nb\n" both give two
// lines. The counts below therefore do not depend on a final newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A catalogue over its own file with diagnostics captured.
struct Catalogue {
  // The callback captures this, so a copied or moved Catalogue would still report into the old
  // object. diag is declared before cat, which means it exists before the callback can run and
  // outlives cat.
  explicit Catalogue(const std::string& path) : cat(path, [this](std::string_view s) { diag += s; }) {}
  std::string diag;
  BannerCatalogue cat;
};

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
std::string WriteCatalogue(const TempDir& dir, const std::string& text) {
  std::string path = dir / "banners.json";
  EXPECT_TRUE(file::Write(path, text, 0644));
  return path;
}

TEST(Banner, FirstStartWritesTheDefaultsAndDrawsNinetyColumns) {
  TempDir dir;
  std::string path = dir / "config/nurv-server/banners.json";
  auto want_banner = file::Read(NURV_CONFIG_TESTDATA "/banner_hybrid_90.txt");
  auto want_file = file::Read(NURV_CONFIG_TESTDATA "/default_banners.json");
  ASSERT_TRUE(want_banner && want_file);

  Catalogue first(path);
  auto b = first.cat.WuzoBanner(kHybrid, "anyone");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, *want_banner);
  // Equality, not a substring match, shows that creating the file is the single thing reported.
  EXPECT_EQ(first.diag, "✅ Created default banner config at " + path + "\n");
  EXPECT_EQ(*file::Read(path), *want_file);
  EXPECT_EQ(*file::Mode(path), 0644u);
  EXPECT_EQ(*file::Mode(dir / "config/nurv-server"), 0755u);

  // A later start reads the saved file and draws the same banner.
  Catalogue later(path);
  // The user differs from the first request ("anyone"), yet the same text is expected, so the name
  // does not show in this banner.
  auto again = later.cat.WuzoBanner(kHybrid, "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *want_banner);
  // No diagnostic means the file was found and accepted, with no second round of writing defaults.
  EXPECT_EQ(later.diag, "");
  EXPECT_EQ(later.cat.BoxWidth(), 90);
}

TEST(Banner, EveryLineOfTheDefaultBannersIsBoxWide) {
  for (const char* mode : {kHybrid, kOnly}) {
    SCOPED_TRACE(mode);
    const BannerConfig c = DefaultConfig();
    std::string text = RenderWuzoBanner(c.wuzo.at(mode), c.shared_features, 90);
    EXPECT_TRUE(text.ends_with("┛"));
    auto lines = Lines(text);
    // Wrapping one side in std::string makes this compare characters; two const char* would
    // compare addresses.
    EXPECT_EQ(lines.size(), mode == std::string(kHybrid) ? 18u : 20u);
    // Width is measured in columns, since a border such as "┃" takes three bytes and size() would
    // overstate it.
    for (const auto& l : lines) EXPECT_EQ(DisplayWidth(l), 90) << l;
  }
}

TEST(Banner, EntryShapes) {
  TempDir dir;
  std::string path = WriteCatalogue(dir, R"({
    "width": 0,
    "shared_features": ["shared"],
    "wuzo": {
      "plain": {"title": "T", "features": ["f"]},
      "mixed": {"title": "T", "subtitle": "S", "features": [], "footnote": ["one", 2, null, {"x": 1}, "two"]},
      "odd": {"title": "T", "features": ["a very long feature line that does not fit"], "footnote": 5},
      "nullnote": {"title": "T", "features": [], "footnote": null}
    }})");
  Catalogue c(path);
  // The file's width of 0 is not drawn as such; 78 takes its place.
  EXPECT_EQ(c.cat.BoxWidth(), 78);

  auto plain = c.cat.WuzoBanner("plain", "u");
  ASSERT_TRUE(plain) << plain.error().Message();
  // The entry's own features come before the shared ones. An absent subtitle leaves no blank row,
  // and an absent footnote leaves out the second separator.
  EXPECT_EQ(*plain, box::Top(78) + "\n" + box::Centred("T", 78) + "\n" + box::Separator(78) + "\n" +
                        box::Left("f", 78) + "\n" + box::Left("shared", 78) + "\n" + box::Bottom(78));

  auto mixed = c.cat.WuzoBanner("mixed", "u");
  ASSERT_TRUE(mixed);
  // The empty feature list still gets the shared line. Of the five footnote elements only the
  // strings "one" and "two" are drawn; the number, the null and the object are skipped without an
  // error.
  EXPECT_EQ(*mixed, box::Top(78) + "\n" + box::Centred("T", 78) + "\n" + box::Centred("S", 78) + "\n" +
                        box::Separator(78) + "\n" + box::Left("shared", 78) + "\n" + box::Separator(78) +
                        "\n" + box::Left("one", 78) + "\n" + box::Left("two", 78) + "\n" + box::Bottom(78));

  auto nullnote = c.cat.WuzoBanner("nullnote", "u");
  ASSERT_TRUE(nullnote);
  // Top, title, separator, "shared" and bottom make five: a null footnote counts as absent.
  EXPECT_EQ(Lines(*nullnote).size(), 5u);  // no second separator

  // A footnote of another kind gives the separator and no line.
  auto odd = c.cat.WuzoBanner("odd", "u");
  ASSERT_TRUE(odd);
  // Top, title, separator, two features, the footnote separator and bottom make seven.
  EXPECT_EQ(Lines(*odd).size(), 7u);
}

TEST(Banner, LongFeatureLinesAreNotShortened) {
  WuzoConfig e{.title = "T", .subtitle = "", .features = {std::string(30, 'x')}, .footnote = std::nullopt};
  auto lines = Lines(RenderWuzoBanner(e, {}, 20));
  // Index 3 is the first feature, after top, title and separator, because the empty subtitle draws
  // nothing. The line is 34 columns wide in a box of 20: text is kept whole at the cost of the
  // right edge.
  EXPECT_EQ(lines[3], "┃ " + std::string(30, 'x') + " ┃");
}

TEST(Banner, UnknownModeAndBashLines) {
  TempDir dir;
  Catalogue c(dir / "banners.json");
  // The file does not exist yet, so this lookup first creates the defaults and then fails on the
  // mode alone.
  auto none = c.cat.WuzoBanner("NURV/9.9", "u");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no banner found for mode: NURV/9.9");
  auto none_bash = c.cat.BashBanner("nurv/2.0-pq-only");  // exact match only
  ASSERT_FALSE(none_bash);
  EXPECT_EQ(none_bash.error().Message(), "no banner found for mode: nurv/2.0-pq-only");

  auto hybrid = c.cat.BashBanner(kHybrid);
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->encryption, "X25519 + ML-KEM-1024 hybrid (NIST Category 5)");
  EXPECT_EQ(hybrid->authentication, "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)");
  auto only = c.cat.BashBanner(kOnly);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->encryption, "ML-KEM-1024 (NIST Category 5)");
  EXPECT_EQ(only->authentication, "ML-DSA-87 (NIST Category 5)");
}

TEST(Banner, BrokenFileFailsEveryRequestWithTheSameError) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // One syntax error, then a wrong type at the top level, for an entry and for a member inside an
  // entry. Only prefixes are compared, which leaves the parser's own wording free.
  const std::vector<Case> cases = {
      {"{", "failed to load banner config: failed to parse banner config: json: "},
      {R"({"width": "wide"})",
       "failed to load banner config: failed to parse banner config: json: cannot unmarshal"},
      {R"({"wuzo": {"m": []}})",
       "failed to load banner config: failed to parse banner config: json: cannot unmarshal"},
      {R"({"bash": {"m": {"encryption": 1}}})",
       "failed to load banner config: failed to parse banner config: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::string path = WriteCatalogue(dir, c.text);
    Catalogue cat(path);
    auto w = cat.cat.WuzoBanner(kHybrid, "u");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Message().starts_with(c.prefix)) << w.error().Message();
    auto b = cat.cat.BashBanner(kHybrid);
    ASSERT_FALSE(b);
    // A lookup of the other kind, after the first has failed, must report the identical text.
    EXPECT_EQ(b.error().Message(), w.error().Message());
    // After a failed load the width is 78, not the 90 of the default config, so the defaults do
    // not stand in for a broken file.
    EXPECT_EQ(cat.cat.BoxWidth(), 78);
    EXPECT_EQ(*file::Read(path), c.text);  // never replaced by the defaults
  }
}

TEST(Banner, UnreadableFileIsAReadError) {
  TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "banners.json", 0755));  // a directory in place of the file
  Catalogue c(dir / "banners.json");
  auto r = c.cat.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read banner config: ")) << r.error().Message();
}

TEST(Banner, DefaultsStayInUseWhenTheyCannotBeSaved) {
  TempDir dir;
  ASSERT_TRUE(file::Write(dir / "blocker", "x", 0600));
  Catalogue c(dir / "blocker/banners.json");
  auto r = c.cat.WuzoBanner(kOnly, "u");
  // The path below a regular file cannot be read (ENOTDIR), which is not "missing".
  ASSERT_FALSE(r);

  // Missing, and no directory can be made there (not even by root).
  Catalogue ro("/proc/nurv-config-test/banners.json");
  auto b = ro.cat.WuzoBanner(kOnly, "u");
  ASSERT_TRUE(b) << b.error().Message();
  // Width 90 shows that the defaults are in use although nothing could be saved; the failure
  // appears only as a diagnostic.
  EXPECT_EQ(ro.cat.BoxWidth(), 90);
  EXPECT_TRUE(ro.diag.starts_with(
      "⚠️ Warning: Failed to save default banner config: failed to create directory: "))
      << ro.diag;
}

TEST(Banner, MarshalParseRoundTrip) {
  BannerConfig c = DefaultConfig();
  // Covers the output rules in one entry: angle brackets are escaped, an empty subtitle is left
  // out while an empty feature list is written as [], and footnote keys come out sorted although
  // "b" is given first.
  c.wuzo["x"] = {
      .title = "<t>", .subtitle = "", .features = {}, .footnote = json::Doc::object({{"b", 1}, {"a", 2}})};
  std::string text = Marshal(c);
  EXPECT_NE(
      text.find(
          "\"x\": {\n      \"title\": \"\\u003ct\\u003e\",\n      \"features\": [],\n      \"footnote\": {\n"
          "        \"a\": 2,\n        \"b\": 1\n      }\n    }"),
      std::string::npos)
      << text;
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the text of a second Marshal checks the round trip without needing equality on the
  // config type.
  EXPECT_EQ(Marshal(*back), text);
}

TEST(Banner, ProcessWideCatalogueLoadsOnce) {
  TempDir dir;
  std::string path = dir / "banners.json";
  SetConfigPath(path);
  auto first = GetWuzoBanner(kHybrid, "u");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(file::Exists(path));
  // Edits and a new path after the first load change nothing.
  ASSERT_TRUE(file::Write(path, "{", 0644));
  SetConfigPath(dir / "other.json");
  auto second = GetWuzoBanner(kHybrid, "u");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto bash = GetBashBanner(kOnly);
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->authentication, "ML-DSA-87 (NIST Category 5)");
  // Opening a missing path would have created the file, so its absence shows that the second path
  // was not used.
  EXPECT_FALSE(file::Exists(dir / "other.json"));
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->width, 90);
}

}  // namespace
}  // namespace nurv::config::banner
