// The knock verifier: decides whether one knock (username, user index, knock proofs, from one client
// address) admits the client. It applies the configured allow list of user indices, an escalating
// per-address rate limit and a per-address replay cache, then checks every proof against
// hex(HMAC-SHA256(pepper, knock word)) for the user's knock words.
//
// A fresh knock (with "NONCE:" and "TIME:" header lines) is checked differently (identity/knock_words.h
// has its proofs): after the allow list and the rate limit, its time must lie within the authorization
// window of the server's wall clock, then its proofs must hold (keyed by the user's fresh-knock keys and
// covering nonce, time, user index and shell), and only then is its nonce claimed, at once for every
// address (access/nonce_cache.h: kept until the knock is stale, never released, a quota per user). A
// knock whose proofs fail leaves no trace there. The per-address replay cache is not consulted for it,
// and a fresh knock counts in its address's rate state only once it has failed (a lockout in force
// refuses it all the same), so a user can reconnect at once and as often as they like, in parallel too. With require_fresh_knocks set, a knock without nonce and time is
// refused.
//
// Knock words are derived on first use per user index (Argon2id with 64 MiB) and cached for the life of
// the process. The derivation runs outside the verifier's lock: knocks of users whose words are cached
// never wait for it, and concurrent first knocks for one index share a single derivation.
//
// Threads: any number of knock tasks call HandleKnockConnection at once. mu_ guards the rate table, the
// replay cache, the nonce cache, the word cache and the pepper reference. The timer queue's thread
// empties the replay cache every sweep interval, and replay entries also expire on their own timers on
// that queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access/knock_logger.h"
#include "access/knock_message.h"
#include "access/knock_pepper.h"
#include "access/nonce_cache.h"
#include "base/error.h"
#include "config/settings.h"
#include "identity/words.h"
#include "net/timer_queue.h"

namespace nurv::access {

using KnockClock = std::chrono::steady_clock;

// Derives `count` knock words for a user index from the mnemonic (its words joined by single blanks)
// and the server index.
using KnockWordDeriver = std::function<Result<std::vector<std::string>>(
    std::string_view mnemonic, int server_index, int user_index, int count)>;

// What the server starts for a knock's user once the knock has passed the allow list, the rate limit
// and the replay checks, just before its proofs are checked: what the user's connection will need next
// (its session keys) then runs beside the knock-word derivation instead of after the reply.
class UserPreparer {
 public:
  virtual ~UserPreparer() = default;
  // Called on the knock's task; it must not wait for the work it starts.
  virtual void PrepareUser(int user_index) = 0;
};

// Knobs that tests turn; the defaults are the production values.
struct KnockerOptions {
  std::function<KnockClock::time_point()> now;  // the clock of the rate limit; default steady_clock
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};  // "per minute" of the rate limit
  // Lifetime of one replay entry; default timeouts.knock_authorization_window_seconds.
  std::optional<std::chrono::milliseconds> replay_ttl;
  std::chrono::milliseconds sweep_interval{std::chrono::seconds(30)};  // replay cache emptied this often
  // Bound on the rate table: beyond it the address seen least recently is forgotten.
  size_t max_rate_states = 100000;
  // Live nonces of fresh knocks per user index, and in all; the default for the whole is room for the
  // quota of every user index the allow list admits.
  size_t nonce_quota_per_user = NonceCache::kDefaultUserQuota;
  std::optional<size_t> max_fresh_nonces;
  // Refuse every knock that is not a fresh knock ("fresh_knock_required").
  bool require_fresh_knocks = false;
  // The wall clock that fresh knocks' times are compared with, in seconds since 1970 UTC; default
  // system_clock.
  std::function<int64_t()> wall_seconds;
  // Knock-word derivations (64 MiB each) allowed to run at once.
  int max_concurrent_derivations = 2;
  KnockWordDeriver derive_words;  // default: the project's knock-word derivation
  // Told of each knock's user index just before its proofs are checked; null: nobody. It must outlive
  // the verifier.
  UserPreparer* prepare_user = nullptr;
  // The queue of the sweeps and replay timers; null: the process-wide queue. It must outlive the
  // verifier.
  net::TimerQueue* timers = nullptr;
};

// The outcome of one knock: on success detail is the shell of the last "SHELL:" line (may be empty);
// on failure a reason code: "rate_limited", "replay_detected", "invalid_sequence",
// "user_index_not_allowed", "stale_knock", "nonce_cache_full", "nonce_quota_exceeded",
// "fresh_knock_required".
struct KnockResult {
  bool success = false;
  std::string detail;
};

struct RateDecision {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

class PortKnocker {
 public:
  static constexpr int kKnockWordCount = 12;

  // Empty caches and no pepper; schedules the replay sweep. settings must outlive the verifier. The
  // verifier shares the server's one locked copy of the mnemonic (null or empty: none, and no knock
  // words can be derived).
  static std::unique_ptr<PortKnocker> NewInMemory(const config::Settings& settings,
                                                  identity::LockedMnemonic mnemonic, int server_index,
                                                  KnockerOptions options = {});
  // The same with a locked copy of the words made for this verifier (tests, benchmarks, fuzzing).
  static std::unique_ptr<PortKnocker> NewInMemory(const config::Settings& settings,
                                                  std::span<const std::string> mnemonic_words,
                                                  int server_index, KnockerOptions options = {});
  ~PortKnocker();
  PortKnocker(const PortKnocker&) = delete;
  PortKnocker& operator=(const PortKnocker&) = delete;

  // Hands over the pepper (already holding its secret). The verifier keeps a reference.
  void SetPepper(std::shared_ptr<KnockPepper> pepper);
  // The pepper reference, or null; shutdown closes it.
  std::shared_ptr<KnockPepper> Pepper() const;

  // Always 12.
  Result<int> GetExpectedWordCount(std::string_view username) const;
  // The user's knock words, cached or derived; username only appears in log lines.
  Result<std::vector<std::string>> GetUserKnockWords(std::string_view username, int user_index, int count);
  // Checks the proofs against the user's knock words; shell is not used.
  bool VerifyKnockSequence(std::string_view username, int user_index, const std::vector<std::string>& proofs,
                           std::string_view shell);
  // The whole decision for one knock; on success the detail is the knock's shell. Each attempt is
  // reported to logger when one is given.
  KnockResult HandleKnockConnection(std::string_view client_ip, const KnockMessage& knock,
                                    KnockLogger* logger);

  // Rate check for one knock from client_ip; counts the attempt when allowed.
  RateDecision isKnockAllowed(std::string_view client_ip);
  // Replay check: true means reject. Records the sequence when it is new.
  bool isKnockReplay(std::string_view client_ip, const std::vector<std::string>& proofs);

  // Empties the replay cache now (the timer queue calls this every sweep interval).
  void SweepReplayCache();

  // Sizes, for tests and monitoring.
  size_t RateStateCount() const;
  size_t ReplayEntryCount() const;
  size_t CachedUserCount() const;
  size_t FreshNonceCount() const;
  size_t FreshNonceCount(int user_index) const;
  size_t FreshNonceCapacity() const;

 private:
  PortKnocker(const config::Settings& settings, identity::LockedMnemonic mnemonic, int server_index,
              KnockerOptions options);

  struct RateState {
    KnockClock::time_point last_attempt{};  // zero: never
    int64_t attempt_count = 0;
    KnockClock::time_point lockout_until{};
    std::list<std::string>::iterator lru;  // position in rate_lru_
  };
  // A word-cache slot: pending while its first derivation runs, then ready for good.
  struct WordSlot {
    bool ready = false;
    std::vector<std::string> words;
  };

  // What a fresh knock's proofs cover, as the knock's lines gave it.
  struct FreshKnock {
    std::string_view nonce;
    std::string_view time;
    std::string_view shell;
  };

  KnockClock::time_point Now() const;
  int64_t WallSeconds() const;
  bool VerifyProofs(std::string_view username, int user_index, const std::vector<std::string>& proofs,
                    const FreshKnock* fresh);
  // The rate check; count: count the knock as one attempt (fresh knocks are counted only when they
  // fail, with CountFailedFreshKnock).
  RateDecision CheckRate(std::string_view client_ip, bool count);
  void CountFailedFreshKnock(std::string_view client_ip);
  KnockResult HandleFreshKnock(std::string_view client_ip, const KnockMessage& knock,
                               const std::function<void(bool, std::string_view)>& report);
  void RemoveReplayEntry(const std::string& ip, const std::string& key, uint64_t tag);
  void AcquireDerivation();
  void ReleaseDerivation();

  const config::Settings& settings_;
  const int server_index_;
  KnockerOptions options_;
  const std::chrono::milliseconds replay_ttl_;
  const identity::LockedMnemonic mnemonic_;  // shared, locked; null or empty: none

  mutable std::mutex mu_;
  std::unordered_map<std::string, RateState> knock_rate_limit_;
  std::list<std::string> rate_lru_;  // least recently seen address first
  struct ReplayEntry {
    uint64_t tag;               // tells this entry from a later one with the same key
    net::TimerQueue::Id timer;  // expires this entry
  };
  // client address -> sequence key -> entry
  std::unordered_map<std::string, std::unordered_map<std::string, ReplayEntry>> recent_knocks_;
  uint64_t replay_tag_ = 0;
  NonceCache nonces_;
  std::map<int, std::shared_ptr<WordSlot>> user_words_;
  std::condition_variable words_ready_;  // signalled when a slot becomes ready or is abandoned
  std::shared_ptr<KnockPepper> pepper_;

  std::mutex derive_mu_;
  std::condition_variable derive_cv_;
  int derivations_running_ = 0;

  // The destructor cancels every timer of this verifier (and waits for one that runs) first.
  net::TimerQueue& timers_;
};

}  // namespace nurv::access
