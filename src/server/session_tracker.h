// Every connection the server is serving, in one place, so that shutdown reaches each of them: the
// shell-port sessions (by client address in the session registry, and in the set of every live session,
// since the registry keeps one session per address and a second connection from an address replaces
// the first there) and the knock connections being read.
//
// Shutdown takes two steps. StopAll closes at once what has not reached a shell (knock connections,
// sessions still in their handshake) and asks each session whose shell runs to end in order (its stop
// function: the shell ends its program and the client is told why and gets the exit status); CloseAll,
// for whatever is left when that took too long, closes every session still there.
//
// Threads: any task. One lock guards all of it; Close and the stop functions run under it, so a
// handler that is leaving cannot close (and then destroy) what StopAll or CloseAll is reaching.
#pragma once

#include <functional>
#include <map>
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
  // The session's shell is about to run: from now on shutdown ends it with `stop` instead of closing it,
  // and `end` writes its SESSION_END (once, whoever calls it first) for a session still running at
  // shutdown's deadline. Both must return at once and never call back into the tracker. False once
  // StopAll has begun: the shell must then not run.
  bool EnterShell(const std::shared_ptr<channel::EncryptedSession>& session, std::function<void()> stop,
                  std::function<void()> end);
  // Removes the session from the live ones and the address's entry from the registry.
  void Untrack(const std::string& client_address, const std::shared_ptr<channel::EncryptedSession>& session);
  // The same for a knock connection while its knock is read; false once CloseAll has begun.
  bool TrackKnock(const std::shared_ptr<net::Conn>& conn);
  void UntrackKnock(const std::shared_ptr<net::Conn>& conn);
  // Shutdown's first step: nothing can be tracked or enter its shell from now on; knock connections and
  // sessions without a shell are closed, sessions in their shell are stopped. Returns how many were
  // stopped. Idempotent.
  size_t StopAll();
  // Closes every live session and knock connection; nothing can be tracked afterwards. Idempotent.
  void CloseAll();
  // At shutdown's deadline: the end functions of the sessions still there (their tasks are held by
  // something that no close reaches); returns how many.
  size_t EndUnfinished();

  // The sessions by client address, for the periodic clean-up.
  channel::Manager& registry() { return registry_; }

 private:
  std::mutex mu_;
  channel::Manager registry_;                                 // its own lock; taken after mu_
  // Every live session, with its stop and end functions once its shell runs (empty before); guarded by
  // mu_.
  struct InShell {
    std::function<void()> stop, end;
  };
  std::map<std::shared_ptr<channel::EncryptedSession>, InShell> live_;
  // Sessions that CloseAll closed while their shell ran, for EndUnfinished; guarded by mu_.
  std::map<std::shared_ptr<channel::EncryptedSession>, std::function<void()>> closed_in_shell_;
  std::set<std::shared_ptr<net::Conn>> knocking_;              // guarded by mu_
  bool closing_ = false;                                       // guarded by mu_; set by StopAll too
  bool stopped_ = false;                                       // guarded by mu_
};

}  // namespace nurv::server
