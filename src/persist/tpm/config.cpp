#include "persist/tpm/config.h"

#include <limits>

#include "base/file.h"
#include "config/settings.h"
#include "persist/wipe.h"

namespace nurv::persist::tpm {

Result<TPMConfig> LoadConfig(const std::string& path) {
  auto text = file::Read(path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return TPMConfig{};
    return Fail(text.error());
  }
  WipeOnExit text_wipe(*text);  // the file may hold the TPM password
  auto section = config::ParseTpmSection(*text);
  if (!section) return Fail(section.error());
  TPMConfig cfg;
  if (!*section) return cfg;
  config::TPMConfig& read = **section;
  cfg.Enabled = read.enabled;
  cfg.DevicePath = read.device_path;
  cfg.Password = read.password;
  for (int64_t p : read.pcr_selection) {
    if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max())
      return Fail("json: cannot unmarshal number " + std::to_string(p) +
                  " into field settings.tpm.pcr_selection of type int");
    cfg.PCRSelection.push_back(static_cast<int>(p));
  }
  if (cfg.PCRSelection.empty()) cfg.PCRSelection = {7};
  return cfg;
}

}  // namespace nurv::persist::tpm
