// The tamper-evident audit logger. Every record is one JSON line (see record.h) that carries the hash of
// the record before it; the line goes to the chain file "audit.chain" and to the log file, and a keyed
// hash of it (under the integrity key ".hmac_key") to "audit.integrity". Records can be forwarded to a
// syslog server. One Logger serves the whole process; every operation is safe from any task, and the
// logger's mutex serialises whole records, so all files see the records in the same order.
//
// Once built, the logger never fails its callers: write, encode and flush failures are reported on
// standard error and the caller continues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audit/locked_buffer.h"
#include "audit/record.h"
#include "audit/syslog.h"
#include "base/error.h"

namespace nurv::audit {

// The one operation through which the knock verifier reports attempts.
class KnockLogger {
 public:
  virtual ~KnockLogger() = default;
  virtual void LogKnockAttempt(const std::string& ip, bool success, const std::string& reason) = 0;
};

using Fields = std::map<std::string, std::string>;

// Knobs for tests; the defaults are the production behaviour.
struct LoggerOptions {
  // How often the retention task runs (the first time one interval after start).
  std::chrono::milliseconds retention_interval = std::chrono::hours(24);
  // Bounds on connecting to and writing to the syslog server, so that an unreachable server cannot
  // hold the logger's lock (and with it every knock and login) for long.
  std::chrono::milliseconds syslog_dial_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds syslog_write_timeout = std::chrono::seconds(5);
  // Receives the texts otherwise written to standard error ("Chain log write failed: ...\n").
  std::function<void(std::string_view)> error_sink;
};

class Logger : public KnockLogger {
 public:
  // Opens (creating as needed) the log directory (mode 0755), the log file (mode from the octal text
  // `permissions`; text that is not octal gives no permission bits), "audit.chain" and
  // "audit.integrity" (0600), loads or creates the integrity key, connects to the syslog server when
  // `syslog_server` is not empty ("tcp://host:port" or "host:port" for UDP), continues the chain from
  // the last line of "audit.chain" and starts the retention task.
  static Result<std::unique_ptr<Logger>> New(const std::string& log_dir, const std::string& log_filename,
                                             const std::string& permissions, int retention_days,
                                             const std::string& syslog_server, LoggerOptions options = {});
  ~Logger() override;  // Close()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Event type "KNOCK": fields ip, success, reason; severity INFO on success, else ERROR.
  void LogKnockAttempt(const std::string& ip, bool success, const std::string& reason) override;
  // Event type "AUTH": fields ip, username, success, reason; severity INFO on success, else ERROR.
  void LogAuthAttempt(const std::string& ip, const std::string& username, bool success,
                      const std::string& reason);
  // Sets the current session identifier, then writes "SESSION_START" (ip, username, sessionID).
  void LogSessionStart(const std::string& ip, const std::string& username, const std::string& session_id);
  // Writes "SESSION_END" (ip, username, sessionID, duration "12.5s", bytes_in, bytes_out), then clears
  // the current session identifier.
  void LogSessionEnd(const std::string& ip, const std::string& username, const std::string& session_id,
                     std::chrono::nanoseconds duration, int64_t bytes_in, int64_t bytes_out);

  // Writes one record of any type; the operations above and below are built on it.
  void LogEvent(const std::string& event_type, const std::string& severity, const Fields& fields);
  // SYSTEM/INFO: event SERVER_INIT, message "Server initialized (stateless KVR-42 mode)", details
  // "index=%d, fingerprint=%s".
  void LogServerInit(int64_t server_index, const std::string& fingerprint);
  // SYSTEM/INFO: event SERVER_SHUTDOWN, message "Server stopped", details "graceful shutdown".
  void LogServerShutdown();
  // SECURITY/WARNING: event KEY_INTEGRITY_CHECK with details "Passed", or, with an error,
  // KEY_CORRUPTION_DETECTED with details "Identity key may be corrupted: <error>".
  void LogKeyIntegrity(const Error* failure);

  void SetSessionID(const std::string& id);

  // Moves the log file and the chain file aside (to "<path>.YYYY-MM-DD") when they were last modified
  // more than the retention period ago; the new chain file starts a new chain. Runs on the retention
  // task; public for tests.
  void RotateOldLogs();

  // Wipes the key, stops the retention task and closes the syslog connection and the three files.
  // Returns the log file's close result. Later records are dropped with a message on standard error.
  Status Close();

  // For tests and tools.
  std::string LastHash() const;
  std::string TraceID() const { return trace_id_; }
  std::string LogPath() const { return path_; }
  bool SyslogEnabled() const;

 private:
  Logger() = default;
  void WriteRecordLocked(const std::string& event_type, const std::string& severity, const Fields& fields);
  void ForwardLocked(const ChainedLogEntry& record);
  void ReportError(std::string_view text) const;
  void RetentionLoop(std::stop_token st);

  mutable std::mutex mu_;
  int file_ = -1;  // the log file
  std::string path_;
  std::string dir_;
  LockedBuffer hmac_key_;
  int integrity_ = -1;
  int chain_ = -1;
  std::string chain_path_;
  std::string trace_id_;
  std::string session_id_;
  int retention_days_ = 0;
  SyslogConfig syslog_;
  std::string last_hash_ = "0";
  LoggerOptions options_;

  std::mutex close_mu_;  // serialises Close() calls (joining the retention task)
  std::mutex retention_mu_;
  std::condition_variable_any retention_cv_;
  std::jthread retention_;
};

// loadLastHash: the "hash" of the last line of a chain file; "0" for a missing or empty file or a last
// line that does not decode. Other read errors are returned.
Result<std::string> LoadLastHash(const std::string& chain_path);

}  // namespace nurv::audit
