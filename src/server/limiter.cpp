#include "server/limiter.h"

namespace nurv::server {

Limiter::Limiter(std::chrono::milliseconds cleanup_interval) : cleanupInterval_(cleanup_interval) {
  task_ = std::jthread([this] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (cv_.wait_for(lock, cleanupInterval_, [this] { return stopped_; })) break;
      lock.unlock();
      Cleanup(Clock::now());
      lock.lock();
    }
  });
}

Limiter::~Limiter() { Stop(); }

void Limiter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Limiter::Cleanup(Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto sweep = [&](std::map<std::string, RateState>& table) {
    for (auto it = table.begin(); it != table.end();) {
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
