#include "audit/verify.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>

#include "audit/record.h"
#include "base/file.h"
#include "crypto/locked_region.h"

namespace nurv::audit {
namespace {

constexpr std::string_view kChain = "audit.chain";
constexpr std::string_view kIntegrity = "audit.integrity";

// Splits text into lines, each with its line feed; a final fragment without one is returned apart.
std::vector<std::string_view> SplitLines(std::string_view text, std::optional<std::string_view>& torn) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      torn = text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  return lines;
}

// Rotated files "<base>.YYYY-MM-DD" and "<base>.YYYY-MM-DD.N", oldest first.
Result<std::vector<std::string>> RotatedFiles(const std::string& dir, std::string_view base) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail(ErrnoError("open " + dir, errno));
  struct Item {
    std::string date;
    unsigned n;
    std::string name;
  };
  std::vector<Item> items;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(base) || name.size() < base.size() + 11 || name[base.size()] != '.') continue;
    std::string_view rest = name.substr(base.size() + 1);
    std::string_view date = rest.substr(0, 10);
    bool date_ok = date[4] == '-' && date[7] == '-' && std::all_of(date.begin(), date.end(), [](char c) {
                     return (c >= '0' && c <= '9') || c == '-';
                   });
    if (!date_ok) continue;
    unsigned n = 0;
    std::string_view tail = rest.substr(10);
    if (!tail.empty()) {
      if (tail[0] != '.' || tail.size() == 1 ||
          !std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      auto [p, ec] = std::from_chars(tail.data() + 1, tail.data() + tail.size(), n);
      if (ec != std::errc()) continue;
    }
    items.push_back({std::string(date), n, std::string(name)});
  }
  closedir(d);
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.date != b.date ? a.date < b.date : a.n < b.n; });
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(std::move(i.name));
  return out;
}

struct IntegrityLine {
  std::string_view mac;
  size_t line;
};

// One walk over a log directory: the integrity lines, then each chain file's records in order, each
// checked on its own and against the one before it and its integrity line. A check that finds a fault
// records it in the report and returns false, which ends the walk.
class ChainWalk {
 public:
  explicit ChainWalk(std::span<const uint8_t> key) : key_(key) {}

  VerifyReport& report() { return rep_; }

  // Reads the integrity lines ("<text> <64 hex digits>") of text.
  bool ReadIntegrity(std::string_view text) {
    std::optional<std::string_view> torn;
    auto lines = SplitLines(text, torn);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      l.remove_suffix(1);
      size_t sp = l.rfind(' ');
      std::string_view mac = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
      if (sp == 0 || mac.size() != 64 || mac.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return Failed(std::string(kIntegrity), i + 1, 0, "malformed integrity line");
      macs_.push_back({mac, i + 1});
    }
    if (torn) rep_.notes.push_back(fmt::format("{} ends with an incomplete line", kIntegrity));
    return true;
  }

  // The records of one chain file; first tells the oldest file present.
  bool WalkFile(const std::string& name, std::string_view text, bool first) {
    std::optional<std::string_view> torn;
    auto lines = SplitLines(text, torn);
    std::string prev_hash;
    for (size_t i = 0; i < lines.size(); ++i) {
      ++record_;
      if (!CheckRecord(name, i + 1, lines[i], first, prev_hash)) return false;
      ++rep_.records;
    }
    if (torn) return Failed(name, lines.size() + 1, record_ + 1, "incomplete last line");
    if (!lines.empty()) prev_file_last_hash_ = prev_hash;
    return true;
  }

  // After the last file: every integrity line belongs to a record.
  bool AllIntegrityLinesUsed() {
    if (aligned_ && next_mac_ < macs_.size())
      return Failed(std::string(kIntegrity), macs_[next_mac_].line, 0,
                    fmt::format("{} integrity lines have no record in the chain files (records removed?)",
                                macs_.size() - next_mac_));
    if (!aligned_ && !macs_.empty())
      return Failed(std::string(kIntegrity), macs_[0].line, 0,
                    "integrity lines exist but the chain files hold no record");
    return true;
  }

  bool Failed(std::string file, size_t line, size_t record, std::string reason) {
    rep_.ok = false;
    rep_.bad_file = std::move(file);
    rep_.bad_line = line;
    rep_.bad_record = record;
    rep_.reason = std::move(reason);
    return false;
  }

 private:
  // One record: it decodes, is in the logger's encoding, carries its own hash, links to the record
  // before it (prev_hash holds that one's hash and takes this one's), and has its integrity line.
  bool CheckRecord(const std::string& name, size_t n, std::string_view line, bool first_file,
                   std::string& prev_hash) {
    auto r = DecodeRecord(line);
    if (!r) return Failed(name, n, record_, "record does not decode: " + r.error().Message());
    if (EncodeRecord(*r) + "\n" != line)
      return Failed(name, n, record_, "record is not in the logger's encoding");
    if (RecordHash(*r) != r->hash) return Failed(name, n, record_, "hash does not match the record");
    if (n == 1) {
      if (r->prev_hash != "0") {
        if (first_file)
          rep_.notes.push_back(
              fmt::format("{} starts in the middle of a chain (older records are not here)", name));
        else if (r->prev_hash != prev_file_last_hash_)
          return Failed(name, n, record_, "prev_hash does not link to the previous record");
      }
    } else if (r->prev_hash != prev_hash) {
      return Failed(name, n, record_, "prev_hash does not link to the previous record");
    }
    prev_hash = r->hash;
    return CheckMac(name, n, line);
  }

  bool CheckMac(const std::string& name, size_t n, std::string_view line) {
    std::string mac = HmacSha3Hex(key_, line);
    if (!aligned_) {
      // Integrity lines are never rotated away; those of chain files no longer present come first.
      auto it =
          std::find_if(macs_.begin(), macs_.end(), [&](const IntegrityLine& m) { return m.mac == mac; });
      if (it == macs_.end()) return Failed(name, n, record_, "no integrity line matches the record");
      next_mac_ = static_cast<size_t>(it - macs_.begin());
      if (next_mac_ > 0)
        rep_.notes.push_back(fmt::format("{} integrity lines precede the oldest chain record", next_mac_));
      aligned_ = true;
    }
    if (next_mac_ >= macs_.size()) return Failed(name, n, record_, "record has no integrity line");
    if (macs_[next_mac_].mac != mac)
      return Failed(name, n, record_,
                    fmt::format("integrity line {} does not match the record", macs_[next_mac_].line));
    ++next_mac_;
    return true;
  }

  std::span<const uint8_t> key_;
  VerifyReport rep_;
  std::vector<IntegrityLine> macs_;
  size_t record_ = 0;     // records seen over all files
  size_t next_mac_ = 0;   // the integrity line the next record must match
  bool aligned_ = false;  // whether the first record found its integrity line
  std::string prev_file_last_hash_;
};

// The log file holds the same lines as the chain file; false (with the first differing line recorded)
// when it does not. A missing log file is not checked.
bool LogMatchesChain(const std::string& dir, const std::string& log_filename, ChainWalk& walk) {
  auto log_text = file::Read(file::Join(dir, log_filename));
  if (!log_text) return true;
  auto chain_text = file::Read(file::Join(dir, std::string(kChain)));
  std::string ct = chain_text ? *chain_text : "";
  if (*log_text == ct) return true;
  std::optional<std::string_view> t1, t2;
  auto a = SplitLines(*log_text, t1);
  auto b = SplitLines(ct, t2);
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return walk.Failed(log_filename, n + 1, 0, std::string("line differs from ") + std::string(kChain));
}

}  // namespace

std::string VerifyReport::Summary() const {
  if (ok) return fmt::format("OK: {} records verified", records);
  std::string where = bad_file;
  if (bad_line) where += fmt::format(" line {}", bad_line);
  if (bad_record) where += fmt::format(" (record {})", bad_record);
  return fmt::format("FAIL: {}: {}", where, reason);
}

Result<VerifyReport> VerifyAuditDir(const std::string& dir, const VerifyOptions& options) {
  auto key = crypto::LockedRegion::ReadFile(file::Join(dir, ".hmac_key"));
  if (!key) return Wrap("failed to read integrity key", key.error());
  ChainWalk walk(key->bytes());

  auto integrity_text = file::Read(file::Join(dir, std::string(kIntegrity)));
  if (!integrity_text && !integrity_text.error().Is(ErrorKind::kNotFound))
    return Wrap("failed to read integrity log", integrity_text.error());
  const std::string itext = integrity_text ? *integrity_text : "";
  if (!walk.ReadIntegrity(itext)) return walk.report();

  auto rotated = RotatedFiles(dir, kChain);
  if (!rotated) return Fail(rotated.error());
  std::vector<std::string> chain_files = *rotated;
  if (file::Exists(file::Join(dir, std::string(kChain)))) chain_files.emplace_back(kChain);
  for (size_t f = 0; f < chain_files.size(); ++f) {
    auto text = file::Read(file::Join(dir, chain_files[f]));
    if (!text) return Wrap("failed to read " + chain_files[f], text.error());
    if (!walk.WalkFile(chain_files[f], *text, f == 0)) return walk.report();
  }
  if (!walk.AllIntegrityLinesUsed()) return walk.report();
  if (!options.log_filename.empty() && !LogMatchesChain(dir, options.log_filename, walk))
    return walk.report();
  return walk.report();
}

}  // namespace nurv::audit
