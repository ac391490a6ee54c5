/*
 * Opens a TCP connection whose local end is bound to a caller-chosen address. DialFrom turns the
 * source text into a socket address with ParseSource, looks up the target in that address's family
 * only, and hands the resulting list to ConnectFirst with a callback that binds each socket.
 * Failures after the empty-source shortcut are wrapped with one prefix naming target and source.
 */
#include "net/dial_from.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/addr.h"

namespace nurv::net {
namespace {

// The numeric local address as a socket address with port 0.
Result<sockaddr_storage> ParseSource(const std::string& source, socklen_t& len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string host = source;
  // Brackets are optional: "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return Fail("invalid source address " + source + " (a numeric IPv4 or IPv6 address is needed)");
}

}  // namespace

Result<std::unique_ptr<Conn>> DialFrom(const std::string& source, const std::string& host, uint16_t port,
                                       std::chrono::milliseconds timeout) {
  if (source.empty()) return Conn::Dial(host, port, timeout);
  const std::string what = "dial tcp " + JoinHostPort(host, port) + " from " + source;
  socklen_t local_len = 0;
  auto local = ParseSource(source, local_len);
  if (!local) return Wrap(what, local.error());
  const int family = local->ss_family;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // An empty host means loopback in the source's family, so that the bound socket can reach it.
  const std::string target = host.empty() ? (family == AF_INET6 ? "::1" : "127.0.0.1") : host;
  int gai = ::getaddrinfo(target.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    // For EAI_SYSTEM the reason is in errno; the other codes have their own text from
    // gai_strerror.
    if (gai == EAI_SYSTEM) return Wrap(what, ErrnoError("lookup " + target, errno));
    return Wrap(what, Error("lookup " + target + ": " + gai_strerror(gai)));
  }
  // Captures local and local_len by reference, so it may run only while this call is in progress.
  auto bind_source = [&](int fd) -> Status {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*local), local_len) != 0)
      return Fail(ErrnoError("bind " + source, errno));
    return Ok();
  };
  // The list must stay allocated until ConnectFirst returns, and is freed on success and failure
  // alike.
  auto conn = ConnectFirst(res, Clock::now() + timeout, Error("no address of the source's family found"),
                           bind_source);
  ::freeaddrinfo(res);
  if (!conn) return Wrap(what, conn.error());
  return conn;
}

}  // namespace nurv::net
