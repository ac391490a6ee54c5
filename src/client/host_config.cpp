/*
 * Turns configuration text or a single command-line option into a HostConfig of optional fields,
 * where an unset field means nothing has given it yet. Both routes split a line into keyword and
 * values, then pass them to ApplySetting, which checks the values and fills a field only while it
 * is empty. Precedence therefore follows call order: sources that should win must be applied or
 * merged first. Loading from disk opens and examines the file through one descriptor, and the text
 * is parsed only once type, owner, permissions and size have passed.
 */
#include "client/host_config.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/client_text.h"
#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "client/credentials.h"

namespace nurv::client {
namespace {

// Far more than any list of hosts; a larger file is a mistake (a credential file named by accident).
constexpr size_t kMaxConfigSize = 1 << 20;

// Changes A to Z only and leaves other bytes alone, so keyword matching does not depend on the
// process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The values after a keyword: words between blanks, or text between double quotes.
Result<std::vector<std::string>> Values(std::string_view rest) {
  // The values are copies, so they outlive the line. For example, `"a b" c` gives two values, `a
  // b` and `c`, and `""` gives one empty value, which still counts as a value.
  std::vector<std::string> out;
  for (;;) {
    rest = TrimAsciiSpace(rest);
    if (rest.empty()) return out;
    if (rest.front() == '"') {
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return Fail("unterminated quote");
      // For `"a b"` the closing quote is at index 4, so three characters are taken from index 1.
      // There is no escape character: the next quote always ends the value.
      out.emplace_back(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && !IsAsciiSpace(rest.front())) return Fail("text right after a closing quote");
      continue;
    }
    // A quote is special only at the start of a value; inside a word, as in `a"b`, it is kept as
    // an ordinary character.
    size_t end = 0;
    while (end < rest.size() && !IsAsciiSpace(rest[end])) ++end;
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

std::optional<uint16_t> PortValue(std::string_view v) {
  // The range check makes the narrowing cast below lossless: 0 and 65536 are both refused.
  auto value = ParseDecimal(v, 1, 65535, PlusSign::kRefused);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// A Host line matches when one of its patterns matches and none of its "!" patterns does.
bool HostMatches(const std::vector<std::string>& patterns, std::string_view host) {
  const std::string name(host);
  bool matched = false;
  for (const std::string& p : patterns) {
    const bool negated = p.starts_with('!');
    const char* pattern = p.c_str() + (negated ? 1 : 0);
    // With no flags, fnmatch lets "*" match dots and slashes too, and compares letters
    // case-sensitively.
    if (::fnmatch(pattern, name.c_str(), 0) != 0) continue;
    // An exclusion wins wherever it stands: for host work, both "* !work" and "!work *" give
    // false. A line with only "!" patterns matches no host, since nothing sets matched.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// Slashes and blanks are refused, so a shell is given by name and a path such as /bin/bash is an
// error.
bool ShellName(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Text of the file or the command line quoted in an error.
std::string Shown(std::string_view text) { return ClientText(text, 200); }

// Nullopt means neither word was given, so callers must test for presence before using the bool;
// "no" is a valid result.
std::optional<bool> YesNo(std::string_view v) {
  const std::string lower = Lower(v);
  if (lower == "yes") return true;
  if (lower == "no") return false;
  return std::nullopt;
}

std::optional<AddressFamily> FamilyValue(std::string_view v) {
  const std::string lower = Lower(v);
  if (lower == "any") return AddressFamily::kAny;
  if (lower == "inet") return AddressFamily::kInet;
  if (lower == "inet6") return AddressFamily::kInet6;
  return std::nullopt;
}

// The keywords that take any number of values.
bool TakesSeveralValues(std::string_view keyword) { return Lower(keyword) == "sendenv"; }

// One setting (its values checked) applied to out when matching; the values are checked either way.
Status ApplySetting(std::string_view keyword, const std::vector<std::string>& values, bool matching,
                    HostConfig& out) {
  const std::string key = Lower(keyword);
  if (values.empty()) return Fail(fmt::format("{} needs a value", Shown(keyword)));
  if (values.size() > 1 && !TakesSeveralValues(keyword))
    return Fail(fmt::format("{} takes one value", Shown(keyword)));
  const std::string& value = values.front();
  // The first value given stays, because a filled field is never overwritten. The test is for
  // presence, so BatchMode no also blocks a later BatchMode yes.
  auto set = [&](auto& field, auto v) {
    if (matching && !field) field = std::move(v);
  };
  if (key == "port" || key == "knockport") {
    auto port = PortValue(value);
    if (!port) return Fail(fmt::format("invalid port {} (1-65535)", Shown(value)));
    set(key == "port" ? out.port : out.knock_port, *port);
  } else if (key == "address" || key == "hostname") {
    set(out.address, value);
  } else if (key == "credentials" || key == "identityfile") {
    set(out.credentials, value);
  } else if (key == "user") {
    set(out.user, value);
  } else if (key == "shell") {
    if (!ShellName(value)) return Fail(fmt::format("invalid shell name {}", Shown(value)));
    set(out.shell, value);
  } else if (key == "connecttimeout") {
    // The upper limit is one day in seconds, which fits the int field.
    auto seconds = ParseDecimal(value, 1, 86400, PlusSign::kRefused);
    if (!seconds) return Fail(fmt::format("invalid ConnectTimeout {} (seconds, 1-86400)", Shown(value)));
    set(out.connect_timeout_seconds, static_cast<int>(*seconds));
  } else if (key == "addressfamily") {
    auto family = FamilyValue(value);
    if (!family) return Fail(fmt::format("invalid AddressFamily {} (any, inet or inet6)", Shown(value)));
    set(out.address_family, *family);
  } else if (key == "batchmode") {
    auto yes = YesNo(value);
    if (!yes) return Fail(fmt::format("invalid BatchMode {} (yes or no)", Shown(value)));
    set(out.batch_mode, *yes);
  } else if (key == "sendenv") {
    // Accepted so that tools which pass it (git's GIT_PROTOCOL) work; nothing is sent.
  } else {
    return Fail(fmt::format("unknown keyword {}", Shown(keyword)));
  }
  return Ok();
}

// A line split into its keyword and values ("Key value", "Key=value", "Key = value").
struct SettingLine {
  // A view into the line passed to SplitLine, so that text must outlive this struct; the values
  // are owned copies.
  std::string_view keyword;
  std::vector<std::string> values;
};

Result<SettingLine> SplitLine(std::string_view line) {
  size_t split = 0;
  while (split < line.size() && !IsAsciiSpace(line[split]) && line[split] != '=') ++split;
  SettingLine out{line.substr(0, split), {}};
  std::string_view rest = TrimAsciiSpace(line.substr(split));
  // Only one "=" is dropped: "Port = 22" leaves " 22", which Values trims, while "User==x" gives
  // the value "=x".
  if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  auto values = Values(rest);
  if (!values) return Fail(values.error());
  out.values = std::move(*values);
  return out;
}

}  // namespace

Result<HostConfig> ParseHostConfig(std::string_view text, std::string_view host) {
  HostConfig out;
  bool matching = true;  // lines before the first Host apply to every host
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = TrimAsciiSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank lines and comments are skipped, so errors show the line's real position
    // in the file.
    ++number;
    // A "#" starts a comment only at the front of a line. After a setting it is read as a further
    // value, so "Port 22 # x" fails.
    if (line.empty() || line.front() == '#') continue;
    auto setting = SplitLine(line);
    if (!setting) return Fail(fmt::format("line {}: {}", number, setting.error().Message()));
    if (Lower(setting->keyword) == "host") {
      if (setting->values.empty()) return Fail(fmt::format("line {}: Host needs a value", number));
      // Replaces the previous state instead of combining with it, so each Host line ends the
      // section before it.
      matching = HostMatches(setting->values, host);
      continue;
    }
    if (auto st = ApplySetting(setting->keyword, setting->values, matching, out); !st)
      return Fail(fmt::format("line {}: {}", number, st.error().Message()));
  }
  return out;
}

Result<HostConfig> LoadHostConfig(const std::string& path, std::string_view host, bool must_exist) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Only a missing file may be excused; one that exists but cannot be opened is an error even
    // when must_exist is false.
    if (errno == ENOENT && !must_exist) return HostConfig{};
    return Fail(ErrnoError("cannot open configuration file " + path, errno));
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // Saved now because closing the descriptor below may change errno before the error is built.
  const int stat_errno = errno;
  std::string text;
  // The size is checked before the buffer is allocated, and other file types are never read. The
  // matching errors come after the close.
  if (stat_ok && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxConfigSize) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, read returns 0 early; this cuts off the unfilled zero bytes
    // so they are not parsed as text.
    text.resize(got);
  }
  // Closed before the checks, so none of the returns below can leak the descriptor.
  CloseDescriptor(fd);
  if (!stat_ok) return Fail(ErrnoError("stat " + path, stat_errno));
  if (!S_ISREG(st.st_mode)) return Fail("configuration file " + path + " is not a regular file");
  if ((st.st_uid != 0 && st.st_uid != ::getuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return Fail("bad owner or permissions on " + path +
                ": it must belong to you and not be writable by group or others (chmod go-w)");
  if (static_cast<size_t>(st.st_size) > kMaxConfigSize)
    return Fail("configuration file " + path + " is too large");
  auto config = ParseHostConfig(text, host);
  if (!config) return Fail(path + ": " + config.error().Message());
  if (config->credentials) {
    std::string& creds = *config->credentials;
    // Expansion comes first so that a "~/" path is not taken as relative. With the file at
    // /etc/nurv/config, work.json becomes /etc/nurv/work.json.
    creds = ExpandHome(creds);
    if (!creds.starts_with('/')) creds = file::Join(file::Dir(path), creds);
  }
  return config;
}

Status ApplyHostOption(std::string_view option, HostConfig& out) {
  auto setting = SplitLine(TrimAsciiSpace(option));
  if (!setting) return Fail(setting.error());
  // Reached for an empty option and for one that starts with "=", such as "=22".
  if (setting->keyword.empty()) return Fail("empty option");
  if (Lower(setting->keyword) == "host")
    return Fail("Host cannot be given as an option (name the host after the options)");
  // Options have no sections, so matching is always true. A credentials path is stored as typed,
  // without the directory handling of LoadHostConfig.
  return ApplySetting(setting->keyword, setting->values, true, out);
}

void MergeHostConfig(HostConfig& out, const HostConfig& more) {
  auto fill = [](auto& field, const auto& other) {
    // Copies the whole optional, so a setting missing from both stays unset. A new HostConfig
    // field needs its own line below, or merging drops it.
    if (!field) field = other;
  };
  fill(out.address, more.address);
  fill(out.port, more.port);
  fill(out.knock_port, more.knock_port);
  fill(out.credentials, more.credentials);
  fill(out.user, more.user);
  fill(out.shell, more.shell);
  fill(out.connect_timeout_seconds, more.connect_timeout_seconds);
  fill(out.address_family, more.address_family);
  fill(out.batch_mode, more.batch_mode);
}

}  // namespace nurv::client
