/*
 * Filters outside input against rule sets and checks the shape of user names. Sanitize drops
 * unwanted control characters, refuses characters outside the rule set, then searches the result
 * for forbidden patterns; raw rule sets skip the character work. ValidateUsername runs Sanitize
 * with UsernameRules and hands the cleaned text to one of three format checks, chosen by the
 * separator it contains. Failures come back as values that carry a message.
 */
#include "access/validation.h"

#include "base/format.h"

#include "access/quote.h"

namespace nurv::access {
namespace {

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string Alnum(std::string_view extra) { return std::string(kAlnum) + std::string(extra); }

// Compares whole decoded characters, not bytes, so a set may hold non-ASCII characters. An invalid
// input byte arrives as U+FFFD and matches only if the set contains that character.
bool ContainsRune(std::string_view set, char32_t r) {
  while (!set.empty()) {
    const DecodedRune d = DecodeRune(set);
    if (d.rune == r) return true;
    set.remove_prefix(d.width);
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// False for empty text, so a caller that wants a separate message for an empty part must test for
// it first.
bool AllAsciiLetters(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiLetter(c)) return false;
  }
  return !s.empty();
}

bool EndsWithOrvi(std::string_view s) { return s.size() >= 5 && s.ends_with(".orvi"); }

// Yields one part more than there are separators, keeping empty ones: "a..b" gives "a", "", "b",
// and empty text gives one empty part. The parts are views into s and must not outlive its
// storage.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::unexpected<ValidationError> Refuse(std::string_view field, std::string reason, std::string_view input) {
  return std::unexpected(ValidationError{std::string(field), std::move(reason), std::string(input)});
}

// firstname.lastname
Status ValidatePlainName(std::string_view name) {
  const auto parts = Split(name, '.');
  if (parts.size() != 2) return Fail("name must be in format: firstname.lastname");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return Fail(nurv::Sprintf("name part %d is empty", i + 1));
    // The size test comes before the letter test, whose message repeats the part, so that message
    // stays short.
    if (part.size() > 64) return Fail(nurv::Sprintf("name part %d is too long (max 64)", i + 1));
    if (!AllAsciiLetters(part)) {
      return Fail(nurv::Sprintf("name part '%s' must contain only letters and start with a letter", part));
    }
  }
  return Ok();
}

// firstname.lastname:word-word.orvi (two or three words)
Status ValidateUserIdentity(std::string_view text) {
  const auto parts = Split(text, ':');
  if (parts.size() != 2) {
    return Fail(nurv::Sprintf("invalid ORVI user identity format: must contain exactly one ':' (got %d)",
                             parts.size()));
  }
  if (auto st = ValidatePlainName(parts[0]); !st) {
    return Fail("invalid name part: " + st.error().Message());
  }
  std::string_view domain = parts[1];
  if (!EndsWithOrvi(domain)) return Fail("domain part must end with .orvi");
  // Removes the five characters of ".orvi", which the test above has guaranteed.
  // "ann.lee:red-fox.orvi" leaves "red-fox", two words; a bare ".orvi" leaves empty text, which
  // counts as one word and is refused.
  domain.remove_suffix(5);
  const auto words = Split(domain, '-');
  if (words.size() != 2 && words.size() != 3) {
    return Fail(nurv::Sprintf("fingerprint must be 2 or 3 words separated by hyphens (got %d)", words.size()));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.empty()) return Fail(nurv::Sprintf("fingerprint word %d is empty", i + 1));
    if (word.size() > 20) return Fail(nurv::Sprintf("fingerprint word %d is too long (max 20)", i + 1));
    if (!AllAsciiLetters(word))
      return Fail(nurv::Sprintf("fingerprint word '%s' must contain only letters", word));
  }
  return Ok();
}

// firstname.lastname@anything.orvi
Status ValidateLegacyEmail(std::string_view text) {
  const auto parts = Split(text, '@');
  if (parts.size() != 2) return Fail("invalid email format: must contain exactly one @");
  if (auto st = ValidatePlainName(parts[0]); !st) {
    return Fail("invalid local part: " + st.error().Message());
  }
  if (!EndsWithOrvi(parts[1])) return Fail("domain must end with .orvi");
  return Ok();
}

}  // namespace

const SanitizeRules UsernameRules{
    .max_length = 256,
    .allowed_chars = Alnum("._-@:"),
    .forbidden_patterns = {"..", "//", "\\\\", "@@", "::"},
    .allow_newlines = false,
    .allow_tabs = false,
    .allow_raw = false,
};
// An empty allowed_chars means printable ASCII, plus newline and tab where the flags permit them.
const SanitizeRules CommandArgRules{
    .max_length = 4096,
    .allowed_chars = "",
    .forbidden_patterns = {";", "|", "&", "$", "`", "(", ")", "<", ">", "&&", "||"},
    .allow_newlines = true,
    .allow_tabs = true,
    .allow_raw = false,
};
const SanitizeRules PathRules{
    .max_length = 4096,
    .allowed_chars = Alnum("_-./"),
    .forbidden_patterns = {"..", "//"},
    .allow_newlines = false,
    .allow_tabs = false,
    .allow_raw = false,
};
const SanitizeRules VariableNameRules{
    .max_length = 256,
    .allowed_chars = Alnum("_"),
    .forbidden_patterns = {"=", ":", ";", " "},
    .allow_newlines = false,
    .allow_tabs = false,
    .allow_raw = false,
};
// With allow_raw set and no forbidden patterns, the length is the only limit; bytes pass through
// unchanged.
const SanitizeRules BashInputRules{
    .max_length = 65536,
    .allowed_chars = "",
    .forbidden_patterns = {},
    .allow_newlines = true,
    .allow_tabs = true,
    .allow_raw = true,
};

// Returns the cleaned copy, or an error holding the field, the reason and the original input.
// Empty input succeeds, so a caller that needs a value must check for that itself. The length
// limit counts bytes before cleaning.
std::expected<std::string, ValidationError> Sanitize(std::string_view input, const SanitizeRules& rules,
                                                     std::string_view field) {
  if (input.empty()) return std::string();
  if (input.size() > rules.max_length) {
    return Refuse(field, nurv::Sprintf("too long (max %d characters)", rules.max_length), input);
  }
  // Returns the first match in list order, as a pointer into rules.
  auto find_forbidden = [&](std::string_view text) -> const std::string* {
    for (const std::string& pattern : rules.forbidden_patterns) {
      if (text.find(pattern) != std::string_view::npos) return &pattern;
    }
    return nullptr;
  };
  if (rules.allow_raw) {
    if (const std::string* p = find_forbidden(input)) {
      return Refuse(field, "contains forbidden pattern: " + QuoteText(*p), input);
    }
    return std::string(input);
  }

  std::string cleaned;
  cleaned.reserve(input.size());
  for (std::string_view rest = input; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.width);
    // Control characters that the flags do not permit are dropped silently, not refused. A
    // permitted newline or tab must still be in allowed_chars when that set is not empty.
    const bool keep =
        d.rune >= 32 || (d.rune == '\n' && rules.allow_newlines) || (d.rune == '\t' && rules.allow_tabs);
    if (!keep) continue;
    if (!rules.allowed_chars.empty()) {
      if (!ContainsRune(rules.allowed_chars, d.rune)) {
        return Refuse(field, "contains invalid character: " + QuoteRune(d.rune), input);
      }
    } else if (d.rune > 126) {
      return Refuse(field, "contains non-printable characters", input);
    }
    AppendRune(cleaned, d.rune);
  }

  // Searched after cleaning because dropping a character can join its neighbours: under
  // UsernameRules, "a.", a tab and ".b" become "a..b", which is refused here.
  if (const std::string* p = find_forbidden(cleaned)) {
    return Refuse(field, "contains forbidden pattern: " + QuoteText(*p), input);
  }
  return cleaned;
}

Status ValidateUsername(std::string_view username) {
  if (username.empty() || username.size() > 256) {
    return Fail("username length must be between 1 and 256 characters");
  }
  auto cleaned = Sanitize(username, UsernameRules, "username");
  if (!cleaned) return Fail(cleaned.error().ToError());
  const std::string& text = *cleaned;
  // The colon is tested first, so text with both ':' and '@' is judged as a user identity, where
  // the '@' then fails the letter checks. Text with neither must be a plain name.
  if (text.find(':') != std::string::npos) return ValidateUserIdentity(text);
  if (text.find('@') == std::string::npos) return ValidatePlainName(text);
  return ValidateLegacyEmail(text);
}

}  // namespace nurv::access
