#include "shell/wuzo/theme.h"

#include <array>
#include <type_traits>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"

namespace nurv::shell::wuzo {
namespace {

// Keep the array size equal to the number of rows. With a size too large, the spare entry would
// have an empty name and index 0, so an empty colour name would turn black instead of giving no
// sequence.
constexpr std::array<std::pair<std::string_view, int>, 11> kColours{{
    {"#5B21B6", 93},
    {"#2563EB", 27},
    {"#059669", 35},
    {"#0891B2", 37},
    {"#A855F7", 141},
    {"#7C3AED", 99},
    {"#3B82F6", 39},
    {"#10B981", 42},
    {"#06B6D4", 44},
    {"#FFFFFF", 15},
    {"#000000", 0},
}};

// Unknown names give -1 because 0 is a real index (#000000), so callers test for a negative value.
// Case counts: "#5b21b6" is unknown although "#5B21B6" is 93.
int ColourIndex(std::string_view name) {
  for (const auto& [n, i] : kColours)
    if (n == name) return i;
  return -1;
}

// One block of five segments. The last one's "transparent" background is not in kColours, so it
// yields no background sequence.
Theme MakeBuiltin() {
  Block b;
  b.type = "prompt";
  b.style = "powerline";
  auto seg = [](std::string type, std::string style, std::string fg, std::string bg, std::string tmpl,
                std::string sym) {
    Segment s;
    s.type = std::move(type);
    s.style = std::move(style);
    s.foreground = std::move(fg);
    s.background = std::move(bg);
    s.template_text = std::move(tmpl);
    s.powerline_symbol = std::move(sym);
    return s;
  };
  b.segments.push_back(
      seg("session", "powerline", "#FFFFFF", "#5B21B6", " \uf007 {{ .UserName }} ", "\ue0b0"));
  b.segments.push_back(seg("path", "powerline", "#FFFFFF", "#2563EB", " \uf07c {{ .Path }} ", "\ue0b0"));
  b.segments.push_back(seg("git", "powerline", "#FFFFFF", "#059669", " \ue0a0 {{ .HEAD }} ", "\ue0b0"));
  b.segments.push_back(
      seg("time", "powerline", "#FFFFFF", "#0891B2", " \uf017 {{ .CurrentDate }} ", "\ue0b0"));
  b.segments.push_back(seg("text", "plain", "#A855F7", "transparent", " \u22ef ", ""));
  Theme t;
  t.blocks.push_back(std::move(b));
  return t;
}

// Every text member of record (by its table) within kMaxThemeText; where names the record in errors.
template <typename S>
Status CheckTexts(const S& record, std::string_view where) {
  Status st;
  json::ForEachField(json::TableOf<S>().fields, [&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.*f.member)>, std::string>) {
      if (st && (record.*f.member).size() > kMaxThemeText)
        st = Fail("theme: " + std::string(where) + "." + std::string(f.key) + " is too long");
    }
  });
  return st;
}

// The bounds of the header, then the drawn texts stripped of controls.
Status Sanitise(Theme& theme) {
  size_t count = theme.blocks.size();
  for (const auto& b : theme.blocks) count += b.segments.size();
  // Blocks and segments both count: every one costs work in each prompt build.
  if (count > kMaxThemeSegments)
    return Fail("theme: more than " + std::to_string(kMaxThemeSegments) + " blocks and segments");
  for (auto& b : theme.blocks) {
    if (auto st = CheckTexts(b, "Theme.blocks"); !st) return st;
    for (auto& s : b.segments) {
      if (auto st = CheckTexts(s, "Theme.blocks.segments"); !st) return st;
      s.template_text = StripControls(s.template_text);
      s.powerline_symbol = StripControls(s.powerline_symbol);
    }
  }
  return Ok();
}

}  // namespace

const Theme& BuiltinTheme() {
  static const Theme theme = MakeBuiltin();
  return theme;
}

// Holds a copy separate from the one BuiltinTheme returns, so compare contents, not addresses.
// Callers share this one object, built once on the first call.
std::shared_ptr<const Theme> BuiltinThemePtr() {
  static const std::shared_ptr<const Theme> theme = std::make_shared<const Theme>(MakeBuiltin());
  return theme;
}

// "#5B21B6" gives "\x1b[38;5;93m"; BackgroundSequence gives the same with 48 in place of 38.
std::string ForegroundSequence(std::string_view name) {
  int i = ColourIndex(name);
  return i < 0 ? std::string() : "\x1b[38;5;" + std::to_string(i) + "m";
}

std::string BackgroundSequence(std::string_view name) {
  int i = ColourIndex(name);
  return i < 0 ? std::string() : "\x1b[48;5;" + std::to_string(i) + "m";
}

// Only "~/" is expanded. A value such as "~bob/x" counts as relative and ends up under home with
// its tilde kept.
std::string ThemeFilePath(std::string_view setting, std::string_view home) {
  if (setting.starts_with("~/")) return file::Join(home, setting.substr(2));
  if (setting.starts_with("/")) return std::string(setting);
  return file::Join(home, setting);
}

std::string StripControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = utf8::Decode(text, i, len);
    // A replacement character decoded from a single byte marks invalid input. A genuine U+FFFD
    // takes three bytes in UTF-8 and is therefore kept.
    bool invalid = cp == utf8::kReplacement && len == 1;
    // Only the control character goes, not the rest of its sequence: "\x1b[2J" becomes the
    // harmless visible text "[2J".
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!invalid && !control) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

Result<Theme> ParseTheme(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into Theme");
  Theme theme;
  if (auto st = json::DecodeDoc(*doc, "Theme", theme); !st) return Fail(st.error());
  if (auto st = Sanitise(theme); !st) return Fail(st.error());
  return theme;
}

Result<Theme> LoadThemeFile(const std::string& path) {
  auto text = file::ReadRegular(path, kMaxThemeFileBytes);
  if (!text) return Fail(text.error());
  return ParseTheme(*text);
}

std::string ExportTheme(const Theme& theme) { return json::Encode(theme); }

Status SaveThemeFile(const Theme& theme, const std::string& path) {
  return file::WriteAtomic(path, ExportTheme(theme), 0644);
}

}  // namespace nurv::shell::wuzo
