// The settings file: one JSON object with thirteen sections and a debug flag, read once at start-up into
// a Settings record that every other layer then reads without a lock.
//
// Every member is named after its JSON key, so `settings.server.idle_timeout_minutes` is the key
// "server.idle_timeout_minutes" of the file. A default-constructed record holds zero values (the state a
// file without any keys reads as); generateDefaults() gives the record a first start writes.
//
// File format: two blanks of indentation, members in declaration order, "<", ">", "&" escaped, members
// marked "omitted when empty" below left out when empty. Reading: keys match without regard to letter
// case, unknown keys are ignored, missing keys keep the zero value, and a value of the wrong JSON type
// (text for a number, a fraction for an integer, a negative number or one out of range for an unsigned
// member) fails the parse.
#pragma once

#include <string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nurv::config {

struct ServerConfig {
  std::string ssh_port;    // listen address of the shell port, ":2222"
  std::string knock_port;  // listen address of the knock port, ":2020"
  int64_t tcp_keepalive_seconds = 0;
  int64_t universal_sync_delay_ms = 0;     // not consulted
  int64_t session_timeout_hours = 0;       // not consulted
  int64_t idle_timeout_minutes = 0;        // 1..60, checked by Validate
  int64_t heartbeat_interval_seconds = 0;  // not consulted
  bool heartbeat_enabled = false;          // not consulted
  std::string callback_address;            // not consulted; omitted when empty
  int64_t auth_callback_port = 0;          // not consulted
};

struct TimeoutConfig {
  int64_t knock_authorization_window_seconds = 0;  // lifetime of a knock replay-cache entry
  int64_t knock_read_deadline_seconds = 0;         // not consulted: a knock's read bound is fixed
  int64_t padding_negotiation_seconds = 0;         // not consulted
  int64_t warning_period_seconds = 0;              // lead time of the idle warning
  int64_t auth_timeout_seconds = 0;                // not consulted
  int64_t browser_auth_timeout_seconds = 0;        // not consulted
};

struct RateLimitConfig {
  int64_t knock_max_attempts_per_minute = 0;
  int64_t knock_lockout_base_seconds = 0;
  int64_t knock_lockout_max_seconds = 0;
  int64_t auth_ip_lockout_threshold = 0;            // not consulted
  int64_t auth_user_lockout_threshold = 0;          // not consulted
  int64_t auth_ip_lockout_base_seconds = 0;         // not consulted
  int64_t auth_user_lockout_base_seconds = 0;       // not consulted
  int64_t auth_user_lockout_escalated_seconds = 0;  // not consulted
  int64_t auth_constant_time_delay_ms = 0;          // not consulted
  // Connections one address may hold open before login (knock port, and shell port until login
  // succeeds); more are closed at once. 0 (or absent, in a file older than the setting): 16, the
  // default; negative: no bound.
  int64_t max_preauth_connections_per_address = 0;
};

struct EncryptionConfig {
  bool padding_enabled = false;  // not consulted
  int64_t padding_size_bytes = 0;
  bool padding_enforced = false;  // not consulted
  std::string protocol_version;   // "NURV/2.0-PQ-HYBRID" or "NURV/2.0-PQ-ONLY"
};

// Key-change thresholds; none of them is consulted.
struct SessionRekeyConfig {
  bool enabled = false;
  uint64_t bytes_threshold = 0;
  uint64_t messages_threshold = 0;
  int64_t time_threshold_seconds = 0;
};

// Only memory_kb is checked (by Validate); the derivations use their own fixed parameters.
struct Argon2Config {
  uint32_t time_cost = 0;
  uint32_t memory_kb = 0;
  uint8_t parallelism = 0;
  uint32_t output_length = 0;
};

struct WuzoConfig {
  std::string history_dir;
  int64_t history_max_entries = 0;
  std::string history_permissions;  // octal digits, "0600"
  std::string theme_file;
  int64_t live_clock_interval_seconds = 0;
  std::vector<std::string> allowed_commands;  // filled with the default list by LoadSettings when empty
  std::string help_file;
  // Colon-separated absolute directories where allowed programs are looked for; omitted when empty,
  // which means kDefaultTrustedPath.
  std::string trusted_path;

  static constexpr std::string_view kDefaultTrustedPath = "/usr/local/bin:/usr/bin:/bin";
  std::string TrustedPath() const {
    return trusted_path.empty() ? std::string(kDefaultTrustedPath) : trusted_path;
  }
};

struct BashConfig {
  std::string temp_rcfile_prefix;
  std::string term;
  std::string prompt_format;                  // not consulted
  std::string bash_welcome_header;            // not consulted (the welcome uses ui.bash_welcome_header)
  std::vector<std::string> allowed_commands;  // filled with the default list by LoadSettings when empty
};

struct AuditConfig {
  std::string log_dir;
  std::string log_filename;
  std::string log_permissions;  // octal digits, "0600"
  int64_t retention_days = 0;   // not consulted
  std::string syslog_server;    // omitted when empty
};

struct UIConfig {
  std::string timeout_warning;
  std::string session_terminated;
  std::string bash_welcome_header;
};

struct KVR42Config {
  bool enabled = false;  // switches on the fill-in rules of Validate
  std::string address;   // omitted when empty; not consulted
  std::string api_key;   // omitted when empty; not consulted
  int64_t timeout_seconds = 0;
  int64_t retry_count = 0;
};

struct AuthConfig {
  bool browser_auth_enabled = false;              // switches on the fill-in rules of Validate
  std::string default_auth_method;                // not consulted
  std::vector<std::string> allowed_auth_methods;  // not consulted
  int64_t max_auth_attempts = 0;
  int64_t auth_backoff_base_seconds = 0;
  int64_t session_pepper_timeout = 0;
  // User indexes admitted at the knock port: numbers (truncated toward zero) and texts "low-high".
  std::vector<json::Doc> allow_clients;
  // The local account each user index runs as: the index in decimal text ("1" to "999") and an account
  // name, ordered by index; omitted when empty. Validate checks every entry against the password
  // database.
  std::vector<std::pair<std::string, std::string>> accounts;
  // The account of every admitted index without an entry in accounts; omitted when empty, which means
  // kDefaultAccount. Never an account with user id 0: root is only ever mapped by name.
  std::string default_account;

  static constexpr std::string_view kDefaultAccount = "nobody";
  // The account name that user_index runs as: its entry in accounts, else the default account.
  std::string AccountFor(int64_t user_index) const;
  // Whether user_index has an entry of its own in accounts.
  bool HasAccountEntry(int64_t user_index) const;
  std::string DefaultAccount() const {
    return default_account.empty() ? std::string(kDefaultAccount) : default_account;
  }

  // Whether allow_clients admits the user index: an empty list admits every index; otherwise the first
  // element that matches admits it. A number matches its value truncated toward zero; a text matches
  // when it has exactly one hyphen and both sides (blanks trimmed, optional "+") are decimal integers
  // with low <= index <= high. Every other element matches nothing.
  bool IsClientAllowed(int64_t user_index) const;
};

struct TPMConfig {
  bool enabled = false;
  std::string device_path;             // omitted when empty
  std::string password;                // omitted when empty; a secret, overwritten when the record goes
  std::vector<int64_t> pcr_selection;  // omitted when empty

  TPMConfig() = default;
  TPMConfig(const TPMConfig&) = default;
  TPMConfig(TPMConfig&&) = default;
  TPMConfig& operator=(const TPMConfig&) = default;
  TPMConfig& operator=(TPMConfig&&) = default;
  ~TPMConfig() { explicit_bzero(password.data(), password.size()); }
};

struct Settings {
  ServerConfig server;
  TimeoutConfig timeouts;
  RateLimitConfig rate_limiting;
  EncryptionConfig encryption;
  SessionRekeyConfig session_rekey;
  Argon2Config argon2;
  WuzoConfig wuzo;
  BashConfig bash;
  AuditConfig audit;
  UIConfig ui;
  KVR42Config kvr42;
  AuthConfig auth;
  TPMConfig tpm;
  bool debug = false;  // omitted when false; start-up replaces it with the command-line option

  // Rejects an idle timeout of 0 or above 60 minutes and an argon2.memory_kb below 65536 (logging a
  // warning for an idle timeout above 15), then fills in the kvr42 and auth values that are below 1
  // when their section is enabled. Then the accounts: an auth.accounts entry whose index is not
  // 1 to 999 in plain decimal or whose account the password database does not know, a
  // default_account it does not know or that has user id 0, and a wuzo.trusted_path element that is
  // not an absolute directory are rejected, each error naming the entry.
  Status Validate();
  // Validates, then replaces the file at path atomically through path + ".tmp" (mode 0600, directory
  // 0700). An existing file is first copied to path + ".YYYYMMDD-HHMMSS.backup". On failure the file at
  // path is left as it was.
  Status Save(const std::string& path);
  // Writes this record to path (mode 0600), creating missing directories with mode 0700.
  Status Backup(const std::string& path) const;
  // "Settings{Server: :2222, Protocol: ..., Padding: 1024, IdleTimeout: 15, KVR42: false, ...}".
  std::string String() const;
  // The record in the file format.
  std::string Marshal() const;

  bool IsClientAllowed(int64_t user_index) const { return auth.IsClientAllowed(user_index); }
};

// Reads the settings file. A missing file is not an error: the defaults are written to path (when that
// works) and returned. A file with permission bits other than 0600 is repaired and reported. Errors:
// "read settings: ...", "parse settings: ...", "invalid settings: ...". An empty wuzo or bash
// allowed_commands list is replaced (in the record only) by the default command list.
// first_account, when given, is used on a missing file only: the defaults written map user 1 to that
// account, and an account the password database does not know fails the load with nothing written.
Result<Settings> LoadSettings(const std::string& path, std::string_view first_account = {});

// Parses the text of a settings file under the reading rules above, without validating or filling in.
Result<Settings> ParseSettings(std::string_view text);
// Only the "tpm" section of a settings file's text, read by the same table; the other sections are
// neither read nor checked. None when the section is missing or null. The JSON copies of its texts are
// overwritten after reading.
Result<std::optional<TPMConfig>> ParseTpmSection(std::string_view text);

// A new record holding every default.
Settings generateDefaults();

// The 33 commands allowed by default in both shells.
const std::vector<std::string>& DefaultAllowedCommands();

}  // namespace nurv::config
