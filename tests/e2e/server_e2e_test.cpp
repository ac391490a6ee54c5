// The real nurv-server on a scratch directory: first start, restart from the hidden shares, share
// loss, orderly stop and the audit chain it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audit/verify.h"
#include "base/file.h"
#include "e2e/server_process.h"
#include "identity/identity.h"
#include "persist/bootstrap.h"
#include "persist/share_store.h"

namespace nurv::e2e {
namespace {

constexpr const char* kSecret = "correct horse battery";

std::vector<std::string> ServerArgs(const ScratchDir& d, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {BinPath("nurv-server"),  "-index",      "1234",     "-config",
                                d / "etc/settings.json", "-config-dir", d / "state"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

mode_t ModeOf(const std::string& p) { return *file::Mode(p); }

TEST(ServerE2E, FirstStartRestartFromSharesAndOrderlyStop) {
  ScratchDir d;
  TestPorts ports = WriteTestSettings(d / "etc/settings.json");
  {
    bool listening = false;
    auto started = StartListening(
        [&] {
          return std::make_unique<Process>(ServerArgs(d, {"-secret", kSecret, "-passphrase", "pp"}), d.path(),
                                           d / "out1", d / "err1");
        },
        d / "etc/settings.json", &ports, &listening);
    Process& srv = *started;
    ASSERT_TRUE(listening) << srv.Err();
    // The secret and the passphrase given on the command line no longer show in its arguments.
    auto cmdline = file::Read("/proc/" + std::to_string(srv.pid()) + "/cmdline");
    ASSERT_TRUE(cmdline) << cmdline.error().Message();
    EXPECT_EQ(cmdline->find(kSecret), std::string::npos);
    EXPECT_EQ(cmdline->find(std::string("-passphrase\0pp", 14)), std::string::npos);
    EXPECT_NE(cmdline->find(std::string("-secret\0", 8)), std::string::npos);  // the option itself stays
    srv.Signal(SIGTERM);
    ASSERT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();
    EXPECT_NE(srv.Err().find("✅ Server stopped"), std::string::npos);
  }
  // Nine shares and the record, modes 0700/0600, no mnemonic in the record, no bootstrap file at top.
  std::string share_dir = d / "state/.bootstrap_0001234";
  EXPECT_EQ(ModeOf(share_dir), 0700u);
  for (int i = 1; i <= 9; ++i) {
    std::string p = share_dir + "/.bootstrap_0001234.json.share" + std::to_string(i);
    ASSERT_TRUE(file::Exists(p)) << p;
    EXPECT_EQ(ModeOf(p), 0600u);
  }
  std::string record_path = share_dir + "/bootstrap_0001234.json";
  EXPECT_EQ(ModeOf(record_path), 0600u);
  EXPECT_FALSE(file::Exists(d / "state/bootstrap_0001234.json"));
  auto record = persist::loadBootstrapFile(record_path);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_TRUE(record->MasterMnemonic.empty());
  EXPECT_EQ(record->ServerIndex, 1234);

  // The shares rebuild the mnemonic that the derivation gives for the same secret, and the record
  // holds the identity derived from it.
  identity::InitWordlists();
  auto rebuilt = persist::loadBootstrapFromShamir(persist::shamir::Manager(d / "state", 1234, 9, 5));
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  auto mnemonic = identity::DeriveBaseIdentityMnemonic(kSecret, "pp");
  ASSERT_TRUE(mnemonic);
  EXPECT_EQ(rebuilt->MasterMnemonic, *mnemonic);
  std::vector<std::string> words;
  for (size_t b = 0, e; b < mnemonic->size(); b = e + 1) {
    e = mnemonic->find(' ', b);
    if (e == std::string::npos) e = mnemonic->size();
    words.push_back(mnemonic->substr(b, e - b));
  }
  auto id = identity::DeriveIdentityFromMnemonic(words, 1234);
  ASSERT_TRUE(id);
  EXPECT_EQ(record->Fingerprint, id->Fingerprint);
  EXPECT_EQ(record->DeviceName, id->UserIdentity);
  auto pepper = identity::deriveServerPepper(words, 1234);
  ASSERT_TRUE(pepper);
  EXPECT_EQ(record->Pepper, Bytes(pepper->begin(), pepper->end()));

  // A restart finds the shares: no prompt, even without a secret and with stdin not a terminal.
  {
    Process srv(ServerArgs(d), d.path(), d / "out2", d / "err2");
    ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
    EXPECT_NE(srv.Out().find("✅ Reconstructed identity from hidden Shamir shares for index 0001234"),
              std::string::npos);
    EXPECT_EQ(srv.Out().find("Enter master secret"), std::string::npos);
    srv.Signal(SIGINT);
    srv.Signal(SIGINT);  // a second signal during shutdown changes nothing
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();
  }

  // Four shares lost: still starts from the other five.
  for (int i = 1; i <= 4; ++i)
    std::filesystem::remove(share_dir + "/.bootstrap_0001234.json.share" + std::to_string(i));
  {
    Process srv(ServerArgs(d), d.path(), d / "out3", d / "err3");
    ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
  }
  // A fifth lost: the identity is gone, so start-up asks for the secret (and fails without a terminal).
  std::filesystem::remove(share_dir + "/.bootstrap_0001234.json.share5");
  {
    Process srv(ServerArgs(d), d.path(), d / "out4", d / "err4");
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(srv.Out().find("Enter master secret"), std::string::npos);
    EXPECT_NE(
        srv.Err().find("Failed to read master secret: standard input is not a terminal; give -secret-file"),
        std::string::npos)
        << srv.Err();
  }

  // Every run wrote SERVER_INIT and SERVER_SHUTDOWN into one chain that verifies.
  auto report = audit::VerifyAuditDir(d / "log/nurv");
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->ok) << report->Summary();
  std::string chain = ReadAll(d / "log/nurv/audit.chain");
  size_t inits = 0, shutdowns = 0;
  for (size_t p = 0; (p = chain.find("SERVER_INIT", p)) != std::string::npos; ++p) ++inits;
  for (size_t p = 0; (p = chain.find("SERVER_SHUTDOWN", p)) != std::string::npos; ++p) ++shutdowns;
  EXPECT_EQ(inits, 3u);
  EXPECT_EQ(shutdowns, 3u);
}

TEST(ServerE2E, GeneratedSecretFileStartsTheServerWithoutAPassphrase) {
  ScratchDir d;
  WriteTestSettings(d / "etc/settings.json");
  const std::string secret_file = d / "secret";
  {
    Process gen({BinPath("nurv-server"), "-generate-secret", secret_file}, d.path(), d / "gen.out",
                d / "gen.err");
    ASSERT_EQ(gen.Wait(), 0) << gen.Err();
    EXPECT_NE(gen.Err().find("-secret-file " + secret_file), std::string::npos) << gen.Err();
  }
  EXPECT_EQ(ModeOf(secret_file), 0600u);
  const std::string secret = ReadAll(secret_file);
  ASSERT_EQ(secret.size(), 33u) << secret;  // 192 bits in Base64, and a line feed
  EXPECT_EQ(secret.back(), '\n');
  // Never over an existing file, not even its own: the first secret may already be in use.
  {
    Process again({BinPath("nurv-server"), "-generate-secret", secret_file}, d.path(), d / "gen2.out",
                  d / "gen2.err");
    EXPECT_EQ(again.Wait(), 1);
    EXPECT_NE(again.Err().find("never replaced"), std::string::npos) << again.Err();
  }
  EXPECT_EQ(ReadAll(secret_file), secret);
  // Nor through a dangling symbolic link.
  std::filesystem::create_symlink(d / "elsewhere", d / "link");
  {
    Process link({BinPath("nurv-server"), "-generate-secret", d / "link"}, d.path(), d / "gen3.out",
                 d / "gen3.err");
    EXPECT_EQ(link.Wait(), 1);
  }
  EXPECT_FALSE(file::Exists(d / "elsewhere"));

  TestPorts ports;
  bool listening = false;
  auto started = StartListening(
      [&] {
        return std::make_unique<Process>(ServerArgs(d, {"-secret-file", secret_file, "-no-passphrase"}), d.path(),
                                         d / "out", d / "err");
      },
      d / "etc/settings.json", &ports, &listening);
  Process& srv = *started;
  ASSERT_TRUE(listening) << srv.Err() << srv.Out();
  EXPECT_EQ(srv.Out().find("Enter passphrase"), std::string::npos);
  EXPECT_EQ(srv.Err().find("WEAK MASTER SECRET"), std::string::npos);
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();
  // A first start: the identity made from the secret was split into shares.
  EXPECT_TRUE(file::Exists(d / "state/.bootstrap_0001234/.bootstrap_0001234.json.share1"));
}

TEST(ServerE2E, AShortSecretIsWarnedAboutAtAFirstStart) {
  ScratchDir d;
  TestPorts ports = WriteTestSettings(d / "etc/settings.json");
  bool listening = false;
  auto started = StartListening(
      [&] {
        return std::make_unique<Process>(ServerArgs(d, {"-secret", "19-characters-only!", "-no-passphrase"}),
                                         d.path(), d / "out", d / "err");
      },
      d / "etc/settings.json", &ports, &listening);
  Process& weak = *started;
  ASSERT_TRUE(listening) << weak.Err();
  EXPECT_NE(weak.Err().find("⚠️  WEAK MASTER SECRET: it is shorter than 20 characters"), std::string::npos)
      << weak.Err();
  EXPECT_NE(weak.Err().find("nurv-server -generate-secret FILE"), std::string::npos);
  weak.Signal(SIGTERM);
  EXPECT_EQ(weak.Wait(std::chrono::seconds(10)), 0);
}

TEST(ServerE2E, CommandLineAndStartupFailures) {
  ScratchDir d;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
    const char* out = "";  // help and version go to standard output
  } cases[] = {
      {{BinPath("nurv-server"), "-index", "999"}, 1, "❌ Server index must be between 1000 and 9999999"},
      {{BinPath("nurv-server"), "-index", "10000000"}, 1, "❌ Server index must be between 1000 and 9999999"},
      {{BinPath("nurv-server")}, 2, "nurv-server: missing -index (the server index, 1000-9999999)\nUsage: "},
      {{BinPath("nurv-server"), "-bogus"}, 2, "nurv-server: flag provided but not defined: -bogus"},
      {{BinPath("nurv-server"), "-index", "x"}, 2, "Usage: nurv-server -index N [options]"},
      {{BinPath("nurv-server"), "-h"}, 0, "", "-config-dir string"},
      {{BinPath("nurv-server"), "--version"}, 0, "", "nurv-server " NURV_VERSION "\n"},
      {{BinPath("nurv-server"), "-index", "1000", "-secret", "short77", "-config-dir", "s"},
       1,
       "❌ Master secret must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    Process p(c.args, d.path(), d / "out", d / "err");
    EXPECT_EQ(p.Wait(), c.status) << c.args.back();
    EXPECT_NE(p.Err().find(c.err), std::string::npos) << p.Err();
    EXPECT_NE(p.Out().find(c.out), std::string::npos) << p.Out();
  }
}

TEST(ServerE2E, TakenPortIsReportedWrapped) {
  ScratchDir d;
  TestPorts ports = WriteTestSettings(d / "etc/settings.json");
  auto blocker = net::Listener::Listen("127.0.0.1", static_cast<uint16_t>(ports.knock));
  ASSERT_TRUE(blocker);
  Process srv(ServerArgs(d, {"-secret", kSecret, "-passphrase", "pp"}), d.path(), d / "out", d / "err");
  EXPECT_EQ(srv.Wait(), 1);
  EXPECT_NE(
      srv.Err().find("❌ Failed to create server: failed to start knock server: failed to start knock server: "
                     "listen tcp"),
      std::string::npos)
      << srv.Err();
}

TEST(ServerE2E, AStartThatLostItsPortIsMadeAgainOnOthers) {
  // What a program that ignores the tests' port reservations does between a reservation and the
  // server's bind: the fixtures start the server again on other ports rather than fail or skip.
  ScratchDir d;
  TestPorts ports = WriteTestSettings(d / "etc/settings.json");
  const TestPorts first = ports;
  auto blocker = net::Listener::Listen("127.0.0.1", static_cast<uint16_t>(ports.ssh));
  ASSERT_TRUE(blocker);
  int starts = 0;
  bool listening = false;
  auto srv = StartListening(
      [&] {
        ++starts;
        return std::make_unique<Process>(ServerArgs(d, {"-secret", kSecret, "-passphrase", "pp"}), d.path(),
                                         d / "out", d / "err");
      },
      d / "etc/settings.json", &ports, &listening);
  ASSERT_TRUE(listening) << srv->Err();
  EXPECT_EQ(starts, 2);
  EXPECT_NE(ports.ssh, first.ssh);
  EXPECT_NE(srv->Err().find("SSH server listening on 127.0.0.1:" + std::to_string(ports.ssh)), std::string::npos)
      << srv->Err();
  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace nurv::e2e
