// ML-KEM-1024. Coefficients are plain residues in [0, q) held in 16 bits; every reduction is done by
// multiplying with a fixed reciprocal instead of dividing, since a hardware divide may take a time that
// depends on its operands. The matrix A is sampled entry by entry as it is used and never held whole.
#include "crypto/mlkem1024.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "crypto/declassify.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace nurv::crypto {

namespace {

constexpr uint32_t kQ = 3329;
constexpr size_t kN = 256;
constexpr size_t kK = 4;
constexpr unsigned kDu = 11, kDv = 5;
constexpr size_t kPolyBytes = kN * 12 / 8;        // one polynomial at 12 bits a coefficient
constexpr size_t kEkPolyBytes = kK * kPolyBytes;  // t-hat in ek, s-hat in dk
constexpr size_t kCtUBytes = kK * kN * kDu / 8;   // the compressed u
constexpr size_t kCtVBytes = kN * kDv / 8;        // the compressed v
constexpr size_t kSymBytes = 32;                  // rho, sigma, r, m, K, h, z
constexpr size_t kCbdBytes = 64 * 2;              // PRF output for eta = 2

static_assert(kMlKem1024EncapsulationKeyBytes == kEkPolyBytes + kSymBytes);
static_assert(kMlKem1024DecapsulationKeyBytes ==
              kEkPolyBytes + kMlKem1024EncapsulationKeyBytes + 2 * kSymBytes);
static_assert(kMlKem1024CiphertextBytes == kCtUBytes + kCtVBytes);

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// floor(n / q) for n < 2^26: with M = ceil(2^48 / q) the product n M / 2^48 exceeds n / q by less than
// n / 2^48 < 1 / q, too little to reach the next integer.
constexpr uint64_t kQReciprocal = (uint64_t{1} << 48) / kQ + 1;
constexpr uint32_t DivQ(uint32_t n) { return static_cast<uint32_t>((n * kQReciprocal) >> 48); }
constexpr uint16_t ModQ(uint32_t n) { return static_cast<uint16_t>(n - kQ * DivQ(n)); }
static_assert(DivQ((1u << 26) - 1) == ((1u << 26) - 1) / kQ && DivQ(kQ - 1) == 0 && DivQ(kQ) == 1);
static_assert(ModQ(kQ * 20000 - 1) == kQ - 1 && ModQ(kQ * 20000) == 0);

// a - q when a >= q, else a, for a < 2q: the sign bit of a - q picks the result without a branch.
constexpr uint16_t ReduceOnce(uint32_t a) {
  uint32_t r = a - kQ;
  r += kQ & (0u - (r >> 31));
  return static_cast<uint16_t>(r);
}
constexpr uint16_t AddQ(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + b); }
constexpr uint16_t SubQ(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + kQ - b); }
constexpr uint16_t MulQ(uint16_t a, uint16_t b) { return ModQ(uint32_t{a} * b); }

constexpr uint16_t PowQ(uint16_t base, unsigned exp) {
  uint16_t result = 1;
  for (; exp != 0; exp >>= 1) {
    if (exp & 1) result = MulQ(result, base);
    base = MulQ(base, base);
  }
  return result;
}
constexpr unsigned BitReverse7(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

constexpr uint16_t kZeta = 17;  // a primitive 256th root of unity mod q
static_assert(PowQ(kZeta, 128) == kQ - 1);
constexpr uint16_t kInverse128 = PowQ(128, kQ - 2);

// kZetas[i] = zeta^brv7(i), used by the butterflies; kGammas[i] = zeta^(2 brv7(i) + 1), the roots of
// the 128 degree-2 factors that the base-case products reduce by.
constexpr std::array<uint16_t, 128> MakeZetas(bool gammas) {
  std::array<uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = PowQ(kZeta, gammas ? 2 * BitReverse7(i) + 1 : BitReverse7(i));
  return z;
}
constexpr std::array<uint16_t, 128> kZetas = MakeZetas(false);
constexpr std::array<uint16_t, 128> kGammas = MakeZetas(true);

void Ntt(Poly& f) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = MulQ(zeta, f[j + len]);
        f[j + len] = SubQ(f[j], t);
        f[j] = AddQ(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = AddQ(t, f[j + len]);
        f[j + len] = MulQ(zeta, SubQ(f[j + len], t));
      }
    }
  }
  for (uint16_t& c : f) c = MulQ(c, kInverse128);
}

// acc += a * b in the NTT domain: 128 products of degree-1 polynomials modulo X^2 - gamma_i.
void MultiplyAccumulate(Poly& acc, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const uint16_t c0 = ModQ(a0 * b0 + MulQ(ModQ(a1 * b1), kGammas[i]));
    const uint16_t c1 = ModQ(a0 * b1 + a1 * b0);
    acc[2 * i] = AddQ(acc[2 * i], c0);
    acc[2 * i + 1] = AddQ(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& acc, const Poly& b) {
  for (size_t i = 0; i < kN; ++i) acc[i] = AddQ(acc[i], b[i]);
}

// Packs coefficients (each below 2^bits) little-endian into a continuous bit string of 32 * bits bytes.
void EncodeBits(const Poly& f, unsigned bits, uint8_t* out) {
  uint32_t accumulator = 0;
  unsigned filled = 0;
  for (const uint16_t c : f) {
    accumulator |= uint32_t{c} << filled;
    filled += bits;
    while (filled >= 8) {
      *out++ = static_cast<uint8_t>(accumulator);
      accumulator >>= 8;
      filled -= 8;
    }
  }
}

// The inverse of EncodeBits: every coefficient comes out below 2^bits.
void DecodeBits(const uint8_t* in, unsigned bits, Poly& f) {
  uint32_t accumulator = 0;
  unsigned filled = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint16_t& c : f) {
    while (filled < bits) {
      accumulator |= uint32_t{*in++} << filled;
      filled += 8;
    }
    c = static_cast<uint16_t>(accumulator & mask);
    accumulator >>= bits;
    filled -= bits;
  }
}

// round(2^d x / q) mod 2^d. As q is odd, adding floor(q / 2) before the floor division rounds halves up.
constexpr uint16_t Compress(uint16_t x, unsigned d) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}
// round(q y / 2^d).
constexpr uint16_t Decompress(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}
static_assert(Compress(Decompress(1, 1), 1) == 1 && Compress(832, 1) == 0 && Compress(833, 1) == 1 &&
              Compress(2496, 1) == 1 && Compress(2497, 1) == 0);

void CompressPoly(Poly& f, unsigned d) {
  for (uint16_t& c : f) c = Compress(c, d);
}
void DecompressPoly(Poly& f, unsigned d) {
  for (uint16_t& c : f) c = Decompress(c, d);
}

// Keeps the optimiser from seeing through a mask and turning the selection it guards into a branch.
inline uint32_t ValueBarrier(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

[[noreturn]] void HashFailed() { log::Fatalf("ML-KEM-1024 failed: SHA3 is not available"); }

// The digests fetched once: a context initialised with a legacy EVP_sha3_*() handle fetches the
// implementation again on every initialisation, which costs more than hashing a few blocks.
struct Digests {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};
const Digests& Md() {
  static const Digests digests = [] {
    Digests d;
    if (!d.sha3_256 || !d.sha3_512 || !d.shake128 || !d.shake256) HashFailed();
    return d;
  }();
  return digests;
}

// One context reused for all the hashing of one operation. OpenSSL clears a context's state when it is
// reset or freed, so no hash state outlives the operation.
class Keccak {
 public:
  Keccak() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) HashFailed();
  }
  ~Keccak() { EVP_MD_CTX_free(ctx_); }
  Keccak(const Keccak&) = delete;
  Keccak& operator=(const Keccak&) = delete;

  // out = H(parts...) for a fixed-length md, or the first out.size() bytes of an XOF.
  void Run(const EVP_MD* md, ByteParts parts, std::span<uint8_t> out) {
    if (EVP_DigestInit_ex(ctx_, md, nullptr) != 1) HashFailed();
    for (const auto part : parts) {
      if (!part.empty() && EVP_DigestUpdate(ctx_, part.data(), part.size()) != 1) HashFailed();
    }
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
      if (EVP_DigestFinalXOF(ctx_, out.data(), out.size()) != 1) HashFailed();
    } else {
      unsigned length = 0;
      if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) HashFailed();
    }
  }

  // G: SHA3-512, split into two 32-byte halves by the caller.
  void G(ByteParts parts, std::span<uint8_t, 64> out) { Run(Md().sha3_512, parts, out); }
  void H(std::span<const uint8_t> data, std::span<uint8_t, 32> out) { Run(Md().sha3_256, {data}, out); }

  // Entry of A-hat from rho || a || b: 12-bit candidates from SHAKE128, those >= q rejected. The input
  // is public, so the rejection may branch. Five blocks almost always suffice; when they do not, the
  // stream is computed again at a greater length, which repeats the bytes already used.
  void SampleNtt(std::span<const uint8_t, kSymBytes> rho, uint8_t a, uint8_t b, Poly& out) {
    const std::array<uint8_t, 2> indices{a, b};
    for (size_t length = 5 * 168;; length *= 2) {
      stream_.resize(length);
      Run(Md().shake128, {rho, indices}, stream_);
      size_t count = 0;
      for (size_t pos = 0; pos + 3 <= length && count < kN; pos += 3) {
        const uint16_t d1 = static_cast<uint16_t>(stream_[pos] | ((stream_[pos + 1] & 0x0f) << 8));
        const uint16_t d2 = static_cast<uint16_t>((stream_[pos + 1] >> 4) | (stream_[pos + 2] << 4));
        if (d1 < kQ) out[count++] = d1;
        if (d2 < kQ && count < kN) out[count++] = d2;
      }
      if (count == kN) return;
    }
  }

  // The centred binomial distribution with eta = 2 over PRF(seed, nonce) = SHAKE256(seed || nonce):
  // each nibble gives (b0 + b1) - (b2 + b3), a value in [-2, 2].
  void SampleCbd(std::span<const uint8_t, kSymBytes> seed, uint8_t nonce, Poly& out) {
    const std::array<uint8_t, 1> n{nonce};
    Run(Md().shake256, {seed, n}, cbd_);
    for (size_t i = 0; i < kCbdBytes; ++i) {
      for (unsigned half = 0; half < 2; ++half) {
        const uint32_t bits = (cbd_[i] >> (4 * half)) & 0x0f;
        const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
        const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
        out[2 * i + half] = ReduceOnce(x + kQ - y);
      }
    }
    Wipe(cbd_);
  }

 private:
  EVP_MD_CTX* ctx_;
  std::vector<uint8_t> stream_;  // public matrix bytes
  std::array<uint8_t, kCbdBytes> cbd_{};
};

// Decodes the 12-bit t-hat (or s-hat) vector.
void DecodeVector12(const uint8_t* in, PolyVec& out) {
  for (size_t i = 0; i < kK; ++i) DecodeBits(in + i * kPolyBytes, 12, out[i]);
}

// Secret working state of one operation, wiped when it goes out of scope.
template <typename T>
struct Wiped : T {
  Wiped() : T{} {}
  ~Wiped() { Wipe(static_cast<T*>(this), sizeof(T)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

struct EncryptState {
  PolyVec y;
  PolyVec u;
  Poly e;
  Poly v;
  Poly entry;
};

// The public-key encryption of m under ek with the randomness r, written to ct. ek must have passed
// the modulus check.
void Encrypt(Keccak& keccak, std::span<const uint8_t> ek, std::span<const uint8_t, kSymBytes> m,
             std::span<const uint8_t, kSymBytes> r, uint8_t* ct) {
  PolyVec t_hat;
  DecodeVector12(ek.data(), t_hat);
  const std::span<const uint8_t, kSymBytes> rho(ek.data() + kEkPolyBytes, kSymBytes);

  Wiped<EncryptState> s;
  uint8_t nonce = 0;
  for (Poly& y : s.y) {
    keccak.SampleCbd(r, nonce++, y);
    Ntt(y);
  }
  // u = InverseNtt(A-hat^T y-hat) + e1, one row at a time.
  for (size_t i = 0; i < kK; ++i) {
    Poly& u = s.u[i];
    u.fill(0);
    for (size_t j = 0; j < kK; ++j) {
      keccak.SampleNtt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), s.entry);
      MultiplyAccumulate(u, s.entry, s.y[j]);
    }
    InverseNtt(u);
    keccak.SampleCbd(r, nonce++, s.e);
    AddTo(u, s.e);
    CompressPoly(u, kDu);
    EncodeBits(u, kDu, ct + i * (kN * kDu / 8));
  }
  // v = InverseNtt(t-hat^T y-hat) + e2 + Decompress1(m).
  s.v.fill(0);
  for (size_t i = 0; i < kK; ++i) MultiplyAccumulate(s.v, t_hat[i], s.y[i]);
  InverseNtt(s.v);
  keccak.SampleCbd(r, nonce++, s.e);
  AddTo(s.v, s.e);
  for (size_t i = 0; i < kN; ++i) {
    const uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    s.v[i] = AddQ(s.v[i], static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2)));
  }
  CompressPoly(s.v, kDv);
  EncodeBits(s.v, kDv, ct + kCtUBytes);
}

struct DecryptState {
  PolyVec s_hat;
  Poly u;
  Poly w;
};

// The message that ct decrypts to under the 12-bit encoded s-hat.
void Decrypt(const uint8_t* dk_pke, const uint8_t* ct, std::span<uint8_t, kSymBytes> m) {
  Wiped<DecryptState> s;
  DecodeVector12(dk_pke, s.s_hat);
  for (Poly& c : s.s_hat) {
    for (uint16_t& x : c) x = ModQ(x);  // a 12-bit value may exceed q only in a damaged key
  }
  s.w.fill(0);
  for (size_t i = 0; i < kK; ++i) {
    DecodeBits(ct + i * (kN * kDu / 8), kDu, s.u);
    DecompressPoly(s.u, kDu);
    Ntt(s.u);
    MultiplyAccumulate(s.w, s.s_hat[i], s.u);
  }
  InverseNtt(s.w);
  DecodeBits(ct + kCtUBytes, kDv, s.u);
  DecompressPoly(s.u, kDv);
  std::fill(m.begin(), m.end(), uint8_t{0});
  for (size_t i = 0; i < kN; ++i) {
    const uint16_t bit = Compress(SubQ(s.u[i], s.w[i]), 1);
    m[i / 8] = static_cast<uint8_t>(m[i / 8] | (bit << (i % 8)));
  }
}

struct KeyGenState {
  std::array<uint8_t, 64> rho_sigma;
  PolyVec s_hat;
  Poly t;
  Poly e;
  Poly entry;
};

struct EncapsState {
  std::array<uint8_t, 64> key_and_r;
};

struct DecapsState {
  std::array<uint8_t, kSymBytes> m;
  std::array<uint8_t, 64> key_and_r;
  std::array<uint8_t, kSymBytes> rejection_key;
  std::array<uint8_t, kMlKem1024CiphertextBytes> reencrypted;
};

}  // namespace

MlKem1024KeyPair MlKem1024KeyGen(std::span<const uint8_t, kMlKem1024SeedBytes> d,
                                 std::span<const uint8_t, kMlKem1024SeedBytes> z) {
  Keccak keccak;
  Wiped<KeyGenState> s;
  const std::array<uint8_t, 1> k_byte{static_cast<uint8_t>(kK)};
  keccak.G({d, k_byte}, s.rho_sigma);
  // rho becomes part of the encapsulation key.
  Declassify(s.rho_sigma.data(), kSymBytes);
  const std::span<const uint8_t, kSymBytes> rho(s.rho_sigma.data(), kSymBytes);
  const std::span<const uint8_t, kSymBytes> sigma(s.rho_sigma.data() + kSymBytes, kSymBytes);

  MlKem1024KeyPair pair;
  pair.encapsulation_key.resize(kMlKem1024EncapsulationKeyBytes);
  pair.decapsulation_key = SecureBytes(kMlKem1024DecapsulationKeyBytes);
  uint8_t* ek = pair.encapsulation_key.data();
  uint8_t* dk = pair.decapsulation_key.data();

  uint8_t nonce = 0;
  for (Poly& p : s.s_hat) {
    keccak.SampleCbd(sigma, nonce++, p);
    Ntt(p);
  }
  // t-hat = A-hat s-hat + e-hat, row i of A-hat drawn as it is used.
  for (size_t i = 0; i < kK; ++i) {
    s.t.fill(0);
    for (size_t j = 0; j < kK; ++j) {
      keccak.SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), s.entry);
      MultiplyAccumulate(s.t, s.entry, s.s_hat[j]);
    }
    keccak.SampleCbd(sigma, nonce++, s.e);
    Ntt(s.e);
    AddTo(s.t, s.e);
    EncodeBits(s.t, 12, ek + i * kPolyBytes);
  }
  std::memcpy(ek + kEkPolyBytes, rho.data(), kSymBytes);
  // The encapsulation key is public.
  Declassify(ek, kMlKem1024EncapsulationKeyBytes);

  // dk = s-hat || ek || H(ek) || z
  for (size_t i = 0; i < kK; ++i) EncodeBits(s.s_hat[i], 12, dk + i * kPolyBytes);
  std::memcpy(dk + kEkPolyBytes, ek, kMlKem1024EncapsulationKeyBytes);
  uint8_t* const h = dk + kEkPolyBytes + kMlKem1024EncapsulationKeyBytes;
  keccak.H(pair.encapsulation_key, std::span<uint8_t, kSymBytes>(h, kSymBytes));
  std::memcpy(h + kSymBytes, z.data(), kSymBytes);
  return pair;
}

Result<MlKem1024KeyPair> MlKem1024GenerateKeyPair() {
  SecureBytes seeds(2 * kMlKem1024SeedBytes);
  if (auto st = RandomFill(seeds.span()); !st) return Fail(st.error());
  return MlKem1024KeyGen(
      std::span<const uint8_t, kMlKem1024SeedBytes>(seeds.data(), kMlKem1024SeedBytes),
      std::span<const uint8_t, kMlKem1024SeedBytes>(seeds.data() + kMlKem1024SeedBytes, kMlKem1024SeedBytes));
}

bool MlKem1024EncapsulationKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kMlKem1024EncapsulationKeyBytes) return false;
  PolyVec t;
  DecodeVector12(ek.data(), t);
  bool ok = true;
  for (const Poly& p : t) {
    for (const uint16_t c : p) ok = ok && c < kQ;
  }
  return ok;
}

Result<MlKem1024Encapsulation> MlKem1024Encaps(std::span<const uint8_t> ek,
                                               std::span<const uint8_t, kMlKem1024SeedBytes> m) {
  if (!MlKem1024EncapsulationKeyValid(ek)) {
    return Fail("ML-KEM-1024 encapsulation key is malformed (wrong length or a coefficient not below q)");
  }
  Keccak keccak;
  Wiped<EncapsState> s;
  std::array<uint8_t, kSymBytes> h;
  keccak.H(ek, h);
  keccak.G({m, h}, s.key_and_r);  // (K, r) = G(m || H(ek))

  MlKem1024Encapsulation out;
  out.ciphertext.resize(kMlKem1024CiphertextBytes);
  Encrypt(keccak, ek, m, std::span<const uint8_t, kSymBytes>(s.key_and_r.data() + kSymBytes, kSymBytes),
          out.ciphertext.data());
  // The ciphertext goes on the wire.
  Declassify(out.ciphertext.data(), out.ciphertext.size());
  out.shared_secret = SecureBytes(std::span<const uint8_t>(s.key_and_r.data(), kSymBytes));
  return out;
}

Result<MlKem1024Encapsulation> MlKem1024Encaps(std::span<const uint8_t> ek) {
  SecureBytes m(kMlKem1024SeedBytes);
  if (auto st = RandomFill(m.span()); !st) return Fail(st.error());
  return MlKem1024Encaps(ek, std::span<const uint8_t, kMlKem1024SeedBytes>(m.data(), kMlKem1024SeedBytes));
}

Result<SecureBytes> MlKem1024Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  if (ct.size() != kMlKem1024CiphertextBytes) return Fail("ML-KEM-1024 ciphertext has the wrong length");
  if (dk.size() != kMlKem1024DecapsulationKeyBytes) {
    return Fail("ML-KEM-1024 decapsulation key has the wrong length");
  }
  const std::span<const uint8_t> ek = dk.subspan(kEkPolyBytes, kMlKem1024EncapsulationKeyBytes);
  const std::span<const uint8_t, kSymBytes> h(dk.data() + kEkPolyBytes + kMlKem1024EncapsulationKeyBytes,
                                              kSymBytes);
  const std::span<const uint8_t, kSymBytes> z(h.data() + kSymBytes, kSymBytes);

  Keccak keccak;
  std::array<uint8_t, kSymBytes> ek_hash;
  keccak.H(ek, ek_hash);
  if (!ConstantTimeEqual(ek_hash, h) || !MlKem1024EncapsulationKeyValid(ek)) {
    return Fail("ML-KEM-1024 decapsulation key is damaged (its encapsulation key does not match)");
  }

  Wiped<DecapsState> s;
  Decrypt(dk.data(), ct.data(), s.m);
  keccak.G({s.m, h}, s.key_and_r);                      // (K', r') = G(m' || h)
  keccak.Run(Md().shake256, {z, ct}, s.rejection_key);  // K-bar = J(z || c)
  Encrypt(keccak, ek, s.m, std::span<const uint8_t, kSymBytes>(s.key_and_r.data() + kSymBytes, kSymBytes),
          s.reencrypted.data());

  // The whole comparison runs before the selection; neither depends on where a difference lies.
  uint32_t difference = 0;
  for (size_t i = 0; i < kMlKem1024CiphertextBytes; ++i) difference |= uint32_t{ct[i]} ^ s.reencrypted[i];
  const uint8_t keep = static_cast<uint8_t>(ValueBarrier((difference - 1) >> 8));  // 0xff when equal
  SecureBytes key(kMlKem1024SharedSecretBytes);
  for (size_t i = 0; i < kMlKem1024SharedSecretBytes; ++i) {
    key[i] = static_cast<uint8_t>((s.key_and_r[i] & keep) | (s.rejection_key[i] & ~keep));
  }
  return key;
}

}  // namespace nurv::crypto
