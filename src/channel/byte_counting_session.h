// ByteCountingSession: a StreamSession that passes every call to the session it wraps and counts the
// payload bytes read from and written to the client, for the session-end audit record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/stream_session.h"

namespace nurv::channel {

class ByteCountingSession : public StreamSession {
 public:
  // The counters belong to the caller and must outlive the wrapper; they are added to atomically, so
  // the shell may read and write from different tasks.
  ByteCountingSession(std::shared_ptr<StreamSession> session, std::atomic<uint64_t>& bytes_in,
                      std::atomic<uint64_t>& bytes_out, std::string protocol_mode);

  // Results come back unchanged; a result of at least one byte is first added to its counter.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  void SetReadDeadline(net::Clock::time_point deadline) override { session_->SetReadDeadline(deadline); }
  void Close() override { session_->Close(); }
  // The mode copied when the wrapper was made.
  std::string ProtocolMode() const override { return protocol_mode_; }

  StreamSession& session() { return *session_; }

 private:
  std::shared_ptr<StreamSession> session_;
  std::atomic<uint64_t>& bytes_in_;
  std::atomic<uint64_t>& bytes_out_;
  const std::string protocol_mode_;
};

}  // namespace nurv::channel
