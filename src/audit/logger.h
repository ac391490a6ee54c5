// The tamper-evident audit logger. Every record is one JSON line (see record.h) that carries the hash of
// the record before it; the line goes to the chain file "audit.chain" and to the log file, and a keyed
// hash of it (under the integrity key ".hmac_key") to "audit.integrity". Records can be forwarded to a
// syslog server. One Logger serves the whole process; every operation is safe from any task.
//
// Records are taken in the order the calls arrive and written by the logger's own task, which commits
// them in groups (journal.h): a caller never waits for a disk or a syslog server, and a crash loses at
// most records that Flush has not yet reported durable, never the chain's shape. Once built, the logger
// never fails its callers: write, encode and flush failures are reported on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/journal.h"
#include "audit/record.h"
#include "audit/syslog.h"
#include "base/error.h"
#include "crypto/locked_region.h"
#include "net/timer_queue.h"

namespace nurv::audit {

using Fields = std::map<std::string, std::string>;

// Knobs for tests; the defaults are the production behaviour.
struct LoggerOptions {
  // How often the retention check runs (the first time one interval after start), and on which timer
  // queue (null: the process's shared one). The check only queues a rotation for the writer task.
  std::chrono::milliseconds retention_interval = std::chrono::hours(24);
  net::TimerQueue* timers = nullptr;
  // Bounds on connecting to and writing to the syslog server, so that an unreachable server cannot
  // hold the logger's lock (and with it every knock and login) for long.
  std::chrono::milliseconds syslog_dial_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds syslog_write_timeout = std::chrono::seconds(5);
  // Messages waiting for the syslog server; beyond this they are dropped and counted.
  size_t syslog_queue = 1024;
  // The pending journal is emptied (after the files are flushed) once it holds this many bytes.
  size_t checkpoint_bytes = 1 << 20;
  // Records waiting for the writer task; a caller waits only when this many are queued (a disk that
  // has stopped), so that memory stays bounded and no record is lost.
  size_t max_queued = 1 << 16;
  // Crash simulation for tests: called by the writer task before each file append of a batch with the
  // file's path; returning false stops the task there, as a kill would.
  std::function<bool(const std::string&)> before_file_append;
  // Receives the texts otherwise written to standard error ("Chain log write failed: ...\n").
  std::function<void(std::string_view)> error_sink;
  // Changes a file's permission bits (file::Chmod when empty); tests stand in a file system that refuses
  // or ignores chmod, as some mounted file systems do.
  std::function<Status(const std::string& path, mode_t mode)> chmod;
};

class Logger {
 public:
  // Opens (creating as needed) the log directory (mode 0755), the log file (mode from the octal text
  // `permissions`; text that is not octal gives no permission bits), "audit.chain" and
  // "audit.integrity" (0600), loads or creates the integrity key, connects to the syslog server when
  // `syslog_server` is not empty ("tcp://host:port" or "host:port" for UDP), continues the chain from
  // the last line of "audit.chain" and starts the retention check.
  static Result<std::unique_ptr<Logger>> New(const std::string& log_dir, const std::string& log_filename,
                                             const std::string& permissions, int retention_days,
                                             const std::string& syslog_server, LoggerOptions options = {});
  ~Logger();  // Close()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Event type "KNOCK": fields ip, success, reason; severity INFO on success, else ERROR.
  void LogKnockAttempt(const std::string& ip, bool success, const std::string& reason);
  // Event type "AUTH": fields ip, username, success, reason; severity INFO on success, else ERROR.
  void LogAuthAttempt(const std::string& ip, const std::string& username, bool success,
                      const std::string& reason);
  // "SESSION_START" (ip, username, sessionID, and key_agreement: "x25519-mlkem1024" or "static", left
  // out when empty). Each session's records carry that session's identifier (never another session's:
  // sessions overlap).
  // With a command (a session that runs one instead of an interactive shell) the record carries it in
  // "command". The local account the session runs as is in "account" (left out when empty).
  void LogSessionStart(const std::string& ip, const std::string& username, const std::string& session_id,
                       const std::string& key_agreement = "",
                       const std::optional<std::string>& command = std::nullopt,
                       const std::string& account = "");
  // "SESSION_END" (ip, username, sessionID, duration "12.5s", bytes_in, bytes_out).
  void LogSessionEnd(const std::string& ip, const std::string& username, const std::string& session_id,
                     std::chrono::nanoseconds duration, int64_t bytes_in, int64_t bytes_out);

  // Writes one record of any type; the operations above and below are built on it. Client-given text
  // in fields should be capped (CapText) by the caller.
  void LogEvent(const std::string& event_type, const std::string& severity, const Fields& fields,
                const std::string& session_id = "");
  // SYSTEM/INFO: event SERVER_INIT, message "Server initialized (stateless KVR-42 mode)", details
  // "index=%d, fingerprint=%s".
  void LogServerInit(int64_t server_index, const std::string& fingerprint);
  // SYSTEM/INFO: event SERVER_SHUTDOWN, message "Server stopped", details "graceful shutdown".
  void LogServerShutdown();
  // SECURITY/WARNING: event KEY_INTEGRITY_CHECK with details "Passed", or, with an error,
  // KEY_CORRUPTION_DETECTED with details "Identity key may be corrupted: <error>".
  void LogKeyIntegrity(const Error* failure);

  // Waits until every record taken so far is on stable storage (or was reported as failed).
  void Flush();

  // Moves the log file and the chain file aside (to "<path>.YYYY-MM-DD") when they were last modified
  // more than the retention period ago; the new chain file starts a new chain, and waits until that is
  // done. The retention check queues the same work without waiting; public for tests.
  void RotateOldLogs();

  // Writes and flushes every record taken, then wipes the key, stops the retention check and closes the
  // syslog connection and the three files. Returns the log file's close result. Later records are
  // dropped with a message on standard error.
  Status Close();

  // For tests and tools. LastHash flushes first.
  std::string LastHash();
  std::string TraceID() const { return trace_id_; }
  std::string LogPath() const { return path_; }
  bool SyslogEnabled() const;
  // Syslog messages dropped because the queue was full (or the logger closed before they were sent).
  uint64_t SyslogDropped() const;

 private:
  // A record as a caller hands it over; the writer task chains, hashes and writes it.
  struct Queued {
    LogEntry entry;
    bool rotate = false;  // not a record: rotate the files at this point of the sequence
  };

  Logger() = default;
  // The parts of New: the directory and the three files (with the directory lock), the HMAC key (made
  // or read, in locked memory), and the syslog forwarder when one is configured.
  Status OpenFiles(const std::string& log_dir, const std::string& log_filename,
                   const std::string& permissions);
  Status LoadOrCreateKey(const std::string& key_path);
  void ConnectSyslog(const std::string& syslog_server);
  // Replays a journal left by an earlier run and cuts torn tails; returns what was repaired.
  Result<std::vector<std::string>> Recover();
  void Enqueue(Queued q);
  void WriterLoop(std::stop_token st);
  void WriteBatch(std::deque<Queued>& batch);
  void WriteFiles(std::string_view lines, std::string_view integrity_lines);
  void Checkpoint();
  void RotateNow();
  void ReportError(std::string_view text) const;
  // The retention check, on the timer queue: the rotation goes to the writer task.
  void QueueRotation();

  // Owned by the writer task once New has returned (by New before).
  AuditFile log_, chain_, integrity_;
  PendingJournal journal_;
  int dir_lock_ = -1;                              // held for the logger's life
  std::string journal_lines_, journal_integrity_;  // the journal's records, to rewrite the files from
  bool files_behind_ = false;                      // a file append failed: the files lag the journal
  bool crashed_ = false;                           // LoggerOptions::before_file_append stopped the task
  std::string last_hash_ = "0";
  crypto::LockedRegion hmac_key_;
  std::unique_ptr<SyslogForwarder> syslog_;
  bool syslog_enabled_ = false;  // constant after New

  std::string path_;
  std::string dir_;
  std::string trace_id_;
  int retention_days_ = 0;
  LoggerOptions options_;

  mutable std::mutex mu_;  // guards the queue and the counters below
  std::condition_variable work_cv_, done_cv_;
  std::deque<Queued> queue_;
  uint64_t taken_ = 0;                // records (and rotations) queued so far
  uint64_t written_ = 0;              // of those, handled by the writer
  std::string published_hash_ = "0";  // last_hash_ as of written_
  bool closing_ = false;              // no more records are taken
  bool stopped_ = false;              // the writer task has ended
  std::jthread writer_;               // stopped and joined by Close()

  std::mutex close_mu_;  // serialises Close() calls (joining the tasks)
  net::TimerQueue* timers_ = nullptr;      // the retention check's queue; constant after New
  net::TimerQueue::Id retention_ = 0;      // the check's timer; 0 once Close() cancelled it
};

// loadLastHash: the "hash" of the last line of a chain file; "0" for a missing or empty file or a last
// line that does not decode. Other read errors are returned.
Result<std::string> LoadLastHash(const std::string& chain_path);

}  // namespace nurv::audit
