// Escapes typed on the local terminal, as ssh users know them: "~." at the start of a line leaves the
// session (the way out of a hung one), "~?" lists the escapes and "~~" sends one "~". A "~" followed
// by anything else is sent as typed. The start of the session counts as the start of a line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nurv::client {

class EscapeFilter {
 public:
  struct Output {
    std::string send;    // for the server
    std::string show;    // for the local terminal
    bool leave = false;  // "~." was typed: nothing after it is sent
  };
  Output Feed(std::span<const uint8_t> input);

 private:
  enum class State { kLineStart, kInLine, kAfterTilde };
  State state_ = State::kLineStart;
};

// What "~?" shows.
extern const char kEscapeHelp[];

}  // namespace nurv::client
