#include "server/shell_port_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stop_token>

#include "base/client_text.h"
#include "base/log.h"
#include "base/text.h"
#include "channel/byte_counting_session.h"
#include "channel/handshake_messages.h"
#include "channel/key_agreement.h"
#include "channel/session_control.h"
#include "crypto/secure_bytes.h"
#include "net/addr.h"
#include "server/session_account.h"

namespace nurv::server {
namespace {

namespace hs = channel::handshake;
using Clock = std::chrono::steady_clock;

// Returns an owned string, so the result does not depend on the message buffer it was cut from.
std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// How long a stopping server still gives each session's writes (its shell's last output, the CLOSE
// and EXIT records) before the client counts as one that stopped reading.
constexpr std::chrono::seconds kStopWriteGrace{5};

// A session's SESSION_END, written once: by the session's own task when its shell has ended, or by
// shutdown for a session whose task something no stop or close reaches still holds at the deadline,
// so that every SESSION_START has its end in the audit. Shared by the two, so that neither outlives
// the counters the other reads.
struct SessionEnd {
  SessionEnd(audit::Logger& a, std::string address, std::string user, std::string session_id)
      : audit(a), ip(std::move(address)), username(std::move(user)), id(std::move(session_id)) {}
  void Write() {
    if (written.exchange(true)) return;
    audit.LogSessionEnd(ip, username, id, Clock::now() - start, static_cast<int64_t>(bytes_in.load()),
                        static_cast<int64_t>(bytes_out.load()));
  }
  audit::Logger& audit;
  const std::string ip, username, id;
  Clock::time_point start = Clock::now();  // set again when the shell starts
  std::atomic<uint64_t> bytes_in{0}, bytes_out{0};  // the shell's payload bytes, counted as they pass
  std::atomic<bool> written{false};
};

}  // namespace

ShellPortSession::ShellPortSession(const ShellPortServices& services, AcceptedConnection accepted)
    : services_(services),
      conn_(std::move(accepted.conn)),
      ip_(net::ExtractClientIP(conn_->RemoteAddr())),
      accepted_(Clock::now()),
      preauth_slot_(std::move(accepted.preauth_slot)) {}

void ShellPortSession::Run() {
  log::Printf("✅ SSH connection accepted from %s", ip_);
  // The handshake sends small frames back to back and the shells send keystroke echoes: without
  // no-delay each would wait for the peer's delayed acknowledgement (about 40 ms).
  (void)conn_->SetNoDelay(true);
  // A peer that vanishes without a word (a cable pulled, a laptop closed) is noticed by the kernel.
  (void)conn_->SetKeepAlive(true, std::chrono::seconds(30));
  // A fixed point in time, not a limit per read: a client that sends one byte now and then gains
  // nothing. It covers writes too, so a peer that does not read cannot hold up the handshake
  // either.
  handshake_deadline_ = Clock::now() + services_.handshake_timeout;
  conn_->SetReadDeadline(handshake_deadline_);
  conn_->SetWriteDeadline(handshake_deadline_);
  State state = State::kAuthorize;
  while (state != State::kDone) {
    switch (state) {
      case State::kAuthorize:
        state = Authorize();
        break;
      case State::kAnnounceMode:
        state = AnnounceMode();
        break;
      case State::kOpenSession:
        state = OpenSession();
        break;
      case State::kAgreeKeys:
        state = AgreeKeys();
        break;
      case State::kLogin:
        state = Login();
        break;
      case State::kNegotiate:
        state = Negotiate();
        break;
      case State::kShell:
        state = StartShell();
        break;
      case State::kDone:
        break;
    }
  }
  // States report failure by returning kDone, so failed and completed connections are both closed
  // by this one call.
  Finish();
}

ShellPortSession::State ShellPortSession::Authorize() {
  auto [user_index, shell] = services_.authorizations.getUserDataForIP(ip_);
  // Index 0 means that the address has no record, so 0 can never serve as a real user index. The
  // client is sent nothing in this case, not even the mode line.
  if (user_index == 0) {
    log::Printf("❌ No user data found for %s - knock may have expired", ip_);
    return State::kDone;
  }
  user_index_ = user_index;
  shell_ = shell;
  return State::kAnnounceMode;
}

ShellPortSession::State ShellPortSession::OpenSession() {
  log::Printf("🔐 Deriving session keys for user index %d", user_index_);
  auto keys = services_.users.Keys(user_index_);
  if (!keys) {
    log::Printf("❌ Failed to derive session keys: %s", keys.error().Message());
    return State::kDone;
  }
  auto created =
      channel::EncryptedSession::NewWithKeys(*conn_, keys->client_to_server, keys->server_to_client, 0,
                                             services_.settings.encryption.protocol_version);
  static_keys_ = std::move(*keys);
  if (!created) {
    log::Printf("❌ Failed to create encrypted session: %s", created.error().Message());
    return State::kDone;
  }
  session_ = std::move(*created);
  session_->SetWriteTimeout(services_.write_timeout);
  // A session made while shutdown is under way is not served (its close would come too late): it is
  // closed here instead, and ends as the sessions that shutdown closed do (the client already has the
  // mode line).
  if (!services_.sessions.Track(ip_, session_)) session_->Close();
  return State::kAgreeKeys;
}

// The mode line goes out before the session keys are taken: a user's first connection may still be
// waiting for their derivation (started at knock time), and the client's answer to the mode line
// overlaps that wait.
ShellPortSession::State ShellPortSession::AnnounceMode() {
  mode_line_ = hs::FormatModeLine(services_.settings.encryption.protocol_version);
  // The log leaves out the trailing newline; mode_line_ itself keeps it, since AgreeKeys must pass
  // on the line exactly as it was sent.
  log::Printf("📤 Sending server mode: %s", mode_line_.substr(0, mode_line_.size() - 1));
  if (auto st = conn_->WriteAll(mode_line_); !st) {
    log::Printf("❌ Failed to send mode: %s", st.error().Message());
    return State::kDone;
  }
  return State::kOpenSession;
}

// The detail goes to the log only; the audit record gets one fixed reason, and "unknown" as the
// user because no name has been read yet. The client sees just the connection closing.
ShellPortSession::State ShellPortSession::KeyAgreementFailed(const std::string& why) {
  log::Printf("❌ Key agreement failed for %s: %s", ip_, why);
  services_.audit.LogAuthAttempt(ip_, "unknown", false, "key_agreement_failed");
  return State::kDone;
}

ShellPortSession::State ShellPortSession::AgreeKeys() {
  struct Cleanup {
    ShellPortSession& s;
    ~Cleanup() {
      s.static_keys_.client_to_server.clear();
      s.static_keys_.server_to_client.clear();
      s.conn_->SetReadDeadline(s.handshake_deadline_);  // the rest of the handshake keeps its bound
    }
  } cleanup{*this};
  // A base-protocol client sends its username frame at once, so the bound costs it nothing; a client
  // that sends nothing (or a hello slowly) no longer holds the connection open for ever.
  conn_->SetReadDeadline(std::min(accepted_ + services_.key_agreement_timeout, handshake_deadline_));
  Bytes hello(channel::kHelloBytes);
  size_t got = 0;
  auto read_up_to = [&](size_t want) -> Status {
    while (got < want) {
      auto n = conn_->Read(std::span(hello).subspan(got, want - got));
      if (!n) return Fail(n.error());
      got += *n;
    }
    return Ok();
  };
  const size_t magic = channel::kKeyAgreementMagic.size();
  auto first = read_up_to(magic);
  // "KEX1" and "KEX2" share their first three bytes.
  auto opens_hello = [&](std::string_view m) {
    return std::equal(hello.begin(), hello.begin() + got, m.begin(),
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  };
  const bool hello_started =
      got > 0 && (opens_hello(channel::kKeyAgreementMagic) || opens_hello(channel::kSignedKeyAgreementMagic));
  if (!first) {
    if (hello_started)
      return KeyAgreementFailed(
          fmt::format("ClientHello cut short after {} bytes ({})", got, first.error().Message()));
    services_.audit.LogAuthAttempt(ip_, "unknown", false, "username_read_failed");
    log::Printf("❌ Authentication failed for %s: %s", ip_,
                Error::Wrap("failed to read username", first.error()).Message());
    return State::kDone;
  }

  const auto version = channel::KeyAgreementStart(std::span(hello).first(magic));
  if (!version) {
    if (services_.require_key_agreement) {
      log::Printf("❌ Refusing static-key session from %s: key agreement is required", ip_);
      services_.audit.LogAuthAttempt(ip_, "unknown", false, "key_agreement_required");
      return State::kDone;
    }
    log::Printf("⚠️  Static-key session from %s (no key agreement)", ip_);
    session_->UnreadInput(std::span(hello).first(magic));
    key_agreement_.reset();
    return State::kLogin;
  }

  if (auto rest = read_up_to(channel::kHelloBytes); !rest) {
    return KeyAgreementFailed(fmt::format("ClientHello cut short after {} of {} bytes ({})", got,
                                          channel::kHelloBytes, rest.error().Message()));
  }
  const KeyAgreementSigner& signer = services_.signer;
  auto agreed = channel::RespondToClientHello(
      mode_line_, hello, static_keys_.client_to_server, static_keys_.server_to_client,
      [&signer](std::span<const uint8_t> message) { return signer.SignKeyAgreement(message); });
  if (!agreed) return KeyAgreementFailed(agreed.error().Message());
  if (auto st = conn_->WriteAll(agreed->server_hello); !st) {
    return KeyAgreementFailed("cannot send ServerHello: " + st.error().Message());
  }
  if (auto st = session_->ReplaceKeys(agreed->keys.client_to_server, agreed->keys.server_to_client); !st) {
    return KeyAgreementFailed(st.error().Message());
  }
  key_agreement_ = *version;
  log::Printf("🔑 Key agreement with %s: %s", ip_, KeyAgreementLabel());
  return State::kLogin;
}

ShellPortSession::State ShellPortSession::Login() {
  log::Printf("🔐 Authenticating user for %s", ip_);
  audit::Logger& audit = services_.audit;
  auto fail = [&](const std::string& why) {
    log::Printf("❌ Authentication failed for %s: %s", ip_, why);
    return State::kDone;
  };
  log::Printf("[AUTH] Reading username from %s", ip_);
  auto name_msg = session_->ReadEncrypted();
  if (!name_msg) {
    audit.LogAuthAttempt(ip_, "unknown", false, "username_read_failed");
    return fail(Error::Wrap("failed to read username", name_msg.error()).Message());
  }
  std::string username = Trim(AsText(*name_msg));
  log::Printf("[AUTH] Received username: %s", ClientText(username));
  auto password = session_->ReadEncrypted();
  if (!password) {
    audit.LogAuthAttempt(ip_, username, false, "password_read_failed");
    return fail(Error::Wrap("failed to read password", password.error()).Message());
  }
  crypto::Wipe(std::span<uint8_t>(*password));
  auto expected = services_.users.Username(user_index_);
  if (!expected) {
    log::Printf("[AUTH] Failed to derive expected username: %s", expected.error().Message());
    audit.LogAuthAttempt(ip_, username, false, "derivation_failed");
    return fail(Error::Wrap("failed to derive username", expected.error()).Message());
  }
  log::Printf("[AUTH] Expected username: %s", *expected);
  if (username != *expected) {
    log::Printf("[AUTH] Username mismatch: got %s, expected %s", ClientText(username), *expected);
    audit.LogAuthAttempt(ip_, username, false, "username_mismatch");
    return fail("username mismatch");
  }
  if (!AdmitAccount(username)) return State::kDone;
  log::Printf("[AUTH] Sending authentication success to %s", ip_);
  (void)session_->WriteEncrypted(hs::kAuthSuccess);
  audit.LogAuthAttempt(ip_, username, true, "success");
  log::Printf("✅ User %s authenticated from %s (via knock)", username, ip_);
  username_ = std::move(username);
  log::Printf("✅ User %s authenticated successfully", username_);
  preauth_slot_.reset();  // a session now, no longer one of the address's connections before login
  return State::kNegotiate;
}

bool ShellPortSession::AdmitAccount(const std::string& username) {
  audit::Logger& audit = services_.audit;
  auto refuse = [&](const std::string& reason, const std::string& why) {
    log::Printf("❌ Account refused for %s (user index %d) from %s: %s", username, user_index_, ip_, why);
    audit.LogAuthAttempt(ip_, username, false, reason);
    (void)session_->WriteEncrypted(std::string(hs::kAccountRefusedPrefix) + reason + "\n");
    // The client may have sent its negotiation already: closing with that unread would reset the
    // connection and could take the reply with it. Half-close and let it read first.
    (void)conn_->CloseWrite();
    conn_->SetReadDeadline(std::min(Clock::now() + std::chrono::seconds(2), handshake_deadline_));
    uint8_t sink[4096];
    while (conn_->Read(sink)) {
    }
    return false;
  };
  AccountRefusal refusal;
  auto account = ResolveSessionAccount(services_.settings, user_index_, services_.server_uid, &refusal);
  if (!account) return refuse(refusal.reason, refusal.message);
  if (services_.login_records) {
    std::string reason;
    auto login = LoginSession::Open(account->account, ip_, services_.server_uid == 0, &reason);
    if (!login) return refuse(reason, login.error().Message());
    login_ = std::move(*login);
  }
  log::Printf("👤 User %s (index %d) runs as account %s (uid %d)", username, user_index_, account->account.name,
              static_cast<int64_t>(account->account.uid));
  account_ = std::move(*account);
  return true;
}

Result<Bytes> ShellPortSession::ReadRequest() {
  // The earlier limit wins. With a negotiation timeout of 2 s and a handshake timeout of 10 s, a
  // request awaited from second 9 gets only 1 s. The handshake deadline is put back whether or not
  // the read succeeded.
  session_->SetReadDeadline(std::min(Clock::now() + services_.negotiation_timeout, handshake_deadline_));
  auto r = session_->ReadEncrypted();
  session_->SetReadDeadline(handshake_deadline_);
  return r;
}

std::string ShellPortSession::NegotiateProtocol() {
  std::string mode = services_.settings.encryption.protocol_version;
  auto req = ReadRequest();
  // A missing request is not an error: the configured mode stands and the reply tells the client
  // so.
  if (!req) return mode;
  const hs::ProtocolRequest request = hs::ParseProtocolRequest(AsText(*req));
  log::Printf("[NEGOTIATE] Received protocol request: %s", ClientText(request.text));
  switch (request.kind) {
    case hs::ProtocolRequest::Kind::kPqOnly:
      log::Line("[NEGOTIATE] Client requested PQ-ONLY mode");
      return std::string(hs::kPqOnlyMode);
    case hs::ProtocolRequest::Kind::kHybrid:
      log::Line("[NEGOTIATE] Client requested HYBRID mode");
      return std::string(hs::kHybridMode);
    case hs::ProtocolRequest::Kind::kUnknown:
      log::Printf("[NEGOTIATE] Unknown mode %s, using default", ClientText(request.rest));
      return mode;
    case hs::ProtocolRequest::Kind::kNone:
      return mode;
  }
  return mode;
}

int64_t ShellPortSession::NegotiatePadding() {
  const int64_t configured = services_.settings.encryption.padding_size_bytes;
  auto req = ReadRequest();
  if (!req) return configured;
  const hs::PaddingRequest request = hs::ParsePaddingRequest(AsText(*req));
  log::Printf("[NEGOTIATE] Received padding request: %s", ClientText(request.text));
  if (request.kind == hs::PaddingRequest::Kind::kNone) return configured;
  if (request.kind == hs::PaddingRequest::Kind::kLegacy) {
    log::Line("[NEGOTIATE] Using LEGACY mode (no padding)");
    return 0;
  }
  int64_t padding = configured;
  if (request.kind == hs::PaddingRequest::Kind::kSize) {
    int64_t value = request.size;
    // Rounds up to a multiple of 16: for 100 the remainder is 4, so 12 is added and 112 results.
    // Sizes 1 to 15 become 16. Zero and negative sizes go to the check below unchanged.
    if (value > 0 && value % 16 != 0) {
      // Rounded in unsigned arithmetic so that a value near the top of the range cannot overflow; one
      // that no longer fits is refused below as it stands.
      uint64_t rounded = static_cast<uint64_t>(value) + (16 - static_cast<uint64_t>(value % 16));
      log::Printf("[NEGOTIATE] Padding size %d rounded to %s for encryption alignment", value,
                  std::to_string(rounded));
      // The largest int64_t leaves remainder 15 and rounds to 2^63, which does not fit; value then
      // stays as requested and the range check refuses it.
      if (rounded <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        value = static_cast<int64_t>(rounded);
    }
    padding = value;
  }
  // A size no chunk can have (beyond 16..65536, or negative) keeps the configured default.
  if (auto st = channel::EncryptedSession::CheckPaddingSize(padding); !st) {
    log::Printf("[NEGOTIATE] Refusing padding size %d (%s); keeping %d", padding, st.error().Message(),
                configured);
    padding = configured;
  }
  log::Printf("[NEGOTIATE] Using padding size: %d", padding);
  return padding;
}

void ShellPortSession::ReadSessionOptions() {
  control_records_ = true;
  auto req = ReadRequest();
  if (!req) {
    // Only a frame that never began means "no options"; one cut short, too long to be a frame or
    // unreadable may have held a command, so it is not taken for a request of an interactive shell.
    if (req.error().Is(ErrorKind::kTimeout) && !session_->HasBufferedInput()) {
      log::Printf("[NEGOTIATE] No session options from %s (%s)", ip_, req.error().Message());
      return;
    }
    options_refusal_ = "session options: " + req.error().Message();
  } else {
    const std::string_view text = AsText(*req);
    if (!channel::IsSessionMessage(text)) {
      crypto::Wipe(std::span<uint8_t>(*req));
      log::Printf("[NEGOTIATE] No session options from %s (the message after the padding request is not one)",
                  ip_);
      return;
    }
    auto parsed = channel::ParseSessionRequest(text);
    crypto::Wipe(std::span<uint8_t>(*req));
    if (parsed) {
      options_.term = parsed->term;
      options_.rows = parsed->rows;
      options_.cols = parsed->cols;
      options_.command = parsed->command;
      options_.pty = parsed->WantsPty();
      log::Printf("[NEGOTIATE] Session options: term=%s, window=%dx%d, pty=%s, command=%s",
                  options_.term.empty() ? "(default)" : options_.term, options_.rows, options_.cols,
                  options_.pty ? "yes" : "no", options_.command ? ClientText(*options_.command) : "(interactive)");
      return;
    }
    options_refusal_ = parsed.error().Message();
  }
  log::Printf("❌ Unusable session options from %s: %s", ip_, ClientText(options_refusal_));
}

void ShellPortSession::SendExit(int status) {
  // StartShell has lifted both deadlines, so this method sets its own; otherwise a client that
  // stopped reading or never closed could hold up the end of the session.
  conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  if (auto st = session_->WriteControl(channel::ControlType::kExit, channel::ExitBody(status)); !st) {
    log::Printf("⚠️  Could not send the exit status to %s: %s", ip_, st.error().Message());
    return;
  }
  // Half-close and wait briefly for the client's own close: closing with its input unread would reset
  // the connection and could take the exit record with it.
  (void)conn_->CloseWrite();
  conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
  uint8_t sink[4096];
  // Discards input until Read fails. The deadline is a fixed moment, so a client that keeps
  // sending cannot stretch the 2 s.
  while (conn_->Read(sink)) {
  }
}

ShellPortSession::State ShellPortSession::Negotiate() {
  log::Printf("📋 Negotiating protocol for %s", ip_);
  const std::string mode = NegotiateProtocol();
  session_->SetProtocolMode(mode);
  int64_t padding = NegotiatePadding();
  if (auto st = session_->SetPaddingSize(padding); !st) {
    log::Printf("[NEGOTIATE] Refusing padding size %d (%s)", padding, st.error().Message());
    padding = session_->PaddingSize();
  }
  if (key_agreement_) ReadSessionOptions();
  const std::string reply = hs::FormatNegotiationReply({mode, padding});
  log::Printf("[NEGOTIATE] Sending response: %s", Trim(reply));
  (void)session_->WriteEncrypted(reply);
  if (control_records_) session_->EnableControlRecords();
  log::Printf("📋 Negotiated: protocol=%s, padding=%d", mode, padding);
  if (!options_refusal_.empty()) {
    // Nothing runs: the client may have meant a command, and an interactive shell would take its input
    // as commands.
    (void)session_->WriteControl(channel::ControlType::kClose, AsBytes(channel::kCloseInvalidOptions));
    SendExit(255);
    return State::kDone;
  }
  return State::kShell;
}

ShellPortSession::State ShellPortSession::StartShell() {
  // The handshake is over: from here the shell's idle rules and each write's own deadline apply.
  conn_->SetReadDeadline({});
  conn_->SetWriteDeadline({});
  log::Printf("🚀 Starting %s shell for %s", ClientText(shell_), username_);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::string session_id =
      fmt::format("{:x}", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  auto end = std::make_shared<SessionEnd>(services_.audit, ip_, username_, session_id);
  auto counting = std::make_shared<channel::ByteCountingSession>(session_, end->bytes_in, end->bytes_out,
                                                                 session_->ProtocolMode(), control_records_);
  // From here a stopping server ends the session in order instead of closing it: writes to the client
  // get a last deadline (one that stopped reading holds nobody up), the shell is asked to stop and its
  // reads of the client fail; the shell ends its program and returns, and the client is told why.
  std::stop_source stop;
  auto stop_session = [stop, end, counting, session = session_]() mutable {
    session->LimitWrites(Clock::now() + kStopWriteGrace);
    stop.request_stop();
    counting->Close();
  };
  if (!services_.sessions.EnterShell(session_, std::move(stop_session), [end] { end->Write(); })) {
    log::Printf("🛑 Not starting a shell for %s (%s): the server is stopping", username_, ip_);
    return State::kDone;
  }
  services_.audit.LogSessionStart(ip_, username_, session_id, std::string(KeyAgreementLabel()),
                                  options_.command, account_ ? account_->account.name : std::string());

  end->start = Clock::now();
  if (services_.settings.debug)
    log::Printf("[DEBUG] Session mode before counting: %s", session_->ProtocolMode());

  shell::ShellContext ctx{
      .stream = *counting,
      .settings = services_.settings,
      .username = username_,
      .client_address = ip_,
      .local_address = conn_->LocalAddr(),
      .protocol_mode = session_->ProtocolMode(),
      .idle_timeout = std::chrono::minutes(services_.settings.server.idle_timeout_minutes),
      .timers = services_.timers,
      .options = options_,
      .account = account_ ? &*account_ : nullptr};
  ctx.stop = stop.get_token();
  auto sh = services_.shells.Make(shell_);
  // Login records are for terminal sessions, as other remote-shell servers keep them: a command or a
  // session on pipes (rsync, git, scripts) leaves none.
  if (login_ && options_.pty) {
    if (sh && sh->ReportsTerminal(options_)) {
      ctx.on_terminal = [this](const std::string& tty, pid_t pid) { login_->Record(tty, pid); };
    } else {
      login_->RecordWithoutTerminal();
    }
  }
  int status = 1;
  if (sh) {
    status = sh->Run(ctx);
  }
  if (control_records_) {
    if (stop.stop_requested())
      (void)session_->WriteControl(channel::ControlType::kClose, AsBytes(channel::kCloseServerShutdown));
    SendExit(status);
  }
  end->Write();
  return State::kDone;
}

void ShellPortSession::Finish() {
  login_.reset();  // the PAM session closes and the login record ends with the session
  if (session_) {
    services_.sessions.Untrack(ip_, session_);
    session_->Close();
  }
  conn_->Close();
}

}  // namespace nurv::server
