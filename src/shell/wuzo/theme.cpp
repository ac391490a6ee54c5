#include "shell/wuzo/theme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace nurv::shell::wuzo {
namespace {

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

int ColourIndex(std::string_view name) {
  for (const auto& [n, i] : kColours)
    if (n == name) return i;
  return -1;
}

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

Status ReadText(const json::ObjectReader& r, std::string_view key, std::string& out) {
  if (auto s = r.Get(key, out); !s) return s;
  if (out.size() > kMaxThemeText)
    return Fail("theme: " + r.where() + "." + std::string(key) + " is too long");
  return Ok();
}

Status ReadSegment(const json::Doc& v, const std::string& where, Segment& s) {
  if (!v.is_object()) return Fail("json: cannot unmarshal " + json::TypeName(v) + " into " + where);
  json::ObjectReader r(v, where);
  for (auto [key, out] : {std::pair{"type", &s.type},
                          {"style", &s.style},
                          {"foreground", &s.foreground},
                          {"background", &s.background},
                          {"template", &s.template_text},
                          {"powerline_symbol", &s.powerline_symbol}})
    if (auto st = ReadText(r, key, *out); !st) return st;
  if (const json::Doc* p = r.Find("properties")) {
    if (!p->is_object()) return Fail(r.TypeError("properties", *p, "map[string]string"));
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (!it.value().is_string()) return Fail(r.TypeError("properties", it.value(), "string"));
      s.properties[it.key()] = it.value().get<std::string>();
    }
  }
  s.template_text = StripControls(s.template_text);
  s.powerline_symbol = StripControls(s.powerline_symbol);
  return Ok();
}

json::Value SegmentValue(const Segment& s) {
  json::Value v = json::Value::object();
  v["type"] = s.type;
  v["style"] = s.style;
  v["foreground"] = s.foreground;
  v["background"] = s.background;
  v["template"] = s.template_text;
  if (!s.powerline_symbol.empty()) v["powerline_symbol"] = s.powerline_symbol;
  if (!s.properties.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, val] : s.properties) p[k] = val;
    v["properties"] = std::move(p);
  }
  return v;
}

}  // namespace

const Theme& BuiltinTheme() {
  static const Theme theme = MakeBuiltin();
  return theme;
}

std::shared_ptr<const Theme> BuiltinThemePtr() {
  static const std::shared_ptr<const Theme> theme = std::make_shared<const Theme>(MakeBuiltin());
  return theme;
}

std::string ForegroundSequence(std::string_view name) {
  int i = ColourIndex(name);
  return i < 0 ? std::string() : "\x1b[38;5;" + std::to_string(i) + "m";
}

std::string BackgroundSequence(std::string_view name) {
  int i = ColourIndex(name);
  return i < 0 ? std::string() : "\x1b[48;5;" + std::to_string(i) + "m";
}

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
    bool invalid = cp == utf8::kReplacement && len == 1;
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
  json::ObjectReader top(*doc, "Theme");
  Theme theme;
  size_t segments = 0;
  if (const json::Doc* blocks = top.Find("blocks")) {
    if (!blocks->is_array()) return Fail(top.TypeError("blocks", *blocks, "[]Block"));
    for (const auto& bv : *blocks) {
      if (!bv.is_object()) return Fail("json: cannot unmarshal " + json::TypeName(bv) + " into Theme.blocks");
      json::ObjectReader r(bv, "Theme.blocks");
      Block b;
      for (auto [key, out] : {std::pair{"type", &b.type}, {"style", &b.style}, {"alignment", &b.alignment}})
        if (auto st = ReadText(r, key, *out); !st) return Fail(st.error());
      if (const json::Doc* segs = r.Find("segments")) {
        if (!segs->is_array()) return Fail(r.TypeError("segments", *segs, "[]Segment"));
        for (const auto& sv : *segs) {
          // Blocks and segments both count: every one costs work in each prompt build.
          if (++segments + theme.blocks.size() > kMaxThemeSegments)
            return Fail("theme: more than " + std::to_string(kMaxThemeSegments) + " blocks and segments");
          Segment s;
          if (auto st = ReadSegment(sv, "Theme.blocks.segments", s); !st) return Fail(st.error());
          b.segments.push_back(std::move(s));
        }
      }
      theme.blocks.push_back(std::move(b));
      if (segments + theme.blocks.size() > kMaxThemeSegments)
        return Fail("theme: more than " + std::to_string(kMaxThemeSegments) + " blocks and segments");
    }
  }
  return theme;
}

Result<Theme> LoadThemeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at this path must not hold the session.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    CloseDescriptor(fd);
    return Fail(path + " is not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxThemeFileBytes) {
    CloseDescriptor(fd);
    return Fail(path + " is larger than " + std::to_string(kMaxThemeFileBytes) + " bytes");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      CloseDescriptor(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxThemeFileBytes) {
      CloseDescriptor(fd);
      return Fail(path + " is larger than " + std::to_string(kMaxThemeFileBytes) + " bytes");
    }
  }
  CloseDescriptor(fd);
  return ParseTheme(data);
}

std::string ExportTheme(const Theme& theme) {
  json::Value blocks = json::Value::array();
  for (const auto& b : theme.blocks) {
    json::Value bv = json::Value::object();
    bv["type"] = b.type;
    bv["style"] = b.style;
    json::Value segs = json::Value::array();
    for (const auto& s : b.segments) segs.push_back(SegmentValue(s));
    bv["segments"] = std::move(segs);
    if (!b.alignment.empty()) bv["alignment"] = b.alignment;
    blocks.push_back(std::move(bv));
  }
  json::Value v = json::Value::object();
  v["blocks"] = std::move(blocks);
  return json::WriteIndented(v);
}

Status SaveThemeFile(const Theme& theme, const std::string& path) {
  return file::WriteAtomic(path, ExportTheme(theme), 0644);
}

}  // namespace nurv::shell::wuzo
