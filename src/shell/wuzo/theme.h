// Prompt themes: the records of the theme file, the built-in theme, the two colour tables, and loading
// and export of the JSON form.
//
// The theme file is shared by every user of the server and any of them can edit it, so what is read is
// bounded (1 MiB, regular files only, at most 64 segments, 1024 bytes per text) and stripped of control
// characters (C0, DEL, C1) in every text that is drawn: a theme can colour a prompt but never move the
// cursor, set a title or write to a clipboard.
//
// Threads: a Theme is immutable once loaded; sessions share it as std::shared_ptr<const Theme>.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace nurv::shell::wuzo {

struct Segment {
  std::string type;   // "session", "path", "git", "time"; anything else shows its template
  std::string style;  // "powerline" or plain
  std::string foreground;
  std::string background;
  std::string template_text;
  std::string powerline_symbol;
  std::map<std::string, std::string> properties;  // carried through, not drawn
};

struct Block {
  std::string type;  // only "newline" matters
  std::string style;
  std::vector<Segment> segments;
  std::string alignment;  // carried through, not drawn
};

struct Theme {
  std::vector<Block> blocks;
};

// The JSON form, in file order; the exported form leaves out an empty symbol, properties and alignment.
inline auto RecordTable(std::type_identity<Segment>) {
  using enum json::Presence;
  return json::MakeTable<Segment>("Segment", json::F("type", &Segment::type), json::F("style", &Segment::style),
                                  json::F("foreground", &Segment::foreground),
                                  json::F("background", &Segment::background),
                                  json::F("template", &Segment::template_text),
                                  json::F("powerline_symbol", &Segment::powerline_symbol, kOmitEmpty),
                                  json::F("properties", &Segment::properties, kOmitEmpty));
}

inline auto RecordTable(std::type_identity<Block>) {
  using enum json::Presence;
  return json::MakeTable<Block>("Block", json::F("type", &Block::type), json::F("style", &Block::style),
                                json::F("segments", &Block::segments),
                                json::F("alignment", &Block::alignment, kOmitEmpty));
}

inline auto RecordTable(std::type_identity<Theme>) {
  return json::MakeTable<Theme>("Theme", json::F("blocks", &Theme::blocks));
}

inline constexpr size_t kMaxThemeFileBytes = 1u << 20;
inline constexpr size_t kMaxThemeSegments = 64;
inline constexpr size_t kMaxThemeText = 1024;

const Theme& BuiltinTheme();
std::shared_ptr<const Theme> BuiltinThemePtr();

// The 256-colour sequences for a colour name; empty for "transparent" and every unknown name (names are
// matched exactly).
std::string ForegroundSequence(std::string_view name);
std::string BackgroundSequence(std::string_view name);

// Where the theme file is: "~/x" and relative values under home, absolute values as they are.
std::string ThemeFilePath(std::string_view setting, std::string_view home);

// Removes C0 controls, DEL and U+0080 to U+009F; invalid UTF-8 bytes are dropped too.
std::string StripControls(std::string_view text);

// Parses the JSON form (keys matched without regard to case, unknown keys ignored) and sanitises it.
// Fails on malformed JSON, wrong member types and themes over the bounds.
Result<Theme> ParseTheme(std::string_view json);
// Reads and parses the file at path.
Result<Theme> LoadThemeFile(const std::string& path);

// The exported form: two blanks per level, members in table order, empty alignment, symbol and
// properties left out.
std::string ExportTheme(const Theme& theme);
// Writes ExportTheme to path through a temporary file and a rename, mode 0644, so a session loading
// at the same moment reads the old file or the new one, never half of one.
Status SaveThemeFile(const Theme& theme, const std::string& path);

}  // namespace nurv::shell::wuzo
