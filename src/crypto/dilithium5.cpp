// Dilithium5 key generation (round 3, version 3.1). Arithmetic is done on plain residues in [0, q);
// the matrix A is sampled row by row straight into the NTT domain, so it is never held in full.
#include "crypto/dilithium5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/log.h"

namespace nurv::crypto {

namespace {

constexpr uint32_t kQ = 8380417;  // 2^23 - 2^13 + 1
constexpr size_t kN = 256;
constexpr size_t kK = 8;  // rows of A: polynomials in t, s2
constexpr size_t kL = 7;  // columns of A: polynomials in s1
constexpr uint32_t kEta = 2;
constexpr unsigned kD = 13;  // bits dropped from t into t0

constexpr size_t kSeedBytes = 32;  // rho, key, tr
constexpr size_t kRhoPrimeBytes = 64;
constexpr size_t kT1Bits = 10, kEtaBits = 3, kT0Bits = 13;
constexpr size_t PolyBytes(size_t bits) { return kN * bits / 8; }

static_assert(kDilithium5PublicKeyBytes == kSeedBytes + kK * PolyBytes(kT1Bits));
static_assert(kDilithium5PrivateKeyBytes ==
              3 * kSeedBytes + (kL + kK) * PolyBytes(kEtaBits) + kK * PolyBytes(kT0Bits));

// Coefficients are residues mod q in [0, q).
using Poly = std::array<uint32_t, kN>;

constexpr uint32_t MulMod(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b % kQ); }
constexpr uint32_t AddMod(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s >= kQ ? s - kQ : s;
}
constexpr uint32_t SubMod(uint32_t a, uint32_t b) { return a >= b ? a - b : a + kQ - b; }
constexpr uint32_t PowMod(uint32_t base, uint32_t exp) {
  uint32_t result = 1;
  while (exp != 0) {
    if (exp & 1) result = MulMod(result, base);
    base = MulMod(base, base);
    exp >>= 1;
  }
  return result;
}
// Residue of a small signed value.
constexpr uint32_t FromSigned(int32_t v) {
  return v >= 0 ? static_cast<uint32_t>(v) : kQ - static_cast<uint32_t>(-v);
}

constexpr uint32_t kRoot = 1753;  // a primitive 512th root of unity mod q
static_assert(PowMod(kRoot, 256) == kQ - 1);
constexpr uint32_t kRootInverse = PowMod(kRoot, 511);
constexpr uint32_t kNInverse = PowMod(kN, kQ - 2);

constexpr uint32_t BitReverse8(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

// kZetas[k] = root^brv8(k); kZetasInverse[k] is its inverse. Butterfly block b of the level with half
// length len uses index 128 / len + b.
constexpr std::array<uint32_t, kN> MakeZetas(uint32_t root) {
  std::array<uint32_t, kN> z{};
  for (uint32_t k = 0; k < kN; ++k) z[k] = PowMod(root, BitReverse8(k));
  return z;
}
constexpr std::array<uint32_t, kN> kZetas = MakeZetas(kRoot);
constexpr std::array<uint32_t, kN> kZetasInverse = MakeZetas(kRootInverse);

// Forward negacyclic NTT (Cooley-Tukey, output in bit-reversed order), the domain in which ExpandA
// samples A.
void Ntt(Poly& a) {
  for (size_t len = kN / 2; len >= 1; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[kN / 2 / len + start / (2 * len)];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t t = MulMod(zeta, a[j + len]);
        a[j + len] = SubMod(a[j], t);
        a[j] = AddMod(a[j], t);
      }
    }
  }
}

// Exact inverse of Ntt: the butterflies undone level by level, then the factor 2 per level removed.
void InverseNtt(Poly& a) {
  for (size_t len = 1; len <= kN / 2; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta_inverse = kZetasInverse[kN / 2 / len + start / (2 * len)];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t u = a[j];
        const uint32_t v = a[j + len];
        a[j] = AddMod(u, v);
        a[j + len] = MulMod(SubMod(u, v), zeta_inverse);
      }
    }
  }
  for (uint32_t& c : a) c = MulMod(c, kNInverse);
}

[[noreturn]] void ShakeFailed() { log::Fatalf("Dilithium key generation failed: SHAKE is not available"); }

// One SHAKE computation of input || nonce (two bytes, little-endian) read byte by byte. The output is
// produced in one piece up front; should a sampler need more than that (rare), the stream is computed
// again at twice the length, which repeats the bytes already read and continues the same stream.
class XofReader {
 public:
  XofReader() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) ShakeFailed();
    buffer_.reserve(kMaxInitialLength);
  }
  ~XofReader() {
    OPENSSL_cleanse(input_.data(), input_.size());
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    EVP_MD_CTX_free(ctx_);
  }
  XofReader(const XofReader&) = delete;
  XofReader& operator=(const XofReader&) = delete;

  static constexpr size_t kMaxInitialLength = 5 * 168;

  void Start(const EVP_MD* md, std::span<const uint8_t> input, uint16_t nonce, size_t initial_length) {
    md_ = md;
    input_length_ = input.size() + 2;
    std::memcpy(input_.data(), input.data(), input.size());
    input_[input.size()] = static_cast<uint8_t>(nonce & 0xff);
    input_[input.size() + 1] = static_cast<uint8_t>(nonce >> 8);
    position_ = 0;
    Squeeze(initial_length);
  }

  uint8_t Next() {
    if (position_ == buffer_.size()) Squeeze(2 * buffer_.size());
    return buffer_[position_++];
  }

 private:
  void Squeeze(size_t length) {
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.resize(length);
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, input_.data(), input_length_) != 1 ||
        EVP_DigestFinalXOF(ctx_, buffer_.data(), buffer_.size()) != 1) {
      ShakeFailed();
    }
  }

  EVP_MD_CTX* ctx_;
  const EVP_MD* md_ = nullptr;
  std::array<uint8_t, kRhoPrimeBytes + 2> input_{};
  size_t input_length_ = 0;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
};

void Shake256(std::span<const uint8_t> input, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, input.data(), input.size()) == 1 &&
                  EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) ShakeFailed();
}

// ExpandA entry: uniform coefficients from SHAKE128(rho || nonce), three bytes each with the top bit
// cleared, those >= q rejected. 840 bytes (five SHAKE128 blocks) almost always suffice.
void SampleUniform(XofReader& xof, std::span<const uint8_t, kSeedBytes> rho, uint16_t nonce, Poly& out) {
  xof.Start(EVP_shake128(), rho, nonce, XofReader::kMaxInitialLength);
  for (size_t i = 0; i < kN;) {
    uint32_t v = xof.Next();
    v |= uint32_t{xof.Next()} << 8;
    v |= (uint32_t{xof.Next()} & 0x7f) << 16;
    if (v < kQ) out[i++] = v;
  }
}

// ExpandS entry for eta = 2: each byte of SHAKE256(rho' || nonce) gives two candidates, low half first;
// a candidate t < 15 becomes 2 - (t mod 5), larger ones are rejected.
void SampleEta(XofReader& xof, std::span<const uint8_t, kRhoPrimeBytes> rho_prime, uint16_t nonce,
               Poly& out) {
  xof.Start(EVP_shake256(), rho_prime, nonce, 2 * 136);
  size_t i = 0;
  while (i < kN) {
    const uint8_t byte = xof.Next();
    for (const uint32_t t : {static_cast<uint32_t>(byte & 0x0f), static_cast<uint32_t>(byte >> 4)}) {
      if (t < 15 && i < kN) out[i++] = FromSigned(static_cast<int32_t>(kEta) - static_cast<int32_t>(t % 5));
    }
  }
}

// Writes values little-endian into a continuous bit string, each `bits` wide.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  ~BitWriter() { OPENSSL_cleanse(&accumulator_, sizeof accumulator_); }
  void Put(uint32_t value, size_t bits) {
    accumulator_ |= uint64_t{value} << filled_;
    filled_ += bits;
    while (filled_ >= 8) {
      *out_++ = static_cast<uint8_t>(accumulator_);
      accumulator_ >>= 8;
      filled_ -= 8;
    }
  }
  uint8_t* position() const { return out_; }

 private:
  uint8_t* out_;
  uint64_t accumulator_ = 0;
  size_t filled_ = 0;
};

// Everything secret the generation touches, wiped in one go.
struct Workspace {
  std::array<uint8_t, 2 * kSeedBytes + kRhoPrimeBytes> expanded;  // rho || rho' || key
  std::array<Poly, kL> s1;
  std::array<Poly, kL> s1_hat;
  std::array<Poly, kK> s2;
  std::array<Poly, kK> t;
  Poly a_entry;
  Poly product;

  ~Workspace() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

Dilithium5KeyPair& Dilithium5KeyPair::operator=(const Dilithium5KeyPair& other) {
  if (this != &other) {
    WipePrivate();
    public_key = other.public_key;
    private_key = other.private_key;
  }
  return *this;
}

Dilithium5KeyPair& Dilithium5KeyPair::operator=(Dilithium5KeyPair&& other) noexcept {
  if (this != &other) {
    WipePrivate();
    public_key = std::move(other.public_key);
    private_key = std::move(other.private_key);
  }
  return *this;
}

Dilithium5KeyPair::~Dilithium5KeyPair() { WipePrivate(); }

void Dilithium5KeyPair::WipePrivate() noexcept {
  OPENSSL_cleanse(private_key.data(), private_key.size());
  private_key.clear();
}

Dilithium5KeyPair GenerateDilithium5(std::span<const uint8_t, kDilithium5SeedBytes> seed) {
  auto ws = std::make_unique<Workspace>();
  Shake256(seed, ws->expanded);
  const std::span<const uint8_t, kSeedBytes> rho(ws->expanded.data(), kSeedBytes);
  const std::span<const uint8_t, kRhoPrimeBytes> rho_prime(ws->expanded.data() + kSeedBytes, kRhoPrimeBytes);
  const std::span<const uint8_t, kSeedBytes> key(ws->expanded.data() + kSeedBytes + kRhoPrimeBytes,
                                                 kSeedBytes);

  XofReader xof;
  for (size_t j = 0; j < kL; ++j) {
    SampleEta(xof, rho_prime, static_cast<uint16_t>(j), ws->s1[j]);
    ws->s1_hat[j] = ws->s1[j];
    Ntt(ws->s1_hat[j]);
  }
  for (size_t i = 0; i < kK; ++i) SampleEta(xof, rho_prime, static_cast<uint16_t>(kL + i), ws->s2[i]);

  // t = A s1 + s2, with row i of A drawn entry by entry (nonce 256 i + j) already in the NTT domain.
  for (size_t i = 0; i < kK; ++i) {
    ws->product.fill(0);
    for (size_t j = 0; j < kL; ++j) {
      SampleUniform(xof, rho, static_cast<uint16_t>((i << 8) | j), ws->a_entry);
      for (size_t n = 0; n < kN; ++n) {
        ws->product[n] = AddMod(ws->product[n], MulMod(ws->a_entry[n], ws->s1_hat[j][n]));
      }
    }
    InverseNtt(ws->product);
    for (size_t n = 0; n < kN; ++n) ws->t[i][n] = AddMod(ws->product[n], ws->s2[i][n]);
  }

  Dilithium5KeyPair pair;
  pair.public_key.resize(kDilithium5PublicKeyBytes);
  pair.private_key.resize(kDilithium5PrivateKeyBytes);

  // Power2Round splits each t coefficient into t1 = round(t / 2^d) (public) and t0 = t - t1 2^d, which
  // lies in (-2^(d-1), 2^(d-1)] and is stored as 2^(d-1) - t0.
  std::memcpy(pair.public_key.data(), rho.data(), kSeedBytes);
  BitWriter t1_writer(pair.public_key.data() + kSeedBytes);
  uint8_t* const t0_start = pair.private_key.data() + 3 * kSeedBytes + (kL + kK) * PolyBytes(kEtaBits);
  BitWriter t0_writer(t0_start);
  constexpr uint32_t kHalf = 1u << (kD - 1);
  for (const Poly& poly : ws->t) {
    for (const uint32_t c : poly) {
      const uint32_t t1 = (c + kHalf - 1) >> kD;
      const uint32_t t0_stored = kHalf - (c - (t1 << kD));  // wraps as intended for t0 in (-2^12, 0)
      t1_writer.Put(t1, kT1Bits);
      t0_writer.Put(t0_stored, kT0Bits);
    }
  }

  uint8_t* sk = pair.private_key.data();
  std::memcpy(sk, rho.data(), kSeedBytes);
  std::memcpy(sk + kSeedBytes, key.data(), kSeedBytes);
  Shake256(pair.public_key, std::span(sk + 2 * kSeedBytes, kSeedBytes));  // tr
  BitWriter eta_writer(sk + 3 * kSeedBytes);
  auto put_eta = [&eta_writer](const Poly& poly) {
    for (const uint32_t c : poly) eta_writer.Put(SubMod(kEta, c), kEtaBits);
  };
  for (const Poly& poly : ws->s1) put_eta(poly);
  for (const Poly& poly : ws->s2) put_eta(poly);
  return pair;
}

}  // namespace nurv::crypto
