#include "audit/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "audit/record.h"
#include "base/file.h"
#include "base/unique_fd.h"

namespace nurv::audit {
namespace {

constexpr std::string_view kMagic = "NURV-AUDIT-PENDING 1";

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
  f.size = size;
  return Ok();
}

bool IsIntegrityLine(std::string_view l) {
  if (l.size() < 66 || l.back() != '\n') return false;
  std::string_view mac = l.substr(l.size() - 65, 64);
  return l[l.size() - 66] == ' ' && mac.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<AuditFile> OpenAuditFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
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
  for (off_t chunk = 4096;; chunk *= 4) {
    off_t start = end > chunk ? end - chunk : 0;
    if (auto s = PreadAll(f.fd, buf, start, static_cast<size_t>(end - start), f.path); !s)
      return Fail(s.error());
    if (start + static_cast<off_t>(buf.size()) == f.size && !buf.empty() && buf.back() == '\n')
      return off_t{0};
    size_t nl = buf.rfind('\n');
    if (nl != std::string::npos || start == 0) {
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
  if (f.size < offset)
    return Fail(fmt::format("{} is shorter ({} bytes) than when its pending records were written ({} bytes)",
                            f.path, f.size, offset));
  std::string have;
  if (f.size - offset == static_cast<off_t>(want.size())) {
    if (auto s = PreadAll(f.fd, have, offset, want.size(), f.path); !s) return Fail(s.error());
    if (have == want) return false;
  }
  if (auto s = Truncate(f, offset); !s) return Fail(s.error());
  if (auto s = AppendWhole(f, want); !s) return Fail(s.error());
  return true;
}

PendingJournal::~PendingJournal() { Close(); }

Status PendingJournal::Open(const std::string& path) {
  path_ = path;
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
  for (off_t* v : {&c.log, &c.chain, &c.integrity}) {
    if (header.empty() || header[0] != ' ') return bad();
    header.remove_prefix(1);
    auto [p, ec] = std::from_chars(header.data(), header.data() + header.size(), *v);
    if (ec != std::errc() || *v < 0) return bad();
    header.remove_prefix(static_cast<size_t>(p - header.data()));
  }
  if (!header.empty()) return bad();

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

Status PendingJournal::Append(std::string_view records, off_t log, off_t chain, off_t integrity) {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed", ErrorKind::kClosed);
  std::string data;
  if (size_ == 0) data = fmt::format("{} {} {} {}\n", kMagic, log, chain, integrity);
  data.append(records);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, size_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      (void)::ftruncate(fd_, size_);
      return Fail(ErrnoError("write " + path_, e));
    }
    done += static_cast<size_t>(n);
  }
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
  size_ = 0;
  return Ok();
}

}  // namespace nurv::audit
