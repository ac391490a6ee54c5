// TPM 2.0 settings: the "tpm" section of settings.json, read through the settings' own table
// (config::ParseTpmSection) without reading the rest of the file, in the form the sealing code uses.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "persist/wipe.h"

namespace nurv::persist::tpm {

struct TPMConfig {
  bool Enabled = false;           // "enabled"
  std::string DevicePath;         // "device_path"; empty: probe the standard device nodes
  std::string Password;           // "password": authorisation value of the sealed object (secret)
  std::vector<int> PCRSelection;  // "pcr_selection": PCR indices

  ~TPMConfig() { wipe(Password); }
};

// Reads the "tpm" member of the settings file at path. A missing file or a missing (or null) "tpm"
// member gives TPM use disabled with every other field empty; an empty PCR list becomes {7}. Read and
// parse errors are returned unchanged.
Result<TPMConfig> LoadConfig(const std::string& path);

}  // namespace nurv::persist::tpm
