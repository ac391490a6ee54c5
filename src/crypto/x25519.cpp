#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/random.h"

namespace nurv::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;

}  // namespace

Result<X25519KeyPair> X25519FromPrivate(std::span<const uint8_t> private_key) {
  if (private_key.size() != kX25519KeyBytes) return Fail("invalid X25519 private key size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  X25519KeyPair pair;
  size_t len = pair.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 ||
      len != pair.public_key.size()) {
    return Fail("X25519 key generation failed");
  }
  pair.private_key = SecureBytes(private_key);
  return pair;
}

Result<X25519KeyPair> X25519Generate() {
  SecureBytes private_key(kX25519KeyBytes);
  if (auto st = RandomFill(private_key.span()); !st) return Fail(st.error());
  return X25519FromPrivate(private_key);
}

Result<SecureBytes> X25519SharedSecret(std::span<const uint8_t> private_key,
                                       std::span<const uint8_t> peer_public) {
  if (private_key.size() != kX25519KeyBytes || peer_public.size() != kX25519KeyBytes) {
    return Fail("invalid X25519 key size");
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return Fail("invalid X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecureBytes secret(kX25519KeyBytes);
  size_t len = secret.size();
  // OpenSSL itself refuses an all-zero result; the explicit check below keeps that property whatever
  // the library version does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    return Fail("X25519 key agreement failed (peer key of small order or invalid)");
  }
  uint8_t any = 0;
  for (const uint8_t b : secret) any |= b;
  if (any == 0) return Fail("X25519 shared secret is all zeros (peer key of small order)");
  return secret;
}

}  // namespace nurv::crypto
