// Address texts: "host:port" splitting and joining in the usual network notation (IPv6 hosts in
// brackets), socket address formatting, and the client address used as a key by the connection handlers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::net {

struct HostPort {
  std::string host;  // without brackets; empty means every local address
  std::string port;  // as written: digits or a service name
};

// Splits "host:port", "[v6]:port" or ":port". Errors: "address X: missing port in address",
// "address X: too many colons in address", "address X: missing ']' in address".
Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", with brackets around hosts that contain a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);
// Resolves a port text (decimal 0-65535 or a service name such as "ssh").
Result<uint16_t> ParsePort(std::string_view port, std::string_view network = "tcp");

// "1.2.3.4:80" or "[2001:db8::1]:80" ("[fe80::1%eth0]:80" with a zone); IPv4-mapped IPv6 addresses are
// shown as IPv4. Empty for address families without a host and port.
std::string FormatSockaddr(const sockaddr* sa, socklen_t len);

// The client address of a remote address text: the IPv6 address between "[" and the first "]", or
// everything before the last ":", or the text unchanged when it has no colon.
std::string ExtractClientIP(std::string_view address);

}  // namespace nurv::net
