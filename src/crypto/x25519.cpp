/*
 * Makes X25519 key pairs and computes shared secrets with OpenSSL key objects. X25519Generate
 * feeds random bytes to X25519FromPrivate, which has OpenSSL compute the public half. The two
 * X25519SharedSecret overloads check lengths and differ in how they build their own key object;
 * both end in Derive, which does the agreement and the zero check. OpenSSL failures show up as
 * null handles or return codes other than 1 and become Fail results.
 */
#include "crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/random.h"

namespace nurv::crypto {
namespace {

// One deleter with two overloads serves both handle types; the pointer type picks the free
// function.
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
  // Goes in as the room in the buffer and comes back as the bytes written, which must be all 32.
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

namespace {

// Both halves given: OpenSSL takes the public key as it is rather than computing it from the private
// one (a scalar multiplication that the derivation does not use).
Pkey KeyFromPair(const X25519KeyPair& pair) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  // The parameters only point at the pair's bytes, so the pair must stay alive through the
  // fromdata call. The casts are needed because OSSL_PARAM holds non-const pointers, though
  // fromdata only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(pair.private_key.data()), pair.private_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pair.public_key.data()),
                                        pair.public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return Pkey(key);
}

// Takes ownership of `own`, which may be null: callers pass a freshly built key unchecked, and the
// test here covers both keys.
Result<SecureBytes> Derive(Pkey own, std::span<const uint8_t> peer_public) {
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
  // ORs all 32 bytes with no early exit, so the time does not show where the first nonzero byte
  // is; a single 0x01 is enough to pass.
  uint8_t any = 0;
  for (const uint8_t b : secret) any |= b;
  if (any == 0) return Fail("X25519 shared secret is all zeros (peer key of small order)");
  return secret;
}

}  // namespace

Result<SecureBytes> X25519SharedSecret(std::span<const uint8_t> private_key,
                                       std::span<const uint8_t> peer_public) {
  if (private_key.size() != kX25519KeyBytes || peer_public.size() != kX25519KeyBytes) {
    return Fail("invalid X25519 key size");
  }
  return Derive(
      Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())),
      peer_public);
}

Result<SecureBytes> X25519SharedSecret(const X25519KeyPair& own, std::span<const uint8_t> peer_public) {
  // A default-constructed or moved-from pair has an empty private_key and stops here.
  if (own.private_key.size() != kX25519KeyBytes || peer_public.size() != kX25519KeyBytes) {
    return Fail("invalid X25519 key size");
  }
  return Derive(KeyFromPair(own), peer_public);
}

}  // namespace nurv::crypto
