// The help catalogue, help.json: the boxed texts of the embedded shell's help command and its advice
// about external shells. Operators may reword or translate it; the server writes the defaults when the
// file is missing.
//
// Loaded once per process, at the first request, from "config/nurv-server/help.json" (SetConfigPath
// changes that before the first load; the server sets it once at start, as an absolute path). A missing
// file is created with the defaults (mode 0644, directory 0755, written atomically) and the defaults are
// used even when writing fails. Later edits take effect after a restart.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::config::help {

inline constexpr std::string_view kDefaultPath = "config/nurv-server/help.json";
inline constexpr int kDefaultWidth = 78;
// Widths beyond this (and below 1) are taken as the default: a box wider than any terminal is a typo.
inline constexpr int kMaxWidth = 10000;

struct CommandHelp {
  std::string description;
  std::string usage;
  std::vector<std::string> examples;  // left out of the file when empty
};

struct CommandGroup {
  std::string title;
  std::map<std::string, CommandHelp> items;  // by command name, in ascending byte order
};

struct ListSection {
  std::string title;
  std::vector<std::string> items;
};

struct HelpConfig {
  int64_t width = 0;
  std::string title, subtitle, welcome;  // "general"
  CommandGroup navigation, file_operations, environment, shell_management;
  CommandGroup internal;  // "internal_commands"
  ListSection features, history_expansion, search, server_features, notes;
};

HelpConfig DefaultConfig();
std::string Marshal(const HelpConfig& config);
Result<HelpConfig> Parse(std::string_view text);

// The box width a catalogue draws with: its width, or 78 when that is below 1 or above kMaxWidth.
int BoxWidth(const HelpConfig& config);

std::string FormatCommandHelp(std::string_view name, const CommandHelp& entry, int width);
std::string FormatGeneralHelp(const HelpConfig& config);
// The words of the command line, the command itself first. Starts with "\r\n".
std::string FormatHelpWith(const HelpConfig& config, const std::vector<std::string>& words);
std::string FormatShellHelpWith(const HelpConfig& config, std::string_view name);
std::string FormatBlockedShellErrorWith(const HelpConfig& config, std::string_view name);

class HelpCatalogue {
 public:
  using Diag = std::function<void(std::string_view)>;
  explicit HelpCatalogue(std::string path, Diag diag = nullptr);

  // The catalogue, or "failed to read help config: ..." / "failed to parse help config: ...". The first
  // call loads; concurrent first calls load once; later calls return the same outcome.
  Result<const HelpConfig*> Load();

 private:
  void LoadOnce();
  std::string path_;
  Diag diag_;
  std::once_flag once_;
  HelpConfig config_;
  std::optional<Error> error_;
};

// Sets the process-wide catalogue's path; no effect once it has been loaded. A relative path is made
// absolute against the working directory at the time of the call.
void SetConfigPath(std::string path);
Result<const HelpConfig*> LoadConfig();
Result<std::string> FormatHelp(const std::vector<std::string>& words);
// Empty when the catalogue cannot be loaded.
std::string FormatShellHelp(std::string_view name);
std::string FormatBlockedShellError(std::string_view name);

}  // namespace nurv::config::help
