/*
 * Starts OpenSSL explicitly, because these options must be in place before its first implicit
 * start.
 */
#include "crypto/library.h"

#include <openssl/crypto.h>

namespace nurv::crypto {

Status StartCryptoForShortRun() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    return Fail("cannot start OpenSSL");
  return Ok();
}

}  // namespace nurv::crypto
