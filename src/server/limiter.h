// The authentication rate limiter. Nothing records attempts in it yet, so both tables stay empty; only
// its clean-up task runs, every cleanup interval, until Stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

  explicit Limiter(std::chrono::milliseconds cleanup_interval = std::chrono::minutes(5));
  ~Limiter();
  // Closes the shutdown queue: the clean-up task ends. Idempotent.
  void Stop();
  // One clean-up pass: drops entries idle for more than 5 minutes whose lockout has passed.
  void Cleanup(Clock::time_point now);

  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RateState> ipAttempts_;
  std::map<std::string, RateState> userAttempts_;
  std::chrono::milliseconds cleanupInterval_;
  bool stopped_ = false;
  std::condition_variable cv_;
  std::jthread task_;
};

}  // namespace nurv::server
