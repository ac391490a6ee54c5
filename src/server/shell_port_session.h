// One accepted shell-port connection, from accept to close, as a state machine (served by
// ShellPortHandler, server/connection_handler.h):
//
//   kAuthorize     the knock record for the address
//   kAnnounceMode  "SERVER_MODE:<mode>\n" in clear text
//   kOpenSession   the user's session keys and the encrypted session, tracked for shutdown
//   kAgreeKeys     the client's first four bytes: "KEX1" or "KEX2" opens a ClientHello (answered with
//                  a ServerHello, signed with the server's keys for "KEX2"; the agreed keys replace the
//                  static ones), anything else is the length
//                  of a base-protocol client's first frame (static keys, or refused when key
//                  agreement is required); all within the key-agreement timeout from acceptance
//   kLogin         username and password frames, checked against the name derived for the user index
//   kNegotiate     protocol and padding requests, each within the negotiation timeout, and after key
//                  agreement the session options in the same way; the reply
//   kShell         the shell the knock named, with the session's byte counts audited at its end; after
//                  key agreement the chunks carry control records and the session ends with EXIT
//   kDone          the session is closed and untracked
//
// Each state returns the next one; a failure logs and goes to kDone. The messages themselves are in
// channel/handshake_messages.h.
//
// Threads: Run is called once, on the connection's own task, and returns when the connection is
// closed. Shutdown reaches a running session through the session tracker (it closes the session).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "access/authorization.h"
#include "access/port_knocker.h"
#include "audit/logger.h"
#include "base/error.h"
#include "channel/encrypted_session.h"
#include "channel/key_agreement.h"
#include "config/settings.h"
#include "crypto/secure_bytes.h"
#include "net/conn.h"
#include "net/timer_queue.h"
#include "server/address_slots.h"
#include "server/connection_handler.h"
#include "server/login_session.h"
#include "server/session_tracker.h"
#include "shell/shell.h"

namespace nurv::server {

// The two session keys of a user index: client-to-server and server-to-client, 32 bytes each.
struct SessionKeys {
  crypto::SecureBytes client_to_server;
  crypto::SecureBytes server_to_client;
};

// A user's session keys and name, derived from the server's secret. Safe from any task. PrepareUser
// (the knock verifier calls it, see access::UserPreparer) starts deriving the keys ahead of the user's
// connection.
class UserKeys : public access::UserPreparer {
 public:
  virtual Result<SessionKeys> Keys(int user_index) = 0;
  // The name a user index stands for, which the client must log in with.
  virtual Result<std::string> Username(int user_index) = 0;
};

// The server's signatures for a signed key agreement ("KEX2"): its Ed25519 and Dilithium5 signatures
// over the message, made with the private keys where they are kept; fails once those are wiped. Safe
// from any task.
class KeyAgreementSigner {
 public:
  virtual ~KeyAgreementSigner() = default;
  virtual Result<Bytes> SignKeyAgreement(std::span<const uint8_t> message) const = 0;
};

// What every shell-port session shares, owned by the server and outliving every session.
struct ShellPortServices {
  const config::Settings& settings;
  audit::Logger& audit;
  access::AuthorizationRecords& authorizations;
  // Every live session, for shutdown; a session that cannot be tracked (shutdown has begun) is not
  // served.
  SessionTracker& sessions;
  const shell::ShellRegistry& shells;
  net::TimerQueue& timers;
  // How long each of the protocol and padding requests may take.
  std::chrono::milliseconds negotiation_timeout;
  // Refuse clients that do not do key agreement.
  bool require_key_agreement = false;
  // From the connection's acceptance to the whole ClientHello.
  std::chrono::milliseconds key_agreement_timeout = std::chrono::seconds(10);
  // How long the whole handshake may take, from accept to the shell (a client that sends nothing
  // holds its task and descriptors no longer than this).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // How long one write to the client may wait; a client that stops reading loses its session.
  std::chrono::milliseconds write_timeout = channel::EncryptedSession::kDefaultWriteTimeout;
  UserKeys& users;
  const KeyAgreementSigner& signer;
  // The server's effective user id: 0 takes on each user's account, any other runs every session as
  // the server's own account.
  uid_t server_uid = 0;
  // Runs PAM's account and session stages and writes login records (the server's own tests leave it
  // off).
  bool login_records = true;
};

class ShellPortSession {
 public:
  using Services = ShellPortServices;
  // The connection's slot of its address's bound on connections before login is given back once the
  // login succeeds (or when the connection ends without one).
  ShellPortSession(const ShellPortServices& services, AcceptedConnection accepted);
  ShellPortSession(const ShellPortSession&) = delete;
  ShellPortSession& operator=(const ShellPortSession&) = delete;

  // Serves the connection to its end and closes it.
  void Run();

 private:
  enum class State { kAuthorize, kAnnounceMode, kOpenSession, kAgreeKeys, kLogin, kNegotiate, kShell, kDone };

  State Authorize();
  State AnnounceMode();
  State OpenSession();
  State AgreeKeys();
  State KeyAgreementFailed(const std::string& why);
  State Login();
  State Negotiate();
  State StartShell();
  void Finish();

  // Reads one request frame within the negotiation timeout.
  Result<Bytes> ReadRequest();
  std::string NegotiateProtocol();
  int64_t NegotiatePadding();
  void ReadSessionOptions();
  // After key agreement: the exit status as the last record, then an orderly close.
  void SendExit(int status);

  const ShellPortServices& services_;
  std::shared_ptr<net::Conn> conn_;
  std::string ip_;
  std::chrono::steady_clock::time_point accepted_;
  // Everything before the shell (mode line, login, negotiation) must be done by then.
  std::chrono::steady_clock::time_point handshake_deadline_;
  int user_index_ = 0;
  SessionKeys static_keys_;  // from kAuthorize until kAgreeKeys is over
  std::string mode_line_;    // the exact line sent, for the transcript
  // The key agreement the client did; none for a session on the static keys.
  std::optional<channel::KeyAgreementVersion> key_agreement_;
  // Its name for the log and the audit record: "static" for none.
  std::string_view KeyAgreementLabel() const {
    return key_agreement_ ? channel::KeyAgreementName(*key_agreement_) : std::string_view("static");
  }
  std::string shell_;                                   // the shell the knock named
  std::shared_ptr<channel::EncryptedSession> session_;  // from kAuthorize on
  std::string username_;  // from kLogin on
  // From kLogin on: the local account the session runs as and its PAM session and login record.
  std::optional<shell::SessionAccount> account_;
  std::unique_ptr<LoginSession> login_;
  // Resolves the account and runs PAM's account stage; false (audited, the client told) when refused.
  bool AdmitAccount(const std::string& username);
  // From kNegotiate on, with key agreement only.
  bool control_records_ = false;
  shell::SessionOptions options_;
  std::string options_refusal_;  // why the session options cannot be used; empty when they can
  std::shared_ptr<AddressSlots::Slot> preauth_slot_;  // until kLogin succeeds
};

using ShellPortHandler = PortHandler<ShellPortSession>;

}  // namespace nurv::server
