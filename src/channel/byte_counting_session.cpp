#include "channel/byte_counting_session.h"

namespace nurv::channel {

ByteCountingSession::ByteCountingSession(std::shared_ptr<StreamSession> session,
                                         std::atomic<uint64_t>& bytes_in, std::atomic<uint64_t>& bytes_out,
                                         std::string protocol_mode)
    : session_(std::move(session)),
      bytes_in_(bytes_in),
      bytes_out_(bytes_out),
      protocol_mode_(std::move(protocol_mode)) {}

Result<size_t> ByteCountingSession::Read(std::span<uint8_t> buf) {
  auto n = session_->Read(buf);
  if (n && *n > 0) bytes_in_.fetch_add(*n);
  return n;
}

Result<size_t> ByteCountingSession::Write(std::span<const uint8_t> data) {
  auto n = session_->Write(data);
  if (n && *n > 0) bytes_out_.fetch_add(*n);
  return n;
}

}  // namespace nurv::channel
