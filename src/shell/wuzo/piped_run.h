// An external program with its output relayed from two pipes. Its standard input is the client's input
// when the client has no terminal and sent a command (`printf 'x\n' | nurv host cat`), /dev/null when
// the session reads its lines from that input; with a terminal at the client, it is a
// terminal of its own (its controlling terminal) that gets the client's keys: the terminal echoes them,
// Ctrl+C interrupts the program (which is killed if it is still there after a grace period) and Ctrl+D
// ends its input, and the keys it left unread go to the editor once the command is over, as typeahead
// does in any shell. A client that goes away hangs the program up and then kills it. Output is passed on chunk by chunk as it arrives, through the session's writer.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "channel/stream_session.h"
#include "shell/wuzo/program.h"
#include "shell/wuzo/client_window.h"
#include "shell/wuzo/terminal_writer.h"
#include "shell/wuzo/wuzo_options.h"

namespace nurv::shell::wuzo {

// What a running program needs of its session.
struct RunIo {
  channel::StreamSession& stream;
  TerminalWriter& writer;
  // Client bytes read during the run and not meant for the program, for the editor afterwards.
  std::string& typeahead;
  size_t typeahead_limit = 2u << 20;
  // No terminal at the client: the program's bytes alone (no line clearing, no added line end), its
  // standard error apart, and client bytes are no keys (a 0x03 in piped data is no interrupt).
  bool plain = false;
  // Without a terminal: whether the client's input is the program's standard input (a command), or stays
  // the session's (a session reading its lines from the client): then the program reads /dev/null, and
  // what the client sends meanwhile, its end included, is kept whole in typeahead for the lines after it
  // (the client is not read while typeahead_limit bytes wait there).
  bool input_to_program = true;
  // The client's window, for a program on a pseudo-terminal; null means 24 x 80 throughout.
  const ClientWindow* window = nullptr;
  // Raised when the client's input ends; a program on a terminal takes it (and lowers it) as Ctrl+D.
  std::atomic<bool>* eof = nullptr;
  // The server ends the session (ShellContext::stop): the program's relay stops (it is hung up).
  std::stop_token stop = {};
};

struct RunEnd {
  bool client_gone = false;
  int status = 0;  // the program's exit status as a shell gives it: its code, or 128 + s for a signal s
};

// Errors: "failed to start command: ..." (the program never ran).
Result<RunEnd> RunPiped(const Program& program, RunIo& io, const WuzoOptions& options);

}  // namespace nurv::shell::wuzo
