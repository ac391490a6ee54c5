/*
 * Computes digests through OpenSSL's EVP interface. The one-shot functions run Begin, Feed and a
 * final step, in Fixed for fixed-length digests and in Xof for SHAKE. Hasher keeps the context
 * alive between the same steps so that input can arrive in pieces. A failing OpenSSL call ends in
 * DigestFailed, so callers have no error to check.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include "base/log.h"

namespace nurv::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* Md(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha256:
      return EVP_sha256();
    case HashAlgorithm::kSha3_256:
      return EVP_sha3_256();
    case HashAlgorithm::kSha3_512:
      return EVP_sha3_512();
  }
  return nullptr;
}

[[noreturn]] void DigestFailed(const char* what) { log::Fatalf("❌ crypto: %s digest failed", what); }

MdCtx Begin(const EVP_MD* md, const char* name) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) DigestFailed(name);
  return ctx;
}

// Parts are hashed back to back with no separator, so {"ab", "c"} and {"a", "bc"} give the same
// digest; a caller that must tell them apart has to encode the boundaries itself.
void Feed(EVP_MD_CTX* ctx, ByteParts parts, const char* name) {
  for (auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) DigestFailed(name);
  }
}

// N must be the digest size of md: OpenSSL writes the whole digest into out before len is compared
// with N.
template <size_t N>
std::array<uint8_t, N> Fixed(const EVP_MD* md, ByteParts parts, const char* name) {
  MdCtx ctx = Begin(md, name);
  Feed(ctx.get(), parts, name);
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) DigestFailed(name);
  return out;
}

Bytes Xof(const EVP_MD* md, ByteParts parts, size_t out_len, const char* name) {
  MdCtx ctx = Begin(md, name);
  Feed(ctx.get(), parts, name);
  Bytes out(out_len);
  // A request for zero bytes skips the final step and returns an empty result.
  if (out_len > 0 && EVP_DigestFinalXOF(ctx.get(), out.data(), out_len) != 1) DigestFailed(name);
  return out;
}

}  // namespace

// The braces build a one-element ByteParts, which overload resolution prefers for a braced list,
// so this reaches the overload below instead of calling itself.
Digest32 Sha256(std::span<const uint8_t> data) { return Sha256({data}); }
Digest32 Sha256(ByteParts parts) { return Fixed<32>(EVP_sha256(), parts, "SHA-256"); }
Digest32 Sha3_256(std::span<const uint8_t> data) { return Sha3_256({data}); }
Digest32 Sha3_256(ByteParts parts) { return Fixed<32>(EVP_sha3_256(), parts, "SHA3-256"); }
Digest64 Sha3_512(std::span<const uint8_t> data) { return Sha3_512({data}); }
Digest64 Sha3_512(ByteParts parts) { return Fixed<64>(EVP_sha3_512(), parts, "SHA3-512"); }

Bytes Shake128(std::span<const uint8_t> data, size_t out_len) { return Shake128({data}, out_len); }
Bytes Shake128(ByteParts parts, size_t out_len) { return Xof(EVP_shake128(), parts, out_len, "SHAKE-128"); }
Bytes Shake256(std::span<const uint8_t> data, size_t out_len) { return Shake256({data}, out_len); }
Bytes Shake256(ByteParts parts, size_t out_len) { return Xof(EVP_shake256(), parts, out_len, "SHAKE-256"); }

struct Hasher::Impl {
  MdCtx ctx;
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(new Impl{Begin(Md(algorithm), "streaming")}) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Hasher::~Hasher() = default;
// A moved-from hasher holds no Impl, so it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::span<const uint8_t> data) { Feed(impl_->ctx.get(), {data}, "streaming"); }

Bytes Hasher::Finish() {
  // Starts with room for the largest digest and is cut to the real length, such as 32 bytes for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) DigestFailed("streaming");
  out.resize(len);
  return out;
}

}  // namespace nurv::crypto
