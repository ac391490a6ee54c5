// The credential file: ParseCredentials; a file that parses must pass ValidateCredentials and
// round-trip through EncodeCredentials.
#include "client/credentials.h"
#include "crypto/secure_bytes.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  auto parsed = client::ParseCredentials(fuzz::AsText(data, size));
  // Rejected text is an ordinary outcome, not a finding; past this point parsed holds a value and
  // can be dereferenced.
  if (!parsed) return 0;
  auto valid = client::ValidateCredentials(*parsed);
  // The macro evaluates its message only after the condition fails, so error() is never called on
  // a successful result.
  NURV_FUZZ_CHECK(valid.has_value(), valid.error().Message());

  const std::string encoded = client::EncodeCredentials(*parsed);
  auto back = client::ParseCredentials(encoded);
  NURV_FUZZ_CHECK(back.has_value(), back.error().Message());
  NURV_FUZZ_CHECK(
      back->server_index == parsed->server_index && back->fingerprint == parsed->fingerprint &&
          back->username == parsed->username && back->user_index == parsed->user_index &&
          back->knock_proofs == parsed->knock_proofs &&
          crypto::ConstantTimeEqual(back->client_to_server_key.span(), parsed->client_to_server_key.span()) &&
          crypto::ConstantTimeEqual(back->server_to_client_key.span(), parsed->server_to_client_key.span()),
      "credentials changed in the round trip");
  // Compares the two encodings rather than the input, which may be laid out differently from what
  // the encoder writes. This also catches a change in any encoded value that the field comparison
  // above does not name.
  NURV_FUZZ_CHECK(client::EncodeCredentials(*back) == encoded, "encoding changed in the round trip");
  return 0;
}
