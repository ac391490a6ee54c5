/*
 * Builds and parses the plain-text lines that open a shell-port connection. The functions share no
 * state, so the order of calls comes from the protocol, not from this code. Requests are parsed
 * into a kind plus the trimmed text, and unusable input becomes a kind rather than an error; the
 * mode line and the negotiation reply instead fail with an error. Padding sizes in requests go
 * through the lenient ScanInt, those in replies through the strict ParseDecimal.
 */
#include "channel/handshake_messages.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/text.h"

namespace nurv::channel::handshake {
namespace {

constexpr std::string_view kProtocolAccepted = "PROTOCOL_ACCEPTED:";
constexpr std::string_view kPaddingAccepted = "PADDING_ACCEPTED:";
constexpr std::string_view kReadyForShell = "READY_FOR_SHELL";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string FormatModeLine(std::string_view mode) { return fmt::format("{}{}\n", kModePrefix, mode); }

Result<std::string> ParseModeLine(std::string_view line) {
  // Only one "\r" is dropped, and the mode after the prefix is returned unchecked, so it may be
  // empty.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kModePrefix)) return Fail("handshake: unexpected first line from the server");
  return std::string(line.substr(kModePrefix.size()));
}

std::string FormatProtocolRequest(bool pq_only) {
  return fmt::format("{}{}", kProtocolPrefix, pq_only ? "PQ-ONLY" : "PQ-HYBRID");
}

ProtocolRequest ParseProtocolRequest(std::string_view message) {
  ProtocolRequest r;
  r.text = std::string(TrimSpace(message));
  if (!r.text.starts_with(kProtocolPrefix)) return r;
  r.rest = r.text.substr(kProtocolPrefix.size());
  // This test comes first, so a request naming both modes counts as PQ-only. Matching is
  // case-sensitive: "Hybrid" ends up as kUnknown.
  if (Contains(r.rest, "PQ-ONLY") || Contains(r.rest, "pq-only")) {
    r.kind = ProtocolRequest::Kind::kPqOnly;
  } else if (Contains(r.rest, "PQ-HYBRID") || Contains(r.rest, "hybrid")) {
    r.kind = ProtocolRequest::Kind::kHybrid;
  } else {
    r.kind = ProtocolRequest::Kind::kUnknown;
  }
  return r;
}

std::string FormatPaddingRequest(int64_t size) {
  if (size == 0) return fmt::format("{}LEGACY", kPaddingPrefix);
  return fmt::format("{}{}", kPaddingPrefix, size);
}

PaddingRequest ParsePaddingRequest(std::string_view message) {
  PaddingRequest r;
  r.text = std::string(TrimSpace(message));
  if (!r.text.starts_with(kPaddingPrefix)) return r;
  // A view into r.text, so r.text must stay unchanged while it is in use. Only exact matches give
  // kLegacy: "PADDING: 0" keeps its inner blank, goes through ScanInt and yields kSize with size
  // 0.
  const std::string_view rest = std::string_view(r.text).substr(kPaddingPrefix.size());
  if (rest == "0" || rest == "LEGACY") {
    r.kind = PaddingRequest::Kind::kLegacy;
  } else if (auto v = ScanInt(rest)) {
    r.kind = PaddingRequest::Kind::kSize;
    r.size = *v;
  } else {
    r.kind = PaddingRequest::Kind::kUnreadable;
  }
  return r;
}

std::string FormatNegotiationReply(const NegotiationReply& reply) {
  return fmt::format("{}{}\n{}{}\n{}\n", kProtocolAccepted, reply.protocol, kPaddingAccepted, reply.padding,
                     kReadyForShell);
}

Result<NegotiationReply> ParseNegotiationReply(std::string_view text) {
  NegotiationReply r;
  bool have_proto = false, have_pad = false, ready = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a line break nl is npos and substr takes all that is left, so an unterminated last
    // line is still parsed. If a line is repeated, the last value wins.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kProtocolAccepted)) {
      r.protocol = std::string(line.substr(kProtocolAccepted.size()));
      have_proto = true;
    } else if (line.starts_with(kPaddingAccepted)) {
      // The full 64-bit range is let through, negative values included; checking the size is left
      // to the caller.
      auto v = ParseDecimal(line.substr(kPaddingAccepted.size()), std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), PlusSign::kRefused);
      if (!v) return Fail("handshake: malformed PADDING_ACCEPTED value");
      r.padding = *v;
      have_pad = true;
    } else if (line == kReadyForShell) {
      ready = true;
    }
  }
  if (!have_proto || !have_pad || !ready)
    return Fail("handshake: unexpected negotiation reply from the server");
  return r;
}

std::optional<int64_t> ScanInt(std::string_view s) {
  std::string_view rest = TrimSpace(s);
  if (rest.empty()) return std::nullopt;
  // Relies on TrimSpace returning a view into s: the distance between the two starts is the length
  // of the leading blanks, 2 for "  42".
  std::string_view lead = s.substr(0, static_cast<size_t>(rest.data() - s.data()));
  if (lead.find('\n') != std::string_view::npos) return std::nullopt;
  s.remove_prefix(lead.size());
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Negative numbers reach one further than positive ones: 9223372036854775808 passes only with a
  // minus sign. That magnitude does not fit int64_t before negation, so the next line returns the
  // minimum directly.
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace nurv::channel::handshake
