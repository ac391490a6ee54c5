/*
 * Translates between the text of a knock and a KnockMessage. ClassifyKnockLine sorts a line by its
 * prefix and AddKnockLine stores its value; the connection handler calls the pair as lines arrive,
 * while ParseKnock runs it over a complete text. FormatKnock works the other way and asks
 * ClassifyKnockLine whether each proof would be read back as a proof. A KnockLine holds views into
 * the caller's text, which must stay alive until AddKnockLine has copied the value.
 */
#include "access/knock_message.h"

#include <fmt/format.h>

#include "access/validation.h"
#include "base/text.h"
#include "crypto/secure_bytes.h"

namespace nurv::access {
namespace {

bool HasControl(std::string_view s) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters, so UTF-8 names would be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

KnockMessage::~KnockMessage() {
  // Taken by reference, so that the stored strings are wiped and not copies of them.
  for (auto& p : proofs) crypto::Wipe(p);
}

KnockLine ClassifyKnockLine(std::string_view line) {
  KnockLine out;
  out.text = TrimSpace(line);
  const auto header = [&](KnockLine::Kind kind, std::string_view prefix) {
    out.kind = kind;
    out.value = out.text.substr(prefix.size());
    return out;
  };
  if (out.text.empty()) return out;
  // No prefix begins with another ("USER:" and "USER-INDEX:" part at the fifth character), so the
  // order of these tests does not matter. The match is case-sensitive: "user:bob" is taken for a
  // proof.
  if (out.text.starts_with(kUserPrefix)) return header(KnockLine::Kind::kUser, kUserPrefix);
  if (out.text.starts_with(kUserIndexPrefix)) return header(KnockLine::Kind::kUserIndex, kUserIndexPrefix);
  if (out.text.starts_with(kShellPrefix)) return header(KnockLine::Kind::kShell, kShellPrefix);
  if (out.text.starts_with(kNoncePrefix)) return header(KnockLine::Kind::kNonce, kNoncePrefix);
  if (out.text.starts_with(kTimePrefix)) return header(KnockLine::Kind::kTime, kTimePrefix);
  out.kind = KnockLine::Kind::kProof;
  out.value = out.text;
  return out;
}

Status AddKnockLine(KnockMessage& message, const KnockLine& line) {
  switch (line.kind) {
    case KnockLine::Kind::kBlank:
      return Ok();
    case KnockLine::Kind::kUser:
      // Validated before it is stored, so a refused name leaves the message as it was.
      if (auto st = ValidateUsername(line.value); !st) return st;
      message.username = std::string(line.value);
      return Ok();
    case KnockLine::Kind::kUserIndex: {
      auto value = ParseDecimal(line.value);
      // The range is checked on the parsed value before the cast to int, so a huge number cannot
      // wrap into a valid index.
      if (!value || *value < kMinUserIndex || *value > kMaxUserIndex) return Fail("invalid user index");
      message.user_index = static_cast<int>(*value);
      return Ok();
    }
    case KnockLine::Kind::kShell:
      message.shell = std::string(line.value);
      return Ok();
    case KnockLine::Kind::kNonce:
      message.nonce = std::string(line.value);
      return Ok();
    case KnockLine::Kind::kTime:
      message.time = std::string(line.value);
      return Ok();
    case KnockLine::Kind::kProof:
      message.proofs.emplace_back(line.value);
      return Ok();
  }
  return Ok();
}

Result<KnockMessage> ParseKnock(std::string_view text) {
  KnockMessage message;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a line feed the line above took all the rest, and the empty view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto st = AddKnockLine(message, ClassifyKnockLine(line)); !st) return Fail(st.error());
  }
  if (message.username.empty()) return Fail("no username provided");
  if (message.user_index == 0) return Fail("no user index provided");
  return message;
}

Result<std::string> FormatKnock(const KnockMessage& message) {
  if (message.username.empty()) return Fail("knock: username is empty");
  if (HasControl(message.username)) return Fail("knock: username contains a control character");
  if (HasControl(message.shell)) return Fail("knock: shell name contains a control character");
  if (message.user_index < kMinUserIndex || message.user_index > kMaxUserIndex)
    return Fail(fmt::format("knock: user index {} is not between 1 and 999", message.user_index));
  for (const auto& p : message.proofs) {
    // A proof such as "TIME:5" would be read back as a header, so it is refused here.
    if (p.empty() || HasControl(p) || TrimSpace(p) != p ||
        ClassifyKnockLine(p).kind != KnockLine::Kind::kProof)
      return Fail("knock: malformed knock proof");
  }
  // After this check a message with a nonce also has a time, which the code that writes both
  // relies on.
  if (message.nonce.has_value() != message.time.has_value())
    return Fail("knock: a fresh knock needs both nonce and time");
  if (HasControl(message.nonce.value_or("")) || HasControl(message.time.value_or("")))
    return Fail("knock: malformed nonce or time");
  std::string out;
  out += fmt::format("{}{}\n", kUserPrefix, message.username);
  out += fmt::format("{}{}\n", kUserIndexPrefix, message.user_index);
  if (!message.shell.empty()) out += fmt::format("{}{}\n", kShellPrefix, message.shell);
  if (message.nonce)
    out += fmt::format("{}{}\n{}{}\n", kNoncePrefix, *message.nonce, kTimePrefix, *message.time);
  for (const auto& p : message.proofs) {
    out += p;
    out += '\n';
  }
  return out;
}

}  // namespace nurv::access
