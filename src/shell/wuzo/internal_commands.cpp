#include "config/help.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::shell::wuzo {

// The "@" commands steer the clock. The user's pause they set lasts until the user lifts it (@resume,
// "@clock on", Ctrl+C, a Backspace that leaves no leading "@"); the output routine's own hold while it
// writes is a separate flag and never clears it.
void WuzoSession::HandleInternal(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const std::string second = args.size() > 1 ? args[1] : "";
  if (cmd == "@help") {
    auto text = config::help::FormatHelp(texts_.help, {"@help"});
    WriteCmdOutput(text ? *text : std::string(config::help::kLoadFailedText));
    return;
  }
  if (cmd == "@clock") {
    InvalidatePrompt();
    if (second == "off") {
      WriteCmdOutput("⏸️  Clock paused.\r\n");
      user_paused_.store(true);
    } else if (second == "on") {
      user_paused_.store(false);
      WriteCmdOutput("▶️  Clock running.\r\n");
    } else {
      WriteCmdOutput(std::string("Clock: ") + (user_paused_.load() ? "paused" : "running") + "\r\n");
    }
    return;
  }
  if (cmd == "@resume") {
    InvalidatePrompt();
    user_paused_.store(false);
    WriteCmdOutput("▶️  Clock resumed.\r\n");
    return;
  }
  if (cmd == "@scroll") {
    InvalidatePrompt();
    WriteCmdOutput("⏸️  Clock paused for scrolling. Use @resume to restart.\r\n");
    user_paused_.store(true);
    return;
  }
  WriteCmdError("Unknown internal command: " + cmd + ". Try @help\r\n");
}

}  // namespace nurv::shell::wuzo
