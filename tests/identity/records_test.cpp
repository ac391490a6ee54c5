// Round trip of the identity record.
#include <gtest/gtest.h>

#include "identity/orvi_identity.h"
#include "testutil/record_round_trip.h"

namespace nurv::identity {
namespace {

// Every field set here gets a distinct value that is neither empty nor zero, so a field that is
// lost or swapped on the way leaves a record that differs from the original.
TEST(IdentityRecord, RoundTrip) {
  testutil::CheckRecordRoundTrip(testutil::RecordCase<ORVIIdentity>{"identity", [] {
    ORVIIdentity id;
    id.IdentityIndex = 7;
    id.FirstName = "Ada";
    id.LastName = "Byron";
    id.FullName = "Ada.Byron";
    id.UserIdentity = "ada.byron:oyster-hand.orvi";
    id.Fingerprint = "oyster-hand";
    id.FullFP = "oyster-hand-a-b-c";
    id.Mode = "kvr42";
    id.CreatedAt = 1767225600;
    return id;
  }});
}

}  // namespace
}  // namespace nurv::identity
