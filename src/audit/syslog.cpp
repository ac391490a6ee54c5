#include "audit/syslog.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

namespace nurv::audit {

SyslogConfig ParseSyslogServer(std::string_view server) {
  SyslogConfig c;
  c.enabled = true;
  size_t sep = server.find("://");
  if (sep != std::string_view::npos) {
    c.protocol = std::string(server.substr(0, sep));
    c.address = std::string(server.substr(sep + 3));
  } else {
    c.protocol = "udp";
    c.address = std::string(server);
  }
  return c;
}

std::string FormatSyslogMessage(std::string_view severity, std::chrono::system_clock::time_point now,
                                std::string_view hostname, int pid, std::string_view event_type,
                                std::string_view hash, std::string_view prev_hash) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* pri = severity == "ERROR" ? "<3>" : severity == "WARNING" ? "<4>" : "<6>";
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  localtime_r(&t, &local);
  std::string stamp = fmt::format("{} {} {:02d}:{:02d}:{:02d}", kMonths[local.tm_mon % 12], local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec);
  return fmt::format("{}{} {} nurv[{}]: {} hash={} prev={}\n", pri, stamp, hostname, pid, event_type,
                     hash.substr(0, 8), prev_hash.substr(0, 8));
}

const std::string& Hostname() {
  static const std::string name = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return std::string("localhost");
    return std::string(buf);
  }();
  return name;
}

}  // namespace nurv::audit
