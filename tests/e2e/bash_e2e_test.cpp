// The bash shell through the real client and server: refused command lines, Ctrl-D, the rc file, and
// what the server holds on to after many sessions (descriptors, children).
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

class BashE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ShellServer(5320); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->problem(); }

  static ShellServer* server_;
};

ShellServer* BashE2E::server_ = nullptr;

// Open descriptors of a process.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST_F(BashE2E, RefusedLinesNeverReachBashAndCtrlDEnds) {
  // Neither truncate nor tee is in the default list of bash commands.
  const std::string marker = server_->dir() / "refused-marker";
  struct Refusal {
    std::string line;
    std::string reply;
  } refusals[] = {
      {"truncate -s 0 " + marker + "\n", "Command not allowed: truncate\r\n"},
      {"  /usr/bin/tee " + marker + " </dev/null  \r", "Command not allowed: tee\r\n"},
  };
  const std::string source = "127.0.20.1";
  InputPipe in(server_->dir() / "ctrl-d.fifo");
  ASSERT_TRUE(in.ok());
  auto nurv = server_->StartNurv(source, in.path(), {"-shell", "bash", "-t"});  // a terminal, as typed
  auto out_has = [&](const std::string& text) {
    return PollUntil([&] { return nurv->Out().find(text) != std::string::npos; }, 20s);
  };

  // Each write reaches the server as a chunk of its own: the next one is written only once the
  // answer to the last one has arrived.
  ASSERT_TRUE(in.Write("echo ready-$((1+1))\n"));
  ASSERT_TRUE(out_has("ready-2\r\n")) << nurv->Out() << nurv->Err();
  // The welcome's lines come from the server's banner catalogue, not the built-in fallback.
  EXPECT_NE(nurv->Out().find("Encryption: X25519 + ML-KEM-1024 hybrid (NIST Category 5)\r\n"), std::string::npos)
      << nurv->Out();
  for (const auto& r : refusals) {
    ASSERT_TRUE(in.Write(r.line));
    EXPECT_TRUE(out_has(r.reply)) << nurv->Out();
  }
  // Lines run in order, so once this one has run the refused ones would have run too.
  ASSERT_TRUE(in.Write("echo after-$((2+3))\n"));
  ASSERT_TRUE(out_has("after-5\r\n")) << nurv->Out();
  EXPECT_FALSE(file::Exists(marker));
  EXPECT_EQ(nurv->Out().find(marker), std::string::npos) << "bash echoed a refused line";
  // The session's rc file is in the server's temporary directory while bash runs.
  EXPECT_EQ(server_->RcFiles().size(), 1u);

  // Ctrl-D at bash's empty prompt ends bash, and with it the session, while nurv's input is still open.
  ASSERT_TRUE(in.Write("\x04"));
  EXPECT_EQ(nurv->Wait(20s), 0) << nurv->Err();
  auto end = server_->WaitForAudit("SESSION_END", source);
  ASSERT_TRUE(end);
  EXPECT_TRUE(server_->server().WaitForErr("[SHELL] Bash session ended for user " + server_->username() +
                                           " (" + source + ")"));
  EXPECT_TRUE(PollUntil([&] { return server_->RcFiles().empty(); }, 10s));
  EXPECT_EQ(server_->RcFiles(), std::vector<std::string>{});
}

TEST_F(BashE2E, ServerLetsGoOfEverySessionsDescriptorsAndChildren) {
  const pid_t pid = server_->server().pid();
  const std::string input = "echo hello-$((6*7))\nexit\n";
  int after_first = 0;
  for (int i = 1; i <= 10; ++i) {
    const std::string source = "127.0.21." + std::to_string(i);
    SCOPED_TRACE(source);
    NurvRun run = server_->RunNurv(source, input, {"-shell", "bash", "-t"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.out.find("hello-42\r\n"), std::string::npos) << run.out;
    // The server writes SESSION_END once bash is gone and closes the connection after it.
    ASSERT_TRUE(server_->WaitForAudit("SESSION_END", source));
    ASSERT_TRUE(PollUntil([&] { return ChildrenOf(pid).empty(); }, 10s))
        << ::testing::PrintToString(ChildrenOf(pid));
    if (i == 1) {
      // What the first session opened for good (caches, the random source) stays; wait for its
      // connection's descriptors to go, so that the count stops changing.
      int last = -1;
      PollUntil(
          [&] {
            int now = OpenDescriptors(pid);
            bool stable = now == last;
            last = now;
            return stable;
          },
          5s);
      after_first = OpenDescriptors(pid);
    }
  }
  // A few descriptors of slack for a connection still being torn down.
  constexpr int kSlack = 3;
  EXPECT_TRUE(PollUntil([&] { return OpenDescriptors(pid) <= after_first + kSlack; }, 10s))
      << "after the first session: " << after_first << ", after ten: " << OpenDescriptors(pid);
  EXPECT_EQ(ChildrenOf(pid), std::vector<std::string>{});
  EXPECT_EQ(server_->RcFiles(), std::vector<std::string>{});
  std::string report;
  EXPECT_EQ(server_->VerifyAudit(&report), 0) << report;
}

}  // namespace
}  // namespace nurv::e2e
