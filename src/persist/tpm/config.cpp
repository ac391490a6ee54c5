#include "persist/tpm/config.h"

#include <cstdint>
#include <limits>

#include "base/file.h"
#include "base/json.h"
#include "persist/wipe.h"

namespace nurv::persist::tpm {
namespace {

// A list of integers: null elements read as 0; anything but an integral number in int range fails.
Status getIntList(const json::ObjectReader& r, std::string_view key, std::vector<int>& out) {
  const json::Doc* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]int"));
  std::vector<int> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.push_back(0);
      continue;
    }
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return Fail(r.TypeError(key, e, "int"));
      items.push_back(static_cast<int>(e.get<uint64_t>()));
      continue;
    }
    if (e.is_number_integer()) {
      int64_t i = e.get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        return Fail(r.TypeError(key, e, "int"));
      items.push_back(static_cast<int>(i));
      continue;
    }
    return Fail(r.TypeError(key, e, "int"));
  }
  out = std::move(items);
  return Ok();
}

}  // namespace

Result<TPMConfig> LoadConfig(const std::string& path) {
  auto text = file::Read(path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return TPMConfig{};
    return Fail(text.error());
  }
  WipeOnExit text_wipe(*text);  // the file may hold the TPM password
  auto doc = json::Parse(*text);
  if (!doc) return Fail(doc.error());
  struct DocWipe {
    json::Doc& d;
    ~DocWipe() { wipeStrings(d); }
  } doc_wipe{*doc};
  if (doc->is_null()) return TPMConfig{};
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into value of type settings");

  json::ObjectReader top(*doc, "settings");
  const json::Doc* section = top.Find("tpm");
  if (!section) return TPMConfig{};
  if (!section->is_object()) return Fail(top.TypeError("tpm", *section, "TPMConfig"));

  TPMConfig cfg;
  json::ObjectReader r(*section, "settings.tpm");
  if (auto s = r.Get("enabled", cfg.Enabled); !s) return Fail(s.error());
  if (auto s = r.Get("device_path", cfg.DevicePath); !s) return Fail(s.error());
  if (auto s = r.Get("password", cfg.Password); !s) return Fail(s.error());
  if (auto s = getIntList(r, "pcr_selection", cfg.PCRSelection); !s) return Fail(s.error());
  if (cfg.PCRSelection.empty()) cfg.PCRSelection = {7};
  return cfg;
}

}  // namespace nurv::persist::tpm
