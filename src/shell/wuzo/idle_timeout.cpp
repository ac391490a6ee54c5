/*
 * Builds the messages for the idle warning and for the end of an idle session; a configured text
 * replaces a built-in one whole, without any duration being put into it.
 */
#include "shell/wuzo/idle_timeout.h"

#include <fmt/format.h>

#include "base/duration.h"

namespace nurv::shell::wuzo {

std::string ShortDuration(std::chrono::nanoseconds d) {
  // Fractions of a second are cut off and hours are not split out: 90.9 s gives "1m 30s", 45 s "0m
  // 45s" and 3600 s "60m".
  long long total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  long long m = total / 60, s = total % 60;
  if (s == 0) return fmt::format("{}m", m);
  return fmt::format("{}m {}s", m, s);
}

long long WarningSeconds(std::chrono::nanoseconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(period).count();
}

std::string WarningText(std::string_view configured, std::chrono::nanoseconds idle,
                        std::chrono::nanoseconds period) {
  if (!configured.empty()) return std::string(configured);
  return fmt::format("⚠️  Session idle for {}. Session will terminate in {} seconds if no activity.",
                     ShortDuration(idle), WarningSeconds(period));
}

std::string TerminationText(std::string_view configured, std::chrono::nanoseconds idle,
                            std::chrono::nanoseconds period) {
  if (!configured.empty()) return std::string(configured);
  return fmt::format("❌ Session terminated due to inactivity ({} idle timeout + {} second grace period)",
                     FormatDuration(idle), WarningSeconds(period));
}

}  // namespace nurv::shell::wuzo
