// Validation and the one-line summary of a settings record. The rest of the settings code is split by
// concern: the field table (settings_fields.h), reading (settings_reader.cpp), writing
// (settings_writer.cpp), defaults (settings_defaults.cpp), the file (settings_file.cpp) and the allow
// list (client_allow_list.cpp).
#include "config/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/passwd.h"

namespace nurv::config {
namespace {

// A user index written the one way it is looked up: 1 to 999 in decimal, no sign, blank or leading zero.
bool IsIndexText(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status CheckAccounts(const AuthConfig& auth) {
  for (const auto& [index, name] : auth.accounts) {
    if (!IsIndexText(index))
      return Fail(fmt::format("auth.accounts: \"{}\" is not a user index (1 to 999)", index));
    if (name.empty()) return Fail(fmt::format("auth.accounts: \"{}\" names no account", index));
    if (auto a = passwd::LookupAccount(name); !a)
      return Fail(fmt::format("auth.accounts: \"{}\": {}", index, a.error().Message()));
  }
  if (!auth.default_account.empty()) {
    auto a = passwd::LookupAccount(auth.default_account);
    if (!a) return Fail(fmt::format("auth.default_account: {}", a.error().Message()));
    if (a->IsRoot())
      return Fail(fmt::format(
          "auth.default_account: \"{}\" has user id 0; map user indexes to it by name in auth.accounts "
          "instead",
          auth.default_account));
  }
  return Ok();
}

Status CheckTrustedPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (dir.empty() || dir.front() != '/')
      return Fail(fmt::format("wuzo.trusted_path: \"{}\" is not an absolute directory", dir));
    start = end + 1;
  }
  return Ok();
}

}  // namespace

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
  if (auto st = CheckAccounts(auth); !st) return st;
  return CheckTrustedPath(wuzo.trusted_path);
}

std::string AuthConfig::AccountFor(int64_t user_index) const {
  const std::string key = std::to_string(user_index);
  for (const auto& [index, account] : accounts)
    if (index == key) return account;
  return DefaultAccount();
}

bool AuthConfig::HasAccountEntry(int64_t user_index) const {
  const std::string key = std::to_string(user_index);
  return std::any_of(accounts.begin(), accounts.end(), [&](const auto& e) { return e.first == key; });
}

std::string Settings::String() const {
  return fmt::format(
      "Settings{{Server: {}, Protocol: {}, Padding: {}, IdleTimeout: {}, KVR42: {}, BrowserAuth: {}, TPM: "
      "{}, "
      "Debug: {}}}",
      server.ssh_port, encryption.protocol_version, encryption.padding_size_bytes,
      server.idle_timeout_minutes, kvr42.enabled, auth.browser_auth_enabled, tpm.enabled, debug);
}

}  // namespace nurv::config
