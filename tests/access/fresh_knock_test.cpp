#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/knock_message.h"
#include "access/knock_pepper.h"
#include "access/nonce_cache.h"
#include "access/port_knocker.h"
#include "base/json.h"
#include "config/settings.h"
#include "identity/knock_words.h"
#include "knock_test_util.h"
#include "testutil/vectors.h"

namespace nurv::access {
namespace {

using namespace std::chrono_literals;
using identity::FreshKnockKey;
using testing::KnockRecord;
using testing::LogCapture;
using testing::ManualClock;
using testing::PrepareUserFn;
using testing::RecordingKnockLogger;

constexpr std::string_view kUser = "ab.cd:ef-gh.orvi";

struct FreshVectors {
  Bytes pepper;
  std::vector<std::string> words;
  std::vector<std::string> keys;
  int server_index = 0;
  struct Case {
    std::string nonce, time, shell;
    int user_index = 0;
    std::vector<std::string> proofs;
  };
  std::vector<Case> cases;
  std::vector<Case> retired;  // proofs of the earlier formula (keyed by the pepper, over word, nonce, time)
};

const FreshVectors& Vectors() {
  static const FreshVectors v = [] {
    const auto load = [](const char* name) { return nurv::testutil::LoadVectors(name); };
    const auto doc = load("knock_fresh2.json");
    FreshVectors out;
    out.pepper = *HexDecode(doc.at("pepper_hex").get<std::string>());
    out.words = doc.at("knock_words").get<std::vector<std::string>>();
    out.keys = doc.at("knock_keys").get<std::vector<std::string>>();
    out.server_index = doc.at("server_index");
    for (const auto& c : doc.at("cases")) {
      out.cases.push_back({c.at("nonce"), c.at("time"), c.at("shell"), c.at("user_index"),
                           c.at("proofs").get<std::vector<std::string>>()});
    }
    const auto old = load("knock_fresh1.json");
    EXPECT_EQ(old.at("pepper_hex"), doc.at("pepper_hex"));  // the same user, so its old knocks apply
    for (const auto& c : old.at("cases")) {
      out.retired.push_back({c.at("nonce"), c.at("time"), "", old.at("user_index"),
                             c.at("proofs").get<std::vector<std::string>>()});
    }
    return out;
  }();
  return v;
}

// User 9 stands for another user of the same server: words of its own.
constexpr int kOtherUser = 9;
std::vector<std::string> WordsOf(int user_index) {
  std::vector<std::string> words = Vectors().words;
  if (user_index == kOtherUser) std::rotate(words.begin(), words.begin() + 5, words.end());
  return words;
}

// A user's fresh-knock keys as nurv-keys derives them into the credential file.
std::vector<FreshKnockKey> KeysOf(int user_index) {
  std::vector<FreshKnockKey> keys;
  for (const auto& w : WordsOf(user_index))
    keys.push_back(identity::DeriveFreshKnockKey(Vectors().pepper, w));
  return keys;
}

std::vector<std::string> ProofsOf(int user_index, std::string_view nonce, std::string_view time,
                                  std::string_view shell) {
  return identity::FreshKnockProofs(KeysOf(user_index), nonce, time, user_index, shell);
}

TEST(FreshKnockProofs, ReproduceVectors) {
  std::vector<std::string> keys;
  for (const auto& k : KeysOf(7)) keys.push_back(HexEncode(k));
  EXPECT_EQ(keys, Vectors().keys);
  ASSERT_EQ(Vectors().cases.size(), 4u);
  for (const auto& c : Vectors().cases) {
    EXPECT_EQ(identity::FreshKnockProofs(KeysOf(7), c.nonce, c.time, c.user_index, c.shell), c.proofs)
        << c.nonce << " " << c.user_index << " " << c.shell;
  }
  // The earlier formula, which the server recognises only to say why it refuses it.
  ASSERT_FALSE(Vectors().retired.empty());
  for (const auto& c : Vectors().retired) {
    std::vector<std::string> proofs;
    for (const auto& w : Vectors().words)
      proofs.push_back(
          identity::KnockProof(Vectors().pepper, identity::RetiredFreshKnockMessage(w, c.nonce, c.time)));
    EXPECT_EQ(proofs, c.proofs) << c.nonce;
  }
}

TEST(FreshKnockProofs, ComparisonDecodesTheReceivedTextOnly) {
  const FreshKnockKey mac = identity::FreshKnockMac(KeysOf(7)[0], "message");
  const std::string hex = HexEncode(mac);
  std::string upper = hex, flipped = hex, foreign = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  foreign[10] = 'g';
  struct Case {
    std::string text;
    identity::ProofMatch match;
  } const cases[] = {
      {hex, identity::ProofMatch::kMatch},
      {flipped, identity::ProofMatch::kMismatch},
      {upper, identity::ProofMatch::kMismatch},  // proofs are lower case
      {foreign, identity::ProofMatch::kMismatch},
      {hex.substr(1), identity::ProofMatch::kWrongLength},
      {hex + "0", identity::ProofMatch::kWrongLength},
      {"", identity::ProofMatch::kWrongLength},
  };
  for (const Case& c : cases) EXPECT_EQ(identity::CompareKnockProof(mac, c.text), c.match) << c.text;
}

class FreshKnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = config::generateDefaults();
    MakeKnocker();
  }

  void MakeKnocker(KnockerOptions options = {}) {
    knocker_.reset();
    options.now = clock_.Fn();
    options.wall_seconds = [this] { return wall_.load(); };
    options.derive_words = [](std::string_view, int, int user_index, int) {
      return Result<std::vector<std::string>>(WordsOf(user_index));
    };
    knocker_ = PortKnocker::NewInMemory(settings_, std::vector<std::string>{"unused"}, Vectors().server_index,
                                        std::move(options));
    auto pepper = std::make_shared<KnockPepper>();
    ASSERT_TRUE(pepper->SetSecret(Vectors().pepper).has_value());
    knocker_->SetPepper(pepper);
  }

  // What a knock's lines say; nullopt leaves a line out.
  struct Lines {
    std::optional<std::string> nonce, time;
    std::vector<std::string> proofs;
    std::optional<std::string> shell = "bash";
    std::string user_index = "7";
  };
  // The knock as the handler reads it off the wire.
  static KnockMessage Parse(const Lines& l) {
    std::string text = "USER:" + std::string(kUser) + "\nUSER-INDEX:" + l.user_index + "\n";
    if (l.time) text += "TIME:" + *l.time + "\n";  // any position among the headers
    if (l.shell) text += "SHELL:" + *l.shell + "\n";
    if (l.nonce) text += "NONCE:" + *l.nonce + "\n";
    for (const auto& p : l.proofs) text += p + "\n";
    return ParseKnock(text).value();
  }
  KnockResult Knock(const std::string& ip, const Lines& lines) {
    return knocker_->HandleKnockConnection(ip, Parse(lines), &audit_);
  }

  // A genuine fresh knock of user_index for its nonce and time, with shell "bash".
  KnockResult Fresh(const std::string& ip, const std::string& nonce, const std::string& time,
                    int user_index = 7) {
    return Knock(
        ip, {nonce, time, ProofsOf(user_index, nonce, time, "bash"), "bash", std::to_string(user_index)});
  }
  static std::string Nonce(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
  }
  std::string Now(int64_t offset = 0) const { return std::to_string(wall_.load() + offset); }

  config::Settings settings_;
  ManualClock clock_;
  std::atomic<int64_t> wall_{1798761600};
  RecordingKnockLogger audit_;
  // Declared last and so destroyed first, because its callbacks read clock_ and wall_.
  std::unique_ptr<PortKnocker> knocker_;
};

TEST_F(FreshKnockTest, AcceptsVectorKnocksAndReconnectsAtOnce) {
  int host = 0;
  for (const auto& c : Vectors().cases) {
    MakeKnocker();  // several vector knocks share a nonce
    wall_ = std::stoll(c.time);
    const std::string ip = "10.0.0." + std::to_string(++host);
    // The vectors' empty shell is a knock without a SHELL: line.
    const Lines lines{c.nonce, c.time, c.proofs, c.shell.empty() ? std::nullopt : std::optional(c.shell),
                      std::to_string(c.user_index)};
    const KnockResult r = Knock(ip, lines);
    EXPECT_TRUE(r.success) << c.nonce << " " << c.user_index << " " << c.shell << ": " << r.detail;
    EXPECT_EQ(r.detail, c.shell);
    // The same address knocks again at once: a new nonce is a new knock.
    EXPECT_TRUE(Fresh(ip, Nonce(host), Now()).success) << ip;
    EXPECT_EQ(knocker_->ReplayEntryCount(), 0u);  // the per-address cache is not used for fresh knocks
    EXPECT_EQ(knocker_->FreshNonceCount(), 2u);
  }
}

TEST_F(FreshKnockTest, BadKnocksAreRefusedWithTheirReasonsAndLeaveNoTrace) {
  const std::string nonce = "00112233445566778899aabbccddeeff", upper = "00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(Fresh("10.0.0.1", nonce, Now()).success);
  const std::string now = Now(), late = Now(-91), early = Now(91);
  const auto proofs = [&](const std::string& n, const std::string& t, std::string_view shell = "bash",
                          int user = 7) { return ProofsOf(user, n, t, shell); };
  // The earlier formula, over this knock's nonce and time.
  std::vector<std::string> retired;
  for (const auto& w : Vectors().words)
    retired.push_back(
        identity::KnockProof(Vectors().pepper, identity::RetiredFreshKnockMessage(w, Nonce(20), now)));
  std::vector<std::string> upper_proofs = proofs(Nonce(19), now);
  for (auto& p : upper_proofs)
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> eleven = proofs(Nonce(21), now);
  eleven.pop_back();
  // B's keys over a knock that names A's index: B's file cannot knock as A.
  const auto b_as_a = identity::FreshKnockProofs(KeysOf(kOtherUser), Nonce(22), now, 7, "bash");

  struct Case {
    const char* name;
    Lines lines;
    std::string reason, audited;
  };
  const Case cases[] = {
      {"replay from another address", {nonce, now, proofs(nonce, now)}, "replay_detected", "replay_attack"},
      {"same nonce in upper case", {upper, now, proofs(upper, now)}, "replay_detected", "replay_attack"},
      {"91 s behind", {Nonce(2), late, proofs(Nonce(2), late)}, "stale_knock", "stale_knock"},
      {"91 s ahead", {Nonce(3), early, proofs(Nonce(3), early)}, "stale_knock", "stale_knock"},
      {"nonce only", {Nonce(4), std::nullopt, proofs(Nonce(4), now)}, "invalid_sequence", "invalid_sequence"},
      {"time only", {std::nullopt, now, proofs(Nonce(5), now)}, "invalid_sequence", "invalid_sequence"},
      {"empty nonce and time", {"", "", proofs("", "")}, "invalid_sequence", "invalid_sequence"},
      {"31 hex characters",
       {Nonce(6).substr(1), now, proofs(Nonce(6).substr(1), now)},
       "invalid_sequence",
       "invalid_sequence"},
      {"33 hex characters",
       {Nonce(6) + "0", now, proofs(Nonce(6) + "0", now)},
       "invalid_sequence",
       "invalid_sequence"},
      {"non-hex nonce",
       {"g" + Nonce(7).substr(1), now, proofs("g" + Nonce(7).substr(1), now)},
       "invalid_sequence",
       "invalid_sequence"},
      {"signed time",
       {Nonce(8), "+" + now, proofs(Nonce(8), "+" + now)},
       "invalid_sequence",
       "invalid_sequence"},
      {"time with a fraction",
       {Nonce(9), now + ".5", proofs(Nonce(9), now + ".5")},
       "invalid_sequence",
       "invalid_sequence"},
      {"time beyond 64 bits",
       {Nonce(10), "99999999999999999999", {}},
       "invalid_sequence",
       "invalid_sequence"},
      {"static proofs with fresh headers",
       {Nonce(11), now, identity::KnockProofs(Vectors().pepper, WordsOf(7))},
       "invalid_sequence",
       "invalid_sequence"},
      {"proofs of another time",
       {Nonce(12), now, proofs(Nonce(12), late)},
       "invalid_sequence",
       "invalid_sequence"},
      {"proofs of another nonce",
       {Nonce(13), now, proofs(Nonce(14), now)},
       "invalid_sequence",
       "invalid_sequence"},
      {"shell rewritten on the way",
       {Nonce(15), now, proofs(Nonce(15), now, "wuzo"), "bash"},
       "invalid_sequence",
       "invalid_sequence"},
      {"shell line dropped",
       {Nonce(16), now, proofs(Nonce(16), now, "bash"), std::nullopt},
       "invalid_sequence",
       "invalid_sequence"},
      {"shell line added",
       {Nonce(17), now, proofs(Nonce(17), now, ""), "bash"},
       "invalid_sequence",
       "invalid_sequence"},
      // User 8 has the same words here, so only the user index in the proofs tells the knocks apart.
      {"user index rewritten on the way",
       {Nonce(18), now, proofs(Nonce(18), now), "bash", "8"},
       "invalid_sequence",
       "invalid_sequence"},
      {"proofs in upper case", {Nonce(19), now, upper_proofs}, "invalid_sequence", "invalid_sequence"},
      {"retired proof formula", {Nonce(20), now, retired}, "invalid_sequence", "invalid_sequence"},
      {"eleven proofs", {Nonce(21), now, eleven}, "invalid_sequence", "invalid_sequence"},
      {"another user's keys", {Nonce(22), now, b_as_a}, "invalid_sequence", "invalid_sequence"},
  };
  LogCapture log;
  int host = 0;
  for (const Case& c : cases) {
    audit_.Clear();
    log.Clear();
    const std::string ip = "10.0.3." + std::to_string(++host);  // away from the rate limit
    const KnockResult r = Knock(ip, c.lines);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.detail, c.reason) << c.name;
    EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{ip, false, c.audited}})) << c.name;
    EXPECT_EQ(log.AnyContains("retired formula"), std::string_view(c.name) == "retired proof formula")
        << c.name;
  }
  // Only the first knock holds a nonce: the refused ones claimed nothing, so their owners' genuine
  // knocks with the same nonces still pass.
  EXPECT_EQ(knocker_->FreshNonceCount(), 1u);
  for (int n : {12, 15, 16, 18, 19, 20, 22}) EXPECT_TRUE(Fresh("10.0.4.1", Nonce(n), now).success) << n;
  // The edges of the window are still fresh.
  EXPECT_TRUE(Fresh("10.0.0.3", Nonce(30), Now(-90)).success);
  EXPECT_TRUE(Fresh("10.0.0.3", Nonce(31), Now(90)).success);
}

TEST_F(FreshKnockTest, TheOtherUsersOwnKeysPassOnlyAsThemselves) {
  EXPECT_TRUE(Fresh("10.0.0.1", Nonce(1), Now(), kOtherUser).success);
  EXPECT_NE(KeysOf(kOtherUser)[0], KeysOf(7)[0]);
  // And user 7's keys do not pass as user 9.
  EXPECT_EQ(Knock("10.0.0.2", {Nonce(2), Now(),
                               identity::FreshKnockProofs(KeysOf(7), Nonce(2), Now(), kOtherUser, "bash"),
                               "bash", std::to_string(kOtherUser)})
                .detail,
            "invalid_sequence");
}

TEST_F(FreshKnockTest, SimultaneousKnocksWithOneNonceAdmitOne) {
  const std::string nonce = Nonce(50), now = Now();
  const KnockMessage knock = Parse({nonce, now, ProofsOf(7, nonce, now, "bash")});
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> passed{0}, replays{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const KnockResult r = knocker_->HandleKnockConnection("10.0.5." + std::to_string(i), knock, nullptr);
      if (r.success) ++passed;
      if (r.detail == "replay_detected") ++replays;
    });
  }
  threads.clear();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(replays.load(), kThreads - 1);
}

TEST_F(FreshKnockTest, NonceIsKeptUntilItsTimePlusWindowPlusOneSecond) {
  ASSERT_EQ(settings_.timeouts.knock_authorization_window_seconds, 90);
  const int64_t start = wall_;
  const std::string nonce = Nonce(40), time = Now(90);  // a client clock 90 s ahead: still fresh
  ASSERT_TRUE(Fresh("10.0.0.1", nonce, time).success);
  // The steady clock plays no part: an hour on it forgets nothing.
  clock_.Advance(1h);
  EXPECT_EQ(Fresh("10.0.0.2", nonce, time).detail, "replay_detected");
  wall_ = start + 180;  // TIME + window: a copy would still be fresh, and the cache still holds it
  EXPECT_EQ(Fresh("10.0.0.3", nonce, time).detail, "replay_detected");
  wall_ = start + 181;  // TIME + window + 1: stale, and the nonce is still kept
  EXPECT_EQ(Fresh("10.0.0.4", nonce, time).detail, "stale_knock");
  ASSERT_TRUE(Fresh("10.0.0.5", Nonce(41), Now()).success);
  EXPECT_EQ(knocker_->FreshNonceCount(), 2u);
  wall_ = start + 182;  // past it: forgotten at the next claim
  ASSERT_TRUE(Fresh("10.0.0.6", Nonce(42), Now()).success);
  EXPECT_EQ(knocker_->FreshNonceCount(), 2u);
}

TEST_F(FreshKnockTest, OneUserFillingTheirQuotaDoesNotStopAnother) {
  EXPECT_EQ(knocker_->FreshNonceCapacity(), 999u * NonceCache::kDefaultUserQuota);
  const std::string now = Now();
  const int quota = static_cast<int>(NonceCache::kDefaultUserQuota);
  // From one address: passing fresh knocks do not count against its rate.
  for (int i = 0; i < quota; ++i) ASSERT_TRUE(Fresh("10.0.6.1", Nonce(i), now).success) << i;
  EXPECT_EQ(knocker_->FreshNonceCount(7), NonceCache::kDefaultUserQuota);
  audit_.Clear();
  LogCapture log;
  EXPECT_EQ(Fresh("10.0.6.2", Nonce(quota), now).detail, "nonce_quota_exceeded");
  EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{"10.0.6.2", false, "nonce_quota_exceeded"}}));
  EXPECT_TRUE(log.AnyContains("user index 7 holds 1000 live nonces"));
  EXPECT_EQ(Fresh("10.0.6.2", Nonce(0), now).detail, "replay_detected");  // its own copies are still replays
  // Another user knocks as usual, from the same address too.
  EXPECT_TRUE(Fresh("10.0.6.1", Nonce(quota + 1), now, kOtherUser).success);
  EXPECT_TRUE(Fresh("10.0.6.3", Nonce(quota + 2), now, kOtherUser).success);
  // Once the first user's nonces are stale, that user knocks again.
  wall_ += 92;
  EXPECT_TRUE(Fresh("10.0.6.2", Nonce(quota + 3), Now()).success);
  EXPECT_EQ(knocker_->FreshNonceCount(7), 1u);
}

TEST_F(FreshKnockTest, CapacityHoldsTheQuotaOfEveryAllowedUser) {
  settings_.auth.allow_clients = {json::Doc(3), json::Doc("10-20")};
  KnockerOptions options;
  options.nonce_quota_per_user = 5;
  MakeKnocker(std::move(options));
  EXPECT_EQ(knocker_->FreshNonceCapacity(), 12u * 5u);
}

TEST_F(FreshKnockTest, FullCacheRefusesNewKnocksAndKeepsLiveEntries) {
  KnockerOptions options;
  options.max_fresh_nonces = 3;
  MakeKnocker(std::move(options));
  LogCapture log;
  const std::string now = Now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fresh("10.0.1." + std::to_string(i), Nonce(i), now).success) << i;
  EXPECT_EQ(Fresh("10.0.1.9", Nonce(9), now, kOtherUser).detail, "nonce_cache_full");
  EXPECT_TRUE(log.AnyContains("nonce cache is full"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fresh("10.0.2.1", Nonce(i), now).detail, "replay_detected") << i;
  EXPECT_EQ(knocker_->FreshNonceCount(), 3u);
  wall_ += 92;
  EXPECT_TRUE(Fresh("10.0.1.9", Nonce(9), Now()).success);
}

TEST_F(FreshKnockTest, PassingFreshKnocksAreNotCountedButOthersAreAndLockoutsHold) {
  const int64_t limit = settings_.rate_limiting.knock_max_attempts_per_minute;
  for (int64_t i = 0; i < 5 * limit; ++i)
    ASSERT_TRUE(Fresh("10.0.0.5", Nonce(static_cast<int>(i)), Now()).success) << i;
  // Refused knocks count: stale ones up to the limit, then even a valid knock meets the lockout.
  for (int64_t i = 0; i < limit; ++i)
    EXPECT_EQ(Fresh("10.0.0.5", Nonce(100), Now(-200)).detail, "stale_knock");
  EXPECT_EQ(Fresh("10.0.0.5", Nonce(101), Now()).detail, "rate_limited");
  EXPECT_EQ(Fresh("10.0.0.5", Nonce(102), Now()).detail, "rate_limited");
  // A knock refused by the rate limit claimed nothing.
  clock_.Advance(std::chrono::seconds(settings_.rate_limiting.knock_lockout_base_seconds + 1));
  EXPECT_TRUE(Fresh("10.0.0.5", Nonce(101), Now()).success);
}

// Knocks that are still being checked count for nothing yet: a burst of valid fresh knocks from one
// address (parallel commands) all pass, however many more than the rate limit allows for failures.
TEST_F(FreshKnockTest, ABurstOfValidFreshKnocksFromOneAddressIsNotLockedOut) {
  constexpr int kKnocks = 8;
  ASSERT_GT(kKnocks, settings_.rate_limiting.knock_max_attempts_per_minute);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Every knock is past the rate check once it asks for the user's session keys; the one derivation
  // of the user's words (which the others wait for) ends only when all have got that far.
  knocker_.reset();
  KnockerOptions slow;
  slow.now = clock_.Fn();
  slow.wall_seconds = [this] { return wall_.load(); };
  PrepareUserFn prepare([&](int) {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  });
  slow.prepare_user = &prepare;
  slow.derive_words = [&](std::string_view, int, int user_index, int) {
    std::unique_lock lock(mu);
    // Bounded, so that a regression fails instead of hanging.
    cv.wait_for(lock, 20s, [&] { return arrived == kKnocks; });
    return Result<std::vector<std::string>>(WordsOf(user_index));
  };
  knocker_ = PortKnocker::NewInMemory(settings_, std::vector<std::string>{"unused"}, Vectors().server_index,
                                      std::move(slow));
  auto pepper = std::make_shared<KnockPepper>();
  ASSERT_TRUE(pepper->SetSecret(Vectors().pepper).has_value());
  knocker_->SetPepper(pepper);

  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kKnocks; ++i) {
      threads.emplace_back([&, i] {
        const std::string nonce = Nonce(60 + i), now = Now();
        const KnockResult r = knocker_->HandleKnockConnection(
            "10.0.8.1", Parse({nonce, now, ProofsOf(7, nonce, now, "bash")}), nullptr);
        if (r.success) ++passed;
      });
    }
  }
  EXPECT_EQ(passed.load(), kKnocks);
  // And the address is not held to any of them afterwards.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Fresh("10.0.8.1", Nonce(80 + i), Now()).success) << i;
}

TEST_F(FreshKnockTest, RequiringFreshKnocksRefusesStaticOnes) {
  const auto static_knock = [&](const std::string& ip) {
    return Knock(ip, {std::nullopt, std::nullopt, identity::KnockProofs(Vectors().pepper, WordsOf(7))});
  };
  EXPECT_TRUE(static_knock("10.0.7.1").success);
  KnockerOptions options;
  options.require_fresh_knocks = true;
  MakeKnocker(std::move(options));
  audit_.Clear();
  EXPECT_EQ(static_knock("10.0.7.2").detail, "fresh_knock_required");
  EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{"10.0.7.2", false, "fresh_knock_required"}}));
  EXPECT_EQ(Knock("10.0.7.3", {Nonce(1), std::nullopt, ProofsOf(7, Nonce(1), Now(), "bash")}).detail,
            "invalid_sequence");
  EXPECT_TRUE(Fresh("10.0.7.2", Nonce(2), Now()).success);
}

}  // namespace
}  // namespace nurv::access
