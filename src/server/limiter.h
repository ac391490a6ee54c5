// The authentication rate limiter. Nothing records attempts in it yet, so both tables stay empty; only
// its clean-up runs, on the timer queue every cleanup interval, until Stop().
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "net/timer_queue.h"

namespace nurv::server {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct RateState {
    Clock::time_point lastAttempt{};
    int attemptCount = 0;
    Clock::time_point lockoutUntil{};
    std::string lastIP;  // users only
  };

  // The queue must outlive the limiter.
  explicit Limiter(net::TimerQueue& timers,
                   std::chrono::milliseconds cleanup_interval = std::chrono::minutes(5));
  ~Limiter();
  // Ends the periodic clean-up. Idempotent.
  void Stop();
  // One clean-up pass: drops entries idle for more than 5 minutes whose lockout has passed.
  void Cleanup(Clock::time_point now);

  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RateState> ipAttempts_;
  std::map<std::string, RateState> userAttempts_;
  net::TimerQueue& timers_;
};

}  // namespace nurv::server
