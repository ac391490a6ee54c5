/*
 * Checks the parts of the TPM code that need no simulator: reading the tpm section of
 * settings.json, probing for a device node, the errors from InitTPM when there is nothing to open,
 * and the JSON form of a sealed key. The loading tests write settings text to a scratch directory
 * and compare the parsed config or the exact error message. The device tests use plain files and
 * missing paths in place of real nodes.
 */
#include "persist/tpm/master_mnemonic.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "temp_dir.h"

namespace nurv::persist::tpm {
namespace {

using testing::TempDir;

// Without a section the PCR list stays empty; the default of {7} applies once a section exists.
TEST(TPMConfigLoad, MissingFileOrSectionMeansDisabled) {
  TempDir tmp;
  // The null pointer stands for no file and must come first, because the later texts are written
  // to the same path and stay there.
  for (const char* text :
       {static_cast<const char*>(nullptr), "{}", "null", R"({"tpm": null, "server": {}})"}) {
    std::string path = tmp / "settings.json";
    if (text) {
      ASSERT_TRUE(file::Write(path, text, 0600));
    }
    auto c = LoadConfig(path);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE(c->Enabled);
    EXPECT_TRUE(c->DevicePath.empty());
    EXPECT_TRUE(c->Password.empty());
    EXPECT_TRUE(c->PCRSelection.empty());
  }
}

TEST(TPMConfigLoad, ReadsTheSection) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  struct Case {
    const char* text;
    bool enabled;
    std::string device;
    std::vector<int> pcrs;
  };
  // Keys match regardless of case, and a missing or empty pcr_selection becomes {7}. Index 30 is
  // kept as written, since loading does not check the range.
  for (const auto& c : std::vector<Case>{
           {R"({"tpm": {"enabled": true}})", true, "", {7}},
           {R"({"TPM": {"Enabled": true, "device_path": "/dev/tpm0", "pcr_selection": [0, 7, 30]}})",
            true,
            "/dev/tpm0",
            {0, 7, 30}},
           {R"({"tpm": {"enabled": false, "pcr_selection": []}, "other": 1})", false, "", {7}},
           // The other sections are neither read nor checked.
           {R"({"server": {"ssh_port": 5}, "tpm": {"enabled": true, "pcr_selection": [23]}})", true, "", {23}},
       }) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(file::Write(path, c.text, 0600));
    auto r = LoadConfig(path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Enabled, c.enabled);
    EXPECT_EQ(r->DevicePath, c.device);
    EXPECT_EQ(r->PCRSelection, c.pcrs);
  }
  ASSERT_TRUE(file::Write(path, R"({"tpm": {"password": "pw"}})", 0600));
  EXPECT_EQ(LoadConfig(path).value().Password, "pw");
}

TEST(TPMConfigLoad, BadFilesAreErrors) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  // An empty expected message means that any error will do, as for the cut-off JSON. 4294967296 is
  // 2^32, which is an integer but too large for an int.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"{\"tpm\": ", ""},
           {R"({"tpm": {"enabled": "yes"}})",
            "json: cannot unmarshal string into field settings.tpm.enabled of type bool"},
           {R"({"tpm": {"pcr_selection": [7, "8"]}})",
            "json: cannot unmarshal string into field settings.tpm.pcr_selection of type int"},
           {R"({"tpm": {"pcr_selection": [1.5]}})",
            "json: cannot unmarshal number 1.5 into field settings.tpm.pcr_selection of type int"},
           {R"({"tpm": true})", "json: cannot unmarshal bool into field settings.tpm of type settings.TPMConfig"},
           {R"({"tpm": {"pcr_selection": [4294967296]}})",
            "json: cannot unmarshal number 4294967296 into field settings.tpm.pcr_selection of type int"},
           {"[]", "json: cannot unmarshal array into value of type settings.Settings"},
       }) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(file::Write(path, text, 0600));
    auto r = LoadConfig(path);
    ASSERT_FALSE(r);
    if (!want.empty()) {
      EXPECT_EQ(r.error().Message(), want);
    }
  }
  auto r = LoadConfig(tmp.path());  // a directory: a read error other than "missing"
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + tmp.path() + ": is a directory");
}

// The order of the list decides, not which node appeared first: tpmrm0 is created second and still
// wins. Empty regular files are enough, so the probe tests for existence alone.
TEST(TPMDevice, ProbeTakesTheFirstExistingNode) {
  TempDir tmp;
  ASSERT_TRUE(file::Write(tmp / "tpm0", "", 0600));
  std::vector<std::string> both = {tmp / "tpmrm0", tmp / "tpm0"};
  EXPECT_EQ(detectTPMDevice(both), tmp / "tpm0");
  ASSERT_TRUE(file::Write(tmp / "tpmrm0", "", 0600));
  EXPECT_EQ(detectTPMDevice(both), tmp / "tpmrm0");
  std::vector<std::string> none = {tmp / "nothing"};
  EXPECT_EQ(detectTPMDevice(none), "");
}

// Separates "no device", which covers a disabled config and a probe that finds nothing, from a
// configured path that fails to open, which is an ordinary error.
TEST(TPMDevice, InitWithoutADevice) {
  TPMConfig off;
  auto r = InitTPM(off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoDevice(r.error()));
  EXPECT_EQ(r.error().Message(), "failed to get TPM device");

  TempDir tmp;
  TPMConfig missing{.Enabled = true, .DevicePath = tmp / "tpmrm0", .Password = "", .PCRSelection = {7}};
  r = InitTPM(missing);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNoDevice(r.error()));
  EXPECT_EQ(r.error().Message(), "open " + (tmp / "tpmrm0") + ": no such file or directory");

  // An empty DevicePath makes InitTPM probe the machine, so this part runs just where no TPM is
  // found.
  if (DetectHardwareTPM().empty()) {
    TPMConfig probe{.Enabled = true, .DevicePath = "", .Password = "", .PCRSelection = {7}};
    r = InitTPM(probe);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNoDevice(r.error()));
  }
}

// Pins the stored format: byte fields are base64, empty ones become null, and pcr_hash is left out
// when empty and comes last otherwise. Twelve zero bytes encode to sixteen 'A's without padding,
// and the single byte 1 to "AQ==".
TEST(TPMKeyFormat, OrderNullsAndOptionalHash) {
  TPMKey k;
  k.EncryptedBlob = {1};
  k.IV = Bytes(12, 0);
  k.KeyType = "master_mnemonic";
  EXPECT_EQ(json::WriteCompact(tpmKeyToJson(k)),
            R"({"encrypted_blob":"AQ==","iv":"AAAAAAAAAAAAAAAA","wrapped_key":null,"public_blob":null,)"
            R"("key_type":"master_mnemonic"})");
  k.PCRHash = {2};
  EXPECT_EQ(
      json::WriteCompact(tpmKeyToJson(k)).ends_with(R"("key_type":"master_mnemonic","pcr_hash":"Ag=="})"),
      true);
}

}  // namespace
}  // namespace nurv::persist::tpm
