/*
 * Applies the general seal and unseal steps to one kind of record. Each entry point opens the TPM
 * for a single call and releases it on return through the owning pointer. Sealing uses the
 * caller's config while unsealing loads its own from disk, so both must give the same TPM and
 * password.
 */
#include "persist/tpm/master_mnemonic.h"

#include "base/file.h"
#include "base/log.h"
#include "persist/tpm/device.h"

namespace nurv::persist::tpm {
namespace {

// No device gives "failed to get TPM device" as it stands; any other failure is wrapped.
Result<std::unique_ptr<Device>> openTPM(const TPMConfig& cfg) {
  auto dev = InitTPM(cfg);
  if (!dev) {
    if (IsNoDevice(dev.error())) return Fail(dev.error());
    return Wrap("failed to initialize TPM", dev.error());
  }
  return dev;
}

}  // namespace

Result<TPMKey> SealMasterMnemonic(const TPMConfig& config, std::string_view mnemonic) {
  auto dev = openTPM(config);
  if (!dev) return Fail(dev.error());
  auto key = SealKey(**dev, config, AsBytes(mnemonic), kMasterMnemonicKeyType);
  if (!key) return Wrap("failed to seal master mnemonic to TPM", key.error());
  return key;
}

Result<crypto::SecureBytes> UnsealMasterMnemonic(std::span<const TPMKey> keys,
                                                 const std::string& config_dir) {
  log::Line("🔐 Found TPM-sealed identity, unsealing master mnemonic...");
  auto cfg = LoadConfig(file::Join(config_dir, "settings.json"));
  if (!cfg) return Wrap("failed to load TPM config", cfg.error());
  // Tested before the device is opened, because InitTPM would report disabled TPM use as a missing
  // device.
  if (!cfg->Enabled) return Fail("TPM-sealed identity found but TPM is disabled in settings");
  auto dev = openTPM(*cfg);
  if (!dev) return Fail(dev.error());
  const TPMKey* key = nullptr;
  // The first record of the right type wins and later duplicates are ignored; the pointer refers
  // into the caller's span.
  for (const auto& k : keys) {
    if (k.KeyType == kMasterMnemonicKeyType) {
      key = &k;
      break;
    }
  }
  if (!key) return Fail("no master mnemonic TPM key found");
  auto mnemonic = UnsealKey(**dev, *cfg, *key);
  if (!mnemonic) return Wrap("failed to unseal master mnemonic from TPM", mnemonic.error());
  log::Line("✅ Successfully unsealed master mnemonic from TPM");
  return mnemonic;
}

}  // namespace nurv::persist::tpm
