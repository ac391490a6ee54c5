// The two session keys of one user: Argon2id over the server's mnemonic with the server and user index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::identity {

struct SessionKeys {
  crypto::SecureBytes client_to_server;  // 32 bytes
  crypto::SecureBytes server_to_client;  // 32 bytes
};

// K = Argon2id(joined words, "quartz-lanes-%07d-%03d", t=1, 64 MiB, 4 lanes, 64 bytes);
// client-to-server = K[0..31], server-to-client = K[32..63].
Result<SessionKeys> DeriveSessionKeys(std::span<const std::string> mnemonic_words, int64_t server_index,
                                      int64_t user_index);
// The same from the joined mnemonic text.
Result<SessionKeys> DeriveSessionKeys(std::string_view mnemonic, int64_t server_index, int64_t user_index);

}  // namespace nurv::identity
