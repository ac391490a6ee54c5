// Whole sessions through the real programs: nurv-keys writes a user's credential file, nurv knocks,
// logs in, negotiates a framing and relays a bash session with the real nurv-server; then the refusals
// a client can meet before the shell, and the audit records all of it leaves.
#include <gtest/gtest.h>

#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

// The shell's output contains "hello-42" only if bash ran the line: the typed line itself, which the
// terminal echoes, reads "$((6*7))".
constexpr const char* kSessionInput = "echo hello-$((6*7)) mode=$NURV_PROTOCOL_MODE\nexit\n";

class ChannelE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ShellServer(5310); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->problem(); }

  // A copy of the credential file with `edit` applied, written with `mode`.
  static std::string EditedCreds(const std::string& name, const std::function<void(json::Doc&)>& edit,
                                 mode_t mode = 0600) {
    auto doc = json::Parse(ReadAll(server_->creds_path()));
    if (!doc) return "";
    edit(*doc);
    std::string path = server_->dir() / name;
    (void)file::Write(path, doc->dump(2) + "\n", mode);
    return path;
  }

  static ShellServer* server_;
};

ShellServer* ChannelE2E::server_ = nullptr;

TEST_F(ChannelE2E, BashSessionInEveryFramingAndItsByteCounts) {
  struct Case {
    std::string source;
    std::string padding;  // as given to nurv
    int accepted;         // what the server settles on (0: length-prefixed legacy framing)
    std::string mode;     // -mode
    std::string protocol;
  } cases[] = {
      {"127.0.10.1", "1024", 1024, "hybrid", "NURV/2.0-PQ-HYBRID"},
      {"127.0.10.2", "16", 16, "hybrid", "NURV/2.0-PQ-HYBRID"},  // 14 payload bytes: the line spans chunks
      {"127.0.10.3", "100", 112, "pq-only", "NURV/2.0-PQ-ONLY"},
      {"127.0.10.4", "LEGACY", 0, "hybrid", "NURV/2.0-PQ-HYBRID"},
      {"127.0.10.5", "16384", 16384, "pq-only", "NURV/2.0-PQ-ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("padding " + c.padding + " from " + c.source);
    NurvRun run = server_->RunNurv(c.source, kSessionInput,
                                   {"-shell", "bash", "-t", "-padding", c.padding, "-mode", c.mode});
    EXPECT_EQ(run.status, 0) << run.err << "\n--- server:\n" << server_->server().Err();
    EXPECT_NE(run.out.find("hello-42 mode=" + c.protocol + "\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Welcome to Korvane Server, " + server_->username() + "!\r\n"), std::string::npos);
    EXPECT_EQ(run.out.find("Command not allowed"), std::string::npos) << run.out;
    EXPECT_TRUE(server_->server().WaitForErr(
        "📋 Negotiated: protocol=" + c.protocol + ", padding=" + std::to_string(c.accepted) + "\n", 10s));

    // SESSION_START and SESSION_END of one session id; the counts are the stream's payload bytes, which
    // nurv sends from its input and writes to its output verbatim.
    auto start = server_->WaitForAudit("SESSION_START", c.source);
    ASSERT_TRUE(start) << ReadAll(server_->audit_dir() + "/audit.log");
    EXPECT_EQ(start->value("username", ""), server_->username());
    auto end = server_->WaitForAudit("SESSION_END", c.source);
    ASSERT_TRUE(end) << ReadAll(server_->audit_dir() + "/audit.log");
    EXPECT_EQ(end->value("sessionID", ""), start->value("sessionID", "x"));
    EXPECT_EQ(end->value("username", ""), server_->username());
    EXPECT_EQ(end->value("bytes_in", ""), std::to_string(std::string(kSessionInput).size()));
    EXPECT_EQ(end->value("bytes_out", ""), std::to_string(run.out.size()));
    auto auth = server_->WaitForAudit("AUTH", c.source);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->value("success", ""), "true");
  }
  EXPECT_EQ(server_->RcFiles(), std::vector<std::string>{});
  std::string report;
  EXPECT_EQ(server_->VerifyAudit(&report), 0) << report;
}

TEST_F(ChannelE2E, RefusedBeforeTheShell) {
  const std::string impostor = "someone.else:wrong-name.orvi";
  std::string mismatch = EditedCreds("mismatch.json", [&](json::Doc& d) { d["username"] = impostor; });
  std::string loose = EditedCreds(
      "loose.json", [](json::Doc&) {}, 0644);
  std::string wrong_proofs = EditedCreds("proofs.json", [](json::Doc& d) {
    std::string p = d["knock_proofs"][5].get<std::string>();
    p[0] = p[0] == '0' ? '1' : '0';
    d["knock_proofs"][5] = p;
    std::string k = d["knock_keys"][5].get<std::string>();  // the fresh proofs are made of these
    k[0] = k[0] == '0' ? '1' : '0';
    d["knock_keys"][5] = k;
  });
  ASSERT_EQ(*file::Mode(mismatch), 0600u);
  ASSERT_EQ(*file::Mode(loose), 0644u);

  struct Case {
    std::string source;
    std::string creds;
    std::string error;  // on nurv's standard error
    bool reached_shell_port;
  } cases[] = {
      {"127.0.11.1", mismatch, "nurv: login failed on 127.0.0.1: the server closed the connection\n", true},
      {"127.0.11.2", loose, "must not be readable by group or others (chmod 600)", false},
      {"127.0.11.3", wrong_proofs, "nurv: knock refused by 127.0.0.1. Either " + wrong_proofs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    NurvRun run = server_->RunNurv(c.source, kSessionInput, {"-shell", "bash"}, c.creds);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");  // nothing of a shell
    if (c.reached_shell_port) {
      EXPECT_TRUE(
          server_->server().WaitForErr("❌ Authentication failed for " + c.source + ": username mismatch"));
    }
  }
  // The wrong name was refused at the login, with its reason in the audit log and no success message
  // sent; the refused knock is audited too.
  auto auth = server_->WaitForAudit("AUTH", "127.0.11.1");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->value("success", ""), "false");
  EXPECT_EQ(auth->value("reason", ""), "username_mismatch");
  EXPECT_EQ(auth->value("username", ""), impostor);
  std::string log = server_->server().Err();
  EXPECT_NE(log.find("[AUTH] Username mismatch: got " + impostor + ", expected " + server_->username()),
            std::string::npos);
  EXPECT_EQ(log.find("[AUTH] Sending authentication success to 127.0.11.1"), std::string::npos);
  auto knock = server_->WaitForAudit("KNOCK", "127.0.11.3");
  ASSERT_TRUE(knock);
  EXPECT_EQ(knock->value("success", ""), "false");
  // The unreadable file stopped nurv before it knocked.
  EXPECT_EQ(log.find("127.0.11.2"), std::string::npos);
  for (const char* ip : {"127.0.11.1", "127.0.11.2", "127.0.11.3"})
    EXPECT_FALSE(server_->WaitForAudit("SESSION_START", ip, nullptr, 0ms)) << ip;

  std::string report;
  EXPECT_EQ(server_->VerifyAudit(&report), 0) << report;
}

}  // namespace
}  // namespace nurv::e2e
