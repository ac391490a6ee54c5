// An identity derived from a mnemonic and an index: for a user index (below 1000) a given and a family
// name, a two-word fingerprint and the user name "given.family:word-word.orvi"; for a server index (1000
// or more) word pairs, a four-word fingerprint and "w1-w2.w3-w4.orvi". One SHA3-512 per derivation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace nurv::identity {

// The mnemonic scheme's name; every identity derived here carries "kvr42".
using Mode = std::string;
inline constexpr std::string_view kModeKvr42 = "kvr42";
inline constexpr std::string_view kModeBip39 = "bip39";
// Words per mnemonic of a mode: 9 for "kvr42", 24 for "bip39", 0 for an unknown mode.
int WordCountForMode(std::string_view mode);

inline constexpr int kIdentityMnemonicWords = 9;
inline constexpr int64_t kFirstServerIndex = 1000;

struct ORVIIdentity {
  int64_t IdentityIndex = 0;
  std::string FirstName;
  std::string LastName;
  std::string FullName;      // FirstName "." LastName
  std::string UserIdentity;  // ends in ".orvi"
  std::string Fingerprint;   // 2 words (user) or 4 words (server), joined by "-"
  std::string FullFP;        // 5 words (user) or 6 words (server)
  identity::Mode Mode;       // "kvr42"
  int64_t CreatedAt = 0;     // seconds since 1970-01-01 UTC
};

// Needs the published word lists; fails with "identity mnemonic must be exactly 9 words" for another
// word count. Words are used as given (not checked against any list).
Result<ORVIIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words, int64_t index);
// The same from the mnemonic as one text, its words joined by single blanks (identity::LockMnemonic).
Result<ORVIIdentity> DeriveIdentityFromMnemonic(std::string_view mnemonic, int64_t index);

// The record's JSON keys, in field order.
inline auto RecordTable(std::type_identity<ORVIIdentity>) {
  using json::F;
  using I = ORVIIdentity;
  return json::MakeTable<I>("ORVIIdentity",  //
                            F("identity_index", &I::IdentityIndex),
                            F("first_name", &I::FirstName),
                            F("last_name", &I::LastName),
                            F("full_name", &I::FullName),
                            F("user_identity", &I::UserIdentity),
                            F("fingerprint", &I::Fingerprint),
                            F("full_fp", &I::FullFP),
                            F("mode", &I::Mode),
                            F("created_at", &I::CreatedAt));
}

// The record as a JSON object.
inline json::Value ToJson(const ORVIIdentity& id) { return json::EncodeValue(id); }

}  // namespace nurv::identity
