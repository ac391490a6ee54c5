/*
 * Turns a mnemonic, a server index and a user index into two 32-byte keys; the word-list overload
 * joins its words into a wiped buffer and passes that text to the other overload, which does the
 * derivation.
 */
#include "identity/session_keys.h"

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/argon2.h"
#include "identity/words.h"

namespace nurv::identity {

Result<SessionKeys> DeriveSessionKeys(std::span<const std::string> mnemonic_words, int64_t server_index,
                                      int64_t user_index) {
  crypto::SecureBytes password = JoinWordsSecure(mnemonic_words);
  return DeriveSessionKeys(password.view(), server_index, user_index);
}

Result<SessionKeys> DeriveSessionKeys(std::string_view mnemonic, int64_t server_index, int64_t user_index) {
  // Server 12 and user 3 give "quartz-lanes-0000012-003"; longer numbers widen the text rather
  // than being cut.
  std::string salt = nurv::Sprintf("quartz-lanes-%07d-%03d", server_index, user_index);
  auto key = crypto::Argon2id(AsBytes(mnemonic), AsBytes(salt), {1, 65536, 4, 64});
  if (!key) return Fail(key.error());
  SessionKeys keys;
  keys.client_to_server = crypto::SecureBytes(key->span().first(32));
  keys.server_to_client = crypto::SecureBytes(key->span().subspan(32, 32));
  return keys;
}

}  // namespace nurv::identity
