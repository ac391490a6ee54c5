#include "audit/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"

namespace nurv::audit {
namespace {

// Go-style octal permission text: digits 0-7 only, at most 32 bits; anything else gives 0. Only the
// permission bits are used.
mode_t ParsePermissionText(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<mode_t>(v & 0777);
}

Result<mode_t> PermBits(const std::string& path) {
  auto m = file::Mode(path);
  if (!m) return m;
  return *m & 0777;
}

Result<int> OpenAppend(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return fd;
}

Status WriteFull(int fd, std::string_view data, const std::string& path) {
  if (fd < 0) return Fail("write " + path + ": file already closed", ErrorKind::kClosed);
  return file::WriteFd(fd, data, path);
}

Status Sync(int fd, const std::string& path) {
  if (fd < 0) return Fail("sync " + path + ": file already closed", ErrorKind::kClosed);
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync " + path, errno));
  return Ok();
}

std::string RandomHex(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return std::string(n * 2, '0');
  return HexEncode(b);
}

}  // namespace

Result<std::string> LoadLastHash(const std::string& chain_path) {
  int fd = ::open(chain_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string("0");
    return Fail(ErrnoError("open " + chain_path, errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + chain_path, e));
  }
  // Read backwards from the end in growing chunks until the last (trimmed) line is complete.
  off_t size = st.st_size;
  std::string tail;
  off_t chunk = 64 * 1024;
  for (;;) {
    off_t start = size > chunk ? size - chunk : 0;
    tail.assign(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return Fail(ErrnoError("read " + chain_path, e));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
    size_t end = tail.find_last_not_of(" \t\r\n\v\f");
    if (end == std::string::npos) {
      if (start == 0) {
        ::close(fd);
        return std::string("0");
      }
    } else {
      size_t nl = tail.rfind('\n', end);
      if (nl != std::string::npos || start == 0) {
        size_t begin = nl == std::string::npos ? tail.find_first_not_of(" \t\r\n\v\f") : nl + 1;
        ::close(fd);
        auto r = DecodeRecord(std::string_view(tail).substr(begin, end + 1 - begin));
        if (!r) return std::string("0");
        return r->hash;
      }
    }
    chunk *= 4;
  }
}

Result<std::unique_ptr<Logger>> Logger::New(const std::string& log_dir, const std::string& log_filename,
                                            const std::string& permissions, int retention_days,
                                            const std::string& syslog_server, LoggerOptions options) {
  std::unique_ptr<Logger> l(new Logger());
  l->options_ = std::move(options);
  l->dir_ = log_dir;
  l->retention_days_ = retention_days;

  // 1. The directory.
  if (auto st = file::MakeDirs(log_dir, 0755); !st)
    return Wrap("failed to create log directory " + log_dir, st.error());

  // 2. The three files (closed again by the destructor if a later step fails).
  l->path_ = file::Join(log_dir, log_filename);
  auto f = OpenAppend(l->path_, ParsePermissionText(permissions));
  if (!f) return Wrap("failed to open audit log " + l->path_, f.error());
  l->file_ = *f;
  auto integ = OpenAppend(file::Join(log_dir, "audit.integrity"), 0600);
  if (!integ) return Wrap("failed to open integrity log", integ.error());
  l->integrity_ = *integ;
  l->chain_path_ = file::Join(log_dir, "audit.chain");
  auto chain = OpenAppend(l->chain_path_, 0600);
  if (!chain) return Wrap("failed to open chain log", chain.error());
  l->chain_ = *chain;

  // 3. A fresh random key, in locked memory from the start.
  auto fresh = LockedBuffer::Allocate(32);
  if (!fresh) return Wrap("FATAL: Failed to mlock HMAC key", fresh.error());
  if (RAND_bytes(fresh->data(), 32) != 1)
    return Fail(Error("failed to generate HMAC key: random source failed"));

  // 4. Create the key file, or use the one that is there.
  const std::string key_path = file::Join(log_dir, ".hmac_key");
  int kfd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (kfd >= 0) {
    auto st = WriteFull(kfd, AsText(fresh->bytes()), key_path);
    if (st && ::fsync(kfd) != 0) st = Fail(ErrnoError("sync " + key_path, errno));
    if (!st) {
      ::close(kfd);
      ::unlink(key_path.c_str());
      return Wrap("failed to write HMAC key", st.error());  // `fresh` is wiped on the way out
    }
    ::close(kfd);
    if (auto c = file::Chmod(key_path, 0600); !c)
      log::Printf("⚠️  Warning: Failed to enforce 0600 on HMAC key: %v", c.error().Message());
    auto mode = PermBits(key_path);
    log::Printf("✅ HMAC key created with permissions: %o", mode ? *mode : 0);
    l->hmac_key_ = std::move(*fresh);
  } else if (errno == EEXIST) {
    auto mode = PermBits(key_path);
    if (!mode) return Wrap("failed to stat existing HMAC key", mode.error());
    if (*mode == 0600) {
      log::Printf("✅ Existing HMAC key has correct 0600 permissions");
    } else {
      log::Printf("⚠️  Fixing HMAC key permissions from %o to 0600", *mode);
      if (auto c = file::Chmod(key_path, 0600); !c)
        return Wrap("failed to fix HMAC key permissions", c.error());
      log::Printf("✅ Fixed HMAC key permissions to 0600");
    }
    fresh->Wipe();
    bool lock_failed = false;
    auto key = LockedBuffer::ReadFile(key_path, &lock_failed);
    if (!key) {
      if (lock_failed) return Wrap("FATAL: Failed to mlock existing HMAC key", key.error());
      return Wrap("failed to read existing HMAC key", key.error());
    }
    l->hmac_key_ = std::move(*key);
  } else {
    return Wrap("failed to create HMAC key file", ErrnoError("open " + key_path, errno));
  }

  // 5. Check the key file's mode once more.
  if (auto mode = PermBits(key_path); mode && *mode != 0600) {
    log::Printf("⚠️  CRITICAL: HMAC key file %s has permissions %o, forcing fix...", key_path, *mode);
    if (auto c = file::Chmod(key_path, 0600); c)
      log::Printf("✅ Fixed HMAC key permissions to 0600");
    else
      log::Printf("❌ Failed to fix HMAC key permissions: %v", c.error().Message());
  }

  // 6. Syslog forwarding.
  if (!syslog_server.empty()) {
    l->syslog_ = ParseSyslogServer(syslog_server);
    auto conn =
        net::Conn::DialNetwork(l->syslog_.protocol, l->syslog_.address, l->options_.syslog_dial_timeout);
    if (!conn) {
      l->ReportError(fmt::format("⚠️  Warning: Failed to connect to syslog server {}: {}\n",
                                 syslog_server, conn.error().Message()));
      l->ReportError("   Continuing with local logging only\n");
      l->syslog_.enabled = false;
    } else {
      l->syslog_.conn = std::move(*conn);
      log::Notice(
          fmt::format("✅ Syslog forwarding enabled to {}://{}\n", l->syslog_.protocol, l->syslog_.address));
    }
  }

  // 7. Continue the chain.
  auto last = LoadLastHash(l->chain_path_);
  l->last_hash_ = last ? *last : "0";

  // 8. Trace identifier.
  l->trace_id_ = RandomHex(16);

  // 9. Permission check of the key file (a warning only).
  if (auto mode = PermBits(key_path); !mode) {
    if (!mode.error().Is(ErrorKind::kNotFound))
      log::Printf("⚠️  HMAC key permission warning: %v",
                  "failed to stat HMAC key: " + mode.error().Message());
  } else if (*mode != 0600) {
    log::Printf("⚠️  HMAC key permission warning: %v",
                fmt::format("HMAC key has insecure permissions: {:o} (should be 0600)", *mode));
  }

  // 10. Retention task.
  Logger* self = l.get();
  l->retention_ = std::jthread([self](std::stop_token st) { self->RetentionLoop(st); });
  return l;
}

Logger::~Logger() { (void)Close(); }

void Logger::ReportError(std::string_view text) const {
  if (options_.error_sink) {
    options_.error_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Logger::RetentionLoop(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock lock(retention_mu_);
      if (retention_cv_.wait_for(lock, st, options_.retention_interval, [] { return false; })) return;
      if (st.stop_requested()) return;
    }
    RotateOldLogs();
  }
}

void Logger::LogEvent(const std::string& event_type, const std::string& severity, const Fields& fields) {
  std::lock_guard lock(mu_);
  WriteRecordLocked(event_type, severity, fields);
}

void Logger::WriteRecordLocked(const std::string& event_type, const std::string& severity,
                               const Fields& fields) {
  auto now = std::chrono::system_clock::now();
  ChainedLogEntry r;
  r.entry.timestamp = FormatLocalTimestamp(now);
  r.entry.event_type = event_type;
  r.entry.severity = severity;
  r.entry.fields = fields;
  r.entry.trace_id = trace_id_;
  r.entry.session_id = session_id_;
  r.prev_hash = last_hash_;
  r.chain_time = UnixNanos(std::chrono::system_clock::now());
  r.hash = Sha3Hex(EncodeRecord(r));
  last_hash_ = r.hash;
  std::string line = EncodeRecord(r) + "\n";

  if (auto st = WriteFull(chain_, line, chain_path_); !st) {
    ReportError("Chain log write failed: " + st.error().Message() + "\n");
    return;
  }
  if (auto st = WriteFull(file_, line, path_); !st) {
    ReportError("Audit log write failed: " + st.error().Message() + "\n");
    return;
  }
  std::string integrity_line = FormatLocalTimestamp(std::chrono::system_clock::now()) + " " +
                               HmacSha3Hex(hmac_key_.bytes(), line) + "\n";
  if (auto st = WriteFull(integrity_, integrity_line, file::Join(dir_, "audit.integrity")); !st)
    ReportError("Integrity log write failed: " + st.error().Message() + "\n");

  if (syslog_.enabled && syslog_.conn) ForwardLocked(r);

  if (auto st = Sync(file_, path_); !st) ReportError("Audit log sync failed: " + st.error().Message() + "\n");
  if (auto st = Sync(chain_, chain_path_); !st)
    ReportError("Chain log sync failed: " + st.error().Message() + "\n");
  if (auto st = Sync(integrity_, file::Join(dir_, "audit.integrity")); !st)
    ReportError("Integrity log sync failed: " + st.error().Message() + "\n");
}

void Logger::ForwardLocked(const ChainedLogEntry& r) {
  std::string msg = FormatSyslogMessage(r.entry.severity, std::chrono::system_clock::now(), Hostname(),
                                        getpid(), r.entry.event_type, r.hash, r.prev_hash);
  syslog_.conn->SetWriteDeadline(net::Clock::now() + options_.syslog_write_timeout);
  auto st = syslog_.conn->WriteAll(msg);
  if (st) return;
  ReportError("Syslog forward failed: " + st.error().Message() + "\n");
  auto conn = net::Conn::DialNetwork(syslog_.protocol, syslog_.address, options_.syslog_dial_timeout);
  if (conn) {
    syslog_.conn->Close();
    syslog_.conn = std::move(*conn);
  }
}

void Logger::LogKnockAttempt(const std::string& ip, bool success, const std::string& reason) {
  LogEvent("KNOCK", success ? "INFO" : "ERROR",
           {{"ip", ip}, {"success", success ? "true" : "false"}, {"reason", reason}});
}

void Logger::LogAuthAttempt(const std::string& ip, const std::string& username, bool success,
                            const std::string& reason) {
  LogEvent("AUTH", success ? "INFO" : "ERROR",
           {{"ip", ip}, {"username", username}, {"success", success ? "true" : "false"}, {"reason", reason}});
}

void Logger::LogSessionStart(const std::string& ip, const std::string& username,
                             const std::string& session_id) {
  std::lock_guard lock(mu_);
  session_id_ = session_id;
  WriteRecordLocked("SESSION_START", "INFO", {{"ip", ip}, {"username", username}, {"sessionID", session_id}});
}

void Logger::LogSessionEnd(const std::string& ip, const std::string& username, const std::string& session_id,
                           std::chrono::nanoseconds duration, int64_t bytes_in, int64_t bytes_out) {
  std::lock_guard lock(mu_);
  double secs = std::chrono::duration<double>(duration).count();
  WriteRecordLocked("SESSION_END", "INFO",
                    {{"ip", ip},
                     {"username", username},
                     {"sessionID", session_id},
                     {"duration", fmt::format("{:.1f}s", secs)},
                     {"bytes_in", std::to_string(bytes_in)},
                     {"bytes_out", std::to_string(bytes_out)}});
  session_id_.clear();
}

void Logger::LogServerInit(int64_t server_index, const std::string& fingerprint) {
  LogEvent("SYSTEM", "INFO",
           {{"event", "SERVER_INIT"},
            {"message", "Server initialized (stateless KVR-42 mode)"},
            {"details", fmt::format("index={}, fingerprint={}", server_index, fingerprint)}});
}

void Logger::LogServerShutdown() {
  LogEvent("SYSTEM", "INFO",
           {{"event", "SERVER_SHUTDOWN"}, {"message", "Server stopped"}, {"details", "graceful shutdown"}});
}

void Logger::LogKeyIntegrity(const Error* failure) {
  if (failure) {
    LogEvent("SECURITY", "WARNING",
             {{"event", "KEY_CORRUPTION_DETECTED"},
              {"details", "Identity key may be corrupted: " + failure->Message()}});
  } else {
    LogEvent("SECURITY", "WARNING", {{"event", "KEY_INTEGRITY_CHECK"}, {"details", "Passed"}});
  }
}

void Logger::SetSessionID(const std::string& id) {
  std::lock_guard lock(mu_);
  session_id_ = id;
}

std::string Logger::LastHash() const {
  std::lock_guard lock(mu_);
  return last_hash_;
}

bool Logger::SyslogEnabled() const {
  std::lock_guard lock(mu_);
  return syslog_.enabled && syslog_.conn != nullptr;
}

void Logger::RotateOldLogs() {
  std::lock_guard lock(mu_);
  if (file_ < 0) return;
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  const std::string suffix = fmt::format(".{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  tm c = t;
  c.tm_mday -= retention_days_;
  c.tm_isdst = -1;
  time_t cutoff = mktime(&c);

  auto rotate = [&](int& fd, const std::string& path) -> bool {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_mtime >= cutoff) return false;
    // Never move a file over an earlier one of the same day.
    std::string target = path + suffix;
    for (int n = 1; file::Exists(target); ++n) target = path + suffix + "." + std::to_string(n);
    // When the file could not be moved, it stays in use as it is: reopening it would only restart the
    // chain in the middle of the same file.
    if (::rename(path.c_str(), target.c_str()) != 0) return false;
    auto fresh = OpenAppend(path, 0600);
    if (!fresh) return false;
    ::close(fd);
    fd = *fresh;
    return true;
  };
  rotate(file_, path_);
  if (rotate(chain_, chain_path_)) last_hash_ = "0";
}

Status Logger::Close() {
  std::lock_guard close_lock(close_mu_);
  if (retention_.joinable()) {
    retention_.request_stop();
    retention_.join();
  }
  std::lock_guard lock(mu_);
  if (file_ < 0) return Ok();
  hmac_key_.Wipe();
  if (syslog_.conn) {
    syslog_.conn->Close();
    syslog_.conn.reset();
  }
  syslog_.enabled = false;
  for (int* fd : {&integrity_, &chain_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  int rc = ::close(file_);
  file_ = -1;
  if (rc != 0) return Fail(ErrnoError("close " + path_, errno));
  return Ok();
}

}  // namespace nurv::audit
