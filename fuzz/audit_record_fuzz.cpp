// One audit chain line: DecodeRecord, then EncodeRecord must give a line that decodes to a record with
// the same encoding and hash.
#include "audit/record.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  auto record = audit::DecodeRecord(fuzz::AsText(data, size));
  if (!record) return 0;
  const std::string line = audit::EncodeRecord(*record);
  NURV_FUZZ_CHECK(line.find('\n') == std::string::npos, "a record is one line");
  auto back = audit::DecodeRecord(line);
  NURV_FUZZ_CHECK(back.has_value(), back.error().Message() + "\n" + line);
  NURV_FUZZ_CHECK(audit::EncodeRecord(*back) == line, line);
  NURV_FUZZ_CHECK(audit::RecordHash(*back) == audit::RecordHash(*record), line);
  // The line with its line feed, as the chain file holds it, decodes the same.
  auto with_lf = audit::DecodeRecord(line + "\n");
  NURV_FUZZ_CHECK(with_lf.has_value() && audit::EncodeRecord(*with_lf) == line, line);
  return 0;
}
