// One accepted knock-port connection, from accept to close: tracked for shutdown while it is served,
// read, checked and answered by access::handleKnockConnection (the knock port's line protocol and the
// verifier's decision, access/knock_handler.h), closed, untracked, and then its verdict reported to the
// audit log: the verifier reports each attempt through access::KnockLogger, which this session is, and
// the handler holds that report until the client has its reply. This is the one way a knock's outcome
// reaches the audit.
//
// Threads: Run is called once, on the connection's own task. Shutdown reaches a running knock through
// the session tracker (it closes the connection, which ends the read at once).
#pragma once

#include <memory>
#include <string_view>

#include "access/authorization.h"
#include "access/knock_handler.h"
#include "access/knock_logger.h"
#include "access/port_knocker.h"
#include "audit/logger.h"
#include "net/conn.h"
#include "server/address_slots.h"
#include "server/connection_handler.h"
#include "server/session_tracker.h"

namespace nurv::server {

// What every knock-port session shares, owned by the server and outliving every session.
struct KnockPortServices {
  access::PortKnocker& knocker;
  access::AuthorizationRecords& authorizations;
  audit::Logger& audit;
  // Every knock connection being read, for shutdown; one that cannot be tracked (shutdown has begun)
  // is closed unread.
  SessionTracker& sessions;
  access::KnockHandlerOptions options;
};

class KnockPortSession final : private access::KnockLogger {
 public:
  using Services = KnockPortServices;
  // The connection's slot of its address's bound is held until the session ends.
  KnockPortSession(const KnockPortServices& services, AcceptedConnection accepted);
  KnockPortSession(const KnockPortSession&) = delete;
  KnockPortSession& operator=(const KnockPortSession&) = delete;

  // Serves the connection to its end and closes it.
  void Run();

 private:
  // The verifier's report, after the reply has gone out.
  void LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) override;

  const KnockPortServices& services_;
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<AddressSlots::Slot> preauth_slot_;
};

using KnockPortHandler = PortHandler<KnockPortSession>;

}  // namespace nurv::server
