/*
 * Keeps the three audit files and their pending journal free of half-written lines and repairs
 * them after a crash. PendingJournal takes each batch first; AppendWhole then adds it to the files
 * and cuts a file back when its append fails. Recovery depends on order: Read supplies offsets and
 * records, ReplayInto restores the files from them, CutTornTail drops an unfinished last line, and
 * AgreeFiles checks what is left against the integrity lines. The steps share AuditFile::size,
 * which must match the real length when an append begins, because a failed append is cut back to
 * it.
 */
#include "audit/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <utility>

#include "audit/record.h"
#include "base/file.h"
#include "base/unique_fd.h"

namespace nurv::audit {
namespace {

// Append writes this at the head of an empty journal and Read rejects a header that does not start
// with it, so changing it makes journals already on disk unreadable.
constexpr std::string_view kMagic = "NURV-AUDIT-PENDING 1";

// Loops because pread may return fewer bytes than asked. Reaching the end of the file early is not
// an error: out shrinks to what was read, so a caller that needs exactly n bytes has to check its
// size.
Status PreadAll(int fd, std::string& out, off_t offset, size_t n, const std::string& path) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read " + path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return Ok();
}

Status Truncate(AuditFile& f, off_t size) {
  if (::ftruncate(f.fd, size) != 0) return Fail(ErrnoError("truncate " + f.path, errno));
  // Set only after ftruncate succeeds, so a failure leaves the size describing the uncut file.
  f.size = size;
  return Ok();
}

// Checks the end of the line only: a space, 64 lowercase hex digits and the line feed, 66 bytes in
// all. In a line of exactly 66 bytes the space is at index 0, the digits at 1 to 64 and the line
// feed at 65. The text before the space is not examined.
bool IsIntegrityLine(std::string_view l) {
  if (l.size() < 66 || l.back() != '\n') return false;
  std::string_view mac = l.substr(l.size() - 65, 64);
  return l[l.size() - 66] == ' ' && mac.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<AuditFile> OpenAuditFile(const std::string& path, mode_t mode) {
  // O_APPEND makes each write land at the current end, which lets a file be cut and then appended
  // to without seeking. The mode counts only when the file is created; the caller owns the
  // returned descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because closing the descriptor may overwrite errno.
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("stat " + path, e));
  }
  return AuditFile{fd, path, st.st_size};
}

Status AppendWhole(AuditFile& f, std::string_view data) {
  if (f.fd < 0) return Fail("write " + f.path + ": file already closed", ErrorKind::kClosed);
  auto st = file::WriteAll(f.fd, data, "write " + f.path);
  if (!st) {
    // Whatever part of the data reached the file is cut off again.
    (void)::ftruncate(f.fd, f.size);
    return st;
  }
  // Advances only after the whole write, so on failure it still marks the end of the last complete
  // append.
  f.size += static_cast<off_t>(data.size());
  return Ok();
}

Result<off_t> CutTornTail(AuditFile& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + f.path, errno));
  f.size = st.st_size;
  if (f.size == 0) return off_t{0};
  std::string buf;
  off_t end = f.size;
  // Reads the last 4096 bytes, then 16384, then 65536 and so on, until a line feed turns up or the
  // chunk reaches the start of the file. A normal file is settled by the first read.
  for (off_t chunk = 4096;; chunk *= 4) {
    off_t start = end > chunk ? end - chunk : 0;
    if (auto s = PreadAll(f.fd, buf, start, static_cast<size_t>(end - start), f.path); !s)
      return Fail(s.error());
    if (start + static_cast<off_t>(buf.size()) == f.size && !buf.empty() && buf.back() == '\n')
      return off_t{0};
    size_t nl = buf.rfind('\n');
    if (nl != std::string::npos || start == 0) {
      // Keeps everything up to and including the last line feed. For the 7 bytes "abc\ndef", nl is
      // 3, keep is 4 and 3 bytes are removed. With no line feed in the whole file, it is one
      // unfinished line and keep is 0.
      off_t keep = nl == std::string::npos ? 0 : start + static_cast<off_t>(nl) + 1;
      off_t removed = f.size - keep;
      if (auto s = Truncate(f, keep); !s) return Fail(s.error());
      return removed;
    }
  }
}

Result<bool> ReplayInto(AuditFile& f, off_t offset, std::string_view want) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + f.path, errno));
  f.size = st.st_size;
  // Appending to a file shorter than offset would put the records in the wrong place, with earlier
  // ones missing before them, so it is left untouched.
  if (f.size < offset)
    return Fail(fmt::format("{} is shorter ({} bytes) than when its pending records were written ({} bytes)",
                            f.path, f.size, offset));
  std::string have;
  // Equal lengths are needed for equal contents, so the tail is read only then. Returning false
  // without writing makes a repeated replay harmless.
  if (f.size - offset == static_cast<off_t>(want.size())) {
    if (auto s = PreadAll(f.fd, have, offset, want.size(), f.path); !s) return Fail(s.error());
    if (have == want) return false;
  }
  // Cutting first also sets f.size to offset, so the append starts there, and a failed append
  // returns the file to offset.
  if (auto s = Truncate(f, offset); !s) return Fail(s.error());
  if (auto s = AppendWhole(f, want); !s) return Fail(s.error());
  return true;
}

namespace {

// The whole lines of text, each with its line feed (torn tails are cut before this is used).
std::vector<std::string_view> WholeLines(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    lines.push_back(text.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  return lines;
}

// A malformed line gives an empty view, which cannot equal a computed MAC, so damaged integrity
// lines simply never match.
std::string_view MacOf(std::string_view integrity_line) {
  return IsIntegrityLine(integrity_line) ? integrity_line.substr(integrity_line.size() - 65, 64)
                                         : std::string_view();
}

// Byte offset at which line n starts, which is also the length of the first n lines. Lines of 10,
// 20 and 30 bytes with n = 2 give 30. This holds because WholeLines returns them without gaps from
// byte 0.
off_t OffsetOf(const std::vector<std::string_view>& lines, size_t n) {
  off_t at = 0;
  for (size_t i = 0; i < n; ++i) at += static_cast<off_t>(lines[i].size());
  return at;
}

// How far back from the files' ends the last authenticated record is looked for.
constexpr size_t kAgreementWindow = 1024;

}  // namespace

// Works in two halves. Up to the check of the individual integrity lines nothing is written, so
// each early return leaves the files as they were. After it, surplus lines are saved to
// removed_path first, and only then are the files cut or completed.
Result<std::vector<std::string>> AgreeFiles(AuditFile& log, AuditFile& chain, AuditFile& integrity,
                                            std::span<const uint8_t> key, const std::string& removed_path) {
  std::vector<std::string> notes;
  std::string log_text, chain_text, integrity_text;
  for (auto [f, text] : {std::pair{&log, &log_text}, {&chain, &chain_text}, {&integrity, &integrity_text}}) {
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return Fail(ErrnoError("stat " + f->path, errno));
    f->size = st.st_size;
    if (auto r = PreadAll(f->fd, *text, 0, static_cast<size_t>(f->size), f->path); !r) return Fail(r.error());
  }
  const auto log_lines = WholeLines(log_text), chain_lines = WholeLines(chain_text),
             integrity_lines = WholeLines(integrity_text);
  const size_t shorter = std::min(log_lines.size(), chain_lines.size());
  // Counts the leading records that log and chain share. If the count reaches the shorter list,
  // that list is a prefix of the longer one.
  size_t common = 0;
  while (common < shorter && log_lines[common] == chain_lines[common]) ++common;
  if (common < shorter) return notes;  // they differ before their tails: not a torn tail
  // The longer list holds every record of the shorter, so it can serve as the source for both; on
  // a tie the log is used.
  const auto& records = log_lines.size() >= chain_lines.size() ? log_lines : chain_lines;
  if (records.empty()) return notes;  // integrity lines of rotated files only: nothing to match

  // The last record, and the integrity line, that authenticate each other.
  std::optional<size_t> last_record, last_line;
  // Searches from the newest record backwards and stops at the first whose MAC appears among the
  // recent integrity lines. The MAC is computed once per record, outside the inner loop.
  for (size_t back = 0; back < std::min(records.size(), kAgreementWindow) && !last_record; ++back) {
    const size_t r = records.size() - 1 - back;
    const std::string mac = HmacSha3Hex(key, records[r]);
    for (size_t up = 0; up < std::min(integrity_lines.size(), kAgreementWindow); ++up) {
      const size_t p = integrity_lines.size() - 1 - up;
      if (MacOf(integrity_lines[p]) == mac) {
        last_record = r;
        last_line = p;
        break;
      }
    }
  }
  if (!last_record) return notes;
  const size_t keep = *last_record + 1;
  // The records one file is to get from the other must each have their own integrity line.
  for (size_t i = common; i < keep; ++i) {
    const size_t back = *last_record - i;
    if (back > *last_line || MacOf(integrity_lines[*last_line - back]) != HmacSha3Hex(key, records[i]))
      return notes;
  }

  std::string removed;
  size_t removed_records = 0, removed_integrity = 0;
  std::vector<std::string> cut_from;
  for (auto [f, lines] : {std::pair{&log, &log_lines}, {&chain, &chain_lines}}) {
    if (lines->size() <= keep) continue;
    // Only the longer list's surplus is saved. Any surplus in the other file consists of the same
    // records, and saving it too would duplicate them.
    if (lines == &records) {
      for (size_t i = keep; i < lines->size(); ++i) removed.append((*lines)[i]);
      removed_records = lines->size() - keep;
    }
    cut_from.push_back(f->path);
  }
  for (size_t i = *last_line + 1; i < integrity_lines.size(); ++i) removed.append(integrity_lines[i]);
  removed_integrity = integrity_lines.size() - *last_line - 1;
  if (!removed.empty()) {
    // The surplus is on stable storage before anything is cut. A crash in between leaves it in
    // both places rather than in neither.
    auto side = OpenAuditFile(removed_path, 0600);
    if (!side) return Fail(side.error());
    auto written = AppendWhole(*side, removed);
    const bool synced = written && ::fsync(side->fd) == 0;
    CloseDescriptor(side->fd);
    if (!written) return Fail(written.error());
    if (!synced) return Fail(ErrnoError("sync " + removed_path, errno));
  }
  auto cut = [](AuditFile& f, off_t size) -> Status {
    if (auto st = Truncate(f, size); !st) return st;
    if (::fsync(f.fd) != 0) return Fail(ErrnoError("sync " + f.path, errno));
    return Ok();
  };
  // Each file ends with exactly keep records. With 10 records in the log, 8 in the chain and keep
  // = 9, the log loses its last one and the chain gains records[8]. The views refer to the text
  // read at the start, so cutting the files does not affect them.
  for (auto [f, lines] : {std::pair{&log, &log_lines}, {&chain, &chain_lines}}) {
    if (lines->size() > keep) {
      if (auto st = cut(*f, OffsetOf(*lines, keep)); !st) return Fail(st.error());
    } else if (lines->size() < keep) {
      std::string missing;
      for (size_t i = lines->size(); i < keep; ++i) missing.append(records[i]);
      if (auto st = AppendWhole(*f, missing); !st) return Fail(st.error());
      if (::fsync(f->fd) != 0) return Fail(ErrnoError("sync " + f->path, errno));
      notes.push_back(fmt::format("{}: completed with {} record(s) that the other files hold", f->path,
                                  keep - lines->size()));
    }
  }
  if (removed_integrity > 0) {
    if (auto st = cut(integrity, OffsetOf(integrity_lines, *last_line + 1)); !st) return Fail(st.error());
  }
  if (removed_records > 0)
    notes.push_back(fmt::format("moved {} record(s) without an integrity line from the end of {} to {}",
                                removed_records, fmt::join(cut_from, " and "), removed_path));
  if (removed_integrity > 0)
    notes.push_back(fmt::format("moved {} integrity line(s) without a record from the end of {} to {}",
                                removed_integrity, integrity.path, removed_path));
  return notes;
}

PendingJournal::~PendingJournal() { Close(); }

Status PendingJournal::Open(const std::string& path) {
  path_ = path;
  // Opened without O_APPEND because Append chooses its position itself, writing at size_.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  size_ = st.st_size;
  return Ok();
}

void PendingJournal::Close() {
  if (fd_ >= 0) CloseDescriptor(fd_);
  fd_ = -1;
}

// Three outcomes: an error for a bad header, no value for an empty journal or one without a
// complete first line, and otherwise the contents up to the first pair that is incomplete or
// invalid.
Result<std::optional<PendingJournal::Contents>> PendingJournal::Read() const {
  std::string text;
  if (auto s = PreadAll(fd_, text, 0, static_cast<size_t>(size_), path_); !s) return Fail(s.error());
  if (text.empty()) return std::optional<Contents>();
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return std::optional<Contents>();  // the header itself was torn: no record
  std::string_view header = std::string_view(text).substr(0, nl);
  Contents c;
  auto bad = [&] { return Fail("malformed header in " + path_); };
  if (!header.starts_with(kMagic)) return bad();
  header.remove_prefix(kMagic.size());
  // Each number must follow a single space, as in " 500 500 900", and nothing may come after the
  // third. from_chars accepts a minus sign, hence the check for negative values.
  for (off_t* v : {&c.log, &c.chain, &c.integrity}) {
    if (header.empty() || header[0] != ' ') return bad();
    header.remove_prefix(1);
    auto [p, ec] = std::from_chars(header.data(), header.data() + header.size(), *v);
    if (ec != std::errc() || *v < 0) return bad();
    header.remove_prefix(static_cast<size_t>(p - header.data()));
  }
  if (!header.empty()) return bad();

  // A record counts only as a pair of complete lines, its own ending at a and its integrity line
  // ending at b. The first bad pair ends the scan, and all bytes from there on are reported as
  // torn, whatever follows them.
  size_t pos = nl + 1;
  while (pos < text.size()) {
    size_t a = text.find('\n', pos);
    size_t b = a == std::string::npos ? std::string::npos : text.find('\n', a + 1);
    if (b == std::string::npos) break;
    std::string_view line = std::string_view(text).substr(pos, a + 1 - pos);
    std::string_view integrity = std::string_view(text).substr(a + 1, b - a);
    if (!DecodeRecord(line) || !IsIntegrityLine(integrity)) break;
    c.lines.append(line);
    c.integrity_lines.append(integrity);
    ++c.records;
    pos = b + 1;
  }
  c.torn_bytes = text.size() - pos;
  return std::optional<Contents>(std::move(c));
}

// The three sizes matter only when the journal is empty; later batches ignore them, so the header
// keeps the offsets from before the first batch.
Status PendingJournal::Append(std::string_view records, off_t log, off_t chain, off_t integrity) {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed", ErrorKind::kClosed);
  std::string data;
  if (size_ == 0) data = fmt::format("{} {} {} {}\n", kMagic, log, chain, integrity);
  data.append(records);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, size_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as an I/O error, since retrying it could loop forever.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      (void)::ftruncate(fd_, size_);
      return Fail(ErrnoError("write " + path_, e));
    }
    done += static_cast<size_t>(n);
  }
  // The batch counts as stored only after this flush. If it fails, the journal is cut back so that
  // a batch reported as failed is not replayed later.
  if (::fdatasync(fd_) != 0) {
    int e = errno;
    (void)::ftruncate(fd_, size_);
    return Fail(ErrnoError("sync " + path_, e));
  }
  size_ += static_cast<off_t>(data.size());
  return Ok();
}

Status PendingJournal::Reset() {
  if (fd_ < 0) return Ok();
  if (::ftruncate(fd_, 0) != 0) return Fail(ErrnoError("truncate " + path_, errno));
  // A size of 0 makes the next Append write a fresh header with the files' new sizes.
  size_ = 0;
  return Ok();
}

}  // namespace nurv::audit
