#include "config/help.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/display_width.h"

namespace nurv::config::help {
namespace {

using json::Doc;
using json::ObjectReader;
using json::Value;

CommandHelp Cmd(std::string description, std::string usage, std::vector<std::string> examples = {}) {
  return CommandHelp{std::move(description), std::move(usage), std::move(examples)};
}

void WriteStderr(std::string_view s) { (void)file::WriteAll(STDERR_FILENO, s); }

Value GroupValue(const CommandGroup& g) {
  Value v = Value::object();
  v["title"] = g.title;
  Value items = Value::object();
  for (const auto& [name, c] : g.items) {
    Value e = Value::object();
    e["description"] = c.description;
    e["usage"] = c.usage;
    if (!c.examples.empty()) e["examples"] = c.examples;
    items[name] = std::move(e);
  }
  v["items"] = std::move(items);
  return v;
}

Value ListValue(const ListSection& s) {
  Value v = Value::object();
  v["title"] = s.title;
  v["items"] = s.items;
  return v;
}

Status ReadObject(const ObjectReader& r, std::string_view key, const char* type,
                  const std::function<Status(const ObjectReader&)>& read) {
  const Doc* d = r.Find(key);
  if (d == nullptr) return Ok();
  if (!d->is_object()) return Fail(r.TypeError(key, *d, type));
  return read(ObjectReader(*d, r.where() + "." + std::string(key)));
}

Status ReadGroup(const ObjectReader& r, std::string_view key, CommandGroup& g) {
  return ReadObject(r, key, "help.CommandGroup", [&](const ObjectReader& gr) -> Status {
    if (auto s = gr.Get("title", g.title); !s) return s;
    const Doc* items = gr.Find("items");
    if (items == nullptr) return Ok();
    if (!items->is_object()) return Fail(gr.TypeError("items", *items, "map[string]help.CommandHelp"));
    for (auto it = items->begin(); it != items->end(); ++it) {
      CommandHelp c;
      if (!it->is_null()) {
        if (!it->is_object()) return Fail(gr.TypeError("items", *it, "help.CommandHelp"));
        ObjectReader cr(*it, gr.where() + ".items");
        if (auto s = cr.Get("description", c.description); !s) return s;
        if (auto s = cr.Get("usage", c.usage); !s) return s;
        if (auto s = cr.Get("examples", c.examples); !s) return s;
      }
      g.items[it.key()] = std::move(c);
    }
    return Ok();
  });
}

Status ReadList(const ObjectReader& r, std::string_view key, ListSection& l) {
  return ReadObject(r, key, "help.Section", [&](const ObjectReader& lr) -> Status {
    if (auto s = lr.Get("title", l.title); !s) return s;
    return lr.Get("items", l.items);
  });
}

Status SaveDefault(const std::string& path, const HelpConfig& config) {
  if (auto s = file::MakeDirs(file::Dir(path), 0755); !s)
    return Wrap("failed to create directory", s.error());
  // Atomic, so that a crash part-way leaves no truncated file for every later start to refuse.
  if (auto s = file::WriteAtomic(path, Marshal(config), 0644); !s)
    return Wrap("failed to write file", s.error());
  return Ok();
}

// name padded with blanks to n characters (code points).
std::string PadRight(std::string_view name, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    utf8::Decode(name, i, len);
    i += len;
    ++count;
  }
  std::string out(name);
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
};

}  // namespace

HelpConfig DefaultConfig() {
  HelpConfig c;
  c.width = 90;
  c.title = "Embedded WUZO Shell";
  c.subtitle = "Part of Korvane Server";
  c.welcome = "Welcome to the WUZO embedded shell. Type 'help [command]' for specific command information.";
  c.navigation.title = "Navigation Commands";
  c.navigation.items = {
      {"pwd", Cmd("Print working directory", "pwd")},
      {"cd", Cmd("Change directory (home without one, back with -); $PWD follows", "cd [dir|-]",
                 {"cd /home", "cd projects", "cd", "cd -"})},
      {"ls", Cmd("List files", "ls [options] [path]", {"ls -la", "ls -l /etc"})},
  };
  c.file_operations.title = "File Operations";
  c.file_operations.items = {
      {"cat", Cmd("Display file contents", "cat [file]", {"cat file.txt", "cat main.go"})}};
  c.environment.title = "Environment Commands";
  c.environment.items = {
      {"env", Cmd("Show environment variables", "env")},
      {"echo", Cmd("Print text", "echo [text]", {"echo Hello", "echo $PATH"})},
      {"export", Cmd("Set environment variable", "export VAR=value", {"export EDITOR=vim"})},
      {"unset", Cmd("Remove environment variable", "unset VAR", {"unset TEMP_VAR"})},
  };
  c.shell_management.title = "Shell Management";
  c.shell_management.items = {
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

std::string Marshal(const HelpConfig& c) {
  Value root = Value::object();
  root["width"] = c.width;
  Value general = Value::object();
  general["title"] = c.title;
  general["subtitle"] = c.subtitle;
  general["welcome"] = c.welcome;
  root["general"] = std::move(general);
  Value commands = Value::object();
  commands["navigation"] = GroupValue(c.navigation);
  commands["file_operations"] = GroupValue(c.file_operations);
  commands["environment"] = GroupValue(c.environment);
  commands["shell_management"] = GroupValue(c.shell_management);
  root["commands"] = std::move(commands);
  root["internal_commands"] = GroupValue(c.internal);
  root["features"] = ListValue(c.features);
  root["history_expansion"] = ListValue(c.history_expansion);
  root["search"] = ListValue(c.search);
  root["server_features"] = ListValue(c.server_features);
  root["notes"] = ListValue(c.notes);
  return json::WriteIndented(root);
}

Result<HelpConfig> Parse(std::string_view text) {
  auto doc = json::ParseObject(text, "help.HelpConfig");
  if (!doc) return Fail(doc.error());
  HelpConfig c;
  if (doc->is_null()) return c;
  ObjectReader r(*doc, "help");
  if (auto s = r.Get("width", c.width); !s) return Fail(s.error());
  if (auto s = ReadObject(r, "general", "help.GeneralSection",
                          [&](const ObjectReader& g) -> Status {
                            if (auto s = g.Get("title", c.title); !s) return s;
                            if (auto s = g.Get("subtitle", c.subtitle); !s) return s;
                            return g.Get("welcome", c.welcome);
                          });
      !s)
    return Fail(s.error());
  if (auto s = ReadObject(r, "commands", "help.CommandsSection",
                          [&](const ObjectReader& g) -> Status {
                            if (auto s = ReadGroup(g, "navigation", c.navigation); !s) return s;
                            if (auto s = ReadGroup(g, "file_operations", c.file_operations); !s) return s;
                            if (auto s = ReadGroup(g, "environment", c.environment); !s) return s;
                            return ReadGroup(g, "shell_management", c.shell_management);
                          });
      !s)
    return Fail(s.error());
  if (auto s = ReadGroup(r, "internal_commands", c.internal); !s) return Fail(s.error());
  for (auto [key, section] : {std::pair<const char*, ListSection*>{"features", &c.features},
                              {"history_expansion", &c.history_expansion},
                              {"search", &c.search},
                              {"server_features", &c.server_features},
                              {"notes", &c.notes}}) {
    if (auto s = ReadList(r, key, *section); !s) return Fail(s.error());
  }
  return c;
}

int BoxWidth(const HelpConfig& config) {
  if (config.width < 1 || config.width > kMaxWidth) return kDefaultWidth;
  return static_cast<int>(config.width);
}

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
    line("┃ Examples:" + std::string(static_cast<size_t>(std::max(0, w - 12)), ' ') + "┃");
    for (const auto& e : entry.examples) line(box::LeftShortened("  " + e, w));
  }
  line(box::Bottom(w));
  return out;
}

std::string FormatGeneralHelp(const HelpConfig& c) {
  const int w = BoxWidth(c);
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
  line(box::Centred(c.title, w));
  if (!c.subtitle.empty()) line(box::Centred(c.subtitle, w));
  line(box::Separator(w));
  for (const CommandGroup* g : {&c.navigation, &c.file_operations, &c.environment, &c.shell_management}) {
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
  for (const CommandGroup* g : {&c.navigation, &c.file_operations, &c.environment, &c.shell_management}) {
    if (auto it = g->items.find(topic); it != g->items.end()) found = &it->second;
  }
  if (found == nullptr) {
    if (auto it = c.internal.items.find(topic); it != c.internal.items.end()) found = &it->second;
  }
  if (found == nullptr) return out + "No help available for '" + topic + "'\r\n";
  return out + FormatCommandHelp(topic, *found, BoxWidth(c));
}

std::string FormatShellHelpWith(const HelpConfig& c, std::string_view name) {
  const int w = BoxWidth(c);
  const std::string n(name);
  std::string out = "\r\n";
  Body b{out, w};
  b.Line(box::Top(w));
  b.Line(box::Centred("External Shell Access", w));
  b.Line(box::Separator(w));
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
  const int w = BoxWidth(c);
  const std::string n(name);
  std::string out = "\r\n";
  Body b{out, w};
  b.Line(box::Top(w));
  b.Line(box::Centred("Cannot Run " + n + " Directly", w));
  b.Line(box::Separator(w));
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

HelpCatalogue::HelpCatalogue(std::string path, Diag diag) : path_(std::move(path)), diag_(std::move(diag)) {
  if (!diag_) diag_ = WriteStderr;
}

void HelpCatalogue::LoadOnce() {
  auto text = file::Read(path_);
  if (!text && text.error().Is(ErrorKind::kNotFound)) {
    diag_("📝 Help file not found, creating default at " + path_ + "\n");
    config_ = DefaultConfig();
    if (auto s = SaveDefault(path_, config_); !s) {
      diag_("⚠️ Warning: Failed to save default help config: " + s.error().Message() + "\n");
    } else {
      diag_("✅ Created default help config at " + path_ + "\n");
    }
    return;
  }
  if (!text) {
    error_ = Error::Wrap("failed to read help config", text.error());
    return;
  }
  auto parsed = Parse(*text);
  if (!parsed) {
    error_ = Error::Wrap("failed to parse help config", parsed.error());
    return;
  }
  config_ = std::move(*parsed);
  if (config_.width == 0) config_.width = kDefaultWidth;
}

Result<const HelpConfig*> HelpCatalogue::Load() {
  std::call_once(once_, [this] { LoadOnce(); });
  if (error_) return Fail(*error_);
  return &config_;
}

namespace {

std::mutex g_mu;
std::string g_path;
std::unique_ptr<HelpCatalogue> g_catalogue;

std::string Absolute(std::string path) {
  if (path.empty()) path = std::string(kDefaultPath);
  if (path.front() == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return file::Join(buf, path);
}

HelpCatalogue& Global() {
  std::lock_guard lock(g_mu);
  if (!g_catalogue) g_catalogue = std::make_unique<HelpCatalogue>(g_path.empty() ? Absolute("") : g_path);
  return *g_catalogue;
}

}  // namespace

void SetConfigPath(std::string path) {
  std::lock_guard lock(g_mu);
  if (!g_catalogue) g_path = Absolute(std::move(path));
}

Result<const HelpConfig*> LoadConfig() { return Global().Load(); }

Result<std::string> FormatHelp(const std::vector<std::string>& words) {
  auto c = LoadConfig();
  if (!c) return Fail(c.error());
  return FormatHelpWith(**c, words);
}

std::string FormatShellHelp(std::string_view name) {
  auto c = LoadConfig();
  if (!c) return "";
  return FormatShellHelpWith(**c, name);
}

std::string FormatBlockedShellError(std::string_view name) {
  auto c = LoadConfig();
  if (!c) return "\r\nCannot run " + std::string(name) + " directly in WUZO shell.\r\n";
  return FormatBlockedShellErrorWith(**c, name);
}

}  // namespace nurv::config::help
