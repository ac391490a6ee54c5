// A stop of the real server (SIGTERM) while sessions of both shells are live, on a terminal and on
// pipes, one of them with a client that has stopped reading: every reading client is told why (CLOSE
// "server shutting down") and gets its exit status, the programs end, every SESSION_START has its
// SESSION_END, the audit verifies, and the one that stopped reading holds nobody up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "audit/verify.h"
#include "base/encoding.h"
#include "channel/session_control.h"
#include "client/credentials.h"
#include "client/handshake.h"
#include "client/knock.h"
#include "e2e/shell_session.h"
#include "net/dial_from.h"

namespace nurv::e2e {
namespace {

void AllowTestCommands(config::Settings& s) {
  for (const char* c : {"sleep", "yes"}) s.bash.allowed_commands.push_back(c);
  s.wuzo.allowed_commands.push_back("sleep");
}

// A hand-driven client with key agreement, its control records kept in arrival order.
struct Client {
  std::unique_ptr<net::Conn> conn;
  std::shared_ptr<channel::EncryptedSession> session;
  std::vector<std::pair<uint8_t, Bytes>> records;  // reading task only
  std::string data;

  // Reads until pred holds or the stream ends; the last answer of pred.
  bool ReadUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = net::Clock::now() + limit;
    uint8_t buf[65536];
    while (!pred() && net::Clock::now() < end) {
      session->SetReadDeadline(end);
      auto n = session->Read(buf);
      if (!n) break;
      data.append(reinterpret_cast<char*>(buf), *n);
    }
    return pred();
  }
  bool Has(channel::ControlType type) const {
    for (const auto& [t, b] : records)
      if (t == static_cast<uint8_t>(type)) return true;
    return false;
  }
  // The CLOSE reason, when a CLOSE came before the EXIT.
  std::optional<std::string> CloseBeforeExit() const {
    std::optional<std::string> reason;
    for (const auto& [t, b] : records) {
      if (t == static_cast<uint8_t>(channel::ControlType::kClose)) reason = channel::ParseCloseBody(b);
      if (t == static_cast<uint8_t>(channel::ControlType::kExit)) return reason;
    }
    return std::nullopt;
  }
};

std::unique_ptr<Client> Connect(const ShellServer& server, const std::string& source, const std::string& shell,
                                const channel::SessionRequest& options) {
  auto creds = client::LoadCredentialsFile(server.creds_path());
  if (!creds) return nullptr;
  client::Endpoint at{"127.0.0.1", static_cast<uint16_t>(server.ports().knock), source};
  auto request = client::MakeKnockRequest(*creds, shell);
  if (!request) return nullptr;
  auto verdict = client::Knock(at, *request);
  if (!verdict || *verdict != client::KnockVerdict::kAuthorized) return nullptr;
  auto c = std::make_unique<Client>();
  auto conn = net::DialFrom(source, "127.0.0.1", static_cast<uint16_t>(server.ports().ssh));
  if (!conn) return nullptr;
  c->conn = std::move(*conn);
  auto session = client::OpenClientSession(*c->conn, *creds);
  if (!session) return nullptr;
  c->session = std::move(*session);
  client::HandshakeOptions hs;
  hs.username = creds->username;
  hs.key_agreement = &*creds;
  hs.session = options;
  if (!client::RunHandshake(*c->conn, *c->session, hs)) return nullptr;
  Client* raw = c.get();
  c->session->SetControlHandler([raw](uint8_t t, std::span<const uint8_t> b) {
    raw->records.emplace_back(t, Bytes(b.begin(), b.end()));
  });
  return c;
}

channel::SessionRequest Interactive() {
  channel::SessionRequest r;
  r.term = "xterm";
  return r;
}

channel::SessionRequest Command(std::string command) {
  channel::SessionRequest r;
  r.command = std::move(command);
  r.pty = false;
  return r;
}

TEST(ShutdownE2E, SigtermEndsEveryLiveSessionInOrder) {
  ShellServer server(5461, AllowTestCommands);
  ASSERT_TRUE(server.ok()) << server.problem();

  struct Live {
    const char* source;
    const char* shell;
    channel::SessionRequest options;
    std::string typed;  // sent once connected; empty: nothing
    std::string ready;  // output that says the shell is up; empty: its SESSION_START does
    std::unique_ptr<Client> client = nullptr;
  };
  // The programs' command lines hold this test program's own number: other programs on the machine
  // may sleep as well.
  const std::string tag = "616" + std::to_string(::getpid() % 1000) + ".";
  Live live[] = {
      {"127.0.61.1", "bash", Interactive(), "echo $((6*7))RDY\r", "42RDY"},
      {"127.0.61.2", "wuzo", Interactive(), "echo wuzo-up\r", "wuzo-up"},
      {"127.0.61.3", "bash", Command("sleep " + tag + "1"), "", ""},
      {"127.0.61.4", "bash", Interactive(), "sleep " + tag + "2\r", ""},
      // The embedded shell running a program, on pipes and on its terminal.
      {"127.0.61.5", "wuzo", Command("sleep " + tag + "3"), "", ""},
      {"127.0.61.6", "wuzo", Interactive(), "sleep " + tag + "4\r", ""},
  };
  for (auto& l : live) {
    SCOPED_TRACE(l.source);
    l.client = Connect(server, l.source, l.shell, l.options);
    ASSERT_TRUE(l.client);
    if (!l.typed.empty()) {
      ASSERT_TRUE(l.client->session->Write(AsBytes(l.typed)));
    }
    if (!l.ready.empty()) {
      const std::string& ready = l.ready;
      ASSERT_TRUE(l.client->ReadUntil([&] { return l.client->data.find(ready) != std::string::npos; }, 30s))
          << l.client->data;
    }
    ASSERT_TRUE(server.WaitForAudit("SESSION_START", l.source));
  }
  // The four programs run (a sleep each).
  ASSERT_TRUE(PollUntil([&] { return ProcessesWith("sleep " + tag).size() >= 4; }, 30s));
  // A client that stops reading while its command floods the connection: the server's writes to it
  // block once the socket buffers are full.
  auto stalled = Connect(server, "127.0.61.9", "bash", Command("yes"));
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(server.WaitForAudit("SESSION_START", "127.0.61.9"));
  std::this_thread::sleep_for(500ms);

  // Each reading client reads on while the server stops, as a person's client does.
  std::vector<std::jthread> readers;
  for (auto& l : live)
    readers.emplace_back([&c = *l.client] { c.ReadUntil([&] { return c.Has(channel::ControlType::kExit); }, 60s); });
  const auto stopped = std::chrono::steady_clock::now();
  server.server().Signal(SIGTERM);
  const int exit_status = server.server().Wait(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - stopped;
  readers.clear();

  const std::string err = server.server().Err();
  EXPECT_EQ(exit_status, 0) << err;
  // Well within the server's own limit of 30 seconds: the sessions end side by side, and the stalled
  // client's writes have a last deadline of their own.
  EXPECT_LT(took, 25s) << err;
  EXPECT_NE(err.find("✅ All server tasks finished"), std::string::npos) << err;
  EXPECT_EQ(err.find("Shutdown timeout reached"), std::string::npos) << err;
  // Every session ended in order; none had to be closed for not answering.
  EXPECT_EQ(err.find("still running after"), std::string::npos) << err;
  for (auto& l : live) {
    SCOPED_TRACE(l.source);
    EXPECT_EQ(l.client->CloseBeforeExit(), std::string(channel::kCloseServerShutdown)) << l.client->data;
  }

  // Every session that started has ended in the audit, and the chain holds.
  std::map<std::string, int> open;
  int starts = 0;
  for (const auto& r : server.AuditRecords()) {
    const auto& entry = r.value("entry", json::Doc::object());
    const std::string id = entry.value("fields", json::Doc::object()).value("sessionID", "");
    if (entry.value("event_type", "") == "SESSION_START") {
      ++open[id];
      ++starts;
    } else if (entry.value("event_type", "") == "SESSION_END") {
      --open[id];
    }
  }
  EXPECT_EQ(starts, 7);
  for (const auto& [id, n] : open) EXPECT_EQ(n, 0) << "session " << id;
  auto report = audit::VerifyAuditDir(server.audit_dir());
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->ok) << report->Summary();
  Process verify({BinPath("nurv-audit"), server.audit_dir()}, server.dir().path(), server.dir() / "audit.out",
                 server.dir() / "audit.err");
  EXPECT_EQ(verify.Wait(), 0) << verify.Out() << verify.Err();
  // No program of a session outlives the server.
  EXPECT_TRUE(PollUntil([&] { return ProcessesWith("sleep " + tag).empty(); }, 10s))
      << testing::PrintToString(ProcessesWith("sleep " + tag)) << err;
}

}  // namespace
}  // namespace nurv::e2e

namespace nurv::e2e {
namespace {

// The harness's own promise (server_process.h): a test server run as root gives its root sessions an
// empty home, whatever rc files the machine's root has, and the files they leave there stay out of it.
TEST(TestServerE2E, RootSessionsStartInAnEmptyHomeOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the home is isolated for servers run as root";
  ShellServer server(5462);
  ASSERT_TRUE(server.ok()) << server.problem();
  auto args = server.NurvArgs("127.0.62.1", server.creds_path(), {"-shell", "bash"});
  args.push_back("ls -A ~; echo $HOME; echo made > ~/left-behind; echo END");
  Process nurv(args, server.dir().path(), server.dir() / "home.out", server.dir() / "home.err");
  ASSERT_EQ(nurv.Wait(), 0) << nurv.Err();
  const std::string home = TestAccount().home;
  EXPECT_EQ(nurv.Out(), home + "\nEND\n");
  EXPECT_EQ(ReadAll(server.server().ServerPath(home + "/left-behind")), "made\n");
  EXPECT_FALSE(file::Exists(home + "/left-behind"));
}

}  // namespace
}  // namespace nurv::e2e
