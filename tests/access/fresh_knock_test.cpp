/*
 * Checks how a PortKnocker judges knocks that carry a nonce and a time, with proofs bound to both.
 * The expected values come from a JSON vector file, and the fixture feeds them to an in-memory
 * knocker that runs on two clocks the tests move separately: wall_ is compared with the TIME
 * header, while clock_ ages the remembered nonces. The fixture's tests pass parsed messages
 * straight to HandleKnockConnection and look at the result's detail, the audit records and the
 * nonce count. A new knocker needs its pepper before the first knock, which MakeKnocker takes care
 * of.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "access/knock_message.h"
#include "access/knock_pepper.h"
#include "access/port_knocker.h"
#include "config/settings.h"
#include "identity/knock_words.h"
#include "knock_test_util.h"

namespace nurv::access {
namespace {

using namespace std::chrono_literals;
using testing::KnockRecord;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingKnockLogger;

constexpr std::string_view kUser = "ab.cd:ef-gh.orvi";

struct FreshVectors {
  Bytes pepper;
  std::vector<std::string> words;
  int server_index = 0;
  int user_index = 0;
  // The proofs belong to this nonce and time only; with either one changed they no longer match.
  struct Case {
    std::string nonce, time;
    std::vector<std::string> proofs;
  };
  std::vector<Case> cases;
};

const FreshVectors& Vectors() {
  // The file is parsed on the first call and kept for the whole run, so the returned reference
  // stays valid. A missing key or malformed JSON throws here instead of leaving a field empty.
  static const FreshVectors v = [] {
    std::ifstream in(std::string(NURV_TEST_DATA) + "/vectors/knock_fresh.json");
    const auto doc = nlohmann::json::parse(in);
    FreshVectors out;
    out.pepper = *HexDecode(doc.at("pepper_hex").get<std::string>());
    out.words = doc.at("knock_words").get<std::vector<std::string>>();
    out.server_index = doc.at("server_index");
    out.user_index = doc.at("user_index");
    for (const auto& c : doc.at("cases")) {
      out.cases.push_back({c.at("nonce"), c.at("time"), c.at("proofs").get<std::vector<std::string>>()});
    }
    return out;
  }();
  return v;
}

TEST(FreshKnockProofs, ReproduceVectors) {
  ASSERT_FALSE(Vectors().cases.empty());
  for (const auto& c : Vectors().cases) {
    EXPECT_EQ(identity::FreshKnockProofs(Vectors().pepper, Vectors().words, c.nonce, c.time), c.proofs)
        << c.nonce;
  }
}

class FreshKnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = config::generateDefaults();
    MakeKnocker();
  }

  void MakeKnocker(KnockerOptions options = {}) {
    // The old knocker goes first, with its remembered nonces and attempts, so a test that calls
    // this again for other options starts from nothing.
    knocker_.reset();
    options.now = clock_.Fn();
    options.wall_seconds = [this] { return wall_.load(); };
    // The words come from the vectors whatever arguments are passed, which is why the mnemonic
    // below can be a dummy and no test pays for a real derivation.
    options.derive_words = [](std::string_view, int, int, int) {
      return Result<std::vector<std::string>>(Vectors().words);
    };
    knocker_ = PortKnocker::NewInMemory(settings_, std::vector<std::string>{"unused"}, Vectors().server_index,
                                        std::move(options));
    auto pepper = std::make_shared<KnockPepper>();
    ASSERT_TRUE(pepper->SetSecret(Vectors().pepper).has_value());
    knocker_->SetPepper(pepper);
  }

  // The knock as the handler reads it off the wire.
  static KnockMessage Lines(std::optional<std::string> nonce, std::optional<std::string> time,
                            const std::vector<std::string>& proofs) {
    // An absent nonce or time leaves its line out altogether. The value() at the end requires
    // ParseKnock to accept the text, so a malformed nonce or time gets through to the knocker and
    // is refused there.
    std::string text = "USER:" + std::string(kUser) + "\nUSER-INDEX:7\n";
    if (time) text += "TIME:" + *time + "\n";  // any position among the headers
    text += "SHELL:bash\n";
    if (nonce) text += "NONCE:" + *nonce + "\n";
    for (const auto& p : proofs) text += p + "\n";
    return ParseKnock(text).value();
  }

  // A fresh knock made for its nonce and time, compared with the server clock at wall_.
  KnockResult Fresh(const std::string& ip, const std::string& nonce, const std::string& time) {
    // The proofs always match the headers sent, so a refusal of such a knock comes from the time
    // window, the nonce cache or the rate limit.
    return knocker_->HandleKnockConnection(
        ip, Lines(nonce, time, identity::FreshKnockProofs(Vectors().pepper, Vectors().words, nonce, time)),
        &audit_);
  }
  static std::string Nonce(int n) {
    // 32 hex digits padded with zeros, plus the terminator: Nonce(30) is thirty zeros and "1e".
    // Different numbers give different nonces, so a test must not reuse a number unless it wants a
    // replay.
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
  }
  std::string Now() const { return std::to_string(wall_.load()); }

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
    // Moves the server to the time the vector was made for; otherwise the knock would be refused
    // as stale.
    wall_ = std::stoll(c.time);
    const std::string ip = "10.0.0." + std::to_string(++host);
    const KnockResult r = knocker_->HandleKnockConnection(ip, Lines(c.nonce, c.time, c.proofs), &audit_);
    EXPECT_TRUE(r.success) << c.nonce << ": " << r.detail;
    EXPECT_EQ(r.detail, "bash");
    // The same address knocks again at once: a new nonce is a new knock.
    EXPECT_TRUE(Fresh(ip, Nonce(host), Now()).success) << ip;
  }
  EXPECT_EQ(knocker_->ReplayEntryCount(), 0u);  // the per-address cache is not used for fresh knocks
  // Two nonces per case, the vector's and the one made from host. None expires in between, since
  // only wall_ moves and the cache ages by clock_.
  EXPECT_EQ(knocker_->FreshNonceCount(), 2 * Vectors().cases.size());
}

TEST_F(FreshKnockTest, RefusalsAndTheirReasonCodes) {
  const std::string nonce = "00112233445566778899aabbccddeeff", upper = "00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(Fresh("10.0.0.1", nonce, Now()).success);
  const auto proofs = [&](const std::string& n, const std::string& t) {
    return identity::FreshKnockProofs(Vectors().pepper, Vectors().words, n, t);
  };
  // The window is 90 seconds either way. From 1798761600 these are 1798761509 and 1798761691, each
  // one second outside it.
  const std::string now = Now(), late = std::to_string(wall_ - 91), early = std::to_string(wall_ + 91);
  struct Case {
    const char* name;
    std::optional<std::string> nonce, time;
    std::vector<std::string> proofs;
    std::string reason, audited;
  };
  // Except for the row without proofs, the static proofs and the proofs of another time, each
  // row's proofs are made from a matching nonce or time, so the header is what gets it refused.
  // The second row shows that the two spellings count as one nonce. The reason goes to the caller
  // and the audited text to the audit log; they differ only for replays.
  const Case cases[] = {
      {"replay from another address", nonce, now, proofs(nonce, now), "replay_detected", "replay_attack"},
      {"same nonce in upper case", upper, now, proofs(upper, now), "replay_detected", "replay_attack"},
      {"91 s behind", Nonce(2), late, proofs(Nonce(2), late), "stale_knock", "stale_knock"},
      {"91 s ahead", Nonce(3), early, proofs(Nonce(3), early), "stale_knock", "stale_knock"},
      {"nonce only", Nonce(4), std::nullopt, proofs(Nonce(4), now), "invalid_sequence", "invalid_sequence"},
      {"time only", std::nullopt, now, proofs(Nonce(5), now), "invalid_sequence", "invalid_sequence"},
      {"31 hex characters", Nonce(6).substr(1), now, proofs(Nonce(6).substr(1), now), "invalid_sequence",
       "invalid_sequence"},
      {"non-hex nonce", "g" + Nonce(7).substr(1), now, proofs("g" + Nonce(7).substr(1), now),
       "invalid_sequence", "invalid_sequence"},
      {"signed time", Nonce(8), "+" + now, proofs(Nonce(8), "+" + now), "invalid_sequence",
       "invalid_sequence"},
      {"time with a fraction", Nonce(9), now + ".5", proofs(Nonce(9), now + ".5"), "invalid_sequence",
       "invalid_sequence"},
      {"time beyond 64 bits", Nonce(10), "99999999999999999999", {}, "invalid_sequence", "invalid_sequence"},
      {"static proofs with fresh headers", Nonce(11), now,
       identity::KnockProofs(Vectors().pepper, Vectors().words), "invalid_sequence", "invalid_sequence"},
      {"proofs of another time", Nonce(12), now, proofs(Nonce(12), late), "invalid_sequence",
       "invalid_sequence"},
  };
  int host = 0;
  for (const Case& c : cases) {
    audit_.Clear();
    const std::string ip = "10.0.3." + std::to_string(++host);  // away from the rate limit
    const KnockResult r = knocker_->HandleKnockConnection(ip, Lines(c.nonce, c.time, c.proofs), &audit_);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.detail, c.reason) << c.name;
    EXPECT_EQ(audit_.Records(), (std::vector<KnockRecord>{{ip, false, c.audited}})) << c.name;
  }
  // The boundary of the window is still fresh.
  EXPECT_TRUE(Fresh("10.0.0.3", Nonce(20), std::to_string(wall_ - 90)).success);
  EXPECT_TRUE(Fresh("10.0.0.3", Nonce(21), std::to_string(wall_ + 90)).success);
}

TEST_F(FreshKnockTest, ForgedKnockDoesNotUseUpItsNonce) {
  const std::string nonce = Nonce(30), now = Now();
  std::vector<std::string> forged = identity::FreshKnockProofs(Vectors().pepper, Vectors().words, nonce, now);
  // Changes one character of the last proof, picking a digit that is sure to differ from the one
  // there.
  forged[11][0] = forged[11][0] == '0' ? '1' : '0';
  EXPECT_EQ(knocker_->HandleKnockConnection("10.0.0.9", Lines(nonce, now, forged), &audit_).detail,
            "invalid_sequence");
  // A nonce is remembered only once its proofs have matched. Otherwise anybody who saw a nonce
  // could spend it before its owner's knock arrived.
  EXPECT_EQ(knocker_->FreshNonceCount(), 0u);
  EXPECT_TRUE(Fresh("10.0.0.1", nonce, now).success);
  EXPECT_EQ(Fresh("10.0.0.1", nonce, now).detail, "replay_detected");
}

TEST_F(FreshKnockTest, NonceLivesTwiceTheWindow) {
  // A knock stamped 90 seconds ahead is accepted now and stays fresh until 90 seconds after its
  // stamp, 180 seconds in all, so its nonce must be remembered that long. The steps below depend
  // on this default.
  ASSERT_EQ(settings_.timeouts.knock_authorization_window_seconds, 90);
  const std::string nonce = Nonce(40), now = Now();
  ASSERT_TRUE(Fresh("10.0.0.1", nonce, now).success);
  clock_.Advance(179s);  // the server's wall clock is held still, so only the cache can refuse
  EXPECT_EQ(Fresh("10.0.0.2", nonce, now).detail, "replay_detected");
  clock_.Advance(2s);
  EXPECT_TRUE(Fresh("10.0.0.3", Nonce(41), now).success);  // a later claim purges the expired entry
  EXPECT_EQ(knocker_->FreshNonceCount(), 1u);
  // 181 seconds on, the nonce is forgotten and passes again, but only because wall_ stood still;
  // had it moved along, the time would be stale.
  EXPECT_TRUE(Fresh("10.0.0.4", nonce, now).success);
}

TEST_F(FreshKnockTest, FullCacheRefusesNewKnocksAndKeepsLiveEntries) {
  KnockerOptions options;
  options.max_fresh_nonces = 3;
  MakeKnocker(std::move(options));
  LogCapture log;
  const std::string now = Now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fresh("10.0.1." + std::to_string(i), Nonce(i), now).success) << i;
  // With all three places taken by live entries the new knock is turned away. Evicting one of them
  // instead would let its knock be replayed.
  EXPECT_EQ(Fresh("10.0.1.9", Nonce(9), now).detail, "nonce_cache_full");
  EXPECT_TRUE(log.AnyContains("nonce cache is full"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fresh("10.0.2.1", Nonce(i), now).detail, "replay_detected") << i;
  EXPECT_EQ(knocker_->FreshNonceCount(), 3u);
  // One second past the 180 second lifetime, so the three entries no longer block a new one.
  clock_.Advance(181s);
  EXPECT_TRUE(Fresh("10.0.1.9", Nonce(9), now).success);
}

TEST_F(FreshKnockTest, RateLimitAppliesToFreshKnocks) {
  // Successful knocks count as attempts too. clock_ does not move, so they all fall within one
  // minute, and the next one is refused although its nonce is new and its proofs match.
  const int64_t limit = settings_.rate_limiting.knock_max_attempts_per_minute;
  for (int64_t i = 0; i < limit; ++i)
    ASSERT_TRUE(Fresh("10.0.0.5", Nonce(static_cast<int>(i)), Now()).success) << i;
  EXPECT_EQ(Fresh("10.0.0.5", Nonce(999), Now()).detail, "rate_limited");
}

}  // namespace
}  // namespace nurv::access
