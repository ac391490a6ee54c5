/*
 * Checks the text lines exchanged before the shell starts: the server's mode line, the client's
 * protocol and padding requests, and the server's reply. Request parsers sort odd spellings into
 * kinds instead of failing, while the reply parser refuses what it cannot read with a fixed error
 * text. Formatted text is also fed back to the parsers, so both directions have to change
 * together.
 */
#include "channel/handshake_messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace nurv::channel::handshake {
namespace {

TEST(HandshakeMessages, ModeLine) {
  EXPECT_EQ(FormatModeLine("NURV/2.0-PQ-HYBRID"), "SERVER_MODE:NURV/2.0-PQ-HYBRID\n");
  EXPECT_EQ(ParseModeLine("SERVER_MODE:NURV/2.0-PQ-ONLY").value(), "NURV/2.0-PQ-ONLY");
  // The trailing carriage return is cut, so a line that arrived with a CRLF ending still gives the
  // bare mode.
  EXPECT_EQ(ParseModeLine("SERVER_MODE:x\r").value(), "x");
  EXPECT_EQ(ParseModeLine("HELLO").error().Message(), "handshake: unexpected first line from the server");
}

TEST(HandshakeMessages, ProtocolRequestsAsTheServerReadsThem) {
  using K = ProtocolRequest::Kind;
  // The prefix is case-sensitive but the value is not: protocol:PQ-ONLY is no request at all,
  // while PROTOCOL:pq-only is one. An empty or unrecognised value gives kUnknown, which keeps it
  // apart from messages of another type.
  const struct {
    std::string_view message;
    K kind;
  } cases[] = {
      {"PROTOCOL:PQ-ONLY", K::kPqOnly},
      {" PROTOCOL:pq-only\n", K::kPqOnly},
      {"PROTOCOL:PQ-HYBRID", K::kHybrid},
      {"PROTOCOL:x-hybrid-y", K::kHybrid},
      {"PROTOCOL:PQ-ONLY PQ-HYBRID", K::kPqOnly},  // PQ-ONLY wins
      {"PROTOCOL:classic", K::kUnknown},
      {"PROTOCOL:", K::kUnknown},
      {"protocol:PQ-ONLY", K::kNone},
      {"PADDING:100", K::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(ParseProtocolRequest(c.message).kind, c.kind);
  }
  EXPECT_EQ(ParseProtocolRequest(FormatProtocolRequest(true)).kind, K::kPqOnly);
  EXPECT_EQ(ParseProtocolRequest(FormatProtocolRequest(false)).kind, K::kHybrid);
  EXPECT_EQ(ParseProtocolRequest(" PROTOCOL:abc ").rest, "abc");
}

TEST(HandshakeMessages, PaddingRequestsAsTheServerReadsThem) {
  using K = PaddingRequest::Kind;
  // Legacy is matched as text, not as a number: 0 is legacy, but 00 is a size of 0. Reading stops
  // at the first non-digit, so " 64x" gives 64, and a negative size is handed on as it is.
  const struct {
    std::string_view message;
    K kind;
    int64_t size;
  } cases[] = {
      {"PADDING:LEGACY", K::kLegacy, 0}, {"PADDING:0", K::kLegacy, 0},
      {"PADDING:100", K::kSize, 100},    {"PADDING: 64x", K::kSize, 64},
      {"PADDING:-16", K::kSize, -16},    {"PADDING:legacy", K::kUnreadable, 0},
      {"PADDING:", K::kUnreadable, 0},   {"PADDING:00", K::kSize, 0},
      {"padding:100", K::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    const PaddingRequest r = ParsePaddingRequest(c.message);
    EXPECT_EQ(r.kind, c.kind);
    // For the other kinds the size column is only filler.
    if (c.kind == K::kSize) {
      EXPECT_EQ(r.size, c.size);
    }
  }
  EXPECT_EQ(FormatPaddingRequest(0), "PADDING:LEGACY");
  EXPECT_EQ(FormatPaddingRequest(100), "PADDING:100");
}

TEST(HandshakeMessages, ScanIntReadsLikeScanf) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Blanks and tabs before the number are skipped, and both ends of the 64-bit range are readable;
  // one past the maximum gives no value instead of wrapping or clamping.
  const struct {
    std::string_view text;
    std::optional<int64_t> value;
  } cases[] = {
      {"42", 42},
      {"  \t42abc", 42},
      {"+7", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"\n42", std::nullopt},  // a line break before the number
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ScanInt(c.text), c.value);
  }
}

TEST(HandshakeMessages, NegotiationReplyRoundTripAndRefusals) {
  const std::string text = FormatNegotiationReply({"NURV/2.0-PQ-HYBRID", 112});
  EXPECT_EQ(text, "PROTOCOL_ACCEPTED:NURV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:112\nREADY_FOR_SHELL\n");
  auto r = ParseNegotiationReply(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, "NURV/2.0-PQ-HYBRID");
  EXPECT_EQ(r->padding, 112);
  // The three lines may come in a different order and with CRLF endings.
  EXPECT_EQ(
      ParseNegotiationReply("READY_FOR_SHELL\r\nPADDING_ACCEPTED:0\r\nPROTOCOL_ACCEPTED:m\r\n")->protocol,
      "m");
  // The padding value is read more strictly than by ScanInt: the blank in " 1" is enough to refuse
  // it.
  const struct {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {"PROTOCOL_ACCEPTED:X\nPADDING_ACCEPTED:112\n",
       "handshake: unexpected negotiation reply from the server"},
      {"PROTOCOL_ACCEPTED:X\nPADDING_ACCEPTED:abc\nREADY_FOR_SHELL\n",
       "handshake: malformed PADDING_ACCEPTED value"},
      {"PROTOCOL_ACCEPTED:X\nPADDING_ACCEPTED: 1\nREADY_FOR_SHELL\n",
       "handshake: malformed PADDING_ACCEPTED value"},
      {"", "handshake: unexpected negotiation reply from the server"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.text));
    auto e = ParseNegotiationReply(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace nurv::channel::handshake
