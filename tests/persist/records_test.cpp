// Round trips of the bootstrap file and its sealed-key records.
#include <gtest/gtest.h>

#include "persist/bootstrap.h"
#include "persist/tpm/seal.h"
#include "testutil/record_round_trip.h"

namespace nurv::persist {
namespace {

// Fills each byte field with a value of its own, seed to seed + 4, so mixed-up fields are noticed:
// seed 10 gives 10 to 14 and seed 20 gives 20 to 24. The casts are needed because adding to a
// uint8_t yields an int.
tpm::TPMKey SampleKey(uint8_t seed) {
  tpm::TPMKey k;
  k.EncryptedBlob = Bytes(40, seed);
  k.IV = Bytes(12, static_cast<uint8_t>(seed + 1));
  k.WrappedKey = Bytes(70, static_cast<uint8_t>(seed + 2));
  k.PublicBlob = Bytes(50, static_cast<uint8_t>(seed + 3));
  k.KeyType = "master_mnemonic";
  k.PCRHash = Bytes(32, static_cast<uint8_t>(seed + 4));
  return k;
}

// A record with every field filled, unlike the default one, so a field lost on the way through the
// text makes the comparison fail.
BootstrapData SampleBootstrap() {
  BootstrapData d;
  d.ServerID = "alpha-bravo-charlie-delta";
  d.ServerIndex = 1234;
  d.BootstrapToken = std::string(64, 'a');
  d.KVR42Addr = "localhost:9990";
  d.KVR42UseHTTPS = true;
  d.Fingerprint = d.ServerID;
  d.DeviceName = "echo-fox.golf-hotel.orvi";
  d.DilithiumPublic = Bytes(2592, 1);
  d.DilithiumPrivate = Bytes(4864, 2);
  d.Ed25519Public = Bytes(32, 3);
  d.Ed25519Private = Bytes(64, 4);
  d.Pepper = Bytes(32, 5);
  d.MasterMnemonic = "one two three four five six seven eight nine";
  d.KVR42Token = d.BootstrapToken;
  d.CreatedAt = 1767225600;
  // Ninety days of 86400 seconds, 7776000 in all, after the creation time.
  d.ExpiresAt = 1767225600 + 90 * 86400;
  // The empty key sits between two filled ones to show that it keeps its place in the list.
  d.TPMKeys = {SampleKey(10), tpm::TPMKey{}, SampleKey(20)};
  return d;
}

TEST(PersistRecords, RoundTrip) {
  testutil::CheckRecordRoundTrip(testutil::RecordCase<BootstrapData>{"bootstrap", SampleBootstrap});
  testutil::CheckRecordRoundTrip(testutil::RecordCase<tpm::TPMKey>{"tpm key", [] { return SampleKey(1); }});
}

TEST(PersistRecords, DecodedRecordsEqualTheSample) {
  EXPECT_EQ(parseBootstrapData(encodeBootstrapData(SampleBootstrap())).value(), SampleBootstrap());
  // Start-up's reader skips the sealed keys, even malformed ones.
  auto plain = parseBootstrapData(R"({"server_index": 1000, "TPM_Keys": "not a list"})", false);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->ServerIndex, 1000);
  EXPECT_TRUE(plain->TPMKeys.empty());
  // The same text with the flag set to true: now the list is looked at, and its wrong type is an
  // error.
  EXPECT_FALSE(parseBootstrapData(R"({"server_index": 1000, "TPM_Keys": "not a list"})", true));
}

}  // namespace
}  // namespace nurv::persist
