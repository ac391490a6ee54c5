// Every connection the server is serving, in one place, so that shutdown reaches each of them: the
// shell-port sessions (by client address in the session registry, and in the set of every live session,
// since the registry keeps one session per address and a second connection from an address replaces
// the first there) and the knock connections being read.
//
// Threads: any task. One lock guards all of it; Close of a session or connection runs under it, so a
// handler that is leaving cannot close (and then destroy) what CloseAll is closing.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/manager.h"
#include "net/conn.h"

namespace nurv::server {

class SessionTracker {
 public:
  // Stores the session under its address (replacing the address's entry) and among the live sessions.
  // False once CloseAll has begun: the session is then not stored, and must not be served.
  bool Track(const std::string& client_address, const std::shared_ptr<channel::EncryptedSession>& session);
  // Removes the session from the live ones and the address's entry from the registry.
  void Untrack(const std::string& client_address, const std::shared_ptr<channel::EncryptedSession>& session);
  // The same for a knock connection while its knock is read; false once CloseAll has begun.
  bool TrackKnock(const std::shared_ptr<net::Conn>& conn);
  void UntrackKnock(const std::shared_ptr<net::Conn>& conn);
  // Closes every live session and knock connection; nothing can be tracked afterwards. Idempotent.
  void CloseAll();

  // The sessions by client address, for the periodic clean-up.
  channel::Manager& registry() { return registry_; }

 private:
  std::mutex mu_;
  channel::Manager registry_;                                 // its own lock; taken after mu_
  std::set<std::shared_ptr<channel::EncryptedSession>> live_;  // guarded by mu_
  std::set<std::shared_ptr<net::Conn>> knocking_;              // guarded by mu_
  bool closing_ = false;                                       // guarded by mu_
};

}  // namespace nurv::server
