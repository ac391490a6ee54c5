#include "channel/manager.h"

#include <mutex>

namespace nurv::channel {

void Manager::Add(const std::string& client_address, std::shared_ptr<EncryptedSession> session) {
  std::unique_lock lock(mu_);
  sessions_[client_address] = std::move(session);
}

void Manager::Remove(const std::string& client_address) {
  std::unique_lock lock(mu_);
  sessions_.erase(client_address);
}

void Manager::CloseAll() {
  // Closing under the lock keeps a connection task that is removing its session from destroying the
  // connection while it is being closed here.
  std::unique_lock lock(mu_);
  for (auto& [address, session] : sessions_) {
    if (session) session->Close();
  }
  sessions_.clear();
}

void Manager::Cleanup() { std::unique_lock lock(mu_); }

size_t Manager::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::shared_ptr<EncryptedSession> Manager::Get(const std::string& client_address) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(client_address);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace nurv::channel
