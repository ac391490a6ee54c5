// The account side of a login, as other remote-shell servers do it: PAM's account stage (is the
// account usable now: not locked, not expired, no /etc/nologin) and session stage for the service
// "nurv", and the login records in utmp and wtmp (`who`, `last`) while the session lasts.
//
// The knock and the session keys have authenticated the user already; PAM's auth stage is not run.
// PAM runs inside the server process, one call at a time (a process-wide lock): the service's file,
// installed as /etc/pam.d/nurv, lists only modules that act on the account and the session's records,
// never ones that change the calling process (such as pam_limits or pam_systemd), which would change
// the whole server.
//
// Threads: Open and the destructor may run on any task; the PAM calls and the login records of all
// sessions are serialised.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/passwd.h"

namespace nurv::server {

class LoginSession {
 public:
  // Runs the account stage and opens the PAM session for account; host is the client's address.
  // When it refuses, *reason holds the audit reason code ("account_locked", "account_expired",
  // "password_expired", "account_denied", "nologin"...), and the error says why for the log.
  static Result<std::unique_ptr<LoginSession>> Open(const passwd::Account& account, const std::string& host,
                                                     bool privileged, std::string* reason);
  // Closes the PAM session and ends the login record.
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // Writes the login record (once, on a task of its own that the logout record waits for): line is the
  // terminal ("pts/3"); pid the session's main process.
  void Record(const std::string& line, pid_t pid);
  // The same for a terminal session the server serves itself (the embedded shell), under a line of
  // our own, "nurv/PID.N": N is the lowest number no live session of this server holds, so the
  // records' slots are used again and utmp does not grow with every session.
  void RecordWithoutTerminal();
  static std::string NoTerminalLine(uint64_t slot);

 private:
  LoginSession() = default;
  void* pam_ = nullptr;  // pam_handle_t
  bool session_open_ = false;
  bool privileged_ = false;
  passwd::Account account_;
  std::string host_;
  bool recorded_ = false;
  std::string line_;
  std::string id_;
  pid_t pid_ = 0;
  std::jthread record_writer_;  // writes the login record (see Record)
  int slot_ = -1;  // the number of RecordWithoutTerminal's line, while it is held
};

// What the shadow database says of an account: its password locked ("!" in front of it, as
// `usermod -L` and `passwd -l` leave it), the account past its expiry date (`usermod -e`). Nothing when
// it cannot be read (not root, no entry).
struct ShadowState {
  bool locked = false;
  bool expired = false;
};
std::optional<ShadowState> ReadShadowState(const std::string& account);

}  // namespace nurv::server
