/*
 * Runs an EscapeFilter over typed input and checks what it passes on to the server, what it shows
 * the user and whether it asks to leave. Each case takes a fresh filter, which begins as if at the
 * start of a line, and feeds it the reads in order, since the filter carries its state from one
 * read to the next.
 */
#include "client/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nurv::client {
namespace {

// The span points into s and copies nothing, so s must outlive the use of the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(EscapeFilter, OnlyAtTheStartOfALine) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // one Feed each: an escape may be split across reads
    std::string sent;
    std::string shown;
    bool leave;
  } cases[] = {
      {"plain text passes", {"ls -l\r"}, "ls -l\r", "", false},
      {"leave at session start", {"~."}, "", "", true},
      {"leave after Enter, the rest is dropped", {"ls\r~.more"}, "ls\r", "", true},
      {"leave split across reads", {"x\n~", "."}, "x\n", "", true},
      {"tilde inside a line is text", {"a~.b"}, "a~.b", "", false},
      {"double tilde sends one", {"~~.\r"}, "~.\r", "", false},
      {"other letter sends both", {"~x~"}, "~x~", "", false},
      {"tilde then Enter keeps the line start", {"~\r~."}, "~\r", "", true},
      {"help, then still at line start", {"~?~."}, "", kEscapeHelp, true},
      {"a paste keeps every byte",
       {std::string(5000, 'y') + "\n~~\n"},
       std::string(5000, 'y') + "\n~\n",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EscapeFilter f;
    std::string sent, shown;
    bool leave = false;
    for (const auto& r : c.reads) {
      auto out = f.Feed(Bytes(r));
      // Joined over the reads: a case fixes the total, not which Feed call returned which byte.
      sent += out.send;
      shown += out.show;
      leave = leave || out.leave;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(leave, c.leave);
  }
}

}  // namespace
}  // namespace nurv::client
