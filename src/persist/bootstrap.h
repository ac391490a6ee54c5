// The bootstrap file "bootstrap_%07d.json": the persisted identity of one server index (IDs, key
// pairs, knock pepper, dates, and the mnemonic in the clear, sealed to a TPM, or not at all when it
// lives in hidden shares).
//
// Format: one JSON object, two blanks of indentation, members in the order of BootstrapData below, no
// final line feed; byte fields in standard Base64 with padding, null when empty; "master_mnemonic" and
// "tpm_keys" left out when empty. Reading matches keys without regard to letter case, ignores unknown
// keys and leaves missing or null members empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json_record.h"
#include "persist/tpm/seal.h"

namespace nurv::persist {

struct BootstrapData {
  std::string ServerID;        // "server_id": the Fingerprint of the server's identity
  int ServerIndex = 0;         // "server_index": 1000 to 9999999
  std::string BootstrapToken;  // "bootstrap_token": 64 lowercase hex digits
  std::string KVR42Addr;       // "kvr42_addr"
  bool KVR42UseHTTPS = false;  // "kvr42_use_https"
  std::string Fingerprint;     // "fingerprint": same value as ServerID
  std::string DeviceName;      // "device_name": the UserIdentity of the server's identity
  Bytes DilithiumPublic;       // "dilithium_public": 2592 bytes
  Bytes DilithiumPrivate;      // "dilithium_private": 4864 bytes (secret)
  Bytes Ed25519Public;         // "ed25519_public": 32 bytes
  Bytes Ed25519Private;        // "ed25519_private": 64 bytes, seed then public key (secret)
  Bytes Pepper;                // "pepper": the 32-byte knock pepper (secret)
  std::string MasterMnemonic;  // "master_mnemonic": nine words joined by blanks (secret); omitted when empty
  std::string KVR42Token;      // "kvr42_token": same text as BootstrapToken
  int64_t CreatedAt = 0;       // "created_at": seconds since 1970-01-01 UTC
  int64_t ExpiresAt = 0;       // "expires_at": creation plus 90 days
  std::vector<tpm::TPMKey> TPMKeys;  // "tpm_keys": omitted when empty

  BootstrapData() = default;
  BootstrapData(const BootstrapData&) = default;
  BootstrapData(BootstrapData&&) = default;
  BootstrapData& operator=(const BootstrapData&) = default;
  BootstrapData& operator=(BootstrapData&&) = default;
  // Overwrites the private keys, the pepper and the mnemonic.
  ~BootstrapData();

  bool operator==(const BootstrapData&) const = default;
};

// The file's layout: members in this order; the keys, the pepper and the mnemonic are secrets.
inline auto RecordTable(std::type_identity<BootstrapData>) {
  using json::F;
  using enum json::Presence;
  constexpr auto kSecret = json::Secrecy::kSecret;
  using D = BootstrapData;
  return json::MakeTable<D>("BootstrapData",  //
                            F("server_id", &D::ServerID),
                            F("server_index", &D::ServerIndex),
                            F("bootstrap_token", &D::BootstrapToken),
                            F("kvr42_addr", &D::KVR42Addr),
                            F("kvr42_use_https", &D::KVR42UseHTTPS),
                            F("fingerprint", &D::Fingerprint),
                            F("device_name", &D::DeviceName),
                            F("dilithium_public", &D::DilithiumPublic),
                            F("dilithium_private", &D::DilithiumPrivate, kAlways, kSecret),
                            F("ed25519_public", &D::Ed25519Public),
                            F("ed25519_private", &D::Ed25519Private, kAlways, kSecret),
                            F("pepper", &D::Pepper, kAlways, kSecret),
                            F("master_mnemonic", &D::MasterMnemonic, kOmitEmpty, kSecret),
                            F("kvr42_token", &D::KVR42Token),
                            F("created_at", &D::CreatedAt),
                            F("expires_at", &D::ExpiresAt),
                            F("tpm_keys", &D::TPMKeys, kOmitEmpty));
}

// "bootstrap_%07d.json".
std::string bootstrapFileName(int serverIndex);

// The file's text for record. The caller wipes the text when done with it (it holds the private keys).
std::string encodeBootstrapData(const BootstrapData& record);
// Parses the file's text; with withTPMKeys false the "tpm_keys" member is not looked at. Errors are the
// JSON reader's ("json: ...", "illegal base64 data at input byte N").
Result<BootstrapData> parseBootstrapData(std::string_view text, bool withTPMKeys = true);

// Writes record to path with mode 0600, creating missing directories with mode 0700. The file is
// replaced atomically (temporary file, flushed, renamed over the target), so a crash leaves either the
// old file or the new one. A file already at path is kept beside it as
// "<path>.YYYYMMDD-HHMMSS.backup" rather than lost. Logs "✅ Saved bootstrap data to %s".
Status saveBootstrapData(const std::string& path, const BootstrapData& record);

// Initialisation's reader: a missing file gives no record and no error; a mode other than 0600 is
// repaired (and logged). Errors: "failed to read bootstrap data: %w", "failed to parse bootstrap data: %w".
Result<std::optional<BootstrapData>> loadBootstrapData(const std::string& path);

// Start-up's plain reader: no permission check, "tpm_keys" ignored, read and parse errors (a missing
// file included, of kind kNotFound) returned unchanged.
Result<BootstrapData> loadBootstrapFile(const std::string& path);

}  // namespace nurv::persist
