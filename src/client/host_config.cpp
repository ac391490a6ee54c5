/*
 * Turns configuration text into the settings for one host in a single pass from top to bottom.
 * Loading opens the file, checks its type, owner, permissions and size, and only then parses what
 * was read. The parser splits each line into a keyword and values; a Host line switches matching
 * on or off, and other lines are validated and stored if matching is on and the setting is still
 * unset. The first error ends the parse, and each layer puts its own context, line number or path,
 * in front of the message.
 */
#include "client/host_config.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "client/credentials.h"

namespace nurv::client {
namespace {

// Far more than any list of hosts; a larger file is a mistake (a credential file named by accident).
constexpr size_t kMaxConfigSize = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The values after a keyword: words between blanks, or text between double quotes.
Result<std::vector<std::string>> Values(std::string_view rest) {
  // Each round consumes one value, so quoted and bare words can be mixed on a line. An empty
  // result means that no value was given, which the caller rejects.
  std::vector<std::string> out;
  for (;;) {
    rest = TrimAsciiSpace(rest);
    if (rest.empty()) return out;
    if (rest.front() == '"') {
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return Fail("unterminated quote");
      // For "my key" the closing quote is at index 7, so six characters are taken from index 1. A
      // pair of quotes with nothing between them still counts as one value, an empty one.
      out.emplace_back(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && !IsAsciiSpace(rest.front())) return Fail("text right after a closing quote");
      continue;
    }
    size_t end = 0;
    while (end < rest.size() && !IsAsciiSpace(rest[end])) ++end;
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

std::optional<uint16_t> PortValue(std::string_view v) {
  auto value = ParseDecimal(v, 1, 65535, PlusSign::kRefused);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// A Host line matches when one of its patterns matches and none of its "!" patterns does.
bool HostMatches(const std::vector<std::string>& patterns, std::string_view host) {
  // fnmatch needs a null-terminated string, which a string_view does not promise.
  const std::string name(host);
  bool matched = false;
  for (const std::string& p : patterns) {
    const bool negated = p.starts_with('!');
    const char* pattern = p.c_str() + (negated ? 1 : 0);
    if (::fnmatch(pattern, name.c_str(), 0) != 0) continue;
    // An exclusion wins wherever it stands: "* !db" and "!db *" both reject db. A line holding
    // only exclusions matches no host, since nothing sets matched.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

bool ShellName(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// One setting line (keyword lower-cased) applied to out when matching; the value is checked either way.
Status ApplySetting(std::string_view keyword, const std::string& value, bool matching, HostConfig& out) {
  const std::string key = Lower(keyword);
  // Keeps the first value: with Port 22 from a matching section, a later Port 2222 under "Host *"
  // passes the checks but changes nothing.
  auto set = [&](auto& field, auto v) {
    if (matching && !field) field = std::move(v);
  };
  if (key == "port" || key == "knockport") {
    auto port = PortValue(value);
    if (!port) return Fail(fmt::format("invalid port {} (1-65535)", value));
    set(key == "port" ? out.port : out.knock_port, *port);
  } else if (key == "address" || key == "hostname") {
    set(out.address, value);
  } else if (key == "credentials" || key == "identityfile") {
    set(out.credentials, value);
  } else if (key == "user") {
    set(out.user, value);
  } else if (key == "shell") {
    if (!ShellName(value)) return Fail(fmt::format("invalid shell name {}", value));
    set(out.shell, value);
  } else {
    return Fail(fmt::format("unknown keyword {}", keyword));
  }
  return Ok();
}

}  // namespace

Result<HostConfig> ParseHostConfig(std::string_view text, std::string_view host) {
  HostConfig out;
  bool matching = true;  // lines before the first Host apply to every host
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = TrimAsciiSpace(text.substr(0, nl));
    // Without a final line feed nl is npos, so the rest of the text is the last line and the loop
    // ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank and comment lines are skipped, so that error messages give the line's
    // true position in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // The keyword ends at white space or "=", so "Port 22", "Port=22" and "Port = 22" all give the
    // keyword Port and the value 22. Only one "=" is removed; a second would become part of the
    // value.
    size_t split = 0;
    while (split < line.size() && !IsAsciiSpace(line[split]) && line[split] != '=') ++split;
    const std::string_view keyword = line.substr(0, split);
    std::string_view rest = TrimAsciiSpace(line.substr(split));
    if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    auto values = Values(rest);
    if (!values) return Fail(fmt::format("line {}: {}", number, values.error().Message()));
    if (values->empty()) return Fail(fmt::format("line {}: {} needs a value", number, keyword));
    if (Lower(keyword) == "host") {
      // Replaces the earlier result instead of adding to it: each Host line starts a new section.
      matching = HostMatches(*values, host);
      continue;
    }
    if (values->size() > 1) return Fail(fmt::format("line {}: {} takes one value", number, keyword));
    if (auto st = ApplySetting(keyword, values->front(), matching, out); !st)
      return Fail(fmt::format("line {}: {}", number, st.error().Message()));
  }
  return out;
}

Result<HostConfig> LoadHostConfig(const std::string& path, std::string_view host, bool must_exist) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !must_exist) return HostConfig{};
    return Fail(ErrnoError("cannot open configuration file " + path, errno));
  }
  // The open descriptor is examined, not the path, so the checks apply to the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // Saved at once because the later read and close calls may overwrite errno.
  const int stat_errno = errno;
  std::string text;
  // The size is tested before the buffer is allocated. A file that fails here is not read, and the
  // checks after close report why.
  if (stat_ok && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxConfigSize) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Cuts the buffer to what arrived, as the file may have shrunk since its size was taken;
    // otherwise null bytes would be parsed as text.
    text.resize(got);
  }
  ::close(fd);
  if (!stat_ok) return Fail(ErrnoError("stat " + path, stat_errno));
  if (!S_ISREG(st.st_mode)) return Fail("configuration file " + path + " is not a regular file");
  // Ownership by root does not excuse loose permissions: either write bit is enough to refuse the
  // file.
  if ((st.st_uid != 0 && st.st_uid != ::getuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return Fail("bad owner or permissions on " + path +
                ": it must belong to you and not be writable by group or others (chmod go-w)");
  if (static_cast<size_t>(st.st_size) > kMaxConfigSize)
    return Fail("configuration file " + path + " is too large");
  auto config = ParseHostConfig(text, host);
  if (!config) return Fail(path + ": " + config.error().Message());
  if (config->credentials) {
    std::string& creds = *config->credentials;
    // The home directory must be expanded first, or "~/work.json" would count as relative and be
    // joined to the file's directory. With the file at /etc/nurv/config, a plain "work.json"
    // becomes /etc/nurv/work.json.
    creds = ExpandHome(creds);
    if (!creds.starts_with('/')) creds = file::Join(file::Dir(path), creds);
  }
  return config;
}

}  // namespace nurv::client
