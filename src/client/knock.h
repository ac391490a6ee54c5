// The client side of the knock port: one clear-text connection that names the user, the user index and
// the wanted shell, carries the 12 knock proofs, half-closes, and reads the one-line verdict.
//
//   USER:<username>\n
//   USER-INDEX:<user index>\n
//   SHELL:<shell>\n          (only when a shell is named; the server defaults to its embedded shell)
//   NONCE:<32 hex>\n         (fresh knocks: 16 random bytes, new for every knock)
//   TIME:<seconds>\n         (fresh knocks: the client's clock, seconds since 1970 UTC)
//   <proof 1>\n ... <proof 12>\n
//   -- half-close --
//   <- "Authorization successful\n" or "Authorization failed\n"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "access/knock_message.h"
#include "base/error.h"
#include "client/credentials.h"
#include "net/conn.h"

namespace nurv::client {

// The knock's lines (access/knock_message.h); the proofs are wiped with the request.
using KnockRequest = access::KnockMessage;

enum class KnockKind { kFresh, kStatic };

// The request for creds and shell. A fresh knock (with a new random nonce and the current time) needs
// the fresh-knock keys in creds; without them, or with kStatic, the stored static proofs are sent.
Result<KnockRequest> MakeKnockRequest(const Credentials& creds, const std::string& shell,
                                      KnockKind kind = KnockKind::kFresh);
// A fresh knock with a given nonce and time text, for known answers. creds must carry the fresh-knock
// keys (validated credentials: twelve of 64 hex digits).
KnockRequest MakeFreshKnockRequest(const Credentials& creds, const std::string& shell, std::string nonce,
                                   std::string time);

// The bytes sent for a request; refuses a field that would break the line format.
using access::FormatKnock;

enum class KnockVerdict { kAuthorized, kRefused };

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string source;  // local address to bind; empty: any
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

// How long the client waits for the verdict after half-closing. The server answers within 10 seconds of
// accepting plus the time of a first knock-word derivation, which waits behind other derivations.
inline constexpr std::chrono::milliseconds kDefaultKnockReplyTimeout = std::chrono::seconds(60);

// Knocks on an open connection: sends the request, half-closes and reads the verdict line. A refusal
// is a verdict, not an error; errors are for a broken connection, no reply or an unexpected one.
Result<KnockVerdict> KnockOn(net::Conn& conn, const KnockRequest& request,
                             std::chrono::milliseconds reply_timeout = kDefaultKnockReplyTimeout);
// Dials the knock port (from endpoint.source when set) and knocks.
Result<KnockVerdict> Knock(const Endpoint& endpoint, const KnockRequest& request,
                           std::chrono::milliseconds reply_timeout = kDefaultKnockReplyTimeout);

}  // namespace nurv::client
