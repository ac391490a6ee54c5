// The only way a shell reaches its client: read and write terminal bytes through the session, each call
// given the network connection and a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace nurv::channel {

class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // Fills buf with at most buf.size() payload bytes of the next chunk(s) and returns how many.
  virtual Result<size_t> ReadStream(net::Conn& conn, std::span<uint8_t> buf) = 0;
  // Sends data as stream chunks; returns data.size() on success. Safe to call from several tasks.
  virtual Result<size_t> WriteStream(net::Conn& conn, std::span<const uint8_t> data) = 0;
  // The protocol mode negotiated for the session, such as "NURV/2.0-PQ-HYBRID"; empty when unknown.
  virtual std::string ProtocolMode() const { return {}; }
};

}  // namespace nurv::channel
