// What a listening port does with the connections it accepts. Each port has one ConnectionHandler; the
// server's one accept loop hands every accepted connection to its port's handler on a task of its own.
// Both ports' handlers are a PortHandler: one session object per connection, which owns the connection
// from accept to close (KnockPortSession, server/knock_port_session.h; ShellPortSession,
// server/shell_port_session.h).
//
// Threads: Serve runs on the connection's task, any number at once; a handler keeps no state of its own
// beyond the services it was given, which outlive every task.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

#include "net/conn.h"
#include "server/address_slots.h"

namespace nurv::server {

// One connection as the accept loop hands it over.
struct AcceptedConnection {
  std::shared_ptr<net::Conn> conn;
  // One of the connections its address may hold before login; null when there is no such bound.
  // Given back when the session lets go of it (at login on the shell port) or when it ends.
  std::shared_ptr<AddressSlots::Slot> preauth_slot;
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Serves the connection to its end and returns with it closed. stop is the server's stop request;
  // a session waiting on its client ends when shutdown closes what the session tracker holds.
  virtual void Serve(AcceptedConnection accepted, std::stop_token stop) = 0;
};

// A port whose connections are each served by one Session: made from the port's shared services
// (Session::Services, outliving the handler) and the accepted connection, then run to its end. The stop
// request is not read: each session ends at its own deadlines or when shutdown closes what it tracks.
template <typename Session>
class PortHandler final : public ConnectionHandler {
 public:
  explicit PortHandler(const typename Session::Services& services) : services_(services) {}
  void Serve(AcceptedConnection accepted, std::stop_token) override {
    Session session(services_, std::move(accepted));
    session.Run();
  }

 private:
  const typename Session::Services& services_;
};

}  // namespace nurv::server
