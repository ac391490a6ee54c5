// The real nurv-server under bad luck and attack: damaged state on disk, a torn audit log, a second
// server on the same directory, signals, and clients that hold on to resources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "audit/verify.h"
#include "base/encoding.h"
#include "base/file.h"
#include "e2e/server_process.h"
#include "persist/bootstrap.h"

namespace nurv::e2e {
namespace {

constexpr const char* kSecret = "correct horse battery";

std::vector<std::string> ServerArgs(const ScratchDir& d, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {BinPath("nurv-server"),  "-index",      "1234",     "-config",
                                d / "etc/settings.json", "-config-dir", d / "state"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// A first start that leaves the shares and the record behind, and its stop.
void FirstStart(const ScratchDir& d) {
  WriteTestSettings(d / "etc/settings.json");
  Process srv(ServerArgs(d, {"-secret", kSecret, "-passphrase", "pp"}), d.path(), d / "out0", d / "err0");
  ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
  srv.Signal(SIGTERM);
  ASSERT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.Err();
}

std::string SharePath(const ScratchDir& d, int i) {
  return d / ("state/.bootstrap_0001234/.bootstrap_0001234.json.share" + std::to_string(i));
}

TEST(FaultsE2E, DamagedShareIsLeftOutAndAnEditedRecordIsRefused) {
  ScratchDir d;
  ASSERT_NO_FATAL_FAILURE(FirstStart(d));
  // One flipped bit in one share, and a line end an editor added to another.
  Bytes share = Base64Decode(ReadAll(SharePath(d, 3))).value();
  share[0] ^= 0x04;
  ASSERT_TRUE(file::Write(SharePath(d, 3), Base64Encode(share), 0600));
  ASSERT_TRUE(file::Write(SharePath(d, 7), ReadAll(SharePath(d, 7)) + "\r\n", 0600));
  {
    Process srv(ServerArgs(d), d.path(), d / "out1", d / "err1");
    ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err() << srv.Out();
    EXPECT_NE(srv.Err().find("❌ Share file " + SharePath(d, 3) + " does not agree with the other 8 shares"),
              std::string::npos)
        << srv.Err();
    EXPECT_EQ(srv.Err().find(SharePath(d, 7)), std::string::npos);
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
  }

  // A record whose pepper or index was edited no longer belongs to the mnemonic: no start.
  const std::string record_path = d / "state/.bootstrap_0001234/bootstrap_0001234.json";
  const std::string original = ReadAll(record_path);
  struct Case {
    const char* name;
    void (*edit)(persist::BootstrapData&);
    const char* want;
  } cases[] = {
      {"pepper", [](persist::BootstrapData& r) { r.Pepper[5] ^= 1; }, "(knock pepper differ)"},
      {"index", [](persist::BootstrapData& r) { r.ServerIndex = 4321; },
       "(server index 4321 (started as 1234) differ)"},
      {"public key", [](persist::BootstrapData& r) { r.Ed25519Public[0] ^= 1; },
       "(Ed25519 public key differ)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = persist::parseBootstrapData(original).value();
    c.edit(rec);
    ASSERT_TRUE(file::Write(record_path, persist::encodeBootstrapData(rec), 0600));
    Process srv(ServerArgs(d), d.path(), d / "out2", d / "err2");
    EXPECT_EQ(srv.Wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(srv.Err().find("❌ Failed to create server: the identity record " + record_path +
                             " does not match its master mnemonic " + c.want),
              std::string::npos)
        << srv.Err();
  }
}

TEST(FaultsE2E, TornAuditTailIsRepairedAtStart) {
  ScratchDir d;
  ASSERT_NO_FATAL_FAILURE(FirstStart(d));
  // A tail cut mid-record, as a full disk or a crash of an older build left it.
  const std::string log_dir = d / "log/nurv";
  for (const char* f : {"audit.log", "audit.chain", "audit.integrity"}) {
    std::string text = ReadAll(log_dir + "/" + f);
    ASSERT_TRUE(file::Write(log_dir + "/" + f, text.substr(0, text.size() - 30), 0600));
  }
  {
    Process srv(ServerArgs(d), d.path(), d / "out1", d / "err1");
    ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(srv.Err().find("⚠️  Audit log repaired: "), std::string::npos) << srv.Err();
  }
  auto report = audit::VerifyAuditDir(log_dir);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->ok) << report->Summary();
  EXPECT_NE(ReadAll(log_dir + "/audit.chain").find("AUDIT_LOG_REPAIRED"), std::string::npos);
}

}  // namespace
}  // namespace nurv::e2e
