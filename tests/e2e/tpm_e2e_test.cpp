// The real nurv-server with TPM sealing on a simulator the test starts: the first start seals the
// mnemonic into the bootstrap file, a restart unseals it without a prompt and serves the same identity,
// and every TPM fault stops start-up with a clear message instead of making a new identity.
#include <gtest/gtest.h>

#include "app/keys/server_secrets.h"
#include "base/file.h"
#include "client/knock.h"
#include "e2e/server_process.h"
#include "identity/identity.h"
#include "persist/bootstrap.h"
#include "testutil/swtpm.h"

namespace nurv::e2e {
namespace {

using testutil::Swtpm;

constexpr const char* kSecret = "tpm sealed secret";

std::vector<std::string> ServerArgs(const ScratchDir& d, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {BinPath("nurv-server"),  "-index",      "1234",     "-config",
                                d / "etc/settings.json", "-config-dir", d / "state"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The TPM section is read from settings.json in the configuration directory.
void WriteTPMSettings(const ScratchDir& d, const std::string& device, const std::string& password) {
  ASSERT_TRUE(file::MakeDirs(d / "state", 0700));
  ASSERT_TRUE(file::Write(d / "state/settings.json",
                          R"({"tpm": {"enabled": true, "device_path": ")" + device + R"(", "password": ")" +
                              password + R"(", "pcr_selection": [0, 7]}})",
                          0600));
}

std::string DerivedMnemonic() {
  identity::InitWordlists();
  return identity::DeriveBaseIdentityMnemonic(kSecret, "pp").value_or("");
}

// No file under dir holds the text.
void ExpectNowhere(const std::string& dir, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadAll(e.path().string()).find(text), std::string::npos) << e.path();
  }
}

class TPME2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Swtpm::Program().empty()) GTEST_SKIP() << Swtpm::kMissing;
    ASSERT_TRUE(tpm_.Start()) << tpm_.Error();
    ports_ = WriteTestSettings(d_ / "etc/settings.json", 15,
                               [](config::Settings& s) { s.auth.allow_clients = {json::Doc(7)}; });
    WriteTPMSettings(d_, tpm_.DevicePath(), "pw");
  }

  void FirstStart() {
    bool listening = false;
    auto started = StartListening(
        [&] {
          return std::make_unique<Process>(ServerArgs(d_, {"-secret", kSecret, "-passphrase", "pp"}), d_.path(),
                                           d_ / "out1", d_ / "err1");
        },
        d_ / "etc/settings.json", &ports_, &listening,
        [](config::Settings& s) { s.auth.allow_clients = {json::Doc(7)}; });
    Process& srv = *started;
    ASSERT_TRUE(listening) << srv.Err();
    srv.Signal(SIGTERM);
    ASSERT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();
    EXPECT_NE(srv.Err().find("🔐 TPM enabled in settings, sealing master mnemonic to TPM..."),
              std::string::npos);
    EXPECT_NE(srv.Err().find("✅ Generated and saved TPM-sealed server identity to " + BootstrapPath()),
              std::string::npos)
        << srv.Err();
    EXPECT_NE(srv.Out().find("✅ master_mnemonic key sealed (encrypted size: "), std::string::npos)
        << srv.Out();
  }
  std::string BootstrapPath() const { return d_ / "state/bootstrap_0001234.json"; }

  ScratchDir d_;
  Swtpm tpm_{d_ / "tpm"};
  TestPorts ports_;
};

TEST_F(TPME2E, FirstStartSealsAndRestartUnsealsTheSameIdentity) {
  ASSERT_NO_FATAL_FAILURE(FirstStart());
  const std::string mnemonic = DerivedMnemonic();
  ASSERT_FALSE(mnemonic.empty());

  // The bootstrap file: no mnemonic, one sealed key, no shares anywhere.
  EXPECT_EQ(*file::Mode(BootstrapPath()), 0600u);
  EXPECT_FALSE(file::Exists(d_ / "state/.bootstrap_0001234"));
  EXPECT_EQ(ReadAll(BootstrapPath()).find("\"master_mnemonic\":"), std::string::npos);
  auto rec = persist::loadBootstrapData(BootstrapPath());
  ASSERT_TRUE(rec && *rec);
  const persist::BootstrapData& r = **rec;
  EXPECT_TRUE(r.MasterMnemonic.empty());
  ASSERT_EQ(r.TPMKeys.size(), 1u);
  EXPECT_EQ(r.TPMKeys[0].KeyType, "master_mnemonic");
  EXPECT_EQ(r.TPMKeys[0].IV.size(), 12u);
  EXPECT_EQ(r.TPMKeys[0].EncryptedBlob.size(), mnemonic.size() + 16);
  EXPECT_EQ(r.TPMKeys[0].PCRHash.size(), 32u);
  auto id = identity::DeriveIdentityFromMnemonic(identity::SplitWords(mnemonic), 1234);
  ASSERT_TRUE(id);
  EXPECT_EQ(r.Fingerprint, id->Fingerprint);

  // A restart needs no secret and no terminal.
  Process srv(ServerArgs(d_), d_.path(), d_ / "out2", d_ / "err2");
  ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
  EXPECT_EQ(srv.Out().find("Enter master secret"), std::string::npos);
  EXPECT_NE(srv.Err().find("✅ Successfully unsealed master mnemonic from TPM"), std::string::npos)
      << srv.Err();
  EXPECT_NE(srv.Err().find("🔐 Server fingerprint: " + id->Fingerprint), std::string::npos);

  // The restarted server knows the derived users: nurv-keys' loader unseals the same mnemonic, and the
  // knock with the proofs it derives is accepted.
  auto secrets = keys::LoadServerSecrets(d_ / "state", 1234);
  ASSERT_TRUE(secrets) << secrets.error().Message();
  EXPECT_EQ(identity::JoinWords(secrets->mnemonic_words), mnemonic);
  auto creds = keys::DeriveCredentials(*secrets, 7);
  ASSERT_TRUE(creds) << creds.error().Message();
  client::Endpoint knock_port;
  knock_port.host = "127.0.0.1";
  knock_port.port = static_cast<uint16_t>(ports_.knock);
  auto request = client::MakeKnockRequest(*creds, "");
  ASSERT_TRUE(request) << request.error().Message();
  auto verdict = client::Knock(knock_port, *request);
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_EQ(*verdict, client::KnockVerdict::kAuthorized);
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();

  ExpectNowhere(d_.path(), mnemonic);
}

TEST_F(TPME2E, FaultsStopStartUpWithoutANewIdentity) {
  ASSERT_NO_FATAL_FAILURE(FirstStart());
  const std::string original = ReadAll(BootstrapPath());
  const std::string settings = ReadAll(d_ / "state/settings.json");
  int run = 0;
  // One start-up that must fail: exit status 1, the message in standard error, and the state directory
  // as it was (the sealed record untouched, nothing new written), even with a master secret given.
  auto fails_with = [&](const std::string& want) {
    ++run;
    Process srv(ServerArgs(d_, {"-secret", kSecret, "-passphrase", "pp"}), d_.path(),
                d_ / ("fout" + std::to_string(run)), d_ / ("ferr" + std::to_string(run)));
    EXPECT_EQ(srv.Wait(), 1) << srv.Err();
    EXPECT_NE(srv.Err().find("❌ Failed to create server: " + want), std::string::npos) << srv.Err();
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d_ / "state"))
      files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // settings.json and the bootstrap file
    return srv.Err();
  };

  tpm_.Stop();
  fails_with("failed to initialize TPM: open " + tpm_.DevicePath() + ": ");
  ASSERT_TRUE(tpm_.Start()) << tpm_.Error();

  Swtpm another(d_ / "another-tpm");
  ASSERT_TRUE(another.Start()) << another.Error();
  WriteTPMSettings(d_, another.DevicePath(), "pw");
  fails_with("failed to unseal master mnemonic from TPM: failed to load sealed key: tpm:");
  another.Stop();
  ASSERT_TRUE(file::Write(d_ / "state/settings.json", settings, 0600));

  auto rec = persist::loadBootstrapData(BootstrapPath());
  ASSERT_TRUE(rec && *rec);
  persist::BootstrapData damaged = **rec;
  damaged.TPMKeys[0].EncryptedBlob[0] ^= 1;
  ASSERT_TRUE(file::Write(BootstrapPath(), persist::encodeBootstrapData(damaged), 0600));
  fails_with(
      "failed to unseal master mnemonic from TPM: failed to decrypt key data: message authentication failed");
  damaged = **rec;
  damaged.TPMKeys[0].KeyType = "other";
  ASSERT_TRUE(file::Write(BootstrapPath(), persist::encodeBootstrapData(damaged), 0600));
  fails_with("no master mnemonic TPM key found");
  // An entry that no longer parses: without a master secret there is nothing to start from, and the
  // log says which file was passed over.
  std::string unparsable = original;
  size_t at = unparsable.find("\"wrapped_key\": \"");
  ASSERT_NE(at, std::string::npos);
  unparsable.insert(at + 16, "*");
  ASSERT_TRUE(file::Write(BootstrapPath(), unparsable, 0600));
  {
    Process srv(ServerArgs(d_), d_.path(), d_ / "uout", d_ / "uerr");
    EXPECT_EQ(srv.Wait(), 1) << srv.Err();
    EXPECT_NE(srv.Err().find("⚠️ " + BootstrapPath() +
                             " exists but cannot be read or parsed; it is treated as "
                             "absent"),
              std::string::npos)
        << srv.Err();
    EXPECT_NE(srv.Err().find("❌ Failed to create server: master secret must be at least 8 characters"),
              std::string::npos);
    EXPECT_EQ(ReadAll(BootstrapPath()), unparsable);
  }
  ASSERT_TRUE(file::Write(BootstrapPath(), original, 0600));

  // Wrong passwords count towards the dictionary-attack lockout; then even the right one is refused.
  WriteTPMSettings(d_, tpm_.DevicePath(), "wrong");
  std::string err;
  for (int i = 0; i < 5 && err.find("lockout") == std::string::npos; ++i)
    err = fails_with("failed to unseal master mnemonic from TPM: failed to unseal symmetric key: tpm:");
  ASSERT_NE(err.find("lockout"), std::string::npos) << err;
  ASSERT_TRUE(file::Write(d_ / "state/settings.json", settings, 0600));
  err = fails_with("failed to unseal master mnemonic from TPM: failed to unseal symmetric key: tpm:");
  EXPECT_NE(err.find("lockout"), std::string::npos) << err;

  EXPECT_EQ(ReadAll(BootstrapPath()), original);
  ExpectNowhere(d_.path(), DerivedMnemonic());
}

}  // namespace
}  // namespace nurv::e2e
