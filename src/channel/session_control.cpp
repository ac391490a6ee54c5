#include "channel/session_control.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "channel/encrypted_session.h"

namespace nurv::channel {

static_assert(kMaxSessionMessage == EncryptedSession::kMaxMessageSize);

namespace {

// Accepts 1 to 64 characters from a fixed ASCII set: "xterm-256color" passes, while a name with a
// slash, space or control byte does not.
bool TermUsable(std::string_view term) {
  if (term.empty() || term.size() > kMaxTermLength) return false;
  return std::all_of(term.begin(), term.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// The value is range-checked as 64 bits before it is narrowed, so 70000 gives the fallback instead
// of a wrapped number. A missing member, a text or a fraction gives the fallback too.
int WindowSide(const json::Doc& obj, const char* name, int fallback) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  const auto v = it->get<int64_t>();
  return v >= 1 && v <= kMaxWindowSide ? static_cast<int>(v) : fallback;
}

}  // namespace

std::string FormatSessionRequest(const SessionRequest& request) {
  json::Value v = json::Value::object();
  if (!request.term.empty()) v["term"] = request.term;
  v["rows"] = request.rows;
  v["cols"] = request.cols;
  if (request.command) v["command"] = *request.command;
  if (request.pty) v["pty"] = *request.pty;
  return std::string(kSessionPrefix) + json::WriteCompact(v);
}

Status CheckSessionRequest(const SessionRequest& request) {
  if (request.command) {
    const std::string& cmd = *request.command;
    if (cmd.empty()) return Fail("empty command");
    if (cmd.size() > kMaxCommandBytes)
      return Fail(nurv::Sprintf("command of %u bytes: at most %u bytes can be sent", cmd.size(),
                                kMaxCommandBytes));
    if (cmd.find('\0') != std::string::npos) return Fail("command contains a NUL byte");
  }
  // JSON escapes control characters in up to six bytes each, so a command within its bound may still
  // not fit.
  if (const size_t size = FormatSessionRequest(request).size(); size > kMaxSessionMessage)
    return Fail(nurv::Sprintf("session options of %u bytes: at most %u fit in one message", size,
                              kMaxSessionMessage));
  return Ok();
}

bool IsSessionMessage(std::string_view message) { return message.starts_with(kSessionPrefix); }

Result<SessionRequest> ParseSessionRequest(std::string_view message) {
  if (!IsSessionMessage(message)) return Fail("session options: not a SESSION: message");
  if (message.size() > kMaxSessionMessage)
    return Fail(nurv::Sprintf("session options: longer than %u bytes", kMaxSessionMessage));
  auto doc = json::Parse(message.substr(kSessionPrefix.size()));
  if (!doc) return Wrap("session options", doc.error());
  if (!doc->is_object()) return Fail("session options: not a JSON object");
  SessionRequest out;
  if (auto it = doc->find("term"); it != doc->end() && it->is_string()) {
    const auto& term = it->get_ref<const std::string&>();
    if (TermUsable(term)) out.term = term;
  }
  out.rows = WindowSide(*doc, "rows", 24);
  out.cols = WindowSide(*doc, "cols", 80);
  if (auto it = doc->find("pty"); it != doc->end()) {
    if (!it->is_boolean()) return Fail("session options: pty is a " + json::TypeName(*it) + ", not a boolean");
    out.pty = it->get<bool>();
  }
  if (auto it = doc->find("command"); it != doc->end()) {
    if (!it->is_string())
      return Fail("session options: command is a " + json::TypeName(*it) + ", not a text");
    const auto& cmd = it->get_ref<const std::string&>();
    if (cmd.empty()) return Fail("session options: empty command");
    if (cmd.size() > kMaxCommandBytes)
      return Fail(nurv::Sprintf("session options: command longer than %u bytes", kMaxCommandBytes));
    if (cmd.find('\0') != std::string::npos) return Fail("session options: command contains a NUL byte");
    out.command = cmd;
  }
  return out;
}

Bytes WindowBody(WindowSize size) {
  Bytes b(4);
  // Big-endian, rows first: 24 rows and 80 columns become 00 18 00 50.
  StoreBe16(b.data(), size.rows);
  StoreBe16(b.data() + 2, size.cols);
  return b;
}

std::optional<WindowSize> ParseWindowBody(std::span<const uint8_t> body) {
  if (body.size() != 4) return std::nullopt;
  // Only the length is checked, so a zero side gets through; WindowSizeUsable is the separate test
  // for the values.
  return WindowSize{LoadBe16(body.data()), LoadBe16(body.data() + 2)};
}

bool WindowSizeUsable(WindowSize size) {
  return size.rows >= 1 && size.rows <= kMaxWindowSide && size.cols >= 1 && size.cols <= kMaxWindowSide;
}

Bytes ExitBody(int32_t status) {
  Bytes b(4);
  // The cast keeps the bit pattern, so a negative status survives the trip: -1 is sent as FF FF FF
  // FF and ParseExitBody turns it back into -1.
  StoreBe32(b.data(), static_cast<uint32_t>(status));
  return b;
}

std::optional<int32_t> ParseExitBody(std::span<const uint8_t> body) {
  if (body.size() != 4) return std::nullopt;
  return static_cast<int32_t>(LoadBe32(body.data()));
}

std::string ParseCloseBody(std::span<const uint8_t> body) {
  std::string out;
  for (uint8_t b : body.first(std::min(body.size(), kMaxCloseReason)))
    out.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?');
  return out;
}

Bytes EncodeControlRecord(ControlType type, std::span<const uint8_t> body) {
  Bytes out(kControlHeader + body.size());
  out[0] = static_cast<uint8_t>(type);
  StoreBe16(out.data() + 1, static_cast<uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + kControlHeader);
  return out;
}

Result<ControlRecordView> ParseControlRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kControlHeader) return Fail("control record: truncated header");
  const size_t b = LoadBe16(bytes.data() + 1);
  // The header check above keeps this subtraction from wrapping. With 10 bytes, 7 are left for the
  // body: b = 8 fails, and b = 5 passes with 2 bytes left over.
  if (b > bytes.size() - kControlHeader)
    return Fail(nurv::Sprintf("control record: body of %u bytes beyond the chunk", b));
  // The type stays a raw byte, so unknown types reach the caller. The body is a view into bytes
  // and must not outlive them.
  return ControlRecordView{bytes[0], bytes.subspan(kControlHeader, b)};
}

}  // namespace nurv::channel
