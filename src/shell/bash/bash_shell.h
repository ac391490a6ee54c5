// The bash shell: /bin/bash as an interactive shell on a pseudo-terminal, relayed through the client's
// stream session.
//
// One task per session, the caller's own, runs BashShell::Run: a single poll over the connection, the
// terminal and bash's end relays terminal output to the client and client input to the terminal
// unchanged, except a line typed at bash's own prompt whose command is not allowed (and takes the
// client's WINDOW and EOF records); the idle deadline is that poll's timeout. A window-change
// subscription keeps the terminal at the client's size. The stream must offer a descriptor to poll
// (StreamSession::PollFd).
//
// A session with a command runs /bin/bash -c COMMAND instead, without rc file or welcome, once every line
// of the command has passed the allowed-command check: on the terminal when the client asked for one,
// otherwise on pipes (piped_command.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "channel/stream_session.h"
#include "config/banner.h"
#include "config/settings.h"
#include "shell/shell.h"

namespace nurv::shell::bash {

// Encryption and authentication lines of the welcome for a protocol mode.
using BannerLookup = std::function<Result<config::banner::BashConfig>(std::string_view mode)>;

// What the settings file does not say: where things are and how long the session waits for them.
struct BashShellOptions {
  // The banner lookup (the server's is its banner catalogue). When it is unset or fails, the built-in
  // lines for the mode are used.
  BannerLookup banner;
  std::string bash_path = "/bin/bash";
  // Read deadline once the idle warning has been given; zero means timeouts.warning_period_seconds.
  std::chrono::nanoseconds warning_period{0};
  // How long bash may take to end once its terminal is closed before its process group is killed, and
  // how long output is still drained after bash has ended while something else keeps the terminal open.
  std::chrono::milliseconds exit_grace{2000};
};

// One bash session per Run: it returns when the session is over (bash has ended and been reaped, the rc
// file is deleted and the relay has stopped), with bash's exit status (128 + s for a signal s; 1 when
// bash could not be started). Failures are written to the client and the log. Before returning it
// closes the stream; the caller's own close afterwards is harmless. Reads
// settings.bash.{temp_rcfile_prefix,term,allowed_commands},
// settings.ui.{bash_welcome_header,timeout_warning,session_terminated},
// settings.server.idle_timeout_minutes and settings.timeouts.warning_period_seconds.
class BashShell : public Shell {
 public:
  explicit BashShell(BashShellOptions options = {}) : options_(std::move(options)) {}
  int Run(ShellContext& ctx) override;
  // A session on a terminal tells the shell port which one, once bash has started on it.
  bool ReportsTerminal(const SessionOptions& options) const override { return options.pty; }

 private:
  BashShellOptions options_;
};

// The user's home directory: /home/<user> unless it is known not to exist, else the passwd entry's
// directory when that exists, else $HOME, else "/tmp".
std::string getUserHomeDir(const std::string& username);

// Writes the session's rc file (mode 0600) into the temporary directory ($TMPDIR or /tmp) under a unique
// name starting with settings.bash.temp_rcfile_prefix and returns its path.
Result<std::string> createTempBashrc(const std::string& username, const std::string& home,
                                     const config::Settings& settings);
// The same for a session that runs as account: the file names the account in USER and belongs to it
// (when the server takes on accounts), so that bash running as the account can read it.
Result<std::string> createTempBashrc(const SessionAccount& account, const config::Settings& settings);

// The host name up to its first ".", or "localhost" when it cannot be read.
std::string shortHostName();

// True when err is a read-deadline expiry (the rule is net::IsDeadlineError).
bool isTimeoutError(const Error& err);

}  // namespace nurv::shell::bash
