/*
 * Tests keeping the server's mnemonic as nine share files beside a bootstrap record that no longer
 * contains it. Saving splits the mnemonic and writes shares and record into one hidden directory;
 * loading joins the shares and puts the mnemonic back into the record. The fault tests then
 * remove, damage or add files and check which cases still load, what is reported and that a failed
 * load changes nothing on disk. A Capture collects the printed notices, so wording and silence are
 * both checked.
 */
#include "persist/share_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "temp_dir.h"
#include "testutil/vectors.h"

namespace nurv::persist {
namespace {

using shamir::Manager;
using testing::Capture;
using testing::modeOf;
using testing::snapshot;
using testing::TempDir;

const std::string kMnemonic = "senior remind victory faculty flock asthma lift demise library";

// Built afresh on each call because saving clears the mnemonic in the record it is given; tests
// compare against a new copy.
BootstrapData record() {
  BootstrapData d;
  d.ServerID = "fp";
  d.ServerIndex = 1234;
  d.Fingerprint = "fp";
  d.DeviceName = "device";
  d.Ed25519Private = Bytes(64, 7);
  d.Pepper = Bytes(32, 9);
  d.MasterMnemonic = kMnemonic;
  d.CreatedAt = 1700000000;
  return d;
}

// Sorted because a directory is listed in no particular order. Hidden names are included, which
// matters here since the shares and their directory start with a dot.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Shares are numbered from 1, so the first file ends in share1 and the last in share9.
std::string shareFile(const Manager& m, int i) {
  return file::Join(m.ShareDir(), m.sharePrefix() + std::to_string(i));
}

// A share directory written by saveBootstrapWithShamir, for the fault tests.
class ShareStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes up the notices of this save, so a test's own Capture holds only what the test itself
    // caused.
    Capture quiet;
    BootstrapData d = record();
    ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  }
  // Must stay declared before the manager, whose initialiser uses its path.
  TempDir tmp;
  Manager m{tmp.path(), 1234};
};

TEST(ShareStoreSave, WritesNineSharesAndTheRecordWithoutMnemonic) {
  TempDir tmp;
  Capture cap;
  Manager m(tmp / "config", 1234);
  EXPECT_EQ(m.ShareDir(), tmp / "config/.bootstrap_0001234");
  EXPECT_FALSE(m.Exists());

  BootstrapData d = record();
  ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  // Success takes the mnemonic out of the caller's record too, so a caller that still needs it has
  // to keep a copy beforehand.
  EXPECT_TRUE(d.MasterMnemonic.empty());
  EXPECT_TRUE(m.Exists());

  std::vector<std::string> want;
  for (int i = 1; i <= 9; ++i) want.push_back(".bootstrap_0001234.json.share" + std::to_string(i));
  want.push_back("bootstrap_0001234.json");
  // Sorted the same way as namesIn, since the shares start with a dot and the record does not.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(m.ShareDir()), want);
  EXPECT_EQ(namesIn(tmp / "config"), std::vector<std::string>{".bootstrap_0001234"});  // nothing else
  EXPECT_EQ(modeOf(m.ShareDir()), 0700u);

  for (int i = 1; i <= 9; ++i) {
    std::string text = file::Read(shareFile(m, i)).value();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // One byte more than the mnemonic, for the x-coordinate: 62 characters give a share of 63
    // bytes.
    EXPECT_EQ(Base64Decode(text).value().size(), kMnemonic.size() + 1);
    EXPECT_EQ(modeOf(shareFile(m, i)), 0600u);
  }
  std::string rec = file::Read(m.recordPath()).value();
  EXPECT_EQ(rec.find("master_mnemonic"), std::string::npos);
  EXPECT_EQ(modeOf(m.recordPath()), 0600u);
  BootstrapData without = record();
  without.MasterMnemonic.clear();
  // The stored record is the ordinary encoding with the mnemonic left out, so the usual bootstrap
  // readers can parse it.
  EXPECT_EQ(rec, encodeBootstrapData(without));

  std::string notices = "\n🔐 Master mnemonic split into 9 hidden shares:\n";
  for (int i = 1; i <= 9; ++i) notices += "   Share " + std::to_string(i) + ": " + shareFile(m, i) + "\n";
  notices += "\n⚠️  You need 5 of 9 shares to reconstruct the server identity.\n";
  notices += "✅ Main bootstrap file saved to " + m.recordPath() + " (master mnemonic removed)\n";
  EXPECT_EQ(cap.Notices(), notices);
  // Searches all captured output, not just the notices: the mnemonic must not be printed anywhere.
  EXPECT_EQ(cap.Text().find(kMnemonic), std::string::npos);
}

TEST(ShareStoreSave, Refusals) {
  TempDir tmp;
  Capture cap;
  BootstrapData d = record();
  d.MasterMnemonic.clear();
  auto s = saveBootstrapWithShamir(Manager(tmp.path(), 1234), d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot save: master mnemonic is empty");
  // The empty mnemonic is refused before anything is created on disk.
  EXPECT_TRUE(namesIn(tmp.path()).empty());

  ASSERT_TRUE(file::Write(tmp / "plain", "x", 0600));
  d = record();
  s = saveBootstrapWithShamir(Manager(tmp / "plain", 1234), d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to split master mnemonic: failed to create share directory " +
                                     (tmp / "plain/.bootstrap_0001234") + ": mkdir " + (tmp / "plain") +
                                     ": not a directory");
  // After a failed save the caller still holds the mnemonic; clearing it earlier would lose the
  // only copy.
  EXPECT_EQ(d.MasterMnemonic, kMnemonic);
  EXPECT_TRUE(cap.Notices().empty());
}

// The expected record includes the mnemonic, which can only have come from the shares, as the
// stored record lacks it. The result must be the same whichever reader parses that record.
TEST_F(ShareStore, BothLoadersRebuildTheRecord) {
  for (auto reader : {RecordReader::kLoadBootstrapData, RecordReader::kLoadBootstrapFile}) {
    Capture cap;
    auto d = loadBootstrapFromShamir(m, reader);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, record());
    EXPECT_EQ(cap.Notices(), "🔍 Found hidden Shamir shares in " + m.ShareDir() + "\n");
  }
}

TEST_F(ShareStore, AnyFourMissingStillRebuildFiveDoNot) {
  // Leaves shares 2, 3, 5, 7 and 8, exactly the five that are needed.
  for (int i : {1, 4, 6, 9}) std::filesystem::remove(shareFile(m, i));
  EXPECT_TRUE(m.Exists());
  Capture cap;
  auto d = loadBootstrapFromShamir(m);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->MasterMnemonic, kMnemonic);

  std::filesystem::remove(shareFile(m, 2));
  // Exists depends on the number of shares: the directory and the record are still there, but four
  // shares do not count as a usable set.
  EXPECT_FALSE(m.Exists());
  cap.Clear();
  d = loadBootstrapFromShamir(m);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "no shamir shares found");
  EXPECT_TRUE(cap.Notices().empty());
  // Called directly, Combine gives the exact count, where the loader above only says that no
  // shares were found.
  auto c = m.Combine();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "insufficient shares: need at least 5, found 4");
}

// Each case saves a good set in a fresh directory, breaks it in one way and expects the same error
// from both readers. The snapshots before and after must match, because an operator may still
// repair the files by hand.
TEST(ShareStoreLoad, DamagedSharesFailWithTheirReasonAndAreNotTouched) {
  struct Case {
    const char* name;
    std::function<void(const Manager&)> damage;
    std::string want;
  };
  // The first case leaves four readable shares, one short of the threshold. The second leaves five
  // good ones among nine, enough to rebuild but not to tell which five are good, since that takes
  // a sixth.
  std::vector<Case> cases = {
      {"five not base64",
       [](const Manager& m) {
         for (int i = 1; i <= 5; ++i) ASSERT_TRUE(file::Write(shareFile(m, i), "not base64!", 0600));
       },
       "failed to reconstruct from shares: insufficient valid shares: need 5, have 4"},
      {"four damaged: the good five cannot be told from the rest",
       [&](const Manager& m) {
         for (int i = 1; i <= 4; ++i) {  // each at a byte of its own, so no other five can agree
           Bytes b = Base64Decode(file::Read(shareFile(m, i)).value()).value();
           b[static_cast<size_t>(i)] ^= 0x80;
           ASSERT_TRUE(file::Write(shareFile(m, i), Base64Encode(b), 0600));
         }
       },
       "failed to reconstruct from shares: failed to reconstruct secret: the 9 shares do not agree and the "
       "damaged ones cannot be told apart (at least 6 intact shares are needed)"},
      {"a copy with a suffix",
       [](const Manager& m) {
         // The name still begins with the share prefix, so the copy is read as a share and brings
         // the x-coordinate of share 1 a second time.
         std::string copy = file::Join(m.ShareDir(), m.sharePrefix() + "1.bak");
         ASSERT_TRUE(file::Write(copy, file::Read(shareFile(m, 1)).value(), 0600));
       },
       "failed to reconstruct from shares: failed to reconstruct secret: duplicate part detected"},
      {"share directory is a file",
       [](const Manager& m) {
         std::filesystem::remove_all(m.ShareDir());
         ASSERT_TRUE(file::Write(m.ShareDir(), "", 0600));
       },
       "no shamir shares found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Manager m(tmp.path(), 1234);
    {
      Capture quiet;
      BootstrapData d = record();
      ASSERT_TRUE(saveBootstrapWithShamir(m, d));
    }
    c.damage(m);
    auto before = snapshot(tmp.path());
    for (auto reader : {RecordReader::kLoadBootstrapData, RecordReader::kLoadBootstrapFile}) {
      Capture cap;
      auto d = loadBootstrapFromShamir(m, reader);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.want);
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
}

// The spare shares find a damaged one: it is named and the mnemonic rebuilt from the others.
TEST_F(ShareStore, DamagedSharesAreNamedAndLeftOut) {
  // Changes one bit of one byte and writes the share back as valid base64, so only the comparison
  // with the other shares can reveal it.
  auto flip = [&](int i, size_t byte) {
    Bytes s = Base64Decode(file::Read(shareFile(m, i)).value()).value();
    s[byte] ^= 0x01;
    ASSERT_TRUE(file::Write(shareFile(m, i), Base64Encode(s), 0600));
  };
  // One byte longer than a real share, 64 against 63. It decodes well but cannot belong to the
  // set.
  const std::string other_length = Base64Encode(Bytes(kMnemonic.size() + 2, 1));
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<int> named;
  };
  // Byte offset kMnemonic.size() is the last byte of a share, its x-coordinate; smaller offsets
  // fall into the data.
  std::vector<Case> cases = {
      {"one flipped bit", [&] { flip(5, 0); }, {5}},
      {"a flipped x-coordinate", [&] { flip(2, kMnemonic.size()); }, {2}},
      {"two damaged", [&] { flip(1, 3), flip(9, 10); }, {1, 9}},
      {"another length", [&] { ASSERT_TRUE(file::Write(shareFile(m, 3), other_length, 0600)); }, {3}},
  };
  // Called on the spot, so the good texts are read once, before any case has damaged a file.
  auto pristine = [&] {
    std::vector<std::string> v;
    for (int i = 1; i <= 9; ++i) v.push_back(file::Read(shareFile(m, i)).value());
    return v;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's directory, so the nine files are restored first. The list
    // counts from 0 and the files from 1.
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(file::Write(shareFile(m, i), pristine[i - 1], 0600));
    c.damage();
    Capture cap;
    auto d = loadBootstrapFromShamir(m);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->MasterMnemonic, kMnemonic);
    for (int i = 1; i <= 9; ++i) {
      bool named = cap.Text().find("❌ Share file " + shareFile(m, i) + " does not agree") != std::string::npos;
      // Checks both directions: a damaged share has to be named, and an intact one must not be.
      EXPECT_EQ(named, std::find(c.named.begin(), c.named.end(), i) != c.named.end()) << i;
    }
  }
}

// An operator who opened the shares in an editor added line ends and blanks; they are still shares.
TEST_F(ShareStore, SurroundingWhiteSpaceIsAccepted) {
  // Pairs of text put before and after a share. Shares 1 to 9 pick row i % 4, that is 1, 2, 3, 0
  // and so on, so each row is used at least twice.
  const char* around[][2] = {{"", "\n"}, {"", "\r\n"}, {"  ", " \t\n"}, {"\n", "\n\n"}};
  for (int i = 1; i <= 9; ++i) {
    std::string text = file::Read(shareFile(m, i)).value();
    ASSERT_TRUE(file::Write(shareFile(m, i), std::string(around[i % 4][0]) + text + around[i % 4][1], 0600));
  }
  Capture cap;
  auto d = loadBootstrapFromShamir(m);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->MasterMnemonic, kMnemonic);
  EXPECT_EQ(cap.Text().find("does not agree"), std::string::npos);
}

TEST_F(ShareStore, MissingOrBrokenRecordFallsBackToSharesOnly) {
  // The second pass writes a cut-off record where the first one removed it, so absent and
  // unreadable records are held to the same result.
  for (bool remove : {true, false}) {
    if (remove) {
      std::filesystem::remove(m.recordPath());
    } else {
      ASSERT_TRUE(file::Write(m.recordPath(), "{\"server_id\": ", 0600));
    }
    for (auto reader : {RecordReader::kLoadBootstrapData, RecordReader::kLoadBootstrapFile}) {
      Capture cap;
      auto d = loadBootstrapFromShamir(m, reader);
      ASSERT_TRUE(d) << d.error().Message();
      // Without the record only the index, which the manager knows, and the mnemonic from the
      // shares can be filled in. The other fields, keys and pepper among them, stay empty, so
      // callers must be ready for that.
      BootstrapData want;
      want.ServerIndex = 1234;
      want.MasterMnemonic = kMnemonic;
      EXPECT_EQ(*d, want);
      // The notice is the same for a broken record as for a missing one.
      EXPECT_EQ(cap.Notices(), "🔍 Found hidden Shamir shares in " + m.ShareDir() +
                                 "\nℹ️  No main bootstrap file found, using shares only\n");
    }
  }
}

TEST_F(ShareStore, ResplittingKeepsTheOldDirectory) {
  // A stray extra file breaks the old set; a new first start writes a fresh, clean directory.
  std::string share1 = file::Read(shareFile(m, 1)).value();
  ASSERT_TRUE(file::Write(file::Join(m.ShareDir(), m.sharePrefix() + "1.bak"), share1, 0600));
  // Taken before the new save, to prove later that the old directory was moved whole, stray file
  // included.
  auto old = snapshot(m.ShareDir());

  Capture cap;
  BootstrapData d = record();
  d.MasterMnemonic = "another mnemonic of nine words for this test run";
  ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  // Nine shares and the record; the stray copy did not come along.
  EXPECT_EQ(namesIn(m.ShareDir()).size(), 10u);
  EXPECT_EQ(loadBootstrapFromShamir(m).value().MasterMnemonic,
            "another mnemonic of nine words for this test run");

  std::vector<std::string> names = namesIn(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  // The shorter name sorts first, so the second entry is the kept directory.
  EXPECT_EQ(names[0], ".bootstrap_0001234");
  std::string kept = tmp / names[1];
  EXPECT_TRUE(names[1].starts_with(".bootstrap_0001234.") && names[1].ends_with(".backup")) << names[1];
  std::map<std::string, std::string> moved;
  // Swaps the old directory's path for the new one in each key, so the two snapshots can be
  // compared directly.
  for (const auto& [path, content] : old) moved[kept + path.substr(m.ShareDir().size())] = content;
  EXPECT_EQ(snapshot(kept), moved);
  EXPECT_NE(cap.Text().find("⚠️ Kept previous share directory as " + kept), std::string::npos);
}

// Joins shares from the stored vectors, written to disk by hand under the names the manager
// expects. No bootstrap record is present, so Combine must work from the share files alone.
TEST(ShareStoreCombine, ConformanceVectorFromFiles) {
  auto doc = nurv::testutil::LoadVectors("shares.json");
  TempDir tmp;
  Manager m(tmp.path(), 1000);
  ASSERT_TRUE(file::MakeDirs(m.ShareDir(), 0700));
  int i = 0;
  for (const auto& s : doc["shares_base64"]) {
    ++i;
    // The gaps are deliberate: the numbers in the file names need not be consecutive.
    if (i == 2 || i == 7) continue;  // seven of nine
    ASSERT_TRUE(file::Write(shareFile(m, i), s.get<std::string>(), 0600));
  }
  auto secret = m.Combine();
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(AsText(*secret), doc["secret"].get<std::string>());

  std::filesystem::remove_all(m.ShareDir());
  auto c = m.Combine();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "share directory not found: " + m.ShareDir());
}

TEST(ShareStoreSplit, LeftoverStagingIsKeptAndReplaced) {
  TempDir tmp;
  Capture cap;
  Manager m(tmp.path(), 1234);
  // Imitates an earlier split that stopped before its staging directory took the final name.
  ASSERT_TRUE(file::MakeDirs(m.ShareDir() + ".tmp", 0700));
  ASSERT_TRUE(file::Write(m.ShareDir() + ".tmp/left", "x", 0600));
  auto paths = m.Split(AsBytes(kMnemonic));
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_EQ(paths->size(), 9u);
  // The paths come back in share order and point into the final directory, not the staging one.
  EXPECT_EQ((*paths)[0], shareFile(m, 1));
  EXPECT_FALSE(file::Exists(m.ShareDir() + ".tmp"));
  EXPECT_EQ(AsText(m.Combine().value()), kMnemonic);
  EXPECT_EQ(namesIn(tmp.path()).size(), 2u);  // the share directory and the kept leftover
}

}  // namespace
}  // namespace nurv::persist
