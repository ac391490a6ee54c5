#include "client/knock.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "crypto/random.h"
#include "crypto/secure_bytes.h"
#include "identity/knock_words.h"
#include "net/addr.h"
#include "net/dial_from.h"

namespace nurv::client {
namespace {

// Tested before each read, so it decides when reading stops, not the exact length: from 255 bytes,
// one more 64-byte read can bring the line to 319.
constexpr size_t kMaxReplyLine = 256;

// Reads the verdict: one line, or what arrives before the server closes.
Result<std::string> ReadReplyLine(net::Conn& conn) {
  std::string line;
  uint8_t buf[64];
  while (line.size() < kMaxReplyLine) {
    auto n = conn.Read(buf);
    if (!n) {
      // Bytes followed by a close count as a reply; a close with nothing received goes back as an
      // error, which KnockOn reports in its own words.
      if (n.error().Is(ErrorKind::kEndOfStream) && !line.empty()) break;
      return Fail(n.error());
    }
    line.append(reinterpret_cast<const char*>(buf), *n);
    if (line.find('\n') != std::string::npos) break;
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  return line;
}

}  // namespace

Result<KnockRequest> MakeKnockRequest(const Credentials& creds, const std::string& shell, KnockKind kind) {
  if (kind == KnockKind::kFresh && creds.CanKnockFresh()) {
    auto nonce = crypto::RandomBytes(16);
    if (!nonce) return Wrap("knock: no nonce", nonce.error());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return MakeFreshKnockRequest(creds, shell, HexEncode(*nonce), std::to_string(now.count()));
  }
  KnockRequest r;
  r.username = creds.username;
  r.user_index = creds.user_index;
  r.shell = shell;
  r.proofs = creds.knock_proofs;
  return r;
}

KnockRequest MakeFreshKnockRequest(const Credentials& creds, const std::string& shell, std::string nonce,
                                   std::string time) {
  KnockRequest r;
  r.username = creds.username;
  r.user_index = creds.user_index;
  r.shell = shell;
  // The proofs cover the shell as the SHELL: line carries it, or nothing without one.
  std::vector<identity::FreshKnockKey> keys(creds.knock_keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    Result<Bytes> raw = HexDecode(creds.knock_keys[i]);
    if (raw && raw->size() == keys[i].size()) std::copy(raw->begin(), raw->end(), keys[i].begin());
    if (raw) crypto::Wipe(*raw);
  }
  r.proofs = identity::FreshKnockProofs(keys, nonce, time, r.user_index, r.shell);
  for (auto& k : keys) crypto::Wipe(k);
  r.nonce = std::move(nonce);
  r.time = std::move(time);
  return r;
}

Result<KnockVerdict> KnockOn(net::Conn& conn, const KnockRequest& request,
                             std::chrono::milliseconds reply_timeout) {
  auto text = FormatKnock(request);
  if (!text) return Fail(text.error());
  // Sending and reading each get a full reply_timeout, so with the default of 60 s a call can take
  // about 120 s.
  conn.SetWriteDeadline(net::Clock::now() + reply_timeout);
  auto sent = conn.WriteAll(*text);
  // Wiped before the result is examined, so the text holding the proofs is cleared after a failed
  // write too.
  crypto::Wipe(*text);
  if (sent) sent = conn.CloseWrite();
  conn.SetWriteDeadline({});
  // A server that refuses a header line answers at once and closes, possibly before it has read all
  // of the request; its verdict is still worth reading when our write failed.
  conn.SetReadDeadline(net::Clock::now() + reply_timeout);
  auto line = ReadReplyLine(conn);
  conn.SetReadDeadline({});
  if (!line) {
    // When both directions failed, the send error is reported, being the earlier one.
    if (!sent) return Wrap("knock: failed to send", sent.error());
    if (line.error().Is(ErrorKind::kEndOfStream))
      return Fail("knock: the server closed the connection without a reply", ErrorKind::kEndOfStream);
    return Wrap("knock: failed to read the reply", line.error());
  }
  const std::string_view verdict = TrimSpace(*line);
  if (verdict == "Authorization successful") return KnockVerdict::kAuthorized;
  if (verdict == "Authorization failed") return KnockVerdict::kRefused;
  return Fail("knock: unexpected reply from the server");
}

Result<KnockVerdict> Knock(const Endpoint& endpoint, const KnockRequest& request,
                           std::chrono::milliseconds reply_timeout) {
  auto conn = net::DialFrom(endpoint.source, endpoint.host, endpoint.port, endpoint.connect_timeout);
  if (!conn) return Wrap("knock", conn.error());
  auto verdict = KnockOn(**conn, request, reply_timeout);
  (*conn)->Close();
  return verdict;
}

}  // namespace nurv::client
