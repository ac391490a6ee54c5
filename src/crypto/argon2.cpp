#include "crypto/argon2.h"

#include <argon2.h>

#include <string>

namespace nurv::crypto {

Result<SecureBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params) {
  SecureBytes out(params.output_length);
  static const uint8_t kEmpty[1] = {0};
  int rc = argon2id_hash_raw(params.time_cost, params.memory_kib, params.parallelism,
                             password.empty() ? kEmpty : password.data(), password.size(),
                             salt.empty() ? kEmpty : salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

}  // namespace nurv::crypto
