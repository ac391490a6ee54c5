/*
 * Looks up one server's stored identity from two sources in turn: the share store, and the
 * bootstrap file if the shares give no record. A failure in either is kept as data in the result,
 * not returned as an error.
 */
#include "persist/stored_identity.h"

#include <utility>

#include "base/file.h"

namespace nurv::persist {

StoredIdentity FindStoredIdentity(const std::string& config_dir, int index, RecordReader reader) {
  StoredIdentity found;
  const shamir::Manager shares(config_dir, index, 9, 5);
  found.share_dir = shares.ShareDir();
  if (shares.Exists()) {
    auto r = loadBootstrapFromShamir(shares, reader);
    if (r) {
      found.record = std::move(*r);
      found.from_shares = true;
      found.record_path = shares.recordPath();
      return found;
    }
    // Kept while the lookup goes on, so a record from the bootstrap file can arrive with
    // share_problem set.
    found.share_problem = r.error().Message();
  }
  found.record_path = file::Join(config_dir, bootstrapFileName(index));
  if (reader == RecordReader::kLoadBootstrapData) {
    auto r = loadBootstrapData(found.record_path);
    if (!r) {
      found.file_problem = r.error();
    } else if (*r) {
      found.record = std::move(**r);
    }
  } else {
    auto r = loadBootstrapFile(found.record_path);
    if (r) {
      found.record = std::move(*r);
    } else if (!r.error().Is(ErrorKind::kNotFound)) {
      found.file_problem = r.error();
    }
  }
  return found;
}

}  // namespace nurv::persist
