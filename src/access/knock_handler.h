// The knock port's line protocol. A client sends, each ended by a line feed, "USER:<username>",
// "USER-INDEX:<1..999>", optionally "SHELL:<name>", and its twelve knock proofs (64 lower-case hex
// digits each), in any order; then it half-closes. The server answers "Authorization successful\n" or
// "Authorization failed\n" and closes. On success the user index and shell are stored for the client's
// address in the authorisation records.
#pragma once

#include <chrono>
#include <cstddef>

#include "access/authorization.h"
#include "access/knock_logger.h"
#include "access/port_knocker.h"
#include "base/text.h"
#include "net/conn.h"

namespace nurv::access {

struct KnockHandlerOptions {
  // The whole reading phase must end this long after the handler starts (set once, before any read).
  std::chrono::milliseconds read_deadline{std::chrono::seconds(10)};
  size_t max_line_bytes = 65536;         // one line, without its line feed
  size_t max_knock_bytes = 1024 * 1024;  // everything a client may send on one knock connection
  size_t max_knock_lines = 1024;         // non-blank lines of one knock (a valid one has 14 or 15)
  std::chrono::milliseconds write_deadline{std::chrono::seconds(10)};  // for the reply
};

// Handles one accepted knock connection to its end and closes it. The verifier's report of the attempt
// reaches logger (may be null) only after the reply has gone out and the connection is closed; on the
// server, logger is the connection's KnockPortSession (server/knock_port_session.h).
void handleKnockConnection(net::Conn& conn, PortKnocker& knocker, KnockLogger* logger,
                           AuthorizationRecords& records = ProcessAuthorizationRecords(),
                           const KnockHandlerOptions& options = {});

}  // namespace nurv::access
