// Forwarding of audit records, in abbreviated form, to a syslog server over UDP or TCP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// Sends messages to the syslog server from a task of its own, so that a collector that stalls or has
// gone away costs the audit log nothing: messages wait in a bounded queue, and when it is full new ones
// are dropped and counted. The first drop of a run is reported at once, and the count when forwarding
// catches up again (and at Close). A write that fails is reported and the connection made again.
class SyslogForwarder {
 public:
  using Reporter = std::function<void(std::string_view)>;
  SyslogForwarder(SyslogConfig config, size_t capacity, std::chrono::milliseconds dial_timeout,
                  std::chrono::milliseconds write_timeout, Reporter report);
  ~SyslogForwarder();  // Close()
  SyslogForwarder(const SyslogForwarder&) = delete;
  SyslogForwarder& operator=(const SyslogForwarder&) = delete;

  // Queues one message; never blocks.
  void Send(std::string message);
  // Waits until every queued message has been written (or dropped); for tests.
  void Drain();
  // Stops the task (a message in the middle of its write deadline ends it first) and closes the
  // connection; messages still queued are dropped and counted.
  void Close();
  uint64_t Dropped() const;

 private:
  void Run(std::stop_token st);

  SyslogConfig config_;  // config_.conn is used by the task only
  size_t capacity_;
  std::chrono::milliseconds dial_timeout_, write_timeout_;
  Reporter report_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool closed_ = false;
  uint64_t dropped_ = 0;     // in all
  uint64_t unreported_ = 0;  // since the count was last reported
  std::jthread task_;
};

// The host name, read once per process ("localhost" when it cannot be read).
const std::string& Hostname();

}  // namespace nurv::audit
