// The embedded shell through the real client and server, in the padded, legacy and large-chunk
// framings: the welcome, per-session directory and environment, refusals, whole output, a full-screen
// editor that keeps Ctrl+C as a key, and nothing left running after the client goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

class WuzoE2E : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { server_ = new ShellServer(5330); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->problem(); }

  // A source address of its own for every session of the run.
  static std::string Source() { return "127.0.30." + std::to_string(++sources_); }
  static std::vector<std::string> Args() { return {"-shell", "wuzo", "-t", "-padding", GetParam()}; }

  static ShellServer* server_;
  static inline int sources_ = 0;
};

ShellServer* WuzoE2E::server_ = nullptr;

// One live session: lines go in through a FIFO, output is nurv's standard output.
struct Live {
  Live(ShellServer& s, const std::string& source, const std::vector<std::string>& args)
      : in(s.dir() / ("wuzo-" + source + ".fifo")), nurv(s.StartNurv(source, in.path(), args)) {}
  bool Welcome() {
    return PollUntil(
        [&] { return nurv->Out().find("You are now in the embedded WUZO shell.\r\n") != std::string::npos; },
        20s);
  }
  // Ends the session the way a user does.
  int Exit() {
    in.Write("exit\r");
    return nurv->Wait(20s);
  }
  // Sends a line and waits for text to appear (counted from before the line was sent).
  bool Line(const std::string& line, const std::string& text) {
    size_t mark = nurv->Out().size();
    if (!in.Write(line + "\r")) return false;
    return PollUntil([&] { return nurv->Out().find(text, mark) != std::string::npos; }, 20s);
  }
  InputPipe in;
  std::unique_ptr<Process> nurv;
};

TEST_P(WuzoE2E, SessionsKeepTheirOwnDirectoryAndEnvironment) {
  const std::string server_dir = server_->dir().path();
  Live a(*server_, Source(), Args());
  Live b(*server_, Source(), Args());
  ASSERT_TRUE(a.Welcome()) << a.nurv->Out() << a.nurv->Err();
  EXPECT_NE(a.nurv->Out().find("Welcome to WUZO Shell, " + server_->username() + "!\r\n\r\n┏"),
            std::string::npos);
  ASSERT_TRUE(b.Welcome());

  ASSERT_TRUE(a.Line("cd /etc", "/etc"));
  ASSERT_TRUE(a.in.Write("export FOO=from-a\r"));
  EXPECT_TRUE(a.Line("pwd", "\x1b[2K/etc\r\n")) << a.nurv->Out();
  EXPECT_TRUE(a.Line("echo $FOO", "\x1b[2Kfrom-a\r\n"));
  // A session starts in its account's home, never in the server's directory.
  const passwd::Account account = TestAccount();
  EXPECT_TRUE(b.Line("pwd", "\x1b[2K" + account.home + "\r\n")) << b.nurv->Out();
  EXPECT_TRUE(b.Line("echo $FOO", "\x1b[2K$FOO\r\n"));
  EXPECT_TRUE(a.Line("cat ../etc/hostname",
                     "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"..\"\r\n"));
  EXPECT_TRUE(a.Line("bash", "Cannot Run bash Directly"));
  EXPECT_TRUE(a.Line("exit", "Goodbye!\r\n"));
  EXPECT_EQ(a.nurv->Wait(20s), 0) << a.nurv->Err();
  b.in.Write("\x04");  // Ctrl+D
  EXPECT_EQ(b.nurv->Wait(20s), 0) << b.nurv->Err();
  EXPECT_TRUE(file::Exists(server_->server().ServerPath(account.home + "/.wuzo_history")))
      << "history lives in the account's home";
  EXPECT_FALSE(file::Exists(server_dir + "/history"));
  EXPECT_FALSE(file::Exists("/etc/history"));
}

TEST_P(WuzoE2E, OutputArrivesWhole) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + " of the file\n";
  const std::string path = server_->dir() / ("big-" + std::string(GetParam()) + ".txt");
  ASSERT_TRUE(file::Write(path, content, 0644));
  Live s(*server_, Source(), Args());
  ASSERT_TRUE(s.Welcome());
  ASSERT_TRUE(s.Line("cat " + path, "line 0 of the file\r\n"));
  ASSERT_TRUE(s.Line("echo done-$USER", "done-" + TestAccount().name));
  // On the terminal every line ends in CR LF, as a terminal's output processing gives it.
  std::string shown;
  for (char c : content) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_NE(s.nurv->Out().find(shown), std::string::npos) << "output lost or changed";
  EXPECT_EQ(s.Exit(), 0);
}

TEST_P(WuzoE2E, VimKeepsItsEditsThroughCtrlC) {
  const std::string path = server_->dir() / ("vim-" + std::string(GetParam()) + ".txt");
  Live s(*server_, Source(), Args());
  ASSERT_TRUE(s.Welcome());
  auto seen_after = [&](size_t from, const std::string& text) {
    return PollUntil([&] { return s.nurv->Out().find(text, from) != std::string::npos; }, 20s);
  };
  size_t mark = s.nurv->Out().size();
  ASSERT_TRUE(s.in.Write("vim -u NONE -n " + path + "\r"));
  ASSERT_TRUE(seen_after(mark, "[New")) << "vim did not draw its screen";
  ASSERT_TRUE(s.in.Write("ihello"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s.in.Write("\x03"));  // leaves insert mode; must not end vim
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s.in.Write(":wq\r"));
  ASSERT_TRUE(PollUntil([&] { return ReadAll(path) == "hello\n"; }, 20s)) << s.nurv->Out();
  // Keys typed before the prompt is back are the editor's (or dropped); wait for the prompt.
  ASSERT_TRUE(seen_after(mark, "\x1b[?1049l"));
  ASSERT_TRUE(seen_after(s.nurv->Out().rfind("\x1b[?1049l"), "\r\n\r\x1b[2K")) << "no prompt after vim";
  EXPECT_TRUE(s.Line("echo after-$USER", "after-" + TestAccount().name));
  EXPECT_EQ(s.Exit(), 0);
}

TEST_P(WuzoE2E, NothingRunsOnAfterTheClientGoes) {
  const pid_t pid = server_->server().pid();
  for (const char* line : {"tail -f /dev/null", "find / -name nurv-no-such-file"}) {
    const std::string source = Source();
    Live s(*server_, source, Args());
    ASSERT_TRUE(s.Welcome());
    ASSERT_TRUE(s.in.Write(std::string(line) + "\r"));
    ASSERT_TRUE(PollUntil([&] { return !ChildrenOf(pid).empty(); }, 10s)) << line;
    s.nurv->Signal(SIGKILL);
    s.nurv->Wait(10s);
    EXPECT_TRUE(server_->WaitForAudit("SESSION_END", source)) << line;
    EXPECT_TRUE(PollUntil([&] { return ChildrenOf(pid).empty(); }, 10s))
        << line << ::testing::PrintToString(ChildrenOf(pid));
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, WuzoE2E, ::testing::Values("1024", "LEGACY", "8192"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nurv::e2e
