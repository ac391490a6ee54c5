/*
 * Replaces "$NAME" and "~" in text from the session's state, and turns a home directory back into
 * "~" for display. ExpandPath takes the home from the session where it can and calls the lookup
 * callback only for another plain name; JoinRest then puts home and tail together. Input that
 * cannot be expanded comes back as it was, so the expansions report no error.
 */
#include "shell/wuzo/expand.h"

#include <vector>

namespace nurv::shell::wuzo {

std::string ExpandVars(std::string_view text, const SessionState::Env& env) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    const std::pair<const std::string, std::string>* best = nullptr;
    // Names sharing a first character sit together in the ordered table; only those can match.
    if (!rest.empty()) {
      // With A=1 and AB=2, "$ABC" tries both and keeps AB, giving "2C"; the scan covers the whole
      // group because a longer match may follow a shorter one.
      for (auto it = env.lower_bound(rest.substr(0, 1)); it != env.end() && it->first[0] == rest[0]; ++it) {
        if (rest.starts_with(it->first) && (best == nullptr || it->first.size() > best->first.size()))
          best = &*it;
      }
    }
    if (best == nullptr) {
      out.push_back('$');
      ++i;
      continue;
    }
    out += best->second;
    i += 1 + best->first.size();
  }
  return out;
}

bool PlainUserName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> PasswdHome(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  for (;;) {
    size_t j = line.find(':', i);
    fields.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Empty fields count, so "u:x:1:1::/h:/s" still has /h at index 5. A present but empty home
  // gives an empty string, not nothing.
  if (fields.size() <= 5) return std::nullopt;
  return std::string(fields[5]);
}

namespace {

std::string JoinRest(const std::string& home, std::string_view rest) {
  if (rest.empty()) return home;
  std::string out = home;
  // A home of "/" and rest "a" give "/a", without a doubled slash.
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace

std::string ExpandPath(std::string_view path, const SessionState& state, const UserHomeLookup& lookup) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path == "~") return state.Home();
  if (path.starts_with("~/")) return JoinRest(state.Home(), path.substr(2));
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  std::string name(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  // Compared before the plain-name check, so the session's own name needs neither that check nor a
  // lookup.
  if (auto user = state.Get("USER"); user && *user == name) return JoinRest(state.Home(), tail);
  if (!PlainUserName(name) || !lookup) return std::string(path);
  auto home = lookup(name);
  if (!home) return std::string(path);
  return JoinRest(*home, tail);
}

std::string AbbreviateHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
  std::string_view rest = path.substr(home.size());
  // The match must end at a component boundary: with home /home/al, /home/alice leaves "ice" and
  // stays whole.
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  return "~" + std::string(rest);
}

}  // namespace nurv::shell::wuzo
