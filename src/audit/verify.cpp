#include "audit/verify.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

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

}  // namespace

std::string VerifyReport::Summary() const {
  if (ok) return fmt::format("OK: {} records verified", records);
  std::string where = bad_file;
  if (bad_line) where += fmt::format(" line {}", bad_line);
  if (bad_record) where += fmt::format(" (record {})", bad_record);
  return fmt::format("FAIL: {}: {}", where, reason);
}

Result<VerifyReport> VerifyAuditDir(const std::string& dir, const VerifyOptions& options) {
  VerifyReport rep;
  auto fail = [&](std::string file, size_t line, size_t record, std::string reason) {
    rep.ok = false;
    rep.bad_file = std::move(file);
    rep.bad_line = line;
    rep.bad_record = record;
    rep.reason = std::move(reason);
    return rep;
  };

  auto key = crypto::LockedRegion::ReadFile(file::Join(dir, ".hmac_key"));
  if (!key) return Wrap("failed to read integrity key", key.error());

  auto integrity_text = file::Read(file::Join(dir, std::string(kIntegrity)));
  if (!integrity_text && !integrity_text.error().Is(ErrorKind::kNotFound))
    return Wrap("failed to read integrity log", integrity_text.error());
  std::string itext = integrity_text ? *integrity_text : "";
  std::optional<std::string_view> itorn;
  auto ilines = SplitLines(itext, itorn);
  std::vector<IntegrityLine> macs;
  for (size_t i = 0; i < ilines.size(); ++i) {
    std::string_view l = ilines[i];
    l.remove_suffix(1);
    size_t sp = l.rfind(' ');
    std::string_view mac = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    if (sp == 0 || mac.size() != 64 || mac.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return fail(std::string(kIntegrity), i + 1, 0, "malformed integrity line");
    macs.push_back({mac, i + 1});
  }
  if (itorn) rep.notes.push_back(fmt::format("{} ends with an incomplete line", kIntegrity));

  auto rotated = RotatedFiles(dir, kChain);
  if (!rotated) return Fail(rotated.error());
  std::vector<std::string> chain_files = *rotated;
  if (file::Exists(file::Join(dir, std::string(kChain)))) chain_files.emplace_back(kChain);

  size_t record = 0;
  size_t next_mac = 0;
  bool aligned = false;
  std::string prev_file_last_hash;
  for (size_t f = 0; f < chain_files.size(); ++f) {
    const std::string& name = chain_files[f];
    auto text = file::Read(file::Join(dir, name));
    if (!text) return Wrap("failed to read " + name, text.error());
    std::optional<std::string_view> torn;
    auto lines = SplitLines(*text, torn);
    std::string prev_hash;
    for (size_t i = 0; i < lines.size(); ++i) {
      ++record;
      std::string_view line = lines[i];
      auto r = DecodeRecord(line);
      if (!r) return fail(name, i + 1, record, "record does not decode: " + r.error().Message());
      if (EncodeRecord(*r) + "\n" != line)
        return fail(name, i + 1, record, "record is not in the logger's encoding");
      if (RecordHash(*r) != r->hash) return fail(name, i + 1, record, "hash does not match the record");
      if (i == 0) {
        if (r->prev_hash != "0") {
          if (f == 0)
            rep.notes.push_back(
                fmt::format("{} starts in the middle of a chain (older records are not here)", name));
          else if (r->prev_hash != prev_file_last_hash)
            return fail(name, i + 1, record, "prev_hash does not link to the previous record");
        }
      } else if (r->prev_hash != prev_hash) {
        return fail(name, i + 1, record, "prev_hash does not link to the previous record");
      }
      prev_hash = r->hash;

      std::string mac = HmacSha3Hex(key->bytes(), line);
      if (!aligned) {
        // Integrity lines are never rotated away; those of chain files no longer present come first.
        auto it =
            std::find_if(macs.begin(), macs.end(), [&](const IntegrityLine& m) { return m.mac == mac; });
        if (it == macs.end()) return fail(name, i + 1, record, "no integrity line matches the record");
        next_mac = static_cast<size_t>(it - macs.begin());
        if (next_mac > 0)
          rep.notes.push_back(fmt::format("{} integrity lines precede the oldest chain record", next_mac));
        aligned = true;
      }
      if (next_mac >= macs.size()) return fail(name, i + 1, record, "record has no integrity line");
      if (macs[next_mac].mac != mac)
        return fail(name, i + 1, record,
                    fmt::format("integrity line {} does not match the record", macs[next_mac].line));
      ++next_mac;
      ++rep.records;
    }
    if (torn) return fail(name, lines.size() + 1, record + 1, "incomplete last line");
    if (!lines.empty()) prev_file_last_hash = prev_hash;
  }
  if (aligned && next_mac < macs.size())
    return fail(std::string(kIntegrity), macs[next_mac].line, 0,
                fmt::format("{} integrity lines have no record in the chain files (records removed?)",
                            macs.size() - next_mac));
  if (!aligned && !macs.empty())
    return fail(std::string(kIntegrity), macs[0].line, 0,
                "integrity lines exist but the chain files hold no record");

  // The log file holds the same lines as the chain file.
  if (!options.log_filename.empty()) {
    auto log_text = file::Read(file::Join(dir, options.log_filename));
    if (log_text) {
      auto chain_text = file::Read(file::Join(dir, std::string(kChain)));
      std::string ct = chain_text ? *chain_text : "";
      if (*log_text != ct) {
        std::optional<std::string_view> t1, t2;
        auto a = SplitLines(*log_text, t1);
        auto b = SplitLines(ct, t2);
        size_t n = 0;
        while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
        return fail(options.log_filename, n + 1, 0, std::string("line differs from ") + std::string(kChain));
      }
    }
  }
  return rep;
}

}  // namespace nurv::audit
