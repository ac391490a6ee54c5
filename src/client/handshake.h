// The client side of the shell port's opening (the messages are in channel/handshake_messages.h): the
// clear-text mode line, then, in encrypted message frames, login and the protocol and padding
// negotiation, after which the session carries stream chunks with the padding the server accepted. The
// four client messages go out at once.
//
// A server that does not accept the login closes the connection without a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "channel/encrypted_session.h"
#include "channel/key_agreement.h"
#include "channel/session_control.h"
#include "client/credentials.h"
#include "net/conn.h"

namespace nurv::client {

enum class ProtocolChoice { kHybrid, kPqOnly };

// "hybrid" or "pq-only" (any letter case).
Result<ProtocolChoice> ParseProtocolChoice(std::string_view text);

// A padding request: a size of 1 to 65536 (the server rounds it up to a multiple of 16), or legacy
// (length-prefixed chunks), written "0" or "LEGACY".
struct PaddingChoice {
  int64_t size = 1024;  // 0 = legacy
};
Result<PaddingChoice> ParsePaddingChoice(std::string_view text);

struct HandshakeOptions {
  std::string username;
  std::string password;  // sent in its own frame; empty is sent as one blank
  ProtocolChoice protocol = ProtocolChoice::kHybrid;
  PaddingChoice padding;
  // Key agreement with these credentials' static keys (every connection gets keys of its own), signed
  // by the server when they pin its keys; null speaks the base protocol with the static keys. Must
  // outlive the handshake.
  const Credentials* key_agreement = nullptr;
  // The client's ephemeral keys for it, when made ahead (while knocking, off the connection's critical
  // path) for the version KeyAgreementVersionFor gives; null (or another version) makes them here.
  // Used once.
  const channel::ClientKeyAgreement* prepared_key_agreement = nullptr;
  // With key agreement: the session options sent after the padding request. Unset sends none (the
  // server then waits its negotiation timeout for them). Either way the stream of a connection with key
  // agreement carries control records.
  std::optional<channel::SessionRequest> session;
  // With key agreement: this message sent as the options in place of `session`, byte for byte (for
  // tests that send what no client would).
  std::optional<std::string> raw_session_message;
  // Bound on the whole exchange. The server derives the session keys (Argon2id, 64 MiB) before it
  // says anything, so this is generous.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct HandshakeResult {
  std::string server_mode;        // from the SERVER_MODE line
  std::string accepted_protocol;  // from PROTOCOL_ACCEPTED
  int64_t accepted_padding = 0;   // from PADDING_ACCEPTED; now the session's padding size
};

// The messages the handshake sends, for tests: "PROTOCOL:PQ-HYBRID" / "PROTOCOL:PQ-ONLY",
// "PADDING:<n>" / "PADDING:LEGACY".
std::string ProtocolRequest(ProtocolChoice choice);
std::string PaddingRequest(PaddingChoice choice);

// The client's session over conn: opens with the server-to-client key, seals with the client-to-server
// key, legacy framing until the handshake sets the negotiated padding.
Result<std::shared_ptr<channel::EncryptedSession>> OpenClientSession(net::Conn& conn,
                                                                     const Credentials& creds);

// Runs the handshake on a fresh connection and session. Errors:
//   "login refused: the server closed the connection" (kind kDenied) when the server hangs up
//   before "Authentication successful!\n";
//   "handshake: ..." for anything else (a malformed mode line, an unexpected reply, a timeout);
//   "key agreement failed: ..." for a truncated, malformed or late ServerHello, signatures that do not
//   verify (IsServerNotProven), or a first server frame that does not open under the agreed keys;
//   "the server does not offer [signed] key agreement ..." when it closes the connection right after
//   ClientHello.
// Deadlines set here are cleared on return.
Result<HandshakeResult> RunHandshake(net::Conn& conn, channel::EncryptedSession& session,
                                     const HandshakeOptions& options);

// True for the error RunHandshake returns when the server hung up on the login.
bool IsLoginRefused(const Error& err);

// True for the error RunHandshake returns when a signed ServerHello's signatures do not verify against
// the server keys of the credentials: the server did not prove that it holds them, and nothing was sent
// after ClientHello.
bool IsServerNotProven(const Error& err);

// The key agreement the client speaks with these credentials: signed ("KEX2") when they pin the
// server's keys, unsigned ("KEX1") for a file of an earlier version.
channel::KeyAgreementVersion KeyAgreementVersionFor(const Credentials& creds);

}  // namespace nurv::client
