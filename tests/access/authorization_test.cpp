#include "access/authorization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testutil/eventually.h"
#include "testutil/log_capture.h"

namespace nurv::access {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;

TEST(AuthorizationRecordsTest, ExpiresAfterItsLifetimeAndRenews) {
  LogCapture logs;
  AuthorizationRecords records(100ms);
  records.setUserDataForIP("192.0.2.1", 7, "bash");
  EXPECT_EQ(records.getUserDataForIP("192.0.2.1").user_index, 7);
  records.setUserDataForIP("192.0.2.1", 8, "wuzo");  // a later knock replaces the record
  EXPECT_EQ(records.getUserDataForIP("192.0.2.1").user_index, 8);
  EXPECT_EQ(records.getUserDataForIP("192.0.2.1").shell, "wuzo");
  // The expiry removes the record, then logs; wait for both.
  testutil::Eventually(
      [&] { return records.Count() == 0 && logs.Count("🧹 Cleared user data for IP 192.0.2.1") != 0; }, 5s);
  EXPECT_EQ(records.getUserDataForIP("192.0.2.1").user_index, 0);
  EXPECT_EQ(records.getUserDataForIP("192.0.2.1").shell, "");
  EXPECT_EQ(logs.Count("🧹 Cleared user data for IP 192.0.2.1"), 1u);
}

TEST(AuthorizationRecordsTest, RenewedRecordOutlivesTheFirstTimer) {
  AuthorizationRecords records(300ms);
  records.setUserDataForIP("192.0.2.2", 7, "bash");
  std::this_thread::sleep_for(200ms);
  const auto renewed = std::chrono::steady_clock::now();
  records.setUserDataForIP("192.0.2.2", 7, "bash");
  std::this_thread::sleep_for(200ms);  // past the first knock's 300 ms
  if (std::chrono::steady_clock::now() - renewed < 300ms) {
    EXPECT_EQ(records.getUserDataForIP("192.0.2.2").user_index, 7);
  }
}

}  // namespace
}  // namespace nurv::access
