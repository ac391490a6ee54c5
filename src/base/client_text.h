// Text that came from a client, made fit for the operator's log and the audit records. A client can
// send any bytes as a username or a request: raw, an escape sequence would drive the operator's
// terminal, a CR or LF would forge log lines, and a megabyte of name would be written into every line
// and record that mentions it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nurv {

// The most bytes of one client-given field that a log line or an audit record keeps.
inline constexpr size_t kClientFieldMax = 256;

// The first `max` bytes of text (cut at a character boundary), followed by the marker
// "...[truncated, N bytes]" with N the length of the whole text; text of at most `max` bytes as it is.
std::string CapText(std::string_view text, size_t max = kClientFieldMax);

// CapText, then every control character (C0, DEL, C1, U+2028, U+2029), every byte that is not part of
// valid UTF-8 and the backslash itself written as an escape (\n, \r, \t, \e, \\, \xNN, \u2028), so
// that the line shows what was sent and nothing more.
std::string ClientText(std::string_view text, size_t max = kClientFieldMax);

}  // namespace nurv
