#include "persist/tpm/config.h"

#include <cstdint>

#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "persist/wipe.h"

namespace nurv::persist::tpm {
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
    ~DocWipe() { json::WipeStrings(d); }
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
  if (auto s = r.GetIntList("pcr_selection", cfg.PCRSelection); !s) return Fail(s.error());
  if (cfg.PCRSelection.empty()) cfg.PCRSelection = {7};
  return cfg;
}

}  // namespace nurv::persist::tpm
