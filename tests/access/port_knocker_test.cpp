/*
 * Runs knocks through an in-memory PortKnocker and checks the result, the audit records, the log
 * lines and the number of derivations. The fixture supplies a hand-moved clock and a cheap word
 * derivation, and its proofs come from the same words and pepper that the knocker uses. A test
 * alters settings_ in place, but needs a new knocker for other options. The expected results also
 * fix the order of the checks: the allow list comes before the rate count, the replay check before
 * the proofs, and user preparation before word derivation. KnockPepper is tested directly at the
 * end.
 */
#include "access/port_knocker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "access/knock_pepper.h"
#include "config/settings.h"
#include "identity/knock_words.h"
#include "identity/wordlists.h"
#include "knock_test_util.h"
#include "testutil/eventually.h"

namespace nurv::access {
namespace {

using namespace std::chrono_literals;
using testing::KnockRecord;
using testing::LogCapture;
using testing::ManualClock;
using testing::PrepareUserFn;
using testing::RecordingKnockLogger;
using testing::Vectors;

constexpr std::string_view kUser = "ab.cd:ef-gh.orvi";

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. If
// the secret is refused, the test is marked as failed but the caller still gets a pepper object.
std::shared_ptr<KnockPepper> MakePepper(std::span<const uint8_t> secret) {
  auto pepper = std::make_shared<KnockPepper>();
  EXPECT_TRUE(pepper->SetSecret(secret).has_value());
  return pepper;
}

// Fast stand-in for the Argon2id derivation: distinct words per user index, and a count of calls.
struct FakeDeriver {
  // The count sits behind a shared pointer so that the test and copies of the closure see the same
  // number. It is atomic because knocks may derive on several threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  KnockWordDeriver Fn() const {
    // The init capture copies the pointer instead of capturing this, so the closure does not
    // depend on the lifetime of the FakeDeriver. The mnemonic and server index are ignored; the
    // words follow from the user index and count alone.
    return [calls = calls](std::string_view, int, int user_index, int count) {
      ++*calls;
      std::vector<std::string> words;
      for (int i = 0; i < count; ++i)
        words.push_back("u" + std::to_string(user_index) + "w" + std::to_string(i));
      return Result<std::vector<std::string>>(words);
    };
  }
};

// Must build the same words as FakeDeriver::Fn does for a count of 12, for example u7w0 to u7w11
// for user 7. If the two formats drift apart, proofs from GoodProofs stop matching.
std::vector<std::string> FakeWords(int user_index) {
  std::vector<std::string> words;
  for (int i = 0; i < 12; ++i) words.push_back("u" + std::to_string(user_index) + "w" + std::to_string(i));
  return words;
}

class PortKnockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = config::generateDefaults();
    MakeKnocker();
  }

  // Fills in the fake clock and derivation where the caller left them unset, then replaces both
  // knocker and pepper. The new knocker starts with empty caches, but clock_, audit_ and the count
  // in deriver_ carry over from before.
  void MakeKnocker(KnockerOptions options = {}) {
    // Destroys the old knocker before the new one is built. Assignment alone would construct the
    // new one first, and both would exist for a moment.
    knocker_.reset();
    if (!options.now) options.now = clock_.Fn();
    if (!options.derive_words) options.derive_words = deriver_.Fn();
    // The knocker follows later changes to settings_: tests edit the limits and the allow list
    // after this call and expect them to take effect.
    knocker_ = PortKnocker::NewInMemory(settings_, Vectors().mnemonic_words, Vectors().server_index,
                                        std::move(options));
    // The fixture keeps its own pointer to the pepper the knocker uses, so a test can close it
    // underneath the knocker.
    pepper_ = MakePepper(Vectors().pepper);
    knocker_->SetPepper(pepper_);
  }

  // A full knock.
  static KnockMessage Msg(int user_index, const std::vector<std::string>& proofs,
                          std::string_view user = kUser) {
    // No shell is set here, so a successful knock built this way returns an empty detail.
    KnockMessage m;
    m.username = user;
    m.user_index = user_index;
    m.proofs = proofs;
    return m;
  }
  // Proofs that should pass: computed over the fake words with the vector pepper, the one
  // MakeKnocker installs. A test that supplies its own derivation must still yield FakeWords for
  // this to hold.
  std::vector<std::string> GoodProofs(int user_index) {
    return identity::KnockProofs(Vectors().pepper, FakeWords(user_index));
  }
  // Records pile up in audit_ over the knocks of a test, so a test that compares the whole list
  // either clears it first or lists them all.
  KnockResult Knock(std::string_view ip, int user_index, const std::vector<std::string>& proofs) {
    return knocker_->HandleKnockConnection(ip, Msg(user_index, proofs), &audit_);
  }

  config::Settings settings_;
  // Moves only through Advance, which makes the rate-limit times exact. Replay expiry and the
  // sweeper run on real time instead, so their tests wait rather than advance this clock.
  ManualClock clock_;
  FakeDeriver deriver_;
  std::shared_ptr<KnockPepper> pepper_;
  // Declared after settings_, clock_ and deriver_, so it is destroyed before them. This matters
  // for settings_, which the knocker goes on reading.
  std::unique_ptr<PortKnocker> knocker_;
  RecordingKnockLogger audit_;
};

// The project's own derivation reproduces the vectors, and a knock with the vector proofs passes.
TEST(PortKnockerVectorTest, DerivesVectorWordsAndAcceptsVectorProofs) {
  identity::InitWordlists();
  const auto& v = Vectors();
  config::Settings settings = config::generateDefaults();
  // No options are given, so the real derivation runs here in place of the fake one.
  auto knocker = PortKnocker::NewInMemory(settings, v.mnemonic_words, v.server_index);
  knocker->SetPepper(MakePepper(v.pepper));
  LogCapture logs;
  // Asking for the words first fills the cache for index 7, which is why the knock further down is
  // expected to log a cache hit.
  auto words = knocker->GetUserKnockWords("x.y", v.user_index, 12);
  ASSERT_TRUE(words.has_value()) << words.error().Message();
  EXPECT_EQ(*words, v.knock_words);
  EXPECT_EQ(identity::KnockProofs(v.pepper, *words), v.knock_proofs);
  EXPECT_TRUE(logs.Has("🔐 Deriving knock words for user index 7"));
  EXPECT_TRUE(logs.Has("✅ Derived and cached 12 knock words for user x.y (index 7)"));

  RecordingKnockLogger audit;
  // Headers among the proofs are not proofs.
  std::string text = "USER:x.y\n";
  // SHELL lands between the fifth and sixth proofs and USER-INDEX after the last one. A parser
  // that took either for a proof would give a count other than 12 and the knock would fail.
  for (size_t i = 0; i < v.knock_proofs.size(); ++i)
    text += (i == 5 ? "SHELL:bash\n" : "") + v.knock_proofs[i] + "\n";
  text += "USER-INDEX:7\n";
  const KnockMessage knock = ParseKnock(text).value();
  const KnockResult r = knocker->HandleKnockConnection("192.0.2.7", knock, &audit);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail, "bash");
  EXPECT_EQ(audit.Records(), (std::vector<KnockRecord>{{"192.0.2.7", true, "success"}}));
  EXPECT_TRUE(logs.Has("📦 Using cached knock words for user x.y"));
  // One accepted knock is expected to log this line twice, so the count checks both places.
  EXPECT_EQ(logs.Count("✅ Knock sequence verified for user x.y (index 7)"), 2u);
  // Words, proofs and the pepper must stay out of the log even on success. The space before a word
  // keeps it from matching in the middle of a longer one.
  for (const std::string& line : logs.Lines()) {
    for (const std::string& w : v.knock_words) EXPECT_EQ(line.find(" " + w), std::string::npos) << line;
    for (const std::string& p : v.knock_proofs) EXPECT_EQ(line.find(p), std::string::npos) << line;
    EXPECT_EQ(line.find(HexEncode(v.pepper)), std::string::npos) << line;
  }
}

TEST_F(PortKnockerTest, SuccessReturnsLastShell) {
  std::string text = "USER:" + std::string(kUser) + "\nUSER-INDEX:7\nSHELL:bash\n";
  for (const std::string& p : GoodProofs(7)) text += p + "\n";
  text += "SHELL:zsh\n";
  const KnockResult r = knocker_->HandleKnockConnection("10.0.0.1", ParseKnock(text).value(), &audit_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail, "zsh");
  const KnockResult no_shell = Knock("10.0.0.2", 7, GoodProofs(7));
  EXPECT_TRUE(no_shell.success);
  EXPECT_EQ(no_shell.detail, "");
  // The audit logger is optional: a null pointer must not stop the knock.
  EXPECT_EQ(knocker_->HandleKnockConnection("10.0.0.3", Msg(7, GoodProofs(7)), nullptr).success, true);
}

TEST_F(PortKnockerTest, ProofRefusals) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> mutate;
    std::string log;
    int derivations;  // derivations expected (the words are cached after the first)
  };
  // The order of the rows matters, since the derivation count runs on through the table. A wrong
  // number of proofs is refused before derivation, so the first two rows expect 0. The upper-case
  // row causes the one derivation, and later rows use the cached words and stay at 1. With proofs
  // 5 and 6 swapped, the first mismatch is reported at 5.
  const std::vector<Case> cases = {
      {"eleven", [](auto& p) { p.pop_back(); }, "❌ Word count mismatch: got 11, expected 12", 0},
      {"thirteen", [](auto& p) { p.push_back(p[0]); }, "❌ Word count mismatch: got 13, expected 12", 0},
      {"upper case", [](auto& p) { std::transform(p[0].begin(), p[0].end(), p[0].begin(), ::toupper); },
       "❌ Hash mismatch at position 0", 1},
      {"63 characters", [](auto& p) { p[3].pop_back(); }, "❌ Hash length mismatch at position 3", 1},
      {"65 characters", [](auto& p) { p[4] += "0"; }, "❌ Hash length mismatch at position 4", 1},
      {"wrong last byte", [](auto& p) { p[11].back() = p[11].back() == '0' ? '1' : '0'; },
       "❌ Hash mismatch at position 11", 1},
      {"order swapped", [](auto& p) { std::swap(p[5], p[6]); }, "❌ Hash mismatch at position 5", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    audit_.Clear();
    auto proofs = GoodProofs(7);
    c.mutate(proofs);
    // A new address for each row keeps the rate limit of three a minute and the replay check out
    // of the way, as the clock does not move.
    const std::string ip = "10.1.0." + std::to_string(++n);
    const KnockResult r = Knock(ip, 7, proofs);
    EXPECT_FALSE(r.success);
    // The caller and the audit record get the same general reason for each row; the position of
    // the mismatch goes to the log.
    EXPECT_EQ(r.detail, "invalid_sequence");
    EXPECT_TRUE(logs.Has(c.log));
    EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{ip, false, "invalid_sequence"}}));
    EXPECT_EQ(*deriver_.calls, c.derivations);
  }
}

TEST_F(PortKnockerTest, ReplayIsRefusedPerAddressUntilSwept) {
  const auto proofs = GoodProofs(7);
  EXPECT_TRUE(Knock("10.0.0.1", 7, proofs).success);
  LogCapture logs;
  const KnockResult again = Knock("10.0.0.1", 7, proofs);
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.detail, "replay_detected");
  EXPECT_TRUE(logs.Has("🔒 REPLAY DETECTED from 10.0.0.1: duplicate knock sequence"));
  EXPECT_TRUE(Knock("10.0.0.2", 7, proofs).success);  // another address: not a replay
  // The reason differs by reader: the caller got "replay_detected", while the audit record says
  // "replay_attack".
  EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{"10.0.0.1", true, "success"},
                                                        {"10.0.0.1", false, "replay_attack"},
                                                        {"10.0.0.2", true, "success"}}));
  // A wrong sequence is recorded as well: the check runs before the proofs are verified.
  auto wrong = proofs;
  // Swaps one hex digit for another, so the proof keeps its 64 characters and fails on its value,
  // not on its length.
  wrong[0][0] = wrong[0][0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(Knock("10.0.0.3", 7, wrong).detail, "invalid_sequence");
  EXPECT_EQ(Knock("10.0.0.3", 7, wrong).detail, "replay_detected");
  // One entry for each of the three addresses; the refused repeats added none.
  EXPECT_EQ(knocker_->ReplayEntryCount(), 3u);

  knocker_->SweepReplayCache();
  EXPECT_EQ(knocker_->ReplayEntryCount(), 0u);
  // This is the third knock from this address on a standing clock. A further one before it could
  // meet the rate limit instead of showing that the sweep worked.
  EXPECT_TRUE(Knock("10.0.0.1", 7, proofs).success);
}

TEST_F(PortKnockerTest, ReplayEntriesExpireOnTheirOwnTimers) {
  KnockerOptions options;
  // Long enough that the entry is still there when counted right after the knock on a slow (loaded or
  // emulated) machine.
  options.replay_ttl = 500ms;
  MakeKnocker(std::move(options));
  EXPECT_TRUE(Knock("10.0.0.1", 7, GoodProofs(7)).success);
  EXPECT_EQ(knocker_->ReplayEntryCount(), 1u);
  // Polls for up to 5 s of real time. The check after it repeats the condition, so a timeout is
  // reported with the count that was left.
  testutil::Eventually([&] { return knocker_->ReplayEntryCount() == 0; }, 5s);
  EXPECT_EQ(knocker_->ReplayEntryCount(), 0u);
  EXPECT_TRUE(Knock("10.0.0.1", 7, GoodProofs(7)).success);
}

TEST_F(PortKnockerTest, SweeperEmptiesTheReplayCache) {
  KnockerOptions options;
  // The entry lifetime keeps its default, so it is the sweep that has to empty the cache. The
  // count is not checked right after the knock, because at 10 ms a sweep may already have run.
  options.sweep_interval = 10ms;
  MakeKnocker(std::move(options));
  EXPECT_TRUE(Knock("10.0.0.1", 7, GoodProofs(7)).success);
  testutil::Eventually([&] { return knocker_->ReplayEntryCount() == 0; }, 2500ms);
  EXPECT_EQ(knocker_->ReplayEntryCount(), 0u);
}

// Attempts at 0, 10 and 20 s pass. The fourth, at 30 s, starts a 30 s lockout that ends at 60 s.
// At 40 s the message gives 20 seconds left, and at 60 s the address is admitted again.
TEST_F(PortKnockerTest, RateLimitLocksOutTheFourthKnockInAMinute) {
  const auto proofs = GoodProofs(7);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
    clock_.Advance(10s);
  }
  // Fourth knock 10 s after the third.
  RateDecision d = knocker_->isKnockAllowed("10.0.0.1");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "rate_limit_exceeded (locked out for 30 seconds)");
  clock_.Advance(10s);
  EXPECT_EQ(knocker_->isKnockAllowed("10.0.0.1").reason, "rate_limit_exceeded (try again in 20 seconds)");
  // Now at 59.5 s, with half a second left. The remaining time is cut down to whole seconds, so
  // the message says 0 although the address is still locked out.
  clock_.Advance(19500ms);
  EXPECT_EQ(knocker_->isKnockAllowed("10.0.0.1").reason, "rate_limit_exceeded (try again in 0 seconds)");
  EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.2").allowed);  // other addresses are not affected
  clock_.Advance(500ms);
  EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);

  // Through the whole knock: the audit record carries the rate reason, the caller "rate_limited".
  EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
  // The end of the lockout started a new count: the calls at 60 s are attempts one to three, and
  // the knock below is the fourth. Its lockout is 30 seconds again, not longer than the first.
  EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
  const KnockResult r = Knock("10.0.0.1", 7, proofs);
  EXPECT_EQ(r.detail, "rate_limited");
  EXPECT_EQ(
      audit_.Records(),
      (std::vector<KnockRecord>{{"10.0.0.1", false, "rate_limit_exceeded (locked out for 30 seconds)"}}));
}

TEST_F(PortKnockerTest, RateWindowRunsFromTheLastCountedAttempt) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
  clock_.Advance(60s);  // a full minute after the third: the count starts again
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
  // The last counted attempt was at 60 s, so 119 s is still inside its window and this is a fourth
  // attempt. The step above shows that a gap of exactly 60 s is enough.
  clock_.Advance(59s);
  EXPECT_FALSE(knocker_->isKnockAllowed("10.0.0.1").allowed);
}

TEST_F(PortKnockerTest, LockoutFollowsSettings) {
  // With one attempt allowed, the second call already locks out. The base of 500 s exceeds the
  // maximum of 120 s, so the maximum is used.
  settings_.rate_limiting.knock_max_attempts_per_minute = 1;
  settings_.rate_limiting.knock_lockout_base_seconds = 500;
  settings_.rate_limiting.knock_lockout_max_seconds = 120;
  EXPECT_TRUE(knocker_->isKnockAllowed("10.0.0.1").allowed);
  EXPECT_EQ(knocker_->isKnockAllowed("10.0.0.1").reason, "rate_limit_exceeded (locked out for 120 seconds)");
}

TEST_F(PortKnockerTest, RateTableIsBounded) {
  KnockerOptions options;
  options.max_rate_states = 4;
  MakeKnocker(std::move(options));
  // One address with three attempts, then 20 others, makes 21 addresses for a table of four. The
  // test fixes the size and leaves open which states are dropped.
  for (int i = 0; i < 3; ++i) knocker_->isKnockAllowed("10.9.9.9");
  for (int i = 0; i < 20; ++i) knocker_->isKnockAllowed("10.0.0." + std::to_string(i));
  EXPECT_EQ(knocker_->RateStateCount(), 4u);
}

TEST_F(PortKnockerTest, AllowListAdmitsNumbersAndRanges) {
  // An entry is either a number or a string range with both ends included: 10 and 20 are admitted,
  // while 9 and 21 are refused.
  settings_.auth.allow_clients = {json::Doc(3), json::Doc("10-20")};
  LogCapture logs;
  for (int index : {3, 10, 15, 20}) {
    EXPECT_TRUE(Knock("10.2.0." + std::to_string(index), index, GoodProofs(index)).success) << index;
  }
  const size_t states = knocker_->RateStateCount();
  for (int index : {4, 9, 21}) {
    audit_.Clear();
    const std::string ip = "10.3.0." + std::to_string(index);
    // The proofs are correct for the index, so the refusal can come from the allow list alone.
    const KnockResult r = Knock(ip, index, GoodProofs(index));
    EXPECT_EQ(r.detail, "user_index_not_allowed");
    EXPECT_TRUE(logs.Has("❌ User index " + std::to_string(index) + " not allowed by configuration"));
    EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{ip, false, "user_index_not_allowed"}}));
  }
  EXPECT_EQ(knocker_->RateStateCount(), states);  // refused indices do not touch the rate state
}

TEST_F(PortKnockerTest, UserIsPreparedBeforeTheProofsOnlyPastTheOtherChecks) {
  // The preparation starts before the knock words are derived, so that both run at once; refused
  // knocks that never reach the proofs prepare nothing.
  auto events = std::make_shared<std::vector<std::string>>();
  KnockerOptions options;
  PrepareUserFn prepare([events](int user_index) { events->push_back("prepare " + std::to_string(user_index)); });
  options.prepare_user = &prepare;
  // Wraps the fixture's derivation, so the words still match GoodProofs, and writes to the same
  // list as the preparation so that their order can be compared.
  options.derive_words = [events, inner = deriver_.Fn()](std::string_view mnemonic, int server,
                                                         int user_index, int count) {
    events->push_back("derive " + std::to_string(user_index));
    return inner(mnemonic, server, user_index, count);
  };
  MakeKnocker(std::move(options));
  settings_.auth.allow_clients = {json::Doc("1-20")};
  auto wrong = GoodProofs(8);
  wrong[2][0] = wrong[2][0] == 'a' ? 'b' : 'a';
  // The rows build on each other: the second finds the words cached by the first, and the fourth
  // repeats the third from the same address. An empty detail stands for success.
  const struct {
    std::string ip;
    int index;
    std::vector<std::string> proofs;
    std::string detail;
    std::vector<std::string> events;
  } cases[] = {
      {"10.5.0.1", 7, GoodProofs(7), "", {"prepare 7", "derive 7"}},
      {"10.5.0.2", 7, GoodProofs(7), "", {"prepare 7"}},  // words cached
      {"10.5.0.3", 8, wrong, "invalid_sequence", {"prepare 8", "derive 8"}},
      {"10.5.0.3", 8, wrong, "replay_detected", {}},
      {"10.5.0.4", 21, GoodProofs(21), "user_index_not_allowed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + std::to_string(c.index));
    events->clear();
    const KnockResult r = Knock(c.ip, c.index, c.proofs);
    EXPECT_EQ(r.success, c.detail.empty());
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_EQ(*events, c.events);
  }
  // Rate limited: the fourth knock from one address within the minute.
  events->clear();
  // The limit counts knocks by address, not by user: four different indices share one address, and
  // the fourth is refused before its preparation or derivation starts.
  for (int index : {9, 10, 11}) EXPECT_TRUE(Knock("10.5.0.9", index, GoodProofs(index)).success);
  EXPECT_EQ(Knock("10.5.0.9", 12, GoodProofs(12)).detail, "rate_limited");
  EXPECT_EQ(*events, (std::vector<std::string>{"prepare 9", "derive 9", "prepare 10", "derive 10",
                                               "prepare 11", "derive 11"}));
}

TEST_F(PortKnockerTest, WordsAreDerivedOncePerIndex) {
  LogCapture logs;
  EXPECT_TRUE(Knock("10.0.0.1", 7, GoodProofs(7)).success);
  // Another name with the same index gets the cached words, so the cache goes by index and not by
  // name.
  EXPECT_TRUE(knocker_->HandleKnockConnection("10.0.0.2", Msg(7, GoodProofs(7), "zz.yy"), &audit_).success);
  EXPECT_EQ(*deriver_.calls, 1);
  EXPECT_TRUE(logs.Has("📦 Using cached knock words for user zz.yy"));
  // Asking for 11 words when 12 are cached is an error; the list is not cut to fit.
  auto words = knocker_->GetUserKnockWords("zz.yy", 7, 11);
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().Message(), "word count mismatch for user zz.yy: have 12, need 11");
}

TEST_F(PortKnockerTest, FailedDerivationIsRetried) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  KnockerOptions options;
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce.
  options.derive_words = [calls](std::string_view, int, int, int) -> Result<std::vector<std::string>> {
    if (++*calls == 1) return Fail("argon2id: Memory allocation error");
    return FakeWords(7);
  };
  MakeKnocker(std::move(options));
  LogCapture logs;
  EXPECT_EQ(Knock("10.0.0.1", 7, GoodProofs(7)).detail, "invalid_sequence");
  EXPECT_TRUE(logs.Has("❌ Failed to derive knock words: argon2id: Memory allocation error"));
  // A failed derivation is not cached, so this knock derives again. It needs another address
  // because the refused knock already left a replay entry for 10.0.0.1.
  EXPECT_TRUE(Knock("10.0.0.2", 7, GoodProofs(7)).success);
  EXPECT_EQ(*calls, 2);
}

TEST_F(PortKnockerTest, NoMnemonicFailsTheDerivation) {
  KnockerOptions options;
  options.now = clock_.Fn();
  // Built without MakeKnocker, which would put in the fake derivation; that one ignores the
  // mnemonic and would succeed.
  knocker_ = PortKnocker::NewInMemory(settings_, std::vector<std::string>{}, 1234, std::move(options));
  knocker_->SetPepper(pepper_);
  LogCapture logs;
  EXPECT_EQ(Knock("10.0.0.1", 7, GoodProofs(7)).detail, "invalid_sequence");
  EXPECT_TRUE(
      logs.Has("❌ Failed to derive knock words: server mnemonic not available - cannot derive knock words"));
}

TEST_F(PortKnockerTest, CachedUsersDoNotWaitForAnotherDerivation) {
  std::latch release(1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  KnockerOptions options;
  options.derive_words = [&release, calls](std::string_view, int, int user_index, int) {
    ++*calls;
    if (user_index == 1) release.wait();  // user 1's derivation hangs until released
    return Result<std::vector<std::string>>(FakeWords(user_index));
  };
  MakeKnocker(std::move(options));
  EXPECT_TRUE(Knock("10.0.0.9", 2, GoodProofs(2)).success);  // user 2 cached

  // Three concurrent first knocks for user 1 share one derivation.
  std::vector<std::future<KnockResult>> slow;
  // User 2 made the first derivation, so a count of 2 in the loop below means that user 1's has
  // started. std::launch::async is needed: deferred tasks would not run before get(), and that
  // loop would never end.
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async,
                              [this, i] { return Knock("10.0.1." + std::to_string(i), 1, GoodProofs(1)); }));
  }
  while (*calls < 2) std::this_thread::yield();
  // While user 1's words are being derived, user 2 is served from the cache.
  auto fast = std::async(std::launch::async, [this] { return Knock("10.0.0.8", 2, GoodProofs(2)); });
  ASSERT_EQ(fast.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fast.get().success);
  // Checks that user 1's knocks are still held, so user 2's knock really did finish during the
  // derivation.
  for (auto& f : slow) EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  release.count_down();
  for (auto& f : slow) EXPECT_TRUE(f.get().success);
  // One derivation for user 2 and one shared by the three knocks of user 1.
  EXPECT_EQ(*calls, 2);
}

TEST_F(PortKnockerTest, ConcurrentDerivationsAreBounded) {
  std::atomic<int> running{0}, peak{0};
  KnockerOptions options;
  options.max_concurrent_derivations = 2;
  options.derive_words = [&](std::string_view, int, int user_index, int) {
    const int now = ++running;
    int p = peak.load();
    // Raises peak to now unless it is already as high. A failed exchange reloads p: if now is 2
    // and another thread has just stored 2, p becomes 2 and the loop ends.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Keeps each derivation running long enough for others to overlap with it, without which the
    // limit would hardly be tried.
    std::this_thread::sleep_for(5ms);
    --running;
    return Result<std::vector<std::string>>(FakeWords(user_index));
  };
  MakeKnocker(std::move(options));
  std::vector<std::future<KnockResult>> knocks;
  for (int i = 1; i <= 8; ++i) {
    knocks.push_back(std::async(
        std::launch::async, [this, i] { return Knock("10.0.2." + std::to_string(i), i, GoodProofs(i)); }));
  }
  for (auto& f : knocks) EXPECT_TRUE(f.get().success);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(knocker_->CachedUserCount(), 8u);
}

TEST_F(PortKnockerTest, MissingOrClosedPepperFailsClosed) {
  LogCapture logs;
  ASSERT_TRUE(pepper_->Close().has_value());
  EXPECT_FALSE(pepper_->HasSecret());
  // Without a secret the HMAC is empty, so the first expected proof has no characters and the 64
  // received ones fail on length.
  EXPECT_EQ(Knock("10.0.0.1", 7, GoodProofs(7)).detail, "invalid_sequence");
  EXPECT_TRUE(logs.Has("❌ CRITICAL: Pepper not available for HMAC"));
  EXPECT_TRUE(logs.Has("❌ Hash length mismatch at position 0"));

  KnockerOptions options;
  options.now = clock_.Fn();
  options.derive_words = deriver_.Fn();
  knocker_ = PortKnocker::NewInMemory(settings_, Vectors().mnemonic_words, 1234, std::move(options));
  // This knocker was never given a pepper. It cannot do the replay check, so it refuses even a
  // first knock as a replay.
  EXPECT_EQ(Knock("10.0.0.1", 7, GoodProofs(7)).detail, "replay_detected");
  EXPECT_TRUE(logs.Has("❌ CRITICAL: No pepper available for replay detection"));
  // Called directly, since a whole knock would already stop at the replay check and never reach
  // this refusal.
  EXPECT_FALSE(knocker_->VerifyKnockSequence(kUser, 7, GoodProofs(7), ""));
  EXPECT_TRUE(logs.Has("❌ CRITICAL: No pepper available"));
}

TEST(KnockPepperTest, SetSecretChecksLengthAndReplaces) {
  KnockPepper pepper;
  LogCapture logs;
  const Bytes short_secret(31, 1);
  auto st = pepper.SetSecret(short_secret);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "pepper must be 32 bytes for HMAC-SHA256, got 31");
  // The refused secret was not stored, and an HMAC without a secret returns an empty result, not
  // an error.
  EXPECT_TRUE(pepper.HMAC(AsBytes("x")).empty());

  ASSERT_TRUE(pepper.SetSecret(Vectors().pepper).has_value());
  EXPECT_TRUE(logs.Has("✅ Pepper set (32 bytes) and mlocked"));
  // A proof is the hex form of the HMAC of one knock word under the pepper.
  EXPECT_EQ(HexEncode(pepper.HMAC(AsBytes(Vectors().knock_words[0]))), Vectors().knock_proofs[0]);
  const Bytes other(32, 7);
  ASSERT_TRUE(pepper.SetSecret(other).has_value());
  EXPECT_NE(HexEncode(pepper.HMAC(AsBytes(Vectors().knock_words[0]))), Vectors().knock_proofs[0]);
  // Closing twice is allowed, and afterwards the length reads 0.
  EXPECT_TRUE(pepper.Close().has_value());
  EXPECT_TRUE(pepper.Close().has_value());
  EXPECT_EQ(pepper.SecretLength(), 0u);
}

}  // namespace
}  // namespace nurv::access
