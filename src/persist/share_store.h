// The hidden share store: the master mnemonic split into secret shares, one file each, in the
// directory ".bootstrap_%07d" under the configuration directory, beside a copy of the bootstrap record
// without the mnemonic.
//
//   <baseDir>/.bootstrap_N/.bootstrap_N.json.share1 .. share9   Base64 of one share each, mode 0600
//   <baseDir>/.bootstrap_N/bootstrap_N.json                      the record (bootstrap file format)
//
// The directory is written as a whole: shares and record go into ".bootstrap_N.tmp" first, which is
// then renamed into place, so a crash never leaves a mix of old and new shares. A share directory that
// is replaced is kept beside it as ".bootstrap_N.YYYYMMDD-HHMMSS.backup", never deleted.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "persist/bootstrap.h"

namespace nurv::persist::shamir {

class Manager {
 public:
  Manager(std::string baseDir, int serverIndex, int totalShares = 9, int threshold = 5)
      : baseDir_(std::move(baseDir)),
        serverIndex_(serverIndex),
        totalShares_(totalShares),
        threshold_(threshold) {}

  // <baseDir>/.bootstrap_%07d
  std::string ShareDir() const;
  // The share directory exists and holds at least `threshold` entries whose names begin with
  // ".bootstrap_%07d.json.share" (their contents are not read).
  bool Exists() const;
  // Splits secret into `totalShares` shares and writes them as a new share directory; returns the
  // share files' paths, share 1 first. Errors: "failed to create share directory %s: %w", "failed to
  // split secret: %w", "failed to write share %d: %w", "failed to replace share directory %s: %w".
  Result<std::vector<std::string>> Split(std::span<const uint8_t> secret) const;
  // Rebuilds the secret from every share file that reads and decodes (surrounding white space
  // allowed); the caller wipes the result. With more than `threshold` shares, shares that do not agree
  // with the others are named in the log and left out; when the damaged ones cannot be told apart the
  // rebuild fails rather than give another secret.
  Result<Bytes> Combine() const;

  const std::string& baseDir() const { return baseDir_; }
  int serverIndex() const { return serverIndex_; }
  int totalShares() const { return totalShares_; }
  int threshold() const { return threshold_; }
  // ".bootstrap_%07d.json.share": share file i is this name followed by i.
  std::string sharePrefix() const;
  // <share directory>/bootstrap_%07d.json
  std::string recordPath() const;

 private:
  std::string baseDir_;
  int serverIndex_;
  int totalShares_;
  int threshold_;
};

}  // namespace nurv::persist::shamir

namespace nurv::persist {

// Splits record.MasterMnemonic into the share store and writes the record, without the mnemonic, as the
// share directory's record file; prints the share paths (never their contents) on standard output and
// empties record.MasterMnemonic. Errors: "cannot save: master mnemonic is empty", "failed to split
// master mnemonic: %w", "failed to write main bootstrap file: %w".
Status saveBootstrapWithShamir(const shamir::Manager& manager, BootstrapData& record);

// Which reader loadBootstrapFromShamir uses for the record file: initialisation's loadBootstrapData or
// start-up's loadBootstrapFile.
enum class RecordReader { kLoadBootstrapData, kLoadBootstrapFile };

// Rebuilds the mnemonic from the shares and joins it with the share directory's record (a record with
// only the server index when that file gives none). Errors: "no shamir shares found", "failed to
// reconstruct from shares: %w". Writes nothing (initialisation's reader may repair the record's mode).
Result<BootstrapData> loadBootstrapFromShamir(const shamir::Manager& manager,
                                              RecordReader reader = RecordReader::kLoadBootstrapData);

}  // namespace nurv::persist
