/*
 * Checks which stored copy of the server identity FindStoredIdentity picks and what it reports
 * when none can be used. Shares come before the plain file; from_shares and record_path tell which
 * source gave the record, and share_problem and file_problem carry the failures. Both readers must
 * follow this order.
 */
#include "persist/stored_identity.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "temp_dir.h"

namespace nurv::persist {
namespace {

using testing::Capture;
using testing::TempDir;

BootstrapData Record(std::string device, std::string mnemonic) {
  BootstrapData d;
  d.ServerID = d.Fingerprint = "fp";
  d.ServerIndex = 1234;
  d.DeviceName = std::move(device);
  d.Pepper = Bytes(32, 9);
  d.MasterMnemonic = std::move(mnemonic);
  return d;
}

constexpr char kMnemonic[] = "senior remind victory faculty flock asthma lift demise library";

// The order the server reads its identity in, and what a damaged file reports, for both readers.
TEST(StoredIdentity, SharesFirstThenTheFile) {
  for (RecordReader reader : {RecordReader::kLoadBootstrapData, RecordReader::kLoadBootstrapFile}) {
    SCOPED_TRACE(reader == RecordReader::kLoadBootstrapData ? "initialisation reader" : "start-up reader");
    TempDir dir;
    Capture quiet;
    const std::string file = dir / "bootstrap_0001234.json";

    auto none = FindStoredIdentity(dir.path(), 1234, reader);
    EXPECT_FALSE(none.record);
    EXPECT_FALSE(none.file_problem);  // a missing file is no problem
    EXPECT_EQ(none.share_dir, dir / ".bootstrap_0001234");

    // DeviceName marks the source. This file is still there when the shares are saved below, so
    // the later result shows the shares winning over it.
    ASSERT_TRUE(saveBootstrapData(file, Record("from the file", "")));
    auto plain = FindStoredIdentity(dir.path(), 1234, reader);
    ASSERT_TRUE(plain.record);
    EXPECT_FALSE(plain.from_shares);
    EXPECT_EQ(plain.record->DeviceName, "from the file");
    EXPECT_EQ(plain.record_path, file);

    BootstrapData shared = Record("from the shares", kMnemonic);
    shamir::Manager shares(dir.path(), 1234);
    ASSERT_TRUE(saveBootstrapWithShamir(shares, shared));
    auto both = FindStoredIdentity(dir.path(), 1234, reader);
    ASSERT_TRUE(both.record);
    EXPECT_TRUE(both.from_shares);
    EXPECT_EQ(both.record->DeviceName, "from the shares");
    EXPECT_EQ(both.record->MasterMnemonic, kMnemonic);
    EXPECT_EQ(both.record_path, shares.recordPath());
  }
}

TEST(StoredIdentity, DamagedFileAndUnusableSharesAreReported) {
  TempDir dir;
  Capture quiet;
  ASSERT_TRUE(file::Write(dir / "bootstrap_0001234.json", "{not json", 0600));
  // Enough share files to count as a share store, none of them a share.
  ASSERT_TRUE(file::MakeDirs(dir / ".bootstrap_0001234", 0700));
  // A lone x is not valid base64, so combining fails; the search then goes on to the plain file
  // instead of stopping there.
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(file::Write(dir / (".bootstrap_0001234/.bootstrap_0001234.json.share" + std::to_string(i)),
                            "x", 0600));
  auto found = FindStoredIdentity(dir.path(), 1234);
  EXPECT_FALSE(found.record);
  EXPECT_FALSE(found.share_problem.empty());
  ASSERT_TRUE(found.file_problem);
  // With no record found, record_path still names the file that could not be parsed, so a caller
  // can point to it.
  EXPECT_EQ(found.record_path, dir / "bootstrap_0001234.json");
}

}  // namespace
}  // namespace nurv::persist
