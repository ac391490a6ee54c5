// The knock port's lines, formatted and read in one place for the server, the client and the fuzz
// target. A knock is lines of text, sent before the client half-closes:
//
//   USER:<username>
//   USER-INDEX:<1..999>
//   SHELL:<name>          optional
//   NONCE:<32 hex>        fresh knocks: 16 random bytes, new for every knock
//   TIME:<seconds>        fresh knocks: the client's clock, seconds since 1970 UTC
//   <proof>               twelve of them, one per line
//
// in any order, with blank lines and surrounding white space ignored (CRLF endings too). Any line that
// is not one of the five headers is a proof; the last of each header wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::access {

inline constexpr std::string_view kUserPrefix = "USER:";
inline constexpr std::string_view kUserIndexPrefix = "USER-INDEX:";
inline constexpr std::string_view kShellPrefix = "SHELL:";
inline constexpr std::string_view kNoncePrefix = "NONCE:";
inline constexpr std::string_view kTimePrefix = "TIME:";
inline constexpr int kMinUserIndex = 1;
inline constexpr int kMaxUserIndex = 999;
// The shell of a knock that names none.
inline constexpr std::string_view kDefaultShell = "wuzo";

struct KnockMessage {
  std::string username;  // empty until a USER: line
  int user_index = 0;    // 0 until a USER-INDEX: line
  std::string shell;     // empty: none named
  std::vector<std::string> proofs;
  // A fresh knock has both, as they stand after their prefixes; the verifier checks their form.
  std::optional<std::string> nonce;
  std::optional<std::string> time;

  KnockMessage() = default;
  KnockMessage(const KnockMessage&) = default;
  KnockMessage(KnockMessage&&) = default;
  KnockMessage& operator=(const KnockMessage&) = default;
  KnockMessage& operator=(KnockMessage&&) = default;
  ~KnockMessage();  // wipes the proofs
};

// One line of a knock, trimmed (TrimSpace), and what it is. value is what follows a header's prefix,
// or the whole line for a proof.
struct KnockLine {
  enum class Kind { kBlank, kUser, kUserIndex, kShell, kNonce, kTime, kProof } kind = Kind::kBlank;
  std::string_view text;
  std::string_view value;
};
KnockLine ClassifyKnockLine(std::string_view line);

// Adds one classified line to the message. Refuses a username that ValidateUsername refuses (its
// error) and a user index that is not a decimal of 1 to 999 ("invalid user index").
Status AddKnockLine(KnockMessage& message, const KnockLine& line);

// Reads a whole knock text (lines split at line feeds) with the rules above and checks that both a
// username and a user index were given ("no username provided", "no user index provided"). The shell
// stays empty when none is named.
Result<KnockMessage> ParseKnock(std::string_view text);

// The bytes sent for a message. Fails when a field would break the line format: an empty username, a
// line break or other control character in the username or shell, a user index outside 1 to 999, a
// proof that is blank, has surrounding white space or a control character, or reads as a header, a
// nonce without a time or the other way round, or a control character in either.
Result<std::string> FormatKnock(const KnockMessage& message);

}  // namespace nurv::access
