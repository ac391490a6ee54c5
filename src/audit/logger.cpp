/*
 * Records audit events in a hash chain and drives their storage, recovery and rotation. LogEvent
 * builds an entry on the caller's thread and queues it; one writer thread takes batches, links
 * each record to the previous hash, adds an HMAC line, and passes the batch to the journal and
 * then the files. mu_ guards the queue, counters and published hash, while last_hash_, files and
 * journal belong to the writer once it runs. New therefore locks the directory, loads the key and
 * recovers before starting it, and Close joins it before releasing them.
 */
#include "audit/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/client_text.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "crypto/random.h"

namespace nurv::audit {
namespace {

Result<mode_t> PermBits(const std::string& path) {
  auto m = file::Mode(path);
  if (!m) return m;
  // Drops every bit above the nine permission bits, so callers can compare the result with 0600
  // directly.
  return *m & 0777;
}

std::string RandomHex(size_t n) {
  Bytes b(n);
  // If no random bytes are available the result is all zeros but still 2 * n digits long. It
  // serves as the trace id, so start-up goes on.
  if (!crypto::RandomFill(b)) return std::string(n * 2, '0');
  return HexEncode(b);
}

}  // namespace

// Returns the hash that the next record must name as its predecessor. "0" marks the start of a
// chain and is returned for a missing or blank file, and also when the last line does not decode.
Result<std::string> LoadLastHash(const std::string& chain_path) {
  int fd = ::open(chain_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string("0");
    return Fail(ErrnoError("open " + chain_path, errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("stat " + chain_path, e));
  }
  // Read backwards from the end in growing chunks until the last (trimmed) line is complete.
  off_t size = st.st_size;
  std::string tail;
  off_t chunk = 64 * 1024;
  for (;;) {
    // The chunk grows from 64 KiB to 256 KiB and so on; once it covers the file, start is 0 and
    // the loop is certain to return.
    off_t start = size > chunk ? size - chunk : 0;
    tail.assign(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        CloseDescriptor(fd);
        return Fail(ErrnoError("read " + chain_path, e));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
    // Trailing blanks and line feeds are skipped. If the chunk holds nothing else and does not
    // start at byte 0, a larger one is read.
    size_t end = tail.find_last_not_of(" \t\r\n\v\f");
    if (end == std::string::npos) {
      if (start == 0) {
        CloseDescriptor(fd);
        return std::string("0");
      }
    } else {
      // Finds the line feed before the last line. Without one, the line may begin before this
      // chunk, so its text can be trusted as complete only when start is 0.
      size_t nl = tail.rfind('\n', end);
      if (nl != std::string::npos || start == 0) {
        // In the first case the last line is also the first of the file, so leading blanks are
        // skipped; otherwise it starts just after the line feed.
        size_t begin = nl == std::string::npos ? tail.find_first_not_of(" \t\r\n\v\f") : nl + 1;
        CloseDescriptor(fd);
        auto r = DecodeRecord(std::string_view(tail).substr(begin, end + 1 - begin));
        if (!r) return std::string("0");
        return r->hash;
      }
    }
    chunk *= 4;
  }
}

// Opens the files, then takes the directory lock. Opening creates missing files but changes no
// contents, so an instance that fails to get the lock has not disturbed the records of the one
// that holds it.
Status Logger::OpenFiles(const std::string& log_dir, const std::string& log_filename,
                         const std::string& permissions) {
  if (auto st = file::MakeDirs(log_dir, 0755); !st)
    return Wrap("failed to create log directory " + log_dir, st.error());

  // The three files are closed again by the destructor if a later step fails.
  path_ = file::Join(log_dir, log_filename);
  // The configured permissions apply to the main log; the integrity, chain and journal files are
  // created with 0600.
  auto f = OpenAuditFile(path_, file::ParsePermissionBits(permissions));
  if (!f) return Wrap("failed to open audit log " + path_, f.error());
  log_ = std::move(*f);
  auto integ = OpenAuditFile(file::Join(log_dir, "audit.integrity"), 0600);
  if (!integ) return Wrap("failed to open integrity log", integ.error());
  integrity_ = std::move(*integ);
  auto chain = OpenAuditFile(file::Join(log_dir, "audit.chain"), 0600);
  if (!chain) return Wrap("failed to open chain log", chain.error());
  chain_ = std::move(*chain);
  // One logger per directory: a second process appending to the same chain would fork it.
  if (auto st = journal_.Open(file::Join(log_dir, "audit.pending")); !st)
    return Wrap("failed to open pending audit journal", st.error());
  auto dir_lock = file::LockExclusive(file::Join(log_dir, "audit.pending"));
  if (!dir_lock) return Wrap("audit log directory " + log_dir + " is in use", dir_lock.error());
  dir_lock_ = *dir_lock;
  return Ok();
}

Status Logger::LoadOrCreateKey(const std::string& key_path) {
  // A chmod supplied in the options replaces the real one for each permission change below.
  auto chmod = options_.chmod ? options_.chmod : file::Chmod;
  // A fresh random key, in locked memory from the start.
  auto fresh = crypto::LockedRegion::Allocate(32);
  if (!fresh) return Wrap("FATAL: Failed to mlock HMAC key", fresh.error());
  if (!crypto::RandomFill(std::span(fresh->data(), 32)))
    return Fail(Error("failed to generate HMAC key: random source failed"));

  // Create the key file, or use the one that is there.
  int kfd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (kfd >= 0) {
    auto st = file::WriteAll(kfd, AsText(fresh->bytes()), "write " + key_path);
    // The key must be on disk before it is used, since records authenticated with a key lost in a
    // crash could not be checked afterwards.
    if (st && ::fsync(kfd) != 0) st = Fail(ErrnoError("sync " + key_path, errno));
    if (!st) {
      CloseDescriptor(kfd);
      ::unlink(key_path.c_str());
      return Wrap("failed to write HMAC key", st.error());  // `fresh` is wiped on the way out
    }
    CloseDescriptor(kfd);
    if (auto c = chmod(key_path, 0600); !c)
      log::Printf("⚠️  Warning: Failed to enforce 0600 on HMAC key: %s", c.error().Message());
    auto mode = PermBits(key_path);
    log::Printf("✅ HMAC key created with permissions: %o", mode ? *mode : 0);
    hmac_key_ = std::move(*fresh);
  } else if (errno == EEXIST) {
    auto mode = PermBits(key_path);
    if (!mode) return Wrap("failed to stat existing HMAC key", mode.error());
    // Any mode other than exactly 0600 is changed, including a stricter one such as 0400. Here a
    // failed change stops start-up, unlike for a newly created key, where it only gives a warning.
    if (*mode == 0600) {
      log::Printf("✅ Existing HMAC key has correct 0600 permissions");
    } else {
      log::Printf("⚠️  Fixing HMAC key permissions from %o to 0600", *mode);
      if (auto c = chmod(key_path, 0600); !c) return Wrap("failed to fix HMAC key permissions", c.error());
      log::Printf("✅ Fixed HMAC key permissions to 0600");
    }
    // The generated key is not needed when a key file already exists, so it is given up before the
    // stored one is loaded.
    fresh->Release();
    bool lock_failed = false;
    auto key = crypto::LockedRegion::ReadFile(key_path, &lock_failed);
    if (!key) {
      if (lock_failed) return Wrap("FATAL: Failed to mlock existing HMAC key", key.error());
      return Wrap("failed to read existing HMAC key", key.error());
    }
    hmac_key_ = std::move(*key);
  } else {
    return Wrap("failed to create HMAC key file", ErrnoError("open " + key_path, errno));
  }

  // Check the key file's mode once more.
  if (auto mode = PermBits(key_path); mode && *mode != 0600) {
    log::Printf("⚠️  CRITICAL: HMAC key file %s has permissions %o, forcing fix...", key_path, *mode);
    if (auto c = chmod(key_path, 0600); c)
      log::Printf("✅ Fixed HMAC key permissions to 0600");
    else
      log::Printf("❌ Failed to fix HMAC key permissions: %s", c.error().Message());
  }
  return Ok();
}

// Forwarding is optional: when the connection fails, syslog_ stays null, the failure is reported
// and logging continues locally. The writer tests syslog_ before it formats any message.
void Logger::ConnectSyslog(const std::string& syslog_server) {
  SyslogConfig cfg = ParseSyslogServer(syslog_server);
  auto conn = net::Conn::DialNetwork(cfg.protocol, cfg.address, options_.syslog_dial_timeout);
  if (!conn) {
    ReportError(fmt::format("⚠️  Warning: Failed to connect to syslog server {}: {}\n", syslog_server,
                            conn.error().Message()));
    ReportError("   Continuing with local logging only\n");
    return;
  }
  cfg.conn = std::move(*conn);
  log::Notice(fmt::format("✅ Syslog forwarding enabled to {}://{}\n", cfg.protocol, cfg.address));
  // cfg is moved away here, so the notice above has to use it first. The callback keeps this, so
  // the forwarder must not report errors after the logger is gone.
  syslog_ = std::make_unique<SyslogForwarder>(std::move(cfg), options_.syslog_queue,
                                              options_.syslog_dial_timeout, options_.syslog_write_timeout,
                                              [this](std::string_view t) { ReportError(t); });
  syslog_enabled_ = true;
}

// Builds the logger in stages; on an early return the unique_ptr destroys it and the destructor's
// Close releases what was opened so far.
Result<std::unique_ptr<Logger>> Logger::New(const std::string& log_dir, const std::string& log_filename,
                                            const std::string& permissions, int retention_days,
                                            const std::string& syslog_server, LoggerOptions options) {
  std::unique_ptr<Logger> l(new Logger());
  l->options_ = std::move(options);
  l->dir_ = log_dir;
  l->retention_days_ = retention_days;

  if (auto st = l->OpenFiles(log_dir, log_filename, permissions); !st) return Fail(st.error());
  const std::string key_path = file::Join(log_dir, ".hmac_key");
  if (auto st = l->LoadOrCreateKey(key_path); !st) return Fail(st.error());
  if (!syslog_server.empty()) l->ConnectSyslog(syslog_server);

  // Repair what a crash or a full disk left, then continue the chain.
  auto repaired = l->Recover();
  if (!repaired) return Wrap("failed to repair audit log", repaired.error());
  // Read after the repair, which may have cut or extended the chain file; a hash read earlier
  // could name a record that is no longer the last.
  auto last = LoadLastHash(l->chain_.path);
  l->last_hash_ = last ? *last : "0";
  l->published_hash_ = l->last_hash_;
  l->trace_id_ = RandomHex(16);

  // The key file's mode, checked once more (a warning only).
  if (auto mode = PermBits(key_path); !mode) {
    if (!mode.error().Is(ErrorKind::kNotFound))
      log::Printf("⚠️  HMAC key permission warning: %s",
                  "failed to stat HMAC key: " + mode.error().Message());
  } else if (*mode != 0600) {
    log::Printf("⚠️  HMAC key permission warning: %s",
                fmt::format("HMAC key has insecure permissions: {:o} (should be 0600)", *mode));
  }

  // The writer task and the retention check; then what the repair did goes on record.
  Logger* self = l.get();
  l->writer_ = std::jthread([self](std::stop_token st) { self->WriterLoop(st); });
  l->timers_ = l->options_.timers != nullptr ? l->options_.timers : &net::TimerQueue::Shared();
  // The last argument, self, is the owner tag that Close passes to CancelAll to stop this timer.
  l->retention_ = l->timers_->Every(l->options_.retention_interval, [self] { self->QueueRotation(); }, self);
  // Logged after the writer has started, so that the notes become chained records like any others.
  for (const auto& note : *repaired) {
    log::Printf("⚠️  Audit log repaired: %s", note);
    l->LogEvent("SECURITY", "WARNING", {{"event", "AUDIT_LOG_REPAIRED"}, {"details", note}});
  }
  return l;
}

Logger::~Logger() { (void)Close(); }

// Replays the journal, cuts torn lines, then makes the files agree, and returns a note for each
// problem or change. AgreeFiles comes last because it compares whole lines and may append, which
// must not happen behind a partial line.
Result<std::vector<std::string>> Logger::Recover() {
  std::vector<std::string> notes;
  auto pending = journal_.Read();
  // A journal that cannot be read does not stop start-up: the loss is noted and the journal is
  // emptied below.
  if (!pending) {
    notes.push_back(pending.error().Message() + "; its records are lost");
  } else if (*pending) {
    const PendingJournal::Contents& c = **pending;
    struct Target {
      AuditFile& file;
      off_t offset;
      const std::string& want;
    } targets[] = {
        {log_, c.log, c.lines}, {integrity_, c.integrity, c.integrity_lines}, {chain_, c.chain, c.lines}};
    std::string rewritten;
    for (auto& t : targets) {
      // A failure is noted and the remaining files are still replayed.
      auto changed = ReplayInto(t.file, t.offset, t.want);
      if (!changed) {
        notes.push_back("could not replay pending records: " + changed.error().Message());
      } else if (*changed) {
        rewritten += (rewritten.empty() ? "" : ", ") + t.file.path;
      }
    }
    if (!rewritten.empty())
      notes.push_back(
          fmt::format("rewrote the tails of {} from the pending journal ({} records)", rewritten, c.records));
    if (c.torn_bytes > 0)
      notes.push_back(fmt::format("dropped an incomplete pending record ({} bytes) never reported durable",
                                  c.torn_bytes));
    // The replayed records must be on stable storage in the files before the journal, their other
    // durable copy, is emptied.
    for (AuditFile* f : {&log_, &integrity_, &chain_}) {
      if (::fsync(f->fd) != 0) return Fail(ErrnoError("sync " + f->path, errno));
    }
  }
  if (auto st = journal_.Reset(); !st) return Fail(st.error());
  // Needed even without a journal to replay: a partial last line would be joined to the next
  // record appended.
  for (AuditFile* f : {&log_, &integrity_, &chain_}) {
    auto cut = CutTornTail(*f);
    if (!cut) return Fail(cut.error());
    if (*cut > 0) {
      notes.push_back(fmt::format("{}: cut an incomplete last line ({} bytes)", f->path, *cut));
      if (::fsync(f->fd) != 0) return Fail(ErrnoError("sync " + f->path, errno));
    }
  }
  auto agreed = AgreeFiles(log_, chain_, integrity_, hmac_key_.bytes(), file::Join(dir_, "audit.removed"));
  if (!agreed) return Fail(agreed.error());
  notes.insert(notes.end(), agreed->begin(), agreed->end());
  return notes;
}

// The sink, when set, replaces stderr. It must cope with calls from several threads, because the
// writer and callers of LogEvent both report here. The text is passed on unchanged, so callers
// supply their own line feed.
void Logger::ReportError(std::string_view text) const {
  if (options_.error_sink) {
    options_.error_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Logger::Enqueue(Queued q) {
  std::unique_lock lock(mu_);
  if (closing_) {
    // Unlocked before reporting so that the sink does not run while mu_ is held. A rotation
    // request that arrives during closing is dropped silently.
    lock.unlock();
    if (!q.rotate) ReportError("Chain log write failed: write " + chain_.path + ": file already closed\n");
    return;
  }
  // Back-pressure only when the disk has stopped taking records for a long while.
  done_cv_.wait(lock, [&] { return queue_.size() < options_.max_queued || stopped_; });
  queue_.push_back(std::move(q));
  // Counted under the same lock as the push, so a Flush that starts afterwards includes this
  // entry.
  ++taken_;
  lock.unlock();
  work_cv_.notify_one();
}

// Returns once the entry is queued, not when it is stored. The timestamp is taken here, at the
// time of the event, whereas chain_time is taken later by the writer. Callers that must wait for
// the writer use Flush.
void Logger::LogEvent(const std::string& event_type, const std::string& severity, const Fields& fields,
                      const std::string& session_id) {
  Queued q;
  q.entry.timestamp = FormatLocalTimestamp(std::chrono::system_clock::now());
  q.entry.event_type = event_type;
  q.entry.severity = severity;
  q.entry.fields = fields;
  q.entry.trace_id = trace_id_;
  q.entry.session_id = session_id;
  Enqueue(std::move(q));
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  // Waits only for what was queued before the call. With taken_ at 12 and written_ at 9, it
  // returns once written_ reaches 12, even if more entries have arrived. The count covers
  // processed entries, including those whose write failed and was reported.
  uint64_t target = taken_;
  done_cv_.wait(lock, [&] { return written_ >= target || stopped_; });
}

void Logger::WriterLoop(std::stop_token st) {
  // A stop request ends the loop once the queue is drained; the wake-up goes through mu_ so that it
  // cannot fall between the predicate check and the wait.
  std::stop_callback wake(st, [this] {
    std::lock_guard lock(mu_);
    work_cv_.notify_all();
  });
  for (;;) {
    std::deque<Queued> batch;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything is written
      // Takes the whole queue at once, so callers can keep adding while the disk is busy and
      // consecutive records share one journal flush.
      batch.swap(queue_);
    }
    // Taken now because WriteBatch empties the deque.
    size_t n = batch.size();
    WriteBatch(batch);
    {
      std::lock_guard lock(mu_);
      // written_ and published_hash_ change under one lock, so whoever sees the new count also
      // sees the hash that belongs to it.
      written_ += n;
      published_hash_ = last_hash_;
      // Leaves without notifying; the code after the loop wakes the waiters.
      if (stopped_) break;
    }
    done_cv_.notify_all();
  }
  // Has to come before stopped_ is set, because Checkpoint does nothing once that flag is true.
  Checkpoint();
  std::lock_guard lock(mu_);
  stopped_ = true;
  done_cv_.notify_all();
}

// Handles the batch as runs of records between rotation requests, with one journal append per run.
// For two records, a rotation and a third record, the first two are written, the files are
// rotated, and the third goes to the files then in use.
void Logger::WriteBatch(std::deque<Queued>& batch) {
  // Rotation requests split the batch: records before one belong to the old files.
  while (!batch.empty() && !crashed_) {
    if (batch.front().rotate) {
      batch.pop_front();
      RotateNow();
      continue;
    }
    std::string journal, lines, integrity_lines;
    std::vector<std::string> syslog_messages;
    while (!batch.empty() && !batch.front().rotate) {
      ChainedLogEntry r;
      r.entry = std::move(batch.front().entry);
      batch.pop_front();
      // Each record names the hash of the one before it, so altering or removing an earlier record
      // breaks the link that follows.
      r.prev_hash = last_hash_;
      r.chain_time = UnixNanos(std::chrono::system_clock::now());
      // The hash covers the record encoded while r.hash is still unset; the second encoding below
      // then carries it. A check has to clear the field before hashing again.
      r.hash = Sha3Hex(EncodeRecord(r));
      last_hash_ = r.hash;
      std::string line = EncodeRecord(r) + "\n";
      // The MAC covers the line including its line feed, the same bytes that AgreeFiles passes to
      // HmacSha3Hex. Leaving the line feed out in one place would make every comparison fail.
      std::string integrity_line = FormatLocalTimestamp(std::chrono::system_clock::now()) + " " +
                                   HmacSha3Hex(hmac_key_.bytes(), line) + "\n";
      // The journal alternates record and integrity line, the pairs that Read expects, while the
      // files need them apart: two records give R1 I1 R2 I2 in the journal, R1 R2 in log and
      // chain, and I1 I2 in the integrity file.
      journal += line;
      journal += integrity_line;
      lines += line;
      integrity_lines += integrity_line;
      if (syslog_)
        syslog_messages.push_back(FormatSyslogMessage(r.entry.severity, std::chrono::system_clock::now(),
                                                      Hostname(), getpid(), r.entry.event_type, r.hash,
                                                      r.prev_hash));
    }
    // The sizes are those before this batch reaches the files, so a header written now marks where
    // the batch begins in each file.
    if (auto st = journal_.Append(journal, log_.size, chain_.size, integrity_.size); st) {
      // These copies must hold exactly the records in the journal, because WriteFiles replays them
      // from the header's offsets. They grow only after a successful journal append.
      journal_lines_ += lines;
      journal_integrity_ += integrity_lines;
      WriteFiles(lines, integrity_lines);
      // Bounds the journal's growth, and with it the amount to replay after a crash.
      if (journal_.Size() >= static_cast<off_t>(options_.checkpoint_bytes)) Checkpoint();
    } else {
      // Without the journal the batch is made durable the old way: the files are brought up to date
      // and flushed, so that the journal's records are no longer needed, then the batch goes to them.
      ReportError("Audit journal write failed: " + st.error().Message() + "\n");
      Checkpoint();
      WriteFiles(lines, integrity_lines);
      Checkpoint();
    }
    // Sent after the local writes have been attempted.
    for (auto& m : syslog_messages) syslog_->Send(std::move(m));
  }
}

// Appends one run to the three files without flushing them, as the journal already holds it. A
// failure sets files_behind_, and later calls then replay everything since the journal began
// instead of appending.
void Logger::WriteFiles(std::string_view lines, std::string_view integrity_lines) {
  // A hook that returns false simulates a crash before that file's append. stopped_ is set under
  // mu_ because other threads read it.
  auto crashed = [&](const AuditFile& f) {
    if (!options_.before_file_append || options_.before_file_append(f.path)) return false;
    crashed_ = true;
    std::lock_guard lock(mu_);
    stopped_ = true;  // the simulated crash: nothing more is written, not even a checkpoint
    return true;
  };
  if (files_behind_) {
    // An earlier append failed: rewrite every file's records since the journal began.
    auto header = journal_.Read();
    if (header && *header) {
      const auto& c = **header;
      // ReplayInto leaves a file that is already right untouched, so retrying all three is
      // harmless. The flag clears only when each one succeeds; otherwise the next batch tries
      // again.
      bool ok = ReplayInto(log_, c.log, journal_lines_).has_value() &&
                ReplayInto(integrity_, c.integrity, journal_integrity_).has_value() &&
                ReplayInto(chain_, c.chain, journal_lines_).has_value();
      if (ok) files_behind_ = false;
    }
    return;  // the batch was part of what was rewritten (or stays in the journal for the next try)
  }
  // The chain file last: the chain is what the next start continues from.
  if (crashed(log_)) return;
  // On failure the other two appends are skipped; the later replay brings all three files up to
  // date together.
  if (auto st = AppendWhole(log_, lines); !st) {
    ReportError("Audit log write failed: " + st.error().Message() + "\n");
    files_behind_ = true;
    return;
  }
  if (crashed(integrity_)) return;
  if (auto st = AppendWhole(integrity_, integrity_lines); !st) {
    ReportError("Integrity log write failed: " + st.error().Message() + "\n");
    files_behind_ = true;
  }
  if (crashed(chain_)) return;
  if (auto st = AppendWhole(chain_, lines); !st) {
    ReportError("Chain log write failed: " + st.error().Message() + "\n");
    files_behind_ = true;
  }
}

// Flushes the three files and then empties the journal. It does nothing when the writer has
// stopped, when a file is behind and the journal is still needed to repair it, or when the journal
// is already empty.
void Logger::Checkpoint() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (files_behind_ || journal_.Size() == 0) return;
  bool synced = true;
  // Records the failure instead of returning, so the remaining files are still flushed and each
  // failure is reported.
  auto sync = [&](const AuditFile& f, const char* what) {
    if (::fsync(f.fd) != 0) {
      ReportError(fmt::format("{} sync failed: {}\n", what, ErrnoError("sync " + f.path, errno).Message()));
      synced = false;
    }
  };
  sync(log_, "Audit log");
  sync(chain_, "Chain log");
  sync(integrity_, "Integrity log");
  if (!synced) return;  // the journal stays: its records are not yet safe in the files
  if (auto st = journal_.Reset(); !st) {
    ReportError("Audit journal reset failed: " + st.error().Message() + "\n");
    return;
  }
  // Cleared only after the journal itself was emptied; if the reset fails, the copies still match
  // its contents.
  journal_lines_.clear();
  journal_integrity_.clear();
}

void Logger::LogKnockAttempt(const std::string& ip, bool success, const std::string& reason) {
  LogEvent("KNOCK", success ? "INFO" : "ERROR",
           {{"ip", ip}, {"success", success ? "true" : "false"}, {"reason", reason}});
}

void Logger::LogAuthAttempt(const std::string& ip, const std::string& username, bool success,
                            const std::string& reason) {
  LogEvent("AUTH", success ? "INFO" : "ERROR",
           {{"ip", ip},
            {"username", CapText(username)},
            {"success", success ? "true" : "false"},
            {"reason", reason}});
}

void Logger::LogSessionStart(const std::string& ip, const std::string& username,
                             const std::string& session_id, const std::string& key_agreement,
                             const std::optional<std::string>& command, const std::string& account) {
  // The optional fields below are left out rather than stored empty. command differs from the
  // others: an empty but present command is still recorded, and only nullopt omits it.
  Fields fields{{"ip", ip}, {"username", CapText(username)}, {"sessionID", session_id}};
  if (!key_agreement.empty()) fields["key_agreement"] = key_agreement;
  if (command) fields["command"] = CapText(*command);
  if (!account.empty()) fields["account"] = CapText(account);
  LogEvent("SESSION_START", "INFO", fields, session_id);
}

void Logger::LogSessionEnd(const std::string& ip, const std::string& username, const std::string& session_id,
                           std::chrono::nanoseconds duration, int64_t bytes_in, int64_t bytes_out) {
  // Converted to fractional seconds first, so 1500 ms is recorded as "1.5s".
  double secs = std::chrono::duration<double>(duration).count();
  LogEvent("SESSION_END", "INFO",
           {{"ip", ip},
            {"username", CapText(username)},
            {"sessionID", session_id},
            {"duration", fmt::format("{:.1f}s", secs)},
            {"bytes_in", std::to_string(bytes_in)},
            {"bytes_out", std::to_string(bytes_out)}},
           session_id);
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

// A null failure means the check passed. Both outcomes are recorded with severity WARNING, so
// readers have to tell them apart by the event field.
void Logger::LogKeyIntegrity(const Error* failure) {
  if (failure) {
    LogEvent("SECURITY", "WARNING",
             {{"event", "KEY_CORRUPTION_DETECTED"},
              {"details", "Identity key may be corrupted: " + failure->Message()}});
  } else {
    LogEvent("SECURITY", "WARNING", {{"event", "KEY_INTEGRITY_CHECK"}, {"details", "Passed"}});
  }
}

std::string Logger::LastHash() {
  // Waits for the entries queued so far, then reads the copy guarded by mu_, because last_hash_
  // itself belongs to the writer thread.
  Flush();
  std::lock_guard lock(mu_);
  return published_hash_;
}

bool Logger::SyslogEnabled() const { return syslog_enabled_; }

uint64_t Logger::SyslogDropped() const { return syslog_ ? syslog_->Dropped() : 0; }

// Queues a rotation marker and waits until the writer has handled it. It must not be called on the
// writer thread, which would then wait for itself.
void Logger::RotateOldLogs() {
  Queued q;
  q.rotate = true;
  Enqueue(std::move(q));
  Flush();
}

void Logger::QueueRotation() {
  std::unique_lock lock(mu_);
  // Never waits, as nothing on the timer queue may: with the writer this far behind, the next check
  // will do.
  if (closing_ || queue_.size() >= options_.max_queued) return;
  Queued q;
  q.rotate = true;
  // Pushed directly because Enqueue may block when the queue is full.
  queue_.push_back(std::move(q));
  ++taken_;
  lock.unlock();
  work_cv_.notify_one();
}

// On the writer task, between records.
void Logger::RotateNow() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  const std::string suffix = fmt::format(".{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  tm c = t;
  // The day may become zero or negative, and mktime carries it into earlier months: day 5 less 30
  // gives -25. Setting tm_isdst to -1 lets mktime work out daylight saving for the resulting day.
  c.tm_mday -= retention_days_;
  c.tm_isdst = -1;
  time_t cutoff = mktime(&c);

  // The files are made whole and the journal emptied first: it describes the files being moved away.
  Checkpoint();
  // Files that are behind still need the journal's offsets, so they must not be moved; a later
  // request tries again.
  if (files_behind_) return;
  auto rotate = [&](AuditFile& f) -> bool {
    struct stat st {};
    // Goes by the last modification, so a file written to since the cutoff stays in place however
    // old its first records are.
    if (fstat(f.fd, &st) != 0 || st.st_mtime >= cutoff) return false;
    // Never move a file over an earlier one of the same day.
    std::string target = f.path + suffix;
    // Tries the plain suffix first, then the same name with .1, .2 and so on until one is free.
    for (int n = 1; file::Exists(target); ++n) target = f.path + suffix + "." + std::to_string(n);
    // When the file could not be moved, it stays in use as it is: reopening it would only restart the
    // chain in the middle of the same file.
    if (::rename(f.path.c_str(), target.c_str()) != 0) return false;
    auto fresh = OpenAuditFile(f.path, 0600);
    if (!fresh) return false;
    // The old descriptor is closed only after the new file is open, so f always keeps an open
    // descriptor.
    CloseDescriptor(f.fd);
    f = std::move(*fresh);
    return true;
  };
  rotate(log_);
  // A new chain file starts a new chain, and "0" is also what LoadLastHash returns for an empty
  // one. The integrity file is not rotated, which is why AgreeFiles accepts integrity lines that
  // have no records.
  if (rotate(chain_)) last_hash_ = "0";
}

// May be called repeatedly, and the destructor calls it too. The order matters: stop the timer,
// refuse new entries, let the writer drain the queue, and only then release what the writer uses.
Status Logger::Close() {
  std::lock_guard close_lock(close_mu_);
  if (retention_ != 0) {
    // Done before mu_ is taken, because a check that is still running needs that mutex to finish.
    timers_->CancelAll(this);  // no check runs once this returns
    retention_ = 0;
  }
  {
    std::lock_guard lock(mu_);
    // A log descriptor of -1 marks a logger that is already closed or never opened its log.
    if (log_.fd < 0) return Ok();
    closing_ = true;
  }
  // Not joinable when New failed before starting the thread. Otherwise the join returns after the
  // queue is drained and the final checkpoint has been tried.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  // Closed after the join, since the writer sends its last messages through it; the same order
  // keeps the key available for the last MACs.
  if (syslog_) syslog_->Close();
  hmac_key_.Release();
  journal_.Close();
  for (AuditFile* f : {&integrity_, &chain_}) {
    if (f->fd >= 0) CloseDescriptor(f->fd);
    f->fd = -1;
  }
  // The descriptor is set to -1 even if closing fails, so a second call does not close it again.
  // Only the main log's close error is returned.
  const int err = UniqueFd(std::exchange(log_.fd, -1)).Close();
  // Given up last, so another process cannot take over the directory while these files are still
  // open here.
  CloseDescriptor(std::exchange(dir_lock_, -1));
  if (err != 0) return Fail(ErrnoError("close " + path_, err));
  return Ok();
}

}  // namespace nurv::audit
