// A connected TCP socket (or any stream socket, such as one end of a socketpair in tests).
//
// Reads and writes block; deadlines are enforced with poll(). One task may read while another writes;
// Close() may be called from any task and wakes a blocked reader or writer. The object owns the
// descriptor and closes it on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wake_event.h"

struct addrinfo;

namespace nurv::net {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // Takes ownership of a connected stream socket descriptor.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port (host may be a name, an IPv4 or an IPv6 address without brackets).
  static Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connects over a named network: "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6", to "host:port"
  // ("[::1]:514" for IPv6). A UDP connection sends one datagram per WriteAll.
  static Result<std::unique_ptr<Conn>> DialNetwork(
      std::string_view network, std::string_view address,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads at most buf.size() bytes (at least 1). Errors: kEndOfStream when the peer closed its side,
  // kTimeout ("i/o timeout") when the read deadline passed, kClosed after Close().
  Result<size_t> Read(std::span<uint8_t> buf);
  // One read that never waits, for a caller that polls fd() itself: what is there now, or kTimeout
  // ("i/o timeout") at once when nothing is. The read deadline does not apply. Other errors as Read.
  Result<size_t> ReadNow(std::span<uint8_t> buf);
  // As Read, but the bytes stay in the connection for the next read (a socket only): for a reader that
  // must take no more than up to a delimiter, in one look and one read rather than a read per byte.
  Result<size_t> Peek(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes; an end of stream part-way is an error of kind kEndOfStream.
  Status ReadFull(std::span<uint8_t> buf);
  // Writes all of data (honouring the write deadline).
  Status WriteAll(std::span<const uint8_t> data);
  // One write that never waits, for a caller that polls fd() itself: how many bytes the connection
  // took now (0 when it has no room). The write deadline does not apply. Errors as WriteAll.
  Result<size_t> WriteNow(std::span<const uint8_t> data);
  Status WriteAll(std::string_view data) {
    return WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  // Deadlines are absolute; Clock::time_point{} (the default) clears them.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Shuts down the sending side (the peer reads end of stream); reading stays possible.
  Status CloseWrite();
  // Closes the connection; idempotent and safe from any task.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  Status SetNoDelay(bool on);
  Status SetKeepAlive(bool on, std::chrono::seconds period = std::chrono::seconds(30));

  // "host:port", with IPv6 hosts in brackets ("[::1]:2222"); empty when unknown.
  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  int fd() const { return fd_; }

 private:
  // Waits until fd is ready for events, the deadline held in `deadline` passes (it is re-read when
  // `poke` signals a change) or the connection is closed.
  Status Wait(short events, const std::atomic<int64_t>& deadline, const WakeEvent& poke);
  // Read and Peek: one receive (with `flags`) that never waits, then a wait when nothing was there.
  Result<size_t> Receive(std::span<uint8_t> buf, int flags);
  Result<size_t> ReceiveNow(std::span<uint8_t> buf, int flags);

  int fd_;
  // Two event descriptors (with the socket, three per connection): each tells a blocked reader or
  // writer that its deadline changed or that Close() ran (closed_ is set first, and shutdown() wakes
  // any poll on the socket as well).
  WakeEvent poke_read_;
  WakeEvent poke_write_;
  // Tasks inside Wait for reading / writing: a deadline set while none is waiting (the usual case, a
  // task setting its own deadline) needs no wake-up and costs no system call.
  std::atomic<int> read_waiters_{0};
  std::atomic<int> write_waiters_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> is_socket_{true};      // false once send() said ENOTSOCK: plain write() from then on
  std::atomic<int64_t> read_deadline_{0};  // steady-clock ticks, 0 = none
  std::atomic<int64_t> write_deadline_{0};
  std::mutex close_mu_;
  std::string remote_addr_, local_addr_;  // captured at construction (the peer may be gone later)
};

// Connects to the first address of list that accepts before deadline: a non-blocking socket per
// address, set up by prepare (when given, for example to bind a local address) before connecting.
// Fails with the last address's error ("connect: ...", or none when the list is empty) or, once the
// deadline passes, "i/o timeout" (kTimeout). Conn::DialNetwork and DialFrom dial through it.
Result<std::unique_ptr<Conn>> ConnectFirst(const addrinfo* list, Clock::time_point deadline, Error none,
                                           const std::function<Status(int fd)>& prepare = {});

}  // namespace nurv::net
