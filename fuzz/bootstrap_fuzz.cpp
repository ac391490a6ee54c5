// The bootstrap file: parseBootstrapData, then encodeBootstrapData must round-trip to an equal record
// and the same text.
#include "fuzz_util.h"
#include "persist/bootstrap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

// Compares against the encoder's own text, not the input, because the parser may accept forms the
// encoder would not write. Input the full parse rejects ends the run early, whatever the parse
// without TPM keys said.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  const std::string_view text = fuzz::AsText(data, size);
  auto without_tpm = persist::parseBootstrapData(text, /*withTPMKeys=*/false);
  auto parsed = persist::parseBootstrapData(text);
  if (!parsed) return 0;
  NURV_FUZZ_CHECK(without_tpm.has_value(), "a record that parses must parse without its TPM keys");
  NURV_FUZZ_CHECK(without_tpm->TPMKeys.empty(), "TPM keys read although not asked for");

  const std::string encoded = persist::encodeBootstrapData(*parsed);
  auto back = persist::parseBootstrapData(encoded);
  NURV_FUZZ_CHECK(back.has_value(), back.error().Message() + "\n" + encoded);
  NURV_FUZZ_CHECK(*back == *parsed, encoded);
  // Encoding the reparsed record must reproduce the text exactly, so one pass through the encoder
  // already gives a stable form.
  NURV_FUZZ_CHECK(persist::encodeBootstrapData(*back) == encoded, encoded);
  return 0;
}
