// The master mnemonic and the TPM: sealed into a TPMKey on a first start, unsealed on every later one.
// Used by the server's initialisation and by the operator tools that read a persisted identity.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secure_bytes.h"
#include "persist/tpm/config.h"
#include "persist/tpm/seal.h"

namespace nurv::persist::tpm {

inline constexpr char kMasterMnemonicKeyType[] = "master_mnemonic";

// Seals the mnemonic with the TPM that config names (TPM use enabled). Errors: "failed to get TPM
// device", "failed to initialize TPM: %w", "failed to seal master mnemonic to TPM: %w".
Result<TPMKey> SealMasterMnemonic(const TPMConfig& config, std::string_view mnemonic);

// Recovers the mnemonic of a record whose "tpm_keys" is not empty, with the TPM that "settings.json" in
// config_dir names. Logs "🔐 Found TPM-sealed identity, unsealing master mnemonic..." and, on success,
// "✅ Successfully unsealed master mnemonic from TPM". Errors: "failed to load TPM config: %w",
// "TPM-sealed identity found but TPM is disabled in settings", "failed to get TPM device",
// "failed to initialize TPM: %w", "no master mnemonic TPM key found",
// "failed to unseal master mnemonic from TPM: %w".
Result<crypto::SecureBytes> UnsealMasterMnemonic(std::span<const TPMKey> keys, const std::string& config_dir);

}  // namespace nurv::persist::tpm
