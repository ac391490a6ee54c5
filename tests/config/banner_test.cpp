#include "config/banner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "testutil/record_round_trip.h"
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

// A catalogue opened from its own file with diagnostics captured.
struct Catalogue {
  explicit Catalogue(const std::string& path)
      : cat(BannerCatalogue::Open(path, kKind, [this](std::string_view s) { diag += s; })) {}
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
  auto b = WuzoBanner(first.cat, kHybrid);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, *want_banner);
  EXPECT_EQ(first.diag, "✅ Created default banner config at " + path + "\n");
  EXPECT_EQ(*file::Read(path), *want_file);
  EXPECT_EQ(*file::Mode(path), 0644u);
  EXPECT_EQ(*file::Mode(dir / "config/nurv-server"), 0755u);

  // A later start reads the saved file and draws the same banner.
  Catalogue later(path);
  auto again = WuzoBanner(later.cat, kHybrid);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *want_banner);
  EXPECT_EQ(later.diag, "");
  EXPECT_EQ((*later.cat.Get())->width, 90);

  // The defaults held in memory draw the same, and encode to the file byte for byte.
  EXPECT_EQ(*WuzoBanner(BannerCatalogue(DefaultConfig()), kHybrid), *want_banner);
  EXPECT_EQ(json::Encode(DefaultConfig()), *want_file);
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

  auto plain = WuzoBanner(c.cat, "plain");  // width 0: drawn 78 wide
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, box::Top(78) + "\n" + box::Centred("T", 78) + "\n" + box::Separator(78) + "\n" +
                        box::Left("f", 78) + "\n" + box::Left("shared", 78) + "\n" + box::Bottom(78));

  auto mixed = WuzoBanner(c.cat, "mixed");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, box::Top(78) + "\n" + box::Centred("T", 78) + "\n" + box::Centred("S", 78) + "\n" +
                        box::Separator(78) + "\n" + box::Left("shared", 78) + "\n" + box::Separator(78) +
                        "\n" + box::Left("one", 78) + "\n" + box::Left("two", 78) + "\n" + box::Bottom(78));

  auto nullnote = WuzoBanner(c.cat, "nullnote");
  ASSERT_TRUE(nullnote);
  EXPECT_EQ(Lines(*nullnote).size(), 5u);  // no second separator

  // A footnote of another kind gives the separator and no line.
  auto odd = WuzoBanner(c.cat, "odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(Lines(*odd).size(), 7u);
}

TEST(Banner, LongFeatureLinesAreNotShortened) {
  WuzoConfig e{.title = "T", .subtitle = "", .features = {std::string(30, 'x')}, .footnote = nullptr};
  auto lines = Lines(RenderWuzoBanner(e, {}, 20));
  EXPECT_EQ(lines[3], "┃ " + std::string(30, 'x') + " ┃");
}

TEST(Banner, UnknownModeAndBashLines) {
  TempDir dir;
  Catalogue c(dir / "banners.json");
  auto none = WuzoBanner(c.cat, "NURV/9.9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no banner found for mode: NURV/9.9");
  auto none_bash = BashBanner(c.cat, "nurv/2.0-pq-only");  // exact match only
  ASSERT_FALSE(none_bash);
  EXPECT_EQ(none_bash.error().Message(), "no banner found for mode: nurv/2.0-pq-only");

  auto hybrid = BashBanner(c.cat, kHybrid);
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->encryption, "X25519 + ML-KEM-1024 hybrid (NIST Category 5)");
  EXPECT_EQ(hybrid->authentication, "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)");
  auto only = BashBanner(c.cat, kOnly);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->encryption, "ML-KEM-1024 (NIST Category 5)");
  EXPECT_EQ(only->authentication, "ML-DSA-87 (NIST Category 5)");
}

TEST(Banner, BrokenFileFailsEveryRequestWithTheSameError) {
  struct Case {
    std::string text;
    std::string prefix;
  };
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
    auto w = WuzoBanner(cat.cat, kHybrid);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Message().starts_with(c.prefix)) << w.error().Message();
    auto b = BashBanner(cat.cat, kHybrid);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), w.error().Message());
    EXPECT_EQ(*file::Read(path), c.text);  // never replaced by the defaults
  }
}

TEST(Banner, UnreadableFileIsAReadError) {
  TempDir dir;
  ASSERT_TRUE(file::MakeDirs(dir / "banners.json", 0755));  // a directory in place of the file
  Catalogue c(dir / "banners.json");
  auto r = c.cat.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read banner config: ")) << r.error().Message();
}

TEST(Banner, DefaultsStayInUseWhenTheyCannotBeSaved) {
  TempDir dir;
  ASSERT_TRUE(file::Write(dir / "blocker", "x", 0600));
  Catalogue c(dir / "blocker/banners.json");
  auto r = WuzoBanner(c.cat, kOnly);
  // The path below a regular file cannot be read (ENOTDIR), which is not "missing".
  ASSERT_FALSE(r);

  // Missing, and no directory can be made there (not even by root).
  Catalogue ro("/proc/nurv-config-test/banners.json");
  auto b = WuzoBanner(ro.cat, kOnly);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Lines(*b).size(), 20u);
  EXPECT_TRUE(ro.diag.starts_with(
      "⚠️ Warning: Failed to save default banner config: failed to create directory: "))
      << ro.diag;
}

TEST(Banner, RecordsRoundTrip) {
  testutil::CheckRecordRoundTrip(testutil::RecordCase<BannerConfig>{"defaults", DefaultConfig});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<WuzoConfig>{"entry", [] {
    return WuzoConfig{.title = "<t>", .subtitle = "s", .features = {"f"}, .footnote = json::Doc::array({"n"})};
  }});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<BashConfig>{"bash", [] { return BashConfig{"e", "a"}; }});

  // A footnote keeps its shape, object members in ascending order; an empty subtitle and a null footnote
  // are left out, an empty list or object is a footnote.
  BannerConfig c;
  c.wuzo["x"] = {.title = "<t>", .subtitle = "", .features = {}, .footnote = json::Doc::object({{"b", 1}, {"a", 2}})};
  c.wuzo["y"] = {.title = "y", .subtitle = "", .features = {}, .footnote = nullptr};
  c.wuzo["z"] = {.title = "z", .subtitle = "", .features = {}, .footnote = json::Doc::array()};
  std::string text = json::Encode(c);
  EXPECT_NE(
      text.find(
          "\"x\": {\n      \"title\": \"\\u003ct\\u003e\",\n      \"features\": [],\n      \"footnote\": {\n"
          "        \"a\": 2,\n        \"b\": 1\n      }\n    }"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"y\": {\n      \"title\": \"y\",\n      \"features\": []\n    }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"footnote\": []"), std::string::npos) << text;
  auto back = json::Decode<BannerConfig>(text, "banners");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(json::Encode(*back), text);

  // Mode keys match exactly; an error names the entry.
  auto bad = json::Decode<BannerConfig>(R"({"WUZO": {"Mode": {"title": 5}}})", "banners");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number 5 into field banners.wuzo[Mode].title of type string");
}

}  // namespace
}  // namespace nurv::config::banner
