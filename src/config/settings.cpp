// Validation and the one-line summary of a settings record. The rest of the settings code is split by
// concern: the field table (settings_fields.h), reading (settings_reader.cpp), writing
// (settings_writer.cpp), defaults (settings_defaults.cpp), the file (settings_file.cpp) and the allow
// list (client_allow_list.cpp).
#include "config/settings.h"

#include <fmt/format.h>

#include "base/log.h"

namespace nurv::config {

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

std::string Settings::String() const {
  return fmt::format(
      "Settings{{Server: {}, Protocol: {}, Padding: {}, IdleTimeout: {}, KVR42: {}, BrowserAuth: {}, TPM: "
      "{}, "
      "Debug: {}}}",
      server.ssh_port, encryption.protocol_version, encryption.padding_size_bytes,
      server.idle_timeout_minutes, kvr42.enabled, auth.browser_auth_enabled, tpm.enabled, debug);
}

}  // namespace nurv::config
