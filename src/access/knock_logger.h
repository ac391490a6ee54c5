// Where the knock verifier reports each attempt. On the server the knock-port session is the one
// implementation: it hands each report to the audit log once the client has its reply
// (server/knock_port_session.h).
#pragma once

#include <string_view>

namespace nurv::access {

class KnockLogger {
 public:
  virtual ~KnockLogger() = default;
  // One knock from client address ip: success, and a short reason ("success", "invalid_sequence", ...).
  virtual void LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) = 0;
};

}  // namespace nurv::access
