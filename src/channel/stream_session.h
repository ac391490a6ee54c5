// The only way a shell reaches its client: terminal bytes in both directions through the session, which
// owns its connection. A shell never sees the connection itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "channel/session_control.h"
#include "net/conn.h"

namespace nurv::channel {

class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // Fills buf with at most buf.size() payload bytes of the next chunk(s) and returns how many (0 for an
  // empty buffer or a chunk without payload). Errors: kTimeout when the read deadline passed (the next
  // call carries on where this one stopped), kEndOfStream when the client closed its side, kClosed after
  // Close(). One task reads at a time.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends data as stream chunks; returns data.size() on success. Safe to call from several tasks.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // The deadline of reads, absolute; net::Clock::time_point{} clears it. It also applies to a read
  // already blocked. Safe from any task.
  virtual void SetReadDeadline(net::Clock::time_point deadline) = 0;
  // Ends the session and closes its connection, waking a blocked reader or writer; later calls fail
  // with kClosed. Idempotent and safe from any task.
  virtual void Close() = 0;
  // For a shell with an event loop of its own: ReadNow is Read that never waits for the connection. It
  // fails with kTimeout at once while the next chunk has not fully arrived (what has arrived is kept for
  // the next call); the read deadline does not apply. PollFd is the descriptor to poll for readability,
  // and ReadBuffered says that a ReadNow has payload to give without the descriptor becoming readable.
  // A session without a descriptor (-1) cannot serve such a loop.
  virtual Result<size_t> ReadNow(std::span<uint8_t> buf) {
    (void)buf;
    return Fail("this session cannot be read without waiting");
  }
  virtual int PollFd() const { return -1; }
  virtual bool ReadBuffered() const { return false; }
  // The writing side of such a loop, and of any writer that must never wait on a peer that may itself
  // be waiting (the live clock): WriteNow is Write that sends what the connection takes now and keeps
  // the rest, sealed, for FlushNow (called when PollFd() is writable). WriteBacklog is the time by which
  // kept bytes must have left (none while nothing is kept); a FlushNow after it that still cannot
  // finish fails with kTimeout and ends the session, as a Write that waits that long does. Any other
  // write sends what is kept first. No default: a wrapper that forgot to pass these on would turn
  // them into blocking writes without anybody noticing.
  virtual Result<size_t> WriteNow(std::span<const uint8_t> data) = 0;
  virtual Status FlushNow() = 0;
  virtual std::optional<net::Clock::time_point> WriteBacklog() const = 0;
  // The protocol mode negotiated for the session, such as "NURV/2.0-PQ-HYBRID"; empty when unknown.
  virtual std::string ProtocolMode() const = 0;

  // Control records, on sessions with key agreement once they are enabled (EncryptedSession). The
  // handler runs on the reading task inside Read, once per record received, and that Read returns 0.
  using ControlHandler = std::function<void(uint8_t type, std::span<const uint8_t> body)>;
  virtual bool ControlRecordsEnabled() const { return false; }
  virtual void SetControlHandler(ControlHandler handler) { (void)handler; }
  // Sends one record; an STDERR body longer than one chunk holds goes out as several records. Fails
  // when control records are not enabled or another body does not fit a chunk.
  virtual Status WriteControl(ControlType type, std::span<const uint8_t> body) {
    (void)type;
    (void)body;
    return Fail("control records are not enabled on this session");
  }
  // WriteControl that never waits, for the event loop of WriteNow: what the connection cannot take
  // is kept with WriteNow's bytes.
  virtual Status WriteControlNow(ControlType type, std::span<const uint8_t> body) = 0;
  // The most data one chunk carries in the current framing; 0 when the session has no such unit.
  virtual size_t ChunkPayload() const { return 0; }
  // For a shell whose session has gone quiet: buffers the session makes again when traffic resumes
  // (read-ahead, chunk and cipher scratch) are given back. Nothing waiting either way is dropped; a
  // buffer in use is kept. Safe from the reading task while no read is under way.
  virtual void ReleaseIdleMemory() {}
};

// How much a relay should read (and hand to one Write) at a time: the largest whole number of chunk
// payloads up to limit, so that every chunk of the write but the last leaves full (limit itself when the
// session has no chunk unit, or its unit is larger).
inline size_t CoalescedReadSize(const StreamSession& session, size_t limit = 65536) {
  const size_t unit = session.ChunkPayload();
  if (unit == 0 || unit > limit) return limit;
  return limit / unit * unit;
}

}  // namespace nurv::channel
