// Sealing and unsealing against a real TPM 2.0 simulator (swtpm) that each test starts and stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "crypto/hash.h"
#include "persist/tpm/master_mnemonic.h"
#include "persist/tpm/seal.h"
#include "temp_dir.h"
#include "testutil/swtpm.h"

namespace nurv::persist::tpm {
namespace {

using testing::Capture;
using testing::TempDir;
using testutil::Swtpm;

// Printable filler of a fixed length: the letters a to z repeated, ending at 's' because 70 % 26
// is 18. The length matters to the callers, which expect 87 encrypted bytes and notices that say
// 71.
Bytes Data71() {
  Bytes d(71);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>('a' + i % 26);
  return d;
}

// The defaults, no password and PCR 7 alone, match what LoadConfig fills in for a section that
// names neither, so a record sealed with them can also be unsealed through a settings file.
TPMConfig ConfigFor(const Swtpm& tpm, std::string password = "", std::vector<int> pcrs = {7}) {
  return TPMConfig{.Enabled = true,
                   .DevicePath = tpm.DevicePath(),
                   .Password = std::move(password),
                   .PCRSelection = std::move(pcrs)};
}

// Returns null after recording a non-fatal failure, since gtest's ASSERT macros can't be used in a
// function that returns a value. Callers must therefore check the pointer with ASSERT_TRUE before
// they use it.
std::unique_ptr<Device> Open(const TPMConfig& cfg) {
  auto d = InitTPM(cfg);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? std::move(*d) : nullptr;
}

// The authPolicy inside a marshalled keyed-hash TPMT_PUBLIC: type, nameAlg, attributes, then the
// TPM2B_DIGEST.
Bytes AuthPolicyOf(const Bytes& pub) {
  // Type and nameAlg take 2 bytes and the attributes 4, so the digest's big-endian size sits at
  // offsets 8 and 9. Size bytes 00 20 give n = 32, and the blob must then hold at least 42 bytes.
  // A shorter blob gives an empty result, which the callers' comparisons reject.
  if (pub.size() < 10) return {};
  size_t n = static_cast<size_t>(pub[8]) << 8 | pub[9];
  if (pub.size() < 10 + n) return {};
  return Bytes(pub.begin() + 10, pub.begin() + 10 + static_cast<long>(n));
}

// What TPM2_PolicyPCR makes of a fresh trial session: H(0^32 || TPM_CC_PolicyPCR || selection ||
// H(selected PCR values in index order)).
Bytes ExpectedPCRPolicy(std::array<uint8_t, 3> select, const std::vector<Bytes>& values) {
  // The values are hashed in the order given, so the caller must pass them by ascending PCR index
  // and leave out any that select does not cover.
  crypto::Hasher pcrs(crypto::HashAlgorithm::kSha256);
  for (const auto& v : values) pcrs.Update(v);
  Bytes pcr_digest = pcrs.Finish();
  Bytes zero(32, 0);
  // Both arrays are in the TPM's big-endian wire form. The selection is a 4-byte count of one, the
  // SHA-256 algorithm id 00 0B, the bitmap's length of 3 and then the bitmap itself; a change in
  // any byte gives a different policy digest.
  const uint8_t cc[] = {0x00, 0x00, 0x01, 0x7F};
  const uint8_t sel[] = {0, 0, 0, 1, 0x00, 0x0B, 3, select[0], select[1], select[2]};
  auto d = crypto::Sha256({zero, cc, sel, pcr_digest});
  return Bytes(d.begin(), d.end());
}

// Gives each test its own simulator with state in a fresh directory, so lockouts and other TPM
// state do not carry over to the next test. A skip or a fatal failure in SetUp keeps the test body
// from running.
class TPMSeal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Swtpm::Program().empty()) GTEST_SKIP() << Swtpm::kMissing;
    ASSERT_TRUE(tpm_.Start()) << tpm_.Error();
  }
  // Must stay declared before tpm_: the simulator's path is built from it, and reverse destruction
  // order means the simulator goes before its directory is removed.
  TempDir tmp_;
  Swtpm tpm_{tmp_ / "tpm"};
};

// PCR n is bit n % 8 of byte n / 8, so this needs no simulator and uses TEST, not the fixture.
TEST(TPMPCRSelect, Bitmap) {
  struct Case {
    std::vector<int> pcrs;
    std::array<uint8_t, 3> want;
  };
  // PCRs 0 and 7 give 0x01 | 0x80 = 0x81, and 1, 2, 3 give 0x02 | 0x04 | 0x08 = 0x0E. Three bytes
  // hold indexes 0 to 23, so 30, -1, 24 and 1000 are dropped without an error, and a repeated 23
  // sets its bit once.
  for (const auto& c : std::vector<Case>{{{0, 7, 30}, {0x81, 0, 0}},
                                         {{}, {0, 0, 0}},
                                         {{-1, 24, 1000}, {0, 0, 0}},
                                         {{8, 23, 23}, {0, 0x01, 0x80}},
                                         {{1, 2, 3, 16}, {0x0E, 0, 0x01}}}) {
    EXPECT_EQ(pcrSelectBitmap(c.pcrs), c.want) << ::testing::PrintToString(c.pcrs);
  }
}

// Runs the same seal and unseal over the fixture's default transport and over TCP, checking the
// record's fields and the notices on the way.
TEST_F(TPMSeal, RoundTripOverEitherTransport) {
  Swtpm tcp(tmp_ / "tcp", Swtpm::Transport::kTcp);
  ASSERT_TRUE(tcp.Start()) << tcp.Error();
  for (const Swtpm* t : {&tpm_, &tcp}) {
    SCOPED_TRACE(t->DevicePath());
    TPMConfig cfg = ConfigFor(*t, "s3cret");
    auto dev = Open(cfg);
    ASSERT_TRUE(dev);
    // Starts after the device is open, so the check that the notices begin with "[TPM] " sees the
    // output of sealing first.
    Capture cap;
    const Bytes data = Data71();
    auto key = SealKey(*dev, cfg, data, "master_mnemonic");
    ASSERT_TRUE(key) << key.error().Message();
    // AES-GCM adds no padding, just a 16-byte tag: 71 + 16 = 87.
    EXPECT_EQ(key->EncryptedBlob.size(), 87u);
    EXPECT_EQ(key->IV.size(), 12u);
    EXPECT_EQ(key->KeyType, "master_mnemonic");
    EXPECT_FALSE(key->WrappedKey.empty());
    auto pcr7 = ReadPCR(*dev, 7);
    // ReadPCR has two layers: the outer one is false on an error, the inner one when the PCR has
    // no value. Both must hold before the double dereference below.
    ASSERT_TRUE(pcr7 && *pcr7);
    auto h = crypto::Sha256(**pcr7);
    EXPECT_EQ(key->PCRHash, Bytes(h.begin(), h.end()));
    // The data never shows up in the record.
    std::string record = json::WriteCompact(tpmKeyToJson(*key));
    EXPECT_EQ(record.find(std::string(AsText(data))), std::string::npos);

    auto back = UnsealKey(*dev, cfg, *key);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(Bytes(back->begin(), back->end()), data);

    // The policy is read from the public blob rather than recomputed, which shows that it really
    // went into the sealed object. 32 zero bytes are what an empty PCR selection yields, so they
    // must not turn up here.
    Bytes policy = AuthPolicyOf(key->PublicBlob);
    ASSERT_EQ(policy.size(), 32u);
    EXPECT_NE(policy, Bytes(32, 0));
    // One capture covers both the seal and the unseal, and the search ignores the order of the
    // lines. The digest notice shows the first 8 bytes of the policy, which is 16 hex digits.
    for (const std::string& want :
         {std::string("sealing master_mnemonic key (size: 71 bytes)\n"),
          "policy digest: " + HexEncode(std::span<const uint8_t>(policy).first(8)) + "\n",
          std::string("✅ master_mnemonic key sealed (encrypted size: 87 bytes)\n"),
          std::string("unsealing master_mnemonic key\n"),
          std::string("✅ master_mnemonic key unsealed (size: 71 bytes)\n")}) {
      EXPECT_NE(cap.Notices().find(want), std::string::npos) << want << cap.Notices();
    }
    EXPECT_TRUE(cap.Notices().starts_with("[TPM] ")) << cap.Notices();
    EXPECT_NE(cap.Text().find("[TPM] PCR policy created successfully"), std::string::npos) << cap.Text();
  }
}

// Computes the policy digest independently and compares it with both createPCRPolicy and the
// digest stored in a sealed object. PCR 30 is in the selection to show that an index outside the
// bitmap changes nothing.
TEST_F(TPMSeal, PolicyBindsTheSelectedPCRs) {
  TPMConfig cfg = ConfigFor(tpm_, "", {0, 7, 30});
  auto dev = Open(cfg);
  ASSERT_TRUE(dev);
  std::vector<Bytes> values;
  for (int p : {0, 7}) {
    auto v = ReadPCR(*dev, p);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->size(), 32u);
    values.push_back(**v);
  }
  // A PCR the TPM does not have is a successful read with no value, not an error.
  auto none = ReadPCR(*dev, 30);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Bytes want = ExpectedPCRPolicy({0x81, 0x00, 0x00}, values);
  EXPECT_EQ(createPCRPolicy(*dev, cfg.PCRSelection), want);
  auto key = SealKey(*dev, cfg, Data71(), "master_mnemonic");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(AuthPolicyOf(key->PublicBlob), want);
  // PCRHash is a plain SHA-256 over the selected values joined in index order, here 64 bytes. It
  // is not the policy digest, which also takes in the command code and the selection.
  auto h = crypto::Sha256({values[0], values[1]});
  EXPECT_EQ(key->PCRHash, Bytes(h.begin(), h.end()));

  Capture cap;
  // With nothing selected the policy is 32 zero bytes, and a log line says so.
  EXPECT_EQ(createPCRPolicy(*dev, {}), Bytes(32, 0));
  EXPECT_NE(cap.Text().find("[TPM] Using null policy (no PCR binding)"), std::string::npos);
}

// Damages one part of a good record at a time and checks which step of UnsealKey refuses it.
TEST_F(TPMSeal, DamagedRecordsGiveNothingBack) {
  TPMConfig cfg = ConfigFor(tpm_, "pw");
  auto dev = Open(cfg);
  ASSERT_TRUE(dev);
  auto key = SealKey(*dev, cfg, Data71(), "master_mnemonic");
  ASSERT_TRUE(key) << key.error().Message();
  // A second seal of the same data under the same settings supplies an IV and a wrapped key that
  // are valid in themselves but do not belong to the first record.
  auto other = SealKey(*dev, cfg, Data71(), "master_mnemonic");
  ASSERT_TRUE(other) << other.error().Message();

  struct Case {
    const char* name;
    void (*damage)(TPMKey&, const TPMKey& other);
    std::string want;  // the whole message, or its start when it ends with ": "
  };
  // The messages follow the order of the steps: parse the public blob, load the sealed key, then
  // decrypt. The empty record shows this, as its IV and wrapped key are bad too, yet the public
  // blob is what gets reported. A blob cut to 10 bytes is shorter than the tag and is reported as
  // an authentication failure. The other seal's wrapped key fails at loading because a TPM private
  // area is bound to its own public area.
  const std::vector<Case> cases = {
      {"short IV", [](TPMKey& k, const TPMKey&) { k.IV.resize(11); },
       "failed to decrypt key data: invalid IV size"},
      {"long IV", [](TPMKey& k, const TPMKey&) { k.IV.resize(16); },
       "failed to decrypt key data: invalid IV size"},
      {"no IV", [](TPMKey& k, const TPMKey&) { k.IV.clear(); },
       "failed to decrypt key data: invalid IV size"},
      {"ciphertext byte", [](TPMKey& k, const TPMKey&) { k.EncryptedBlob[3] ^= 1; },
       "failed to decrypt key data: message authentication failed"},
      {"tag byte", [](TPMKey& k, const TPMKey&) { k.EncryptedBlob.back() ^= 0x80; },
       "failed to decrypt key data: message authentication failed"},
      {"truncated blob", [](TPMKey& k, const TPMKey&) { k.EncryptedBlob.resize(10); },
       "failed to decrypt key data: message authentication failed"},
      {"IV of the other seal", [](TPMKey& k, const TPMKey& o) { k.IV = o.IV; },
       "failed to decrypt key data: message authentication failed"},
      {"wrapped key byte", [](TPMKey& k, const TPMKey&) { k.WrappedKey[k.WrappedKey.size() / 2] ^= 1; },
       "failed to load sealed key: "},
      {"wrapped key of the other seal", [](TPMKey& k, const TPMKey& o) { k.WrappedKey = o.WrappedKey; },
       "failed to load sealed key: "},
      {"oversized wrapped key", [](TPMKey& k, const TPMKey&) { k.WrappedKey.resize(5000); },
       "failed to load sealed key: wrapped key too long"},
      {"truncated public blob", [](TPMKey& k, const TPMKey&) { k.PublicBlob.resize(20); },
       "failed to unmarshal public blob: "},
      {"public blob with trailing bytes", [](TPMKey& k, const TPMKey&) { k.PublicBlob.push_back(0); },
       "failed to unmarshal public blob: trailing bytes after the public area"},
      {"empty record", [](TPMKey& k, const TPMKey&) { k = TPMKey{}; }, "failed to unmarshal public blob: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's damage out of the next.
    TPMKey k = *key;
    c.damage(k, *other);
    auto r = UnsealKey(*dev, cfg, k);
    ASSERT_FALSE(r);
    // After a trailing ": " comes detail from a lower layer, so just the prefix is compared.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The record itself still unseals: nothing above changed the TPM's state.
  EXPECT_TRUE(UnsealKey(*dev, cfg, *key));
}

// The parent key is derived from a seed inside the TPM. A second simulator derives a different
// parent, and the private area's integrity check fails under it at load time, before any password
// is tried.
TEST_F(TPMSeal, ARecordFromAnotherTPMDoesNotLoad) {
  TPMConfig cfg = ConfigFor(tpm_);
  // Declared outside the block so that the record outlives the device it was sealed on.
  TPMKey key;
  {
    auto dev = Open(cfg);
    ASSERT_TRUE(dev);
    auto k = SealKey(*dev, cfg, Data71(), "master_mnemonic");
    ASSERT_TRUE(k) << k.error().Message();
    key = *k;
  }
  Swtpm another(tmp_ / "another");
  ASSERT_TRUE(another.Start()) << another.Error();
  TPMConfig other_cfg = ConfigFor(another);
  auto dev = Open(other_cfg);
  ASSERT_TRUE(dev);
  auto r = UnsealKey(*dev, other_cfg, key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to load sealed key: tpm:")) << r.error().Message();
}

// Relies on the TPM's dictionary attack protection, which counts failed authorizations in the TPM
// itself, not in UnsealKey.
TEST_F(TPMSeal, WrongPasswordsEndInLockout) {
  TPMConfig cfg = ConfigFor(tpm_, "right");
  auto dev = Open(cfg);
  ASSERT_TRUE(dev);
  auto key = SealKey(*dev, cfg, Data71(), "master_mnemonic");
  ASSERT_TRUE(key) << key.error().Message();
  TPMConfig wrong = cfg;
  wrong.Password = "wrong";
  std::string last;
  // The loop assumes no exact threshold, just that lockout comes within ten attempts. It stops at
  // the first message that mentions it; if none does, the check after the loop fails with the last
  // message.
  for (int i = 0; i < 10; ++i) {
    auto r = UnsealKey(*dev, wrong, *key);
    ASSERT_FALSE(r);
    last = r.error().Message();
    EXPECT_TRUE(last.starts_with("failed to unseal symmetric key: tpm:")) << last;
    if (last.find("lockout") != std::string::npos) break;
  }
  EXPECT_NE(last.find("lockout"), std::string::npos) << last;
  // Locked out, even the right password is refused, with the same reason.
  auto r = UnsealKey(*dev, cfg, *key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to unseal symmetric key: tpm:")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("lockout"), std::string::npos) << r.error().Message();
}

// The password becomes the object's auth value, which a TPM limits to the size of the object's
// name digest, 32 bytes for SHA-256. The test takes both sides of that limit: 33 bytes are refused
// with a message of our own, and 32 are accepted on the same open device.
TEST_F(TPMSeal, PasswordLongerThanTheTPMTakes) {
  TPMConfig cfg = ConfigFor(tpm_, std::string(33, 'p'));
  auto dev = Open(cfg);
  ASSERT_TRUE(dev);
  auto key = SealKey(*dev, cfg, Data71(), "master_mnemonic");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(),
            "failed to create sealed symmetric key: the TPM password is longer than 32 bytes");
  cfg.Password.resize(32);
  EXPECT_TRUE(SealKey(*dev, cfg, Data71(), "master_mnemonic"));
}

// In these cases something was configured but can't be used, so IsNoDevice must be false and the
// error must carry the path.
TEST_F(TPMSeal, DevicesThatAreNoTPM20) {
  Swtpm old(tmp_ / "tpm12", Swtpm::Transport::kUnixSocket, /*tpm2=*/false);
  ASSERT_TRUE(old.Start()) << old.Error();
  Swtpm gone(tmp_ / "gone", Swtpm::Transport::kTcp);
  ASSERT_TRUE(gone.Start()) << gone.Error();
  // Starting and then stopping it leaves an address at which nothing listens any more, hence
  // "connection refused".
  gone.Stop();
  struct Case {
    std::string path;
    std::string want;
  };
  // /dev/null can be opened and written to but gives end of file on reading, so it ends in the
  // same message as a TPM 1.2.
  for (const auto& c : std::vector<Case>{
           {old.DevicePath(), "open " + old.DevicePath() + ": device is not a TPM 2.0"},
           {"/dev/null", "open /dev/null: device is not a TPM 2.0"},
           {gone.DevicePath(), "open " + gone.DevicePath() + ": connection refused"},
       }) {
    SCOPED_TRACE(c.path);
    auto d = InitTPM(TPMConfig{.Enabled = true, .DevicePath = c.path, .Password = "", .PCRSelection = {7}});
    ASSERT_FALSE(d);
    EXPECT_FALSE(IsNoDevice(d.error()));
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Covers the two outer calls, which open the device themselves: sealing takes a config, while
// unsealing takes the directory that holds settings.json and reads the config from there.
TEST_F(TPMSeal, MasterMnemonicRecordsAndSettings) {
  const std::string mnemonic = "one two three four five six seven eight nine";
  TPMConfig cfg = ConfigFor(tpm_, "pw");
  auto key = SealMasterMnemonic(cfg, mnemonic);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->KeyType, "master_mnemonic");
  // The mnemonic has 44 characters, so the encrypted blob is 60 bytes.
  EXPECT_EQ(key->EncryptedBlob.size(), mnemonic.size() + 16);

  std::string settings = tmp_ / "settings.json";
  // An ASSERT in a lambda returns from the lambda alone, so after a failed write the test goes on,
  // already marked as failed.
  auto write = [&](const std::string& tpm_section) {
    ASSERT_TRUE(file::Write(settings, "{\"tpm\": " + tpm_section + "}", 0600));
  };
  // The section leaves out pcr_selection, which loads as {7}, the same selection ConfigFor used
  // for the seal. The raw string stops inside the device_path quotes, and the last piece closes
  // them.
  const std::string enabled =
      R"({"enabled": true, "password": "pw", "device_path": ")" + tpm_.DevicePath() + "\"}";
  write(enabled);
  Capture cap;
  auto back = UnsealMasterMnemonic(std::vector<TPMKey>{*key}, tmp_.path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->view(), mnemonic);
  EXPECT_NE(cap.Text().find("🔐 Found TPM-sealed identity, unsealing master mnemonic..."), std::string::npos);
  EXPECT_NE(cap.Text().find("✅ Successfully unsealed master mnemonic from TPM"), std::string::npos);

  // A good record under another type: the mnemonic is looked up by KeyType, so this must count as
  // not found rather than be tried.
  TPMKey other_type = *key;
  other_type.KeyType = "other";
  struct Case {
    std::string section;
    std::vector<TPMKey> keys;
    std::string want;
  };
  // Each case changes either the settings or the keys and leaves the other part good, so the
  // message points to one cause: TPM disabled, device missing, no matching key, or settings that
  // don't parse.
  for (const auto& c : std::vector<Case>{
           {R"({"enabled": false})", {*key}, "TPM-sealed identity found but TPM is disabled in settings"},
           {R"({"enabled": true, "device_path": ")" + (tmp_ / "none") + "\"}",
            {*key},
            "failed to initialize TPM: open " + (tmp_ / "none") + ": no such file or directory"},
           {enabled, {other_type}, "no master mnemonic TPM key found"},
           {R"({"enabled": "yes"})",
            {*key},
            "failed to load TPM config: json: cannot unmarshal string into field settings.tpm.enabled of "
            "type "
            "bool"},
       }) {
    SCOPED_TRACE(c.section);
    write(c.section);
    auto r = UnsealMasterMnemonic(c.keys, tmp_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Gets past the settings, the device and the key lookup and fails at the TPM, so the message
  // carries the prefixes of both layers.
  write(R"({"enabled": true, "password": "nope", "device_path": ")" + tpm_.DevicePath() + "\"}");
  auto r = UnsealMasterMnemonic(std::vector<TPMKey>{*key}, tmp_.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("failed to unseal master mnemonic from TPM: failed to unseal "
                                      "symmetric key: tpm:"))
      << r.error().Message();
}

// What we seal is what any TPM 2.0 stack reads: the standard tools recreate the same primary, load our
// blobs under it and unseal the key that opens our ciphertext.
TEST_F(TPMSeal, StandardToolsUnsealOurRecord) {
  // The order matters: the calls below pick the tools by index, 0 to create the primary, 1 to
  // load, 2 to unseal and 3 to flush.
  std::string tools[] = {testutil::FindProgram("tpm2_createprimary"), testutil::FindProgram("tpm2_load"),
                         testutil::FindProgram("tpm2_unseal"), testutil::FindProgram("tpm2_flushcontext")};
  for (const auto& t : tools)
    if (t.empty())
      GTEST_SKIP() << "tpm2-tools is not installed (Debian package tpm2-tools): interop test skipped";

  TPMConfig cfg = ConfigFor(tpm_, "pw", {0, 7});
  TPMKey key;
  {
    auto dev = Open(cfg);  // closed before the tools connect: the simulator serves one client at a time
    ASSERT_TRUE(dev);
    auto k = SealKey(*dev, cfg, Data71(), "master_mnemonic");
    ASSERT_TRUE(k) << k.error().Message();
    key = *k;
  }
  // The record stores the bare structures, while the tools' files start with a 2-byte big-endian
  // size. A blob of 300 bytes gets the prefix 01 2C.
  auto with_size = [](const Bytes& b) {
    std::string s = {static_cast<char>(b.size() >> 8), static_cast<char>(b.size() & 0xFF)};
    return s + std::string(AsText(b));
  };
  ASSERT_TRUE(file::Write(tmp_ / "seal.pub", with_size(key.PublicBlob), 0600));
  ASSERT_TRUE(file::Write(tmp_ / "seal.priv", with_size(key.WrappedKey), 0600));
  // The template's unique field, 256 zero bytes, as tpm2-tools reads it: a TPM2B whose size is in the
  // host's (little-endian) byte order.
  ASSERT_TRUE(file::Write(tmp_ / "unique.bin", std::string("\x00\x01", 2) + std::string(256, '\0'), 0600));
  std::vector<std::string> env = {"TPM2TOOLS_TCTI=" + tpm_.ToolsTcti()};
  const std::string log = tmp_ / "tools.log";
  // A primary key is a function of the hierarchy's seed and the template, so the algorithm,
  // attributes and unique field must all equal those used for sealing. A difference would still
  // create a key here, but a different one, and the load below would fail.
  ASSERT_EQ(testutil::RunProgram({tools[0], "-C", "o", "-g", "sha256", "-G", "rsa2048:null:aes128cfb", "-a",
                                  "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|"
                                  "decrypt",
                                  "-u", tmp_ / "unique.bin", "-c", tmp_ / "primary.ctx"},
                                 env, log),
            0)
      << file::Read(log).value_or("");
  // Without a resource manager the tools leave their objects loaded; the simulator has room for three.
  auto flush = [&] { return testutil::RunProgram({tools[3], "-t"}, env, log); };
  // Flushing is harmless to the next step, which reloads the parent from the saved primary.ctx.
  ASSERT_EQ(flush(), 0) << file::Read(log).value_or("");
  ASSERT_EQ(testutil::RunProgram({tools[1], "-C", tmp_ / "primary.ctx", "-u", tmp_ / "seal.pub", "-r",
                                  tmp_ / "seal.priv", "-c", tmp_ / "seal.ctx"},
                                 env, log),
            0)
      << file::Read(log).value_or("");
  ASSERT_EQ(flush(), 0) << file::Read(log).value_or("");
  // Takes the password from the sealing config and writes the unsealed secret to key.bin. That is
  // the symmetric key, not the 71 bytes of data.
  ASSERT_EQ(
      testutil::RunProgram({tools[2], "-c", tmp_ / "seal.ctx", "-p", "pw", "-o", tmp_ / "key.bin"}, env, log),
      0)
      << file::Read(log).value_or("");
  auto sym = file::Read(tmp_ / "key.bin");
  ASSERT_TRUE(sym);
  // 32 bytes make an AES-256 key, used below with the IV and blob from our record.
  ASSERT_EQ(sym->size(), 32u);
  auto plain = decryptAESGCM(AsBytes(*sym), key.IV, key.EncryptedBlob);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), Data71());
}

}  // namespace
}  // namespace nurv::persist::tpm
