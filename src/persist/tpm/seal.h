// Sealing a key under the TPM's storage root key: a fresh 32-byte symmetric key from the TPM encrypts
// the data with AES-256-GCM, and that key is sealed as a keyed-hash data object whose authorisation is
// the configured password. The record (TPMKey) is all that persists; nothing stays loaded in the TPM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "crypto/secure_bytes.h"
#include "persist/tpm/config.h"
#include "persist/tpm/device.h"

namespace nurv::persist::tpm {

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
inline auto RecordTable(std::type_identity<TPMKey>) {
  using json::F;
  using enum json::Presence;
  return json::MakeTable<TPMKey>("TPMKey", F("encrypted_blob", &TPMKey::EncryptedBlob), F("iv", &TPMKey::IV),
                                 F("wrapped_key", &TPMKey::WrappedKey), F("public_blob", &TPMKey::PublicBlob),
                                 F("key_type", &TPMKey::KeyType), F("pcr_hash", &TPMKey::PCRHash, kOmitEmpty));
}
inline json::Value tpmKeyToJson(const TPMKey& key) { return json::EncodeValue(key); }

// Seals data. Progress goes to standard output as "[TPM] <time> ..." lines. Errors:
// "failed to generate symmetric key: %w", "failed to create SRK: %w",
// "failed to create sealed symmetric key: %w", "failed to encrypt key data: %w".
Result<TPMKey> SealKey(Device& tpm, const TPMConfig& config, std::span<const uint8_t> data,
                       const std::string& keyType);

// Unseals what SealKey made on the same TPM (with the same password). Errors: "failed to create SRK: %w",
// "failed to unmarshal public blob: %w", "failed to load sealed key: %w" (a record from another TPM, or a
// damaged one), "failed to unseal symmetric key: %w" (wrong password, dictionary-attack lockout),
// "failed to decrypt key data: %w" ("invalid IV size", or the authentication failure of a changed blob;
// nothing is returned then).
Result<crypto::SecureBytes> UnsealKey(Device& tpm, const TPMConfig& config, const TPMKey& key);

// The steps, for tests.

// The 3-byte PCR select bitmap: bit p%8 of byte p/8 for every p in 0..23; others are ignored.
std::array<uint8_t, 3> pcrSelectBitmap(std::span<const int> pcrs);
// `size` random bytes from the TPM.
Result<crypto::SecureBytes> GetRandom(Device& tpm, size_t size);
// The SHA-256 value of PCR p, or nothing when the TPM returns none (p outside 0..23).
Result<std::optional<Bytes>> ReadPCR(Device& tpm, int p);
// The policy digest that binds an object to the PCRs (through a trial session), or 32 zero bytes when
// the list is empty or the TPM refuses; never fails. Logs which of the two it gives.
Bytes createPCRPolicy(Device& tpm, std::span<const int> pcrs);

struct GcmSealed {
  Bytes iv;    // 12 bytes, fresh from the system's random source
  Bytes blob;  // ciphertext then tag
};
Result<GcmSealed> encryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// "invalid IV size" unless iv has 12 bytes; "message authentication failed" for a changed blob.
Result<crypto::SecureBytes> decryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                          std::span<const uint8_t> blob);

}  // namespace nurv::persist::tpm
