/*
 * Decides whether a knock is accepted. HandleKnockConnection checks the user index and the
 * address's rate, then takes one of two paths: a fresh knock is checked for its age, its proofs
 * and last its nonce, a static one for a recent repeat and then its proofs. Both paths meet in
 * VerifyProofs, which combines the user's cached words with the pepper. mu_ guards the caches, the
 * rate states and the pepper pointer, while words are derived outside it under a separate limit on
 * concurrent derivations.
 */
#include "access/port_knocker.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "crypto/secure_bytes.h"
#include "identity/knock_words.h"

namespace nurv::access {
namespace {

double Seconds(KnockClock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr size_t kNonceHexLength = 32;

// An empty text passes, so the caller has to check the length as well.
bool IsHexText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Whole seconds as decimal digits only (no sign, no blank), within int64.
std::optional<int64_t> ParseSeconds(std::string_view text) {
  // The largest int64 has 19 digits, so a longer text is refused without being read, even if it
  // only has leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Tested before multiplying, so value never overflows. At 922337203685477580 a further digit 7
    // is accepted and gives the int64 maximum, while an 8 is refused.
    if (value > (INT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Sizes the nonce cache: with 3 allowed users and a quota of 1000 each, the default capacity is
// 3000.
size_t AllowedUserCount(const config::Settings& settings) {
  size_t n = 0;
  for (int index = kMinUserIndex; index <= kMaxUserIndex; ++index)
    n += settings.IsClientAllowed(index) ? 1 : 0;
  return n;
}

// Whether a proof that failed is the first proof of the retired fresh formula (keyed by the pepper over
// word, nonce and time), so that the log can say why the knock fails.
bool IsRetiredFreshProof(const KnockPepper& pepper, std::string_view word, const auto& fresh,
                         std::string_view proof) {
  std::string message = identity::RetiredFreshKnockMessage(word, fresh.nonce, fresh.time);
  // A pepper without a secret gives an empty result here; the size test below then makes the
  // answer false.
  Bytes mac = pepper.HMAC(AsBytes(message));
  crypto::Wipe(message);
  const bool retired =
      mac.size() == 32 && identity::CompareKnockProof(std::span<const uint8_t, 32>(mac.data(), 32), proof) ==
                              identity::ProofMatch::kMatch;
  crypto::Wipe(mac);
  return retired;
}

}  // namespace

std::unique_ptr<PortKnocker> PortKnocker::NewInMemory(const config::Settings& settings,
                                                      identity::LockedMnemonic mnemonic, int server_index,
                                                      KnockerOptions options) {
  return std::unique_ptr<PortKnocker>(
      new PortKnocker(settings, std::move(mnemonic), server_index, std::move(options)));
}

std::unique_ptr<PortKnocker> PortKnocker::NewInMemory(const config::Settings& settings,
                                                      std::span<const std::string> mnemonic_words,
                                                      int server_index, KnockerOptions options) {
  identity::LockedMnemonic mnemonic;
  if (auto locked = identity::LockMnemonic(identity::JoinWordsSecure(mnemonic_words).view()); locked) {
    mnemonic = std::move(*locked);
  } else {
    // A failure to lock the words does not stop construction. The knocker is built without them,
    // and GetUserKnockWords refuses each request that would need a derivation.
    log::Printf("⚠️  Mnemonic not held: %s", locked.error().Message());
  }
  return NewInMemory(settings, std::move(mnemonic), server_index, std::move(options));
}

// Unless the options say otherwise, a static sequence is remembered for the authorization window,
// and the nonce cache gets room for one full quota per allowed user. The users are counted once,
// here.
PortKnocker::PortKnocker(const config::Settings& settings, identity::LockedMnemonic mnemonic,
                         int server_index, KnockerOptions options)
    : settings_(settings),
      server_index_(server_index),
      options_(std::move(options)),
      replay_ttl_(options_.replay_ttl.value_or(
          std::chrono::seconds(settings.timeouts.knock_authorization_window_seconds))),
      mnemonic_(std::move(mnemonic)),
      nonces_(options_.max_fresh_nonces.value_or(AllowedUserCount(settings) * options_.nonce_quota_per_user),
              options_.nonce_quota_per_user),
      timers_(options_.timers != nullptr ? *options_.timers : net::TimerQueue::Shared()) {
  // An empty hook is replaced by the real derivation, so later code can call derive_words without
  // testing it.
  if (!options_.derive_words) {
    options_.derive_words = [](std::string_view mnemonic, int server_index, int user_index, int count) {
      return identity::DeriveKnockWords(mnemonic, server_index, user_index, count);
    };
  }
  // Both limits need to be at least 1: with no derivation allowed, AcquireDerivation would wait
  // forever, and with no rate state allowed, CheckRate would take the front of an empty list.
  if (options_.max_concurrent_derivations < 1) options_.max_concurrent_derivations = 1;
  if (options_.max_rate_states < 1) options_.max_rate_states = 1;
  // A fixed beat (not "interval after the last sweep"), so no entry outlives one interval.
  timers_.Every(
      options_.sweep_interval, [this] { SweepReplayCache(); }, this);
}

// The sweep and the replay timers capture this, and all were scheduled with this as their owner,
// so one call cancels them before the members go.
PortKnocker::~PortKnocker() { timers_.CancelAll(this); }

// The clock for rate windows and lockouts. The age of a knock and the expiry of nonces use
// WallSeconds instead, because they are compared with a time the client sent.
KnockClock::time_point PortKnocker::Now() const { return options_.now ? options_.now() : KnockClock::now(); }

int64_t PortKnocker::WallSeconds() const {
  if (options_.wall_seconds) return options_.wall_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PortKnocker::SetPepper(std::shared_ptr<KnockPepper> pepper) {
  size_t length = 0;
  // The length is read before mu_ is taken, as the pepper has a lock of its own. A null pepper is
  // accepted and makes later knocks fail.
  if (pepper) length = pepper->SecretLength();
  {
    std::lock_guard lock(mu_);
    pepper_ = std::move(pepper);
  }
  log::Printf("✅ Pepper set in knocker from KVR-42 (%d bytes)", length);
}

// Hands out a shared reference, so a verification can use the pepper without holding mu_ and keeps
// it alive even if SetPepper replaces it meanwhile.
std::shared_ptr<KnockPepper> PortKnocker::Pepper() const {
  std::lock_guard lock(mu_);
  return pepper_;
}

Result<int> PortKnocker::GetExpectedWordCount(std::string_view /*username*/) const { return kKnockWordCount; }

// Blocks until a place is free. Each call must be paired with ReleaseDerivation, or the place
// stays taken.
void PortKnocker::AcquireDerivation() {
  std::unique_lock lock(derive_mu_);
  derive_cv_.wait(lock, [&] { return derivations_running_ < options_.max_concurrent_derivations; });
  ++derivations_running_;
}

void PortKnocker::ReleaseDerivation() {
  {
    std::lock_guard lock(derive_mu_);
    --derivations_running_;
  }
  // One finished derivation frees one place, so waking one waiter is enough.
  derive_cv_.notify_one();
}

// Returns a user's words, deriving them on first use. A slot in the map that is not ready means
// that another thread is deriving them; a ready slot is not changed again. The slot is added and
// filled under mu_, but the derivation between the two steps runs without it, so other knocks are
// not held up.
Result<std::vector<std::string>> PortKnocker::GetUserKnockWords(std::string_view username, int user_index,
                                                                int count) {
  std::shared_ptr<WordSlot> slot;
  {
    std::unique_lock lock(mu_);
    // The map is searched again after every wake-up: the slot may be ready by now, may still be
    // pending because the signal was for another user, or may be gone after a failed derivation.
    // In the last case this thread takes over the work.
    for (;;) {
      auto it = user_words_.find(user_index);
      if (it == user_words_.end()) break;
      if (it->second->ready) {
        const std::vector<std::string>& words = it->second->words;
        // The cache is keyed by the user index alone, so the first derivation fixes the count. A
        // request for another count fails instead of getting a list of the wrong length.
        if (words.size() != static_cast<size_t>(count)) {
          return Fail(nurv::Sprintf("word count mismatch for user %s: have %d, need %d", username,
                                    words.size(), count));
        }
        // Copied while mu_ is held, so that logging and the caller's work need no lock.
        std::vector<std::string> copy = words;
        lock.unlock();
        log::Printf("📦 Using cached knock words for user %s", username);
        return copy;
      }
      // Another knock is deriving this user's words: wait for it instead of deriving them twice.
      words_ready_.wait(lock);
    }
    if (!mnemonic_ || mnemonic_->empty())
      return Fail("server mnemonic not available - cannot derive knock words");
    // The pending slot goes in under the same hold of mu_ that found none, so two threads cannot
    // both start deriving for one user.
    slot = std::make_shared<WordSlot>();
    user_words_[user_index] = slot;
  }

  log::Printf("🔐 Deriving knock words for user index %d", user_index);
  AcquireDerivation();
  auto derived = options_.derive_words(mnemonic_->view(), server_index_, user_index, count);
  ReleaseDerivation();

  {
    std::lock_guard lock(mu_);
    if (!derived) {
      // Give up the slot so that a waiting or later knock derives afresh.
      user_words_.erase(user_index);
    } else {
      slot->words = *derived;
      // Words and flag are set under one hold of mu_, so a thread that sees ready also sees the
      // words.
      slot->ready = true;
    }
  }
  if (derived) {
    log::Printf("✅ Derived and cached %d knock words for user %s (index %d)", derived->size(), username,
                user_index);
  }
  // Waiters for different users share this condition variable, so all of them are woken and each
  // looks at its own slot. This is needed after a failure too, or they would keep waiting for a
  // slot that is gone.
  words_ready_.notify_all();
  if (!derived) return Fail(derived.error());
  return std::move(*derived);
}

bool PortKnocker::VerifyKnockSequence(std::string_view username, int user_index,
                                      const std::vector<std::string>& proofs, std::string_view /*shell*/) {
  // Without a fresh part, each expected proof is the pepper's HMAC over the word alone.
  return VerifyProofs(username, user_index, proofs, nullptr);
}

// Compares proof i with the value expected for word i, so the order of the proofs matters. The
// first one that fails ends the check. Nothing is recorded here about the knock itself; replays
// and rates are the callers' concern.
bool PortKnocker::VerifyProofs(std::string_view username, int user_index,
                               const std::vector<std::string>& proofs, const FreshKnock* fresh) {
  // GetExpectedWordCount returns the same constant for every username and cannot fail, which is
  // why its result is used unchecked.
  const int expected = *GetExpectedWordCount(username);
  if (proofs.size() != static_cast<size_t>(expected)) {
    log::Printf("❌ Word count mismatch: got %d, expected %d", proofs.size(), expected);
    return false;
  }
  auto words = GetUserKnockWords(username, user_index, static_cast<int>(proofs.size()));
  if (!words) {
    log::Printf("❌ Failed to derive knock words: %s", words.error().Message());
    return false;
  }
  if (words->size() != proofs.size()) return false;
  const std::shared_ptr<KnockPepper> pepper = Pepper();
  if (!pepper) {
    log::Printf("❌ CRITICAL: No pepper available");
    return false;
  }
  // The same message serves all positions, so it is built once. It covers nonce, time, user index
  // and shell, so a change to any of them after the proofs were made no longer matches.
  const std::string fresh_message =
      fresh != nullptr ? identity::FreshKnockMessage(fresh->nonce, fresh->time, user_index, fresh->shell)
                       : "";
  for (size_t i = 0; i < proofs.size(); ++i) {
    // The expected proof stays raw: the received text is decoded instead, and the bytes compared in
    // constant time.
    Bytes expected;
    if (fresh != nullptr) {
      std::string key_message = identity::FreshKnockKeyMessage((*words)[i]);
      // A fresh proof takes two steps: the pepper turns the word into a key, and that key
      // authenticates the message. The word's share thus stays the same from knock to knock, while
      // the proof changes with the nonce.
      Bytes key = pepper->HMAC(AsBytes(key_message));
      crypto::Wipe(key_message);
      // A closed pepper gives an empty key. expected then stays empty, and the position is refused
      // as a wrong length instead of being computed with an empty key.
      if (!key.empty()) {
        identity::FreshKnockKey mac = identity::FreshKnockMac(key, fresh_message);
        expected.assign(mac.begin(), mac.end());
        crypto::Wipe(mac);
      }
      crypto::Wipe(key);
    } else {
      expected = pepper->HMAC(AsBytes((*words)[i]));
    }
    // Starts as a refusal, so a position passes only if a full 32-byte value was computed and
    // compared equal.
    identity::ProofMatch match = identity::ProofMatch::kWrongLength;
    if (expected.size() == 32)
      match = identity::CompareKnockProof(std::span<const uint8_t, 32>(expected.data(), 32), proofs[i]);
    crypto::Wipe(expected);
    if (match == identity::ProofMatch::kWrongLength) {
      log::Printf("❌ Hash length mismatch at position %d", i);
      return false;
    }
    if (match == identity::ProofMatch::kMismatch) {
      log::Printf("❌ Hash mismatch at position %d", i);
      // Serves the log only: whatever it finds, the knock is refused. The first proof is enough to
      // recognise the formula.
      if (fresh != nullptr && i == 0 && IsRetiredFreshProof(*pepper, (*words)[0], *fresh, proofs[0])) {
        log::Printf(
            "❌ The fresh knock of user %s (index %d) carries proofs of the retired formula of an "
            "earlier client; it is refused: update nurv and export the credential file again",
            username, user_index);
      }
      return false;
    }
  }
  log::Printf("✅ Knock sequence verified for user %s (index %d)", username, user_index);
  return true;
}

RateDecision PortKnocker::isKnockAllowed(std::string_view client_ip) { return CheckRate(client_ip, true); }

// Looks up or creates the address's state, tests a running lockout, then a full count, and last
// records the attempt if count is set. All of it happens under one hold of mu_, so attempts made
// at the same time cannot share one free place.
RateDecision PortKnocker::CheckRate(std::string_view client_ip, bool count) {
  const config::RateLimitConfig& limits = settings_.rate_limiting;
  const KnockClock::time_point now = Now();
  std::lock_guard lock(mu_);
  auto it = knock_rate_limit_.find(std::string(client_ip));
  if (it == knock_rate_limit_.end()) {
    if (knock_rate_limit_.size() >= options_.max_rate_states) {
      // The front of rate_lru_ is the address seen longest ago. Its map entry is erased first,
      // because the key is read from the list node that the next line destroys.
      knock_rate_limit_.erase(rate_lru_.front());
      rate_lru_.pop_front();
    }
    rate_lru_.emplace_back(client_ip);
    it = knock_rate_limit_.emplace(std::string(client_ip), RateState{}).first;
    // The state keeps its place in the list, so a later visit can move it to the back without a
    // search.
    it->second.lru = std::prev(rate_lru_.end());
  } else {
    // Splicing moves the node itself, so the stored iterator stays valid.
    rate_lru_.splice(rate_lru_.end(), rate_lru_, it->second.lru);
  }
  RateState& state = it->second;

  // Attempts during a lockout are neither counted nor do they prolong it.
  if (state.lockout_until > now) {
    return {false, nurv::Sprintf("rate_limit_exceeded (try again in %.0f seconds)",
                                 Seconds(state.lockout_until - now))};
  }
  if (state.attempt_count >= limits.knock_max_attempts_per_minute) {
    // The time is measured from the last counted attempt, not from the first. A count below the
    // limit does not expire, so slow attempts still add up; only a full count can be found too old
    // and start again.
    const bool recent =
        state.last_attempt != KnockClock::time_point{} && now - state.last_attempt < options_.rate_window;
    if (recent) {
      // With a limit of 5, five attempts pass and a sixth soon after finds the count at 5: the
      // factor is 5 - 5 + 1 = 1, so the lockout is one base period, or the maximum if that is
      // shorter.
      const int64_t lockout_seconds =
          std::min(limits.knock_lockout_max_seconds,
                   limits.knock_lockout_base_seconds *
                       (state.attempt_count - limits.knock_max_attempts_per_minute + 1));
      const auto lockout = std::chrono::seconds(lockout_seconds);
      state.lockout_until = now + lockout;
      // After the lockout the address starts with its full allowance again.
      state.attempt_count = 0;
      return {false, nurv::Sprintf("rate_limit_exceeded (locked out for %.0f seconds)",
                                   static_cast<double>(lockout_seconds))};
    }
    state.attempt_count = 0;
  }
  if (count) {
    ++state.attempt_count;
    state.last_attempt = now;
  }
  return {true, ""};
}

// Adds a failed fresh knock to the count that CheckRate left alone. It sets no lockout itself: the
// next CheckRate finds the full count and does so.
void PortKnocker::CountFailedFreshKnock(std::string_view client_ip) {
  const int64_t limit = settings_.rate_limiting.knock_max_attempts_per_minute;
  const KnockClock::time_point now = Now();
  std::lock_guard lock(mu_);
  auto it = knock_rate_limit_.find(std::string(client_ip));
  if (it == knock_rate_limit_.end()) return;  // forgotten meanwhile, as the least recently seen
  RateState& state = it->second;
  // As the rate check counts: a full count from over a window ago starts again. Refusals that were
  // checked at the same time never push the count past the limit, so a lockout they cause lasts as
  // long as one of a single knock.
  const bool recent =
      state.last_attempt != KnockClock::time_point{} && now - state.last_attempt < options_.rate_window;
  if (state.attempt_count >= limit && !recent) state.attempt_count = 0;
  if (state.attempt_count < limit) ++state.attempt_count;
  state.last_attempt = now;
}

// Looks for the sequence and records it in one step under mu_, so of two identical knocks arriving
// together from one address only one goes on. It runs before the proofs are verified, so sequences
// that turn out wrong are remembered too.
bool PortKnocker::isKnockReplay(std::string_view client_ip, const std::vector<std::string>& proofs) {
  const std::shared_ptr<KnockPepper> pepper = Pepper();
  if (!pepper) {
    log::Printf("❌ CRITICAL: No pepper available for replay detection");
    // Without a pepper no sequence can be recognised, so the knock is treated as a repeat and
    // refused.
    return true;
  }
  std::string input;
  size_t total = 0;
  for (const std::string& p : proofs) total += p.size() + 1;
  input.reserve(total);
  for (const std::string& p : proofs) {
    input += p;
    // The separator keeps different splits apart: "ab", "c" gives "ab:c:" and "a", "bc" gives
    // "a:bc:".
    input += ':';
  }
  const crypto::Digest32 mac = pepper->KeyedHash(AsBytes(input));
  // The first 8 bytes of the keyed hash become a 16-digit key, so the cache holds no proof text.
  const std::string key = HexEncode(std::span<const uint8_t>(mac.data(), 8));
  const std::string ip(client_ip);

  std::unique_lock lock(mu_);
  auto& keys = recent_knocks_[ip];
  if (keys.contains(key)) {
    lock.unlock();
    log::Printf("🔒 REPLAY DETECTED from %s: duplicate knock sequence", client_ip);
    return true;
  }
  const uint64_t tag = ++replay_tag_;
  net::TimerQueue::Id timer = 0;
  // The sweeper empties the cache on a fixed beat; when the entry's lifetime is at least one beat, the
  // sweep always comes first and an own timer would never find the entry.
  if (replay_ttl_ < options_.sweep_interval) {
    // Scheduled while mu_ is held: even a timer that fires at once has to wait in
    // RemoveReplayEntry until the entry below is stored.
    timer = timers_.Schedule(
        replay_ttl_, [this, ip, key, tag] { RemoveReplayEntry(ip, key, tag); }, this);
  }
  keys.emplace(key, ReplayEntry{tag, timer});
  return false;
}

void PortKnocker::RemoveReplayEntry(const std::string& ip, const std::string& key, uint64_t tag) {
  std::lock_guard lock(mu_);
  auto it = recent_knocks_.find(ip);
  if (it == recent_knocks_.end()) return;
  auto entry = it->second.find(key);
  // A sweep may have emptied the cache and the same sequence been recorded again since: that newer
  // entry has its own timer.
  if (entry == it->second.end() || entry->second.tag != tag) return;
  it->second.erase(entry);
  // Drops an address with its last sequence, so addresses do not pile up in the map.
  if (it->second.empty()) recent_knocks_.erase(it);
}

// Empties the whole cache whatever the age of its entries, so a sequence recorded just before a
// sweep is forgotten early. The timer ids are collected first and cancelled after mu_ is released,
// since RemoveReplayEntry takes that lock on the timer's side.
void PortKnocker::SweepReplayCache() {
  std::vector<net::TimerQueue::Id> timers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ip, keys] : recent_knocks_) {
      for (const auto& [key, entry] : keys) timers.push_back(entry.timer);
    }
    recent_knocks_.clear();
  }
  // The entries are gone; their timers would find nothing to remove.
  for (net::TimerQueue::Id id : timers) {
    // An id of 0 marks an entry that was left to the sweep and has no timer.
    if (id != 0) timers_.Cancel(id);
  }
}

// Runs the checks in order and stops at the first refusal. Every way out makes exactly one report,
// whose reason can differ from the returned detail: a repeat is reported as "replay_attack" but
// returned as "replay_detected". On success the detail is the shell as the knock named it, empty
// if it named none.
KnockResult PortKnocker::HandleKnockConnection(std::string_view client_ip, const KnockMessage& knock,
                                               KnockLogger* logger) {
  const std::string_view username = knock.username;
  const int user_index = knock.user_index;
  const std::vector<std::string>& proofs = knock.proofs;
  log::Printf("🔍 HandleKnockConnection for user %s (index %d) from %s with %d knock words", username,
              user_index, client_ip, proofs.size());
  const std::function<void(bool, std::string_view)> report = [&](bool success, std::string_view reason) {
    if (logger != nullptr) logger->LogKnockAttempt(client_ip, success, reason);
  };

  // Comes before the rate check, so a knock for an index that is not allowed leaves the address's
  // count unchanged.
  if (!settings_.IsClientAllowed(user_index)) {
    log::Printf("❌ User index %d not allowed by configuration", user_index);
    report(false, "user_index_not_allowed");
    return {false, "user_index_not_allowed"};
  }
  // A fresh knock is counted only once it has failed: one that passes is never held against its
  // address, also while others from there are still being checked.
  const bool fresh = knock.nonce || knock.time;
  if (RateDecision rate = CheckRate(client_ip, !fresh); !rate.allowed) {
    report(false, rate.reason);
    return {false, "rate_limited"};
  }
  // One of the two fields is enough to take this path. A knock with only a nonce or only a time is
  // then refused as malformed and is not tried as a static one.
  if (knock.nonce || knock.time) {
    KnockResult result = HandleFreshKnock(client_ip, knock, report);
    if (!result.success) CountFailedFreshKnock(client_ip);
    return result;
  }
  // Placed after the rate check, which has already counted this static knock, so repeated refusals
  // lead to a lockout.
  if (options_.require_fresh_knocks) {
    log::Printf(
        "❌ Knock from %s refused: this server accepts only fresh knocks (with NONCE: and TIME:), "
        "not static knock proofs",
        client_ip);
    report(false, "fresh_knock_required");
    return {false, "fresh_knock_required"};
  }
  if (isKnockReplay(client_ip, proofs)) {
    report(false, "replay_attack");
    return {false, "replay_detected"};
  }
  // The hook is optional and is called before the proofs are checked, so it also runs for knocks
  // that then fail.
  if (options_.prepare_user != nullptr) options_.prepare_user->PrepareUser(user_index);
  if (!VerifyKnockSequence(username, user_index, proofs, knock.shell)) {
    report(false, "invalid_sequence");
    return {false, "invalid_sequence"};
  }
  log::Printf("✅ Knock sequence verified for user %s (index %d)", username, user_index);
  report(true, "success");
  return {true, knock.shell};
}

// Checks form, age, proofs and nonce in that order, so the cheap tests spare the word lookup and
// only a knock with valid proofs takes up room in the nonce cache. Counting a failure against the
// address is left to the caller.
KnockResult PortKnocker::HandleFreshKnock(std::string_view client_ip, const KnockMessage& knock,
                                          const std::function<void(bool, std::string_view)>& report) {
  const int user_index = knock.user_index;
  // A missing time and one that is not plain digits both end as nullopt, so the test below covers
  // the two cases.
  const std::optional<int64_t> seconds = knock.time ? ParseSeconds(*knock.time) : std::nullopt;
  if (!knock.nonce || !knock.time || knock.nonce->size() != kNonceHexLength || !IsHexText(*knock.nonce) ||
      !seconds) {
    log::Printf("❌ Malformed fresh knock from %s: needs NONCE: with 32 hex characters and TIME: in seconds",
                client_ip);
    report(false, "invalid_sequence");
    return {false, "invalid_sequence"};
  }
  const int64_t now = WallSeconds();
  const int64_t window = settings_.timeouts.knock_authorization_window_seconds;
  // now is not negative, so neither difference overflows.
  if ((now >= *seconds ? now - *seconds : *seconds - now) > window) {
    // Clocks may differ in either direction. With a window of 300 and the server at 1000, times
    // from 700 to 1300 are accepted, while 699 and 1301 are stale.
    log::Printf("❌ Stale knock from %s: time %s is more than %d seconds from the server's clock %d",
                client_ip, *knock.time, window, now);
    report(false, "stale_knock");
    return {false, "stale_knock"};
  }
  if (options_.prepare_user != nullptr) options_.prepare_user->PrepareUser(user_index);
  // The proofs first: a knock that fails them claims nothing, so a forger cannot use up or block the
  // nonce of a knock it has seen.
  const FreshKnock fresh{*knock.nonce, *knock.time, knock.shell};
  if (!VerifyProofs(knock.username, user_index, knock.proofs, &fresh)) {
    report(false, "invalid_sequence");
    return {false, "invalid_sequence"};
  }
  NonceCache::Nonce nonce{};
  const Result<Bytes> raw = HexDecode(*knock.nonce);  // checked above: 32 hex digits, either case
  std::copy_n(raw->begin(), nonce.size(), nonce.begin());
  // Kept until the wall clock passes TIME + window + 1 s: a replay is stale by then. (*seconds lies
  // within one window of now, so the sum does not overflow.)
  const int64_t expires = *seconds + window + 1;
  NonceCache::Outcome outcome;
  size_t held = 0;
  {
    // Claiming under mu_ decides between two copies of one knock that both passed their proofs:
    // one gets kNew, the other kSeen.
    std::lock_guard lock(mu_);
    // The clock is read again because deriving words may have taken time since the age check. For
    // TIME 1000 and a window of 300, expires is 1301: the knock is stale from 1301 on, and its
    // nonce is dropped at 1302.
    outcome = nonces_.Claim(nonce, user_index, expires, WallSeconds());
    held = nonces_.UserCount(user_index);
  }
  switch (outcome) {
    case NonceCache::Outcome::kNew:
      break;
    case NonceCache::Outcome::kSeen:
      log::Printf("🔒 REPLAY DETECTED from %s: nonce %s seen before", client_ip, *knock.nonce);
      report(false, "replay_attack");
      return {false, "replay_detected"};
    case NonceCache::Outcome::kQuotaExceeded:
      log::Printf("❌ Fresh knock from %s refused: user index %d holds %d live nonces, its quota; retry later",
                  client_ip, user_index, held);
      report(false, "nonce_quota_exceeded");
      return {false, "nonce_quota_exceeded"};
    case NonceCache::Outcome::kFull:
      // The capacity is fixed at construction, so it can be read here without mu_.
      log::Printf("❌ Fresh knock from %s refused: the nonce cache is full (%d live entries); retry later",
                  client_ip, nonces_.Capacity());
      report(false, "nonce_cache_full");
      return {false, "nonce_cache_full"};
  }
  log::Printf("✅ Knock sequence verified for user %s (index %d)", knock.username, user_index);
  report(true, "success");
  return {true, knock.shell};
}

size_t PortKnocker::RateStateCount() const {
  std::lock_guard lock(mu_);
  return knock_rate_limit_.size();
}

size_t PortKnocker::ReplayEntryCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [ip, keys] : recent_knocks_) n += keys.size();
  return n;
}

size_t PortKnocker::FreshNonceCount() const {
  std::lock_guard lock(mu_);
  return nonces_.Size();
}

size_t PortKnocker::FreshNonceCount(int user_index) const {
  std::lock_guard lock(mu_);
  return nonces_.UserCount(user_index);
}

size_t PortKnocker::FreshNonceCapacity() const {
  std::lock_guard lock(mu_);
  return nonces_.Capacity();
}

size_t PortKnocker::CachedUserCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Slots whose words are still being derived are in the map too, but are not counted.
  for (const auto& [index, slot] : user_words_) n += slot->ready ? 1 : 0;
  return n;
}

}  // namespace nurv::access
