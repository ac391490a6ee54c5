// The shell port: the clear-text mode line, the username and password step and the protocol and
// padding negotiation inside message frames, then the shell the knock named.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "access/knock_handler.h"
#include "base/log.h"
#include "channel/byte_counting_session.h"
#include "identity/orvi_identity.h"
#include "identity/session_keys.h"
#include "net/addr.h"
#include "server/server.h"

namespace nurv::server {
namespace {

using Clock = std::chrono::steady_clock;

// Surrounding white space, ASCII and Unicode, off.
std::string Trim(std::string_view s) { return std::string(access::TrimSpace(s)); }

// Reads a decimal integer the way a scanf("%d") would: leading blanks (white space other than a line
// break) skipped, optional sign, digits up to the first other character. Nothing read, a line break
// before the number, or a number beyond 64 bits gives no value.
std::optional<int64_t> ScanInt(std::string_view s) {
  // Trimming is used only to find where the blanks end. The subtraction below relies on the result
  // being a view into s, and an empty one returns before that.
  std::string_view rest = access::TrimSpace(s);
  if (rest.empty()) return std::nullopt;
  std::string_view lead = s.substr(0, static_cast<size_t>(rest.data() - s.data()));
  // A line break among the leading blanks ends the input for scanf, so "\n5" gives no value while
  // " 5" gives 5.
  if (lead.find('\n') != std::string_view::npos) return std::nullopt;
  s.remove_prefix(lead.size());
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Counts the digits, so "12x" reads as 12 and the rest is ignored.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  // The lowest value is returned directly, because its magnitude does not fit in int64_t and could
  // not be negated there.
  if (neg) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

// Repeats the derivation from the mnemonic and the index on each call. authenticateUser compares
// the client's name with this result.
Result<std::string> Server::deriveUsernameFromIndex(int user_index) {
  // The words are the mnemonic split once at start; no copy of them is made per connection.
  const std::vector<std::string>& words = mnemonic_words_;
  if (words.empty()) return Fail("server mnemonic not available");
  auto id = identity::DeriveIdentityFromMnemonic(words, user_index);
  if (!id) return Wrap("failed to derive identity", id.error());
  return id->UserIdentity;
}

Result<Server::SessionKeys> Server::deriveSessionKeys(int user_index) {
  // The words are the mnemonic split once at start; no copy of them is made per connection.
  const std::vector<std::string>& words = mnemonic_words_;
  if (words.empty()) return Fail("server mnemonic not available");
  // Joins both directions into one buffer so that the cache holds a single value per user index.
  // The order, client to server first, has to match the split below.
  auto derive = [&]() -> Result<crypto::SecureBytes> {
    auto keys = identity::DeriveSessionKeys(words, server_index_, user_index);
    if (!keys) return Fail(keys.error());
    crypto::SecureBytes both(keys->client_to_server.span());
    both.append(keys->server_to_client.span());
    return both;
  };
  auto key = key_cache_.Get(user_index, derive);
  if (!key) return Fail(key.error());
  log::Printf("[KEYS] Derived session keys for user index %d", user_index);
  SessionKeys out;
  // Bytes 0 to 31 are the client-to-server key and 32 to 63 the server-to-client key. A change of
  // key length or order has to be made here and in the lambda together.
  out.client_to_server = crypto::SecureBytes(key->span().subspan(0, 32));
  out.server_to_client = crypto::SecureBytes(key->span().subspan(32, 32));
  return out;
}

// Runs one connection from accept to close: look up what the knock authorised for this address,
// derive the keys, build the encrypted session, serve it and take it down. It blocks for as long
// as the shell runs.
void Server::handleSSHConnection(std::shared_ptr<net::Conn> conn) {
  const std::string ip = net::ExtractClientIP(conn->RemoteAddr());
  log::Printf("✅ SSH connection accepted from %s", ip);
  // The handshake sends small frames back to back and the shells send keystroke echoes: without
  // no-delay each would wait for the peer's delayed acknowledgement (about 40 ms).
  (void)conn->SetNoDelay(true);
  // Each way out goes through this exactly once. A path that skipped it would leave the wait group
  // waiting for this connection, and a second call would count it down twice.
  auto finish = [&] {
    conn->Close();
    wg_.Done();
  };
  auto [user_index, shell] = authorizations_.getUserDataForIP(ip);
  // Index 0 stands for no entry, so a usable user index is never 0 here.
  if (user_index == 0) {
    log::Printf("❌ No user data found for %s - knock may have expired", ip);
    return finish();
  }
  log::Printf("🔐 Deriving session keys for user index %d", user_index);
  auto keys = deriveSessionKeys(user_index);
  if (!keys) {
    log::Printf("❌ Failed to derive session keys: %s", keys.error().Message());
    return finish();
  }
  auto created = channel::EncryptedSession::NewWithKeys(*conn, keys->client_to_server, keys->server_to_client,
                                                        0, settings_->encryption.protocol_version);
  if (!created) {
    log::Printf("❌ Failed to create encrypted session: %s", created.error().Message());
    return finish();
  }
  std::shared_ptr<channel::EncryptedSession> session = std::move(*created);
  // Cleared as soon as the session exists rather than at return, which may come only after a long
  // shell session.
  keys->client_to_server.clear();
  keys->server_to_client.clear();
  session_mgr_->Add(ip, session);

  // A lambda, so that its early returns still reach the untracking and teardown below.
  auto serve = [&] {
    std::string mode_line = fmt::format("SERVER_MODE:{}\n", settings_->encryption.protocol_version);
    // The log text drops the final line break, which the client does receive as the end of the
    // line.
    log::Printf("📤 Sending server mode: %s", mode_line.substr(0, mode_line.size() - 1));
    if (auto st = conn->WriteAll(mode_line); !st) {
      log::Printf("❌ Failed to send mode: %s", st.error().Message());
      return;
    }
    log::Printf("🔐 Authenticating user for %s", ip);
    auto username = authenticateUser(*session, ip, user_index);
    if (!username) {
      log::Printf("❌ Authentication failed for %s: %s", ip, username.error().Message());
      return;
    }
    log::Printf("✅ User %s authenticated successfully", *username);
    log::Printf("📋 Negotiating protocol for %s", ip);
    (void)negotiateProtocol(*session);
    log::Printf("🚀 Starting %s shell for %s", shell, *username);
    startShell(session, *conn, *username, ip, shell);
  };
  // A session made while shutdown is under way is not served (its close would come too late).
  if (trackSession(session)) {
    // Untracking follows on success and on failure alike, because serve reports its errors itself
    // and returns nothing.
    serve();
    untrackSession(session);
  }

  // The session was built on *conn, so it leaves the manager and is closed before finish closes
  // the connection under it.
  session_mgr_->Remove(ip);
  session->Close();
  finish();
}

// Expects the username and password as two separate frames, in that order. Each failure is written
// to the audit log with its own reason before the error is returned.
Result<std::string> Server::authenticateUser(channel::EncryptedSession& session, const std::string& ip,
                                             int user_index) {
  log::Printf("[AUTH] Reading username from %s", ip);
  auto name_msg = session.ReadEncrypted();
  if (!name_msg) {
    // No name has arrived yet, so the entry carries a placeholder.
    audit_->LogAuthAttempt(ip, "unknown", false, "username_read_failed");
    return Wrap("failed to read username", name_msg.error());
  }
  // Trimmed because a client may send the line break along with the name, which would spoil the
  // exact comparison below.
  std::string username = Trim(AsText(*name_msg));
  log::Printf("[AUTH] Received username: %s", username);
  auto password = session.ReadEncrypted();
  if (!password) {
    audit_->LogAuthAttempt(ip, username, false, "password_read_failed");
    return Wrap("failed to read password", password.error());
  }
  crypto::Wipe(std::span<uint8_t>(*password));
  // The expected name comes from the index the knock was given, not from anything sent on this
  // connection, so a client cannot pick another user by name.
  auto expected = deriveUsernameFromIndex(user_index);
  if (!expected) {
    log::Printf("[AUTH] Failed to derive expected username: %s", expected.error().Message());
    audit_->LogAuthAttempt(ip, username, false, "derivation_failed");
    return Wrap("failed to derive username", expected.error());
  }
  log::Printf("[AUTH] Expected username: %s", *expected);
  if (username != *expected) {
    log::Printf("[AUTH] Username mismatch: got %s, expected %s", username, *expected);
    audit_->LogAuthAttempt(ip, username, false, "username_mismatch");
    return Fail("username mismatch");
  }
  log::Printf("[AUTH] Sending authentication success to %s", ip);
  (void)session.WriteEncrypted("Authentication successful!\n");
  audit_->LogAuthAttempt(ip, username, true, "success");
  log::Printf("✅ User %s authenticated from %s (via knock)", username, ip);
  return username;
}

// Reads up to two optional requests, protocol first and then padding. A request that is missing,
// late or unrecognised leaves the configured value in place, and the function still replies and
// returns Ok.
Status Server::negotiateProtocol(channel::EncryptedSession& session) {
  // The wait is negotiation_timeout_, applied to each read separately. The deadline is reset
  // afterwards, or it would later cut off the shell's reads.
  auto read_within_2s = [&]() {
    session.SetReadDeadline(Clock::now() + negotiation_timeout_);
    auto r = session.ReadEncrypted();
    session.SetReadDeadline({});
    return r;
  };

  std::string mode = settings_->encryption.protocol_version;
  if (auto req = read_within_2s()) {
    std::string text = Trim(AsText(*req));
    log::Printf("[NEGOTIATE] Received protocol request: %s", text);
    if (text.starts_with("PROTOCOL:")) {
      // 9 is the length of "PROTOCOL:".
      std::string rest = text.substr(9);
      // Searched for anywhere in the text, and before the hybrid names, so a request that names
      // both gets PQ-ONLY.
      if (rest.find("PQ-ONLY") != std::string::npos || rest.find("pq-only") != std::string::npos) {
        log::Line("[NEGOTIATE] Client requested PQ-ONLY mode");
        mode = "NURV/2.0-PQ-ONLY";
      } else if (rest.find("PQ-HYBRID") != std::string::npos || rest.find("hybrid") != std::string::npos) {
        log::Line("[NEGOTIATE] Client requested HYBRID mode");
        mode = "NURV/2.0-PQ-HYBRID";
      } else {
        log::Printf("[NEGOTIATE] Unknown mode %s, using default", rest);
      }
    }
  }
  // Set even when no request came, so the session and the reply below carry the same mode.
  session.SetProtocolMode(mode);

  int64_t padding = settings_->encryption.padding_size_bytes;
  // A frame without the "PADDING:" prefix is still consumed here and is not passed on to the
  // shell.
  if (auto req = read_within_2s()) {
    std::string text = Trim(AsText(*req));
    log::Printf("[NEGOTIATE] Received padding request: %s", text);
    if (text.starts_with("PADDING:")) {
      std::string rest = text.substr(8);
      if (rest == "0" || rest == "LEGACY") {
        padding = 0;
        log::Line("[NEGOTIATE] Using LEGACY mode (no padding)");
      } else {
        // Text without a leading number, such as "abc", gives no value and leaves padding at the
        // configured size.
        if (auto v = ScanInt(rest)) {
          int64_t value = *v;
          // Rounds up to the next multiple of 16: for 100 the remainder is 4, so 12 is added and
          // the size becomes 112. 64 is already a multiple and stays, and zero or negative values
          // skip this step.
          if (value > 0 && value % 16 != 0) {
            // Rounded in unsigned arithmetic so that a value near the top of the range cannot overflow;
            // one that no longer fits is refused below as it stands.
            uint64_t rounded = static_cast<uint64_t>(value) + (16 - static_cast<uint64_t>(value % 16));
            log::Printf("[NEGOTIATE] Padding size %d rounded to %s for encryption alignment", value,
                        std::to_string(rounded));
            if (rounded <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
              value = static_cast<int64_t>(rounded);
          }
          padding = value;
        }
        // A size no chunk can have (beyond 16..65536, or negative) keeps the configured default.
        if (auto st = channel::EncryptedSession::CheckPaddingSize(padding); !st) {
          log::Printf("[NEGOTIATE] Refusing padding size %d (%s); keeping %d", padding, st.error().Message(),
                      settings_->encryption.padding_size_bytes);
          padding = settings_->encryption.padding_size_bytes;
        }
        log::Printf("[NEGOTIATE] Using padding size: %d", padding);
      }
    }
  }
  // The last check, which also covers the configured default and the 0 of legacy mode. On refusal
  // the session keeps its size, and that size is read back so the reply states what is in force.
  if (auto st = session.SetPaddingSize(padding); !st) {
    log::Printf("[NEGOTIATE] Refusing padding size %d (%s)", padding, st.error().Message());
    padding = session.PaddingSize();
  }

  // One frame with three lines, built from the final values, so the client sees what was chosen
  // even where it differs from its request.
  std::string reply =
      fmt::format("PROTOCOL_ACCEPTED:{}\nPADDING_ACCEPTED:{}\nREADY_FOR_SHELL\n", mode, padding);
  log::Printf("[NEGOTIATE] Sending response: %s", Trim(reply));
  (void)session.WriteEncrypted(reply);
  log::Printf("📋 Negotiated: protocol=%s, padding=%d", mode, padding);
  return Ok();
}

void Server::startShell(std::shared_ptr<channel::EncryptedSession> session, net::Conn& conn,
                        const std::string& username, const std::string& ip, const std::string& shell) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The wall-clock time in nanoseconds, written in hexadecimal; a count of 255 would read "ff".
  std::string session_id =
      fmt::format("{:x}", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Set before the start entry is logged, so the audit logger already holds the ID by then.
  audit_->SetSessionID(session_id);
  audit_->LogSessionStart(ip, username, session_id);

  // A steady clock, so the logged duration is not changed by adjustments of the system time.
  auto start = Clock::now();
  // These live on this stack frame and the counting session is given them to update, so the shell
  // must not use the stream after Run returns.
  std::atomic<uint64_t> bytes_in{0}, bytes_out{0};
  auto counting =
      std::make_shared<channel::ByteCountingSession>(session, bytes_in, bytes_out, session->ProtocolMode());
  if (settings_->debug) log::Printf("[DEBUG] Session mode before counting: %s", session->ProtocolMode());

  shell::ShellContext ctx{.stream = *counting,
                          .settings = *settings_,
                          .username = username,
                          .client_address = ip,
                          .local_address = conn.LocalAddr(),
                          .protocol_mode = session->ProtocolMode(),
                          .idle_timeout = std::chrono::minutes(settings_->server.idle_timeout_minutes),
                          .timers = net::TimerQueue::Shared(),
                          .options = {}};
  // When the name yields no shell nothing runs, but the end entry is still logged, so it pairs
  // with the start entry.
  if (auto sh = shells_.Make(shell)) (void)sh->Run(ctx);
  // The counters are read after Run has returned, so they hold the totals of the whole shell
  // session.
  audit_->LogSessionEnd(ip, username, session_id, Clock::now() - start, static_cast<int64_t>(bytes_in.load()),
                        static_cast<int64_t>(bytes_out.load()));
}

}  // namespace nurv::server
