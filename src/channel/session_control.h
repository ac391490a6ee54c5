// What a connection with key agreement adds to the base protocol, formatted and read in one place for
// the server, the client and the fuzz targets:
//
//   client -> server  "SESSION:" + a JSON object of options, one message frame after the padding request
//   both ways         control records inside stream chunks (the chunk framing is EncryptedSession's):
//                       [1] type, [2] body length b big-endian, [b] body
//
// Options are read leniently where a default does no harm: a "term", "rows" or "cols" of the wrong type
// or out of its bounds keeps its default. Anything else that cannot be used (a message that is not a
// JSON object, or larger than a message frame may be, a "command" that is not a text within its bounds,
// a "pty" that is not a boolean) makes the whole message unusable: the session is then refused, never
// served as an interactive shell (a client that asked for a command would feed its input to that shell).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::channel {

inline constexpr std::string_view kSessionPrefix = "SESSION:";
// The whole options message, prefix included: as much as one message frame holds
// (EncryptedSession::kMaxMessageSize).
inline constexpr size_t kMaxSessionMessage = 1048576 - 8 - 16;
inline constexpr size_t kMaxTermLength = 64;
inline constexpr int kMaxWindowSide = 10000;
inline constexpr size_t kMaxCommandBytes = 262144;

struct SessionRequest {
  std::string term;  // empty: the server's setting
  int rows = 24;
  int cols = 80;
  std::optional<std::string> command;
  std::optional<bool> pty;  // unset: true without a command, false with one

  bool WantsPty() const { return pty.value_or(!command.has_value()); }
};

// "SESSION:" + compact JSON of the members that differ from "not given" (term when not empty, rows and
// cols, command when set, pty when set).
std::string FormatSessionRequest(const SessionRequest& request);
// Whether a request can be sent as it stands (what a client checks before it connects): a command of
// 1 to kMaxCommandBytes bytes without a NUL ("command of %u bytes: at most 262144 bytes can be sent",
// "empty command", "command contains a NUL byte"), and the whole message within a frame ("session
// options of %u bytes: at most %u fit in one message").
Status CheckSessionRequest(const SessionRequest& request);

// Whether a message frame is meant as session options (begins with "SESSION:"); one that is not means
// "no options".
bool IsSessionMessage(std::string_view message);
// The options of a SESSION: message. Every error means the message cannot be used (the session is
// refused): "session options: not a SESSION: message", "session options: longer than %u bytes",
// "session options: json: ...", "session options: not a JSON object", "session options: command is a
// %s, not a text", "session options: empty command", "session options: command longer than 262144
// bytes", "session options: command contains a NUL byte", "session options: pty is a %s, not a boolean".
Result<SessionRequest> ParseSessionRequest(std::string_view message);

// Control record types. CLOSE (server to client) says that the server itself ends the session, so
// that the client can tell the user why; it comes before the EXIT, and its body is the reason as a
// short text (kCloseIdleTimeout). A peer ignores a type it does not know.
enum class ControlType : uint8_t { kWindow = 1, kEof = 2, kExit = 3, kStderr = 4, kClose = 5 };

// Header of a control record: type and body length.
inline constexpr size_t kControlHeader = 3;

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

Bytes WindowBody(WindowSize size);
// rows and cols as sent; none unless the body is exactly 4 bytes.
std::optional<WindowSize> ParseWindowBody(std::span<const uint8_t> body);
// Whether a window size from a client can be applied (1 to kMaxWindowSide each).
bool WindowSizeUsable(WindowSize size);

inline constexpr std::string_view kCloseIdleTimeout = "idle timeout";
// Sent to every live session when the server stops (SIGTERM or SIGINT).
inline constexpr std::string_view kCloseServerShutdown = "server shutting down";
// Sent when the session options cannot be used: nothing runs.
inline constexpr std::string_view kCloseInvalidOptions = "invalid session options";
// The reason of a CLOSE body as it may be shown on a terminal: at most kMaxCloseReason bytes, anything
// but printable ASCII replaced by '?'.
inline constexpr size_t kMaxCloseReason = 200;
std::string ParseCloseBody(std::span<const uint8_t> body);

Bytes ExitBody(int32_t status);
// none unless the body is exactly 4 bytes.
std::optional<int32_t> ParseExitBody(std::span<const uint8_t> body);

// [type][b][body] for a body of at most 65535 bytes.
Bytes EncodeControlRecord(ControlType type, std::span<const uint8_t> body);
struct ControlRecordView {
  uint8_t type = 0;
  std::span<const uint8_t> body;
};
// The record at the start of bytes; "control record: body of %u bytes beyond the chunk" or "control
// record: truncated header". Bytes after the body are the caller's business (padding or an error).
Result<ControlRecordView> ParseControlRecord(std::span<const uint8_t> bytes);

}  // namespace nurv::channel
