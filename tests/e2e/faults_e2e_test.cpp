// The real nurv-server under bad luck and attack: damaged state on disk, a torn audit log, a second
// server on the same directory, signals, and clients that hold on to resources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audit/verify.h"
#include "base/encoding.h"
#include "base/file.h"
#include "e2e/server_process.h"
#include "net/conn.h"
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
  TestPorts ports = WriteTestSettings(d / "etc/settings.json");
  bool listening = false;
  auto srv = StartListening(
      [&] {
        return std::make_unique<Process>(ServerArgs(d, {"-secret", kSecret, "-passphrase", "pp"}), d.path(),
                                         d / "out0", d / "err0");
      },
      d / "etc/settings.json", &ports, &listening);
  ASSERT_TRUE(listening) << srv->Err();
  srv->Signal(SIGTERM);
  ASSERT_EQ(srv->Wait(std::chrono::seconds(10)), 0) << srv->Err();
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

TEST(FaultsE2E, HalfALogLineCutLeavesFilesThatNurvAuditVerifies) {
  // Only the log file loses half its last line: the chain still holds that record, so a repair of the
  // log alone would leave files that disagree.
  for (const char* victim : {"audit.log", "audit.chain", "audit.integrity"}) {
    SCOPED_TRACE(victim);
    ScratchDir d;
    ASSERT_NO_FATAL_FAILURE(FirstStart(d));
    const std::string log_dir = d / "log/nurv";
    std::string text = ReadAll(log_dir + "/" + victim);
    const size_t last = text.rfind('\n', text.size() - 2) + 1;
    ASSERT_TRUE(file::Write(log_dir + "/" + victim, text.substr(0, last + (text.size() - last) / 2), 0600));
    {
      Process srv(ServerArgs(d), d.path(), d / "out1", d / "err1");
      ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
      srv.Signal(SIGTERM);
      EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
      EXPECT_NE(srv.Err().find("⚠️  Audit log repaired: "), std::string::npos) << srv.Err();
    }
    Process audit({BinPath("nurv-audit"), log_dir}, d.path(), d / "audit.out", d / "audit.err");
    EXPECT_EQ(audit.Wait(), 0) << audit.Out() << audit.Err();
  }
}

}  // namespace
}  // namespace nurv::e2e

namespace nurv::e2e {
namespace {

std::vector<std::unique_ptr<net::Conn>> IdleConnections(int port, int n) {
  std::vector<std::unique_ptr<net::Conn>> out;
  for (int i = 0; i < n; ++i) {
    auto c = net::Conn::DialNetwork("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(2));
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// The descriptors a process has open.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(FaultsE2E, SecondServerOnTheSameDirectoryWritesNothing) {
  ScratchDir d;
  ASSERT_NO_FATAL_FAILURE(FirstStart(d));
  Process first(ServerArgs(d), d.path(), d / "out1", d / "err1");
  ASSERT_TRUE(first.WaitForErr("SSH server listening on")) << first.Err();
  Process second(ServerArgs(d), d.path(), d / "out2", d / "err2");
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(second.Err().find("❌ Another nurv-server is using the configuration directory " + (d / "state")),
            std::string::npos)
      << second.Err();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0);
  // Two runs of the first server, one start and one stop each; nothing from the second.
  const std::string chain = ReadAll(d / "log/nurv/audit.chain");
  EXPECT_EQ(Count(chain, "SERVER_INIT"), 2u);
  EXPECT_EQ(Count(chain, "\"prev_hash\""), 4u);
  auto report = audit::VerifyAuditDir(d / "log/nurv");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->Summary();
}

TEST(FaultsE2E, HangUpIsLoggedAndIgnored) {
  ScratchDir d;
  ASSERT_NO_FATAL_FAILURE(FirstStart(d));
  Process srv(ServerArgs(d), d.path(), d / "out1", d / "err1");
  ASSERT_TRUE(srv.WaitForErr("SSH server listening on")) << srv.Err();
  srv.Signal(SIGHUP);
  ASSERT_TRUE(srv.WaitForErr("⚠️  SIGHUP received: ignored")) << srv.Err();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(Count(ReadAll(d / "log/nurv/audit.chain"), "SERVER_SHUTDOWN"), 2u);
}

// At its descriptor limit the server sheds connections and pauses instead of spinning on accept, logs
// that once, serves again when descriptors come free, and stops at once with idle knocks open.
TEST(FaultsE2E, DescriptorExhaustionBacksOffAndRecovers) {
  ScratchDir d;
  ASSERT_NO_FATAL_FAILURE(FirstStart(d));
  // All its connections come from one address: without a bound per address they reach the
  // descriptor limit (64, soft and hard, which the server then keeps).
  auto unbounded = [](config::Settings& s) { s.rate_limiting.max_preauth_connections_per_address = -1; };
  TestPorts ports = WriteTestSettings(d / "etc/settings.json", 15, unbounded);
  std::vector<std::string> args = {"/usr/bin/prlimit", "--nofile=64"};
  for (const auto& a : ServerArgs(d)) args.push_back(a);
  bool listening = false;
  auto server = StartListening([&] { return std::make_unique<Process>(args, d.path(), d / "out1", d / "err1"); },
                                d / "etc/settings.json", &ports, &listening, unbounded);
  Process& srv = *server;
  ASSERT_TRUE(listening) << srv.Err();
  EXPECT_NE(srv.Err().find("📂 Descriptor limit: 64 (hard limit 64)"), std::string::npos) << srv.Err();
  // One knock served to its end and its connection destroyed while descriptors are still free. UBSan
  // checks an object's dynamic type, the first time it meets that vtable as that type, by writing the
  // head of the vtable into a pipe; with no descriptor free for the pipe it reports the sound object as
  // having an invalid vptr. Without this the first connection the server destroys is one of the idle
  // ones below, let go while the server is at its limit; and a knock still being served would free
  // descriptors during the pause and end it early.
  // Served to its end means every descriptor of its connection closed: the socket, and after it the
  // connection's two event descriptors, which a busy machine may close a while later (a descriptor
  // that comes free during the pause below would end it early, and the shortage would be logged anew).
  const size_t at_rest = OpenDescriptors(srv.pid());
  { auto warm = IdleConnections(ports.knock, 1); }
  ASSERT_TRUE(srv.WaitForErr("No username provided", std::chrono::seconds(10))) << srv.Err();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       OpenDescriptors(srv.pid()) > at_rest && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(OpenDescriptors(srv.pid()), at_rest) << srv.Err();
  auto idle = IdleConnections(ports.knock, 80);
  ASSERT_TRUE(srv.WaitForErr("shedding connections and pausing", std::chrono::seconds(10))) << srv.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Count(srv.Err(), "shedding connections"), 1u) << srv.Err();
  EXPECT_LT(srv.Err().size(), 256u * 1024);  // not a flood of accept errors
  idle.clear();
  auto again = IdleConnections(ports.knock, 1);
  ASSERT_TRUE(srv.WaitForErr("accepting again", std::chrono::seconds(10))) << srv.Err();

  auto more = IdleConnections(ports.knock, 10);
  auto started = std::chrono::steady_clock::now();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace nurv::e2e
