/*
 * Supplies the banner texts for each protocol mode from a JSON file, and writes that file with
 * built-in defaults when it does not exist. A BannerCatalogue loads on first use, exactly once,
 * and keeps either the configuration or the error; its lookups then work from that result. Wuzo
 * entries are drawn as a box together with the shared features, while bash entries are returned as
 * plain fields. The free functions at the end share one process-wide catalogue, so SetConfigPath
 * has to be called before any of them.
 */
#include "config/banner.h"

#include <unistd.h>

#include <memory>

#include "base/file.h"
#include "config/display_width.h"

namespace nurv::config::banner {
namespace {

using json::Doc;
using json::ObjectReader;
using json::Value;

// Starting from an explicit array makes an empty list come out as [] rather than null.
Value Strings(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Reads an object of protocol mode -> record; mode keys match exactly.
template <typename T, typename ReadFn>
Status ReadModes(const ObjectReader& r, std::string_view key, std::string_view type,
                 std::map<std::string, T>& out, ReadFn read) {
  const Doc* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(r.TypeError(key, *v, "map[string]" + std::string(type)));
  // Filled on the side and moved to out at the end, so an error in a later mode leaves out as it
  // was.
  std::map<std::string, T> modes;
  for (auto it = v->begin(); it != v->end(); ++it) {
    T entry;
    // A null record is accepted and stored as a default-constructed entry, so the mode still
    // exists for lookups.
    if (!it.value().is_null()) {
      if (!it.value().is_object()) return Fail(r.TypeError(key, it.value(), type));
      // The path names the record in error messages, for example banners.wuzo[NURV/2.0-PQ-ONLY].
      ObjectReader er(it.value(), r.where() + "." + std::string(key) + "[" + it.key() + "]");
      if (auto s = read(er, entry); !s) return s;
    }
    modes[it.key()] = std::move(entry);
  }
  out = std::move(modes);
  return Ok();
}

// The default Diag. A failed write is dropped, as there is nowhere left to report it.
void WriteStderr(std::string_view s) { (void)file::WriteAll(STDERR_FILENO, s); }

// The directory comes first because writing the file does not succeed without it. LoadOnce turns a
// failure here into a warning only.
Status SaveDefault(const std::string& path, const BannerConfig& config) {
  if (auto s = file::MakeDirs(file::Dir(path), 0755); !s)
    return Wrap("failed to create directory", s.error());
  if (auto s = file::Write(path, Marshal(config), 0644); !s) return Wrap("failed to write file", s.error());
  return Ok();
}

}  // namespace

// Both modes appear in both maps; a mode added to just one of them would make the other lookup
// fail with "no banner found". The result is used for the current run as well as being saved.
BannerConfig DefaultConfig() {
  BannerConfig c;
  c.width = 90;
  c.shared_features = {
      "\U0001F512 ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
      "\U0001F510 SHA3-512 — quantum-resilient hashing",
      "\u26A1 Argon2id — memory-hard password protection",
      "\U0001F6AA Port knocking — pre-auth access control",
      "\U0001F4E6 Fixed-size padding — traffic analysis reduction",
      "\u23F0 Rate limiting — NIST SP 800-63B aligned",
      "\U0001F4BE Encrypted key storage — AES-256-GCM + Argon2id",
      "\U0001F511 Session keys derived from KVR-42 — no key exchange",
      "\U0001F464 User index authorization — config/nurv-server/settings.json",
  };
  c.wuzo["NURV/2.0-PQ-HYBRID"] = {
      .title = "Korvane — Hybrid Post-Quantum Cryptography",
      .subtitle = "NIST Transition Profile",
      .features = {"\U0001F511 X25519 + ML-KEM-1024 (Kyber1024) hybrid key exchange — NIST Category 5",
                   "\U0001F48E Ed25519 + ML-DSA-87 (Dilithium5) hybrid authentication — NIST Category 5"},
      .footnote = Doc("Hybrid mode: classical + post-quantum (NIST recommended for transition)"),
  };
  // The footnote here is an array, one element per line, where the hybrid entry uses a single
  // string. The six leading spaces of the second element match the length of "NOTE: ".
  c.wuzo["NURV/2.0-PQ-ONLY"] = {
      .title = "Korvane — Post-Quantum Cryptography",
      .subtitle = "High-Assurance / Controlled Use",
      .features = {"\U0001F511 ML-KEM-1024 (Kyber1024) key exchange — NIST Category 5",
                   "\U0001F48E ML-DSA-87 (Dilithium5) authentication — NIST Category 5",
                   "\U0001F510 Pre-shared keys from KVR-42 — no key exchange needed"},
      .footnote = Doc::array({"NOTE: PQ-ONLY PROFILE — pure post-quantum operation",
                              "      Keys derived from KVR-42 using server index + user index"}),
  };
  c.bash["NURV/2.0-PQ-HYBRID"] = {.encryption = "X25519 + ML-KEM-1024 hybrid (NIST Category 5)",
                                  .authentication = "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)"};
  c.bash["NURV/2.0-PQ-ONLY"] = {.encryption = "ML-KEM-1024 (NIST Category 5)",
                                .authentication = "ML-DSA-87 (NIST Category 5)"};
  return c;
}

// Uses the same keys that Parse reads, so the two must change together. An empty subtitle and an
// absent or null footnote are left out, and Parse then keeps the defaults for them.
std::string Marshal(const BannerConfig& config) {
  Value root = Value::object();
  root["width"] = config.width;
  root["shared_features"] = Strings(config.shared_features);
  Value wuzo = Value::object();
  for (const auto& [mode, e] : config.wuzo) {
    Value v = Value::object();
    v["title"] = e.title;
    if (!e.subtitle.empty()) v["subtitle"] = e.subtitle;
    v["features"] = Strings(e.features);
    if (e.footnote && !e.footnote->is_null()) v["footnote"] = Value(*e.footnote);
    wuzo[mode] = std::move(v);
  }
  root["wuzo"] = std::move(wuzo);
  Value bash = Value::object();
  for (const auto& [mode, e] : config.bash) {
    bash[mode] = Value::object({{"encryption", e.encryption}, {"authentication", e.authentication}});
  }
  root["bash"] = std::move(bash);
  return json::WriteIndented(root);
}

Result<BannerConfig> Parse(std::string_view text) {
  auto doc = json::ParseObject(text, "banner.BannerConfig");
  if (!doc) return Fail(doc.error());
  BannerConfig c;
  // A document that is just null gives a default-constructed configuration, not the contents of
  // DefaultConfig and not an error.
  if (doc->is_null()) return c;
  ObjectReader r(*doc, "banners");
  if (auto s = r.Get("width", c.width); !s) return Fail(s.error());
  if (auto s = r.Get("shared_features", c.shared_features); !s) return Fail(s.error());
  auto read_wuzo = [](const ObjectReader& er, WuzoConfig& e) -> Status {
    if (auto s = er.Get("title", e.title); !s) return s;
    if (auto s = er.Get("subtitle", e.subtitle); !s) return s;
    if (auto s = er.Get("features", e.features); !s) return s;
    // Kept as raw JSON with no type check, because both a string and an array are valid;
    // RenderWuzoBanner tells them apart.
    if (const Doc* f = er.Find("footnote")) e.footnote = *f;
    return Ok();
  };
  if (auto s = ReadModes(r, "wuzo", "banner.WuzoConfig", c.wuzo, read_wuzo); !s) return Fail(s.error());
  auto read_bash = [](const ObjectReader& er, BashConfig& e) -> Status {
    if (auto s = er.Get("encryption", e.encryption); !s) return s;
    return er.Get("authentication", e.authentication);
  };
  if (auto s = ReadModes(r, "bash", "banner.BashConfig", c.bash, read_bash); !s) return Fail(s.error());
  return c;
}

// The mode's own features come before the shared ones, and the bottom edge has no newline after
// it. The default PQ-ONLY entry makes 19 line calls (top, title, subtitle, separator, 3 features,
// 9 shared, separator, 2 footnote lines) and then the bottom.
std::string RenderWuzoBanner(const WuzoConfig& entry, const std::vector<std::string>& shared_features,
                             int width) {
  std::string out;
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  line(box::Top(width));
  line(box::Centred(entry.title, width));
  if (!entry.subtitle.empty()) line(box::Centred(entry.subtitle, width));
  line(box::Separator(width));
  for (const auto& f : entry.features) line(box::Left(f, width));
  for (const auto& f : shared_features) line(box::Left(f, width));
  if (entry.footnote && !entry.footnote->is_null()) {
    line(box::Separator(width));
    const Doc& f = *entry.footnote;
    if (f.is_string()) {
      line(box::Left(f.get_ref<const std::string&>(), width));
    } else if (f.is_array()) {
      for (const auto& e : f) {
        // Elements that are not strings are skipped without an error.
        if (e.is_string()) line(box::Left(e.get_ref<const std::string&>(), width));
      }
    }
  }
  out += box::Bottom(width);
  return out;
}

BannerCatalogue::BannerCatalogue(std::string path, Diag diag)
    : path_(std::move(path)), diag_(std::move(diag)) {
  // LoadOnce calls diag_ without testing it, so an empty one is replaced here.
  if (!diag_) diag_ = WriteStderr;
}

// Runs under once_ and ends in one of three states: defaults, a parsed file, or error_ set.
// Nothing is retried, so a file corrected later is not seen by this catalogue.
void BannerCatalogue::LoadOnce() {
  auto text = file::Read(path_);
  // Only a missing file leads to the defaults being saved. Any other read error, such as denied
  // permission, must not end in overwriting a file that exists.
  if (!text && text.error().Is(ErrorKind::kNotFound)) {
    config_ = DefaultConfig();
    width_ = static_cast<int>(config_.width);
    if (auto s = SaveDefault(path_, config_); !s) {
      diag_("⚠️ Warning: Failed to save default banner config: " + s.error().Message() + "\n");
    } else {
      diag_("✅ Created default banner config at " + path_ + "\n");
    }
    return;
  }
  if (!text) {
    error_ = Error::Wrap("failed to read banner config", text.error());
    return;
  }
  auto parsed = Parse(*text);
  if (!parsed) {
    error_ = Error::Wrap("failed to parse banner config", parsed.error());
    return;
  }
  config_ = std::move(*parsed);
  // Widths beyond what a terminal could show are ignored like a missing width.
  if (config_.width > 0 && config_.width <= 10000) width_ = static_cast<int>(config_.width);
}

// Concurrent first callers wait in call_once until the single load is done. The pointer refers to
// a member, so it must not outlive the catalogue.
Result<const BannerConfig*> BannerCatalogue::Load() {
  std::call_once(once_, [this] { LoadOnce(); });
  if (error_) return Fail(*error_);
  return &config_;
}

// Cannot report an error: after a failed load it returns the initial width_.
int BannerCatalogue::BoxWidth() {
  std::call_once(once_, [this] { LoadOnce(); });
  return width_;
}

// The mode must match a key exactly, and the username has no effect on the text.
Result<std::string> BannerCatalogue::WuzoBanner(std::string_view mode, std::string_view /*username*/) {
  auto c = Load();
  if (!c) return Wrap("failed to load banner config", c.error());
  auto it = (*c)->wuzo.find(std::string(mode));
  if (it == (*c)->wuzo.end()) return Fail("no banner found for mode: " + std::string(mode));
  return RenderWuzoBanner(it->second, (*c)->shared_features, width_);
}

Result<BashConfig> BannerCatalogue::BashBanner(std::string_view mode) {
  auto c = Load();
  if (!c) return Wrap("failed to load banner config", c.error());
  auto it = (*c)->bash.find(std::string(mode));
  if (it == (*c)->bash.end()) return Fail("no banner found for mode: " + std::string(mode));
  return it->second;
}

namespace {

// Guards g_path and g_catalogue, but not the loading, which once_ covers.
std::mutex g_mu;
std::string g_path(kDefaultPath);
std::unique_ptr<BannerCatalogue> g_catalogue;

// The reference may be used after the lock is released because g_catalogue is never reset or
// replaced once created.
BannerCatalogue& Global() {
  std::lock_guard lock(g_mu);
  if (!g_catalogue) g_catalogue = std::make_unique<BannerCatalogue>(g_path);
  return *g_catalogue;
}

}  // namespace

void SetConfigPath(std::string path) {
  std::lock_guard lock(g_mu);
  // The catalogue takes its path when it is created, so a later call is ignored silently.
  if (!g_catalogue) g_path = std::move(path);
}

Result<const BannerConfig*> LoadConfig() { return Global().Load(); }
Result<std::string> GetWuzoBanner(std::string_view mode, std::string_view username) {
  return Global().WuzoBanner(mode, username);
}
Result<BashConfig> GetBashBanner(std::string_view mode) { return Global().BashBanner(mode); }

}  // namespace nurv::config::banner
