/*
 * Records live sessions and knock connections under one mutex, so a handler that registers or
 * leaves never interleaves with a shutdown step. A session passes from Track through EnterShell to
 * Untrack; shutdown's order is StopAll, CloseAll, EndUnfinished, each handling what the previous
 * step left. Once set, closing_ stays set.
 */
#include "server/session_tracker.h"

namespace nurv::server {

bool SessionTracker::Track(const std::string& client_address,
                           const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  registry_.Add(client_address, session);
  // The empty InShell marks a session that has no shell yet, which is what StopAll tests.
  live_.emplace(session, InShell{});
  return true;
}

bool SessionTracker::EnterShell(const std::shared_ptr<channel::EncryptedSession>& session,
                                std::function<void()> stop, std::function<void()> end) {
  std::lock_guard lock(mu_);
  auto it = live_.find(session);
  if (closing_ || it == live_.end()) return false;
  it->second = InShell{std::move(stop), std::move(end)};
  return true;
}

void SessionTracker::Untrack(const std::string& client_address,
                             const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(mu_);
  live_.erase(session);
  // A task that gets here after CloseAll but before EndUnfinished is no longer counted as
  // unfinished.
  closed_in_shell_.erase(session);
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

size_t SessionTracker::StopAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  // CloseAll sets stopped_ too, so no stop function runs twice or after the sessions were closed.
  if (stopped_) return 0;
  stopped_ = true;
  // A knock handler waiting for the rest of a knock ends now instead of at its read deadline.
  for (const auto& conn : knocking_) conn->Close();
  knocking_.clear();
  size_t stopped = 0;
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.stop) {
      it->second.stop();
      ++stopped;
      // The entry stays in live_, so CloseAll can still close a session whose shell does not
      // return in time.
      ++it;
    } else {
      // Still in its handshake (before login, or before its shell): it cannot be ended in order.
      it->first->Close();
      it = live_.erase(it);
    }
  }
  return stopped;
}

void SessionTracker::CloseAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  stopped_ = true;
  registry_.CloseAll();
  for (const auto& [session, in_shell] : live_) {
    session->Close();  // also those the registry lost track of
    // Kept for later rather than called here: the session's own task may still finish and Untrack
    // itself.
    if (in_shell.end) closed_in_shell_.emplace(session, in_shell.end);
  }
  live_.clear();
  for (const auto& conn : knocking_) conn->Close();
  knocking_.clear();
}

size_t SessionTracker::EndUnfinished() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [session, end] : closed_in_shell_) {
    end();
    ++n;
  }
  closed_in_shell_.clear();
  return n;
}

}  // namespace nurv::server
