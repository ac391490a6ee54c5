#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "net/addr.h"

namespace nurv::net {
namespace {

constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

Result<int> BindListen(const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("listen", e));
  }
  return fd;
}

}  // namespace

Listener::Listener(int fd, std::string addr, uint16_t port)
    : fd_(fd),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      addr_(std::move(addr)),
      port_(port) {}

Listener::~Listener() {
  Close();
  if (spare_ >= 0) CloseDescriptor(spare_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap("listen tcp " + std::string(address), hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Wrap("listen tcp " + std::string(address), port.error());
  auto l = Listen(hp->host, *port);
  // The inner call has already added its own "listen tcp" prefix. Wrapping its cause instead puts
  // the prefix there once, with the address as the caller wrote it.
  if (!l) return Fail(Error::Wrap("listen tcp " + std::string(address), *l.error().Cause()));
  return l;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port) {
  std::string what = "listen tcp " + JoinHostPort(host, port);
  Result<int> fd = Fail("no address");
  if (host.empty()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    fd = BindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6, true);
    // A host without IPv6 listens on IPv4 alone.
    if (!fd && (fd.error().Is(ErrorKind::kUnsupported) || fd.error().Is(ErrorKind::kAddressInvalid))) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(port);
      fd = BindListen(reinterpret_cast<sockaddr*>(&in), sizeof in, false);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return Wrap(what, Error("lookup " + host + ": " + gai_strerror(gai)));
    // Prefer an IPv4 address for a name, as a name like "localhost" usually means 127.0.0.1.
    addrinfo* pick = res;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    // Without an IPv4 result, pick is still the first entry of the list.
    fd = BindListen(pick->ai_addr, pick->ai_addrlen, false);
    freeaddrinfo(res);
  }
  if (!fd) return Wrap(what, fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 only the kernel knows the port it chose, so address and port are read back from
  // the socket.
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string addr;
  uint16_t bound = port;
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    bound = ntohs(in6->sin6_port);
    // Show the wildcard address as itself rather than through FormatSockaddr's mapped-address rule.
    char h[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &in6->sin6_addr, h, sizeof h);
    addr = JoinHostPort(h, bound);
  } else {
    addr = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return std::unique_ptr<Listener>(new Listener(*fd, std::move(addr), bound));
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  auto closed_error = [&] {
    return Fail(Error("accept tcp " + addr_ + ": use of closed network connection", ErrorKind::kClosed));
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_error();
    ++accepting_;
  }
  struct Leave {
    Listener* l;
    ~Leave() {
      std::lock_guard lock(l->mu_);
      if (--l->accepting_ == 0) l->idle_.notify_all();
    }
  } leave{this};
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("accept tcp " + addr_ + ": poll", errno));
    }
    if (p[1].revents) return closed_error();
    if (!p[0].revents) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // The spare is gone when another thread took the descriptor it freed before it could be opened
      // again; with descriptors free once more it is taken back, so that the next shortage can shed.
      if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (pause_.count() > 0) {
        log::Printf("✅ accept tcp %s: accepting again (%d connections shed while out of descriptors)", addr_,
                    static_cast<int>(shed_));
        pause_ = std::chrono::milliseconds(0);
        shed_ = 0;
      }
      return std::make_unique<Conn>(c);
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors (or kernel memory): retrying at once would spin. Shed the connection at the
      // head of the backlog with the spare descriptor, then pause, longer each time, until accepts
      // succeed again or the listener is closed.
      if (pause_.count() == 0)
        log::Printf("⚠️  accept tcp %s: %s; shedding connections and pausing until descriptors are free",
                    addr_, ErrnoError("accept", e).Message());
      if (spare_ >= 0 && (e == EMFILE || e == ENFILE)) {
        CloseDescriptor(spare_);
        int shed = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) {
          CloseDescriptor(shed);
          ++shed_;
        }
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      pause_ = pause_.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause_ * 2, kMaxAcceptPause);
      pollfd w{wake_.fd(), POLLIN, 0};
      if (::poll(&w, 1, static_cast<int>(pause_.count())) > 0) return closed_error();
      continue;
    }
    return Fail(ErrnoError("accept tcp " + addr_ + ": accept", e));
  }
}

void Listener::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  wake_.Signal();
  idle_.wait(lock, [&] { return accepting_ == 0; });
  CloseDescriptor(fd_);
  fd_ = -1;
}

bool Listener::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace nurv::net
