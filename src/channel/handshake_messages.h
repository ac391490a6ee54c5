// The texts of the shell port's opening, formatted and read in one place for the server, the client and
// the fuzz targets:
//
//   server -> client  "SERVER_MODE:<mode>\n"                                  clear text
//   client -> server  <username>, <password>, "PROTOCOL:<mode>", "PADDING:<size>|LEGACY"
//                                                                             one message frame each
//   server -> client  "Authentication successful!\n"                          message frame
//   server -> client  "PROTOCOL_ACCEPTED:<mode>\nPADDING_ACCEPTED:<n>\nREADY_FOR_SHELL\n"
//
// The server reads requests leniently (it keeps its defaults for anything it cannot use); the client
// reads the server's replies strictly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::channel::handshake {

inline constexpr std::string_view kModePrefix = "SERVER_MODE:";
// Longest mode line a client accepts, line break included.
inline constexpr size_t kMaxModeLine = 512;
inline constexpr std::string_view kAuthSuccess = "Authentication successful!\n";
// The login reply when the user is known but the local account they run as may not log in (locked,
// expired, missing): this prefix, the reason code and "\n".
inline constexpr std::string_view kAccountRefusedPrefix = "Account refused: ";
inline constexpr std::string_view kProtocolPrefix = "PROTOCOL:";
inline constexpr std::string_view kPaddingPrefix = "PADDING:";
inline constexpr std::string_view kPqOnlyMode = "NURV/2.0-PQ-ONLY";
inline constexpr std::string_view kHybridMode = "NURV/2.0-PQ-HYBRID";

// "SERVER_MODE:<mode>\n".
std::string FormatModeLine(std::string_view mode);
// One line without its "\n" (a trailing "\r" is dropped): the mode it announces, or
// "handshake: unexpected first line from the server".
Result<std::string> ParseModeLine(std::string_view line);

// "PROTOCOL:PQ-ONLY" or "PROTOCOL:PQ-HYBRID".
std::string FormatProtocolRequest(bool pq_only);
// What a protocol request asks for. The message is trimmed; one that does not start with "PROTOCOL:"
// asks nothing. After the prefix, "PQ-ONLY" or "pq-only" anywhere selects kPqOnlyMode, else
// "PQ-HYBRID" or "hybrid" anywhere selects kHybridMode, else the request is unknown.
struct ProtocolRequest {
  enum class Kind { kNone, kPqOnly, kHybrid, kUnknown } kind = Kind::kNone;
  std::string text;  // the trimmed message
  std::string rest;  // what follows "PROTOCOL:"
};
ProtocolRequest ParseProtocolRequest(std::string_view message);

// "PADDING:LEGACY" for 0, else "PADDING:<size>".
std::string FormatPaddingRequest(int64_t size);
// What a padding request asks for. The message is trimmed; one that does not start with "PADDING:"
// asks nothing. "0" or "LEGACY" after the prefix asks for legacy chunks; otherwise the size is read
// as ScanInt reads it (none when unreadable). Rounding and range are the server's policy.
struct PaddingRequest {
  enum class Kind { kNone, kLegacy, kSize, kUnreadable } kind = Kind::kNone;
  std::string text;  // the trimmed message
  int64_t size = 0;  // with kSize
};
PaddingRequest ParsePaddingRequest(std::string_view message);

struct NegotiationReply {
  std::string protocol;
  int64_t padding = 0;
};
// "PROTOCOL_ACCEPTED:<protocol>\nPADDING_ACCEPTED:<padding>\nREADY_FOR_SHELL\n".
std::string FormatNegotiationReply(const NegotiationReply& reply);
// The reply's lines in any order ("\r\n" endings too; other lines ignored); all three must be there
// and the padding a whole decimal number: "handshake: malformed PADDING_ACCEPTED value",
// "handshake: unexpected negotiation reply from the server".
Result<NegotiationReply> ParseNegotiationReply(std::string_view text);

// Reads a decimal integer the way a scanf("%d") would: leading blanks (white space other than a line
// break) skipped, optional sign, digits up to the first other character. Nothing read, a line break
// before the number, or a number beyond 64 bits gives no value.
std::optional<int64_t> ScanInt(std::string_view s);

}  // namespace nurv::channel::handshake
