/*
 * Runs typed bytes through a small state machine whose state outlives each call, so an escape
 * split between two inputs is still recognized.
 */
#include "client/escape.h"

namespace nurv::client {

const char kEscapeHelp[] =
    "~?\r\nSupported escape sequences:\r\n"
    " ~.   - terminate connection\r\n"
    " ~?   - this message\r\n"
    " ~~   - send the escape character by typing it twice\r\n"
    "(Note that escapes are only recognized immediately after newline.)\r\n";

namespace {
bool EndsLine(char c) { return c == '\r' || c == '\n'; }
}  // namespace

EscapeFilter::Output EscapeFilter::Feed(std::span<const uint8_t> input) {
  Output out;
  out.send.reserve(input.size());
  for (uint8_t byte : input) {
    const char c = static_cast<char>(byte);
    switch (state_) {
      case State::kAfterTilde:
        // Text gathered before the tilde stays in out.send; the tilde and the rest of the input
        // are dropped.
        if (c == '.') {
          out.leave = true;
          return out;
        }
        if (c == '?') {
          out.show += kEscapeHelp;
          state_ = State::kLineStart;
          continue;
        }
        // The tilde held back earlier goes out first, unless c is a tilde too: "~a" sends both
        // bytes, "~~" sends one. Either way the line has begun, so a further "~" is plain text.
        if (c != '~') out.send.push_back('~');
        out.send.push_back(c);
        state_ = EndsLine(c) ? State::kLineStart : State::kInLine;
        continue;
      case State::kLineStart:
        if (c == '~') {
          state_ = State::kAfterTilde;
          continue;
        }
        break;
      case State::kInLine:
        break;
    }
    out.send.push_back(c);
    state_ = EndsLine(c) ? State::kLineStart : State::kInLine;
  }
  return out;
}

}  // namespace nurv::client
