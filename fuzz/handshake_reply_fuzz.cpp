// The readers of the shell port's negotiation: the negotiation reply (what the server sends after the
// login), the protocol and padding requests as the server reads them, and the client's option texts
// ParsePaddingChoice and ParseProtocolChoice. A reply that parses must parse the same when rebuilt from
// its values; an accepted padding choice is a usable size whose request the server reads back.
#include <string>

#include "channel/encrypted_session.h"
#include "channel/handshake_messages.h"
#include "client/handshake.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  const std::string_view text = fuzz::AsText(data, size);

  namespace hs = channel::handshake;
  if (auto reply = hs::ParseNegotiationReply(text)) {
    NURV_FUZZ_CHECK(reply->protocol.find('\n') == std::string::npos, reply->protocol);
    // A value ending in a carriage return loses it when rebuilt into a line; nothing else may change.
    if (!reply->protocol.ends_with('\r')) {
      const std::string rebuilt = hs::FormatNegotiationReply(*reply);
      auto again = hs::ParseNegotiationReply(rebuilt);
      NURV_FUZZ_CHECK(
          again.has_value() && again->protocol == reply->protocol && again->padding == reply->padding,
          rebuilt);
    }
  }
  // The server's lenient readers take anything; what they report must come from the message.
  const hs::ProtocolRequest proto = hs::ParseProtocolRequest(text);
  NURV_FUZZ_CHECK(
      proto.kind == hs::ProtocolRequest::Kind::kNone || proto.text.starts_with(hs::kProtocolPrefix),
      proto.text);
  const hs::PaddingRequest pad = hs::ParsePaddingRequest(text);
  NURV_FUZZ_CHECK(pad.kind == hs::PaddingRequest::Kind::kNone || pad.text.starts_with(hs::kPaddingPrefix),
                  pad.text);

  if (auto padding = client::ParsePaddingChoice(text)) {
    NURV_FUZZ_CHECK(padding->size >= 0 && padding->size <= channel::EncryptedSession::kMaxPaddingSize,
                    std::to_string(padding->size));
    const std::string request = client::PaddingRequest(*padding);
    auto again = client::ParsePaddingChoice(request.substr(hs::kPaddingPrefix.size()));
    NURV_FUZZ_CHECK(again.has_value() && again->size == padding->size, request);
    const hs::PaddingRequest read = hs::ParsePaddingRequest(request);
    NURV_FUZZ_CHECK(padding->size == 0
                        ? read.kind == hs::PaddingRequest::Kind::kLegacy
                        : read.kind == hs::PaddingRequest::Kind::kSize && read.size == padding->size,
                    request);
  }

  if (auto protocol = client::ParseProtocolChoice(text)) {
    const std::string request = client::ProtocolRequest(*protocol);
    NURV_FUZZ_CHECK(request == "PROTOCOL:PQ-HYBRID" || request == "PROTOCOL:PQ-ONLY", request);
    const auto want = *protocol == client::ProtocolChoice::kPqOnly ? hs::ProtocolRequest::Kind::kPqOnly
                                                                   : hs::ProtocolRequest::Kind::kHybrid;
    NURV_FUZZ_CHECK(hs::ParseProtocolRequest(request).kind == want, request);
  }
  return 0;
}
