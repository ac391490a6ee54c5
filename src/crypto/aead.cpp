#include "crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/secure_bytes.h"

namespace nurv::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Status CheckSizes(std::span<const uint8_t> key, std::span<const uint8_t> nonce, size_t a, size_t b) {
  if (key.size() != kAeadKeySize) return Fail("invalid key size");
  if (nonce.size() != kAeadNonceSize) return Fail("invalid nonce size");
  if (a > INT_MAX / 2 || b > INT_MAX / 2) return Fail("message too large");
  return Ok();
}

// Both ciphers take a 12-byte nonce by default, so no IV length control is needed.
Result<CipherCtx> Start(const EVP_CIPHER* cipher, bool encrypt, std::span<const uint8_t> key,
                        std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher context allocation failed");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return Fail("cipher initialisation failed");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail("cipher associated data failed");
  }
  return ctx;
}

Result<Bytes> Seal(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  if (auto s = CheckSizes(key, nonce, plaintext.size(), aad.size()); !s) return Fail(s.error());
  auto ctx = Start(cipher, true, key, nonce, aad);
  if (!ctx) return Fail(ctx.error());
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return Fail("encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plaintext.size()) {
    return Fail("encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) !=
      1) {
    return Fail("encryption failed");
  }
  return out;
}

Result<Bytes> Open(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  if (auto s = CheckSizes(key, nonce, sealed.size(), aad.size()); !s) return Fail(s.error());
  if (sealed.size() < kAeadTagSize) return Fail("message authentication failed", ErrorKind::kIntegrity);
  size_t body = sealed.size() - kAeadTagSize;
  auto ctx = Start(cipher, false, key, nonce, aad);
  if (!ctx) return Fail(ctx.error());
  Bytes out(body);
  int len = 0;
  if (body > 0 &&
      EVP_DecryptUpdate(ctx->get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    Wipe(out);
    return Fail("message authentication failed", ErrorKind::kIntegrity);
  }
  uint8_t tag[kAeadTagSize];
  std::copy(sealed.begin() + body, sealed.end(), tag);
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != body) {
    Wipe(out);  // never hand out unauthenticated plaintext, not even in freed memory
    return Fail("message authentication failed", ErrorKind::kIntegrity);
  }
  return out;
}

}  // namespace

Result<Bytes> ChaCha20Poly1305Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  return Seal(EVP_chacha20_poly1305(), key, nonce, plaintext, aad);
}
Result<Bytes> ChaCha20Poly1305Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  return Open(EVP_chacha20_poly1305(), key, nonce, sealed, aad);
}
Result<Bytes> Aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  return Seal(EVP_aes_256_gcm(), key, nonce, plaintext, aad);
}
Result<Bytes> Aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  return Open(EVP_aes_256_gcm(), key, nonce, sealed, aad);
}

namespace {
EVP_CIPHER_CTX* AsCtx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
}  // namespace

void ChaCha20Poly1305Context::Free::operator()(void* ctx) const { EVP_CIPHER_CTX_free(AsCtx(ctx)); }

Result<ChaCha20Poly1305Context> ChaCha20Poly1305Context::New(std::span<const uint8_t> key, bool seal) {
  if (key.size() != kAeadKeySize) return Fail("invalid key size");
  ChaCha20Poly1305Context c;
  c.seal_ = seal;
  c.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!c.ctx_) return Fail("cipher context allocation failed");
  if (EVP_CipherInit_ex(AsCtx(c.ctx_.get()), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                        seal ? 1 : 0) != 1) {
    return Fail("cipher initialisation failed");
  }
  return c;
}

void ChaCha20Poly1305Context::Clear() { ctx_.reset(); }  // EVP_CIPHER_CTX_free cleanses the key

Status ChaCha20Poly1305Context::Start(std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (!ctx_) return Fail(seal_ ? "encryption failed" : "message authentication failed");
  if (nonce.size() != kAeadNonceSize) return Fail("invalid nonce size");
  if (aad.size() > INT_MAX / 2) return Fail("message too large");
  EVP_CIPHER_CTX* ctx = AsCtx(ctx_.get());
  // A new nonce restarts the cipher and the authenticator under the key already set.
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), seal_ ? 1 : 0) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1))
    return Fail(seal_ ? "encryption failed" : "message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::Update(std::span<const uint8_t> in, uint8_t* out) {
  if (in.empty()) return Ok();
  if (!ctx_ || in.size() > INT_MAX / 2) return Fail("message too large");
  int len = 0;
  if (EVP_CipherUpdate(AsCtx(ctx_.get()), out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(len) != in.size())
    return Fail(seal_ ? "encryption failed" : "message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::FinishSeal(std::span<uint8_t> tag) {
  if (!ctx_ || !seal_ || tag.size() != kAeadTagSize) return Fail("encryption failed");
  EVP_CIPHER_CTX* ctx = AsCtx(ctx_.get());
  uint8_t none[1];
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, none, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) != 1)
    return Fail("encryption failed");
  return Ok();
}

Status ChaCha20Poly1305Context::FinishOpen(std::span<const uint8_t> tag) {
  if (!ctx_ || seal_ || tag.size() != kAeadTagSize) return Fail("message authentication failed");
  EVP_CIPHER_CTX* ctx = AsCtx(ctx_.get());
  uint8_t copy[kAeadTagSize];
  std::copy(tag.begin(), tag.end(), copy);
  uint8_t none[1];
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, copy) != 1 ||
      EVP_DecryptFinal_ex(ctx, none, &tail) != 1 || tail != 0)
    return Fail("message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                     Bytes& out, std::span<const uint8_t> aad) {
  if (!ctx_ || !seal_) return Fail("encryption failed");
  if (plaintext.size() > INT_MAX / 2) return Fail("message too large");
  if (auto st = Start(nonce, aad); !st) return st;
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  uint8_t* dst = out.data() + start;
  if (auto st = Update(plaintext, dst); !st) {
    out.resize(start);
    return st;
  }
  if (auto st = FinishSeal(std::span(dst + plaintext.size(), kAeadTagSize)); !st) {
    out.resize(start);
    return st;
  }
  return Ok();
}

Status ChaCha20Poly1305Context::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                     Bytes& out, std::span<const uint8_t> aad) {
  auto fail = [&]() -> Status {
    Wipe(out);  // never hand out unauthenticated plaintext, not even in freed memory
    out.clear();
    return Fail("message authentication failed", ErrorKind::kIntegrity);
  };
  if (!ctx_ || seal_) return fail();
  if (nonce.size() != kAeadNonceSize) return Fail("invalid nonce size");
  if (sealed.size() > INT_MAX / 2 || aad.size() > INT_MAX / 2) return Fail("message too large");
  if (sealed.size() < kAeadTagSize) return fail();
  const size_t body = sealed.size() - kAeadTagSize;
  if (!Start(nonce, aad)) return fail();
  out.resize(body);
  if (!Update(sealed.first(body), out.data()) || !FinishOpen(sealed.subspan(body))) return fail();
  return Ok();
}

}  // namespace nurv::crypto
