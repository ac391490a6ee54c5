/*
 * Checks the session options a client sends as JSON behind a prefix, and the binary control
 * records used for window sizes, stderr output and exit statuses. Options are forgiving by member:
 * a bad value falls back to its default and the rest still counts, while a message that is not a
 * prefixed JSON object is refused whole. A bad command is the exception, as it is reported in a
 * separate error field. Control records are a type byte, a two-byte length and a body, with
 * numbers stored high byte first.
 */
#include "channel/session_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nurv::channel {
namespace {

using ::testing::HasSubstr;

// Rows and columns are taken from 1 to 10000 and otherwise fall back to 24 and 80, each
// independently. Without a usable pty member, a terminal is wanted exactly when there is no
// command: ls -l alone gets none, top with pty true does.
TEST(SessionOptions, MembersAreReadOneByOneWithinTheirBounds) {
  struct Case {
    const char* json;
    std::string term;
    int rows, cols;
    std::optional<std::string> command;
    bool pty;
    std::string command_error;
  } cases[] = {
      {R"({})", "", 24, 80, {}, true, ""},
      {R"({"term":"xterm-256color","rows":50,"cols":132})", "xterm-256color", 50, 132, {}, true, ""},
      {R"({"command":"ls -l"})", "", 24, 80, "ls -l", false, ""},
      {R"({"command":"top","pty":true})", "", 24, 80, "top", true, ""},
      {R"({"pty":false})", "", 24, 80, {}, false, ""},
      {R"({"rows":0,"cols":10001})", "", 24, 80, {}, true, ""},
      {R"({"rows":10000,"cols":1})", "", 10000, 1, {}, true, ""},
      {R"({"rows":"50","cols":1.5,"pty":"yes"})", "", 24, 80, {}, true, ""},
      {R"({"rows":-1,"cols":99999999999999999999})", "", 24, 80, {}, true, ""},
      {R"({"term":"vt100; rm -rf /"})", "", 24, 80, {}, true, ""},
      {R"({"term":""})", "", 24, 80, {}, true, ""},
      {R"({"term":42,"unknown":[1,2]})", "", 24, 80, {}, true, ""},
      {R"({"term":"screen.xterm+new_1"})", "screen.xterm+new_1", 24, 80, {}, true, ""},
      {R"({"command":""})", "", 24, 80, {}, true, "empty command"},
      {R"({"command":"a\u0000b"})", "", 24, 80, {}, true, "command contains a NUL byte"},
      {R"({"command":["ls"]})", "", 24, 80, {}, true, "command is a array, not a text"},
      {R"({"command":null})", "", 24, 80, {}, true, "command is a null, not a text"},
  };
  for (const auto& c : cases) {
    auto r = ParseSessionRequest(std::string(kSessionPrefix) + c.json);
    // Parsing must succeed even for rows with a bad command; the caller has to look at
    // command_error, since an absent command alone looks like a request for a shell.
    ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
    EXPECT_EQ(r->term, c.term) << c.json;
    EXPECT_EQ(r->rows, c.rows) << c.json;
    EXPECT_EQ(r->cols, c.cols) << c.json;
    EXPECT_EQ(r->command, c.command) << c.json;
    EXPECT_EQ(r->WantsPty(), c.pty) << c.json;
    EXPECT_EQ(r->command_error, c.command_error) << c.json;
  }
  // The longest terminal name kept is 64 characters; with 65 the name is dropped and the message
  // still parses.
  EXPECT_TRUE(ParseSessionRequest(std::string(kSessionPrefix) + R"({"term":")" + std::string(64, 'x') + "\"}")
                  ->term.size() == 64);
  EXPECT_TRUE(ParseSessionRequest(std::string(kSessionPrefix) + R"({"term":")" + std::string(65, 'x') + "\"}")
                  ->term.empty());
}

TEST(SessionOptions, CommandSizeBounds) {
  // The JSON around the command takes 14 characters: 12 up to and including its opening quote, and
  // 2 to close. The limit less the prefix and these 14 gives a message of exactly the maximum
  // length.
  auto with = [](size_t n) {
    return std::string(kSessionPrefix) + R"({"command":")" + std::string(n, 'x') + "\"}";
  };
  // The whole message is bounded too, so the longest command that passes is what the frame can hold.
  auto fits = ParseSessionRequest(with(kMaxSessionMessage - kSessionPrefix.size() - 14));
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->command);
  // Here the command alone fills the limit, so the prefix and JSON push the message over it.
  EXPECT_THAT(ParseSessionRequest(with(kMaxSessionMessage)).error().Message(),
              HasSubstr("longer than 65536"));
}

TEST(SessionOptions, UnusableMessagesMeanNoOptions) {
  const char* bad[] = {"PADDING:1024",  "SESSION:",   "SESSION:{",          "SESSION:[1,2]",
                       "SESSION:\"x\"", "session:{}", "SESSION:{} trailing"};
  // The prefix is case-sensitive, and text after the closing brace spoils the message.
  for (const char* m : bad) EXPECT_FALSE(ParseSessionRequest(m)) << m;
}

TEST(SessionOptions, FormatRoundTrips) {
  SessionRequest req;
  req.term = "xterm";
  req.rows = 40;
  req.cols = 100;
  // Quotes, a backslash and a non-ASCII letter show that the formatter escapes what JSON requires.
  req.command = "echo \"q\" \\ ü";
  req.pty = true;
  auto back = ParseSessionRequest(FormatSessionRequest(req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->term, "xterm");
  EXPECT_EQ(back->rows, 40);
  EXPECT_EQ(back->cols, 100);
  EXPECT_EQ(back->command, req.command);
  EXPECT_TRUE(back->WantsPty());
  // Unset members are left out, while rows and cols are written even at their defaults.
  EXPECT_EQ(FormatSessionRequest(SessionRequest{}), R"(SESSION:{"rows":24,"cols":80})");
}

TEST(ControlRecordBodies, WindowAndExit) {
  EXPECT_EQ(WindowBody({50, 132}), (Bytes{0, 50, 0, 132}));
  // Parsing a window body checks only its form, so 65535 rows come through; whether a size can be
  // used is decided separately by WindowSizeUsable, which stops at 10000.
  EXPECT_EQ(ParseWindowBody(Bytes{0xFF, 0xFF, 0, 1})->rows, 65535);
  EXPECT_FALSE(ParseWindowBody(Bytes{0, 1, 0}));
  struct Case {
    WindowSize size;
    bool usable;
  } sizes[] = {{{24, 80}, true},     {{0, 80}, false},       {{24, 0}, false},
               {{65535, 80}, false}, {{10000, 10000}, true}, {{10001, 1}, false}};
  for (const auto& c : sizes)
    EXPECT_EQ(WindowSizeUsable(c.size), c.usable) << c.size.rows << "x" << c.size.cols;
  // The status keeps its sign through the four bytes: -1 must not come back as 4294967295.
  for (int32_t status : {0, 1, 126, 255, 128 + 9, -1}) EXPECT_EQ(ParseExitBody(ExitBody(status)), status);
  EXPECT_EQ(ExitBody(130), (Bytes{0, 0, 0, 130}));
  EXPECT_FALSE(ParseExitBody(Bytes{0, 0, 0}));
}

TEST(ControlRecordBodies, RecordBoundsAreChecked) {
  Bytes rec = EncodeControlRecord(ControlType::kStderr, Bytes{'e', 'r'});
  EXPECT_EQ(rec, (Bytes{4, 0, 2, 'e', 'r'}));
  auto v = ParseControlRecord(rec);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, 4);
  EXPECT_EQ(v->body.size(), 2u);
  // The length field promises three bytes but two follow, so reading the body would run past the
  // end.
  EXPECT_FALSE(ParseControlRecord(Bytes{4, 0, 3, 'e', 'r'}));
  EXPECT_FALSE(ParseControlRecord(Bytes{4, 0}));
  // A length of zero is valid: the header alone is a complete record.
  EXPECT_TRUE(ParseControlRecord(Bytes{2, 0, 0}));
}

}  // namespace
}  // namespace nurv::channel
