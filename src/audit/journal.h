// Crash safety of the audit files. A record goes to three files ("audit.chain", the log file and
// "audit.integrity"); a crash between those writes, a full disk or a cut tail must not leave a partial
// line that the next record is glued to, nor files that disagree.
//
// Each batch of records is first appended, in one write and one flush to stable storage, to the pending
// journal "audit.pending": a header with the three files' sizes when the journal was started, then per
// record its line and its integrity line. Only then are the files appended to (one write each, the
// chain last), without a flush of their own. When the journal has grown large, and when the logger
// closes or rotates, the files are flushed and the journal emptied. At start-up a journal that is not
// empty is replayed: each file is cut back to its size in the header and given the journal's records,
// so whatever the crash left, the files end with exactly the records that were reported durable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::audit {

// One audit file, opened for appending. `size` is its length as far as the logger knows it to be whole.
struct AuditFile {
  int fd = -1;
  std::string path;
  off_t size = 0;
};

// Opens (creating with mode) for appending and reads the current size.
Result<AuditFile> OpenAuditFile(const std::string& path, mode_t mode);

// Appends data in one write. On a failed or short write the file is cut back to its previous size, so
// that a full disk leaves no partial line behind.
Status AppendWhole(AuditFile& f, std::string_view data);

// Cuts a last line without a line feed off the file; returns the number of bytes removed.
Result<off_t> CutTornTail(AuditFile& f);

// Makes the file's content from `offset` on equal to `want`: cut back and rewritten when it differs.
// Returns whether anything was changed. Fails when the file is shorter than offset.
Result<bool> ReplayInto(AuditFile& f, off_t offset, std::string_view want);

// Brings the files to agreement once the journal is replayed and torn tails are cut (a crash that the
// journal did not cover, a file cut or copied short): the log and the chain hold the same records, and
// the integrity file ends with one line for each of them. The records kept are the longest run that one
// of the files holds and whose integrity lines match under `key`: a file that lacks some of them is
// completed from the other, and records without an integrity line or integrity lines without a record
// are moved (appended) to the file at `removed_path` rather than lost. Integrity lines are never made
// here, so a record that was never authenticated is not made to look as if it had been. Files that
// differ before their tails, or whose last records no integrity line matches, are left as they are
// for the verifier to report. Returns one note per change.
Result<std::vector<std::string>> AgreeFiles(AuditFile& log, AuditFile& chain, AuditFile& integrity,
                                            std::span<const uint8_t> key, const std::string& removed_path);

class PendingJournal {
 public:
  PendingJournal() = default;
  ~PendingJournal();
  PendingJournal(const PendingJournal&) = delete;
  PendingJournal& operator=(const PendingJournal&) = delete;

  Status Open(const std::string& path);
  void Close();

  // What a journal left by an earlier run holds: the files' sizes when it was started and its whole
  // records (a torn last record, never reported durable, is left out).
  struct Contents {
    off_t log = 0, chain = 0, integrity = 0;
    std::string lines;            // the records' lines, for the log and chain files
    std::string integrity_lines;  // their integrity lines
    size_t records = 0;
    size_t torn_bytes = 0;  // bytes of an incomplete last record
  };
  // No journal content gives no value; a header that does not parse is an error.
  Result<std::optional<Contents>> Read() const;

  // Appends records (each its line and its integrity line, one after the other) in one write, starting
  // the journal with the header when it is empty, and flushes it to stable storage.
  Status Append(std::string_view records, off_t log, off_t chain, off_t integrity);
  // Empties the journal (after the files have been flushed).
  Status Reset();
  off_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::string path_;
  off_t size_ = 0;
};

}  // namespace nurv::audit
