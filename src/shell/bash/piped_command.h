// A remote command without a pseudo-terminal: /bin/bash -c COMMAND with its standard input, output and
// error on pipes, relayed through a stream session with control records (output as data, standard
// error as STDERR records, the client's EOF record closing the command's input).
//
// Tasks: the caller's task waits for the command; one task per output pipe copies it to the client;
// the input task reads the client and writes the command's input. The command leads a process group
// of its own, which is ended (SIGHUP, then SIGKILL) when the client goes away or stays idle too long,
// and when the command's pipes outlive it by the exit grace.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "channel/stream_session.h"
#include "shell/exec/child.h"

namespace nurv::shell::bash {

struct PipedCommand {
  std::string path;                          // the program, /bin/bash
  std::vector<std::string> argv;             // argv[0] included
  std::vector<std::string> env;              // "NAME=value", each name once
  std::string dir;                           // working directory
  std::chrono::nanoseconds idle_timeout{0};  // zero: none
  std::chrono::milliseconds exit_grace{2000};
  std::string username, client;  // for the log
  std::optional<exec::RunAs> run_as{};  // the session's account; none: the server's own
  int fd3 = -1;                         // exec::ChildSpec::fd3
};

// Runs the command to its end and returns its status (128 + s for a signal s; 127 when it could not be
// started, with the reason on standard error).
int RunPipedCommand(channel::StreamSession& stream, const PipedCommand& command);

}  // namespace nurv::shell::bash
