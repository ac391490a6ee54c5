// TPM 2.0 settings, the sealed-key record kept in the bootstrap file, and opening the TPM device.
//
// The "tpm" section of settings.json is read here by a reader of its own (LoadConfig), so that the
// persistence layer does not depend on the full settings record.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace nurv::persist::tpm {

struct TPMConfig {
  bool Enabled = false;           // "enabled"
  std::string DevicePath;         // "device_path"; empty: probe the standard device nodes
  std::string Password;           // "password": authorisation value of the sealed object and its parent
  std::vector<int> PCRSelection;  // "pcr_selection": PCR indices
};

// One sealed key, an element of the bootstrap file's "tpm_keys" list.
struct TPMKey {
  Bytes EncryptedBlob;  // "encrypted_blob": AES-256-GCM ciphertext followed by the 16-byte tag
  Bytes IV;             // "iv": the 12-byte GCM nonce
  Bytes WrappedKey;     // "wrapped_key": TPM2B_PRIVATE from TPM2_Create, without its size field
  Bytes PublicBlob;     // "public_blob": TPMT_PUBLIC from TPM2_Create, in TPM wire encoding
  std::string KeyType;  // "key_type": "master_mnemonic" for the mnemonic
  Bytes PCRHash;        // "pcr_hash": SHA-256 over the selected PCR values at sealing; left out when empty

  bool operator==(const TPMKey&) const = default;
};

// The JSON form of a TPMKey: keys in the order above, byte fields as Base64 (null when empty),
// "pcr_hash" left out when empty.
json::Value tpmKeyToJson(const TPMKey& key);
// Reads one TPMKey object; `where` names it in type errors ("BootstrapData.tpm_keys").
Result<TPMKey> tpmKeyFromJson(const json::Doc& obj, const std::string& where);

// Reads the "tpm" member of the settings file at path. A missing file or a missing (or null) "tpm"
// member gives TPM use disabled with every other field empty; an empty PCR list becomes {7}. Read and
// parse errors are returned unchanged.
Result<TPMConfig> LoadConfig(const std::string& path);

// The first of "/dev/tpmrm0" and "/dev/tpm0" that exists, or empty text when neither does.
std::string DetectHardwareTPM();
// The same probe over a given list of candidate paths (tests use their own).
std::string detectTPMDevice(std::span<const std::string> candidates);

// An open TPM device (character device, or a Unix-domain socket of a TPM simulator). Closed on
// destruction. Only the owner uses it; it is not shared between tasks.
class Device {
 public:
  struct Impl;
  explicit Device(std::unique_ptr<Impl> impl);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Path() const;
  Impl& impl() { return *impl_; }
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The text callers report when there is no TPM to use.
inline constexpr char kNoDeviceMessage[] = "failed to get TPM device";

// Opens the TPM of config: DevicePath, or the probed device node when that is empty. When TPM use is
// disabled or no device is found, the error is exactly "failed to get TPM device" (IsNoDevice tells
// it apart); an error while opening a device is returned as it stands ("open /dev/tpmrm0: ...").
Result<std::unique_ptr<Device>> InitTPM(const TPMConfig& config);
bool IsNoDevice(const Error& err);

}  // namespace nurv::persist::tpm
