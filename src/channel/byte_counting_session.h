// ByteCountingSession: a StreamSession that passes every call to the session it wraps and counts the
// payload bytes read from and written to the client, for the session-end audit record.
//
// With keep_open_on_close, Close() ends the session for the shell only: reads and writes through the
// wrapper fail with kClosed (a blocked read is woken) while the session itself stays open, so that the
// server can still send its last words (the exit status) before it closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/stream_session.h"

namespace nurv::channel {

class ByteCountingSession : public StreamSession {
 public:
  // The counters belong to the caller and must outlive the wrapper; they are added to atomically, so
  // the shell may read and write from different tasks.
  ByteCountingSession(std::shared_ptr<StreamSession> session, std::atomic<uint64_t>& bytes_in,
                      std::atomic<uint64_t>& bytes_out, std::string protocol_mode,
                      bool keep_open_on_close = false);

  // Results come back unchanged; a result of at least one byte is first added to its counter.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  // Counted as Write is: the bytes WriteNow accepted, kept ones included.
  Result<size_t> WriteNow(std::span<const uint8_t> data) override;
  Status FlushNow() override;
  std::optional<net::Clock::time_point> WriteBacklog() const override { return session_->WriteBacklog(); }
  int PollFd() const override { return session_->PollFd(); }
  bool ReadBuffered() const override { return session_->ReadBuffered(); }
  void SetReadDeadline(net::Clock::time_point deadline) override;
  void Close() override;
  // The mode copied when the wrapper was made.
  std::string ProtocolMode() const override { return protocol_mode_; }
  // Control records pass uncounted: the counts are of data payload only.
  bool ControlRecordsEnabled() const override { return session_->ControlRecordsEnabled(); }
  void SetControlHandler(ControlHandler handler) override { session_->SetControlHandler(std::move(handler)); }
  Status WriteControl(ControlType type, std::span<const uint8_t> body) override {
    if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
    return session_->WriteControl(type, body);
  }
  Status WriteControlNow(ControlType type, std::span<const uint8_t> body) override {
    if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
    return session_->WriteControlNow(type, body);
  }

  size_t ChunkPayload() const override { return session_->ChunkPayload(); }
  void ReleaseIdleMemory() override { session_->ReleaseIdleMemory(); }

  StreamSession& session() { return *session_; }

 private:
  std::shared_ptr<StreamSession> session_;
  std::atomic<uint64_t>& bytes_in_;
  std::atomic<uint64_t>& bytes_out_;
  const std::string protocol_mode_;
  const bool keep_open_on_close_;
  std::mutex close_mu_;  // orders a deadline set by the shell against Close's wake-up deadline
  std::atomic<bool> closed_{false};
};

}  // namespace nurv::channel
