/*
 * Computes HMAC and HKDF with OpenSSL's fetched MAC and KDF objects, obtained anew on each call.
 * The public HMAC functions differ only in digest name and input form and all go through Hmac,
 * where a library failure ends the process. HkdfSha256 instead reports failures to its caller and
 * returns the derived bytes in SecureBytes.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/log.h"

namespace nurv::crypto {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Digest32 Hmac(const char* digest, std::span<const uint8_t> key, ByteParts parts) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves ctx null as well, so the single check below covers both steps.
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) log::Fatalf("❌ crypto: HMAC-%s unavailable", digest);
  // The length 0 tells OpenSSL to measure the name with strlen. The cast is needed because the
  // constructor takes a mutable pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty[1] = {0};
  const uint8_t* key_ptr = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1) {
    log::Fatalf("❌ crypto: HMAC-%s init failed", digest);
  }
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
      log::Fatalf("❌ crypto: HMAC-%s update failed", digest);
    }
  }
  Digest32 out{};
  size_t len = 0;
  // Both digests used here produce 32 bytes, so any other length is treated as a failure.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    log::Fatalf("❌ crypto: HMAC-%s final failed", digest);
  }
  return out;
}

}  // namespace

Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac("SHA256", key, {data});
}
Digest32 HmacSha256(std::span<const uint8_t> key, ByteParts parts) { return Hmac("SHA256", key, parts); }
Digest32 HmacSha3_256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac("SHA3-256", key, {data});
}
Digest32 HmacSha3_256(std::span<const uint8_t> key, ByteParts parts) { return Hmac("SHA3-256", key, parts); }

Result<SecureBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t out_len) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so it can give at
  // most 255 * 32 = 8160 bytes.
  if (out_len == 0 || out_len > 255 * 32) return Fail("hkdf: invalid output length");
  std::unique_ptr<EVP_KDF, MacFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, MacFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return Fail("hkdf: unavailable");
  // Stands in for the pointer of an empty input, whose span may hold null; the length passed with
  // it is still 0.
  static uint8_t kEmpty[1] = {0};
  auto octets = [](const char* name, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(name, s.empty() ? kEmpty : const_cast<uint8_t*>(s.data()),
                                             s.size());
  };
  // Five slots fit the fullest case: digest, key, salt, info and the end marker. Without a salt
  // the marker lands at index 3. The entries point at the caller's bytes rather than copying them,
  // so those must stay valid until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // No salt parameter means the RFC's default: HashLen zero bytes.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  SecureBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail("hkdf: derivation failed");
  return out;
}

}  // namespace nurv::crypto
