#include "shell/wuzo/terminal_writer.h"

#include <cstdint>
#include <span>

#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {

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

TerminalWriter::TerminalWriter(channel::StreamSession& stream, net::TimerQueue& timers,
                               std::chrono::nanoseconds deadline)
    : stream_(stream), timers_(timers), deadline_(deadline), shared_(std::make_shared<Shared>()) {
  shared_->stream = &stream;
}

TerminalWriter::~TerminalWriter() {
  std::lock_guard lock(shared_->mu);
  shared_->stream = nullptr;
}

bool TerminalWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return WriteLocked(bytes);
}

bool TerminalWriter::WriteLocked(std::string_view bytes, std::chrono::nanoseconds deadline) {
  if (bytes.empty()) return !shared_->broken.load();
  std::string processed;
  if (onlcr_.load() && bytes.find('\n') != std::string_view::npos) {
    processed = TerminalLines(bytes);
    bytes = processed;
  }
  return Guarded(deadline, [&] {
    return stream_.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).has_value();
  });
}

bool TerminalWriter::WriteNowLocked(std::string_view bytes) {
  if (shared_->broken.load()) return false;
  if (stream_.WriteBacklog()) {
    if (!stream_.FlushNow()) {
      shared_->broken.store(true);
      return false;
    }
    if (stream_.WriteBacklog()) return true;  // the client still takes nothing: skip
  }
  if (bytes.empty()) return true;
  std::string processed;
  if (onlcr_.load() && bytes.find('\n') != std::string_view::npos) {
    processed = TerminalLines(bytes);
    bytes = processed;
  }
  if (!stream_.WriteNow(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    shared_->broken.store(true);
    return false;
  }
  return true;
}

bool TerminalWriter::WriteError(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return WriteErrorLocked(bytes);
}

bool TerminalWriter::WriteErrorLocked(std::string_view bytes) {
  if (!stream_.ControlRecordsEnabled()) return WriteLocked(bytes);
  if (bytes.empty()) return !shared_->broken.load();
  return Guarded(deadline_, [&] {
    return stream_
        .WriteControl(channel::ControlType::kStderr,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        .has_value();
  });
}

bool TerminalWriter::Guarded(std::chrono::nanoseconds deadline, const std::function<bool()>& op) {
  if (shared_->broken.load()) return false;
  net::TimerQueue::Id timer = 0;
  if (deadline > std::chrono::nanoseconds::zero()) {
    timer = timers_.Schedule(std::chrono::duration_cast<net::TimerQueue::Clock::duration>(deadline),
                             [shared = shared_] {
                               std::lock_guard lock(shared->mu);
                               shared->broken.store(true);
                               if (shared->stream != nullptr) shared->stream->Close();
                             });
  }
  const bool ok = op();
  if (timer != 0) timers_.Cancel(timer);
  if (!ok) {
    shared_->broken.store(true);
    return false;
  }
  return !shared_->broken.load();
}

void TerminalWriter::CommandOutput(std::string_view text, std::string_view prompt) {
  std::lock_guard lock(mu_);
  WriteLocked("\r\x1b[2K");
  for (size_t i = 0; i < text.size(); i += kPiece) WriteLocked(text.substr(i, kPiece));
  if (text.empty() || text.back() != '\n') WriteLocked("\r\n");
  WriteLocked(prompt);
}

}  // namespace nurv::shell::wuzo
