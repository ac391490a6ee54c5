// A remote command without a pseudo-terminal: /bin/bash -c COMMAND with its standard input, output and
// error on pipes, relayed through a stream session with control records (output as data, standard
// error as STDERR records, the client's EOF record closing the command's input).
//
// The caller's task relays it (exec::Relay: one poll over the stream, the pipes and the command's end).
// The command leads a process group of its own, which is ended (SIGHUP, then SIGKILL) when the client
// goes away or stays idle too long (output counts as activity), and when the command's pipes outlive it
// by the exit grace.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "channel/stream_session.h"
#include "shell/exec/child.h"

namespace nurv::shell::bash {

struct PipedCommand {
  // The program, its arguments, environment, directory, account and descriptor 3; its standard
  // streams are the relay's pipes, whatever its own stream fields say.
  exec::ChildSpec spec;
  std::chrono::nanoseconds idle_timeout{0};  // zero: none
  std::chrono::milliseconds exit_grace{2000};
  std::string username, client;  // for the log
  // The server ends the session (ShellContext::stop): the relay stops, and the command's group is hung
  // up as when the client goes away.
  std::stop_token stop = {};
};

// Runs the command to its end and returns its status (128 + s for a signal s; 127 when it could not be
// started, with the reason on standard error). The stream is closed when it returns.
int RunPipedCommand(channel::StreamSession& stream, const PipedCommand& command);

}  // namespace nurv::shell::bash
