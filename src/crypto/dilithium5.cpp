// Dilithium5 (round 3, version 3.1): key generation, signing and verification. Arithmetic is done on
// plain residues in [0, q). Every operation on secret data is free of branches and of memory indices
// that depend on it: reductions use masks and a multiplication by a fixed reciprocal instead of a
// hardware divide, whose time may depend on its operands. The places where a value derived from a secret
// becomes public (the rejection samplers' accept bits, the accept decision of a signing attempt, the
// finished signature) are marked with Declassify, each with the reason it may be known.
#include "crypto/dilithium5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/log.h"
#include "crypto/declassify.h"

namespace nurv::crypto {

namespace {

constexpr uint32_t kQ = 8380417;  // 2^23 - 2^13 + 1
constexpr size_t kN = 256;
constexpr size_t kK = 8;  // rows of A: polynomials in t, s2, w, h
constexpr size_t kL = 7;  // columns of A: polynomials in s1, y, z
constexpr uint32_t kEta = 2;
constexpr unsigned kD = 13;                       // bits dropped from t into t0
constexpr uint32_t kTau = 60;                     // nonzero coefficients of the challenge c
constexpr uint32_t kGamma1 = 1u << 19;            // range of the masking vector y
constexpr uint32_t kGamma2 = (kQ - 1) / 32;       // low-order rounding range
constexpr uint32_t kBeta = kTau * kEta;           // bound on the coefficients of c s1 and c s2
constexpr size_t kOmega = 75;                     // most hint bits a signature may carry

constexpr size_t kSeedBytes = 32;  // rho, key, tr, c-tilde
constexpr size_t kCrhBytes = 64;   // rho', mu
constexpr size_t kT1Bits = 10, kEtaBits = 3, kT0Bits = 13, kZBits = 20, kW1Bits = 4;
constexpr size_t PolyBytes(size_t bits) { return kN * bits / 8; }

static_assert(kDilithium5PublicKeyBytes == kSeedBytes + kK * PolyBytes(kT1Bits));
static_assert(kDilithium5PrivateKeyBytes ==
              3 * kSeedBytes + (kL + kK) * PolyBytes(kEtaBits) + kK * PolyBytes(kT0Bits));
static_assert(kDilithium5SignatureBytes == kSeedBytes + kL * PolyBytes(kZBits) + kOmega + kK);
static_assert((kGamma1 << 1) == (1u << kZBits) && (kQ - 1) / (2 * kGamma2) == (1u << kW1Bits));

// Offsets in the private key: rho || key || tr || s1 || s2 || t0.
constexpr size_t kSkKey = kSeedBytes, kSkTr = 2 * kSeedBytes, kSkS1 = 3 * kSeedBytes;
constexpr size_t kSkS2 = kSkS1 + kL * PolyBytes(kEtaBits);
constexpr size_t kSkT0 = kSkS2 + kK * PolyBytes(kEtaBits);
// Offsets in the signature: c-tilde || z || h.
constexpr size_t kSigZ = kSeedBytes, kSigH = kSigZ + kL * PolyBytes(kZBits);

// Coefficients are residues mod q in [0, q).
using Poly = std::array<uint32_t, kN>;
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;

// Keeps the optimiser from seeing through a mask and turning the selection it guards into a branch.
inline uint32_t ValueBarrier(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// All ones when the top bit of v is set, else zero.
constexpr uint32_t SignMask(uint32_t v) { return 0u - (v >> 31); }

// n mod q for n < 2^52, by the reciprocal M = floor(2^75 / q) + 1: n M / 2^75 exceeds n / q by less than
// n (M q - 2^75) / (q 2^75) < 1 / q, too little to reach the next integer. Seven products of residues
// (a row of A times a vector) stay below the bound, so they are summed before one reduction.
using Wide = unsigned __int128;
constexpr unsigned kReciprocalShift = 75;
constexpr uint64_t kQReciprocal = static_cast<uint64_t>((Wide{1} << kReciprocalShift) / kQ + 1);
constexpr uint64_t kReduceLimit = uint64_t{1} << 52;
static_assert(static_cast<Wide>(kReduceLimit) * (Wide{kQReciprocal} * kQ - (Wide{1} << kReciprocalShift)) <
              (Wide{1} << kReciprocalShift));
static_assert(uint64_t{kL} * (kQ - 1) * (kQ - 1) < kReduceLimit);
constexpr uint32_t Reduce(uint64_t n) {
  const uint64_t quotient = static_cast<uint64_t>((Wide{n} * kQReciprocal) >> kReciprocalShift);
  return static_cast<uint32_t>(n - quotient * kQ);
}
static_assert(Reduce(kReduceLimit - 1) == (kReduceLimit - 1) % kQ && Reduce(kQ) == 0 &&
              Reduce(uint64_t{kQ} * kQ - 1) == kQ - 1);

constexpr uint32_t MulMod(uint32_t a, uint32_t b) { return Reduce(uint64_t{a} * b); }
// a - q when a >= q, else a, for a < 2q: the sign bit of a - q picks the result.
constexpr uint32_t ReduceOnce(uint32_t a) {
  const uint32_t r = a - kQ;
  return r + (kQ & SignMask(r));
}
constexpr uint32_t AddMod(uint32_t a, uint32_t b) { return ReduceOnce(a + b); }
constexpr uint32_t SubMod(uint32_t a, uint32_t b) { return ReduceOnce(a + kQ - b); }
// Residue of a signed value in (-q, q).
constexpr uint32_t FromSigned(int32_t v) {
  const uint32_t r = static_cast<uint32_t>(v);
  return r + (kQ & SignMask(r));
}
// The representative of a residue in (-(q-1)/2, (q-1)/2].
constexpr int32_t Centered(uint32_t a) {
  return static_cast<int32_t>(a - (kQ & SignMask((kQ - 1) / 2 - a)));
}
// All ones when |v| >= bound, for |v| < 2^30 and 0 < bound < 2^30.
constexpr uint32_t OutOfBound(int32_t v, uint32_t bound) {
  const uint32_t sign = SignMask(static_cast<uint32_t>(v));
  const uint32_t magnitude = (static_cast<uint32_t>(v) ^ sign) - sign;
  return SignMask(bound - 1 - magnitude);
}
static_assert(AddMod(kQ - 1, 1) == 0 && AddMod(kQ - 1, kQ - 1) == kQ - 2 && SubMod(0, 1) == kQ - 1 &&
              SubMod(5, 5) == 0 && FromSigned(-1) == kQ - 1 && FromSigned(2) == 2 &&
              Centered(kQ - 1) == -1 && Centered((kQ - 1) / 2) == (kQ - 1) / 2 &&
              Centered((kQ + 1) / 2) == -static_cast<int32_t>((kQ - 1) / 2) &&
              OutOfBound(-5, 5) != 0 && OutOfBound(-4, 5) == 0 && OutOfBound(5, 5) != 0 &&
              OutOfBound(4, 5) == 0);

constexpr uint32_t PowMod(uint32_t base, uint32_t exp) {
  uint32_t result = 1;
  while (exp != 0) {
    if (exp & 1) result = MulMod(result, base);
    base = MulMod(base, base);
    exp >>= 1;
  }
  return result;
}

// Decomposition of a residue r as r1 (2 gamma2) + r0 with r0 in (-gamma2, gamma2], except that r1 = 16
// (where r - r0 = q - 1) becomes r1 = 0 and r0 = r - q. r1 = floor((r + gamma2 - 1) / (2 gamma2)), the
// divide done as floor(floor(x / 2^9) / 1023) and the latter by the reciprocal 32801 / 2^25, exact for
// every quotient below 2^15.
struct Decomposed {
  uint32_t high;
  int32_t low;
};
static_assert(2 * kGamma2 == 512 * 1023);
constexpr uint32_t Div1023(uint32_t m) { return (m * 32801) >> 25; }
static_assert([] {
  for (uint32_t m = 0; m < (1u << 15); ++m) {
    if (Div1023(m) != m / 1023) return false;
  }
  return ((kQ - 1 + kGamma2 - 1) >> 9) < (1u << 15);
}());
constexpr Decomposed Decompose(uint32_t r) {
  const uint32_t high = Div1023((r + kGamma2 - 1) >> 9) & 15;
  int32_t low = static_cast<int32_t>(r) - static_cast<int32_t>(high * 2 * kGamma2);
  low -= static_cast<int32_t>(kQ & SignMask(static_cast<uint32_t>(static_cast<int32_t>((kQ - 1) / 2) - low)));
  return {high, low};
}
static_assert(Decompose(0).high == 0 && Decompose(0).low == 0 && Decompose(kGamma2).high == 0 &&
              Decompose(kGamma2).low == static_cast<int32_t>(kGamma2) && Decompose(kGamma2 + 1).high == 1 &&
              Decompose(kQ - 1).high == 0 && Decompose(kQ - 1).low == -1 &&
              Decompose(kQ - kGamma2).high == 0 && Decompose(kQ - kGamma2).low == -static_cast<int32_t>(kGamma2) &&
              Decompose(kQ - kGamma2 - 1).high == 15);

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
// length len uses index 128 / len + b, so the forward transform takes them in order from 1 on.
constexpr std::array<uint32_t, kN> MakeZetas(uint32_t root) {
  std::array<uint32_t, kN> z{};
  for (uint32_t k = 0; k < kN; ++k) z[k] = PowMod(root, BitReverse8(k));
  return z;
}
constexpr std::array<uint32_t, kN> kZetas = MakeZetas(kRoot);
constexpr std::array<uint32_t, kN> kZetasInverse = MakeZetas(kRootInverse);

// Forward negacyclic NTT (Cooley-Tukey, output in bit-reversed order), the domain in which ExpandA
// samples A. The sums are left unreduced: each level adds less than q to the bound of a coefficient, so
// after the eight levels every one is below 9q (and each product below 9q^2 < 2^52), and one reduction
// at the end brings them back to [0, q).
void Ntt(Poly& a) {
  size_t k = 0;
  for (size_t len = kN / 2; len >= 1; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[++k];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t t = MulMod(zeta, a[j + len]);
        a[j + len] = a[j] + kQ - t;
        a[j] = a[j] + t;
      }
    }
  }
  for (uint32_t& c : a) c = Reduce(c);
}
static_assert(uint64_t{9} * kQ * kQ < kReduceLimit);

// Exact inverse of Ntt: the butterflies undone level by level, then the factor 2 per level removed.
void InverseNtt(Poly& a) {
  for (size_t len = 1, first = kN / 2; len <= kN / 2; len *= 2, first /= 2) {
    for (size_t start = 0, k = first; start < kN; start += 2 * len, ++k) {
      const uint32_t zeta_inverse = kZetasInverse[k];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t u = a[j];
        const uint32_t v = a[j + len];
        a[j] = AddMod(u, v);
        a[j + len] = MulMod(u + kQ - v, zeta_inverse);  // reduced by the product
      }
    }
  }
  for (uint32_t& c : a) c = MulMod(c, kNInverse);
}

// out = a b (pointwise, in the NTT domain).
void PointwiseMul(const Poly& a, const Poly& b, Poly& out) {
  for (size_t n = 0; n < kN; ++n) out[n] = MulMod(a[n], b[n]);
}

[[noreturn]] void ShakeFailed() { log::Fatalf("Dilithium failed: SHAKE is not available"); }

// The digests fetched once: a context initialised with a legacy EVP_shake*() handle fetches the
// implementation again on every initialisation, which costs more than hashing a few blocks.
struct Digests {
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};
const Digests& Md() {
  static const Digests digests = [] {
    Digests d;
    if (!d.shake128 || !d.shake256) ShakeFailed();
    return d;
  }();
  return digests;
}

using ByteParts = std::initializer_list<std::span<const uint8_t>>;

// out = the first out.size() bytes of SHAKE256(parts...).
void Shake256(EVP_MD_CTX* ctx, ByteParts parts, std::span<uint8_t> out) {
  if (EVP_DigestInit_ex(ctx, Md().shake256, nullptr) != 1) ShakeFailed();
  for (const auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) ShakeFailed();
  }
  if (EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) ShakeFailed();
}

// One SHAKE computation of seed || suffix (none, or a two-byte little-endian nonce) read byte by byte.
// The output is produced in one piece up front; should a sampler need more than that (rare), the stream
// is computed again at twice the length, which repeats the bytes already read and continues the same
// stream. OpenSSL clears a context's state when it is reset or freed.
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

  void Start(const EVP_MD* md, std::span<const uint8_t> seed, uint16_t nonce, size_t initial_length) {
    const std::array<uint8_t, 2> suffix{static_cast<uint8_t>(nonce & 0xff), static_cast<uint8_t>(nonce >> 8)};
    Start(md, seed, suffix, initial_length);
  }
  void Start(const EVP_MD* md, std::span<const uint8_t> seed, std::span<const uint8_t> suffix,
             size_t initial_length) {
    md_ = md;
    input_length_ = seed.size() + suffix.size();
    std::memcpy(input_.data(), seed.data(), seed.size());
    if (!suffix.empty()) std::memcpy(input_.data() + seed.size(), suffix.data(), suffix.size());
    position_ = 0;
    Squeeze(initial_length);
  }

  uint8_t Next() {
    if (position_ == buffer_.size()) Squeeze(2 * buffer_.size());
    return buffer_[position_++];
  }

  // The next n bytes (n no more than the initial length).
  const uint8_t* Take(size_t n) {
    if (buffer_.size() - position_ < n) Squeeze(2 * buffer_.size());
    const uint8_t* bytes = buffer_.data() + position_;
    position_ += n;
    return bytes;
  }

  EVP_MD_CTX* context() { return ctx_; }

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
  std::array<uint8_t, kCrhBytes + 2> input_{};
  size_t input_length_ = 0;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
};

// ExpandA entry: uniform coefficients from SHAKE128(rho || nonce), three bytes each with the top bit
// cleared, those >= q rejected. rho is public (the first field of the public key), so the rejection
// may branch. 840 bytes (five SHAKE128 blocks) almost always suffice.
void SampleUniform(XofReader& xof, std::span<const uint8_t, kSeedBytes> rho, uint16_t nonce, Poly& out) {
  xof.Start(Md().shake128, rho, nonce, XofReader::kMaxInitialLength);
  for (size_t i = 0; i < kN;) {
    uint32_t v = xof.Next();
    v |= uint32_t{xof.Next()} << 8;
    v |= (uint32_t{xof.Next()} & 0x7f) << 16;
    if (v < kQ) out[i++] = v;
  }
}

// The matrix A, entry (i, j) from nonce 256 i + j, in the NTT domain.
using Matrix = std::array<PolyVecL, kK>;
void ExpandA(XofReader& xof, std::span<const uint8_t, kSeedBytes> rho, Matrix& a) {
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kL; ++j) SampleUniform(xof, rho, static_cast<uint16_t>((i << 8) | j), a[i][j]);
  }
}

// ExpandS entry for eta = 2: each byte of SHAKE256(rho' || nonce) gives two candidates, low half first;
// a candidate t < 15 becomes 2 - (t mod 5), larger ones are rejected. Which candidates are rejected is
// made public: for a uniform nibble, being 15 is independent of the value of an accepted one, so the
// pattern tells nothing of the coefficients. The reduction mod 5 is done by a reciprocal.
void SampleEta(XofReader& xof, std::span<const uint8_t, kCrhBytes> rho_prime, uint16_t nonce, Poly& out) {
  xof.Start(Md().shake256, rho_prime, nonce, 2 * 136);
  size_t i = 0;
  while (i < kN) {
    const uint8_t byte = xof.Next();
    for (const uint32_t t : {static_cast<uint32_t>(byte & 0x0f), static_cast<uint32_t>(byte >> 4)}) {
      const bool accept = Declassified(t < 15);
      if (accept && i < kN) {
        const uint32_t mod5 = t - 5 * ((t * 205) >> 10);  // t / 5 = (t 205) / 1024 for t < 16
        out[i++] = FromSigned(static_cast<int32_t>(kEta) - static_cast<int32_t>(mod5));
      }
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

// Reads what BitWriter writes.
class BitReader {
 public:
  explicit BitReader(const uint8_t* in) : in_(in) {}
  ~BitReader() { OPENSSL_cleanse(&accumulator_, sizeof accumulator_); }
  uint32_t Get(size_t bits) {
    while (filled_ < bits) {
      accumulator_ |= uint64_t{*in_++} << filled_;
      filled_ += 8;
    }
    const uint32_t value = static_cast<uint32_t>(accumulator_ & ((uint64_t{1} << bits) - 1));
    accumulator_ >>= bits;
    filled_ -= bits;
    return value;
  }

 private:
  const uint8_t* in_;
  uint64_t accumulator_ = 0;
  size_t filled_ = 0;
};

// Stored values are offset - coefficient (s1, s2: eta - s; t0: 2^(d-1) - t0; z: gamma1 - z).
void UnpackOffset(const uint8_t* in, size_t bits, uint32_t offset, Poly& out) {
  BitReader reader(in);
  for (uint32_t& c : out) c = FromSigned(static_cast<int32_t>(offset) - static_cast<int32_t>(reader.Get(bits)));
}

// The challenge c: tau coefficients of +-1, the rest 0, from SHAKE256(c-tilde). The first 8 bytes give
// the signs; each further byte b <= i places a coefficient by swapping position b to i. The swap is done
// by a pass over every position up to i with masks, so that no memory index depends on b; the bytes
// rejected (b > i) are made public, which for uniform bytes tells nothing of the accepted ones.
void SampleInBall(XofReader& xof, std::span<const uint8_t, kSeedBytes> c_tilde, Poly& c) {
  xof.Start(Md().shake256, c_tilde, std::span<const uint8_t>(), 136);
  uint64_t signs = 0;
  for (size_t k = 0; k < 8; ++k) signs |= uint64_t{xof.Next()} << (8 * k);
  c.fill(0);
  for (uint32_t i = kN - kTau; i < kN; ++i) {
    uint32_t b;
    do {
      b = xof.Next();
    } while (Declassified(b > i));
    const uint32_t value = 1 + ((kQ - 2) & (0u - static_cast<uint32_t>(signs & 1)));  // 1 or q - 1
    signs >>= 1;
    uint32_t at_b = 0;
    for (uint32_t j = 0; j <= i; ++j) at_b |= c[j] & ValueBarrier(SignMask((j ^ b) - 1));
    c[i] = at_b;
    for (uint32_t j = 0; j <= i; ++j) {
      const uint32_t here = ValueBarrier(SignMask((j ^ b) - 1));
      c[j] = (c[j] & ~here) | (value & here);
    }
  }
  OPENSSL_cleanse(&signs, sizeof signs);
}

// Everything secret the generation touches, wiped in one go.
struct KeyGenWorkspace {
  std::array<uint8_t, 2 * kSeedBytes + kCrhBytes> expanded;  // rho || rho' || key
  PolyVecL s1;
  PolyVecL s1_hat;
  PolyVecK s2;
  PolyVecK t;
  Poly a_entry;
  Poly product;

  ~KeyGenWorkspace() { OPENSSL_cleanse(this, sizeof *this); }
};

// Everything secret one signature touches.
struct SignWorkspace {
  Matrix a;
  PolyVecL s1_hat;
  PolyVecK s2_hat, t0_hat;
  PolyVecL y, y_hat, z;
  PolyVecK w, w1, product, h;
  std::array<int32_t, kN * kK> low;  // w0 - c s2 + c t0, centred
  Poly c_hat;
  std::array<uint8_t, kCrhBytes> mu;
  std::array<uint8_t, kCrhBytes> rho_prime;
  std::array<uint8_t, kSeedBytes> c_tilde;
  std::array<uint8_t, kK * PolyBytes(kW1Bits)> w1_packed;

  ~SignWorkspace() { OPENSSL_cleanse(this, sizeof *this); }
};

// out = A v (v in the NTT domain), the result in the normal domain.
void MatrixTimes(const Matrix& a, const PolyVecL& v_hat, PolyVecK& out) {
  for (size_t i = 0; i < kK; ++i) {
    for (size_t n = 0; n < kN; ++n) {
      uint64_t sum = 0;
      for (size_t j = 0; j < kL; ++j) sum += uint64_t{a[i][j][n]} * v_hat[j][n];
      out[i][n] = Reduce(sum);
    }
    InverseNtt(out[i]);
  }
}

void PackW1(const PolyVecK& w1, std::span<uint8_t> out) {
  BitWriter writer(out.data());
  for (const Poly& poly : w1) {
    for (const uint32_t c : poly) writer.Put(c, kW1Bits);
  }
}

// mu = SHAKE256(tr || message), 64 bytes.
void MessageRepresentative(EVP_MD_CTX* ctx, std::span<const uint8_t> tr, std::span<const uint8_t> message,
                           std::span<uint8_t, kCrhBytes> mu) {
  Shake256(ctx, {tr, message}, mu);
}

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
  auto ws = std::make_unique<KeyGenWorkspace>();
  XofReader xof;
  Shake256(xof.context(), {seed}, ws->expanded);
  // rho becomes the first field of the public key.
  Declassify(ws->expanded.data(), kSeedBytes);
  const std::span<const uint8_t, kSeedBytes> rho(ws->expanded.data(), kSeedBytes);
  const std::span<const uint8_t, kCrhBytes> rho_prime(ws->expanded.data() + kSeedBytes, kCrhBytes);
  const std::span<const uint8_t, kSeedBytes> key(ws->expanded.data() + kSeedBytes + kCrhBytes, kSeedBytes);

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
  {
    BitWriter t1_writer(pair.public_key.data() + kSeedBytes);
    BitWriter t0_writer(pair.private_key.data() + kSkT0);
    constexpr uint32_t kHalf = 1u << (kD - 1);
    for (const Poly& poly : ws->t) {
      for (const uint32_t c : poly) {
        const uint32_t t1 = (c + kHalf - 1) >> kD;
        const uint32_t t0_stored = kHalf - (c - (t1 << kD));  // wraps as intended for t0 in (-2^12, 0)
        t1_writer.Put(t1, kT1Bits);
        t0_writer.Put(t0_stored, kT0Bits);
      }
    }
  }
  // The public key is public.
  Declassify(pair.public_key.data(), pair.public_key.size());

  uint8_t* sk = pair.private_key.data();
  std::memcpy(sk, rho.data(), kSeedBytes);
  std::memcpy(sk + kSkKey, key.data(), kSeedBytes);
  Shake256(xof.context(), {pair.public_key}, std::span(sk + kSkTr, kSeedBytes));  // tr
  BitWriter eta_writer(sk + kSkS1);
  auto put_eta = [&eta_writer](const Poly& poly) {
    for (const uint32_t c : poly) eta_writer.Put(SubMod(kEta, c), kEtaBits);
  };
  for (const Poly& poly : ws->s1) put_eta(poly);
  for (const Poly& poly : ws->s2) put_eta(poly);
  return pair;
}

std::vector<uint8_t> SignDilithium5(std::span<const uint8_t> private_key, std::span<const uint8_t> message) {
  if (private_key.size() != kDilithium5PrivateKeyBytes) return {};
  auto ws = std::make_unique<SignWorkspace>();
  XofReader xof;
  const uint8_t* sk = private_key.data();
  // rho is the first field of the public key and tr its hash: both are public.
  std::array<uint8_t, kSeedBytes> rho;
  std::memcpy(rho.data(), sk, kSeedBytes);
  Declassify(rho.data(), rho.size());
  const std::span<const uint8_t> tr(sk + kSkTr, kSeedBytes);

  ExpandA(xof, rho, ws->a);
  for (size_t j = 0; j < kL; ++j) {
    UnpackOffset(sk + kSkS1 + j * PolyBytes(kEtaBits), kEtaBits, kEta, ws->s1_hat[j]);
    Ntt(ws->s1_hat[j]);
  }
  for (size_t i = 0; i < kK; ++i) {
    UnpackOffset(sk + kSkS2 + i * PolyBytes(kEtaBits), kEtaBits, kEta, ws->s2_hat[i]);
    Ntt(ws->s2_hat[i]);
    UnpackOffset(sk + kSkT0 + i * PolyBytes(kT0Bits), kT0Bits, 1u << (kD - 1), ws->t0_hat[i]);
    Ntt(ws->t0_hat[i]);
  }

  MessageRepresentative(xof.context(), tr, message, ws->mu);
  // rho' = SHAKE256(key || mu): the deterministic variant, the same signature for the same message.
  Shake256(xof.context(), {std::span(sk + kSkKey, kSeedBytes), ws->mu}, ws->rho_prime);

  std::vector<uint8_t> signature(kDilithium5SignatureBytes);
  for (uint32_t attempt = 0;; ++attempt) {
    // y from ExpandMask: 20 bits a coefficient of SHAKE256(rho' || L attempt + j), stored as gamma1 - y.
    for (size_t j = 0; j < kL; ++j) {
      xof.Start(Md().shake256, ws->rho_prime, static_cast<uint16_t>(kL * attempt + j), PolyBytes(kZBits));
      UnpackOffset(xof.Take(PolyBytes(kZBits)), kZBits, kGamma1, ws->y[j]);
      ws->y_hat[j] = ws->y[j];
      Ntt(ws->y_hat[j]);
    }
    // w = A y, split into w1 (high bits, hashed into the challenge) and w0.
    MatrixTimes(ws->a, ws->y_hat, ws->w);
    for (size_t i = 0; i < kK; ++i) {
      for (size_t n = 0; n < kN; ++n) {
        const Decomposed parts = Decompose(ws->w[i][n]);
        ws->w1[i][n] = parts.high;
        ws->low[i * kN + n] = parts.low;
      }
    }
    PackW1(ws->w1, ws->w1_packed);
    Shake256(xof.context(), {ws->mu, ws->w1_packed}, ws->c_tilde);
    SampleInBall(xof, ws->c_tilde, ws->c_hat);
    Ntt(ws->c_hat);

    // Each bound is checked on every coefficient, the results gathered in one mask.
    uint32_t reject = 0;
    // z = y + c s1, with |z| < gamma1 - beta.
    for (size_t j = 0; j < kL; ++j) {
      PointwiseMul(ws->c_hat, ws->s1_hat[j], ws->z[j]);
      InverseNtt(ws->z[j]);
      for (size_t n = 0; n < kN; ++n) {
        ws->z[j][n] = AddMod(ws->z[j][n], ws->y[j][n]);
        reject |= OutOfBound(Centered(ws->z[j][n]), kGamma1 - kBeta);
      }
    }
    // w0 - c s2, with |w0 - c s2| < gamma2 - beta.
    for (size_t i = 0; i < kK; ++i) {
      PointwiseMul(ws->c_hat, ws->s2_hat[i], ws->product[i]);
      InverseNtt(ws->product[i]);
      for (size_t n = 0; n < kN; ++n) {
        int32_t& low = ws->low[i * kN + n];
        low = Centered(SubMod(FromSigned(low), ws->product[i][n]));
        reject |= OutOfBound(low, kGamma2 - kBeta);
      }
    }
    // c t0, with |c t0| < gamma2; then the hint: h = 1 where adding c t0 to w0 - c s2 moves the high
    // bits, that is where the sum leaves (-gamma2, gamma2] (at -gamma2 only when w1 is not 0).
    uint32_t hints = 0;
    for (size_t i = 0; i < kK; ++i) {
      PointwiseMul(ws->c_hat, ws->t0_hat[i], ws->product[i]);
      InverseNtt(ws->product[i]);
      for (size_t n = 0; n < kN; ++n) {
        const int32_t ct0 = Centered(ws->product[i][n]);
        reject |= OutOfBound(ct0, kGamma2);
        const int32_t low = ws->low[i * kN + n] + ct0;
        const uint32_t above = SignMask(static_cast<uint32_t>(static_cast<int32_t>(kGamma2) - low));
        const uint32_t below = SignMask(static_cast<uint32_t>(low + static_cast<int32_t>(kGamma2)));
        const uint32_t offset = static_cast<uint32_t>(low + static_cast<int32_t>(kGamma2));
        const uint32_t at_edge = SignMask(offset - 1) & ~SignMask(offset);  // offset == 0
        const uint32_t w1 = ws->w1[i][n];
        const uint32_t w1_nonzero = SignMask(0u - w1);
        const uint32_t hint = (above | below | (at_edge & w1_nonzero)) & 1;
        ws->h[i][n] = hint;
        hints += hint;
      }
    }
    reject |= SignMask(static_cast<uint32_t>(kOmega) - hints);
    // Whether an attempt is rejected shows in the signing time anyway; rejected attempts are thrown
    // away whole, and how many there are does not depend on the key beyond what the signature shows.
    if (Declassified(reject) != 0) continue;

    // Accepted: c-tilde, z and h form the signature, which is public from here on.
    std::memcpy(signature.data(), ws->c_tilde.data(), kSeedBytes);
    {
      BitWriter writer(signature.data() + kSigZ);
      for (const Poly& poly : ws->z) {
        for (const uint32_t c : poly) writer.Put(static_cast<uint32_t>(static_cast<int32_t>(kGamma1) - Centered(c)), kZBits);
      }
    }
    Declassify(ws->h.data(), sizeof ws->h);
    uint8_t* hint_out = signature.data() + kSigH;
    size_t count = 0;
    for (size_t i = 0; i < kK; ++i) {
      for (size_t n = 0; n < kN; ++n) {
        if (ws->h[i][n] != 0) hint_out[count++] = static_cast<uint8_t>(n);
      }
      hint_out[kOmega + i] = static_cast<uint8_t>(count);
    }
    Declassify(signature.data(), signature.size());
    return signature;
  }
}

bool VerifyDilithium5(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  if (public_key.size() != kDilithium5PublicKeyBytes || signature.size() != kDilithium5SignatureBytes) {
    return false;
  }
  // Nothing here is secret; the work space is still a large one, so it goes on the heap.
  struct Workspace {
    Matrix a;
    PolyVecL z_hat;
    PolyVecK t1_hat, w;
    PolyVecK h;
    Poly c_hat;
  };
  auto ws = std::make_unique<Workspace>();

  // The hints: for each row, strictly increasing positions ending at the row's running count (at most
  // omega), and zeros after the last.
  const uint8_t* hint_in = signature.data() + kSigH;
  size_t count = 0;
  for (size_t i = 0; i < kK; ++i) {
    ws->h[i].fill(0);
    const size_t end = hint_in[kOmega + i];
    if (end < count || end > kOmega) return false;
    for (size_t k = count; k < end; ++k) {
      if (k > count && hint_in[k] <= hint_in[k - 1]) return false;
      ws->h[i][hint_in[k]] = 1;
    }
    count = end;
  }
  for (size_t k = count; k < kOmega; ++k) {
    if (hint_in[k] != 0) return false;
  }

  // z, with |z| < gamma1 - beta.
  for (size_t j = 0; j < kL; ++j) {
    UnpackOffset(signature.data() + kSigZ + j * PolyBytes(kZBits), kZBits, kGamma1, ws->z_hat[j]);
    for (const uint32_t c : ws->z_hat[j]) {
      if (OutOfBound(Centered(c), kGamma1 - kBeta) != 0) return false;
    }
    Ntt(ws->z_hat[j]);
  }

  XofReader xof;
  const std::span<const uint8_t, kSeedBytes> rho(public_key.data(), kSeedBytes);
  ExpandA(xof, rho, ws->a);
  {
    BitReader reader(public_key.data() + kSeedBytes);
    for (Poly& poly : ws->t1_hat) {
      for (uint32_t& c : poly) c = reader.Get(kT1Bits) << kD;
      Ntt(poly);
    }
  }
  const std::span<const uint8_t, kSeedBytes> c_tilde(signature.data(), kSeedBytes);
  SampleInBall(xof, c_tilde, ws->c_hat);
  Ntt(ws->c_hat);

  // w' = A z - c t1 2^d; its high bits corrected by the hints must hash back to c-tilde.
  MatrixTimes(ws->a, ws->z_hat, ws->w);
  std::array<uint8_t, kK * PolyBytes(kW1Bits)> w1_packed{};
  {
    BitWriter writer(w1_packed.data());
    Poly product;
    for (size_t i = 0; i < kK; ++i) {
      PointwiseMul(ws->c_hat, ws->t1_hat[i], product);
      InverseNtt(product);
      for (size_t n = 0; n < kN; ++n) {
        const Decomposed parts = Decompose(SubMod(ws->w[i][n], product[n]));
        uint32_t high = parts.high;
        if (ws->h[i][n] != 0) high = (parts.low > 0 ? high + 1 : high - 1) & 15;
        writer.Put(high, kW1Bits);
      }
    }
  }

  std::array<uint8_t, kSeedBytes> tr{};
  std::array<uint8_t, kCrhBytes> mu{};
  std::array<uint8_t, kSeedBytes> expected{};
  Shake256(xof.context(), {public_key}, tr);
  MessageRepresentative(xof.context(), tr, message, mu);
  Shake256(xof.context(), {mu, w1_packed}, expected);
  return std::memcmp(expected.data(), c_tilde.data(), kSeedBytes) == 0;
}

}  // namespace nurv::crypto
