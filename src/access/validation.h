// Checks for text that arrives from clients: Sanitize cleans and checks one input against a rule
// record, ValidateUsername accepts the three username shapes of the knock port. Both are pure
// functions, safe to call from any task.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::access {

// Why an input was refused. Message() is "invalid <field>: <reason>".
struct ValidationError {
  std::string field;   // the caller's name for the input, such as "username"
  std::string reason;  // what is wrong
  std::string input;   // the input exactly as passed in
  std::string Message() const { return "invalid " + field + ": " + reason; }
  Error ToError() const { return Error(Message()); }
};

struct SanitizeRules {
  size_t max_length = 0;      // longest accepted input, in bytes
  std::string allowed_chars;  // every kept character must occur here; empty: printable ASCII
  std::vector<std::string> forbidden_patterns;  // substrings refused, checked in this order
  bool allow_newlines = false;                  // keep line feeds
  bool allow_tabs = false;                      // keep horizontal tabs
  bool allow_raw = false;                       // no character processing: only length and patterns
};

// The shared rule sets; read-only.
extern const SanitizeRules UsernameRules;      // usernames at the knock port
extern const SanitizeRules CommandArgRules;    // each argument of an external command
extern const SanitizeRules PathRules;          // paths given to a directory change
extern const SanitizeRules VariableNameRules;  // names of shell variables
extern const SanitizeRules BashInputRules;     // raw keystrokes relayed to bash

// Returns the cleaned input: control characters dropped (line feeds and tabs kept when the rules say
// so), then the character set and the forbidden patterns checked. An empty input is always accepted.
std::expected<std::string, ValidationError> Sanitize(std::string_view input, const SanitizeRules& rules,
                                                     std::string_view field);

// Accepts first.last, first.last:word-word[-word].orvi and first.last@<domain>.orvi. The caller keeps
// the text it passed; no cleaned form is returned.
Status ValidateUsername(std::string_view username);

}  // namespace nurv::access
