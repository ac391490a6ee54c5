// nurv where people use ssh: the tools that run their remote side through it (rsync -e, git's
// GIT_SSH_COMMAND, tar pipes), a piped input without a command, and bytes through a remote terminal
// with nurv's own output on a terminal. The real programs against a real server whose allowed-command
// list names the tools' remote programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kNoTerminal[] = "Pseudo-terminal will not be allocated because stdin is not a terminal.\n";

// The entries the README gives for these tools, and what the terminal test runs.
void AllowTools(config::Settings& s) {
  s.bash.allowed_commands = {"rsync", "git-upload-pack", "git-receive-pack", "tar", "stty", "cat", "printf"};
}

// A word for a POSIX shell command line.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + ShellQuote(w);
  return out;
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class SshToolsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ShellServer(5470, AllowTools); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->problem(); }
  static void Require(const char* tool) {
    ASSERT_TRUE(OnPath(tool)) << tool << " is not installed (scripts/setup.sh installs it)";
  }

  // The nurv command a tool runs, as one shell-quoted string: everything but the host comes as options
  // (the knock port and the shell as -o settings, so that the shell port is the tool's to give), and
  // the tools add the host, their own options and the remote command.
  static std::string NurvCommand(const std::string& source, bool with_port = true) {
    std::vector<std::string> words = testutil::ProgramCommand({BinPath("nurv")});
    std::vector<std::string> options{
        "-i", server_->creds_path(), "-o",      "KnockPort=" + std::to_string(server_->ports().knock),
        "-o", "Shell=bash",          "-source", source};
    if (with_port) options.insert(options.end(), {"-p", std::to_string(server_->ports().ssh)});
    words.insert(words.end(), options.begin(), options.end());
    return Joined(words);
  }

  // Runs a POSIX shell script in the scratch directory with HOME a directory of its own (no user's
  // git or rsync settings); its status, output and error.
  static NurvRun Sh(const std::string& name, const std::string& script,
                    const std::vector<std::string>& env = {}) {
    const std::string home = server_->dir() / ("home-" + name);
    (void)file::MakeDirs(home, 0700);
    std::vector<std::string> overrides{"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"};
    overrides.insert(overrides.end(), env.begin(), env.end());
    Process p({"/bin/sh", "-c", script}, server_->dir().path(), server_->dir() / (name + ".out"),
              server_->dir() / (name + ".err"), "/dev/null", overrides);
    NurvRun r;
    r.status = p.Wait(120s);
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  static std::string Dir(const std::string& name) { return server_->dir() / name; }

  static ShellServer* server_;
};

ShellServer* SshToolsE2E::server_ = nullptr;

// A small tree with a binary file, a link and a nested directory.
void MakeTree(const std::string& root) {
  ASSERT_TRUE(file::MakeDirs(root + "/sub/deeper", 0755));
  Bytes data(300'000);
  ASSERT_TRUE(crypto::RandomFill(data));
  ASSERT_TRUE(
      file::Write(root + "/blob.bin", std::string(reinterpret_cast<char*>(data.data()), data.size()), 0644));
  ASSERT_TRUE(file::Write(root + "/sub/a.txt", "line one\nline two\n", 0600));
  ASSERT_TRUE(file::Write(root + "/sub/deeper/empty", "", 0644));
  ASSERT_EQ(::symlink("sub/a.txt", (root + "/link").c_str()), 0);
}

// Whether two trees hold the same names, modes, links and bytes.
std::string TreeDiff(const std::string& a, const std::string& b) {
  const std::string script = "diff -r --no-dereference " + ShellQuote(a) + " " + ShellQuote(b) +
                             " && [ \"$(stat -c %a " + ShellQuote(a + "/sub/a.txt") +
                             ")\" = \"$(stat -c %a " + ShellQuote(b + "/sub/a.txt") + ")\" ]";
  int st = std::system(("(" + script + ") >/dev/null 2>&1").c_str());
  return st == 0 ? "" : "trees differ: " + a + " " + b;
}

TEST_F(SshToolsE2E, RsyncPushAndPull) {
  Require("rsync");
  const std::string src = Dir("rsync-src"), pushed = Dir("rsync-pushed"), pulled = Dir("rsync-pulled");
  MakeTree(src);
  const std::string e = ShellQuote(NurvCommand("127.0.47.1"));
  auto push = Sh("rsync-push", "rsync -a -e " + e + " " + ShellQuote(src + "/") + " " +
                                   ShellQuote("127.0.0.1:" + pushed + "/"));
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_EQ(TreeDiff(src, pushed), "");
  auto pull = Sh("rsync-pull", "rsync -a --rsh=" + ShellQuote(NurvCommand("127.0.47.2")) + " " +
                                   ShellQuote("127.0.0.1:" + pushed + "/") + " " + ShellQuote(pulled + "/"));
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_EQ(TreeDiff(src, pulled), "");
  EXPECT_EQ(push.err + pull.err, "");
}

TEST_F(SshToolsE2E, GitCloneFetchAndPushWithAndWithoutTheVariant) {
  Require("git");
  const std::string bare = Dir("repo.git"), work = Dir("git-work");
  ASSERT_EQ(Sh("git-init",
               "git init -q --bare " + ShellQuote(bare) + " && git init -q " + ShellQuote(work) + " && cd " +
                   ShellQuote(work) +
                   " && echo one >f && git add f && git -c user.name=t -c user.email=t@x commit -qm one" +
                   " && git push -q " + ShellQuote(bare) + " HEAD:refs/heads/main")
                .status,
            0);
  const std::string url = "ssh://127.0.0.1:" + std::to_string(server_->ports().ssh) + bare;
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> env;
  } cases[] = {
      // git asks "nurv -G" whether it takes ssh's options, and then passes -p itself.
      {"probed", "127.0.47.3", {}},
      {"variant-ssh", "127.0.47.4", {"GIT_SSH_VARIANT=ssh"}},
  };
  int commit = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("GIT_SSH_COMMAND=" + NurvCommand(c.source, false));
    const std::string clone = Dir(std::string("git-clone-") + c.name);
    const std::string id = " -c user.name=t -c user.email=t@x";
    ++commit;
    const std::string script = "set -e; git clone -q -b main " + ShellQuote(url) + " " + ShellQuote(clone) +
                               "; cd " + ShellQuote(clone) + "; test \"$(head -1 f)\" = one; echo " +
                               std::to_string(commit) + " >>f; git" + id + " commit -qam c" +
                               std::to_string(commit) +
                               "; git push -q origin main; git fetch -q origin; git status -sb | head -1";
    auto r = Sh(std::string("git-") + c.name, script, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "## main...origin/main\n") << r.err;
    auto log = Sh(std::string("git-log-") + c.name,
                  "git --git-dir=" + ShellQuote(bare) + " log -1 --format=%s main");
    EXPECT_EQ(log.out, "c" + std::to_string(commit) + "\n");
  }
}

// tar through a pipe, up and down; the second with the shell port after the host, as ssh takes it.
TEST_F(SshToolsE2E, TarPipesBothWays) {
  Require("tar");
  const std::string src = Dir("tar-src"), up = Dir("tar-up"), down = Dir("tar-down");
  MakeTree(src);
  ASSERT_TRUE(file::MakeDirs(up, 0755));
  ASSERT_TRUE(file::MakeDirs(down, 0755));
  const std::string nurv = NurvCommand("127.0.47.5");
  auto push = Sh("tar-push", "tar c -C " + ShellQuote(src) + " . | " + nurv + " 127.0.0.1 " +
                                 ShellQuote("tar x -C " + ShellQuote(up)));
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(TreeDiff(src, up), "");
  auto pull = Sh("tar-pull", NurvCommand("127.0.47.6", false) + " 127.0.0.1 -p " +
                                 std::to_string(server_->ports().ssh) + " tar c -C " +
                                 ShellQuote(ShellQuote(up)) + " . | tar x -C " + ShellQuote(down));
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(TreeDiff(src, down), "");
}

// A piped input without a command gets bash without a terminal, as sshd runs a shell for one: the output
// holds only what the commands print (no welcome, prompt or line ending changes), and the status is the
// shell's.
TEST_F(SshToolsE2E, PipedInputWithoutACommandRunsTheShellWithoutATerminal) {
  auto r = server_->RunNurv("127.0.47.7", "echo hi-from-stdin\nprintf '%s\\n' two\nexit 4\n");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "hi-from-stdin\ntwo\n");
  EXPECT_EQ(r.err, kNoTerminal);
  // -q leaves out the note.
  r = server_->RunNurv("127.0.47.8", "echo quiet\n", {"-shell", "bash", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "quiet\n");
  EXPECT_EQ(r.err, "");
  // The embedded shell gives no welcome without a terminal either.
  r = server_->RunNurv("127.0.47.10", "exit\n", {"-q"});
  EXPECT_EQ(r.out.find("Welcome"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Authentication successful"), std::string::npos) << r.out;
}

// nurv on a terminal of the test's own, as a person runs it.
class LocalTerminal {
 public:
  explicit LocalTerminal(const std::vector<std::string>& argv) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      testutil::ExecProgram(argv);
      ::_exit(127);
    }
  }
  ~LocalTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }
  // Reads what the terminal shows until it holds needle (or 30 seconds pass).
  bool ReadUntil(std::string_view needle) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (shown_.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Types text in pieces, reading what the terminal shows meanwhile so that neither side blocks.
  bool Type(std::string_view text) {
    while (!text.empty()) {
      pollfd p[1] = {{master_, POLLIN | POLLOUT, 0}};
      if (::poll(p, 1, 30000) <= 0) return false;
      if (p[0].revents & POLLIN) {
        char buf[65536];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) shown_.append(buf, static_cast<size_t>(n));
      }
      if (p[0].revents & POLLOUT) {
        const ssize_t n = ::write(master_, text.data(), std::min<size_t>(text.size(), 512));
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) text.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

// Random bytes with plenty of line feeds and carriage returns, and no "~" (an escape at a line start).
std::string TerminalBytes(size_t n) {
  Bytes data(n);
  EXPECT_TRUE(crypto::RandomFill(data));
  std::string out(reinterpret_cast<char*>(data.data()), data.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~') out[i] = 'x';
    if (i % 37 == 0) out[i] = '\n';
    if (i % 101 == 0) out[i] = '\r';
  }
  return out;
}

// Through a remote terminal in raw mode, with nurv's own output on a terminal, every byte arrives as it
// was sent, both ways: no line feed becomes CR LF on the screen, and no typed CR becomes a line feed.
TEST_F(SshToolsE2E, BytesThroughARemoteTerminalArriveUnchanged) {
  const std::string down = TerminalBytes(200'000), up = TerminalBytes(100'000);
  const std::string down_file = Dir("terminal-down.bin"), up_file = Dir("terminal-up.bin");
  ASSERT_TRUE(file::Write(down_file, down, 0600));
  const std::string begin = "<<nurv-begin-a91f>>", end = "<<nurv-end-a91f>>", ready = "<<nurv-ready-a91f>>";
  const std::string command = "stty raw -echo\nprintf %s " + ShellQuote(begin) + "\ncat " +
                              ShellQuote(down_file) + "\nprintf %s " + ShellQuote(end) + "\nprintf %s " +
                              ShellQuote(ready) + "\ncat > " + ShellQuote(up_file) + "\n";
  std::vector<std::string> argv = testutil::ProgramCommand(
      server_->NurvArgs("127.0.47.9", server_->creds_path(), {"-shell", "bash", "-t"}));
  argv.push_back(command);
  LocalTerminal nurv(argv);
  ASSERT_TRUE(nurv.started());
  ASSERT_TRUE(nurv.ReadUntil(ready)) << nurv.shown().substr(0, 400);
  const size_t from = nurv.shown().find(begin) + begin.size();
  const size_t to = nurv.shown().find(end);
  ASSERT_NE(to, std::string::npos);
  const std::string shown = nurv.shown().substr(from, to - from);
  EXPECT_EQ(shown.size(), down.size());
  EXPECT_TRUE(shown == down) << "the bytes shown differ from the file's";
  // In raw mode the end-of-file character is a byte like any other, so the remote cat never ends by
  // itself: the file's size tells when everything typed has arrived.
  ASSERT_TRUE(nurv.Type(up));
  EXPECT_TRUE(PollUntil([&] { return ReadAll(up_file).size() >= up.size(); }, 30s))
      << ReadAll(up_file).size() << " of " << up.size();
  EXPECT_TRUE(ReadAll(up_file) == up) << "the bytes typed differ from what arrived";
  ASSERT_TRUE(nurv.Type("\r~."));
  EXPECT_EQ(nurv.Wait(), 255);
}

}  // namespace
}  // namespace nurv::e2e
