/*
 * Pins down the bootstrap file: its exact JSON text, the parsing rules, and how it is saved and
 * loaded. One sample record and its expected text serve most tests, as encoder output, parser
 * input and file content. Two readers are compared throughout: loadBootstrapData treats a missing
 * file as an empty result, tightens loose permissions and reads the sealed keys, while
 * loadBootstrapFile reports a missing file as an error, leaves the mode alone and skips those
 * keys. Tests that touch the disk work in a temporary directory of their own.
 */
#include "persist/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "temp_dir.h"

namespace nurv::persist {
namespace {

using testing::Capture;
using testing::modeOf;
using testing::TempDir;

// Values are picked for their encoding. The byte fields of three, one and two bytes give base64
// without padding, with two signs and with one: AQID, /w== and AAA=. Both private keys stay empty
// so that null appears, and the text holds characters that the encoder escapes.
BootstrapData sampleRecord() {
  BootstrapData d;
  d.ServerID = "S<1>&";
  d.ServerIndex = 1234;
  d.BootstrapToken = "ab";
  d.KVR42Addr = "localhost:9990";
  d.KVR42UseHTTPS = true;
  d.Fingerprint = "fp";
  d.DeviceName = "dev\u2028";
  d.DilithiumPublic = {1, 2, 3};
  d.Ed25519Public = {0xFF};
  d.Pepper = {0, 0};
  d.MasterMnemonic = "w1 w2";
  d.KVR42Token = "ab";
  d.CreatedAt = 1700000000;
  d.ExpiresAt = 1707776000;
  // The IV and the PCR hash stay empty: the first is written as null, the second is left out of
  // the text altogether.
  tpm::TPMKey k;
  k.EncryptedBlob = {1};
  k.WrappedKey = {2};
  k.PublicBlob = {3};
  k.KeyType = "master_mnemonic";
  d.TPMKeys.push_back(k);
  return d;
}

constexpr char kSampleText[] =
    "{\n"
    "  \"server_id\": \"S\\u003c1\\u003e\\u0026\",\n"
    "  \"server_index\": 1234,\n"
    "  \"bootstrap_token\": \"ab\",\n"
    "  \"kvr42_addr\": \"localhost:9990\",\n"
    "  \"kvr42_use_https\": true,\n"
    "  \"fingerprint\": \"fp\",\n"
    "  \"device_name\": \"dev\\u2028\",\n"
    "  \"dilithium_public\": \"AQID\",\n"
    "  \"dilithium_private\": null,\n"
    "  \"ed25519_public\": \"/w==\",\n"
    "  \"ed25519_private\": null,\n"
    "  \"pepper\": \"AAA=\",\n"
    "  \"master_mnemonic\": \"w1 w2\",\n"
    "  \"kvr42_token\": \"ab\",\n"
    "  \"created_at\": 1700000000,\n"
    "  \"expires_at\": 1707776000,\n"
    "  \"tpm_keys\": [\n"
    "    {\n"
    "      \"encrypted_blob\": \"AQ==\",\n"
    "      \"iv\": null,\n"
    "      \"wrapped_key\": \"Ag==\",\n"
    "      \"public_blob\": \"Aw==\",\n"
    "      \"key_type\": \"master_mnemonic\"\n"
    "    }\n"
    "  ]\n"
    "}";

// Compares whole strings, so a change in member order, spacing or escaping fails here even if the
// result would still parse.
TEST(BootstrapFormat, ExactText) {
  EXPECT_EQ(encodeBootstrapData(sampleRecord()), kSampleText);

  // An empty record: every member but the two optional ones, byte fields as null.
  EXPECT_EQ(encodeBootstrapData(BootstrapData{}),
            "{\n"
            "  \"server_id\": \"\",\n"
            "  \"server_index\": 0,\n"
            "  \"bootstrap_token\": \"\",\n"
            "  \"kvr42_addr\": \"\",\n"
            "  \"kvr42_use_https\": false,\n"
            "  \"fingerprint\": \"\",\n"
            "  \"device_name\": \"\",\n"
            "  \"dilithium_public\": null,\n"
            "  \"dilithium_private\": null,\n"
            "  \"ed25519_public\": null,\n"
            "  \"ed25519_private\": null,\n"
            "  \"pepper\": null,\n"
            "  \"kvr42_token\": \"\",\n"
            "  \"created_at\": 0,\n"
            "  \"expires_at\": 0\n"
            "}");
}

TEST(BootstrapFormat, ParseRoundTripAndReadingRules) {
  auto back = parseBootstrapData(kSampleText);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, sampleRecord());

  // Keys in any letter case, unknown keys ignored, null and missing members empty; pcr_hash read.
  auto d = parseBootstrapData(R"({"Server_ID": "x", "SERVER_INDEX": 1000, "pepper": null, "extra": [1, 2],
      "tpm_keys": [{"KEY_TYPE": "other", "pcr_hash": "AQI="}, null]})");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ServerID, "x");
  EXPECT_EQ(d->ServerIndex, 1000);
  EXPECT_TRUE(d->Pepper.empty());
  // The null entry in the list is not dropped; it becomes a key with every field empty, which is
  // why two keys are expected.
  ASSERT_EQ(d->TPMKeys.size(), 2u);
  EXPECT_EQ(d->TPMKeys[0].KeyType, "other");
  EXPECT_EQ(d->TPMKeys[0].PCRHash, (Bytes{1, 2}));
  EXPECT_EQ(d->TPMKeys[1], tpm::TPMKey{});
}

// The parent directories do not exist beforehand, so saving has to create both levels, each closed
// to other users.
TEST(BootstrapFile, SaveThenBothReaders) {
  TempDir tmp;
  Capture cap;
  std::string path = tmp / "a/b/bootstrap_0001234.json";
  ASSERT_TRUE(saveBootstrapData(path, sampleRecord()));
  EXPECT_EQ(file::Read(path).value(), kSampleText);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  // The temporary name next to the target must be gone once the save has succeeded.
  EXPECT_FALSE(file::Exists(path + ".tmp"));
  EXPECT_NE(cap.Text().find("✅ Saved bootstrap data to " + path + "\n"), std::string::npos);

  auto full = loadBootstrapData(path);
  // The result wraps an optional: the outer test is for an error, the inner one for a missing
  // file, hence the double dereference below.
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ(**full, sampleRecord());

  auto plain = loadBootstrapFile(path);
  ASSERT_TRUE(plain);
  BootstrapData want = sampleRecord();
  // This reader leaves the sealed keys out, so they are cleared from the expected record before
  // comparing.
  want.TPMKeys.clear();
  EXPECT_EQ(*plain, want);
}

// A missing file is an ordinary outcome for one reader, success with an empty optional, and a
// kNotFound error for the other. Callers cannot swap the two without handling that difference.
TEST(BootstrapFile, MissingFile) {
  TempDir tmp;
  auto d = loadBootstrapData(tmp / "bootstrap_0001234.json");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
  auto f = loadBootstrapFile(tmp / "bootstrap_0001234.json");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(f.error().Message(), "open " + (tmp / "bootstrap_0001234.json") + ": no such file or directory");
}

TEST(BootstrapFile, LooseModeIsRepairedOnLoad) {
  TempDir tmp;
  Capture cap;
  std::string path = tmp / "bootstrap_0001234.json";
  // Starts with a mode that lets others read, which the load must narrow to 0600 and report.
  ASSERT_TRUE(file::Write(path, kSampleText, 0644));
  auto d = loadBootstrapData(path);
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_NE(cap.Text().find("⚠️ Fixing bootstrap permissions from 644 to 0600\n"), std::string::npos);

  // Start-up's reader leaves the mode alone.
  ASSERT_TRUE(file::Chmod(path, 0640));
  ASSERT_TRUE(loadBootstrapFile(path));
  EXPECT_EQ(modeOf(path), 0640u);
}

// Runs each bad text through both readers. Their messages may differ only by the prefix that
// loadBootstrapData puts in front, and the file must keep its content so that it can still be
// examined by hand.
TEST(BootstrapFile, BadContentIsReportedAndLeftAlone) {
  std::string good = kSampleText;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the parse error, as loadBootstrapFile returns it (empty: only check it fails)
  };
  // Type errors name the JSON kind, the field and the expected type. The base64 error gives the
  // offset of the first bad character: in a!== that is the exclamation mark at index 1.
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"garbage", "\x01\x02not json", ""},
      {"top-level array", "[1]", "json: cannot unmarshal array into value of type BootstrapData"},
      {"index as text", R"({"server_index": "1234"})",
       "json: cannot unmarshal string into field BootstrapData.server_index of type int"},
      {"index fraction", R"({"server_index": 12.5})",
       "json: cannot unmarshal number 12.5 into field BootstrapData.server_index of type int"},
      {"pepper as number", R"({"pepper": 5})",
       "json: cannot unmarshal number 5 into field BootstrapData.pepper of type []uint8"},
      {"pepper not base64", R"({"pepper": "a!=="})", "illegal base64 data at input byte 1"},
      {"flag as text", R"({"kvr42_use_https": "yes"})",
       "json: cannot unmarshal string into field BootstrapData.kvr42_use_https of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Capture cap;
    std::string path = tmp / "bootstrap_0001234.json";
    ASSERT_TRUE(file::Write(path, c.text, 0600));

    auto plain = loadBootstrapFile(path);
    ASSERT_FALSE(plain);
    // Cases without a wanted text depend on the parser's own wording, so only the failure itself
    // is checked for them.
    if (!c.want.empty()) {
      EXPECT_EQ(plain.error().Message(), c.want);
    }
    auto d = loadBootstrapData(path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "failed to parse bootstrap data: " + plain.error().Message());
    EXPECT_EQ(file::Read(path).value(), c.text);  // the readers never touch the content
  }
}

// The same malformed list is harmless to one reader and fatal to the other, so a damaged sealed
// key does not stop the reader that has no use for it.
TEST(BootstrapFile, TPMKeysOnlyMatterToInitialisationsReader) {
  TempDir tmp;
  std::string path = tmp / "bootstrap_0001234.json";
  ASSERT_TRUE(file::Write(path, R"({"server_index": 1234, "tpm_keys": "not a list"})", 0600));
  auto plain = loadBootstrapFile(path);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->ServerIndex, 1234);
  auto d = loadBootstrapData(path);
  ASSERT_FALSE(d);
  EXPECT_EQ(
      d.error().Message(),
      "failed to parse bootstrap data: json: cannot unmarshal string into field BootstrapData.tpm_keys of "
      "type []TPMKey");
}

TEST(BootstrapFile, UnreadableIsAReadFailure) {
  TempDir tmp;
  std::string path = tmp / "bootstrap_0001234.json";
  // A directory at the file's path can be opened but not read, which reaches the read failure
  // instead of the missing-file case.
  std::filesystem::create_directory(path);
  auto d = loadBootstrapData(path);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "failed to read bootstrap data: read " + path + ": is a directory");
}

// Saving never discards what was there, even a file that cannot be parsed: the old content moves
// to a backup name and the new record takes the original path.
TEST(BootstrapFile, SavingOverAnOldFileKeepsIt) {
  TempDir tmp;
  Capture cap;
  std::string path = tmp / "bootstrap_0001234.json";
  const std::string old = "{\"server_index\": 12";  // a torn file that no longer loads
  ASSERT_TRUE(file::Write(path, old, 0644));

  ASSERT_TRUE(saveBootstrapData(path, sampleRecord()));
  EXPECT_EQ(file::Read(path).value(), kSampleText);
  EXPECT_EQ(modeOf(path), 0600u);

  std::vector<std::string> kept;
  // Collects everything except the record itself, so the single entry expected below also rules
  // out a leftover temporary file.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = e.path().filename().string();
    if (name != "bootstrap_0001234.json") kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("bootstrap_0001234.json.") && kept[0].ends_with(".backup")) << kept[0];
  EXPECT_EQ(file::Read(tmp / kept[0]).value(), old);
  EXPECT_NE(cap.Text().find("⚠️ Kept previous bootstrap file as " + (tmp / kept[0])), std::string::npos);

  // A second save in the same second picks another backup name.
  ASSERT_TRUE(saveBootstrapData(path, sampleRecord()));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++files;
  // The current record and two backups. Had the second save reused the first backup's name, only
  // two files would remain.
  EXPECT_EQ(files, 3u);
}

TEST(BootstrapFile, SaveFailures) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so creating the parent fails before any
  // record is written.
  ASSERT_TRUE(file::Write(tmp / "plain", "x", 0600));
  auto s = saveBootstrapData(tmp / "plain/bootstrap_0001234.json", sampleRecord());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to create config directory: mkdir " + (tmp / "plain") + ": not a directory");
}

}  // namespace
}  // namespace nurv::persist
