// Runs one secret-key operation with its secrets marked undefined, for valgrind's memcheck: every branch
// or memory index that depends on a secret then shows as a use of an uninitialised value. The code under
// test marks the values that become public where they do (crypto/declassify.h), so a clean operation
// gives no report at all; run_memcheck.sh fails on any.
//
//   ct_driver MODE      (modes: ct_driver list)
//
// What the code under test marks public, and why it may be known:
//   ML-KEM-1024   rho (published in ek), ek, the ciphertext (sent);
//   Dilithium5    rho, the public key, the accept bits of the rejection samplers for s1/s2 (a nibble
//                 being 15 tells nothing of an accepted one) and for the challenge's positions (likewise
//                 for bytes above i), each signing attempt's accept decision (shown by the signing time;
//                 rejected attempts are thrown away whole), the hints of the accepted attempt and the
//                 signature;
//   Shamir        the draws of the x-coordinates (each share stores its own);
//   comparisons   the outcome of crypto::ConstantTimeEqual (equal or not, never where they differ).
// A rejection sampler on data that is public to begin with (ExpandA on rho) needs no mark.
//
// The driver checks each result (with the result marked defined first), so that a mode cannot pass by
// doing nothing. Two control modes hold one secret branch and one secret index: memcheck must report
// them, which shows that the marking works at all.
//
// To cover another operation: add a function below, a line to kModes and its name to NURV_CT_MODES in
// tests/ct/CMakeLists.txt (ConstantTime.ModesAreAllRun checks that the two lists agree).

// Split's random source is replaced through the older RAND_METHOD interface, the one way to see its
// output before Split does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/knock_pepper.h"
#include "access/port_knocker.h"
#include "base/encoding.h"
#include "config/settings.h"
#include "crypto/declassify.h"
#include "crypto/dilithium5.h"
#include "crypto/mlkem1024.h"
#include "persist/shamir.h"

namespace {

using namespace nurv;

void Secret(const void* data, size_t size) { (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size); }
void Public(const void* data, size_t size) { (void)VALGRIND_MAKE_MEM_DEFINED(data, size); }
template <typename C>
void Secret(const C& bytes) {
  Secret(bytes.data(), bytes.size());
}
template <typename C>
void Public(const C& bytes) {
  Public(bytes.data(), bytes.size());
}

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "ct_driver: %s\n", what);
  return ok;
}

template <size_t N>
constexpr std::array<uint8_t, N> Pattern(uint8_t start) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + 37 * i);
  return a;
}

// ---- controls: each must be reported

volatile int g_sink = 0;

[[gnu::noinline]] void ControlBranchOn(uint8_t secret) {
  if (secret & 1) g_sink = g_sink + 1;  // a store under a secret condition cannot become a select
}

bool ControlBranch() {
  uint8_t secret = 3;
  Secret(&secret, 1);
  ControlBranchOn(secret);
  return true;
}

constexpr std::array<uint8_t, 256> kTable = Pattern<256>(1);
[[gnu::noinline]] uint8_t ControlIndexOn(uint8_t secret) { return kTable[secret]; }

bool ControlIndex() {
  uint8_t secret = 200;
  Secret(&secret, 1);
  uint8_t value = ControlIndexOn(secret);
  Public(&value, 1);
  g_sink = value;
  return true;
}

// ---- ML-KEM-1024

bool MlKemKeyGen() {
  bool ok = true;
  for (uint8_t start : {uint8_t{0}, uint8_t{99}}) {
    auto d = Pattern<32>(start), z = Pattern<32>(static_cast<uint8_t>(start + 1));
    Secret(d);
    Secret(z);
    const auto pair = crypto::MlKem1024KeyGen(d, z);
    ok &= Check(pair.encapsulation_key.size() == crypto::kMlKem1024EncapsulationKeyBytes, "ek size");
    ok &= Check(pair.decapsulation_key.size() == crypto::kMlKem1024DecapsulationKeyBytes, "dk size");
  }
  return ok;
}

bool MlKemEncaps() {
  const auto d = Pattern<32>(5), z = Pattern<32>(6);
  const auto pair = crypto::MlKem1024KeyGen(d, z);
  auto m = Pattern<32>(7);
  Secret(m);
  auto enc = crypto::MlKem1024Encaps(pair.encapsulation_key, m);
  if (!Check(enc.has_value(), "encaps failed")) return false;
  Public(enc->shared_secret.data(), enc->shared_secret.size());
  auto key = crypto::MlKem1024Decaps(pair.decapsulation_key, enc->ciphertext);
  return Check(key.has_value() && key->span().size() == 32 &&
                   std::memcmp(key->data(), enc->shared_secret.data(), 32) == 0,
               "decaps of the encapsulation differs");
}

// The decapsulation key with its secret parts (s-hat, then z at the end) marked; the encapsulation key
// and its hash in between are public.
crypto::SecureBytes SecretDk(const crypto::MlKem1024KeyPair& pair) {
  crypto::SecureBytes dk(pair.decapsulation_key.span());
  Secret(dk.data(), 1536);
  Secret(dk.data() + dk.size() - 32, 32);
  return dk;
}

bool MlKemDecaps(bool valid) {
  const auto d = Pattern<32>(8), z = Pattern<32>(9), m = Pattern<32>(10);
  const auto pair = crypto::MlKem1024KeyGen(d, z);
  auto enc = crypto::MlKem1024Encaps(pair.encapsulation_key, m);
  if (!Check(enc.has_value(), "encaps failed")) return false;
  const crypto::SecureBytes dk = SecretDk(pair);
  bool ok = true;
  std::vector<std::vector<uint8_t>> cts;
  if (valid) {
    cts.push_back(enc->ciphertext);
  } else {
    for (size_t at : {size_t{0}, size_t{1407}, size_t{1408}, size_t{1567}}) {
      cts.push_back(enc->ciphertext);
      cts.back()[at] ^= 0x01;
    }
    cts.emplace_back(enc->ciphertext.size(), 0);
  }
  for (const auto& ct : cts) {
    auto key = crypto::MlKem1024Decaps(dk.span(), ct);
    if (!Check(key.has_value(), "decaps failed")) return false;
    Public(key->data(), key->size());
    const bool same = std::memcmp(key->data(), enc->shared_secret.data(), 32) == 0;
    ok &= Check(same == valid, valid ? "valid ciphertext gives another key" : "invalid ciphertext accepted");
  }
  return ok;
}

// ---- Dilithium5

bool DilithiumKeyGen() {
  bool ok = true;
  for (uint8_t start : {uint8_t{0}, uint8_t{77}}) {
    auto seed = Pattern<32>(start);
    Secret(seed);
    const auto pair = crypto::GenerateDilithium5(seed);
    ok &= Check(pair.public_key.size() == crypto::kDilithium5PublicKeyBytes, "public key size");
    Public(pair.private_key);
    ok &= Check(pair.private_key.size() == crypto::kDilithium5PrivateKeyBytes, "private key size");
  }
  return ok;
}

// Several messages, so that attempts are rejected for each reason and hints vary. The whole private
// key is marked, its public fields (rho, tr) too.
bool DilithiumSign() {
  const auto pair = crypto::GenerateDilithium5(Pattern<32>(11));
  std::vector<uint8_t> sk = pair.private_key;
  Secret(sk);
  bool ok = true;
  for (uint8_t n = 0; n < 6; ++n) {
    std::vector<uint8_t> message(58, n);
    const auto signature = crypto::SignDilithium5(sk, message);
    ok &= Check(crypto::VerifyDilithium5(pair.public_key, message, signature), "signature does not verify");
  }
  return ok;
}

// ---- Shamir sharing over GF(2^8)

// The random source, with its output marked secret: Split's coefficients are.
int (*g_real_bytes)(unsigned char*, int) = nullptr;
int SecretRandomBytes(unsigned char* out, int size) {
  const int ok = g_real_bytes(out, size);
  Secret(out, static_cast<size_t>(size));
  return ok;
}

bool ShamirSplit() {
  const RAND_METHOD* real = RAND_get_rand_method();
  if (!Check(real != nullptr && real->bytes != nullptr, "no random method")) return false;
  g_real_bytes = real->bytes;
  RAND_METHOD marked = *real;
  marked.bytes = SecretRandomBytes;
  RAND_set_rand_method(&marked);
  const auto secret_bytes = Pattern<32>(12);
  auto secret = secret_bytes;
  Secret(secret);
  auto shares = persist::shamir::Split(secret, 9, 5);
  RAND_set_rand_method(real);
  if (!Check(shares.has_value() && shares->size() == 9, "split failed")) return false;
  for (auto& share : *shares) Public(share);
  auto back = persist::shamir::Combine(std::vector<Bytes>(shares->begin(), shares->begin() + 5));
  return Check(back.has_value() && std::memcmp(back->data(), secret_bytes.data(), 32) == 0 &&
                   back->size() == 32,
               "five shares do not give the secret");
}

// The shares' values are secret; their x-coordinates (the last byte) are stored in the clear.
bool ShamirCombine() {
  const auto secret = Pattern<32>(13);
  auto shares = persist::shamir::Split(secret, 9, 5);
  if (!Check(shares.has_value(), "split failed")) return false;
  for (auto& share : *shares) Secret(share.data(), share.size() - 1);
  bool ok = true;
  for (size_t count : {size_t{5}, size_t{9}}) {
    auto back = persist::shamir::Combine(std::vector<Bytes>(shares->begin(), shares->begin() + count));
    if (!Check(back.has_value(), "combine failed")) return false;
    Public(*back);
    ok &= Check(back->size() == 32 && std::memcmp(back->data(), secret.data(), 32) == 0,
                "shares do not give the secret");
  }
  return ok;
}

// ---- the server's check of a knock's proofs

std::string StaticProof(std::span<const uint8_t> pepper, const std::string& word) {
  std::array<uint8_t, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), pepper.data(), static_cast<int>(pepper.size()),
       reinterpret_cast<const uint8_t*>(word.data()), word.size(), mac.data(), &length);
  return HexEncode(mac);
}

// A verifier whose user has the knock words word0, word<step>, ... and the pepper Pattern(pepper_seed):
// words and pepper are secret to it (marked so), the copies here the test's own. It stays where it is
// made: the verifier keeps a reference to the settings.
struct SecretKnocker {
  config::Settings settings = config::generateDefaults();
  std::vector<std::string> words;
  std::array<uint8_t, 32> pepper{};
  std::unique_ptr<access::PortKnocker> knocker;
};
std::unique_ptr<SecretKnocker> MakeSecretKnocker(int step, uint8_t pepper_seed, access::KnockerOptions options) {
  auto made = std::make_unique<SecretKnocker>();
  SecretKnocker& k = *made;
  for (int i = 0; i < access::PortKnocker::kKnockWordCount; ++i) k.words.push_back("word" + std::to_string(i * step));
  options.derive_words = [words = k.words](std::string_view, int, int, int count) -> Result<std::vector<std::string>> {
    std::vector<std::string> out(words.begin(), words.begin() + count);
    for (auto& w : out) Secret(w);
    return out;
  };
  const std::vector<std::string> mnemonic = {"unused", "mnemonic"};
  k.knocker = access::PortKnocker::NewInMemory(k.settings, mnemonic, 1, std::move(options));
  k.pepper = Pattern<32>(pepper_seed);
  std::array<uint8_t, 32> pepper_secret = k.pepper;
  Secret(pepper_secret);
  auto pepper = std::make_shared<access::KnockPepper>();
  if (!Check(static_cast<bool>(pepper->SetSecret(pepper_secret)), "pepper refused")) return nullptr;
  k.knocker->SetPepper(pepper);
  return made;
}

// The user's knock words and the pepper are secret; the proofs come from the network and are public.
bool KnockProofs() {
  auto made = MakeSecretKnocker(7, 14, {});
  if (!made) return false;
  const auto& [settings, words, pepper_bytes, knocker] = *made;

  std::vector<std::string> proofs;
  for (const auto& w : words) proofs.push_back(StaticProof(pepper_bytes, w));
  bool ok = Check(knocker->VerifyKnockSequence("ct.user", 3, proofs, "wuzo"), "good proofs refused");
  for (size_t at : {size_t{0}, size_t{11}}) {
    std::vector<std::string> bad = proofs;
    bad[at][63] = bad[at][63] == '0' ? '1' : '0';
    ok &= Check(!knocker->VerifyKnockSequence("ct.user", 3, bad, "wuzo"), "a changed proof passed");
  }
  return ok;
}

// A fresh knock: the pepper and the words are secret, so are the fresh-knock keys made of them; nonce,
// time, user index, shell and proofs are public.
bool FreshKnockProofs() {
  constexpr int64_t kTime = 1800000000;
  access::KnockerOptions options;
  options.wall_seconds = [] { return kTime; };
  auto made = MakeSecretKnocker(5, 15, std::move(options));
  if (!made) return false;
  const auto& [settings, words, pepper_bytes, knocker] = *made;

  const auto knock = [&](const std::string& nonce, int flip_at) {
    access::KnockMessage m;
    m.username = "ct.user";
    m.user_index = 3;
    m.shell = "bash";
    m.nonce = nonce;
    m.time = std::to_string(kTime);
    const std::string message = "NURV-FRESH2\n" + nonce + "\n" + *m.time + "\n3\nbash";
    for (const auto& w : words) {
      const std::string key_message = "NURV-FRESH2 key\n" + w;
      std::array<uint8_t, 32> key{}, mac{};
      unsigned int length = 0;
      HMAC(EVP_sha256(), pepper_bytes.data(), 32, reinterpret_cast<const uint8_t*>(key_message.data()),
           key_message.size(), key.data(), &length);
      HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
           mac.data(), &length);
      m.proofs.push_back(HexEncode(mac));
    }
    if (flip_at >= 0) {
      char& c = m.proofs[static_cast<size_t>(flip_at)][63];
      c = c == '0' ? '1' : '0';
    }
    return knocker->HandleKnockConnection("192.0.2.1", m, nullptr).success;
  };
  bool ok = Check(knock("000102030405060708090a0b0c0d0e0f", -1), "good fresh proofs refused");
  ok &= Check(!knock("100102030405060708090a0b0c0d0e0f", 0), "a changed fresh proof passed");
  ok &= Check(!knock("200102030405060708090a0b0c0d0e0f", 11), "a changed fresh proof passed");
  return ok;
}

struct Mode {
  const char* name;
  bool (*run)();
};
constexpr Mode kModes[] = {
    {"control-branch", ControlBranch},
    {"control-index", ControlIndex},
    {"mlkem-keygen", MlKemKeyGen},
    {"mlkem-encaps", MlKemEncaps},
    {"mlkem-decaps-valid", [] { return MlKemDecaps(true); }},
    {"mlkem-decaps-invalid", [] { return MlKemDecaps(false); }},
    {"dilithium-keygen", DilithiumKeyGen},
    {"dilithium-sign", DilithiumSign},
    {"shamir-split", ShamirSplit},
    {"shamir-combine", ShamirCombine},
    {"knock-proofs", KnockProofs},
    {"knock-fresh-proofs", FreshKnockProofs},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ct_driver MODE | list\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "list") {
    for (const Mode& m : kModes) std::printf("%s\n", m.name);
    return 0;
  }
  if (!crypto::kMemcheckHooks) {
    std::fprintf(stderr, "ct_driver: the library was built without the valgrind headers\n");
    return 77;
  }
  for (const Mode& m : kModes) {
    if (mode == m.name) return m.run() ? 0 : 1;
  }
  std::fprintf(stderr, "ct_driver: unknown mode %s\n", argv[1]);
  return 2;
}
