// The banner catalogue, banners.json: the texts each shell shows after a successful login, chosen by the
// session's protocol mode ("NURV/2.0-PQ-HYBRID" or "NURV/2.0-PQ-ONLY"). The embedded shell shows a
// boxed banner (WuzoBanner), the bash relay an encryption line and an authentication line (BashBanner).
// The server opens it once, at start, from kDefaultPath (config/catalogue.h says how a missing or broken
// file is handled).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "config/catalogue.h"

namespace nurv::config::banner {

// Where the server keeps it, relative to its working directory.
inline constexpr std::string_view kDefaultPath = "config/nurv-server/banners.json";

// The boxed banner of one protocol mode (distinct from the settings section of the same name).
struct WuzoConfig {
  std::string title;
  std::string subtitle;  // no subtitle line when empty; left out of the file when empty
  std::vector<std::string> features;
  // Any JSON value (left out of the file when null): a string gives one line, a list one line per
  // string element; null gives no footnote block, any other value an empty one.
  json::Doc footnote;
};

// The two lines of the bash welcome of one protocol mode.
struct BashConfig {
  std::string encryption;
  std::string authentication;
};

// The file: width, shared_features, and the two kinds of entry by protocol mode (matched exactly), the
// modes in ascending byte order.
struct BannerConfig {
  int64_t width = 0;  // box width, used from 1 to box::kMaxWidth (else 78)
  std::vector<std::string> shared_features;
  std::map<std::string, WuzoConfig> wuzo;
  std::map<std::string, BashConfig> bash;
};

inline auto RecordTable(std::type_identity<WuzoConfig>) {
  using enum json::Presence;
  return json::MakeTable<WuzoConfig>("banner.WuzoConfig", json::F("title", &WuzoConfig::title),
                                     json::F("subtitle", &WuzoConfig::subtitle, kOmitEmpty),
                                     json::F("features", &WuzoConfig::features),
                                     json::F("footnote", &WuzoConfig::footnote, kOmitEmpty));
}

inline auto RecordTable(std::type_identity<BashConfig>) {
  return json::MakeTable<BashConfig>("banner.BashConfig", json::F("encryption", &BashConfig::encryption),
                                     json::F("authentication", &BashConfig::authentication));
}

inline auto RecordTable(std::type_identity<BannerConfig>) {
  return json::MakeTable<BannerConfig>("banner.BannerConfig", json::F("width", &BannerConfig::width),
                                       json::F("shared_features", &BannerConfig::shared_features),
                                       json::F("wuzo", &BannerConfig::wuzo), json::F("bash", &BannerConfig::bash));
}

// The catalogue written when the file is missing (width 90).
BannerConfig DefaultConfig();

using BannerCatalogue = Catalogue<BannerConfig>;
inline constexpr BannerCatalogue::Kind kKind{
    .name = "banner", .where = "banners", .defaults = DefaultConfig, .missing_notice = {}};

// The boxed banner for one entry, drawn width columns wide; the last line ("┗━…┛") has no line feed.
std::string RenderWuzoBanner(const WuzoConfig& entry, const std::vector<std::string>& shared_features,
                             int width);

// The boxed banner of the embedded shell for a protocol mode, drawn with the catalogue's width.
// Errors: "failed to load banner config: ...", "no banner found for mode: <mode>".
Result<std::string> WuzoBanner(const BannerCatalogue& catalogue, std::string_view mode);
// The bash welcome's encryption and authentication lines for a protocol mode; the same errors.
Result<BashConfig> BashBanner(const BannerCatalogue& catalogue, std::string_view mode);

}  // namespace nurv::config::banner
