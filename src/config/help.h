// The help catalogue, help.json: the boxed texts of the embedded shell's help command and its advice
// about external shells. Operators may reword or translate it. The server opens it once, at start, from
// the settings' wuzo.help_file (config/catalogue.h says how a missing or broken file is handled).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/catalogue.h"

namespace nurv::config::help {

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

struct GeneralSection {
  std::string title, subtitle, welcome;
};

struct CommandsSection {
  CommandGroup navigation, file_operations, environment, shell_management;
};

struct HelpConfig {
  int64_t width = 0;  // box width, used from 1 to box::kMaxWidth (else 78)
  GeneralSection general;
  CommandsSection commands;
  CommandGroup internal;  // "internal_commands"
  ListSection features, history_expansion, search, server_features, notes;
};

inline auto RecordTable(std::type_identity<CommandHelp>) {
  using enum json::Presence;
  return json::MakeTable<CommandHelp>("help.CommandHelp", json::F("description", &CommandHelp::description),
                                      json::F("usage", &CommandHelp::usage),
                                      json::F("examples", &CommandHelp::examples, kOmitEmpty));
}

inline auto RecordTable(std::type_identity<CommandGroup>) {
  return json::MakeTable<CommandGroup>("help.CommandGroup", json::F("title", &CommandGroup::title),
                                       json::F("items", &CommandGroup::items));
}

inline auto RecordTable(std::type_identity<ListSection>) {
  return json::MakeTable<ListSection>("help.Section", json::F("title", &ListSection::title),
                                      json::F("items", &ListSection::items));
}

inline auto RecordTable(std::type_identity<GeneralSection>) {
  return json::MakeTable<GeneralSection>("help.GeneralSection", json::F("title", &GeneralSection::title),
                                         json::F("subtitle", &GeneralSection::subtitle),
                                         json::F("welcome", &GeneralSection::welcome));
}

inline auto RecordTable(std::type_identity<CommandsSection>) {
  return json::MakeTable<CommandsSection>("help.CommandsSection",
                                          json::F("navigation", &CommandsSection::navigation),
                                          json::F("file_operations", &CommandsSection::file_operations),
                                          json::F("environment", &CommandsSection::environment),
                                          json::F("shell_management", &CommandsSection::shell_management));
}

inline auto RecordTable(std::type_identity<HelpConfig>) {
  return json::MakeTable<HelpConfig>(
      "help.HelpConfig", json::F("width", &HelpConfig::width), json::F("general", &HelpConfig::general),
      json::F("commands", &HelpConfig::commands), json::F("internal_commands", &HelpConfig::internal),
      json::F("features", &HelpConfig::features), json::F("history_expansion", &HelpConfig::history_expansion),
      json::F("search", &HelpConfig::search), json::F("server_features", &HelpConfig::server_features),
      json::F("notes", &HelpConfig::notes));
}

// The help file when the settings name none, relative to the working directory.
inline constexpr std::string_view kDefaultPath = "config/nurv-server/help.json";

HelpConfig DefaultConfig();

using HelpCatalogue = Catalogue<HelpConfig>;
inline constexpr HelpCatalogue::Kind kKind{.name = "help",
                                           .where = "help",
                                           .defaults = DefaultConfig,
                                           .missing_notice = "📝 Help file not found, creating default at "};
// What the help commands show when the catalogue could not be read.
inline constexpr std::string_view kLoadFailedText = "Error loading help. Please check config/nurv-server/help.json";

std::string FormatCommandHelp(std::string_view name, const CommandHelp& entry, int width);
std::string FormatGeneralHelp(const HelpConfig& config);
// The words of the command line, the command itself first. Starts with "\r\n".
std::string FormatHelpWith(const HelpConfig& config, const std::vector<std::string>& words);
std::string FormatShellHelpWith(const HelpConfig& config, std::string_view name);
std::string FormatBlockedShellErrorWith(const HelpConfig& config, std::string_view name);

// The same texts from a catalogue. FormatHelp fails as the catalogue did; FormatShellHelp is empty then,
// and FormatBlockedShellError a one-line refusal.
Result<std::string> FormatHelp(const HelpCatalogue& catalogue, const std::vector<std::string>& words);
std::string FormatShellHelp(const HelpCatalogue& catalogue, std::string_view name);
std::string FormatBlockedShellError(const HelpCatalogue& catalogue, std::string_view name);

}  // namespace nurv::config::help
