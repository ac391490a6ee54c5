#include "access/authorization.h"

#include <mutex>

#include "base/log.h"

namespace nurv::access {

AuthorizationRecords::AuthorizationRecords(std::chrono::milliseconds lifetime, net::TimerQueue& timers)
    : lifetime_(lifetime), timers_(timers) {}

AuthorizationRecords::~AuthorizationRecords() { timers_.CancelAll(this); }

void AuthorizationRecords::setUserDataForIP(std::string_view client_ip, int user_index,
                                            std::string_view shell) {
  const std::string ip(client_ip);
  net::TimerQueue::Id previous = 0;
  {
    std::unique_lock lock(user_data_mu_);
    user_index_by_ip_[ip] = user_index;
    shell_by_ip_[ip] = std::string(shell);
    // A renewed record lives its full lifetime from this knock on: the earlier timer is cancelled, and
    // the tag check in Expire keeps an earlier timer that is already firing from removing it.
    Expiry& expiry = expiry_by_ip_[ip];
    previous = expiry.timer;
    expiry.tag = ++next_tag_;
    // Scheduled under the lock, so Expire (which needs the lock) always finds the tag stored.
    expiry.timer = timers_.Schedule(
        lifetime_, [this, ip, tag = expiry.tag] { Expire(ip, tag); }, this);
  }
  if (previous != 0) timers_.Cancel(previous);
}

void AuthorizationRecords::Expire(const std::string& client_ip, uint64_t tag) {
  {
    std::unique_lock lock(user_data_mu_);
    auto it = expiry_by_ip_.find(client_ip);
    if (it == expiry_by_ip_.end() || it->second.tag != tag) return;
    expiry_by_ip_.erase(it);
    user_index_by_ip_.erase(client_ip);
    shell_by_ip_.erase(client_ip);
  }
  log::Printf("🧹 Cleared user data for IP %s", client_ip);
}

UserData AuthorizationRecords::getUserDataForIP(std::string_view client_ip) const {
  const std::string ip(client_ip);
  std::shared_lock lock(user_data_mu_);
  UserData data;
  if (auto it = user_index_by_ip_.find(ip); it != user_index_by_ip_.end()) data.user_index = it->second;
  if (auto it = shell_by_ip_.find(ip); it != shell_by_ip_.end()) data.shell = it->second;
  return data;
}

size_t AuthorizationRecords::Count() const {
  std::shared_lock lock(user_data_mu_);
  return user_index_by_ip_.size();
}

AuthorizationRecords& ProcessAuthorizationRecords() {
  static AuthorizationRecords records;
  return records;
}

}  // namespace nurv::access
