#include "config/banner.h"

#include "config/display_width.h"

namespace nurv::config::banner {

using json::Doc;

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
  if (!entry.footnote.is_null()) {
    line(box::Separator(width));
    const Doc& f = entry.footnote;
    if (f.is_string()) {
      line(box::Left(f.get_ref<const std::string&>(), width));
    } else if (f.is_array()) {
      for (const auto& e : f) {
        if (e.is_string()) line(box::Left(e.get_ref<const std::string&>(), width));
      }
    }
  }
  out += box::Bottom(width);
  return out;
}

namespace {

template <typename T>
Result<const T*> Entry(const BannerCatalogue& catalogue, std::map<std::string, T> BannerConfig::*entries,
                       std::string_view mode) {
  auto c = catalogue.Get();
  if (!c) return Wrap("failed to load banner config", c.error());
  const auto& map = (*c)->*entries;
  auto it = map.find(std::string(mode));
  if (it == map.end()) return Fail("no banner found for mode: " + std::string(mode));
  return &it->second;
}

}  // namespace

Result<std::string> WuzoBanner(const BannerCatalogue& catalogue, std::string_view mode) {
  auto entry = Entry(catalogue, &BannerConfig::wuzo, mode);
  if (!entry) return Fail(entry.error());
  const BannerConfig& c = **catalogue.Get();
  return RenderWuzoBanner(**entry, c.shared_features, box::WidthOf(c.width));
}

Result<BashConfig> BashBanner(const BannerCatalogue& catalogue, std::string_view mode) {
  auto entry = Entry(catalogue, &BannerConfig::bash, mode);
  if (!entry) return Fail(entry.error());
  return **entry;
}

}  // namespace nurv::config::banner
