// Sessions as local accounts, end to end, on a server run as root: throw-away accounts made with
// useradd (and removed with userdel afterwards), each user index mapped to one of them, to root by name,
// or left to the default account. Skipped when the tests do not run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/passwd.h"
#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

using namespace std::chrono_literals;

// Runs a system tool quietly; its exit status.
int Tool(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str());
}

// A local account for the length of the test suite: made with a home of its own under /tmp and a
// password no one can use ("*", which is not a lock), removed with its home at the end.
class ThrowAwayAccount {
 public:
  explicit ThrowAwayAccount(const std::string& tag) {
    name_ = "nurvt" + std::to_string(::getpid() % 100000) + tag;
    home_ = "/tmp/" + name_ + "-home";
    made_ = Tool({"useradd", "-m", "-d", home_, "-s", "/bin/bash", name_}) == 0 &&
            Tool({"usermod", "-p", "*", name_}) == 0;
  }
  ~ThrowAwayAccount() { Remove(); }
  void Remove() {
    if (made_) (void)Tool({"userdel", "-r", "-f", name_});
    made_ = false;
  }
  bool ok() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }

 private:
  std::string name_, home_;
  bool made_ = false;
};

// The PAM service file, installed for these tests when the system has none (and removed again).
class PamServiceFile {
 public:
  PamServiceFile() {
    int fd = ::open(kPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;  // there is one already: the system's own, or another test's
    ::close(fd);
    std::ifstream in(std::string(NURV_SOURCE_DIR) + "/dist/pam/nurv");
    std::ofstream out(kPath);
    out << in.rdbuf();
    installed_ = true;
  }
  ~PamServiceFile() {
    if (installed_) ::unlink(kPath);
  }

 private:
  static constexpr const char* kPath = "/etc/pam.d/nurv";
  bool installed_ = false;
};

// The login records' file, made for these tests when the system has none (a container that was never
// booted, where nothing made it). It stays: the suite's test programs run at the same time, and one
// that ended must not take the file from under another; an empty utmp is what a booted system has.
inline void MakeUtmpFile() {
  int fd = ::open(_PATH_UTMP, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd >= 0) ::close(fd);
}

// The user indexes of these tests and what they run as.
enum Index : int {
  kMapped = 7,     // auth.accounts: the first throw-away account
  kDefaulted = 8,  // no entry: auth.default_account, the second one
  kRootByName = 9,
  kLocked = 10,
  kExpired = 11,
  kRemoved = 12,  // mapped to an account that goes away while the server runs
};

std::map<int, std::string>& Mapping() {
  static std::map<int, std::string> m;
  return m;
}
std::string& DefaultAccount() {
  static std::string d;
  return d;
}
// A directory of this suite at the front of wuzo.trusted_path, holding the allowed program nurvprobe.
std::string TrustedDir() { return "/tmp/nurvt" + std::to_string(::getpid()) + "-trusted"; }

class AccountsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    pam_ = new PamServiceFile();
    MakeUtmpFile();
    for (const char* tag : {"a", "b", "l", "e", "r"}) accounts_[tag] = new ThrowAwayAccount(tag);
    for (auto& [tag, a] : accounts_)
      if (!a->ok()) return;
    (void)Tool({"usermod", "-L", accounts_["l"]->name()});
    (void)Tool({"usermod", "-e", "1", accounts_["e"]->name()});
    Mapping() = {{kMapped, accounts_["a"]->name()},   {kRootByName, "root"},
                 {kLocked, accounts_["l"]->name()},   {kExpired, accounts_["e"]->name()},
                 {kRemoved, accounts_["r"]->name()}};
    DefaultAccount() = accounts_["b"]->name();
    (void)file::MakeDirs(TrustedDir(), 0755);
    (void)::chmod(TrustedDir().c_str(), 0755);
    (void)file::Write(TrustedDir() + "/nurvprobe", "#!/bin/sh\necho probe-as-$(id -un)\n", 0755);
    server_ = new ShellServer(5420, [](config::Settings& s) {
      // Only these tests' own entries: every other index runs as the default account.
      s.auth.accounts.clear();
      for (const auto& [index, name] : Mapping()) s.auth.accounts.emplace_back(std::to_string(index), name);
      s.auth.default_account = DefaultAccount();
      s.bash.allowed_commands = {"*"};
      for (const char* c : {"id", "stat", "tty", "sleep", "env", "nurvprobe"}) s.wuzo.allowed_commands.push_back(c);
      s.wuzo.trusted_path = TrustedDir() + ":/usr/local/bin:/usr/bin:/bin";
    });
    if (server_->ok()) accounts_["r"]->Remove();  // gone after the settings were checked
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    for (auto& [tag, a] : accounts_) delete a;
    accounts_.clear();
    delete pam_;
    pam_ = nullptr;
    ::unlink((TrustedDir() + "/nurvprobe").c_str());
    ::rmdir(TrustedDir().c_str());
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sessions take on accounts only on a server run as root";
    for (auto& [tag, a] : accounts_) ASSERT_TRUE(a->ok() || tag == "r") << "useradd failed for " << tag;
    ASSERT_TRUE(server_ && server_->ok()) << (server_ ? server_->problem() : "no server");
  }

  static const ThrowAwayAccount& Account(const char* tag) { return *accounts_[tag]; }

  // nurv for user `index` from `source`, running `command` in `shell` without a terminal.
  static NurvRun Command(int index, const std::string& source, const std::string& shell,
                         const std::vector<std::string>& command) {
    const std::string creds = Creds(index);
    std::vector<std::string> argv = server_->NurvArgs(source, creds, {"-shell", shell, "-q"});
    argv.insert(argv.end(), command.begin(), command.end());
    const std::string tag = "cmd-" + source;
    Process p(argv, server_->dir().path(), server_->dir() / (tag + ".out"), server_->dir() / (tag + ".err"),
              "/dev/null");
    NurvRun r;
    r.status = p.Wait(30s);
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  static std::string Creds(int index) {
    static std::map<int, std::string> made;
    auto& path = made[index];
    if (path.empty()) path = server_->CredsFor(index);
    return path;
  }

  static std::string Source() { return "127.0.54." + std::to_string(++sources_); }

  static inline ShellServer* server_ = nullptr;

  // The login records as the server sees them (its own, where the harness gave it a mount namespace).
  // The path is resolved here first: /var/run is a link to /run, which through /proc/PID/root would
  // lead back to this process's view.
  static std::string ServerUtmp() {
    std::error_code ec;
    auto real = std::filesystem::canonical(_PATH_UTMP, ec);
    return server_->server().ServerPath(ec ? std::string(_PATH_UTMP) : real.string());
  }
  static inline std::map<std::string, ThrowAwayAccount*> accounts_;
  static inline PamServiceFile* pam_ = nullptr;
  static inline int sources_ = 0;
};

// Whoever the user is, both shells and every program they start run as the account: its user, groups,
// login variables and home.
TEST_F(AccountsE2E, EachUserRunsAsItsAccountInBothShells) {
  const passwd::Account root = *passwd::LookupAccount("root");
  struct Case {
    int index;
    std::string account;
    std::string home;
  };
  const std::vector<Case> cases = {
      {kMapped, Account("a").name(), Account("a").home()},
      {kDefaulted, Account("b").name(), Account("b").home()},
      {kRootByName, "root", root.home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string expect_env = c.home + ":" + c.account + ":" + c.account + ":";
    const std::string source = Source();
    auto bash = Command(c.index, source, "bash", {"id -un; id -gn; echo $HOME:$USER:$LOGNAME:$SHELL; pwd"});
    EXPECT_EQ(bash.status, 0) << bash.err;
    EXPECT_EQ(bash.out.substr(0, bash.out.find('\n')), c.account) << bash.out;
    EXPECT_NE(bash.out.find(expect_env), std::string::npos) << bash.out;
    EXPECT_NE(bash.out.find("\n" + c.home + "\n"), std::string::npos) << "starts in the home: " << bash.out;
    auto record = server_->WaitForAudit("SESSION_START", source);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("account", ""), c.account) << record->dump();

    auto wuzo = Command(c.index, Source(), "wuzo", {"id", "-un"});
    EXPECT_EQ(wuzo.status, 0) << wuzo.err;
    EXPECT_EQ(wuzo.out, c.account + "\n") << wuzo.err;
    auto env = Command(c.index, Source(), "wuzo", {"env"});
    EXPECT_NE(env.out.find("\nLOGNAME=" + c.account + "\n"), std::string::npos) << env.out;
    EXPECT_NE(env.out.find("\nHOME=" + c.home + "\n"), std::string::npos) << env.out;
    auto pwd = Command(c.index, Source(), "wuzo", {"pwd"});
    EXPECT_EQ(pwd.out, c.home + "\n") << pwd.err;
  }
}

// For a user that is not root, the server's secrets are out of reach whichever way they are asked for.
TEST_F(AccountsE2E, TheServersFilesAreOutOfReachOfAnAccount) {
  const std::string state = server_->dir() / "state";
  struct Case {
    const char* shell;
    std::vector<std::string> command;
    const char* expect;  // in the output (standard output and error together)
  };
  const std::vector<Case> cases = {
      {"wuzo", {"cat", state + "/.bootstrap_0005420/share_1.json"}, "Permission denied"},
      {"wuzo", {"cd", state}, "permission denied"},
      {"wuzo", {"find", state, "-maxdepth", "1"}, "Permission denied"},
      // An allowed program that starts others runs them as the account too.
      {"wuzo", {"find", "/", "-maxdepth", "0", "-exec", "sh", "-c", "id", "{}", "+"}, ""},
      {"wuzo", {"tar", "cf", "/dev/null", "--checkpoint=1", "--checkpoint-action=exec=id", "/etc/hostname"}, ""},
      {"bash", {"cat " + state + "/*/* 2>&1; ls " + state + " 2>&1"}, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + std::string(" in ") + c.shell);
    auto r = Command(kMapped, Source(), c.shell, c.command);
    const std::string all = r.out + r.err;
    if (*c.expect != '\0') {
      EXPECT_NE(all.find(c.expect), std::string::npos) << all;
    } else {
      const passwd::Account a = *passwd::LookupAccount(Account("a").name());
      EXPECT_TRUE(r.out.starts_with("uid=" + std::to_string(a.uid) + "(" + a.name + ")")) << all;
    }
    EXPECT_EQ(all.find("mnemonic"), std::string::npos) << all;
  }
}

// The embedded shell finds allowed programs on wuzo.trusted_path, and runs them as the account.
TEST_F(AccountsE2E, AllowedProgramsComeFromTheTrustedPathOfTheSettings) {
  auto r = Command(kMapped, Source(), "wuzo", {"nurvprobe"});
  EXPECT_EQ(r.out, "probe-as-" + Account("a").name() + "\n") << r.err;
  // Not a file of that name anywhere else, the session's PATH included.
  const std::string home_probe = Account("a").home() + "/nurvprobe";
  ASSERT_TRUE(file::Write(home_probe, "#!/bin/sh\necho planted\n", 0755));
  r = Command(kMapped, Source(), "wuzo", {home_probe});
  EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("not allowed"), std::string::npos) << r.out << r.err;
  ::unlink(home_probe.c_str());
}

// The embedded shell's own file work, typed at its prompt: completion, history and theme export.
TEST_F(AccountsE2E, TheEmbeddedShellsOwnFileWorkHasTheAccountsRights) {
  const std::string source = Source();
  InputPipe in(server_->dir() / "accounts-wuzo.fifo");
  auto nurv = server_->StartNurv(source, in.path(), {"-shell", "wuzo", "-t"}, Creds(kMapped));
  auto shows = [&](const std::string& text, size_t from) {
    return PollUntil([&] { return nurv->Out().find(text, from) != std::string::npos; }, 20s);
  };
  ASSERT_TRUE(shows("You are now in the embedded WUZO shell.", 0)) << nurv->Out() << nurv->Err();
  // Completion lists nothing of a directory the account may not read.
  const std::string state = (server_->dir() / "state");
  size_t mark = nurv->Out().size();
  ASSERT_TRUE(in.Write("cat " + state + "/.boot\t"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(nurv->Out().find(".bootstrap_", mark), std::string::npos) << nurv->Out().substr(mark);
  ASSERT_TRUE(in.Write("\x03"));
  mark = nurv->Out().size();
  ASSERT_TRUE(in.Write("theme export\r"));
  ASSERT_TRUE(shows("Theme exported to " + Account("a").home() + "/.wuzo_theme.json", mark)) << nurv->Out();
  in.Write("exit\r");
  EXPECT_EQ(nurv->Wait(20s), 0);

  const passwd::Account a = *passwd::LookupAccount(Account("a").name());
  struct stat st {};
  ASSERT_EQ(::stat((Account("a").home() + "/.wuzo_history").c_str(), &st), 0) << "history in the home";
  EXPECT_EQ(st.st_uid, a.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(ReadAll(Account("a").home() + "/.wuzo_history").find("theme export"), std::string::npos);
  ASSERT_EQ(::stat((Account("a").home() + "/.wuzo_theme.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a.uid);
  EXPECT_FALSE(file::Exists(server_->dir() / "history")) << "nothing of the session in the server's directory";
}

// The terminal is the account's for the session (group tty, 0620) and the login is in utmp while it
// lasts.
TEST_F(AccountsE2E, TerminalAndLoginRecordBelongToTheSession) {
  const std::string source = Source();
  InputPipe in(server_->dir() / "accounts-bash.fifo");
  auto nurv = server_->StartNurv(source, in.path(), {"-shell", "bash", "-t"}, Creds(kMapped));
  // The session's rc file (in a directory the account can reach) set the prompt's host variable.
  ASSERT_TRUE(in.Write("echo short=$SHORT_HOST; stat -c 'owner=%U:%G:%a' $(tty); echo tty=$(tty)\r"));
  ASSERT_TRUE(PollUntil([&] { return nurv->Out().find("tty=/dev/") != std::string::npos; }, 20s))
      << nurv->Out();
  const std::string out = nurv->Out();
  EXPECT_NE(out.find("owner=" + Account("a").name() + ":tty:620"), std::string::npos) << out;
  EXPECT_EQ(out.find("short=\r"), std::string::npos) << "the rc file was not read: " << out;
  EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;
  const size_t at = out.find("tty=/dev/") + 4;
  const std::string tty = out.substr(at, out.find_first_of("\r\n", at) - at);
  // who's view: a USER_PROCESS entry of the account on that terminal.
  auto logged_in = [&] {
    bool found = false;
    ::utmpxname(ServerUtmp().c_str());
    ::setutxent();
    while (struct utmpx* u = ::getutxent()) {
      if (u->ut_type == USER_PROCESS && std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)) ==
                                            Account("a").name() &&
          "/dev/" + std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line)) == tty)
        found = true;
    }
    ::endutxent();
    return found;
  };
  // The record is written beside the session's start, not before it: it may come a moment after.
  EXPECT_TRUE(PollUntil(logged_in, 10s)) << "no utmp record for " << tty;
  ASSERT_TRUE(in.Write("exit\r"));
  EXPECT_EQ(nurv->Wait(20s), 0);
  EXPECT_TRUE(PollUntil([&] { return !logged_in(); }, 10s)) << "the login record outlived the session";
  // Given back: the terminal is gone, or no longer the account's.
  struct stat st {};
  if (::stat(tty.c_str(), &st) == 0) {
    EXPECT_NE(st.st_uid, passwd::LookupAccount(Account("a").name())->uid) << tty;
  } else {
    EXPECT_EQ(errno, ENOENT);
  }
}

// Login records are kept for terminal sessions only, as other remote-shell servers keep them: a
// command leaves none, and the embedded shell's terminal sessions, which have no terminal device of
// their own, take their line of the server's again, so utmp does not grow with every session.
TEST_F(AccountsE2E, LoginRecordsAreForTerminalSessionsAndTheirSlotsAreUsedAgain) {
  const std::string prefix = "nurv/" + std::to_string(server_->server().pid()) + ".";
  // Every utmp line of this server, whatever the entry's state, and those logged in now.
  auto lines = [&](bool live_only) {
    std::set<std::string> out;
    ::utmpxname(ServerUtmp().c_str());
    ::setutxent();
    while (struct utmpx* u = ::getutxent()) {
      std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
      if (line.starts_with(prefix) && (!live_only || u->ut_type == USER_PROCESS)) out.insert(line);
    }
    ::endutxent();
    return out;
  };
  const std::set<std::string> before = lines(false);
  auto cmd = Command(kMapped, Source(), "wuzo", {"id", "-un"});
  EXPECT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(lines(false), before) << "a command wrote a login record";

  std::string first_line;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    InputPipe in(server_->dir() / ("accounts-wuzo-utmp-" + std::to_string(round) + ".fifo"));
    auto nurv = server_->StartNurv(Source(), in.path(), {"-shell", "wuzo", "-t"}, Creds(kMapped));
    ASSERT_TRUE(PollUntil([&] { return !lines(true).empty(); }, 20s)) << nurv->Out();
    const std::set<std::string> live = lines(true);
    ASSERT_EQ(live.size(), 1u);
    if (round == 0) first_line = *live.begin();
    EXPECT_EQ(*live.begin(), first_line) << "a new slot for each session";
    ASSERT_TRUE(in.Write("exit\r"));
    EXPECT_EQ(nurv->Wait(20s), 0);
    EXPECT_TRUE(PollUntil([&] { return lines(true).empty(); }, 10s)) << "the login record outlived the session";
  }
}

// Accounts that may not log in are refused before a shell starts, with the reason in the audit log
// and the client told.
TEST_F(AccountsE2E, AccountsThatMayNotLogInAreRefused) {
  struct Case {
    int index;
    const char* reason;
  };
  for (const Case& c : {Case{kLocked, "account_locked"}, Case{kExpired, "account_expired"},
                        Case{kRemoved, "account_missing"}}) {
    SCOPED_TRACE(c.reason);
    const std::string source = Source();
    auto r = Command(c.index, source, "bash", {"id"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "") << "nothing ran";
    EXPECT_NE(r.err.find("refused the account of this user (" + std::string(c.reason) + ")"), std::string::npos)
        << r.err;
    auto auth = server_->WaitForAudit("AUTH", source, [&](const json::Doc& f) {
      return f.value("success", "") == "false" && f.value("reason", "") == c.reason;
    });
    EXPECT_TRUE(auth) << "no AUTH record with reason " << c.reason;
    EXPECT_FALSE(server_->WaitForAudit("SESSION_START", source, nullptr, 200ms));
  }
}

}  // namespace
}  // namespace nurv::e2e
