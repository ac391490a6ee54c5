// The settings file's layout, written once: for each section its key, its type name in error texts and
// its member table (base/json_record.h), and for each member its key, the record member and its default. Reading
// (ParseSettings), writing (Settings::Marshal) and the defaults (generateDefaults) all walk these
// tables, so the order of the table is the order of the file and a key cannot drift between them.
//
// Internal to config/: only the settings files include it.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_record.h"
#include "config/settings.h"

namespace nurv::config::fields {

using json::Presence;

// One member of a section: the record member's key, presence and default.
template <typename S, typename T>
struct Field : json::Field<S, T> {
  T default_value;
};

template <typename S, typename T>
Field<S, T> F(std::string_view key, T S::*member, std::type_identity_t<T> default_value,
              Presence presence = Presence::kAlways) {
  return {{key, member, presence, json::Secrecy::kPlain}, std::move(default_value)};
}

// One section: the object under key, read into Settings::*member; type names it in error texts.
template <typename S, typename... Fs>
struct Section {
  std::string_view key;
  std::string_view type;
  S Settings::*member;
  std::tuple<Fs...> fields;
};

// Nothing here ties the fields to S: a row naming an unrelated record's member fails to compile
// only where a walker applies it to an S.
template <typename S, typename... Fs>
Section<S, Fs...> MakeSection(std::string_view key, std::string_view type, S Settings::*member,
                              Fs... fields) {
  return {key, type, member, std::tuple<Fs...>(std::move(fields)...)};
}

using enum Presence;

// One table per section, in file order; each member with its default, one member a line.
// clang-format off
inline auto ServerSection() {
  // The default of 15 idle minutes is the highest value Validate accepts without logging a
  // warning: 16 to 60 pass with one, while 0 and 61 fail.
  return MakeSection("server", "settings.ServerConfig", &Settings::server,
                     F("ssh_port", &ServerConfig::ssh_port, ":2222"),
                     F("knock_port", &ServerConfig::knock_port, ":2020"),
                     F("tcp_keepalive_seconds", &ServerConfig::tcp_keepalive_seconds, 30),
                     F("universal_sync_delay_ms", &ServerConfig::universal_sync_delay_ms, 300),
                     F("session_timeout_hours", &ServerConfig::session_timeout_hours, 8),
                     F("idle_timeout_minutes", &ServerConfig::idle_timeout_minutes, 15),
                     F("heartbeat_interval_seconds", &ServerConfig::heartbeat_interval_seconds, 30),
                     F("heartbeat_enabled", &ServerConfig::heartbeat_enabled, true),
                     F("callback_address", &ServerConfig::callback_address, "", kOmitEmpty),
                     F("auth_callback_port", &ServerConfig::auth_callback_port, 8080));
}

// Seconds throughout, while the server section's idle timeout is in minutes: with the defaults, a
// 60-second lead before 15 minutes puts the idle warning at 840 seconds.
inline auto TimeoutsSection() {
  return MakeSection("timeouts", "settings.TimeoutConfig", &Settings::timeouts,
                     F("knock_authorization_window_seconds",
                       &TimeoutConfig::knock_authorization_window_seconds, 90),
                     F("knock_read_deadline_seconds", &TimeoutConfig::knock_read_deadline_seconds, 5),
                     F("padding_negotiation_seconds", &TimeoutConfig::padding_negotiation_seconds, 2),
                     F("warning_period_seconds", &TimeoutConfig::warning_period_seconds, 60),
                     F("auth_timeout_seconds", &TimeoutConfig::auth_timeout_seconds, 30),
                     F("browser_auth_timeout_seconds", &TimeoutConfig::browser_auth_timeout_seconds, 300));
}

inline auto RateLimitingSection() {
  return MakeSection("rate_limiting", "settings.RateLimitConfig", &Settings::rate_limiting,
                     F("knock_max_attempts_per_minute", &RateLimitConfig::knock_max_attempts_per_minute, 3),
                     F("knock_lockout_base_seconds", &RateLimitConfig::knock_lockout_base_seconds, 30),
                     F("knock_lockout_max_seconds", &RateLimitConfig::knock_lockout_max_seconds, 300),
                     F("auth_ip_lockout_threshold", &RateLimitConfig::auth_ip_lockout_threshold, 5),
                     F("auth_user_lockout_threshold", &RateLimitConfig::auth_user_lockout_threshold, 10),
                     F("auth_ip_lockout_base_seconds", &RateLimitConfig::auth_ip_lockout_base_seconds, 30),
                     F("auth_user_lockout_base_seconds",
                       &RateLimitConfig::auth_user_lockout_base_seconds, 300),
                     F("auth_user_lockout_escalated_seconds",
                       &RateLimitConfig::auth_user_lockout_escalated_seconds, 1800),
                     F("auth_constant_time_delay_ms", &RateLimitConfig::auth_constant_time_delay_ms, 100),
                     F("max_preauth_connections_per_address",
                       &RateLimitConfig::max_preauth_connections_per_address, 16));
}

// Every row is kAlways, so padding_enforced is written as false rather than left out.
inline auto EncryptionSection() {
  return MakeSection("encryption", "settings.EncryptionConfig", &Settings::encryption,
                     F("padding_enabled", &EncryptionConfig::padding_enabled, true),
                     F("padding_size_bytes", &EncryptionConfig::padding_size_bytes, 1024),
                     F("padding_enforced", &EncryptionConfig::padding_enforced, false),
                     F("protocol_version", &EncryptionConfig::protocol_version, "NURV/2.0-PQ-HYBRID"));
}

inline auto SessionRekeySection() {
  return MakeSection("session_rekey", "settings.SessionRekeyConfig", &Settings::session_rekey,
                     F("enabled", &SessionRekeyConfig::enabled, true),
                     F("bytes_threshold", &SessionRekeyConfig::bytes_threshold, 1073741824),
                     F("messages_threshold", &SessionRekeyConfig::messages_threshold, 100000),
                     F("time_threshold_seconds", &SessionRekeyConfig::time_threshold_seconds, 3600));
}

// memory_kb must stay at or above the 65536 that Validate demands; 262144 is four times that. With
// a lower default, Save would reject the generated record and a first start would run without
// writing its file.
inline auto Argon2Section() {
  return MakeSection("argon2", "settings.Argon2Config", &Settings::argon2,
                     F("time_cost", &Argon2Config::time_cost, 8),
                     F("memory_kb", &Argon2Config::memory_kb, 262144),
                     F("parallelism", &Argon2Config::parallelism, 4),
                     F("output_length", &Argon2Config::output_length, 64));
}

inline auto WuzoSection() {
  return MakeSection("wuzo", "settings.WuzoConfig", &Settings::wuzo,
                     F("history_dir", &WuzoConfig::history_dir, "history"),
                     F("history_max_entries", &WuzoConfig::history_max_entries, 1000),
                     F("history_permissions", &WuzoConfig::history_permissions, "0600"),
                     F("theme_file", &WuzoConfig::theme_file, "~/.wuzo_theme.json"),
                     F("live_clock_interval_seconds", &WuzoConfig::live_clock_interval_seconds, 1),
                     F("allowed_commands", &WuzoConfig::allowed_commands, DefaultAllowedCommands()),
                     F("help_file", &WuzoConfig::help_file, "config/nurv-server/help.json"),
                     F("trusted_path", &WuzoConfig::trusted_path, "", kOmitEmpty));
}

// Each doubled backslash in prompt_format is a C++ escape and stores a single one. As with the
// wuzo list, an empty allowed_commands is refilled on loading.
inline auto BashSection() {
  return MakeSection("bash", "settings.BashConfig", &Settings::bash,
                     F("temp_rcfile_prefix", &BashConfig::temp_rcfile_prefix, "bashrc-"),
                     F("term", &BashConfig::term, "xterm-256color"),
                     F("prompt_format", &BashConfig::prompt_format, "[\\u@$SHORT_HOST \\W]\\$ "),
                     F("bash_welcome_header", &BashConfig::bash_welcome_header,
                       "Post-Quantum Hybrid SSH Server"),
                     F("allowed_commands", &BashConfig::allowed_commands, DefaultAllowedCommands()));
}

inline auto AuditSection() {
  return MakeSection("audit", "settings.AuditConfig", &Settings::audit,
                     F("log_dir", &AuditConfig::log_dir, "./log/nurv"),
                     F("log_filename", &AuditConfig::log_filename, "audit.log"),
                     F("log_permissions", &AuditConfig::log_permissions, "0600"),
                     F("retention_days", &AuditConfig::retention_days, 365),
                     F("syslog_server", &AuditConfig::syslog_server, "", kOmitEmpty));
}

// timeout_warning states 60 seconds as fixed text, matching the warning_period_seconds default in
// TimeoutsSection. Nothing in the tables links the two, so change them together.
inline auto UiSection() {
  return MakeSection("ui", "settings.UIConfig", &Settings::ui,
                     F("timeout_warning", &UIConfig::timeout_warning,
                       "\u26A0\uFE0F  Session will terminate in 60 seconds due to inactivity. "
                       "Press any key to continue."),
                     F("session_terminated", &UIConfig::session_terminated,
                       "\U0001F512 Session terminated due to inactivity"),
                     F("bash_welcome_header", &UIConfig::bash_welcome_header,
                       "Post-Quantum Hybrid SSH Server"));
}

// The defaults 10 and 3 repeat what Validate fills in for an enabled section; keep both places
// equal. address has a non-empty default yet is kOmitEmpty: once cleared, its key is left out and
// reads back as empty, not as localhost:9990.
inline auto Kvr42Section() {
  return MakeSection("kvr42", "settings.KVR42Config", &Settings::kvr42,
                     F("enabled", &KVR42Config::enabled, false),
                     F("address", &KVR42Config::address, "localhost:9990", kOmitEmpty),
                     F("api_key", &KVR42Config::api_key, "", kOmitEmpty),
                     F("timeout_seconds", &KVR42Config::timeout_seconds, 10),
                     F("retry_count", &KVR42Config::retry_count, 3));
}

inline auto AuthSection() {
  return MakeSection("auth", "settings.AuthConfig", &Settings::auth,
                     F("browser_auth_enabled", &AuthConfig::browser_auth_enabled, true),
                     F("default_auth_method", &AuthConfig::default_auth_method, "both"),
                     F("allowed_auth_methods", &AuthConfig::allowed_auth_methods, {"knock", "browser"}),
                     F("max_auth_attempts", &AuthConfig::max_auth_attempts, 3),
                     F("auth_backoff_base_seconds", &AuthConfig::auth_backoff_base_seconds, 2),
                     F("session_pepper_timeout", &AuthConfig::session_pepper_timeout, 3600),
                     F("allow_clients", &AuthConfig::allow_clients, {}),
                     F("accounts", &AuthConfig::accounts, {}, kOmitEmpty),
                     F("default_account", &AuthConfig::default_account, "", kOmitEmpty));
}

// {7} is a list holding the single number 7, not seven elements, because brace initialisation
// prefers the initializer_list constructor. An emptied list is left out of the file and reads back
// empty, without the 7.
inline auto TpmSection() {
  return MakeSection("tpm", "settings.TPMConfig", &Settings::tpm,
                     F("enabled", &TPMConfig::enabled, false),
                     F("device_path", &TPMConfig::device_path, "/dev/tpmrm0", kOmitEmpty),
                     F("password", &TPMConfig::password, "", kOmitEmpty),
                     F("pcr_selection", &TPMConfig::pcr_selection, {7}, kOmitEmpty));
}
// clang-format on

// Every section in file order.
inline const auto& Sections() {
  // The section functions return auto, so they must be defined above this point. The tuple is
  // built once, on the first call. A new section takes part in reading, writing and defaults only
  // when it is listed here.
  static const auto kSections =
      std::make_tuple(ServerSection(), TimeoutsSection(), RateLimitingSection(), EncryptionSection(),
                      SessionRekeySection(), Argon2Section(), WuzoSection(), BashSection(), AuditSection(),
                      UiSection(), Kvr42Section(), AuthSection(), TpmSection());
  return kSections;
}

// The members of the top level, after the sections.
inline const auto& TopLevel() {
  // A one-field tuple whose record is Settings itself, so the same field walkers handle it.
  static const auto kTop = std::make_tuple(F("debug", &Settings::debug, false, kOmitEmpty));
  return kTop;
}

// Calls fn(section) for each section in file order.
template <typename Fn>
void ForEachSection(Fn&& fn) {
  // The comma fold runs left to right, which gives the file its order. Sections differ in type, so
  // fn must be generic. There is no early exit: a caller that stops on failure, as ParseSettings
  // does, has to test its own status inside fn.
  std::apply([&](const auto&... section) { (fn(section), ...); }, Sections());
}

using json::ForEachField;

}  // namespace nurv::config::fields
