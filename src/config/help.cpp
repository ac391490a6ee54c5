#include "config/help.h"

#include "base/utf8.h"
#include "config/display_width.h"

namespace nurv::config::help {
namespace {

CommandHelp Cmd(std::string description, std::string usage, std::vector<std::string> examples = {}) {
  return CommandHelp{std::move(description), std::move(usage), std::move(examples)};
}

// name padded with blanks to n characters (code points).
std::string PadRight(std::string_view name, size_t n) {
  // Counts characters, not bytes, so a translated name with multi-byte letters gets the right
  // padding. Columns are not measured: a two-column emoji counts once here and moves the text
  // after it by one.
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    utf8::Decode(name, i, len);
    i += len;
    ++count;
  }
  std::string out(name);
  // The test also protects the unsigned subtraction, which would wrap to a huge count for a name
  // longer than n. Such a name is kept whole, without padding.
  if (count < n) out.append(n - count, ' ');
  return out;
}

// Box body lines of the shell texts: "" an empty line, "•" prefixed a bullet, other entries as given.
struct Body {
  std::string& out;
  int w;
  void Line(std::string s) {
    out += s;
    out += '\n';
  }
  void Empty() { Line(box::Empty(w)); }
  void Text(std::string_view t) { Line(box::LeftShortened(t, w)); }
  void Two(std::string_view t) { Text("  " + std::string(t)); }
  void Bullet(std::string_view t) { Text("  • " + std::string(t)); }
  // The box's top, its centred title and the separator under it.
  void Open(std::string_view title) {
    Line(box::Top(w));
    Line(box::Centred(title, w));
    Line(box::Separator(w));
  }
};

}  // namespace

HelpConfig DefaultConfig() {
  HelpConfig c;
  c.width = 90;
  c.general.title = "Embedded WUZO Shell";
  c.general.subtitle = "Part of Korvane Server";
  c.general.welcome = "Welcome to the WUZO embedded shell. Type 'help [command]' for specific command information.";
  c.commands.navigation.title = "Navigation Commands";
  c.commands.navigation.items = {
      {"pwd", Cmd("Print working directory", "pwd")},
      {"cd", Cmd("Change directory (home without one, back with -); $PWD follows", "cd [dir|-]",
                 {"cd /home", "cd projects", "cd", "cd -"})},
      {"ls", Cmd("List files", "ls [options] [path]", {"ls -la", "ls -l /etc"})},
  };
  c.commands.file_operations.title = "File Operations";
  c.commands.file_operations.items = {
      {"cat", Cmd("Display file contents", "cat [file]", {"cat file.txt", "cat main.go"})}};
  c.commands.environment.title = "Environment Commands";
  c.commands.environment.items = {
      {"env", Cmd("Show environment variables", "env")},
      {"echo", Cmd("Print text", "echo [text]", {"echo Hello", "echo $PATH"})},
      {"export", Cmd("Set environment variable", "export VAR=value", {"export EDITOR=vim"})},
      {"unset", Cmd("Remove environment variable", "unset VAR", {"unset TEMP_VAR"})},
  };
  c.commands.shell_management.title = "Shell Management";
  c.commands.shell_management.items = {
      {"clear", Cmd("Clear terminal", "clear")},
      {"exit", Cmd("Exit shell — disconnect session with status N (0 without one)", "exit [N]",
                   {"exit", "exit 3"})},
      {"history", Cmd("Show command history", "history [-c]", {"history", "history -c"})},
      {"theme", Cmd("Manage shell theme", "theme [export|reload]", {"theme export", "theme reload"})},
      {"shell", Cmd("External shell access — how to reach bash", "shell [name]", {"shell bash", "shell zsh"})},
      {"help", Cmd("Show this help message", "help [command]", {"help", "help cd"})},
  };
  c.internal.title = "Internal Commands (@ prefix)";
  c.internal.items = {
      {"@scroll", Cmd("Pause clock for terminal scrolling", "@scroll")},
      {"@resume", Cmd("Resume clock after scrolling", "@resume")},
      {"@help", Cmd("Show internal commands help", "@help")},
      {"@clock", Cmd("Toggle clock display", "@clock [on|off]", {"@clock off", "@clock on"})},
  };
  c.features = {"Shell Features",
                {"Tab completion for commands and files", "Command history with up/down arrow keys",
                 "Line editing: ←/→ or Ctrl+B/F, Home/End or Ctrl+A/E, Ctrl+←/→ by word",
                 "Delete, Backspace; Ctrl+K, Ctrl+U, Ctrl+W cut, Ctrl+Y puts back; Ctrl+L clears",
                 "Customizable powerline prompt with LIVE clock", "Git branch detection in prompt",
                 "$NAME in arguments is replaced by the variable's value",
                 "No pipes (|), redirection (<, >), lists (;, &&) or jobs (&): one program a line",
                 "For pipes and scripts, connect with -shell bash"}};
  c.history_expansion = {
      "History Expansion (a line that is only one of these)",
      {"!!                — Repeat last command", "!ls               — Last command starting with ls",
       "!3                — Command 3 of 'history'", "!:0               — First word of last command",
       "!:1               — Second word of last command", "!$                — Last word of last command",
       "!^                — Second word of last command"}};
  c.search = {"Reverse-i-Search (Ctrl+R)",
              {"Ctrl+R            — Search history backwards; again for an older match",
               "↑/↓               — Step through the matches",
               "Enter             — Put the match on the line (Enter again runs it)",
               "Home/End          — Put the match on the line, cursor at its start/end",
               "Backspace         — Shorten the search; on an empty one, leave it",
               "Ctrl+G or Ctrl+C  — Cancel search"}};
  c.server_features = {
      "Underlying Server Features — Korvane",
      {"Port knocking — pre-auth access control",
       "Argon2id — memory-hard password protection — NIST SP 800-63B",
       "X25519 + ML-KEM-1024 hybrid key exchange — NIST Category 5",
       "Ed25519 + ML-DSA-87 hybrid authentication — NIST Category 5",
       "Optional PQ-ONLY mode for pure post-quantum operation",
       "ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
       "SHA3-512 — quantum-resilient hashing", "Fixed-size padding — traffic analysis reduction",
       "Rate limiting — NIST SP 800-63B aligned", "Encrypted key storage — AES-256-GCM + Argon2id",
       "🔑 Session keys derived from KVR-42 — no key exchange",
       "👤 User index authorization — config/nurv-server/settings.json"}};
  c.notes = {
      "Important Notes",
      {"WUZO is an embedded shell — part of the Korvane server",
       "Interactive shells (bash, zsh, etc.) cannot be run directly in WUZO",
       "Use 'shell' command for instructions on accessing external shells",
       "For full shell features, disconnect and reconnect with -shell flag", "Press Tab for auto-completion",
       "Use ↑/↓ arrows for command history", "Ctrl+R for reverse search",
       "Ctrl+C to cancel, Ctrl+D or 'exit' to disconnect", "Type 'history' to list your command history",
       "Use @scroll before terminal scrolling to pause clock updates",
       "Programs run as your account; the allowed-command list is no sandbox (find, git, vim start others)"}};
  return c;
}

// Description and usage are drawn with Left and never cut, so a long one pushes the right border
// out. Examples are shortened to fit.
std::string FormatCommandHelp(std::string_view name, const CommandHelp& entry, int w) {
  std::string out;
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  line(box::Top(w));
  line(box::Centred("Help: " + std::string(name), w));
  line(box::Separator(w));
  line(box::Left(entry.description, w));
  line(box::Empty(w));
  line(box::Left("Usage: " + entry.usage, w));
  if (!entry.examples.empty()) {
    line(box::Empty(w));
    // The label with its border takes 11 columns and the closing border 1, which leaves w - 12
    // blanks: 78 at width 90. The clamp must come before the cast, since a negative count would
    // turn into a huge size_t.
    line("┃ Examples:" + std::string(static_cast<size_t>(std::max(0, w - 12)), ' ') + "┃");
    for (const auto& e : entry.examples) line(box::LeftShortened("  " + e, w));
  }
  line(box::Bottom(w));
  return out;
}

std::string FormatGeneralHelp(const HelpConfig& c) {
  const int w = box::WidthOf(c.width);
  std::string out;
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  auto items = [&](const CommandGroup& g) {
    line(box::Left(g.title, w));
    for (const auto& [name, e] : g.items)
      line(box::LeftShortened("  • " + PadRight(name, 10) + " - " + e.description, w));
  };
  auto list = [&](const ListSection& s) {
    line(box::Left(s.title, w));
    for (const auto& item : s.items) line(box::LeftShortened("  • " + item, w));
  };
  line(box::Top(w));
  line(box::Centred(c.general.title, w));
  if (!c.general.subtitle.empty()) line(box::Centred(c.general.subtitle, w));
  line(box::Separator(w));
  for (const CommandGroup* g : {&c.commands.navigation, &c.commands.file_operations, &c.commands.environment, &c.commands.shell_management}) {
    items(*g);
    line(box::Empty(w));
  }
  items(c.internal);
  line(box::Separator(w));
  for (const ListSection* s : {&c.features, &c.history_expansion, &c.search}) {
    list(*s);
    line(box::Separator(w));
  }
  list(c.server_features);
  line(box::Bottom(w));
  out += "\r\n" + c.notes.title + ":\r\n";
  for (const auto& n : c.notes.items) out += "• " + n + "\r\n";
  out += "\r\n";
  return out;
}

std::string FormatHelpWith(const HelpConfig& c, const std::vector<std::string>& words) {
  std::string out = "\r\n";
  if (words.size() < 2) return out + FormatGeneralHelp(c);
  const std::string& topic = words[1];
  const CommandHelp* found = nullptr;
  for (const CommandGroup* g : {&c.commands.navigation, &c.commands.file_operations, &c.commands.environment, &c.commands.shell_management}) {
    if (auto it = g->items.find(topic); it != g->items.end()) found = &it->second;
  }
  if (found == nullptr) {
    if (auto it = c.internal.items.find(topic); it != c.internal.items.end()) found = &it->second;
  }
  if (found == nullptr) return out + "No help available for '" + topic + "'\r\n";
  return out + FormatCommandHelp(topic, *found, box::WidthOf(c.width));
}

std::string FormatShellHelpWith(const HelpConfig& c, std::string_view name) {
  const int w = box::WidthOf(c.width);
  const std::string n(name);
  std::string out = "\r\n";
  Body b{out, w};
  b.Open("External Shell Access");
  b.Two("Nested shells cannot be launched from within WUZO.");
  b.Empty();
  b.Two("To use " + n + " with full functionality, connect with bash");
  b.Two("and start it there:");
  b.Text("     nurv -shell=bash user@host");
  b.Empty();
  b.Text("  Why this limitation?");
  for (auto t : {"Nested shells have poor terminal support", "Input/output conflicts with readline",
                 "Better experience with direct connection"})
    b.Bullet(t);
  b.Empty();
  b.Text("  WUZO provides these features:");
  for (auto t : {"Tab completion", "Command history with up/down arrow keys",
                 "Customizable powerline prompt with live clock", "Git integration in prompt",
                 "The programs the server allows (ls, cat, grep, vim, ...)",
                 "Quantum-Resistant authentication with port knocking"})
    b.Bullet(t);
  b.Empty();
  b.Text("  Available shells via client -shell flag:");
  for (auto t : {"bash  - Standard Bourne Again Shell", "wuzo  - Embedded WUZO shell (current)"}) b.Bullet(t);
  b.Line(box::Bottom(w));
  out += "\n";
  out += "1. Type 'exit' to disconnect from WUZO\n";
  out += "2. Run: nurv -shell=bash user@host\n";
  out += "3. You'll be connected directly to bash" + std::string(n == "bash" ? "" : ", where " + n + " can run") + "\n";
  out += "Note: You can also run most commands directly in WUZO without\n";
  out += "needing a nested shell (ls, vim, git, etc. all work normally).\n";
  out += "\r\n";
  return out;
}

std::string FormatBlockedShellErrorWith(const HelpConfig& c, std::string_view name) {
  const int w = box::WidthOf(c.width);
  const std::string n(name);
  std::string out = "\r\n";
  Body b{out, w};
  b.Open("Cannot Run " + n + " Directly");
  b.Two("Nested interactive shells are not supported");
  b.Two("due to technical limitations with terminal");
  b.Two("handling and readline integration.");
  b.Empty();
  b.Text("  Solutions:");
  b.Text("  1. Use 'shell " + n + "' for instructions");
  b.Text("  2. Reconnect with -shell=bash flag:");
  b.Text("     nurv -shell=bash user@host");
  b.Empty();
  b.Text("  Most commands work directly in WUZO:");
  for (auto t : {"File operations: ls, cat, grep, find", "Text editors: vim, nano", "Version control: git",
                 "System commands: ps, top, df"})
    b.Bullet(t);
  b.Empty();
  b.Text("  WUZO provides:");
  for (auto t : {"Tab completion", "Command history with up/down arrows",
                 "Customizable powerline prompt with LIVE clock", "Git integration in prompt",
                 "Quantum-resistant authentication"})
    b.Bullet(t);
  b.Line(box::Bottom(w));
  out += "\r\n";
  return out;
}

Result<std::string> FormatHelp(const HelpCatalogue& catalogue, const std::vector<std::string>& words) {
  auto c = catalogue.Get();
  if (!c) return Fail(c.error());
  return FormatHelpWith(**c, words);
}

std::string FormatShellHelp(const HelpCatalogue& catalogue, std::string_view name) {
  auto c = catalogue.Get();
  if (!c) return "";
  return FormatShellHelpWith(**c, name);
}

std::string FormatBlockedShellError(const HelpCatalogue& catalogue, std::string_view name) {
  auto c = catalogue.Get();
  if (!c) return "\r\nCannot run " + std::string(name) + " directly in WUZO shell.\r\n";
  return FormatBlockedShellErrorWith(**c, name);
}

}  // namespace nurv::config::help
