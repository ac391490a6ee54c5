/*
 * Forwards stream calls to a shared inner session and adds the bytes that successful reads and
 * writes report to the caller's counters. The closed_ flag gates reads, writes and flushes before
 * they reach that session. Close either closes the inner session as well or, in keep-open mode,
 * leaves it open and uses a read deadline to wake the reader.
 */
#include "channel/byte_counting_session.h"

namespace nurv::channel {

ByteCountingSession::ByteCountingSession(std::shared_ptr<StreamSession> session,
                                         std::atomic<uint64_t>& bytes_in, std::atomic<uint64_t>& bytes_out,
                                         std::string protocol_mode, bool keep_open_on_close)
    : session_(std::move(session)),
      bytes_in_(bytes_in),
      bytes_out_(bytes_out),
      protocol_mode_(std::move(protocol_mode)),
      keep_open_on_close_(keep_open_on_close) {}

Result<size_t> ByteCountingSession::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  auto n = session_->Read(buf);
  // The wake-up deadline of a soft Close shows as a timeout; the shell sees the close it asked for.
  if (!n && closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  // Failures and empty results add nothing; a read that puts 4 bytes into a 10-byte buffer adds 4.
  if (n && *n > 0) bytes_in_.fetch_add(*n);
  return n;
}

Result<size_t> ByteCountingSession::ReadNow(std::span<uint8_t> buf) {
  if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  auto n = session_->ReadNow(buf);
  if (n && *n > 0) bytes_in_.fetch_add(*n);
  return n;
}

Result<size_t> ByteCountingSession::Write(std::span<const uint8_t> data) {
  if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  auto n = session_->Write(data);
  if (n && *n > 0) bytes_out_.fetch_add(*n);
  return n;
}

Result<size_t> ByteCountingSession::WriteNow(std::span<const uint8_t> data) {
  if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  auto n = session_->WriteNow(data);
  if (n && *n > 0) bytes_out_.fetch_add(*n);
  return n;
}

Status ByteCountingSession::FlushNow() {
  if (closed_.load()) return Fail("session closed", ErrorKind::kClosed);
  return session_->FlushNow();
}

void ByteCountingSession::SetReadDeadline(net::Clock::time_point deadline) {
  std::lock_guard lock(close_mu_);
  // Checked under the lock, because a deadline set after a soft Close would replace the past one
  // and could leave a read blocked.
  if (!closed_.load()) session_->SetReadDeadline(deadline);
}

void ByteCountingSession::Close() {
  if (!keep_open_on_close_) {
    // The flag goes up first, so a Read that fails because of the inner Close reports kClosed.
    closed_.store(true);
    session_->Close();
    return;
  }
  std::lock_guard lock(close_mu_);
  // Set before the deadline, so a Read that times out on it finds closed_ true and turns the
  // timeout into kClosed.
  closed_.store(true);
  // A deadline in the past wakes a read that is blocked now and fails any that starts.
  session_->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
}

}  // namespace nurv::channel
