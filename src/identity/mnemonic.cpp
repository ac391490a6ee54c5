#include "identity/mnemonic.h"

#include "base/format.h"

#include <mutex>

#include "base/bytes.h"
#include "crypto/argon2.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/nfkd.h"
#include "base/encoding.h"
#include "crypto/random.h"
#include "identity/wordlists.h"
#include "identity/words.h"

namespace nurv::identity {
namespace {

// The two info strings keep the salt and the word bytes apart although both come from HKDF-SHA256.
// They are inputs of the derivation, so editing one changes every mnemonic.
constexpr std::string_view kSaltInfo = "KVR42-salt-derivation";
constexpr std::string_view kWordInfo = "KVR42-word-derivation";
constexpr uint32_t kWordMixMultiplier = 2654435761u;
// Passes, memory in KiB (262144 KiB = 256 MiB), lanes, output bytes.
constexpr crypto::Argon2Params kBaseArgon2{8, 262144, 4, 64};

// NFKD of a secret, held in a wiped buffer.
Result<crypto::SecureBytes> Normalized(std::string_view text) {
  // Normalising first makes a composed accented letter and its letter-plus-accent spelling yield
  // the same mnemonic. The normaliser's own result is wiped once copied, so that no plain copy of
  // the secret stays behind.
  auto n = crypto::NormalizeNfkd(text);
  if (!n) return Fail(n.error());
  crypto::SecureBytes out(*n);
  crypto::Wipe(*n);
  return out;
}

}  // namespace

Status ValidateSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) {
    return Fail(nurv::Sprintf("secret must be at least %d characters", static_cast<int>(kMinSecretBytes)));
  }
  // Every byte outside '0'..'9' belongs to a code point that is not an ASCII digit (or is invalid UTF-8,
  // which also counts as a non-digit).
  for (char c : secret) {
    // One non-digit byte is enough. Bytes above 127 pass here whether char is signed (below '0')
    // or unsigned (above '9').
    if (c < '0' || c > '9') return Ok();
  }
  return Fail("secret cannot be numbers only - please include letters or symbols");
}

size_t SecretCharacters(std::string_view secret) {
  size_t count = 0;
  for (unsigned char c : secret) count += (c & 0xC0) != 0x80 ? 1 : 0;  // every byte but a continuation
  return count;
}

Result<std::string> GenerateMasterSecret() {
  crypto::SecureBytes raw(kGeneratedSecretBytes);
  for (;;) {
    if (auto st = crypto::RandomFill(raw.span()); !st) return Wrap("no random source", st.error());
    std::string secret = Base64Encode(raw.span());
    // Digits only is refused as a secret; with 32 Base64 characters that is all but impossible.
    if (ValidateSecret(secret)) return secret;
    crypto::Wipe(secret);
  }
}

Status EnsureWordlistLoaded() {
  static std::once_flag once;
  static Status outcome;
  // A failure is remembered too: later calls return it without checking again. Concurrent callers
  // block until the lambda has finished, so the outcome is written before anyone reads it.
  std::call_once(once, [] {
    if (auto s = VerifyWordlists(); !s) {
      outcome = Wrap("🔐 CRITICAL: Wordlist integrity check failed", s.error());
    } else if (FingerprintWords().empty()) {
      outcome = Fail("🔐 CRITICAL: Wordlist is empty after verification");
    } else {
      outcome = Ok();
    }
  });
  return outcome;
}

Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase) {
  if (auto s = ValidateSecret(secret); !s) return Fail(s.error());
  if (auto s = EnsureWordlistLoaded(); !s) return Wrap("wordlist integrity check failed", s.error());
  // Index 0 means that expandEntropy leaves out the stretching rounds.
  return deriveMnemonicWithContext(secret, passphrase, kBaseWordCount, 0, kBaseContextLabel);
}

Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                              int word_count, int64_t index, std::string_view label) {
  if (auto s = ValidateSecret(secret); !s) return Fail(s.error());
  // Tested here so that an absent list fails before the costly Argon2id run, not after it in
  // generateWordsFromEntropy.
  if (FingerprintWords().empty()) return Fail("wordlist not loaded - integrity check required");
  // The word count and the label go into the salt, so a longer mnemonic is not an extension of a
  // shorter one.
  auto salt = deriveDerivationSalt(secret, passphrase, word_count, index, label);
  if (!salt) return Wrap("salt derivation failed", salt.error());
  auto entropy = expandEntropy(secret, passphrase, *salt, word_count, index);
  if (!entropy) return Wrap("entropy expansion failed", entropy.error());
  auto words = generateWordsFromEntropy(*entropy, word_count);
  if (!words) return Wrap("word generation failed", words.error());
  return JoinWords(*words);
}

Result<crypto::SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                                 int word_count, int64_t index, std::string_view label) {
  auto s = Normalized(secret);
  if (!s) return Fail(s.error());
  auto p = Normalized(passphrase);
  if (!p) return Fail(p.error());
  // "%s|%s|%d|%s|%s|%d": prefix, secret, word count, label, passphrase, index.
  crypto::SecureBytes text;
  // With an empty passphrase the base mnemonic's text ends in "|9|KVR42-BASE-IDENTITY||0"; the
  // empty field keeps its separators.
  auto add = [&text](std::string_view part) { text.append(AsBytes(part)); };
  add(kSaltPrefix);
  add("|");
  add(s->view());
  add("|");
  add(std::to_string(word_count));
  add("|");
  add(label);
  add("|");
  add(p->view());
  add("|");
  add(std::to_string(index));
  return crypto::HkdfSha256(text, {}, AsBytes(kSaltInfo), 32);
}

Result<crypto::SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                          std::span<const uint8_t> salt, int word_count, int64_t index) {
  auto s = Normalized(secret);
  if (!s) return Fail(s.error());
  auto p = Normalized(passphrase);
  if (!p) return Fail(p.error());
  crypto::SecureBytes password = std::move(*s);
  // Secret and passphrase are joined without a separator. The pairs "abcdefgh" + "x" and
  // "abcdefghx" + "" give the same password here, but their salts differ because the salt text
  // separates the fields.
  password.append(*p);
  auto key = crypto::Argon2id(password, salt, kBaseArgon2);
  if (!key) return Fail(key.error());
  // Index 0 expands the 64-byte Argon2id key directly; from 1 on the key shrinks to 32 bytes. A
  // negative index is not stretched but still changes the salt.
  if (index >= 1) *key = stretchEntropy(*key, index);
  auto entropy = crypto::HkdfSha256(*key, salt, AsBytes(kWordInfo), 4 * static_cast<size_t>(word_count));
  if (!entropy) return Wrap("hkdf expansion failed", entropy.error());
  return entropy;
}

crypto::SecureBytes stretchEntropy(std::span<const uint8_t> bytes, int64_t rounds) {
  crypto::SecureBytes cur(bytes);
  // Fixed from the input's length: a 64-byte key goes whole into round 0 and continues as 32
  // bytes, a 16-byte input stays at 16.
  const size_t keep = std::min<size_t>(bytes.size(), 32);
  for (int64_t i = 0; i < rounds; ++i) {
    uint32_t n = static_cast<uint32_t>(i);
    uint8_t counter[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    auto digest = crypto::Sha256({cur.span(), counter});
    cur = crypto::SecureBytes(std::span<const uint8_t>(digest.data(), keep));
    crypto::Wipe(digest);
  }
  return cur;
}

Result<std::vector<std::string>> generateWordsFromEntropy(std::span<const uint8_t> entropy, int count) {
  // A negative count is treated as 0 and yields an empty list; nine words need 36 bytes.
  size_t need = 4 * static_cast<size_t>(count < 0 ? 0 : count);
  if (entropy.size() < need) {
    return Fail(nurv::Sprintf("insufficient entropy: need %d bytes, have %d", need, entropy.size()));
  }
  const auto& list = FingerprintWords();
  if (list.empty()) return Fail("wordlist not loaded");
  std::vector<std::string> words;
  words.reserve(need / 4);
  for (uint32_t i = 0; i < need / 4; ++i) {
    const uint32_t v = LoadBe32(entropy.data() + 4 * i);
    // The product wraps modulo 2^32 on purpose. It makes equal entropy at different positions pick
    // different words: with 2048 entries, v = 0 selects entries 0, 433 and 866 at positions 0, 1
    // and 2.
    uint32_t m = i * kWordMixMultiplier;
    words.push_back(list[(v ^ m) % static_cast<uint32_t>(list.size())]);
  }
  return words;
}

}  // namespace nurv::identity
