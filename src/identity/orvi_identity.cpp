#include "identity/orvi_identity.h"

#include <fmt/format.h>

#include <chrono>

#include "crypto/hash.h"
#include "identity/wordlists.h"
#include "identity/words.h"

namespace nurv::identity {

int WordCountForMode(std::string_view mode) {
  if (mode == kModeKvr42) return 9;
  if (mode == kModeBip39) return 24;
  return 0;
}

namespace {
// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

Result<ORVIIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words, int64_t index) {
  if (words.size() != kIdentityMnemonicWords) return Fail("identity mnemonic must be exactly 9 words");
  crypto::SecureBytes text = JoinWordsSecure(words);
  return DeriveIdentityFromMnemonic(text.view(), index);
}

Result<ORVIIdentity> DeriveIdentityFromMnemonic(std::string_view mnemonic, int64_t index) {
  if (CountWords(mnemonic) != kIdentityMnemonicWords)
    return Fail("identity mnemonic must be exactly 9 words");
  const auto& firsts = FirstNames();
  const auto& lasts = LastNames();
  const auto& fp = FingerprintWords();
  // Also keeps the remainders below from dividing by zero.
  if (firsts.empty() || lasts.empty() || fp.empty())
    return Fail("wordlist not loaded - integrity check required");

  auto h = crypto::Sha3_512({AsBytes(mnemonic), AsBytes("|" + std::to_string(index))});
  // Number k is bytes 2k and 2k+1, high byte first: 0x12 0x34 gives 4660, which in a list of 2048
  // selects entry 564.
  auto n = [&h](int k) { return static_cast<size_t>(h[2 * k]) << 8 | h[2 * k + 1]; };
  auto f = [&](int k) -> const std::string& { return fp[n(k) % fp.size()]; };

  ORVIIdentity id;
  id.IdentityIndex = index;
  // Index 999 is still a user, 1000 the first server. Users consume numbers 0 to 6, servers 0 to
  // 9. Renumbering them would rename existing identities.
  if (index < kFirstServerIndex) {
    id.FirstName = firsts[n(0) % firsts.size()];
    id.LastName = lasts[n(1) % lasts.size()];
    id.Fingerprint = f(2) + "-" + f(3);
    // Starts with the same words as Fingerprint, so the short form is a prefix of the full one;
    // the server branch keeps this too.
    id.FullFP = fmt::format("{}-{}-{}-{}-{}", f(2), f(3), f(4), f(5), f(6));
    id.UserIdentity = fmt::format("{}.{}:{}-{}.orvi", Lower(id.FirstName), Lower(id.LastName), f(2), f(3));
  } else {
    id.FirstName = f(0) + "-" + f(1);
    id.LastName = f(2) + "-" + f(3);
    id.UserIdentity = fmt::format("{}-{}.{}-{}.orvi", f(0), f(1), f(2), f(3));
    id.Fingerprint = fmt::format("{}-{}-{}-{}", f(4), f(5), f(6), f(7));
    id.FullFP = fmt::format("{}-{}-{}-{}-{}-{}", f(4), f(5), f(6), f(7), f(8), f(9));
  }
  id.FullName = id.FirstName + "." + id.LastName;
  id.Mode = std::string(kModeKvr42);
  // The one field that the inputs do not determine; two derivations of the same identity may
  // differ here.
  id.CreatedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // deriveServerKeysFromMnemonic cuts its key seeds from a digest of the same text, so this one
  // must not linger on the stack.
  crypto::Wipe(h);
  return id;
}

}  // namespace nurv::identity
