#include "access/knock_handler.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "access/authorization.h"
#include "base/text.h"
#include "config/settings.h"
#include "identity/knock_words.h"
#include "identity/wordlists.h"
#include "knock_test_util.h"
#include "net/dial_from.h"
#include "net/listener.h"

namespace nurv::access {
namespace {

using namespace std::chrono_literals;
using testing::KnockRecord;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingKnockLogger;
using testing::Vectors;

constexpr std::string_view kUser = "ab.cd:ef-gh.orvi";
constexpr std::string_view kOk = "Authorization successful\n";
constexpr std::string_view kFailed = "Authorization failed\n";

// One knock server for the whole suite: the verifier derives user 7's words once, and the test client
// derives them once too, with the project's own derivation.
class KnockHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity::InitWordlists();
    const auto& v = Vectors();
    auto words = identity::DeriveKnockWords(v.mnemonic_words, v.server_index, v.user_index);
    ASSERT_TRUE(words.has_value()) << words.error().Message();
    proofs_ = new std::vector<std::string>(identity::KnockProofs(v.pepper, *words));
    // Compares the derived proofs with the vector file first, so a wrong derivation shows up here
    // and not as refused knocks in the tests.
    ASSERT_EQ(*proofs_, v.knock_proofs);
    settings_ = new config::Settings(config::generateDefaults());
    clock_ = new ManualClock();
    KnockerOptions options;
    options.now = clock_->Fn();
    // release() hands ownership to the static pointer, and TearDownTestSuite deletes it. The
    // listener below is handled the same way.
    knocker_ =
        PortKnocker::NewInMemory(*settings_, v.mnemonic_words, v.server_index, std::move(options)).release();
    auto pepper = std::make_shared<KnockPepper>();
    ASSERT_TRUE(pepper->SetSecret(v.pepper).has_value());
    knocker_->SetPepper(pepper);
    // Port 0 lets the system choose a free port, which Knock then reads back with Port().
    auto listener = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    listener_ = listener->release();
  }
  static void TearDownTestSuite() {
    delete listener_;
    // The knocker goes before the clock, whose function it was given as its time source.
    delete knocker_;
    delete clock_;
    delete settings_;
    delete proofs_;
  }

  // The knock text of a well-formed client: headers first, then the proofs, each line ended by "\n".
  static std::string Payload(std::vector<std::string> lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  static std::vector<std::string> Good(std::string_view shell = "bash") {
    // Tests edit these lines by index: 0 is USER, 1 is USER-INDEX, 2 is SHELL and 3 to 14 are the
    // twelve proofs. With an empty shell there is no SHELL line and the proofs start at 2.
    std::vector<std::string> lines = {"USER:" + std::string(kUser), "USER-INDEX:7"};
    if (!shell.empty()) lines.push_back("SHELL:" + std::string(shell));
    lines.insert(lines.end(), proofs_->begin(), proofs_->end());
    return lines;
  }

  // Connects from source (an address in 127.0.0.0/8), sends payload, half-closes unless told not to,
  // and returns what the server answered. The server side runs here, so its log lines are complete when
  // this returns.
  std::string Knock(const std::string& source, const std::string& payload, bool half_close = true) {
    std::string reply;
    // The client needs its own thread because Accept and the handler block this one. It writes to
    // reply without a lock, which is fine since reply is read only after the join.
    std::jthread client([&] {
      auto conn = net::DialFrom(source, "127.0.0.1", listener_->Port());
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      (void)(*conn)->WriteAll(payload);
      // Closing only the sending side tells the server that the knock is complete while the reply
      // can still come back.
      if (half_close) (void)(*conn)->CloseWrite();
      uint8_t buf[256];
      // Collects the answer until Read gives no value, which has to cover the end of the stream as
      // well as an error.
      for (;;) {
        auto n = (*conn)->Read(buf);
        if (!n) break;
        reply.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    auto conn = listener_->Accept();
    EXPECT_TRUE(conn.has_value());
    if (conn) handleKnockConnection(**conn, *knocker_, &audit_, records_, options_);
    // conn is still alive here, so the handler itself has to end the connection; otherwise the
    // client would go on reading and the join would not return.
    client.join();
    return reply;
  }

  static std::vector<std::string>* proofs_;
  static config::Settings* settings_;
  static ManualClock* clock_;
  static PortKnocker* knocker_;
  static net::Listener* listener_;

  AuthorizationRecords records_;
  RecordingKnockLogger audit_;
  // A test may change the limits before it calls Knock; the change ends with the test.
  KnockHandlerOptions options_;
  LogCapture logs_;
};

std::vector<std::string>* KnockHandlerTest::proofs_ = nullptr;
config::Settings* KnockHandlerTest::settings_ = nullptr;
ManualClock* KnockHandlerTest::clock_ = nullptr;
PortKnocker* KnockHandlerTest::knocker_ = nullptr;
net::Listener* KnockHandlerTest::listener_ = nullptr;

TEST_F(KnockHandlerTest, SuccessfulKnockStoresTheRecord) {
  EXPECT_EQ(Knock("127.0.0.2", Payload(Good())), kOk);
  const UserData data = records_.getUserDataForIP("127.0.0.2");
  EXPECT_EQ(data.user_index, 7);
  EXPECT_EQ(data.shell, "bash");
  EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{"127.0.0.2", true, "success"}}));
  const auto lines = logs_.Lines();
  // The log has to begin with exactly these lines in this order. After them only the last line is
  // pinned, so lines in between may change freely.
  const std::vector<std::string> want = {
      "📥 Knock line 1: \"USER:ab.cd:ef-gh.orvi\"",
      "   → Username: ab.cd:ef-gh.orvi",
      "📥 Knock line 2: \"USER-INDEX:7\"",
      "   → User Index: 7",
      "📥 Knock line 3: \"SHELL:bash\"",
      "   → Shell: bash",
      "🔍 HandleKnockConnection for user ab.cd:ef-gh.orvi (index 7) from 127.0.0.2 with 12 knock words",
  };
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  EXPECT_EQ(lines.back(),
            "✅ Valid knock sequence for user ab.cd:ef-gh.orvi (index 7) from 127.0.0.2 with shell bash");
  // Nothing secret reaches the log: no proof, no knock word, no pepper.
  for (const std::string& line : lines) {
    for (const std::string& p : *proofs_) EXPECT_EQ(line.find(p), std::string::npos) << line;
    // Looks for the word after a colon and a space, the form in which the lines above print
    // values, so the same word inside a message's own text does not count.
    for (const std::string& w : Vectors().knock_words)
      EXPECT_EQ(line.find(": " + w), std::string::npos) << line;
    EXPECT_EQ(line.find(HexEncode(Vectors().pepper)), std::string::npos) << line;
  }
  // The shell port may read the record any number of times.
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.2").user_index, 7);
  // This address never knocked: index 0 stands for no record, which works because 0 is refused as
  // a user index.
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.3").user_index, 0);
}

TEST_F(KnockHandlerTest, AcceptsAnyOrderBlankLinesPaddingAndCRLF) {
  std::string payload = "\r\n   \n";
  // Headers may stand anywhere, but the proofs keep their order among themselves, since they are
  // compared by position.
  for (size_t i = 0; i < 6; ++i) payload += "  " + (*proofs_)[i] + " \r\n";
  payload += "\tSHELL:bash\r\n\n";
  for (size_t i = 6; i < 12; ++i) payload += (*proofs_)[i] + "\n";
  payload += "USER-INDEX:007\r\n";
  payload += "USER:" + std::string(kUser);  // last line without a line feed
  EXPECT_EQ(Knock("127.0.0.4", payload), kOk);
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.4").user_index, 7);
  EXPECT_TRUE(logs_.Has("📥 Knock line 9: \"SHELL:bash\""));
  EXPECT_TRUE(logs_.Has("📥 Knock line 17: \"USER-INDEX:007\""));
  EXPECT_TRUE(logs_.Has("   → User Index: 7"));
}

TEST_F(KnockHandlerTest, ShellDefaultsToWuzo) {
  EXPECT_EQ(Knock("127.0.0.5", Payload(Good(""))), kOk);
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.5").shell, "wuzo");
  EXPECT_TRUE(logs_.Has("   → No shell specified, defaulting to wuzo"));
  auto lines = Good("");
  // A SHELL line with nothing after the colon gets the default as well, just like no line at all.
  lines.push_back("SHELL:");
  EXPECT_EQ(Knock("127.0.0.6", Payload(lines)), kOk);
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.6").shell, "wuzo");
}

// A fresh knock's proofs cover the shell as the lines name it: nothing, without a SHELL: line, although
// the record then holds the default shell.
TEST_F(KnockHandlerTest, FreshKnockWithoutAShellCoversNoShell) {
  const auto& v = Vectors();
  std::vector<identity::FreshKnockKey> keys;
  for (const auto& w : v.knock_words) keys.push_back(identity::DeriveFreshKnockKey(v.pepper, w));
  const std::string time = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto knock = [&](const std::string& source, const std::string& nonce, std::string_view covered) {
    std::vector<std::string> lines = {"USER:" + std::string(kUser), "USER-INDEX:7", "NONCE:" + nonce,
                                      "TIME:" + time};
    for (const auto& p : identity::FreshKnockProofs(keys, nonce, time, 7, covered)) lines.push_back(p);
    return Knock(source, Payload(lines));
  };
  EXPECT_EQ(knock("127.0.0.7", "000102030405060708090a0b0c0d0e0f", ""), kOk);
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.7").shell, "wuzo");
  EXPECT_EQ(knock("127.0.0.8", "100102030405060708090a0b0c0d0e0f", "wuzo"), kFailed);
}

// Refusals before the verifier: the reply, the log line, and no audit record.
TEST_F(KnockHandlerTest, HeaderRefusals) {
  struct Case {
    std::string payload;
    std::string log;  // "%s" stands for the client address
  };
  auto with_index = [](std::string index) {
    auto lines = Good();
    // The rest of the knock is valid, so only the index can cause the refusal.
    lines[1] = "USER-INDEX:" + index;
    return Payload(lines);
  };
  // The index must be 1 to 999. Padding is trimmed around a line but not after the colon, so " 7"
  // is refused and its log line shows two spaces. The username rows without an index still report
  // the username, so that check comes before the one for an absent index. An empty USER value is a
  // length error, not an absent username.
  const std::vector<Case> cases = {
      {with_index("0"), "❌ Invalid user index from %s: 0"},
      {with_index("1000"), "❌ Invalid user index from %s: 1000"},
      {with_index("-7"), "❌ Invalid user index from %s: -7"},
      {with_index("seven"), "❌ Invalid user index from %s: seven"},
      {with_index(""), "❌ Invalid user index from %s: "},
      {with_index(" 7"), "❌ Invalid user index from %s:  7"},
      {with_index("99999999999999999999"), "❌ Invalid user index from %s: 99999999999999999999"},
      {"", "❌ No username provided from %s"},
      {"USER-INDEX:7\n" + (*proofs_)[0] + "\n", "❌ No username provided from %s"},
      {"USER:" + std::string(kUser) + "\n" + (*proofs_)[0] + "\n", "❌ No user index provided from %s"},
      {"USER:ab cd\n", "❌ Invalid username from %s: invalid username: contains invalid character: ' '"},
      {"USER: ab.cd\n", "❌ Invalid username from %s: invalid username: contains invalid character: ' '"},
      {"USER:a..b\n", "❌ Invalid username from %s: invalid username: contains forbidden pattern: \"..\""},
      {"USER:\n", "❌ Invalid username from %s: username length must be between 1 and 256 characters"},
  };
  int n = 10;
  for (const Case& c : cases) {
    const std::string ip = "127.0.1." + std::to_string(++n);
    SCOPED_TRACE(c.log);
    logs_.Clear();
    EXPECT_EQ(Knock(ip, c.payload), kFailed);
    std::string expected = c.log;
    expected.replace(expected.find("%s"), 2, ip);
    EXPECT_TRUE(logs_.Has(expected)) << ::testing::PrintToString(logs_.Lines());
    EXPECT_EQ(records_.getUserDataForIP(ip).user_index, 0);
  }
  // Nothing clears the audit log inside the loop, so this covers all the cases together.
  EXPECT_TRUE(audit_.Records().empty());
}

TEST_F(KnockHandlerTest, VerifierRefusalsAreAudited) {
  auto eleven = Good();
  eleven.pop_back();
  auto upper = Good();
  // Proofs are compared with regard to case. Digits stay as they are, so this relies on the last
  // proof containing a letter.
  for (char& c : upper.back()) c = static_cast<char>(toupper(c));
  auto short_proof = Good();
  short_proof[4].pop_back();
  struct Case {
    std::vector<std::string> lines;
    std::string log;
  };
  const std::vector<Case> cases = {
      {eleven, "❌ Word count mismatch: got 11, expected 12"},
      {upper, "❌ Hash mismatch at position 11"},
      {short_proof, "❌ Hash length mismatch at position 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ip = "127.0.2." + std::to_string(++n);
    logs_.Clear();
    audit_.Clear();
    EXPECT_EQ(Knock(ip, Payload(c.lines)), kFailed);
    EXPECT_TRUE(logs_.Has(c.log)) << c.log;
    // The log tells the three causes apart, while the audit record and the reply do not, so a
    // client can't learn how close it came.
    EXPECT_TRUE(logs_.Has("❌ Knock failed for " + ip + ": invalid_sequence"));
    EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{ip, false, "invalid_sequence"}}));
    EXPECT_EQ(records_.getUserDataForIP(ip).user_index, 0);
  }
}

TEST_F(KnockHandlerTest, ReplayAndLockout) {
  const std::string ip = "127.0.3.1";
  EXPECT_EQ(Knock(ip, Payload(Good())), kOk);
  // The same proofs are a replay only from the same address: the other tests send them from new
  // addresses and succeed. Refused replays count as attempts too, so the next one is the third.
  EXPECT_EQ(Knock(ip, Payload(Good())), kFailed);
  EXPECT_TRUE(logs_.Has("❌ Knock failed for 127.0.3.1: replay_detected"));
  EXPECT_EQ(Knock(ip, Payload(Good())), kFailed);
  clock_->Advance(5s);
  EXPECT_EQ(Knock(ip, Payload(Good())), kFailed);  // fourth within a minute
  EXPECT_TRUE(logs_.Has("❌ Knock failed for 127.0.3.1: rate_limited"));
  // The lockout began at 5 seconds and lasts 30. It is now 17 seconds, 12 into the lockout, so 18
  // are left. Knocking during a lockout doesn't extend it, or the last knock below would fail.
  clock_->Advance(12s);
  EXPECT_EQ(Knock(ip, Payload(Good())), kFailed);
  EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{
                                  {ip, true, "success"},
                                  {ip, false, "replay_attack"},
                                  {ip, false, "replay_attack"},
                                  {ip, false, "rate_limit_exceeded (locked out for 30 seconds)"},
                                  {ip, false, "rate_limit_exceeded (try again in 18 seconds)"},
                              }));
  clock_->Advance(18s);
  // At 35 seconds the lockout is over and the sweep drops the first knock's replay entry. The
  // earlier attempts no longer count, though they are less than a minute old.
  knocker_->SweepReplayCache();
  EXPECT_EQ(Knock(ip, Payload(Good())), kOk);
}

TEST_F(KnockHandlerTest, ReadErrors) {
  // A line one byte over the limit, then the end of the stream.
  logs_.Clear();
  // (The line feed may still be unread when the server gives up; closing then resets the connection,
  // so the reply is not checked here.)
  Knock("127.0.4.1", "USER:" + std::string(65532, 'a') + "\n");
  EXPECT_TRUE(logs_.Has("❌ Error reading knock from 127.0.4.1: knock line too long (max 65536 bytes)"));
  // Exactly at the limit the line is read (and then refused as a proof).
  const std::string at_limit(65536, 'f');
  // The long line comes after the fifteen good ones and has no line feed. It is read whole and
  // counted as a thirteenth proof.
  EXPECT_EQ(Knock("127.0.4.2", Payload(Good()) + at_limit), kFailed);
  EXPECT_TRUE(logs_.Has("❌ Word count mismatch: got 13, expected 12"));
  // Without a line feed at all.
  EXPECT_EQ(Knock("127.0.4.3", std::string(65537, 'x')), kFailed);
  EXPECT_TRUE(logs_.Has("❌ Error reading knock from 127.0.4.3: knock line too long (max 65536 bytes)"));

  // A client that never half-closes is answered when the read deadline passes.
  options_.read_deadline = 100ms;
  // All lines of a valid knock have arrived, but it is judged only at the end of the stream, so
  // the timeout refuses it and no record is stored.
  EXPECT_EQ(Knock("127.0.4.4", Payload(Good()), /*half_close=*/false), kFailed);
  EXPECT_TRUE(logs_.AnyContains("❌ Error reading knock from 127.0.4.4: "));
  EXPECT_TRUE(logs_.AnyContains("i/o timeout"));
  EXPECT_EQ(records_.getUserDataForIP("127.0.4.4").user_index, 0);
}

TEST_F(KnockHandlerTest, GarbageInput) {
  // The fixed seed gives the same bytes on every run. A line feed turns up about once in 256
  // bytes, so 200000 bytes make roughly 780 lines, under the limit of 1024, and the input gets as
  // far as the username check.
  std::mt19937 rng(42);
  std::string garbage(200000, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  EXPECT_EQ(Knock("127.0.5.1", garbage), kFailed);
  EXPECT_TRUE(logs_.Has("❌ No username provided from 127.0.5.1"));

  // Control characters in the username are dropped for the check; the knock itself goes on.
  auto lines = Good();
  // The literal is split because a hex escape takes in all hex digits that follow, and "d" is one.
  // Without the control characters the name is "ab.cd", which differs from kUser and still passes,
  // so the proofs don't depend on the username.
  lines[0] =
      "USER:ab\x01.c\x1b"
      "d";
  EXPECT_EQ(Knock("127.0.5.2", Payload(lines)), kOk);
  EXPECT_TRUE(logs_.Has("📥 Knock line 1: \"USER:ab\\x01.c\\x1bd\""));
  // Unlike a control character, a byte that is not valid UTF-8 is not dropped, and the name is
  // refused.
  lines[0] =
      "USER:ab.c\xff"
      "d";
  EXPECT_EQ(Knock("127.0.5.3", Payload(lines)), kFailed);

  // A client may not send more than the whole-knock bound.
  options_.max_knock_bytes = 4096;
  // One line of 5000 bytes is well within the line limit, so only the bound on the whole knock can
  // refuse it.
  const std::string many = std::string(5000, 'a');
  Knock("127.0.5.4", many);  // the reply may be lost to a reset: the server closed with unread input
  EXPECT_TRUE(logs_.Has("❌ Error reading knock from 127.0.5.4: knock too large (max 4096 bytes)"));
  options_.max_knock_bytes = 1 << 20;
  std::string lots;
  // 2000 lines of two bytes are just 4000 bytes, so here the number of lines is what gets refused.
  for (int i = 0; i < 2000; ++i) lots += "p\n";
  Knock("127.0.5.5", lots);
  EXPECT_TRUE(logs_.Has("❌ Error reading knock from 127.0.5.5: too many knock lines (max 1024)"));
  EXPECT_EQ(records_.Count(), 1u);
}

// Many connections that send nothing and close, or send nothing and wait: each ends with a failure
// reply and leaves no state behind.
TEST_F(KnockHandlerTest, FloodOfSilentConnections) {
  // Earlier tests have left rate states in the shared verifier, so the count is compared with its
  // starting value and not with zero.
  const size_t states = knocker_->RateStateCount();
  options_.read_deadline = 20ms;
  for (int i = 0; i < 50; ++i) {
    // Even rounds close at once and odd ones wait for the 20 ms deadline. The addresses all
    // differ, so any state kept per connection would show in the counts.
    const std::string ip = "127.0.6." + std::to_string(i + 1);
    EXPECT_EQ(Knock(ip, "", /*half_close=*/(i % 2) == 0), kFailed);
  }
  EXPECT_EQ(knocker_->RateStateCount(), states);
  EXPECT_EQ(records_.Count(), 0u);
  EXPECT_TRUE(audit_.Records().empty());
}

}  // namespace
}  // namespace nurv::access
