// A user's credential file: everything the client needs to knock and to open the encrypted session for
// one user index of one server, as nurv-keys writes it.
//
//   {
//     "server_index": 1234,
//     "fingerprint": "word-word-word-word",
//     "server_ed25519_public": "<Base64 of 32 bytes>",
//     "server_dilithium5_public": "<Base64 of 2592 bytes>",
//     "username": "given.family:word-word.orvi",
//     "user_index": 7,
//     "knock_proofs": ["<64 lowercase hex>", ... 12 in all],
//     "knock_keys": ["<64 lowercase hex>", ... 12 in all],
//     "client_to_server_key": "<Base64 of 32 bytes>",
//     "server_to_client_key": "<Base64 of 32 bytes>"
//   }
//
// The two server keys are public: the client pins them and the server proves at every connection that
// it holds their private halves (signed key agreement). A file without them (from an earlier version)
// still works, without that proof.
//
// "knock_keys", the user's fresh-knock keys (identity/knock_words.h), let the client make fresh knocks
// (proofs over a nonce, the time, the user index and the shell, which never repeat); a file without them
// still works with static proofs. No file holds a secret of the server or of another user. Files of
// earlier versions may carry "knock_words" and "knock_pepper" (the server's pepper): they are ignored,
// and holds_server_secret tells the client to say that the file should be exported again.
//
// The file holds secrets: it is written with mode 0600 and the client refuses to read one that group or
// others can read. Reading matches keys without regard to letter case and ignores unknown keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/knock_message.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json_record.h"
#include "crypto/secure_bytes.h"

namespace nurv::client {

inline constexpr int kKnockProofCount = 12;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr int kMinUserIndex = access::kMinUserIndex;
inline constexpr int kMaxUserIndex = access::kMaxUserIndex;
inline constexpr size_t kKnockKeyHexLength = 64;
inline constexpr size_t kServerEd25519PublicSize = 32;
inline constexpr size_t kServerDilithium5PublicSize = 2592;

struct Credentials {
  int64_t server_index = 0;
  std::string fingerprint;
  // The server's public keys, both or neither (a file of an earlier version has neither).
  std::optional<Bytes> server_ed25519_public;
  std::optional<Bytes> server_dilithium5_public;
  std::string username;
  int user_index = 0;
  std::vector<std::string> knock_proofs;     // hex HMAC-SHA256 of each knock word under the pepper
  crypto::SecureBytes client_to_server_key;  // seals what the client sends
  crypto::SecureBytes server_to_client_key;  // opens what the server sends
  std::vector<std::string> knock_keys;       // empty, or the 12 fresh-knock keys in hex
  bool holds_server_secret = false;          // the file carries "knock_pepper" or "knock_words" (never read)

  // True when the file pins the server's keys, so that the server can prove itself.
  bool PinsServerKeys() const { return server_ed25519_public && server_dilithium5_public; }
  // True when the file carries what fresh knocks need.
  bool CanKnockFresh() const { return knock_keys.size() == static_cast<size_t>(kKnockProofCount); }

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  // Overwrites the proofs and fresh-knock keys (the session keys wipe themselves).
  ~Credentials();
};

}  // namespace nurv::client

// Session keys in the file: Base64 text; the decoded bytes go straight into key storage.
template <>
struct nurv::json::Codec<nurv::crypto::SecureBytes> {
  static Value Write(const crypto::SecureBytes& key) { return Base64Encode(key.span()); }
  static Status Read(const ObjectReader& r, std::string_view key, crypto::SecureBytes& out) {
    Bytes raw;
    Status st = r.GetBytes(key, raw);
    if (st) out = crypto::SecureBytes(raw);
    crypto::Wipe(raw);
    // The decoder's message names a byte offset, never the key's content.
    if (!st) return Wrap(std::string(key), st.error());
    return Ok();
  }
};

namespace nurv::client {

// The file's layout: members in this order; the proofs, the fresh-knock keys and the session keys are
// secrets. The server keys and the fresh-knock keys are left out when absent.
inline auto RecordTable(std::type_identity<Credentials>) {
  using json::F;
  using enum json::Presence;
  constexpr auto kSecret = json::Secrecy::kSecret;
  using C = Credentials;
  return json::MakeTable<C>("credentials",  //
                            F("server_index", &C::server_index),
                            F("fingerprint", &C::fingerprint),
                            F("server_ed25519_public", &C::server_ed25519_public, kOmitEmpty),
                            F("server_dilithium5_public", &C::server_dilithium5_public, kOmitEmpty),
                            F("username", &C::username),
                            F("user_index", &C::user_index),
                            F("knock_proofs", &C::knock_proofs, kAlways, kSecret),
                            F("knock_keys", &C::knock_keys, kOmitEmpty, kSecret),
                            F("client_to_server_key", &C::client_to_server_key, kAlways, kSecret),
                            F("server_to_client_key", &C::server_to_client_key, kAlways, kSecret));
}

// Checks what the client relies on: a username without control characters, a user index of 1 to 999,
// 12 proofs of 64 lowercase hex digits and two 32-byte keys; the server's Ed25519 (32 bytes) and
// Dilithium5 (2592 bytes) public keys both present or both absent; no fresh-knock keys or 12 of 64
// lowercase hex digits.
Status ValidateCredentials(const Credentials& creds);

// The file's text (two blanks of indentation, a final line feed). The caller wipes it when done.
std::string EncodeCredentials(const Credentials& creds);
// Parses and validates the file's text; errors never quote key or proof material.
Result<Credentials> ParseCredentials(std::string_view text);

// Writes the file atomically with mode 0600, creating a missing parent directory with mode 0700.
Status WriteCredentialsFile(const std::string& path, const Credentials& creds);

// Reads a credential file. A file that group or others may read is refused with "credential file %s
// must not be readable by group or others (chmod 600)"; so is anything but a regular file.
Result<Credentials> LoadCredentialsFile(const std::string& path);

// "~" or "~/..." expanded with $HOME; other paths unchanged.
std::string ExpandHome(const std::string& path);
// "~/.nurv/credentials.json".
inline constexpr char kDefaultCredentialsPath[] = "~/.nurv/credentials.json";

}  // namespace nurv::client
