// The one lookup of a server's persisted identity, in the order the server reads it at start: the
// hidden shares (".bootstrap_%07d", persist/share_store.h) first, then the bootstrap file
// ("bootstrap_%07d.json", persist/bootstrap.h). The server and nurv-keys both find it here; what each
// does with a record it cannot use (a TPM-sealed mnemonic, a damaged file) stays with them.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "persist/bootstrap.h"
#include "persist/share_store.h"

namespace nurv::persist {

struct StoredIdentity {
  std::optional<BootstrapData> record;  // none when neither the shares nor the file give one
  bool from_shares = false;
  std::string share_dir;              // the share directory looked at
  std::string record_path;            // the record file read: the share directory's, or the bootstrap file
  std::string share_problem;          // why shares that are there gave no record (empty otherwise)
  std::optional<Error> file_problem;  // the bootstrap file is there but cannot be read or parsed
};

// Looks for the identity of index under config_dir; reader picks the record reader for both the
// share directory's record and the bootstrap file. The share store prints its notices.
StoredIdentity FindStoredIdentity(const std::string& config_dir, int index,
                                  RecordReader reader = RecordReader::kLoadBootstrapData);

}  // namespace nurv::persist
