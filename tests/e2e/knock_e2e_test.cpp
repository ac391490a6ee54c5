// Knocks against the real server over loopback, with proofs computed by the project's own derivation
// from the mnemonic that the server's shares hold: one success, then the refusal paths.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/server_process.h"
#include "identity/identity.h"
#include "net/conn.h"
#include "net/dial_from.h"
#include "persist/share_store.h"

namespace nurv::e2e {
namespace {

class KnockE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    auto tweak = [](config::Settings& s) {
      s.auth.allow_clients = {json::Doc(7), json::Doc(8), json::Doc("10-20")};
      s.rate_limiting.knock_max_attempts_per_minute = 3;  // the real limit, for the lockout case
      s.timeouts.knock_authorization_window_seconds = 90;
    };
    ports_ = WriteTestSettings(*dir_ / "etc/settings.json", 15, tweak);
    bool listening = false;
    server_ = StartListening(
                  [] {
                    return std::make_unique<Process>(
                        std::vector<std::string>{BinPath("nurv-server"), "-index", "4321", "-config",
                                                 *dir_ / "etc/settings.json", "-config-dir", *dir_ / "state",
                                                 "-secret", "knock e2e secret", "-passphrase", "pp"},
                        dir_->path(), *dir_ / "out", *dir_ / "err");
                  },
                  *dir_ / "etc/settings.json", &ports_, &listening, tweak)
                  .release();
    ASSERT_TRUE(listening) << server_->Err();
    identity::InitWordlists();
    auto rec = persist::loadBootstrapFromShamir(persist::shamir::Manager(*dir_ / "state", 4321, 9, 5));
    ASSERT_TRUE(rec) << rec.error().Message();
    words_ = identity::SplitWords(rec->MasterMnemonic);
    pepper_ = rec->Pepper;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // A failed derivation gives an empty name, and in Proofs an empty list, so the fault shows up as
  // a refused knock rather than a crash.
  static std::string Username(int user_index) {
    auto id = identity::DeriveIdentityFromMnemonic(words_, user_index);
    return id ? id->UserIdentity : "";
  }
  static std::vector<std::string> Proofs(int user_index) {
    auto words = identity::DeriveKnockWords(words_, 4321, user_index);
    return words ? identity::KnockProofs(pepper_, *words) : std::vector<std::string>{};
  }

  // Sends `text` from the loopback address `source`, half-closes and returns the reply.
  static std::string Send(const std::string& source, const std::string& text, bool half_close = true) {
    auto c = net::DialFrom(source, "127.0.0.1", static_cast<uint16_t>(ports_.knock));
    // Failures come back as text, so a comparison with the expected reply prints the cause.
    if (!c) return "dial failed: " + c.error().Message();
    if (!text.empty() && !(*c)->WriteAll(text)) return "write failed";
    // The end of stream tells the server that the knock is complete; without it the server keeps
    // reading until its own deadline.
    if (half_close) (void)(*c)->CloseWrite();
    (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(15));
    std::string reply;
    uint8_t buf[256];
    // Reads until end of stream or any error, the deadline included, and returns what came so far.
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
    return reply;
  }
  // Builds the headers, then `extra`, then one proof per line. With "SHELL:bash\n" for user 7 the
  // third line is SHELL:bash and twelve proofs follow. `extra` must end in a newline, or the first
  // proof would join it.
  static std::string Knock(int user_index, const std::vector<std::string>& proofs,
                           const std::string& extra = "") {
    std::string text =
        "USER:" + Username(user_index) + "\nUSER-INDEX:" + std::to_string(user_index) + "\n" + extra;
    for (const auto& p : proofs) text += p + "\n";
    return text;
  }

  // Static because GoogleTest makes a new fixture object for each test while the server is started
  // once.
  static ScratchDir* dir_;
  static Process* server_;
  static TestPorts ports_;
  static std::vector<std::string> words_;
  static Bytes pepper_;
};

ScratchDir* KnockE2E::dir_ = nullptr;
Process* KnockE2E::server_ = nullptr;
TestPorts KnockE2E::ports_;
std::vector<std::string> KnockE2E::words_;
Bytes KnockE2E::pepper_;

constexpr const char* kOk = "Authorization successful\n";
constexpr const char* kFail = "Authorization failed\n";

TEST_F(KnockE2E, ValidKnockThenShellPortAnnouncesItsMode) {
  ASSERT_EQ(Send("127.0.0.2", Knock(7, Proofs(7), "SHELL:bash\n")), kOk);
  EXPECT_TRUE(server_->WaitForErr("✅ Valid knock sequence for user " + Username(7) +
                                  " (index 7) from 127.0.0.2 with shell bash"));
  // The knock itself has the user's session keys derived, before any connection to the shell port.
  EXPECT_TRUE(server_->WaitForErr("[KEYS] Derived session keys for user index 7")) << server_->Err();

  // The knocked address gets the clear-text mode line first; one that never knocked gets nothing.
  auto c = net::DialFrom("127.0.0.2", "127.0.0.1", static_cast<uint16_t>(ports_.ssh));
  ASSERT_TRUE(c);
  std::string line;
  uint8_t b;
  (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  // One byte at a time, so the loop stops exactly at the newline; the cap of 100 ends it if none
  // comes.
  while (line.size() < 100) {
    auto n = (*c)->Read(std::span<uint8_t>(&b, 1));
    if (!n || b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(line, "SERVER_MODE:NURV/2.0-PQ-HYBRID");

  auto stranger = net::DialFrom("127.0.0.3", "127.0.0.1", static_cast<uint16_t>(ports_.ssh));
  ASSERT_TRUE(stranger);
  (*stranger)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  auto n = (*stranger)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n);
  // End of stream, not a timeout: the server closes on a stranger instead of leaving it waiting.
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
  EXPECT_TRUE(server_->WaitForErr("❌ No user data found for 127.0.0.3 - knock may have expired"));
}

TEST_F(KnockE2E, RefusalsGetTheFixedReplyAndTheirLogLine) {
  auto proofs = Proofs(8);
  // Each variant spoils one thing in a valid list. Positions in the log count from zero, so
  // changing upper[3] is reported at position 3.
  auto upper = proofs;
  for (char& ch : upper[3]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto short63 = proofs;
  short63[0].pop_back();
  auto eleven = proofs;
  eleven.pop_back();
  // Each row has its own address, so the limit of three attempts never hides the reason under
  // test. Index 9 carries valid proofs, leaving only the configuration to refuse it; indices 0 and
  // 1000 carry none, yet the log names the index, so that check comes before the word count.
  struct Case {
    std::string source;
    std::string text;
    std::string log;
  } cases[] = {
      {"127.0.1.1", Knock(8, eleven), "❌ Word count mismatch: got 11, expected 12"},
      {"127.0.1.2", Knock(8, upper), "❌ Hash mismatch at position 3"},
      {"127.0.1.3", Knock(8, short63), "❌ Hash length mismatch at position 0"},
      {"127.0.1.4", Knock(9, Proofs(9)), "❌ User index 9 not allowed by configuration"},
      {"127.0.1.5", "USER:" + Username(8) + "\nUSER-INDEX:1000\n",
       "❌ Invalid user index from 127.0.1.5: 1000"},
      {"127.0.1.6", "USER:" + Username(8) + "\nUSER-INDEX:0\n", "❌ Invalid user index from 127.0.1.6: 0"},
      {"127.0.1.7", "", "❌ No username provided from 127.0.1.7"},
      {"127.0.1.8", "USER:" + Username(8) + "\n", "❌ No user index provided from 127.0.1.8"},
      {"127.0.1.9", "USER:bad\x01name\nUSER-INDEX:8\n", "❌ Invalid username from 127.0.1.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(c.source, c.text), kFail) << c.log;
    // The reply is the same for every refusal, so only the log line shows which check fired.
    EXPECT_TRUE(server_->WaitForErr(c.log)) << c.log;
  }
  // Index 007 is user 7; proofs first and headers after are fine; no SHELL gives wuzo.
  std::string reordered;
  // Spaces around a proof and blank lines between proofs must be ignored.
  for (const auto& p : Proofs(7)) reordered += "  " + p + "  \n\n";
  reordered += "USER-INDEX:007\nUSER:" + Username(7) + "\n";
  EXPECT_EQ(Send("127.0.1.10", reordered), kOk);
  EXPECT_TRUE(server_->WaitForErr("(index 7) from 127.0.1.10 with shell wuzo"));
}

TEST_F(KnockE2E, ReplayAndLockoutPerAddress) {
  std::string knock = Knock(10, Proofs(10));
  EXPECT_EQ(Send("127.0.2.1", knock), kOk);
  EXPECT_EQ(Send("127.0.2.1", knock), kFail);  // the same sequence again within the window
  EXPECT_TRUE(server_->WaitForErr("🔒 REPLAY DETECTED from 127.0.2.1: duplicate knock sequence"));
  EXPECT_EQ(Send("127.0.2.2", knock), kOk);  // another address is no replay

  // A fourth knock within the minute is locked out for 30 seconds, whatever it carries.
  EXPECT_EQ(Send("127.0.2.1", knock), kFail);
  EXPECT_EQ(Send("127.0.2.1", knock), kFail);
  EXPECT_TRUE(server_->WaitForErr("❌ Knock failed for 127.0.2.1: rate_limited"));
}

TEST_F(KnockE2E, ClientThatNeverHalfClosesIsRefusedAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("127.0.3.1", Knock(11, Proofs(11)), /*half_close=*/false), kFail);
  // The lower bound shows that the server waited for more input; Send's 15-second read deadline
  // leaves room for the refusal to arrive.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_TRUE(server_->WaitForErr("❌ Error reading knock from 127.0.3.1"));
}

}  // namespace
}  // namespace nurv::e2e
