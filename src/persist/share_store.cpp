/*
 * Stores a secret as Base64 share files in a hidden directory and rebuilds it from them. A write
 * prepares the shares, and optionally the bootstrap record, in a staging directory that is renamed
 * into place only when complete. A read collects the files by name prefix, skips those it cannot
 * decode, drops shares that disagree with the rest and combines what remains. The bootstrap
 * functions at the end use this to keep the mnemonic out of the record file and to join the two
 * again on loading.
 */
#include "persist/share_store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "persist/keep_aside.h"
#include "persist/shamir.h"
#include "persist/wipe.h"

namespace nurv::persist::shamir {
namespace {

// Uses lstat, so a dangling symbolic link counts as existing and is not overlooked when a name
// must be free.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isEmptyDir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  // A directory that cannot be opened counts as not empty, which makes writeShareDirectory move it
  // aside rather than remove it.
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Paths of the entries of dir whose names begin with prefix, in lexical order.
Result<std::vector<std::string>> listWithPrefix(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(ErrnoError("open " + dir, errno));
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix)) out.push_back(file::Join(dir, n));
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("read " + dir, err));
  // In lexical order "share10" comes before "share2". That does no harm to the result, as each
  // share carries its own x-coordinate in its last byte.
  std::sort(out.begin(), out.end());
  return out;
}

void wipeAll(std::vector<Bytes>& v) {
  for (auto& b : v) wipe(b);
}

// Where a share-directory write failed: while producing the shares (Split's own errors) or while
// writing the record file beside them.
enum class WriteStage { kShares, kRecord };
// The stage lets saveBootstrapWithShamir choose its message, while Manager::Split passes on the
// error alone.
struct WriteError {
  WriteStage stage;
  Error error;
};

// Writes a complete new share directory (shares, and the record text when given) under a staging name
// and swaps it in. A directory already in place is kept under a backup name.
std::expected<std::vector<std::string>, WriteError> writeShareDirectory(const Manager& m,
                                                                        std::span<const uint8_t> secret,
                                                                        const std::string* record) {
  auto fail = [](WriteStage stage, Error e) { return std::unexpected(WriteError{stage, std::move(e)}); };
  const std::string dir = m.ShareDir();
  // Staged beside the final directory, under the same parent, so that a plain rename can put it in
  // place.
  const std::string stage = dir + ".tmp";

  auto dirError = [&](Error e) {
    return fail(WriteStage::kShares, Error::Wrap("failed to create share directory " + dir, e));
  };
  if (auto s = file::MakeDirs(m.baseDir(), 0700); !s) return dirError(s.error());
  if (exists(stage)) {  // left by an interrupted write; keep it rather than guess what it holds
    auto kept = moveAside(stage);
    if (!kept) return dirError(kept.error());
  }
  if (::mkdir(stage.c_str(), 0700) != 0) return dirError(ErrnoError("mkdir " + stage, errno));
  // mkdir's mode is reduced by the process umask; this sets the exact bits.
  if (auto s = file::Chmod(stage, 0700); !s) return dirError(s.error());

  // From here on the staging directory is ours alone; it is removed again when anything fails.
  bool committed = false;
  // Holds references, so it sees the value committed has at the moment the function returns. Each
  // early return below therefore removes the half-built directory.
  struct StageCleanup {
    const std::string& path;
    bool& committed;
    ~StageCleanup() {
      if (committed) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{stage, committed};

  auto shares = Split(secret, m.totalShares(), m.threshold());
  if (!shares) return fail(WriteStage::kShares, Error::Wrap("failed to split secret", shares.error()));
  // Declared after shares and so destroyed before it, while the buffers still exist.
  struct SharesWipe {
    std::vector<Bytes>& v;
    ~SharesWipe() { wipeAll(v); }
  } shares_wipe{*shares};

  std::vector<std::string> paths;
  for (size_t i = 0; i < shares->size(); ++i) {
    // File numbers start at 1 and are not x-coordinates, which are random: for index 1000 the
    // first file is ".bootstrap_0001000.json.share1".
    std::string name = m.sharePrefix() + std::to_string(i + 1);
    std::string text = Base64Encode((*shares)[i]);
    WipeOnExit text_wipe(text);
    if (auto s = file::WriteAtomic(file::Join(stage, name), text, 0600); !s)
      return fail(WriteStage::kShares,
                  Error::Wrap(fmt::format("failed to write share {}", i + 1), s.error()));
    // Names the final directory, not the staging one, so the path holds once the rename below is
    // done.
    paths.push_back(file::Join(dir, name));
  }
  // Written before the swap, so that the record and the shares that belong to it appear together.
  if (record) {
    if (auto s = file::WriteAtomic(file::Join(stage, bootstrapFileName(m.serverIndex())), *record, 0600); !s)
      return fail(WriteStage::kRecord, s.error());
  }

  auto replaceError = [&](Error e) {
    return fail(WriteStage::kShares, Error::Wrap("failed to replace share directory " + dir, e));
  };
  std::string kept;
  if (exists(dir)) {
    // An empty directory holds nothing worth a backup. One with entries has to make way first,
    // because rename does not replace a directory that is not empty.
    if (isEmptyDir(dir)) {
      if (::rmdir(dir.c_str()) != 0) return replaceError(ErrnoError("rmdir " + dir, errno));
    } else {
      auto moved = moveAside(dir);
      if (!moved) return replaceError(moved.error());
      kept = *moved;
    }
  }
  if (::rename(stage.c_str(), dir.c_str()) != 0) {
    // Kept before the rename back, which may overwrite errno and hide the real cause.
    int e = errno;
    if (!kept.empty()) ::rename(kept.c_str(), dir.c_str());  // put the old directory back
    return replaceError(ErrnoError("rename " + stage + " " + dir, e));
  }
  // The staging name is gone after the rename, and the cleanup must leave the result alone.
  committed = true;
  file::SyncDir(m.baseDir());
  if (!kept.empty()) log::Printf("⚠️ Kept previous share directory as %s", kept);
  return paths;
}

}  // namespace

// The leading dot hides the directory from plain listings: index 1000 gives ".bootstrap_0001000".
std::string Manager::ShareDir() const {
  return file::Join(baseDir_, fmt::format(".bootstrap_{:07d}", serverIndex_));
}

std::string Manager::sharePrefix() const { return fmt::format(".bootstrap_{:07d}.json.share", serverIndex_); }

std::string Manager::recordPath() const { return file::Join(ShareDir(), bootstrapFileName(serverIndex_)); }

// Counts file names only, without reading them, so Combine can still fail after this returns true.
// The record file is not counted, since its name lacks the leading dot of the share prefix.
bool Manager::Exists() const {
  std::string dir = ShareDir();
  if (!exists(dir)) return false;
  auto files = listWithPrefix(dir, sharePrefix());
  return files && static_cast<int>(files->size()) >= threshold_;
}

Result<std::vector<std::string>> Manager::Split(std::span<const uint8_t> secret) const {
  auto r = writeShareDirectory(*this, secret, nullptr);
  if (!r) return Fail(r.error().error);
  return std::move(*r);
}

// Checks the number of shares twice: first the files found, then those that could be read and
// decoded. part_paths grows in step with parts, so one index serves both.
Result<Bytes> Manager::Combine() const {
  std::string dir = ShareDir();
  if (!exists(dir)) return Fail("share directory not found: " + dir);
  auto files = listWithPrefix(dir, sharePrefix());
  if (!files) return Wrap("failed to find share files", files.error());
  if (static_cast<int>(files->size()) < threshold_)
    return Fail(fmt::format("insufficient shares: need at least {}, found {}", threshold_, files->size()));

  std::vector<Bytes> parts;
  std::vector<std::string> part_paths;
  struct PartsWipe {
    std::vector<Bytes>& v;
    ~PartsWipe() { wipeAll(v); }
  } parts_wipe{parts};
  for (const auto& path : *files) {
    auto text = file::Read(path);
    if (!text) continue;  // unreadable: skipped
    WipeOnExit text_wipe(*text);
    // An editor may have added a line end (or blanks): Base64 never has white space at its ends.
    std::string_view body = *text;
    size_t begin = body.find_first_not_of(" \t\r\n\v\f");
    body = begin == std::string_view::npos ? std::string_view() : body.substr(begin);
    // For "QUI=" and a line feed the last kept index is 3, so 4 characters remain. When nothing is
    // left, npos + 1 wraps to 0 and the view stays empty.
    body = body.substr(0, body.find_last_not_of(" \t\r\n\v\f") + 1);
    auto share = Base64Decode(body);
    if (!share) continue;  // not Base64: skipped
    parts.push_back(std::move(*share));
    part_paths.push_back(path);
  }
  if (static_cast<int>(parts.size()) < threshold_)
    return Fail(fmt::format("insufficient valid shares: need {}, have {}", threshold_, parts.size()));

  // With spare shares, a damaged one (a flipped bit gives a different mnemonic without any error) is
  // found and left out.
  if (static_cast<int>(parts.size()) > threshold_) {
    auto good = AgreeingShares(parts, threshold_);
    if (!good) {
      bool duplicates = false;
      for (size_t i = 0; i < parts.size() && !duplicates; ++i)
        for (size_t j = i + 1; j < parts.size(); ++j) duplicates |= parts[i] == parts[j];
      // Copies of one share keep their own message from the combination below.
      if (!duplicates)
        return Fail(fmt::format(
            "failed to reconstruct secret: the {} shares do not agree and the damaged ones cannot be told "
            "apart (at least {} intact shares are needed)",
            parts.size(), threshold_ + 1));
    } else if (good->size() < parts.size()) {
      std::vector<Bytes> kept;
      // Walks both lists at once, relying on good being sorted. With four parts and good = {0, 2,
      // 3}, part 1 matches no entry and is the one left out.
      for (size_t i = 0, g = 0; i < parts.size(); ++i) {
        if (g < good->size() && (*good)[g] == i) {
          kept.push_back(std::move(parts[i]));
          ++g;
        } else {
          log::Printf("❌ Share file %s does not agree with the other %d shares (damaged?): left out",
                      part_paths[i], static_cast<int>(good->size()));
        }
      }
      // Wipes the rejected shares too, before the assignment below frees their buffers.
      wipeAll(parts);
      parts = std::move(kept);
    }
  }

  auto secret = shamir::Combine(parts);
  if (!secret) return Wrap("failed to reconstruct secret", secret.error());
  return std::move(*secret);
}

}  // namespace nurv::persist::shamir

namespace nurv::persist {

Status saveBootstrapWithShamir(const shamir::Manager& manager, BootstrapData& record) {
  if (record.MasterMnemonic.empty()) return Fail("cannot save: master mnemonic is empty");

  // Works on a copy, so the caller's record still has its mnemonic if anything below fails.
  BootstrapData without = record;
  wipe(without.MasterMnemonic);
  std::string text = encodeBootstrapData(without);
  WipeOnExit text_wipe(text);

  auto paths = shamir::writeShareDirectory(manager, AsBytes(record.MasterMnemonic), &text);
  if (!paths) {
    if (paths.error().stage == shamir::WriteStage::kRecord)
      return Wrap("failed to write main bootstrap file", paths.error().error);
    return Wrap("failed to split master mnemonic", paths.error().error);
  }

  log::Noticef("\n🔐 Master mnemonic split into %d hidden shares:\n", static_cast<int>(paths->size()));
  for (size_t i = 0; i < paths->size(); ++i)
    log::Noticef("   Share %d: %s\n", static_cast<int>(i + 1), (*paths)[i]);
  log::Noticef("\n⚠️  You need %d of %d shares to reconstruct the server identity.\n",
               manager.threshold(), manager.totalShares());
  // Done only after the shares are in place; from here on the caller's record no longer holds the
  // mnemonic.
  wipe(record.MasterMnemonic);
  log::Noticef("✅ Main bootstrap file saved to %s (master mnemonic removed)\n", manager.recordPath());
  return Ok();
}

Result<BootstrapData> loadBootstrapFromShamir(const shamir::Manager& manager, RecordReader reader) {
  if (!manager.Exists()) return Fail("no shamir shares found");
  log::Noticef("🔍 Found hidden Shamir shares in %s\n", manager.ShareDir());

  auto secret = manager.Combine();
  if (!secret) return Wrap("failed to reconstruct from shares", secret.error());
  WipeOnExit secret_wipe(*secret);

  // Stays empty when the reader gives no record, be it for a missing file or an error; the shares
  // alone are enough to go on.
  std::optional<BootstrapData> record;
  if (reader == RecordReader::kLoadBootstrapData) {
    if (auto r = loadBootstrapData(manager.recordPath()); r && r->has_value()) record = std::move(**r);
  } else {
    if (auto r = loadBootstrapFile(manager.recordPath()); r) record = std::move(*r);
  }
  if (!record) {
    // Apart from the index and the mnemonic set below, the fields of such a record keep their
    // defaults, so the caller may get empty keys and dates.
    record.emplace();
    record->ServerIndex = manager.serverIndex();
    log::Notice("ℹ️  No main bootstrap file found, using shares only\n");
  }
  // Replaces any mnemonic the record file may have held: the shares take precedence.
  record->MasterMnemonic.assign(AsText(*secret));
  return std::move(*record);
}

}  // namespace nurv::persist
