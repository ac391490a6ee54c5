/*
 * Seals and opens messages with ChaCha20-Poly1305 and AES-256-GCM in two ways. The one-shot calls
 * check the sizes, key a fresh EVP context, feed it the associated data and then the message, and
 * finish with the tag. ChaCha20Poly1305Context instead keeps one keyed context for one direction
 * and drives the provider's own functions, which are looked up once per process and shared by its
 * instances. A message there runs through Start, Update for each piece and the finish step that
 * fits the direction; its Seal and Open wrap that sequence.
 */
#include "crypto/aead.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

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
  // EVP takes lengths as int, so this bound is what makes the later static_cast<int> calls
  // lossless. For Open the checked length includes the tag.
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
  // A null output pointer tells EVP that the input is associated data: it is authenticated but
  // produces no output. It has to go in before any of the message.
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
  // Stays 0 for an empty plaintext, where EncryptUpdate is skipped; the final call then points at
  // the start of the buffer and the result is the tag alone.
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return Fail("encryption failed");
  }
  int tail = 0;
  // Both ciphers turn n bytes into exactly n bytes, so the two counts together must equal the
  // plaintext length. Anything else would leave the tag, written at that offset, in the wrong
  // place.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plaintext.size()) {
    return Fail("encryption failed");
  }
  // The tag exists only once the final call has succeeded, so it is fetched last and placed
  // straight after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) !=
      1) {
    return Fail("encryption failed");
  }
  return out;
}

Result<Bytes> Open(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  if (auto s = CheckSizes(key, nonce, sealed.size(), aad.size()); !s) return Fail(s.error());
  // Must come before the subtraction below: with 10 bytes of input, 10 - 16 would wrap to a huge
  // size_t.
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
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  uint8_t tag[kAeadTagSize];
  std::copy(sealed.begin() + body, sealed.end(), tag);
  int tail = 0;
  // The expected tag has to be set before the final call, because that call does the comparison
  // and fails on a mismatch. Until then the bytes in out are unverified.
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

// The stream contexts call the provider's cipher functions directly. Through EVP, every message pays
// for translations that do not change from one message to the next: the nonce length is asked of the
// provider on every restart, and the tag goes through a control call that builds a parameter list
// and looks it up by name. The functions are resolved once per process; the fetched cipher is kept so
// that its provider stays loaded for as long as contexts may use them, and let go at exit (before
// OpenSSL's own clean-up, which was registered first), so that leak checkers see nothing held.
struct ChaChaPolyFunctions {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher{nullptr, &EVP_CIPHER_free};
  // These pointers stay null until TakeFunction fills them from the provider's dispatch table, so
  // a default-constructed value stands for a failed lookup.
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
  // The provider's own context, which newctx needs as its argument. Complete does not look at it.
  void* provctx = nullptr;

  bool Complete() const {
    return newctx && freectx && encrypt_init && decrypt_init && update && final && get_ctx_params &&
           set_ctx_params;
  }
};

// Stores one dispatch entry. The OSSL_FUNC_cipher_* accessors cast the entry's generic function
// pointer to its real signature; ids not used here are ignored, since a dispatch table also lists
// other functions.
void TakeFunction(ChaChaPolyFunctions& f, const OSSL_DISPATCH& d) {
  switch (d.function_id) {
    case OSSL_FUNC_CIPHER_NEWCTX:
      f.newctx = OSSL_FUNC_cipher_newctx(&d);
      break;
    case OSSL_FUNC_CIPHER_FREECTX:
      f.freectx = OSSL_FUNC_cipher_freectx(&d);
      break;
    case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
      f.encrypt_init = OSSL_FUNC_cipher_encrypt_init(&d);
      break;
    case OSSL_FUNC_CIPHER_DECRYPT_INIT:
      f.decrypt_init = OSSL_FUNC_cipher_decrypt_init(&d);
      break;
    case OSSL_FUNC_CIPHER_UPDATE:
      f.update = OSSL_FUNC_cipher_update(&d);
      break;
    case OSSL_FUNC_CIPHER_FINAL:
      f.final = OSSL_FUNC_cipher_final(&d);
      break;
    case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
      f.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(&d);
      break;
    case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
      f.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(&d);
      break;
    default:
      break;
  }
}

// True when the colon-separated names of an implementation include the cipher's own (names are
// compared without regard to case).
bool NamesInclude(std::string_view names, std::string_view name) {
  for (;;) {
    const size_t colon = names.find(':');
    const std::string_view one = names.substr(0, colon);
    // The lengths are compared first, so a mere prefix never matches and strncasecmp stays inside
    // the view, which need not end in a null byte. With names "A:BC" and name "bc", "A" fails on
    // length, two characters are dropped, and "BC" matches.
    if (one.size() == name.size() && strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    if (colon == std::string_view::npos) return false;
    names.remove_prefix(colon + 1);
  }
}

ChaChaPolyFunctions Resolve() {
  ChaChaPolyFunctions f;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // The empty result has a null newctx, which New reports as an initialisation failure.
  if (cipher == nullptr) return f;
  f.cipher.reset(cipher);  // kept: see above
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  // The algorithm array ends with an entry whose names are null, and each dispatch table with
  // function id 0.
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!NamesInclude(a->algorithm_names, EVP_CIPHER_get0_name(cipher))) continue;
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) TakeFunction(f, *d);
    break;
  }
  // The function pointers have been copied into f by now, so the algorithm array can be handed
  // back.
  if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  // All or nothing: a partly filled table is dropped together with its cipher, so New needs to
  // test only newctx before using the others.
  if (!f.Complete()) return {};
  return f;
}

const ChaChaPolyFunctions& Provider() {
  // Initialised on first use, with concurrent first callers waiting for it. A failed lookup is
  // kept as well and is not retried in this process.
  static const ChaChaPolyFunctions f = Resolve();
  return f;
}

}  // namespace

void ChaCha20Poly1305Context::Free::operator()(void* ctx) const {
  Provider().freectx(ctx);  // the provider cleanses the key schedule
}

Result<ChaCha20Poly1305Context> ChaCha20Poly1305Context::New(std::span<const uint8_t> key, bool seal) {
  if (key.size() != kAeadKeySize) return Fail("invalid key size");
  const ChaChaPolyFunctions& f = Provider();
  if (!f.newctx) return Fail("cipher initialisation failed");
  ChaCha20Poly1305Context c;
  c.seal_ = seal;
  c.ctx_.reset(f.newctx(f.provctx));
  if (!c.ctx_) return Fail("cipher context allocation failed");
  auto init = seal ? f.encrypt_init : f.decrypt_init;
  // Sets the key alone. The null nonce means the context cannot take a message until Start
  // supplies one. If this fails, c releases the provider context on return.
  if (init(c.ctx_.get(), key.data(), key.size(), nullptr, 0, nullptr) != 1) {
    return Fail("cipher initialisation failed");
  }
  return c;
}

// Afterwards Valid is false and Start and both finish steps fail; the key cannot be set again, so
// a new context has to come from New.
void ChaCha20Poly1305Context::Clear() { ctx_.reset(); }

Status ChaCha20Poly1305Context::Start(std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (!ctx_) return Fail(seal_ ? "encryption failed" : "message authentication failed");
  if (nonce.size() != kAeadNonceSize) return Fail("invalid nonce size");
  if (aad.size() > INT_MAX / 2) return Fail("message too large");
  const ChaChaPolyFunctions& f = Provider();
  // A new nonce restarts the cipher and the authenticator under the key already set.
  auto init = seal_ ? f.encrypt_init : f.decrypt_init;
  size_t len = 0;
  // The null key keeps the one set in New. As with EVP, a null output marks the input as
  // associated data, which must precede the first Update.
  if (init(ctx_.get(), nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1 ||
      (!aad.empty() && f.update(ctx_.get(), nullptr, &len, aad.size(), aad.data(), aad.size()) != 1))
    return Fail(seal_ ? "encryption failed" : "message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::Update(std::span<const uint8_t> in, uint8_t* out) {
  if (in.empty()) return Ok();
  if (!ctx_ || in.size() > INT_MAX / 2) return Fail("message too large");
  size_t len = 0;
  // The cipher holds no bytes back, so each piece yields its full length at once and the caller
  // can place the next output right behind it. The out buffer needs room for in.size() bytes.
  if (Provider().update(ctx_.get(), out, &len, in.size(), in.data(), in.size()) != 1 || len != in.size())
    return Fail(seal_ ? "encryption failed" : "message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::FinishSeal(std::span<uint8_t> tag) {
  if (!ctx_ || !seal_ || tag.size() != kAeadTagSize) return Fail("encryption failed");
  const ChaChaPolyFunctions& f = Provider();
  // The final call needs somewhere to point but must produce nothing; it is given an output size
  // of 0 and tail is checked to be 0.
  uint8_t none[1];
  size_t tail = 0;
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  // The order matters: final completes the authenticator, and only then does get_ctx_params write
  // the tag through params into the caller's span.
  if (f.final(ctx_.get(), none, &tail, 0) != 1 || tail != 0 || f.get_ctx_params(ctx_.get(), params) != 1)
    return Fail("encryption failed");
  return Ok();
}

Status ChaCha20Poly1305Context::FinishOpen(std::span<const uint8_t> tag) {
  if (!ctx_ || seal_ || tag.size() != kAeadTagSize) return Fail("message authentication failed");
  const ChaChaPolyFunctions& f = Provider();
  // The parameter constructor wants a non-const pointer, hence the copy.
  uint8_t copy[kAeadTagSize];
  std::copy(tag.begin(), tag.end(), copy);
  uint8_t none[1];
  size_t tail = 0;
  const OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, copy, sizeof copy),
      OSSL_PARAM_construct_end()};
  // The tag goes in first because final compares it with the computed one; a mismatch makes final
  // fail.
  if (f.set_ctx_params(ctx_.get(), params) != 1 || f.final(ctx_.get(), none, &tail, 0) != 1 || tail != 0)
    return Fail("message authentication failed");
  return Ok();
}

Status ChaCha20Poly1305Context::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                     Bytes& out, std::span<const uint8_t> aad) {
  if (!ctx_ || !seal_) return Fail("encryption failed");
  if (plaintext.size() > INT_MAX / 2) return Fail("message too large");
  // Runs before out is resized, so aad may be a header already held in out. The plaintext may not
  // point into out, as growing it can move the buffer.
  if (auto st = Start(nonce, aad); !st) return st;
  const size_t start = out.size();
  // With a 5-byte header in out and 100 bytes of plaintext, out grows to 121: ciphertext from
  // offset 5, tag from offset 105. On failure it shrinks back to the 5 bytes it held.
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
  // Checked here although Start checks aad too, because a failing Start is reported below as an
  // authentication failure and the size error would be lost.
  if (sealed.size() > INT_MAX / 2 || aad.size() > INT_MAX / 2) return Fail("message too large");
  if (sealed.size() < kAeadTagSize) return fail();
  const size_t body = sealed.size() - kAeadTagSize;
  if (!Start(nonce, aad)) return fail();
  // Unlike Seal, this replaces what out held: the plaintext starts at offset 0.
  out.resize(body);
  // Splits the input into ciphertext and tag. For 16 bytes of input the body is empty, Update
  // returns at once and only the tag is checked.
  if (!Update(sealed.first(body), out.data()) || !FinishOpen(sealed.subspan(body))) return fail();
  return Ok();
}

}  // namespace nurv::crypto
