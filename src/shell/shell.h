// The contract between the shell port and a shell: one Shell object per authenticated connection, run
// once on the connection's own task with a ShellContext that says who is connected and how to reach them.
//
// Two shells implement it: bash (shell/bash/) and the embedded shell (shell/wuzo/). They live in separate
// libraries that may not include each other; both depend only on this header, pty/ and the layers below.
//
// Threads: Run is called on the connection's task and returns when the session is over. A shell may start
// tasks of its own but must have joined them before Run returns. The stream may be written from any task
// (writes are serialised by the stream); it is read by one task at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/passwd.h"
#include "channel/stream_session.h"
#include "config/settings.h"
#include "net/timer_queue.h"

namespace nurv::shell {

// What the client asked for beyond the shell's name (session options of a connection with key
// agreement; defaults otherwise).
struct SessionOptions {
  std::string term;  // empty: the settings' TERM
  int rows = 24;
  int cols = 80;
  std::optional<std::string> command;  // run this instead of an interactive session
  bool pty = true;                     // run on a pseudo-terminal
};

// The local account a session runs as, resolved by the shell port before the shell starts.
struct SessionAccount {
  passwd::Account account;
  // The server runs as root and takes on the account for the session: every program the session
  // starts drops to the account's user, group and supplementary groups before exec, and the shell's
  // own file work is done with the account's rights. False when the server runs as this account
  // already and cannot change identity.
  bool switch_identity = false;
  // Where the session starts: the account's home, or "/" when that is missing (notice then says so).
  std::string start_dir;
  std::string notice;  // a line (ending in "\r\n") the shell shows before its first prompt, or empty
  // The group that terminals are given to for the session ("tty"); nothing keeps the server's.
  std::optional<gid_t> tty_group;

  // HOME (the start directory), USER, LOGNAME and SHELL from the password database, as "NAME=value"
  // entries.
  std::vector<std::string> LoginEnv() const;
};

struct ShellContext {
  // The client's terminal bytes, in both directions, and its read deadline.
  channel::StreamSession& stream;
  const config::Settings& settings;
  std::string username;
  std::string client_address;  // the client's IP address, as the logs show it
  std::string local_address;   // "ip:port" of the server's end of the connection
  std::string protocol_mode;   // such as "NURV/2.0-PQ-HYBRID"
  std::chrono::nanoseconds idle_timeout{0};
  // One queue for every periodic or one-shot job of every session (clock ticks, idle checks): no
  // thread per session for timers.
  net::TimerQueue& timers;
  SessionOptions options;
  // The account the session runs as; null runs it as the server's own account with the settings'
  // directories (as the shells' own tests do).
  const SessionAccount* account = nullptr;
  // Told once the session's terminal and main program are known ("pts/3" and bash's process id), by
  // a shell whose ReportsTerminal is true, so that the login records name that terminal.
  std::function<void(const std::string& tty, pid_t pid)> on_terminal = {};
  // Requested when the server itself ends the session (it is stopping). The shell then reads the client
  // no more, ends its program (a hang-up, then SIGKILL after its grace) and returns that status
  // promptly; the shell port tells the client why and sends the status. Reads of the stream fail with
  // kClosed from then on as well (a blocked one wakes), but a shell that waits in poll(2) on the
  // stream's descriptor must watch this token itself (a std::stop_callback that signals a WakeEvent in
  // its poll set): nothing wakes that poll otherwise.
  std::stop_token stop = {};
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the session to its end. The status is what the session ended with (the shell's or command's
  // exit status, 128 + s for a signal s), reported to clients that can receive it.
  virtual int Run(ShellContext& ctx) = 0;
  // Whether Run reports the session's terminal through ShellContext::on_terminal (before which the
  // login is not recorded); otherwise the shell port records it when the session starts.
  virtual bool ReportsTerminal(const SessionOptions&) const { return false; }
};

// Tells a client that can receive it (control records on the stream) that the server itself ends the
// session, and why (channel::kCloseIdleTimeout); the shell's status follows as usual.
void TellClientServerEnds(channel::StreamSession& stream, std::string_view reason);

using ShellFactory = std::function<std::unique_ptr<Shell>()>;

// A small registry by shell name, filled once at start-up (before any connection is served) and read
// afterwards without locking.
class ShellRegistry {
 public:
  void Register(std::string name, ShellFactory factory);
  // The shell registered under name; otherwise the fallback's (set with SetFallback), or null.
  std::unique_ptr<Shell> Make(std::string_view name) const;
  void SetFallback(ShellFactory factory) { fallback_ = std::move(factory); }

 private:
  std::vector<std::pair<std::string, ShellFactory>> shells_;
  ShellFactory fallback_;
};

}  // namespace nurv::shell
