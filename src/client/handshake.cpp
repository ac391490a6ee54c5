#include "client/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/client_text.h"
#include "base/text.h"
#include "channel/handshake_messages.h"
#include "channel/key_agreement.h"
#include "crypto/secure_bytes.h"

namespace nurv::client {
namespace {

namespace handshake = channel::handshake;

constexpr std::string_view kLoginRefused = "login refused: the server closed the connection";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The peer hung up: an orderly end of stream, or a reset because our later frames were still unread
// when it closed.
bool IsHangUp(const Error& err) { return err.Is(ErrorKind::kEndOfStream) || err.Is(ErrorKind::kReset); }

// The hang-up before a whole mode line, or another failure to read it.
Error ModeLineReadError(const Error& err) {
  if (IsHangUp(err))
    return Error(
        "handshake: the server closed the connection without announcing its mode "
        "(no knock accepted for this address, or it expired)",
        ErrorKind::kEndOfStream);
  return Error::Wrap("handshake: failed to read the server mode", err);
}

// Reads the clear-text mode line, and nothing of the framed traffic after it: what has arrived is
// peeked at and only the bytes up to the line feed are taken (one look and one read when the line came
// in one piece). The mode announced, with the line's exact bytes (line feed included) in *raw.
Result<std::string> ReadModeLine(net::Conn& conn, std::string* raw) {
  std::string line;
  std::array<uint8_t, handshake::kMaxModeLine> buf;
  while (line.size() < handshake::kMaxModeLine) {
    auto room = std::span(buf).first(handshake::kMaxModeLine - line.size());
    auto n = conn.Peek(room);
    if (!n) return Fail(ModeLineReadError(n.error()));
    auto seen = room.first(*n);
    auto end = std::ranges::find(seen, uint8_t{'\n'});
    const bool whole = end != seen.end();
    auto taken = seen.first(static_cast<size_t>(end - seen.begin()) + (whole ? 1 : 0));
    if (auto st = conn.ReadFull(taken); !st) return Fail(ModeLineReadError(st.error()));
    line.append(reinterpret_cast<const char*>(taken.data()), taken.size());
    if (whole) {
      *raw = line;
      line.pop_back();
      return handshake::ParseModeLine(line);
    }
  }
  return Fail("handshake: the server's mode line is too long");
}

// Sends ClientHello, reads ServerHello within kKeyAgreementTimeout and puts the agreed keys in place.
// With the server's keys pinned in the credentials the agreement is signed, and the ServerHello's
// signatures are checked before anything else is sent.
Status AgreeKeys(net::Conn& conn, channel::EncryptedSession& session, std::string_view mode_line,
                 const Credentials& creds, const channel::ClientKeyAgreement* prepared,
                 net::Clock::time_point handshake_deadline) {
  const channel::KeyAgreementVersion version = KeyAgreementVersionFor(creds);
  Result<channel::ClientKeyAgreement> made;
  if (prepared == nullptr || prepared->version != version) {
    made = channel::StartClientKeyAgreement(version);
    if (!made) return Wrap("key agreement failed", made.error());
    prepared = &*made;
  }
  const channel::ClientKeyAgreement* client = prepared;
  const size_t hello_bytes = channel::ServerHelloBytes(version);
  if (auto st = conn.WriteAll(client->client_hello); !st)
    return Wrap("key agreement failed: cannot send ClientHello", st.error());
  // Within the bound of the whole handshake, ServerHello must come within 10 seconds.
  conn.SetReadDeadline(std::min(handshake_deadline, net::Clock::now() + channel::kKeyAgreementTimeout));
  Bytes server_hello(hello_bytes);
  size_t got = 0;
  while (got < server_hello.size()) {
    auto n = conn.Read(std::span(server_hello).subspan(got));
    if (!n) {
      if (IsHangUp(n.error()) && got == 0 && version == channel::KeyAgreementVersion::kSigned) {
        // No quiet fall-back to an agreement without the server's proof: that is what an impostor
        // would want.
        return Fail(
            Error("the server does not offer signed key agreement (it closed the connection after "
                  "ClientHello), so it cannot prove that it holds the server keys of the credential file; "
                  "nurv does not fall back to an unauthenticated agreement (a server of an earlier version "
                  "needs updating, or -compat for a server of the base protocol)",
                  ErrorKind::kEndOfStream));
      }
      if (IsHangUp(n.error()) && got == 0) {
        return Fail(
            Error("the server does not offer key agreement (it closed the connection after ClientHello); "
                  "use -compat for a server of the base protocol",
                  ErrorKind::kEndOfStream));
      }
      if (IsHangUp(n.error()))
        return Fail(fmt::format("key agreement failed: ServerHello cut short after {} of {} bytes", got,
                                hello_bytes));
      if (n.error().Is(ErrorKind::kTimeout))
        return Fail("key agreement failed: no ServerHello within 10 seconds");
      return Wrap("key agreement failed: cannot read ServerHello", n.error());
    }
    got += *n;
  }
  conn.SetReadDeadline(handshake_deadline);
  channel::PinnedServerKeys pinned;
  if (creds.PinsServerKeys()) pinned = {*creds.server_ed25519_public, *creds.server_dilithium5_public};
  auto keys = channel::FinishClientKeyAgreement(*client, mode_line, server_hello, creds.client_to_server_key,
                                                creds.server_to_client_key,
                                                creds.PinsServerKeys() ? &pinned : nullptr);
  if (!keys) return Wrap("key agreement failed", keys.error());
  // The session opens with the server-to-client key and seals with the client-to-server key.
  if (auto st = session.ReplaceKeys(keys->server_to_client, keys->client_to_server); !st)
    return Wrap("key agreement failed", st.error());
  return Ok();
}

}  // namespace

bool IsLoginRefused(const Error& err) { return err.Is(ErrorKind::kDenied) && err.Cause() == nullptr; }

bool IsServerNotProven(const Error& err) {
  return err.Cause() != nullptr && channel::IsServerProofFailure(*err.Cause()) && !IsLoginRefused(err);
}

channel::KeyAgreementVersion KeyAgreementVersionFor(const Credentials& creds) {
  return creds.PinsServerKeys() ? channel::KeyAgreementVersion::kSigned : channel::KeyAgreementVersion::kUnsigned;
}

Result<ProtocolChoice> ParseProtocolChoice(std::string_view text) {
  const std::string t = Lower(text);
  if (t == "hybrid") return ProtocolChoice::kHybrid;
  if (t == "pq-only") return ProtocolChoice::kPqOnly;
  return Fail("invalid protocol mode " + std::string(text) + " (hybrid or pq-only)");
}

Result<PaddingChoice> ParsePaddingChoice(std::string_view text) {
  if (text == "LEGACY" || Lower(text) == "legacy") return PaddingChoice{0};
  auto v = ParseDecimal(text, 0, channel::EncryptedSession::kMaxPaddingSize, PlusSign::kRefused);
  if (!v) return Fail("invalid padding " + std::string(text) + " (a size of 1 to 65536, 0 or LEGACY)");
  return PaddingChoice{*v};
}

std::string ProtocolRequest(ProtocolChoice choice) {
  return handshake::FormatProtocolRequest(choice == ProtocolChoice::kPqOnly);
}

std::string PaddingRequest(PaddingChoice choice) { return handshake::FormatPaddingRequest(choice.size); }

Result<std::shared_ptr<channel::EncryptedSession>> OpenClientSession(net::Conn& conn,
                                                                     const Credentials& creds) {
  // The session's first key opens what it reads and the second seals what it writes.
  auto s = channel::EncryptedSession::NewWithKeys(conn, creds.server_to_client_key.span(),
                                                  creds.client_to_server_key.span(), 0, "");
  if (!s) return Wrap("failed to create encrypted session", s.error());
  return s;
}

Result<HandshakeResult> RunHandshake(net::Conn& conn, channel::EncryptedSession& session,
                                     const HandshakeOptions& options) {
  const net::Clock::time_point deadline = net::Clock::now() + options.timeout;
  conn.SetDeadline(deadline);
  struct ClearDeadlines {
    net::Conn& c;
    ~ClearDeadlines() { c.SetDeadline({}); }
  } clear{conn};

  std::string mode_line;
  auto mode = ReadModeLine(conn, &mode_line);
  if (!mode) return Fail(mode.error());
  if (options.key_agreement != nullptr) {
    if (auto st = AgreeKeys(conn, session, mode_line, *options.key_agreement, options.prepared_key_agreement,
                            deadline);
        !st)
      return Fail(st.error());
  }

  // The server reads the four frames in order, so they go out together without waiting. The password
  // is sealed straight from the caller's buffer: no copy of it is made here, so none is left behind.
  const std::string_view password = options.password.empty() ? std::string_view(" ") : options.password;
  const std::string protocol = ProtocolRequest(options.protocol);
  const std::string padding = PaddingRequest(options.padding);
  // Every connection with key agreement carries control records, whether it sends options or not.
  const bool control = options.key_agreement != nullptr;
  std::optional<std::string> session_request = options.raw_session_message;
  if (!session_request && options.session) session_request = channel::FormatSessionRequest(*options.session);
  crypto::SecureBytes batch;
  std::vector<std::string_view> messages = {options.username, password, protocol, padding};
  if (control && session_request) messages.push_back(*session_request);
  for (std::string_view m : messages) {
    auto frame = session.Encrypt(AsBytes(m));
    if (!frame) return Wrap("handshake: failed to seal a message", frame.error());
    batch.append(*frame);
  }
  // Sending may fail when the server has already hung up; what it said (or did not) tells more.
  auto sent = conn.WriteAll(batch.span());

  auto auth = session.ReadEncrypted();
  if (!auth) {
    if (IsHangUp(auth.error()) || (!sent && IsHangUp(sent.error())))
      return Fail(Error(std::string(kLoginRefused), ErrorKind::kDenied));
    if (auth.error().Is(ErrorKind::kTimeout)) return Fail("handshake: timed out waiting for the login reply");
    if (options.key_agreement != nullptr && auth.error().Is(ErrorKind::kIntegrity))
      return Fail("key agreement failed: the server's first frame does not open under the agreed keys");
    return Wrap("handshake: failed to read the login reply", auth.error());
  }
  if (AsText(*auth) != handshake::kAuthSuccess) {
    const std::string_view text = AsText(*auth);
    if (text.starts_with(handshake::kAccountRefusedPrefix)) {
      // The user is known, but the server's local account for them may not log in now.
      std::string reason(text.substr(handshake::kAccountRefusedPrefix.size()));
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      return Fail("the server refused the account of this user (" + ClientText(reason) + ")");
    }
    return Fail("handshake: unexpected login reply from the server");
  }

  auto reply = session.ReadEncrypted();
  if (!reply) {
    if (reply.error().Is(ErrorKind::kTimeout))
      return Fail("handshake: timed out waiting for the negotiation reply");
    return Wrap("handshake: failed to read the negotiation reply", reply.error());
  }
  auto accepted = handshake::ParseNegotiationReply(AsText(*reply));
  if (!accepted) return Fail(accepted.error());
  if (auto st = session.SetPaddingSize(accepted->padding); !st)
    return Wrap("handshake: the server accepted an unusable padding", st.error());
  session.SetProtocolMode(accepted->protocol);
  if (control) session.EnableControlRecords();
  return HandshakeResult{.server_mode = *mode,
                         .accepted_protocol = std::move(accepted->protocol),
                         .accepted_padding = accepted->padding};
}

}  // namespace nurv::client
