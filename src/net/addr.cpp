/*
 * Converts between address texts, port numbers and socket addresses. SplitHostPort checks the
 * shape of the text and leaves the port as written; ParsePort then turns that port into a number.
 * FormatSockaddr goes the other way, from a kernel address to text, and ExtractClientIP cuts the
 * host out of such a text without validating it.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace nurv::net {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:80" both positions are 5.
    // "[::1]:80:90" has its last colon at 8 and a colon at 5, so it has too many; "[::1]80" has no
    // colon at 5, so its port is missing.
    if (end + 1 != colon) {
      if (address[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    hp.host = std::string(address.substr(0, colon));
    // Catches IPv6 without brackets: "::1:80" would leave "::1" as host, where the port can't be
    // told from the address.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  // May be empty, as in "host:"; ParsePort reads that as 0.
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) return fail("unexpected ']' in address");
  return hp;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

Result<uint16_t> ParsePort(std::string_view port, std::string_view network) {
  if (port.empty()) return 0;
  // Text made of digits is never looked up as a service name, so "70000" fails as an invalid port.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto v = ParseDecimal(port, 0, 65535);
    if (!v) return Fail("invalid port " + std::string(port));
    return static_cast<uint16_t>(*v);
  }
  std::string proto = network.starts_with("udp") ? "udp" : "tcp";
  servent se;
  servent* res = nullptr;
  char buf[1024];
  std::string name(port);
  // A name that isn't found can also return 0, with res left null, so both are tested. s_port is
  // in network byte order.
  if (getservbyname_r(name.c_str(), proto.c_str(), &se, buf, sizeof buf, &res) == 0 && res)
    return ntohs(static_cast<uint16_t>(res->s_port));
  return Fail("lookup " + proto + "/" + name + ": unknown port");
}

std::string FormatSockaddr(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      // If the interface has no name any more, the zone is written as its number, such as "%3".
      if (if_indextoname(in6->sin6_scope_id, ifname))
        h += std::string("%") + ifname;
      else
        h += "%" + std::to_string(in6->sin6_scope_id);
    }
    return "[" + h + "]:" + std::to_string(port);
  }
  return "";
}

// An opening bracket without a closing one falls through to the last-colon rule, so this never
// fails.
std::string ExtractClientIP(std::string_view address) {
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end != std::string_view::npos) return std::string(address.substr(1, end - 1));
  }
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) return std::string(address.substr(0, colon));
  return std::string(address);
}

}  // namespace nurv::net
