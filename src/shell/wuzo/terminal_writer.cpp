#include "shell/wuzo/terminal_writer.h"

#include <cstdint>
#include <span>

#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {

// Escapes go first, so a CR and LF with a colour code between them still count as a pair. A lone
// CR is kept.
std::string PlainText(std::string_view text) {
  std::string stripped = StripAnsi(text);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] == '\r' && i + 1 < stripped.size() && stripped[i + 1] == '\n') continue;
    out.push_back(stripped[i]);
  }
  return out;
}

std::string TerminalLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

bool TerminalWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return WriteLocked(bytes);
}

bool TerminalWriter::WriteLocked(std::string_view bytes) {
  if (broken_.load()) return false;
  if (bytes.empty()) return true;
  std::string processed;
  if (onlcr_.load() && bytes.find('\n') != std::string_view::npos) {
    processed = TerminalLines(bytes);
    bytes = processed;
  }
  return Done(stream_.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).has_value());
}

bool TerminalWriter::WriteNowLocked(std::string_view bytes) {
  if (broken_.load()) return false;
  if (stream_.WriteBacklog()) {
    if (!Done(stream_.FlushNow().has_value())) return false;
    if (stream_.WriteBacklog()) return true;  // the client still takes nothing: skip
  }
  if (bytes.empty()) return true;
  std::string processed;
  if (onlcr_.load() && bytes.find('\n') != std::string_view::npos) {
    processed = TerminalLines(bytes);
    bytes = processed;
  }
  return Done(stream_.WriteNow(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).has_value());
}

bool TerminalWriter::WriteError(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return WriteErrorLocked(bytes);
}

bool TerminalWriter::WriteErrorLocked(std::string_view bytes) {
  if (!stream_.ControlRecordsEnabled()) return WriteLocked(bytes);
  if (broken_.load()) return false;
  if (bytes.empty()) return true;
  return Done(stream_
                  .WriteControl(channel::ControlType::kStderr,
                                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                  .has_value());
}

bool TerminalWriter::WriteErrorNowLocked(std::string_view bytes) {
  if (!stream_.ControlRecordsEnabled()) return WriteNowLocked(bytes);
  if (broken_.load()) return false;
  if (bytes.empty()) return true;
  return Done(stream_
                  .WriteControlNow(channel::ControlType::kStderr,
                                   std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                  .has_value());
}

bool TerminalWriter::Done(bool ok) {
  if (!ok) broken_.store(true);
  return ok;
}

void TerminalWriter::CommandOutput(std::string_view text, std::string_view prompt) {
  // Held across all the pieces, so no other write lands between the output and the prompt.
  std::lock_guard lock(mu_);
  WriteLocked("\r\x1b[2K");
  // Each piece gets a deadline of its own, so a long text is not cut off while the client keeps
  // reading.
  for (size_t i = 0; i < text.size(); i += kPiece) WriteLocked(text.substr(i, kPiece));
  if (text.empty() || text.back() != '\n') WriteLocked("\r\n");
  WriteLocked(prompt);
}

}  // namespace nurv::shell::wuzo
