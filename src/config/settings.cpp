#include "config/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"

namespace nurv::config {
namespace {

using json::Doc;
using json::ObjectReader;
using json::Value;

// ---- reading ----

// Collects the first failure of a run of member reads, so each section reads as a flat list.
class SectionReader {
 public:
  SectionReader(const Doc& obj, std::string where) : r_(obj, std::move(where)) {}

  template <typename T>
  SectionReader& Get(std::string_view key, T& out) {
    if (status_) status_ = r_.Get(key, out);
    return *this;
  }

  SectionReader& GetInts(std::string_view key, std::vector<int64_t>& out) {
    if (!status_) return *this;
    const Doc* v = r_.Find(key);
    if (!v) return *this;
    if (!v->is_array()) {
      status_ = Fail(r_.TypeError(key, *v, "[]int"));
      return *this;
    }
    std::vector<int64_t> items;
    for (const auto& e : *v) {
      if (e.is_null()) {
        items.push_back(0);
      } else if (e.is_number_integer() && !e.is_number_unsigned()) {
        items.push_back(e.get<int64_t>());
      } else if (e.is_number_unsigned() &&
                 e.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        items.push_back(static_cast<int64_t>(e.get<uint64_t>()));
      } else {
        status_ = Fail(r_.TypeError(key, e, "int"));
        return *this;
      }
    }
    out = std::move(items);
    return *this;
  }

  // A list of arbitrary JSON values, kept as they were read.
  SectionReader& GetValues(std::string_view key, std::vector<Doc>& out) {
    if (!status_) return *this;
    const Doc* v = r_.Find(key);
    if (!v) return *this;
    if (!v->is_array()) {
      status_ = Fail(r_.TypeError(key, *v, "[]interface {}"));
      return *this;
    }
    out.assign(v->begin(), v->end());
    return *this;
  }

  Status status() const { return status_; }

 private:
  ObjectReader r_;
  Status status_;
};

// The nested object under key, or nullptr when it is missing or null.
Result<const Doc*> Section(const ObjectReader& r, std::string_view key, std::string_view type) {
  const Doc* v = r.Find(key);
  if (!v) return nullptr;
  if (!v->is_object()) return Fail(r.TypeError(key, *v, type));
  return v;
}

Status ReadSection(const Doc& d, ServerConfig& c) {
  return SectionReader(d, "settings.server")
      .Get("ssh_port", c.ssh_port)
      .Get("knock_port", c.knock_port)
      .Get("tcp_keepalive_seconds", c.tcp_keepalive_seconds)
      .Get("universal_sync_delay_ms", c.universal_sync_delay_ms)
      .Get("session_timeout_hours", c.session_timeout_hours)
      .Get("idle_timeout_minutes", c.idle_timeout_minutes)
      .Get("heartbeat_interval_seconds", c.heartbeat_interval_seconds)
      .Get("heartbeat_enabled", c.heartbeat_enabled)
      .Get("callback_address", c.callback_address)
      .Get("auth_callback_port", c.auth_callback_port)
      .status();
}

Status ReadSection(const Doc& d, TimeoutConfig& c) {
  return SectionReader(d, "settings.timeouts")
      .Get("knock_authorization_window_seconds", c.knock_authorization_window_seconds)
      .Get("knock_read_deadline_seconds", c.knock_read_deadline_seconds)
      .Get("padding_negotiation_seconds", c.padding_negotiation_seconds)
      .Get("warning_period_seconds", c.warning_period_seconds)
      .Get("auth_timeout_seconds", c.auth_timeout_seconds)
      .Get("browser_auth_timeout_seconds", c.browser_auth_timeout_seconds)
      .status();
}

Status ReadSection(const Doc& d, RateLimitConfig& c) {
  return SectionReader(d, "settings.rate_limiting")
      .Get("knock_max_attempts_per_minute", c.knock_max_attempts_per_minute)
      .Get("knock_lockout_base_seconds", c.knock_lockout_base_seconds)
      .Get("knock_lockout_max_seconds", c.knock_lockout_max_seconds)
      .Get("auth_ip_lockout_threshold", c.auth_ip_lockout_threshold)
      .Get("auth_user_lockout_threshold", c.auth_user_lockout_threshold)
      .Get("auth_ip_lockout_base_seconds", c.auth_ip_lockout_base_seconds)
      .Get("auth_user_lockout_base_seconds", c.auth_user_lockout_base_seconds)
      .Get("auth_user_lockout_escalated_seconds", c.auth_user_lockout_escalated_seconds)
      .Get("auth_constant_time_delay_ms", c.auth_constant_time_delay_ms)
      .status();
}

Status ReadSection(const Doc& d, EncryptionConfig& c) {
  return SectionReader(d, "settings.encryption")
      .Get("padding_enabled", c.padding_enabled)
      .Get("padding_size_bytes", c.padding_size_bytes)
      .Get("padding_enforced", c.padding_enforced)
      .Get("protocol_version", c.protocol_version)
      .status();
}

Status ReadSection(const Doc& d, SessionRekeyConfig& c) {
  return SectionReader(d, "settings.session_rekey")
      .Get("enabled", c.enabled)
      .Get("bytes_threshold", c.bytes_threshold)
      .Get("messages_threshold", c.messages_threshold)
      .Get("time_threshold_seconds", c.time_threshold_seconds)
      .status();
}

Status ReadSection(const Doc& d, Argon2Config& c) {
  return SectionReader(d, "settings.argon2")
      .Get("time_cost", c.time_cost)
      .Get("memory_kb", c.memory_kb)
      .Get("parallelism", c.parallelism)
      .Get("output_length", c.output_length)
      .status();
}

Status ReadSection(const Doc& d, WuzoConfig& c) {
  return SectionReader(d, "settings.wuzo")
      .Get("history_dir", c.history_dir)
      .Get("history_max_entries", c.history_max_entries)
      .Get("history_permissions", c.history_permissions)
      .Get("theme_file", c.theme_file)
      .Get("live_clock_interval_seconds", c.live_clock_interval_seconds)
      .Get("allowed_commands", c.allowed_commands)
      .Get("help_file", c.help_file)
      .status();
}

Status ReadSection(const Doc& d, BashConfig& c) {
  return SectionReader(d, "settings.bash")
      .Get("temp_rcfile_prefix", c.temp_rcfile_prefix)
      .Get("term", c.term)
      .Get("prompt_format", c.prompt_format)
      .Get("bash_welcome_header", c.bash_welcome_header)
      .Get("allowed_commands", c.allowed_commands)
      .status();
}

Status ReadSection(const Doc& d, AuditConfig& c) {
  return SectionReader(d, "settings.audit")
      .Get("log_dir", c.log_dir)
      .Get("log_filename", c.log_filename)
      .Get("log_permissions", c.log_permissions)
      .Get("retention_days", c.retention_days)
      .Get("syslog_server", c.syslog_server)
      .status();
}

Status ReadSection(const Doc& d, UIConfig& c) {
  return SectionReader(d, "settings.ui")
      .Get("timeout_warning", c.timeout_warning)
      .Get("session_terminated", c.session_terminated)
      .Get("bash_welcome_header", c.bash_welcome_header)
      .status();
}

Status ReadSection(const Doc& d, KVR42Config& c) {
  return SectionReader(d, "settings.kvr42")
      .Get("enabled", c.enabled)
      .Get("address", c.address)
      .Get("api_key", c.api_key)
      .Get("timeout_seconds", c.timeout_seconds)
      .Get("retry_count", c.retry_count)
      .status();
}

Status ReadSection(const Doc& d, AuthConfig& c) {
  return SectionReader(d, "settings.auth")
      .Get("browser_auth_enabled", c.browser_auth_enabled)
      .Get("default_auth_method", c.default_auth_method)
      .Get("allowed_auth_methods", c.allowed_auth_methods)
      .Get("max_auth_attempts", c.max_auth_attempts)
      .Get("auth_backoff_base_seconds", c.auth_backoff_base_seconds)
      .Get("session_pepper_timeout", c.session_pepper_timeout)
      .GetValues("allow_clients", c.allow_clients)
      .status();
}

Status ReadSection(const Doc& d, TPMConfig& c) {
  return SectionReader(d, "settings.tpm")
      .Get("enabled", c.enabled)
      .Get("device_path", c.device_path)
      .Get("password", c.password)
      .GetInts("pcr_selection", c.pcr_selection)
      .status();
}

template <typename T>
Status ReadNamedSection(const ObjectReader& r, std::string_view key, std::string_view type, T& out) {
  auto d = Section(r, key, type);
  if (!d) return Fail(d.error());
  if (!*d) return Ok();
  return ReadSection(**d, out);
}

// ---- writing ----

Value Strings(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void PutIfNotEmpty(Value& obj, const char* key, const std::string& s) {
  if (!s.empty()) obj[key] = s;
}

Value ToValue(const Settings& s) {
  Value root = Value::object();

  Value& server = root["server"] = Value::object();
  server["ssh_port"] = s.server.ssh_port;
  server["knock_port"] = s.server.knock_port;
  server["tcp_keepalive_seconds"] = s.server.tcp_keepalive_seconds;
  server["universal_sync_delay_ms"] = s.server.universal_sync_delay_ms;
  server["session_timeout_hours"] = s.server.session_timeout_hours;
  server["idle_timeout_minutes"] = s.server.idle_timeout_minutes;
  server["heartbeat_interval_seconds"] = s.server.heartbeat_interval_seconds;
  server["heartbeat_enabled"] = s.server.heartbeat_enabled;
  PutIfNotEmpty(server, "callback_address", s.server.callback_address);
  server["auth_callback_port"] = s.server.auth_callback_port;

  Value& timeouts = root["timeouts"] = Value::object();
  timeouts["knock_authorization_window_seconds"] = s.timeouts.knock_authorization_window_seconds;
  timeouts["knock_read_deadline_seconds"] = s.timeouts.knock_read_deadline_seconds;
  timeouts["padding_negotiation_seconds"] = s.timeouts.padding_negotiation_seconds;
  timeouts["warning_period_seconds"] = s.timeouts.warning_period_seconds;
  timeouts["auth_timeout_seconds"] = s.timeouts.auth_timeout_seconds;
  timeouts["browser_auth_timeout_seconds"] = s.timeouts.browser_auth_timeout_seconds;

  Value& rate = root["rate_limiting"] = Value::object();
  rate["knock_max_attempts_per_minute"] = s.rate_limiting.knock_max_attempts_per_minute;
  rate["knock_lockout_base_seconds"] = s.rate_limiting.knock_lockout_base_seconds;
  rate["knock_lockout_max_seconds"] = s.rate_limiting.knock_lockout_max_seconds;
  rate["auth_ip_lockout_threshold"] = s.rate_limiting.auth_ip_lockout_threshold;
  rate["auth_user_lockout_threshold"] = s.rate_limiting.auth_user_lockout_threshold;
  rate["auth_ip_lockout_base_seconds"] = s.rate_limiting.auth_ip_lockout_base_seconds;
  rate["auth_user_lockout_base_seconds"] = s.rate_limiting.auth_user_lockout_base_seconds;
  rate["auth_user_lockout_escalated_seconds"] = s.rate_limiting.auth_user_lockout_escalated_seconds;
  rate["auth_constant_time_delay_ms"] = s.rate_limiting.auth_constant_time_delay_ms;

  Value& enc = root["encryption"] = Value::object();
  enc["padding_enabled"] = s.encryption.padding_enabled;
  enc["padding_size_bytes"] = s.encryption.padding_size_bytes;
  enc["padding_enforced"] = s.encryption.padding_enforced;
  enc["protocol_version"] = s.encryption.protocol_version;

  Value& rekey = root["session_rekey"] = Value::object();
  rekey["enabled"] = s.session_rekey.enabled;
  rekey["bytes_threshold"] = s.session_rekey.bytes_threshold;
  rekey["messages_threshold"] = s.session_rekey.messages_threshold;
  rekey["time_threshold_seconds"] = s.session_rekey.time_threshold_seconds;

  Value& argon2 = root["argon2"] = Value::object();
  argon2["time_cost"] = s.argon2.time_cost;
  argon2["memory_kb"] = s.argon2.memory_kb;
  argon2["parallelism"] = s.argon2.parallelism;
  argon2["output_length"] = s.argon2.output_length;

  Value& wuzo = root["wuzo"] = Value::object();
  wuzo["history_dir"] = s.wuzo.history_dir;
  wuzo["history_max_entries"] = s.wuzo.history_max_entries;
  wuzo["history_permissions"] = s.wuzo.history_permissions;
  wuzo["theme_file"] = s.wuzo.theme_file;
  wuzo["live_clock_interval_seconds"] = s.wuzo.live_clock_interval_seconds;
  wuzo["allowed_commands"] = Strings(s.wuzo.allowed_commands);
  wuzo["help_file"] = s.wuzo.help_file;

  Value& bash = root["bash"] = Value::object();
  bash["temp_rcfile_prefix"] = s.bash.temp_rcfile_prefix;
  bash["term"] = s.bash.term;
  bash["prompt_format"] = s.bash.prompt_format;
  bash["bash_welcome_header"] = s.bash.bash_welcome_header;
  bash["allowed_commands"] = Strings(s.bash.allowed_commands);

  Value& audit = root["audit"] = Value::object();
  audit["log_dir"] = s.audit.log_dir;
  audit["log_filename"] = s.audit.log_filename;
  audit["log_permissions"] = s.audit.log_permissions;
  audit["retention_days"] = s.audit.retention_days;
  PutIfNotEmpty(audit, "syslog_server", s.audit.syslog_server);

  Value& ui = root["ui"] = Value::object();
  ui["timeout_warning"] = s.ui.timeout_warning;
  ui["session_terminated"] = s.ui.session_terminated;
  ui["bash_welcome_header"] = s.ui.bash_welcome_header;

  Value& kvr42 = root["kvr42"] = Value::object();
  kvr42["enabled"] = s.kvr42.enabled;
  PutIfNotEmpty(kvr42, "address", s.kvr42.address);
  PutIfNotEmpty(kvr42, "api_key", s.kvr42.api_key);
  kvr42["timeout_seconds"] = s.kvr42.timeout_seconds;
  kvr42["retry_count"] = s.kvr42.retry_count;

  Value& auth = root["auth"] = Value::object();
  auth["browser_auth_enabled"] = s.auth.browser_auth_enabled;
  auth["default_auth_method"] = s.auth.default_auth_method;
  auth["allowed_auth_methods"] = Strings(s.auth.allowed_auth_methods);
  auth["max_auth_attempts"] = s.auth.max_auth_attempts;
  auth["auth_backoff_base_seconds"] = s.auth.auth_backoff_base_seconds;
  auth["session_pepper_timeout"] = s.auth.session_pepper_timeout;
  Value clients = Value::array();
  for (const auto& e : s.auth.allow_clients) clients.push_back(Value(e));
  auth["allow_clients"] = std::move(clients);

  Value& tpm = root["tpm"] = Value::object();
  tpm["enabled"] = s.tpm.enabled;
  PutIfNotEmpty(tpm, "device_path", s.tpm.device_path);
  PutIfNotEmpty(tpm, "password", s.tpm.password);
  if (!s.tpm.pcr_selection.empty()) {
    Value pcrs = Value::array();
    for (int64_t p : s.tpm.pcr_selection) pcrs.push_back(p);
    tpm["pcr_selection"] = std::move(pcrs);
  }

  if (s.debug) root["debug"] = true;
  return root;
}

// ---- allow list ----

// Length of the Unicode white-space character at the start (or, with back, the end) of s, or 0.
size_t SpaceLen(std::string_view s, bool back) {
  static constexpr std::string_view kSpaces[] = {
      "\t",           "\n",          "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",    "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (back ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  std::string_view three = back ? (s.size() >= 3 ? s.substr(s.size() - 3) : "") : s.substr(0, 3);
  if (three.size() == 3 && three[0] == '\xE2' && three[1] == '\x80' &&
      static_cast<unsigned char>(three[2]) >= 0x80 && static_cast<unsigned char>(three[2]) <= 0x8A)
    return 3;
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceLen(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceLen(s, true)) s.remove_suffix(n);
  return s;
}

// A decimal integer with an optional leading "+" (a "-" cannot occur: the text was split at hyphens).
bool ParseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool RangeAdmits(std::string_view text, int64_t index) {
  size_t hyphen = text.find('-');
  if (hyphen == std::string_view::npos || text.find('-', hyphen + 1) != std::string_view::npos) return false;
  int64_t low, high;
  if (!ParseDecimal(TrimSpace(text.substr(0, hyphen)), low)) return false;
  if (!ParseDecimal(TrimSpace(text.substr(hyphen + 1)), high)) return false;
  return low <= index && index <= high;
}

bool ElementAdmits(const Doc& e, int64_t index) {
  switch (e.type()) {
    case Doc::value_t::number_integer:
      return e.get<int64_t>() == index;
    case Doc::value_t::number_unsigned:
      return index >= 0 && e.get<uint64_t>() == static_cast<uint64_t>(index);
    case Doc::value_t::number_float: {
      double t = std::trunc(e.get<double>());
      // Beyond the int64 range no index can match (and the conversion would be undefined).
      if (!(t > -9.2e18 && t < 9.2e18)) return false;
      return static_cast<int64_t>(t) == index;
    }
    case Doc::value_t::string:
      return RangeAdmits(e.get_ref<const std::string&>(), index);
    default:
      return false;
  }
}

// ---- files ----

std::string BackupTimestamp() { return FormatLocalTime(std::time(nullptr), "%Y%m%d-%H%M%S"); }

// Creates or truncates path with mode 0600, writes text and flushes it to disk.
Status WriteSynced(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  Status s;
  while (s && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = Fail(ErrnoError("write " + path, errno));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (s && ::fsync(fd) != 0) s = Fail(ErrnoError("sync " + path, errno));
  if (::close(fd) != 0 && s) s = Fail(ErrnoError("close " + path, errno));
  return s;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a backup text to path with mode 0600; shared by Backup and Save.
Status WriteBackup(const std::string& path, std::string_view text) {
  if (auto s = file::MakeDirs(file::Dir(path), 0700); !s) return Wrap("create backup directory", s.error());
  if (auto s = file::Write(path, text, 0600); !s) return Wrap("write backup", s.error());
  if (auto s = file::Chmod(path, 0600); !s) {
    log::Printf("⚠️  Warning: Failed to set 0600 permissions on backup %s: %s", path,
                s.error().Message());
  } else {
    log::Printf("✅ Settings backup created with 0600 permissions: %s", path);
  }
  return Ok();
}

}  // namespace

const std::vector<std::string>& DefaultAllowedCommands() {
  static const std::vector<std::string> kCommands = {
      "ls",   "cat",   "grep",  "find",  "vim", "nano", "git",  "ps",     "top",   "df",   "du",
      "echo", "mkdir", "rmdir", "touch", "rm",  "cp",   "mv",   "chmod",  "chown", "head", "tail",
      "less", "more",  "sort",  "uniq",  "wc",  "tar",  "gzip", "gunzip", "ssh",   "scp",  "ip"};
  return kCommands;
}

Settings generateDefaults() {
  Settings s;
  s.server = {.ssh_port = ":2222",
              .knock_port = ":2020",
              .tcp_keepalive_seconds = 30,
              .universal_sync_delay_ms = 300,
              .session_timeout_hours = 8,
              .idle_timeout_minutes = 15,
              .heartbeat_interval_seconds = 30,
              .heartbeat_enabled = true,
              .callback_address = "",
              .auth_callback_port = 8080};
  s.timeouts = {.knock_authorization_window_seconds = 90,
                .knock_read_deadline_seconds = 5,
                .padding_negotiation_seconds = 2,
                .warning_period_seconds = 60,
                .auth_timeout_seconds = 30,
                .browser_auth_timeout_seconds = 300};
  s.rate_limiting = {.knock_max_attempts_per_minute = 3,
                     .knock_lockout_base_seconds = 30,
                     .knock_lockout_max_seconds = 300,
                     .auth_ip_lockout_threshold = 5,
                     .auth_user_lockout_threshold = 10,
                     .auth_ip_lockout_base_seconds = 30,
                     .auth_user_lockout_base_seconds = 300,
                     .auth_user_lockout_escalated_seconds = 1800,
                     .auth_constant_time_delay_ms = 100};
  s.encryption = {.padding_enabled = true,
                  .padding_size_bytes = 1024,
                  .padding_enforced = false,
                  .protocol_version = "NURV/2.0-PQ-HYBRID"};
  s.session_rekey = {.enabled = true,
                     .bytes_threshold = 1073741824,
                     .messages_threshold = 100000,
                     .time_threshold_seconds = 3600};
  s.argon2 = {.time_cost = 8, .memory_kb = 262144, .parallelism = 4, .output_length = 64};
  s.wuzo = {.history_dir = "history",
            .history_max_entries = 1000,
            .history_permissions = "0600",
            .theme_file = "~/.wuzo_theme.json",
            .live_clock_interval_seconds = 1,
            .allowed_commands = DefaultAllowedCommands(),
            .help_file = "config/nurv-server/help.json"};
  s.bash = {.temp_rcfile_prefix = "bashrc-",
            .term = "xterm-256color",
            .prompt_format = "[\\u@$SHORT_HOST \\W]\\$ ",
            .bash_welcome_header = "Post-Quantum Hybrid SSH Server",
            .allowed_commands = DefaultAllowedCommands()};
  s.audit = {.log_dir = "./log/nurv",
             .log_filename = "audit.log",
             .log_permissions = "0600",
             .retention_days = 365,
             .syslog_server = ""};
  s.ui = {
      .timeout_warning =
          "\u26A0\uFE0F  Session will terminate in 60 seconds due to inactivity. Press any key to continue.",
      .session_terminated = "\U0001F512 Session terminated due to inactivity",
      .bash_welcome_header = "Post-Quantum Hybrid SSH Server"};
  s.kvr42 = {
      .enabled = false, .address = "localhost:9990", .api_key = "", .timeout_seconds = 10, .retry_count = 3};
  s.auth = {.browser_auth_enabled = true,
            .default_auth_method = "both",
            .allowed_auth_methods = {"knock", "browser"},
            .max_auth_attempts = 3,
            .auth_backoff_base_seconds = 2,
            .session_pepper_timeout = 3600,
            .allow_clients = {}};
  s.tpm = {.enabled = false, .device_path = "/dev/tpmrm0", .password = "", .pcr_selection = {7}};
  s.debug = false;
  return s;
}

bool AuthConfig::IsClientAllowed(int64_t user_index) const {
  if (allow_clients.empty()) return true;
  for (const auto& e : allow_clients) {
    if (ElementAdmits(e, user_index)) return true;
  }
  return false;
}

Status Settings::Validate() {
  if (server.idle_timeout_minutes > 60) return Fail("idle_timeout_minutes must be ≤ 60 (maximum allowed)");
  if (server.idle_timeout_minutes == 0)
    return Fail("idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)");
  if (server.idle_timeout_minutes > 15)
    log::Printf("⚠️  Warning: idle_timeout_minutes = %d exceeds PCI DSS recommendation of 15 minutes",
                server.idle_timeout_minutes);
  if (argon2.memory_kb < 65536u) return Fail("argon2.memory_kb must be >= 65536 (64MB) for security");
  if (kvr42.enabled) {
    if (kvr42.timeout_seconds < 1) kvr42.timeout_seconds = 10;
    if (kvr42.retry_count < 1) kvr42.retry_count = 3;
  }
  if (auth.browser_auth_enabled) {
    if (auth.max_auth_attempts < 1) auth.max_auth_attempts = 3;
    if (auth.auth_backoff_base_seconds < 1) auth.auth_backoff_base_seconds = 2;
    if (auth.session_pepper_timeout < 1) auth.session_pepper_timeout = 3600;
  }
  return Ok();
}

std::string Settings::Marshal() const { return json::WriteIndented(ToValue(*this)); }

std::string Settings::String() const {
  return fmt::format(
      "Settings{{Server: {}, Protocol: {}, Padding: {}, IdleTimeout: {}, KVR42: {}, BrowserAuth: {}, TPM: "
      "{}, "
      "Debug: {}}}",
      server.ssh_port, encryption.protocol_version, encryption.padding_size_bytes,
      server.idle_timeout_minutes, kvr42.enabled, auth.browser_auth_enabled, tpm.enabled, debug);
}

Status Settings::Backup(const std::string& path) const { return WriteBackup(path, Marshal()); }

Status Settings::Save(const std::string& path) {
  if (auto v = Validate(); !v) return Wrap("invalid settings", v.error());

  std::string dir = file::Dir(path);
  if (auto s = file::MakeDirs(dir, 0700); !s) return Wrap("create config dir", s.error());
  if (auto s = file::Chmod(dir, 0700); !s)
    log::Printf("⚠️  Warning: Failed to set config directory permissions to 0700: %s",
                s.error().Message());

  std::string text = Marshal();
  std::string tmp = path + ".tmp";
  if (auto s = WriteSynced(tmp, text); !s) {
    ::unlink(tmp.c_str());
    return Wrap("write temporary settings", s.error());
  }
  if (auto s = file::Chmod(tmp, 0600); !s) {
    ::unlink(tmp.c_str());
    return Wrap("failed to set permissions on temp file", s.error());
  }

  // Keep the text being replaced: the backup holds the file as it was before this save.
  if (file::Exists(path)) {
    std::string backup = path + "." + BackupTimestamp() + ".backup";
    auto old = file::Read(path);
    Status b = old ? WriteBackup(backup, *old) : Status(Fail(old.error()));
    if (!b) log::Printf("⚠️  Warning: Failed to create backup before save: %s", b.error().Message());
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Wrap("rename settings file", e);
  }
  SyncDir(dir);

  if (auto s = file::Chmod(path, 0600); !s) {
    log::Printf("⚠️  Warning: Failed to enforce 0600 permissions on %s: %s", path, s.error().Message());
  } else {
    log::Printf("✅ Settings saved to %s with 0600 permissions", path);
  }
  return Ok();
}

Result<Settings> ParseSettings(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Settings s;
  if (doc->is_null()) return s;
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into value of type settings.Settings");
  ObjectReader r(*doc, "settings");
  Status st;
  auto read = [&](std::string_view key, std::string_view type, auto& out) {
    if (st) st = ReadNamedSection(r, key, type, out);
  };
  read("server", "settings.ServerConfig", s.server);
  read("timeouts", "settings.TimeoutConfig", s.timeouts);
  read("rate_limiting", "settings.RateLimitConfig", s.rate_limiting);
  read("encryption", "settings.EncryptionConfig", s.encryption);
  read("session_rekey", "settings.SessionRekeyConfig", s.session_rekey);
  read("argon2", "settings.Argon2Config", s.argon2);
  read("wuzo", "settings.WuzoConfig", s.wuzo);
  read("bash", "settings.BashConfig", s.bash);
  read("audit", "settings.AuditConfig", s.audit);
  read("ui", "settings.UIConfig", s.ui);
  read("kvr42", "settings.KVR42Config", s.kvr42);
  read("auth", "settings.AuthConfig", s.auth);
  read("tpm", "settings.TPMConfig", s.tpm);
  if (st) st = r.Get("debug", s.debug);
  if (!st) return Fail(st.error());
  return s;
}

Result<Settings> LoadSettings(const std::string& path) {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    log::Printf("ℹ️  Settings file %s not found, generating defaults", path);
    Settings defaults = generateDefaults();
    if (auto s = defaults.Save(path); !s) {
      log::Printf("⚠️  Warning: Failed to save default settings: %s", s.error().Message());
    } else {
      log::Printf("✅ Created default settings file at %s", path);
    }
    return defaults;
  }

  // A directory at the path is left alone: it is no settings file and reading it fails below.
  if (rc == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0600) {
    log::Printf("⚠️  Warning: %s has insecure permissions: %o (should be 0600)", path,
                static_cast<unsigned>(st.st_mode & 0777));
    if (auto s = file::Chmod(path, 0600); !s) {
      log::Printf("⚠️  Failed to fix permissions for %s: %s", path, s.error().Message());
    } else {
      log::Printf("✅ Fixed permissions for %s to 0600", path);
    }
  }

  auto text = file::Read(path);
  if (!text) return Wrap("read settings", text.error());
  auto parsed = ParseSettings(*text);
  if (!parsed) return Wrap("parse settings", parsed.error());
  Settings s = std::move(*parsed);
  if (auto v = s.Validate(); !v) return Wrap("invalid settings", v.error());

  if (s.wuzo.allowed_commands.empty()) {
    s.wuzo.allowed_commands = DefaultAllowedCommands();
    log::Printf("ℹ️  Using default WUZO allowed commands");
  }
  if (s.bash.allowed_commands.empty()) {
    s.bash.allowed_commands = DefaultAllowedCommands();
    log::Printf("ℹ️  Using default Bash allowed commands");
  }
  return s;
}

}  // namespace nurv::config
