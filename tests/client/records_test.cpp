// Round trip of the credential file's record.
#include <gtest/gtest.h>

#include "client/credentials.h"
#include "fakes.h"
#include "testutil/record_round_trip.h"

namespace nurv::client {
namespace {

TEST(ClientRecords, RoundTrip) {
  testutil::CheckRecordRoundTrip(testutil::RecordCase<Credentials>{"credentials", testing::FreshVectorCredentials});
}

TEST(ClientRecords, ParsedCopiesOfSecretsAndOfTheOldPepperAreWiped) {
  auto v = json::Doc::parse(EncodeCredentials(testing::FreshVectorCredentials()));
  v["Knock_Pepper"] = "pepper-text";
  json::Doc copy = v;
  json::WipeMember(copy, "knock_pepper");
  EXPECT_EQ(copy["Knock_Pepper"], "");
  json::WipeSecrets<Credentials>(copy);
  for (const char* key : {"knock_proofs", "knock_keys", "client_to_server_key", "server_to_client_key"})
    EXPECT_EQ(copy[key].dump().find_first_not_of("\"[], "), std::string::npos) << key;
  EXPECT_EQ(copy["username"], v["username"]);
  auto r = ParseCredentials(v.dump());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->holds_server_secret);
}

}  // namespace
}  // namespace nurv::client
