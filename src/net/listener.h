// A listening TCP socket. Accept() blocks until a connection arrives or Close() is called from another
// task, after which it fails with kind kClosed and a text containing "use of closed network connection".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wake_event.h"
#include "net/conn.h"

namespace nurv::net {

class Listener {
 public:
  // Listens on host:port. An empty host listens on every local address, IPv6 and IPv4 (falling back
  // to IPv4 only where IPv6 is unavailable); port 0 picks a free port (see Port()).
  // Errors read like "listen tcp :2222: bind: address already in use".
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port);
  // The same for an address text "host:port", "[::1]:2222" or ":2222".
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Several tasks may accept at once.
  Result<std::unique_ptr<Conn>> Accept();
  // Stops listening and wakes blocked Accept calls; idempotent, safe from any task. The port is free
  // again when Close returns.
  void Close();
  bool IsClosed() const;

  // The bound address, "[::]:2222" or "127.0.0.1:40000".
  std::string Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  Listener(int fd, std::string addr, uint16_t port);

  int fd_;
  WakeEvent wake_;  // signalled by Close()
  // Held open so that, when the process runs out of descriptors, one can be given up to accept and
  // close a waiting connection (its client learns at once instead of waiting in the backlog).
  int spare_ = -1;
  // Descriptor exhaustion: the pause grows while accepts keep failing; one log line per burst.
  std::chrono::milliseconds pause_{0};
  uint64_t shed_ = 0;
  std::string addr_;
  uint16_t port_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int accepting_ = 0;  // Accept calls in progress (guarded by mu_)
  bool closed_ = false;
};

}  // namespace nurv::net
