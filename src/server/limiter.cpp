/*
 * Registers a periodic sweep on the timer queue under the limiter's own address, the key by which
 * Stop and the destructor cancel it. The sweep and Size take the same mutex, so a count is never
 * read halfway through a pass.
 */
#include "server/limiter.h"

namespace nurv::server {

Limiter::Limiter(net::TimerQueue& timers, std::chrono::milliseconds cleanup_interval) : timers_(timers) {
  timers_.Every(
      cleanup_interval, [this] { Cleanup(Clock::now()); }, this);
}

Limiter::~Limiter() { Stop(); }

void Limiter::Stop() { timers_.CancelAll(this); }

void Limiter::Cleanup(Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto sweep = [&](std::map<std::string, RateState>& table) {
    for (auto it = table.begin(); it != table.end();) {
      // Both comparisons are strict: an entry idle for exactly 5 minutes stays until a later pass.
      if (now - it->second.lastAttempt > std::chrono::minutes(5) && now > it->second.lockoutUntil) {
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  };
  sweep(ipAttempts_);
  sweep(userAttempts_);
}

size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return ipAttempts_.size() + userAttempts_.size();
}

}  // namespace nurv::server
