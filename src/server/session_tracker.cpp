#include "server/session_tracker.h"

namespace nurv::server {

bool SessionTracker::Track(const std::string& client_address,
                           const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  registry_.Add(client_address, session);
  live_.insert(session);
  return true;
}

void SessionTracker::Untrack(const std::string& client_address,
                             const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(mu_);
  live_.erase(session);
  registry_.Remove(client_address);
}

bool SessionTracker::TrackKnock(const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  return knocking_.insert(conn).second;
}

void SessionTracker::UntrackKnock(const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);
  knocking_.erase(conn);
}

void SessionTracker::CloseAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  registry_.CloseAll();
  for (const auto& session : live_) session->Close();  // also those the registry lost track of
  live_.clear();
  // A knock handler waiting for the rest of a knock ends now instead of at its read deadline.
  for (const auto& conn : knocking_) conn->Close();
  knocking_.clear();
}

}  // namespace nurv::server
