// A full-screen program on a pseudo-terminal, relayed both ways.
//
// The terminal has the client's window size from the start and follows its changes (the kernel then signals
// the program). Every client byte goes to the program, Ctrl+C and Ctrl+D included: the terminal turns Ctrl+C
// into an interrupt for programs that want one, and editors read both as keys (leaving vim's insert mode with
// Ctrl+C must not cost the user the file). Only Ctrl+Z alone is dropped: nothing could resume a stopped
// program. The run ends when the program ends (the prompt returns at once, without waiting for a key) or when
// the client goes away (the program is hung up, then killed).
#pragma once

#include <string_view>

#include "base/error.h"
#include "shell/wuzo/program.h"
#include "shell/wuzo/piped_run.h"

namespace nurv::shell::wuzo {

struct PtyEnd {
  bool client_gone = false;
  bool killed = false;  // the program was ended by us, not by itself
  int status = 0;       // as a shell gives it: the exit code, or 128 + s for a signal s
};

// first_input: client bytes that arrived after the command line in the same read; they are the
// program's first keys. Errors: "failed to start PTY: ...".
Result<PtyEnd> RunOnPty(const Program& program, std::string_view first_input, RunIo& io,
                        const WuzoOptions& options);

// Leaves the alternate screen and application keypad and cursor modes, shows the cursor and resets
// colours: written after a program that could not clean up after itself.
inline constexpr std::string_view kTerminalReset = "\x1b[?1049l\x1b[?1l\x1b>\x1b[?25h\x1b[0m";

}  // namespace nurv::shell::wuzo
