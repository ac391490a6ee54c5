// Offline verification of an audit log directory: every line of the chain files (rotated ones, oldest
// first, then "audit.chain") must decode, be in the logger's exact encoding, carry its own hash and link
// to the record before it; its integrity line in "audit.integrity" must carry the keyed hash of the
// line under ".hmac_key"; and the log file must hold the same lines as the chain file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace nurv::audit {

struct VerifyOptions {
  std::string log_filename = "audit.log";  // compared with the chain file when present
};

struct VerifyReport {
  bool ok = true;
  size_t records = 0;  // records that verified
  // The first record (or line) that does not verify, when !ok.
  size_t bad_record = 0;           // 1-based over all chain files; 0 when the fault is not a chain record
  std::string bad_file;            // file name within the directory
  size_t bad_line = 0;             // 1-based line in bad_file
  std::string reason;              // "hash does not match the record"
  std::vector<std::string> notes;  // things worth knowing that are not failures

  // One line: "OK: 12 records verified" or "FAIL: audit.chain line 7 (record 7): <reason>".
  std::string Summary() const;
};

// Fails only when the directory or the key cannot be read; a record that does not verify is reported
// in the VerifyReport.
Result<VerifyReport> VerifyAuditDir(const std::string& dir, const VerifyOptions& options = {});

}  // namespace nurv::audit
