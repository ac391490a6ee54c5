// Forwarding of audit records, in abbreviated form, to a syslog server over UDP or TCP.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace nurv::audit {

struct SyslogConfig {
  bool enabled = false;
  std::string protocol;  // network name: "udp", "tcp" (also "udp4", "tcp6", ...)
  std::string address;   // host:port
  std::unique_ptr<net::Conn> conn;
};

// "tcp://host:514" gives ("tcp", "host:514"); text without "://" gives ("udp", text).
SyslogConfig ParseSyslogServer(std::string_view server);

// "<pri>Mon D hh:mm:ss host nurv[pid]: EVENT hash=xxxxxxxx prev=yyyyyyyy\n" with the priority <3> for
// ERROR, <4> for WARNING and <6> otherwise, and the first 8 characters of each hash.
std::string FormatSyslogMessage(std::string_view severity, std::chrono::system_clock::time_point now,
                                std::string_view hostname, int pid, std::string_view event_type,
                                std::string_view hash, std::string_view prev_hash);

// The host name, read once per process ("localhost" when it cannot be read).
const std::string& Hostname();

}  // namespace nurv::audit
