#include "net/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "net/addr.h"

namespace nurv::net {
namespace {

// 0 stands for "no deadline" in the stored value, so a default-constructed time point clears the
// deadline.
int64_t Ticks(Clock::time_point t) { return t == Clock::time_point{} ? 0 : t.time_since_epoch().count(); }

Error ClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::kTimeout); }

bool Passed(const std::atomic<int64_t>& deadline) {
  int64_t dl = deadline.load();
  return dl != 0 && Clock::now().time_since_epoch().count() >= dl;
}

std::string PeerText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  SetNonBlocking(fd_);
  remote_addr_ = PeerText(fd_, true);
  local_addr_ = PeerText(fd_, false);
}

Conn::~Conn() {
  Close();
  if (fd_ >= 0) CloseDescriptor(fd_);
}

void Conn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return;
  // The descriptor itself stays open until destruction so that a task still inside poll() or read()
  // never sees it reused; shutdown() ends the connection for the peer now.
  ::shutdown(fd_, SHUT_RDWR);
  poke_read_.Signal();
  poke_write_.Signal();
}

// Ends the sending direction and leaves closed_ unset, so reads go on until the peer finishes.
Status Conn::CloseWrite() {
  if (closed_.load()) return Fail(ClosedError());
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail(ErrnoError("shutdown", errno));
  return Ok();
}

void Conn::SetReadDeadline(Clock::time_point t) {
  read_deadline_.store(Ticks(t));
  if (read_waiters_.load() > 0) poke_read_.Signal();
}

void Conn::SetWriteDeadline(Clock::time_point t) {
  write_deadline_.store(Ticks(t));
  if (write_waiters_.load() > 0) poke_write_.Signal();
}

Status Conn::Wait(short events, const std::atomic<int64_t>& deadline, const WakeEvent& poke) {
  // Counted before the deadline is read, so that a setter that sees no waiter stored its deadline
  // before this task reads it.
  std::atomic<int>& waiters = &poke == &poke_write_ ? write_waiters_ : read_waiters_;
  waiters.fetch_add(1);
  struct Leave {
    std::atomic<int>& w;
    ~Leave() { w.fetch_sub(1); }
  } leave{waiters};
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    int64_t dl = deadline.load();
    int timeout_ms = -1;
    if (dl != 0) {
      auto left = Clock::time_point(Clock::duration(dl)) - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(TimeoutError());
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    pollfd p[2] = {{fd_, events, 0}, {poke.fd(), POLLIN, 0}};
    int n = ::poll(p, poke.valid() ? 2 : 1, poke.Bound(timeout_ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (poke.valid() && p[1].revents) poke.Drain();  // a new deadline or Close: the loop looks again
    if (p[0].revents) return Ok();               // ready, or an error/hang-up that the next call reports
  }
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) { return Receive(buf, 0); }

Result<size_t> Conn::Peek(std::span<uint8_t> buf) { return Receive(buf, MSG_PEEK); }

Result<size_t> Conn::ReadNow(std::span<uint8_t> buf) { return ReceiveNow(buf, 0); }

Result<size_t> Conn::Receive(std::span<uint8_t> buf, int flags) {
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    if (buf.empty()) return size_t{0};
    // Tested before the read, so a passed deadline fails even if bytes are waiting.
    if (Passed(read_deadline_)) return Fail(TimeoutError());
    auto n = ReceiveNow(buf, flags);
    if (n || !n.error().Is(ErrorKind::kTimeout)) return n;  // bytes, or a failure other than "none yet"
    if (auto w = Wait(POLLIN, read_deadline_, poke_read_); !w) return Fail(w.error());
  }
}

Result<size_t> Conn::ReceiveNow(std::span<uint8_t> buf, int flags) {
  if (closed_.load()) return Fail(ClosedError());
  // read() with an empty buffer returns 0, which would be taken for the end of the stream below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    // A plain read() for reading, so that any stream descriptor works; recv() only to peek.
    ssize_t n = flags == 0 ? ::read(fd_, buf.data(), buf.size()) : ::recv(fd_, buf.data(), buf.size(), flags);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // Our own shutdown() in Close also makes read() return 0; the flag tells that apart from the
      // peer ending the stream.
      if (closed_.load()) return Fail(ClosedError());
      return Fail("EOF", ErrorKind::kEndOfStream);
    }
    if (errno == EINTR) continue;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return Fail(TimeoutError());
    if (closed_.load()) return Fail(ClosedError());
    return Fail(ErrnoError(flags == 0 ? "read" : "recv", e));
  }
}

// With 10 bytes wanted, a stream that ends after 4 gives "unexpected EOF", and one that ends at
// once gives plain "EOF"; both have kind kEndOfStream. The deadline is a point in time, so it
// bounds the whole loop rather than each Read.
Status Conn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream) && got > 0)
        return Fail("unexpected EOF", ErrorKind::kEndOfStream);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// For non-empty data, a result of 0 means the descriptor takes nothing right now; WriteAll answers
// it by waiting for POLLOUT.
Result<size_t> Conn::WriteNow(std::span<const uint8_t> data) {
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    if (data.empty()) return size_t{0};
    ssize_t n;
    if (is_socket_.load(std::memory_order_relaxed)) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, whose default action ends the process.
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        // The first send() on a pipe or similar descriptor switches to write() for later calls
        // too. Relaxed order is enough, since a task that still sees the old value just gets
        // ENOTSOCK and switches itself.
        is_socket_.store(false, std::memory_order_relaxed);
        continue;
      }
    } else {
      n = ::write(fd_, data.data(), data.size());
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    int e = errno;
    if (closed_.load()) return Fail(ClosedError());
    return Fail(ErrnoError("write", e));
  }
}

// After a failure part of the data may already be sent, and how much is not reported, so the call
// can't simply be repeated. Empty data just reports whether the connection is closed.
Status Conn::WriteAll(std::span<const uint8_t> data) {
  if (data.empty() && closed_.load()) return Fail(ClosedError());
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail(ClosedError());
    if (Passed(write_deadline_)) return Fail(TimeoutError());
    auto n = WriteNow(data.subspan(done));
    if (!n) return Fail(n.error());
    if (*n > 0) {
      done += *n;
      continue;
    }
    if (auto w = Wait(POLLOUT, write_deadline_, poke_write_); !w) return Fail(w.error());
  }
  return Ok();
}

Status Conn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return Fail(ErrnoError("setsockopt TCP_NODELAY", errno));
  return Ok();
}

Status Conn::SetKeepAlive(bool on, std::chrono::seconds period) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0)
    return Fail(ErrnoError("setsockopt SO_KEEPALIVE", errno));
  // The period serves both as the idle time before the first probe and as the gap between probes;
  // zero or less leaves both settings as they were.
  if (on && period.count() > 0) {
    int secs = static_cast<int>(period.count());
    if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0)
      return Fail(ErrnoError("setsockopt TCP_KEEPIDLE", errno));
    if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
      return Fail(ErrnoError("setsockopt TCP_KEEPINTVL", errno));
  }
  return Ok();
}

std::string Conn::RemoteAddr() const { return remote_addr_; }
std::string Conn::LocalAddr() const { return local_addr_; }

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, uint16_t port,
                                         std::chrono::milliseconds timeout) {
  return DialNetwork("tcp", JoinHostPort(host, port), timeout);
}

Result<std::unique_ptr<Conn>> Conn::DialNetwork(std::string_view network, std::string_view address,
                                                std::chrono::milliseconds timeout) {
  std::string what = "dial " + std::string(network) + " " + std::string(address);
  int family = AF_UNSPEC, socktype;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    socktype = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    socktype = SOCK_DGRAM;
  } else {
    return Fail("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap(what, hp.error());
  auto port = ParsePort(hp->port, network);
  if (!port) return Wrap(what, port.error());
  std::string host = hp->host.empty() ? (family == AF_INET6 ? "::1" : "127.0.0.1") : hp->host;
  if (family == AF_UNSPEC && hp->host.empty()) family = AF_INET;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  std::string service = std::to_string(*port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    if (gai == EAI_SYSTEM) return Wrap(what, ErrnoError("lookup " + host, errno));
    return Wrap(what, Error("lookup " + host + ": " + gai_strerror(gai)));
  }
  // The timeout starts here and covers connecting, not the name lookup above. The list can be
  // freed right after, since the Conn keeps just the descriptor.
  auto conn = ConnectFirst(res, Clock::now() + timeout, Error("no suitable address found"));
  freeaddrinfo(res);
  if (!conn) return Wrap(what, conn.error());
  return conn;
}

namespace {

// Waits for a non-blocking connect to finish; 0 on success, -1 once the deadline passed, otherwise the
// errno value.
int FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so interrupted polls don't stretch the wait. When poll()
    // times out, the next pass returns -1 here.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) continue;
    // Writable means the attempt is over, not that it succeeded; SO_ERROR holds the outcome, 0 for
    // connected.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
    return soerr;
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> ConnectFirst(const addrinfo* list, Clock::time_point deadline, Error none,
                                           const std::function<Status(int fd)>& prepare) {
  Error last = std::move(none);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    if (prepare) {
      if (auto st = prepare(fd); !st) {
        last = st.error();
        CloseDescriptor(fd);
        continue;
      }
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = FinishConnect(fd, deadline);
    if (err == 0) return std::make_unique<Conn>(fd);
    CloseDescriptor(fd);
    if (err < 0) return Fail(TimeoutError());
    last = ErrnoError("connect", err);
  }
  return Fail(last);
}

}  // namespace nurv::net
