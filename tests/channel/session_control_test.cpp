/*
 * Pins down the text and byte formats by which a client asks for a session and control records are
 * laid out. A request is a prefix followed by a JSON object: unusable terminal settings fall back
 * to defaults one at a time, while a command or pty of the wrong kind makes the whole message an
 * error. The client's check and the formatter are run against the parser, so the two sides have to
 * agree on sizes and escaping.
 */
#include "channel/session_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nurv::channel {
namespace {

using ::testing::HasSubstr;

TEST(SessionOptions, MembersAreReadOneByOneWithinTheirBounds) {
  struct Case {
    const char* json;
    // Empty when term is absent, of another type, too long or holds characters such as a space or
    // semicolon; the message still parses.
    std::string term;
    // Each falls back by itself to 24 or 80 when it is not a whole number from 1 to 10000: rows 0
    // with cols 10001 gives 24 by 80, while rows 10000 with cols 1 is kept.
    int rows, cols;
    std::optional<std::string> command;
    // The outcome of WantsPty, not the raw member: without pty in the JSON it is true for a shell
    // and false for a command, and an explicit value wins in both cases.
    bool pty;
  } cases[] = {
      {R"({})", "", 24, 80, {}, true},
      {R"({"term":"xterm-256color","rows":50,"cols":132})", "xterm-256color", 50, 132, {}, true},
      {R"({"command":"ls -l"})", "", 24, 80, "ls -l", false},
      {R"({"command":"top","pty":true})", "", 24, 80, "top", true},
      {R"({"pty":false})", "", 24, 80, {}, false},
      {R"({"rows":0,"cols":10001})", "", 24, 80, {}, true},
      {R"({"rows":10000,"cols":1})", "", 10000, 1, {}, true},
      {R"({"rows":"50","cols":1.5})", "", 24, 80, {}, true},
      {R"({"rows":-1,"cols":99999999999999999999})", "", 24, 80, {}, true},
      {R"({"term":"vt100; rm -rf /"})", "", 24, 80, {}, true},
      {R"({"term":""})", "", 24, 80, {}, true},
      {R"({"term":42,"unknown":[1,2]})", "", 24, 80, {}, true},
      {R"({"term":"screen.xterm+new_1"})", "screen.xterm+new_1", 24, 80, {}, true},
  };
  for (const auto& c : cases) {
    auto r = ParseSessionRequest(std::string(kSessionPrefix) + c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
    EXPECT_EQ(r->term, c.term) << c.json;
    EXPECT_EQ(r->rows, c.rows) << c.json;
    EXPECT_EQ(r->cols, c.cols) << c.json;
    EXPECT_EQ(r->command, c.command) << c.json;
    EXPECT_EQ(r->WantsPty(), c.pty) << c.json;
  }
  EXPECT_TRUE(ParseSessionRequest(std::string(kSessionPrefix) + R"({"term":")" + std::string(64, 'x') + "\"}")
                  ->term.size() == 64);
  // At 65 characters the term is dropped, not cut to 64, and the request stays valid.
  EXPECT_TRUE(ParseSessionRequest(std::string(kSessionPrefix) + R"({"term":")" + std::string(65, 'x') + "\"}")
                  ->term.empty());
}

TEST(SessionOptions, UnusableMessagesAreErrorsNotDefaults) {
  // Each of these would, taken as "no options", start an interactive shell fed with the input of a
  // client that meant a command.
  struct Case {
    std::string message;
    // Has to start the message; the three json cases stop at the label and leave the parser's own
    // wording open.
    std::string error;
  } cases[] = {
      {"SESSION:", "session options: json: "},
      {"SESSION:{", "session options: json: "},
      {"SESSION:{} trailing", "session options: json: "},
      {"SESSION:[1,2]", "session options: not a JSON object"},
      {"SESSION:\"x\"", "session options: not a JSON object"},
      {R"(SESSION:{"command":""})", "session options: empty command"},
      {R"(SESSION:{"command":"a\u0000b"})", "session options: command contains a NUL byte"},
      {R"(SESSION:{"command":["ls"]})", "session options: command is a array, not a text"},
      {R"(SESSION:{"command":null})", "session options: command is a null, not a text"},
      {R"(SESSION:{"command":7})", "session options: command is a number, not a text"},
      {R"(SESSION:{"pty":"yes"})", "session options: pty is a string, not a boolean"},
      {R"(SESSION:{"pty":1,"command":"ls"})", "session options: pty is a number, not a boolean"},
      {"PADDING:1024", "session options: not a SESSION: message"},
      {"session:{}", "session options: not a SESSION: message"},
  };
  for (const auto& c : cases) {
    auto r = ParseSessionRequest(c.message);
    ASSERT_FALSE(r) << c.message;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.message;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.message << ": " << r.error().Message();
  }
  // Looks at the prefix alone: this text counts as a session message although ParseSessionRequest
  // refuses its JSON.
  EXPECT_TRUE(IsSessionMessage("SESSION:{"));
  EXPECT_FALSE(IsSessionMessage("PADDING:1024"));
  EXPECT_FALSE(IsSessionMessage("session:{}"));
}

TEST(SessionOptions, CommandAndMessageSizeBounds) {
  auto with = [](size_t n, char fill = 'x') {
    return std::string(kSessionPrefix) + R"({"command":")" + std::string(n, fill) + "\"}";
  };
  // A command of 256 KiB passes; one byte more does not.
  auto fits = ParseSessionRequest(with(kMaxCommandBytes));
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->command->size(), kMaxCommandBytes);
  EXPECT_EQ(ParseSessionRequest(with(kMaxCommandBytes + 1)).error().Message(),
            "session options: command longer than 262144 bytes");
  // A command of line feeds doubles in JSON and still fits one frame.
  std::string escaped = std::string(kSessionPrefix) + R"({"command":")";
  // Two characters, backslash and n, so the JSON string is 524288 bytes while the decoded command
  // is 262144; the command bound applies to the decoded length.
  for (size_t i = 0; i < kMaxCommandBytes; ++i) escaped += "\\n";
  escaped += "\"}";
  auto escaped_ok = ParseSessionRequest(escaped);
  ASSERT_TRUE(escaped_ok) << escaped_ok.error().Message();
  EXPECT_EQ(escaped_ok->command, std::string(kMaxCommandBytes, '\n'));
  // The message as a whole: no more than one frame holds.
  std::string big = std::string(kSessionPrefix) + R"({"x":")" + std::string(kMaxSessionMessage, 'y') + "\"}";
  // The y's alone reach the bound, and the prefix and braces pass it. An unknown member is
  // otherwise ignored, so size is what fails here.
  EXPECT_THAT(ParseSessionRequest(big).error().Message(), HasSubstr("longer than 1048552 bytes"));
}

TEST(SessionOptions, ClientChecksWhatItWouldSend) {
  struct Case {
    std::optional<std::string> command;
    std::string error;  // empty: can be sent
  } cases[] = {
      {std::nullopt, ""},
      {"ls", ""},
      {std::string(kMaxCommandBytes, 'x'), ""},
      {std::string(kMaxCommandBytes, '\n'), ""},  // 2 bytes each in JSON
      {std::string(kMaxCommandBytes + 1, 'x'), "command of 262145 bytes: at most 262144 bytes can be sent"},
      {std::string(70000, 'x'), ""},
      {"", "empty command"},
      {std::string("a\0b", 3), "command contains a NUL byte"},
      // Control characters take six bytes each in JSON: within the command's bound, beyond a frame's.
      {std::string(200000, '\x01'), "session options of 1200042 bytes: at most 1048552 fit in one message"},
  };
  for (const auto& c : cases) {
    SessionRequest r;
    r.command = c.command;
    // Both the decoded command and the encoded message are bounded. For 200000 control characters,
    // 6 * 200000 plus 42 bytes of prefix, rows, cols and empty command member give 1200042, over
    // the 1048552 allowed.
    auto st = CheckSessionRequest(r);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << (c.command ? c.command->size() : 0);
    // What passes the client's check, the server takes.
    if (st) {
      auto back = ParseSessionRequest(FormatSessionRequest(r));
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->command, c.command);
    }
  }
}

TEST(SessionOptions, FormatRoundTrips) {
  SessionRequest req;
  req.term = "xterm";
  req.rows = 40;
  req.cols = 100;
  req.command = "echo \"q\" \\ ü";
  // Set because a command alone would mean no pty, so the WantsPty check below fails if the member
  // is not sent.
  req.pty = true;
  auto back = ParseSessionRequest(FormatSessionRequest(req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->term, "xterm");
  EXPECT_EQ(back->rows, 40);
  EXPECT_EQ(back->cols, 100);
  EXPECT_EQ(back->command, req.command);
  EXPECT_TRUE(back->WantsPty());
  // A default request still spells out rows and cols but leaves out term, command and pty.
  EXPECT_EQ(FormatSessionRequest(SessionRequest{}), R"(SESSION:{"rows":24,"cols":80})");
}

TEST(ControlRecordBodies, WindowAndExit) {
  // Rows, then columns, each 16 bits with the high byte first.
  EXPECT_EQ(WindowBody({50, 132}), (Bytes{0, 50, 0, 132}));
  // Decoding does not judge the size: 65535 rows come through here, and WindowSizeUsable is what
  // refuses them.
  EXPECT_EQ(ParseWindowBody(Bytes{0xFF, 0xFF, 0, 1})->rows, 65535);
  EXPECT_FALSE(ParseWindowBody(Bytes{0, 1, 0}));
  struct Case {
    WindowSize size;
    bool usable;
  } sizes[] = {{{24, 80}, true},     {{0, 80}, false},       {{24, 0}, false},
               {{65535, 80}, false}, {{10000, 10000}, true}, {{10001, 1}, false}};
  for (const auto& c : sizes)
    EXPECT_EQ(WindowSizeUsable(c.size), c.usable) << c.size.rows << "x" << c.size.cols;
  // The status travels as a signed 32-bit number, high byte first, so 128 + 9 = 137 and -1 both
  // return unchanged.
  for (int32_t status : {0, 1, 126, 255, 128 + 9, -1}) EXPECT_EQ(ParseExitBody(ExitBody(status)), status);
  EXPECT_EQ(ExitBody(130), (Bytes{0, 0, 0, 130}));
  EXPECT_FALSE(ParseExitBody(Bytes{0, 0, 0}));
}

TEST(ControlRecordBodies, RecordBoundsAreChecked) {
  Bytes rec = EncodeControlRecord(ControlType::kStderr, Bytes{'e', 'r'});
  // One type byte, a 16-bit body length with the high byte first, then the body: 4, then 0 2, then
  // two bytes.
  EXPECT_EQ(rec, (Bytes{4, 0, 2, 'e', 'r'}));
  auto v = ParseControlRecord(rec);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, 4);
  EXPECT_EQ(v->body.size(), 2u);
  EXPECT_FALSE(ParseControlRecord(Bytes{4, 0, 3, 'e', 'r'}));
  EXPECT_FALSE(ParseControlRecord(Bytes{4, 0}));
  // A length of zero is valid: the three header bytes are a whole record.
  EXPECT_TRUE(ParseControlRecord(Bytes{2, 0, 0}));
}

}  // namespace
}  // namespace nurv::channel
