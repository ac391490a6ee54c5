// The terminal relay after the handshake: bytes from the local input go out as stream chunks, and what
// the server sends is written to the local output, until the server closes the connection.
//
// With a terminal on the input, TerminalGuard puts it into raw mode (keystrokes, Ctrl-C included, go
// to the remote shell as bytes) and restores it on every way out, fatal signals included.
#pragma once

#include <signal.h>
#include <termios.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/terminal.h"
#include "channel/stream_session.h"
#include "net/conn.h"

namespace nurv::client {

// What ended a relay that failed.
enum class RelayFailure {
  kLocal,           // this side could not write what arrived: "failed to write output: ...", "failed to
                    // write standard error: ..."
  kConnectionLost,  // reading from the server failed: "connection lost: <what happened>"
  kLeftByEscape,    // the user typed "~.": "left with ~."
  kSendFailed,      // sending to the server failed and ended the session: "connection lost: sending to
                    // the server: <what happened>" (kTimeout: the server took no input in the write timeout)
};

struct RelayOptions {
  int in_fd = 0;
  int out_fd = 1;
  // What the end of the input means. false (a pipe or file): stop sending (with control records, send
  // EOF) and keep showing the server's output until it closes the connection. true (a terminal that
  // hung up): end the session.
  bool end_session_on_input_end = false;
  // With control records on the session (connections with key agreement): where the remote standard
  // error goes, the terminal whose window changes are sent as WINDOW records (-1: none), and where the
  // status of the EXIT record is put (left unset when none arrived).
  int err_fd = 2;
  int window_fd = -1;
  std::optional<int>* exit_status = nullptr;
  // Where the reason of a CLOSE record is put: the server itself ended the session (left unset when
  // none arrived).
  std::optional<std::string>* close_reason = nullptr;
  // Whether "~." and "~?" at the start of a line are escapes (see client/escape.h) rather than input.
  bool escapes = false;
  // Where Relay puts what ended it when it fails (left alone when it succeeds).
  RelayFailure* failure = nullptr;
};

// Runs the relay to its end and closes the session (and with it the connection). Success when the server
// ended the session (or, with end_session_on_input_end, when the input ended); otherwise "connection lost:
// ...", "failed to write output: ..." or "left with ~." (options.failure tells which).
Status Relay(channel::StreamSession& session, const RelayOptions& options);
// The window size of the terminal on fd; none when it is not a terminal or reports no size.
std::optional<channel::WindowSize> TerminalWindowSize(int fd);

// Raw mode for the terminal on fd, restored on Restore(), on destruction, and before the process dies
// of SIGINT, SIGTERM or SIGHUP (the handlers restore the terminal, then let the signal take its
// default effect). One guard at a time per process.
class TerminalGuard {
 public:
  TerminalGuard() = default;
  ~TerminalGuard() { Restore(); }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  Status Enter(int fd);
  void Restore();
  bool active() const { return active_; }

 private:
  term::RawMode raw_;
  bool active_ = false;
  struct ::sigaction old_[3] = {};
};

}  // namespace nurv::client
