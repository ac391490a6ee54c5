// Dialling from a chosen local address: the client binds its end of the connection before connecting,
// so that a host with several addresses (or a test using 127.0.0.N) picks the address the server sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace nurv::net {

// Connects over TCP to host:port from local address `source` (a numeric IPv4 or IPv6 address, port
// chosen by the system). An empty source behaves like Conn::Dial. Only remote addresses of the source's
// family are tried. Errors read "dial tcp HOST:PORT from SOURCE: ...".
Result<std::unique_ptr<Conn>> DialFrom(const std::string& source, const std::string& host, uint16_t port,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace nurv::net
