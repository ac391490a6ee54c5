// The client's readers of the shell port's negotiation: ParseNegotiationReply (what the server sends
// after the login) and the option texts ParsePaddingChoice and ParseProtocolChoice. A reply that parses
// must parse the same when rebuilt from its values; an accepted padding request is a usable size.
#include <string>

#include "channel/encrypted_session.h"
#include "client/handshake.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  const std::string_view text = fuzz::AsText(data, size);

  if (auto reply = client::ParseNegotiationReply(text)) {
    NURV_FUZZ_CHECK(reply->accepted_protocol.find('\n') == std::string::npos, reply->accepted_protocol);
    // A value ending in a carriage return loses it when rebuilt into a line; nothing else may change.
    if (!reply->accepted_protocol.ends_with('\r')) {
      const std::string rebuilt = "PROTOCOL_ACCEPTED:" + reply->accepted_protocol +
                                  "\nPADDING_ACCEPTED:" + std::to_string(reply->accepted_padding) +
                                  "\nREADY_FOR_SHELL\n";
      auto again = client::ParseNegotiationReply(rebuilt);
      NURV_FUZZ_CHECK(again.has_value() && again->accepted_protocol == reply->accepted_protocol &&
                          again->accepted_padding == reply->accepted_padding,
                      rebuilt);
    }
  }

  if (auto padding = client::ParsePaddingChoice(text)) {
    NURV_FUZZ_CHECK(padding->size >= 0 && padding->size <= channel::EncryptedSession::kMaxPaddingSize,
                    std::to_string(padding->size));
    auto again = client::ParsePaddingChoice(client::PaddingRequest(*padding).substr(8));  // after "PADDING:"
    NURV_FUZZ_CHECK(again.has_value() && again->size == padding->size, client::PaddingRequest(*padding));
  }

  if (auto protocol = client::ParseProtocolChoice(text)) {
    const std::string request = client::ProtocolRequest(*protocol);
    NURV_FUZZ_CHECK(request == "PROTOCOL:PQ-HYBRID" || request == "PROTOCOL:PQ-ONLY", request);
  }
  return 0;
}
