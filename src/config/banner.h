// The banner catalogue, banners.json: the texts each shell shows after a successful login, chosen by the
// session's protocol mode ("NURV/2.0-PQ-HYBRID" or "NURV/2.0-PQ-ONLY"). The embedded shell shows a
// boxed banner (GetWuzoBanner), the bash relay an encryption line and an authentication line
// (GetBashBanner).
//
// The catalogue is loaded once per process, at the first request, from "config/nurv-server/banners.json"
// (SetConfigPath changes that before the first load); a missing file is created with the defaults (mode
// 0644, directory 0755) and the defaults are used even when writing fails. Later edits take effect after
// a restart.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nurv::config::banner {

inline constexpr std::string_view kDefaultPath = "config/nurv-server/banners.json";
inline constexpr int kDefaultBoxWidth = 78;

// The boxed banner of one protocol mode (distinct from the settings section of the same name).
struct WuzoConfig {
  std::string title;
  std::string subtitle;  // no subtitle line when empty; left out of the file when empty
  std::vector<std::string> features;
  // Any JSON value (left out of the file when absent): a string gives one line, a list one line per
  // string element; absent or null gives no footnote block.
  std::optional<json::Doc> footnote;
};

// The two lines of the bash welcome of one protocol mode.
struct BashConfig {
  std::string encryption;
  std::string authentication;
};

struct BannerConfig {
  int64_t width = 0;  // box width, used when above 0
  std::vector<std::string> shared_features;
  std::map<std::string, WuzoConfig> wuzo;  // by protocol mode
  std::map<std::string, BashConfig> bash;  // by protocol mode
};

// The catalogue written when the file is missing (width 90).
BannerConfig DefaultConfig();
// File text in the catalogue format: two-blank indentation, modes in ascending byte order.
std::string Marshal(const BannerConfig& config);
// Parses a catalogue file (missing members stay empty).
Result<BannerConfig> Parse(std::string_view text);

// The boxed banner for one entry, drawn width columns wide; the last line ("┗━…┛") has no line feed.
std::string RenderWuzoBanner(const WuzoConfig& entry, const std::vector<std::string>& shared_features,
                             int width);

// One catalogue file, loaded at most once. The process-wide functions below use one shared instance;
// tests build their own.
class BannerCatalogue {
 public:
  // Diagnostics ("✅ Created default banner config at ...") go to diag; by default to standard error.
  using Diag = std::function<void(std::string_view)>;
  explicit BannerCatalogue(std::string path, Diag diag = nullptr);

  // The catalogue, or "failed to read banner config: ..." / "failed to parse banner config: ...".
  // The first call loads; concurrent first calls load once; later calls return the same outcome.
  Result<const BannerConfig*> Load();
  // The box width: 78 until a catalogue is loaded, then the catalogue's width when above 0.
  int BoxWidth();
  // Errors: "failed to load banner config: ...", "no banner found for mode: <mode>".
  Result<std::string> WuzoBanner(std::string_view mode, std::string_view username);
  Result<BashConfig> BashBanner(std::string_view mode);

 private:
  void LoadOnce();

  std::string path_;
  Diag diag_;
  std::once_flag once_;
  BannerConfig config_;
  std::optional<Error> error_;
  int width_ = kDefaultBoxWidth;
};

// Sets the path of the process-wide catalogue; no effect once it has been loaded.
void SetConfigPath(std::string path);
// The process-wide catalogue (loaded on the first call).
Result<const BannerConfig*> LoadConfig();
// The boxed banner of the embedded shell for a protocol mode. The username is accepted and not used.
Result<std::string> GetWuzoBanner(std::string_view mode, std::string_view username);
// The bash welcome's encryption and authentication lines for a protocol mode.
Result<BashConfig> GetBashBanner(std::string_view mode);

}  // namespace nurv::config::banner
