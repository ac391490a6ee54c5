/*
 * Decides whether a knock is accepted. HandleKnockConnection takes it through the user allow-list,
 * the rate limit, a replay check and the comparison of proofs, and stops at the first refusal.
 * Knocks with a nonce and time are checked against the clock and the nonce cache; the others
 * against a cache of recent sequences per address. The proofs are compared with words derived once
 * per user index and then cached. mu_ guards the caches and rate states, but is released while
 * words are derived, so other knocks can go on meanwhile.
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

// True for empty text as well; the caller checks the length first.
bool IsHexText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Whole seconds as decimal digits only (no sign, no blank), within int64.
std::optional<int64_t> ParseSeconds(std::string_view text) {
  // The largest int64 has 19 digits. Longer text is refused even when it only has leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Tests for overflow before multiplying. With value 922337203685477580, the digit 7 passes and
    // gives the largest int64, while the digit 8 is refused.
    if (value > (INT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Nonces are keyed in lower case, so the same hex digits in another case count as the same nonce.
// The cast to unsigned char is needed because tolower is undefined for negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  // If the phrase cannot be locked, the knocker is still built; GetUserKnockWords checks for a
  // missing or empty mnemonic before it derives.
  if (auto locked = identity::LockMnemonic(identity::JoinWordsSecure(mnemonic_words).view()); locked) {
    mnemonic = std::move(*locked);
  } else {
    log::Printf("⚠️  Mnemonic not held: %s", locked.error().Message());
  }
  return NewInMemory(settings, std::move(mnemonic), server_index, std::move(options));
}

// Fills in the options left unset: the replay lifetime becomes the knock authorisation window, the
// timers come from the shared queue, and the words from identity::DeriveKnockWords.
PortKnocker::PortKnocker(const config::Settings& settings, identity::LockedMnemonic mnemonic,
                         int server_index, KnockerOptions options)
    : settings_(settings),
      server_index_(server_index),
      options_(std::move(options)),
      replay_ttl_(options_.replay_ttl.value_or(
          std::chrono::seconds(settings.timeouts.knock_authorization_window_seconds))),
      mnemonic_(std::move(mnemonic)),
      timers_(options_.timers != nullptr ? *options_.timers : net::TimerQueue::Shared()) {
  if (!options_.derive_words) {
    options_.derive_words = [](std::string_view mnemonic, int server_index, int user_index, int count) {
      return identity::DeriveKnockWords(mnemonic, server_index, user_index, count);
    };
  }
  // With a limit of zero, AcquireDerivation would wait for ever.
  if (options_.max_concurrent_derivations < 1) options_.max_concurrent_derivations = 1;
  // With a limit of zero, isKnockAllowed would take the front of an empty list.
  if (options_.max_rate_states < 1) options_.max_rate_states = 1;
  // A fixed beat (not "interval after the last sweep"), so no entry outlives one interval.
  timers_.Every(
      options_.sweep_interval, [this] { SweepReplayCache(); }, this);
}

// The scheduled callbacks hold this, so they are cancelled before the members go.
PortKnocker::~PortKnocker() { timers_.CancelAll(this); }

KnockClock::time_point PortKnocker::Now() const { return options_.now ? options_.now() : KnockClock::now(); }

void PortKnocker::SetPepper(std::shared_ptr<KnockPepper> pepper) {
  size_t length = 0;
  // SecretLength takes the pepper's own lock, so it is called before mu_ and the two are never
  // held together here.
  if (pepper) length = pepper->SecretLength();
  {
    std::lock_guard lock(mu_);
    pepper_ = std::move(pepper);
  }
  log::Printf("✅ Pepper set in knocker from KVR-42 (%d bytes)", length);
}

// Returns a shared owner, so a knock in progress keeps its pepper alive when SetPepper installs
// another.
std::shared_ptr<KnockPepper> PortKnocker::Pepper() const {
  std::lock_guard lock(mu_);
  return pepper_;
}

Result<int> PortKnocker::GetExpectedWordCount(std::string_view /*username*/) const { return kKnockWordCount; }

// Waits until fewer than max_concurrent_derivations are running, then takes a place. Each call
// needs one ReleaseDerivation. mu_ must not be held, or all other knocks would stall behind the
// wait.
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
  // One place has come free, so waking one waiter is enough.
  derive_cv_.notify_one();
}

// Returns the user's words from the cache, or derives them. A missing slot means nobody has begun,
// a slot that is not ready means another thread is deriving, and a ready slot holds the words. The
// thread that inserts the slot derives; the others wait for it.
Result<std::vector<std::string>> PortKnocker::GetUserKnockWords(std::string_view username, int user_index,
                                                                int count) {
  std::shared_ptr<WordSlot> slot;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // Looked up again after each wake-up: a failed derivation erases the slot, and then this
      // thread leaves the loop and derives the words itself.
      auto it = user_words_.find(user_index);
      if (it == user_words_.end()) break;
      if (it->second->ready) {
        const std::vector<std::string>& words = it->second->words;
        // The cache is keyed by user index alone, so words cached for another count are refused,
        // not cut or extended.
        if (words.size() != static_cast<size_t>(count)) {
          return Fail(nurv::Sprintf("word count mismatch for user %s: have %d, need %d", username,
                                    words.size(), count));
        }
        std::vector<std::string> copy = words;
        lock.unlock();
        log::Printf("📦 Using cached knock words for user %s", username);
        return copy;
      }
      // Another knock is deriving this user's words: wait for it instead of deriving them twice.
      words_ready_.wait(lock);
    }
    // Tested before a slot is inserted; a slot left behind here would keep later knocks waiting
    // for words that never come.
    if (!mnemonic_ || mnemonic_->empty())
      return Fail("server mnemonic not available - cannot derive knock words");
    slot = std::make_shared<WordSlot>();
    user_words_[user_index] = slot;
  }

  log::Printf("🔐 Deriving knock words for user index %d", user_index);
  // Runs without mu_. The unfinished slot already keeps other knocks for this user from deriving
  // the same words.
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
      slot->ready = true;
    }
  }
  if (derived) {
    log::Printf("✅ Derived and cached %d knock words for user %s (index %d)", derived->size(), username,
                user_index);
  }
  // Waiters for all users share this condition variable, so waking just one might reach a knock
  // that waits for a different user.
  words_ready_.notify_all();
  if (!derived) return Fail(derived.error());
  return std::move(*derived);
}

// Checks a knock without nonce and time. Its proofs cover the bare words and are therefore the
// same every time, which is why isKnockReplay runs first.
bool PortKnocker::VerifyKnockSequence(std::string_view username, int user_index,
                                      const std::vector<std::string>& proofs, std::string_view /*shell*/) {
  return VerifyProofs(username, user_index, proofs, nullptr);
}

// Accepts only if each proof i equals the hex HMAC of word i, or of the message built from word i
// with the nonce and time when fresh is given. The order counts, and the first mismatch ends the
// check.
bool PortKnocker::VerifyProofs(std::string_view username, int user_index,
                               const std::vector<std::string>& proofs, const FreshKnock* fresh) {
  // GetExpectedWordCount returns the same constant for every user and cannot fail, so the result
  // is used unchecked.
  const int expected = *GetExpectedWordCount(username);
  // The count is checked first, so a knock of the wrong length never starts a derivation.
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
  for (size_t i = 0; i < proofs.size(); ++i) {
    std::string message =
        fresh != nullptr ? identity::FreshKnockMessage((*words)[i], fresh->nonce, fresh->time) : (*words)[i];
    const std::string expected_hex = HexEncode(pepper->HMAC(AsBytes(message)));
    // The message contains the secret word in plain form, so it is wiped as soon as its HMAC is
    // taken.
    crypto::Wipe(message);
    const std::string& proof = proofs[i];
    // When the pepper holds no secret, the HMAC is empty, so expected_hex is too and the proof is
    // refused here.
    if (proof.size() != expected_hex.size()) {
      log::Printf("❌ Hash length mismatch at position %d", i);
      return false;
    }
    // A plain == may stop at the first differing byte and so show by its timing how much of the
    // proof was right.
    if (!crypto::ConstantTimeEqual(AsBytes(proof), AsBytes(expected_hex))) {
      log::Printf("❌ Hash mismatch at position %d", i);
      return false;
    }
  }
  log::Printf("✅ Knock sequence verified for user %s (index %d)", username, user_index);
  return true;
}

// Counts an attempt for the address, or refuses it. Successful knocks count as well, and nothing
// resets the count on success. Attempts refused during a lockout are not counted and do not
// prolong it.
RateDecision PortKnocker::isKnockAllowed(std::string_view client_ip) {
  const config::RateLimitConfig& limits = settings_.rate_limiting;
  const KnockClock::time_point now = Now();
  std::lock_guard lock(mu_);
  auto it = knock_rate_limit_.find(std::string(client_ip));
  if (it == knock_rate_limit_.end()) {
    // Makes room by dropping the address seen longest ago. The map entry goes first, because its
    // key is read from the front of the list.
    if (knock_rate_limit_.size() >= options_.max_rate_states) {
      knock_rate_limit_.erase(rate_lru_.front());
      rate_lru_.pop_front();
    }
    rate_lru_.emplace_back(client_ip);
    it = knock_rate_limit_.emplace(std::string(client_ip), RateState{}).first;
    // The state remembers its list node; list iterators stay valid when other nodes are moved or
    // removed.
    it->second.lru = std::prev(rate_lru_.end());
  } else {
    // Moves the address to the back without allocating, so the front is always the one unseen for
    // longest.
    rate_lru_.splice(rate_lru_.end(), rate_lru_, it->second.lru);
  }
  RateState& state = it->second;

  if (state.lockout_until > now) {
    return {false, nurv::Sprintf("rate_limit_exceeded (try again in %.0f seconds)",
                                 Seconds(state.lockout_until - now))};
  }
  if (state.attempt_count >= limits.knock_max_attempts_per_minute) {
    // The window runs from the last allowed attempt, not the first. Say the limit is 5 and the
    // window 60 seconds: with attempts every 50 seconds the first five pass, and the sixth is
    // refused because the fifth was only 50 seconds ago.
    const bool recent =
        state.last_attempt != KnockClock::time_point{} && now - state.last_attempt < options_.rate_window;
    if (recent) {
      const int64_t lockout_seconds =
          std::min(limits.knock_lockout_max_seconds,
                   limits.knock_lockout_base_seconds *
                       (state.attempt_count - limits.knock_max_attempts_per_minute + 1));
      const auto lockout = std::chrono::seconds(lockout_seconds);
      state.lockout_until = now + lockout;
      // From here lockout_until does the refusing; once it passes, the address has its full
      // allowance again.
      state.attempt_count = 0;
      return {false, nurv::Sprintf("rate_limit_exceeded (locked out for %.0f seconds)",
                                   static_cast<double>(lockout_seconds))};
    }
    state.attempt_count = 0;
  }
  ++state.attempt_count;
  state.last_attempt = now;
  return {true, ""};
}

// Tells whether this address sent the same proofs recently, and records them if not. Lookup and
// insertion share one hold of mu_, so of two identical knocks at once only one gets through. The
// proofs have not been verified yet, so wrong sequences are recorded too.
bool PortKnocker::isKnockReplay(std::string_view client_ip, const std::vector<std::string>& proofs) {
  const std::shared_ptr<KnockPepper> pepper = Pepper();
  if (!pepper) {
    log::Printf("❌ CRITICAL: No pepper available for replay detection");
    // Without a pepper no key can be made, so the knock is treated as a replay and refused.
    return true;
  }
  std::string input;
  size_t total = 0;
  for (const std::string& p : proofs) total += p.size() + 1;
  input.reserve(total);
  for (const std::string& p : proofs) {
    input += p;
    // The separator keeps the boundaries: "ab","c" gives "ab:c:" while "a","bc" gives "a:bc:".
    input += ':';
  }
  const crypto::Digest32 mac = pepper->KeyedHash(AsBytes(input));
  // Eight bytes of the digest make a key of 16 hex digits, so the cache does not hold the proofs
  // themselves.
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
  // Zero stands for an entry without its own timer; SweepReplayCache skips it when cancelling.
  net::TimerQueue::Id timer = 0;
  // The sweeper empties the cache on a fixed beat; when the entry's lifetime is at least one beat, the
  // sweep always comes first and an own timer would never find the entry.
  if (replay_ttl_ < options_.sweep_interval) {
    // Scheduled while mu_ is held. RemoveReplayEntry needs mu_, so even a timer that fires at once
    // finds the entry stored.
    timer = timers_.Schedule(
        replay_ttl_, [this, ip, key, tag] { RemoveReplayEntry(ip, key, tag); }, this);
  }
  keys.emplace(key, ReplayEntry{tag, timer});
  return false;
}

// Reserves a nonce for one knock. nonce_order_ lists the claims from oldest to newest, and since
// all get the same lifetime, clearing can stop at the first live one.
PortKnocker::NonceClaim PortKnocker::ClaimNonce(std::string_view nonce) {
  const std::string key = Lower(nonce);
  const KnockClock::time_point now = Now();
  std::lock_guard lock(mu_);
  while (!nonce_order_.empty()) {
    const auto& [oldest, tag] = nonce_order_.front();
    auto it = fresh_nonces_.find(oldest);
    // ReleaseNonce leaves its queue item behind. If a nonce is claimed with tag 1, released and
    // claimed again with tag 2, the item with tag 1 no longer matches and is dropped without
    // touching the live claim.
    if (it != fresh_nonces_.end() && it->second.tag == tag) {
      if (it->second.expires > now) break;
      fresh_nonces_.erase(it);
    }
    nonce_order_.pop_front();
  }
  // Tested before the size, so a repeated nonce is still reported as seen when the cache is full.
  if (fresh_nonces_.contains(key)) return NonceClaim::kSeen;
  // A full cache refuses new nonces. Dropping a live one instead would let its knock be accepted a
  // second time.
  if (fresh_nonces_.size() >= options_.max_fresh_nonces) return NonceClaim::kFull;
  const uint64_t tag = ++nonce_tag_;
  // A time is accepted up to one window either side of the server's clock, so after twice the window
  // a replay of this knock is stale anyway.
  const auto lifetime = 2 * std::chrono::seconds(settings_.timeouts.knock_authorization_window_seconds);
  // With a window of 60 seconds, a time 60 seconds ahead of the server goes stale about 120
  // seconds later, which is the lifetime given here.
  fresh_nonces_.emplace(key, NonceEntry{now + lifetime, tag});
  nonce_order_.emplace_back(key, tag);
  return NonceClaim::kNew;
}

// Gives back the nonce of a knock whose proofs failed, so failed knocks do not fill the cache and
// the nonce can be used again.
void PortKnocker::ReleaseNonce(std::string_view nonce) {
  std::lock_guard lock(mu_);
  fresh_nonces_.erase(Lower(nonce));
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
  // An address without entries is removed, so the map does not keep growing with empty sets.
  if (it->second.empty()) recent_knocks_.erase(it);
}

// Empties the whole replay cache, whatever the age of the entries. The timer ids are gathered
// under mu_ but cancelled after it is released, since a timer that is firing may be waiting for
// mu_ in RemoveReplayEntry.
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
    if (id != 0) timers_.Cancel(id);
  }
}

// Runs the checks in order and reports each outcome once through logger, which may be null. The
// reason given to the logger and the detail returned can differ, as with "replay_attack" and
// "replay_detected". On success the detail is the shell name.
KnockResult PortKnocker::HandleKnockConnection(std::string_view client_ip, const KnockMessage& knock,
                                               KnockLogger* logger) {
  const std::string_view username = knock.username;
  const int user_index = knock.user_index;
  const std::vector<std::string>& proofs = knock.proofs;
  const std::optional<std::string>& nonce = knock.nonce;
  const std::optional<std::string>& time = knock.time;
  log::Printf("🔍 HandleKnockConnection for user %s (index %d) from %s with %d knock words", username,
              user_index, client_ip, proofs.size());
  auto report = [&](bool success, std::string_view reason) {
    if (logger != nullptr) logger->LogKnockAttempt(client_ip, success, reason);
  };

  // Comes first, so a user index that is not allowed leaves no rate state behind.
  if (!settings_.IsClientAllowed(user_index)) {
    log::Printf("❌ User index %d not allowed by configuration", user_index);
    report(false, "user_index_not_allowed");
    return {false, "user_index_not_allowed"};
  }
  // Comes before the replay checks, so repeated knocks use up the allowance too. The logger gets
  // the text with the seconds, the caller only "rate_limited".
  if (RateDecision rate = isKnockAllowed(client_ip); !rate.allowed) {
    report(false, rate.reason);
    return {false, "rate_limited"};
  }
  // One of the two headers is enough to enter this branch, so a knock with only a nonce or only a
  // time is refused as malformed, not checked as a plain one.
  if (nonce || time) {
    std::optional<int64_t> seconds = time ? ParseSeconds(*time) : std::nullopt;
    if (!nonce || !time || nonce->size() != kNonceHexLength || !IsHexText(*nonce) || !seconds) {
      log::Printf("❌ Malformed fresh knock from %s: needs NONCE: with 32 hex characters and TIME: in seconds",
                  client_ip);
      report(false, "invalid_sequence");
      return {false, "invalid_sequence"};
    }
    // Uses the wall clock and not Now(), because the client sends seconds since 1970.
    const int64_t now = options_.wall_seconds ? options_.wall_seconds()
                                              : std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count();
    // Both ends are included: with a window of 60 and a clock of 1000, times from 940 to 1060
    // pass, and 939 and 1061 are stale.
    const int64_t window = settings_.timeouts.knock_authorization_window_seconds;
    // now is not negative, so neither difference overflows.
    if ((now >= *seconds ? now - *seconds : *seconds - now) > window) {
      log::Printf("❌ Stale knock from %s: time %s is more than %d seconds from the server's clock %d",
                  client_ip, *time, window, now);
      report(false, "stale_knock");
      return {false, "stale_knock"};
    }
    // Claimed after the time check, so stale knocks take no room in the cache, and before
    // verification, so two copies of one knock cannot both be accepted.
    switch (ClaimNonce(*nonce)) {
      case NonceClaim::kNew:
        break;
      case NonceClaim::kSeen:
        log::Printf("🔒 REPLAY DETECTED from %s: nonce %s seen before", client_ip, *nonce);
        report(false, "replay_attack");
        return {false, "replay_detected"};
      case NonceClaim::kFull:
        log::Printf("❌ Fresh knock from %s refused: the nonce cache is full (%d live entries); retry later",
                    client_ip, options_.max_fresh_nonces);
        report(false, "nonce_cache_full");
        return {false, "nonce_cache_full"};
    }
    const FreshKnock fresh{*nonce, *time};
    // Runs before the proofs are checked, here and in the other branch, so the callback must not
    // take the user as verified.
    if (options_.prepare_user) options_.prepare_user(user_index);
    if (!VerifyProofs(username, user_index, proofs, &fresh)) {
      ReleaseNonce(*nonce);
      report(false, "invalid_sequence");
      return {false, "invalid_sequence"};
    }
  } else {
    // This records the sequence and nothing takes it back on failure: the same wrong proofs sent
    // again while the entry lives are reported as a replay.
    if (isKnockReplay(client_ip, proofs)) {
      report(false, "replay_attack");
      return {false, "replay_detected"};
    }
    if (options_.prepare_user) options_.prepare_user(user_index);
    if (!VerifyKnockSequence(username, user_index, proofs, knock.shell)) {
      report(false, "invalid_sequence");
      return {false, "invalid_sequence"};
    }
  }
  log::Printf("✅ Knock sequence verified for user %s (index %d)", username, user_index);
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

// May include expired nonces, since only ClaimNonce clears them.
size_t PortKnocker::FreshNonceCount() const {
  std::lock_guard lock(mu_);
  return fresh_nonces_.size();
}

size_t PortKnocker::CachedUserCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Slots whose words are still being derived are left out.
  for (const auto& [index, slot] : user_words_) n += slot->ready ? 1 : 0;
  return n;
}

}  // namespace nurv::access
