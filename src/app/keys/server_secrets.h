// What nurv-keys does: read a server's persisted identity the way the server reads it at start (hidden
// shares first, then the bootstrap file) and derive one user's credentials from it. It lives with the
// operator tool, not in the client library, so that the user's nurv carries no server-secret code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/credentials.h"
#include "crypto/secure_bytes.h"

namespace nurv::keys {

inline constexpr int64_t kMinServerIndex = 1000;
inline constexpr int64_t kMaxServerIndex = 9999999;

// The secrets of one server that users' credentials derive from.
struct ServerSecrets {
  int64_t index = 0;         // the index asked for: the knock words derive with it (as the server's knock
                             // verifier does)
  int64_t record_index = 0;  // the record's server_index: the session keys derive with it (as the
                             // server's handshake does); the asked index when the record gives none
  std::string fingerprint;
  std::vector<std::string> mnemonic_words;
  crypto::SecureBytes pepper;  // the record's 32-byte knock pepper
  Bytes ed25519_public;        // the server's public keys (derived as the server does), which users' files pin
  Bytes dilithium5_public;
  std::string source;          // where the identity was found (a directory or a file), for messages

  ServerSecrets() = default;
  ServerSecrets(ServerSecrets&&) = default;
  ServerSecrets& operator=(ServerSecrets&&) = default;
  ~ServerSecrets();
};

// Loads the persisted identity of index under config_dir: the share directory ".bootstrap_%07d" when it
// rebuilds, otherwise "bootstrap_%07d.json"; a TPM-sealed mnemonic in that file is unsealed with the TPM
// that "settings.json" in config_dir names, as the server does. The share store and the TPM print their
// notices through log::Notice. Errors: "no persisted identity for index %07d in %s" (kNotFound), the
// TPM's (persist/tpm/master_mnemonic.h), "the persisted identity of index %07d holds no master
// mnemonic", "the persisted identity of index %07d has no valid knock pepper", and the readers' own
// errors.
Result<ServerSecrets> LoadServerSecrets(const std::string& config_dir, int64_t index);

// The credentials of user_index (1 to 999): its user identity as username, its 12 knock proofs, its
// two session keys and the server's two public keys. Costs two Argon2id runs with 64 MiB each. Needs the published word lists.
Result<client::Credentials> DeriveCredentials(const ServerSecrets& server, int user_index);

}  // namespace nurv::keys
