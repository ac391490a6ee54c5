// Runs the real nurv-server (and the other programs) as child processes in a scratch directory, for
// the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/passwd.h"
#include "config/settings.h"
#include "net/listener.h"
#include "testutil/ports.h"
#include "testutil/programs.h"
#include "testutil/temp_dir.h"

extern char** environ;  // the test's environment, handed on to the programs it runs

namespace nurv::e2e {

inline std::string BinPath(const std::string& name) { return std::string(NURV_BIN_DIR) + "/" + name; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes whose parent is pid (zombies included), as "pid (comm)".
inline std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> kids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll("/proc/" + name + "/stat");
    // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) kids.push_back(stat.substr(0, close + 1));
  }
  return kids;
}

// Processes whose command line (its words joined by blanks) contains text, anywhere on the machine: a
// process the server left behind is no longer its descendant. Other test programs run at the same
// time, so text must hold something of this program's own (its process id, say).
inline std::vector<std::string> ProcessesWith(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadAll("/proc/" + name + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) found.push_back(name + ": " + cmd);
  }
  return found;
}

// A loopback port for a server of this test program, which no other test program gets (testutil/ports.h).
inline int FreePort() { return testutil::ReservePorts(); }

using ScratchDir = nurv::testutil::TempDir;

// The test's own environment with the "NAME=value" entries of `overrides` put in (replacing an entry of
// the same name).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The test servers' sessions run as the account that runs the tests (server as root: root itself,
// WriteTestSettings), whose home is the machine's own, with its rc files (~/.bashrc, ~/.profile) that
// any bash session would read, and which a session's files (history, exported themes) would land in.
// So a test server, run as root, gets a mount namespace of its own in which that home is an empty
// directory of its working directory (a bind mount): sessions see the account and home they would
// (same name, path and rights; nothing in the server changes), but nothing of the machine's. Where the
// kernel refuses a namespace (a container without the right) the server runs without it, and says so.
// A test reads a session's home files with ServerPath, which works either way. The same namespace
// gives the server empty login records (utmp, wtmp) of its working directory in place of the
// machine's, which test servers would otherwise read through and grow with every run; a test reads
// them with ServerPath(_PATH_UTMP) too.
inline constexpr const char* kIsolatedHomeDir = "account-home";

inline passwd::Account TestAccount();

// Whether argv starts a server of this build (directly, or through a wrapper such as prlimit).
inline bool StartsServer(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), BinPath("nurv-server")) != argv.end();
}

inline bool IsUnder(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir.back() == '/' ? dir : dir + "/");
}

// In the child before exec: the account's home (as root) replaced by cwd/account-home for this process
// and all it starts, and the login records by cwd/utmp and cwd/wtmp. Async-signal-safe calls only,
// apart from the strings made before fork.
inline void IsolateHome(const std::string& home, const std::string& replacement, const std::string& utmp,
                        const std::string& wtmp) {
  if (::mkdir(replacement.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(replacement.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    constexpr char kWarning[] = "test harness: the account's home is not isolated (no mount namespace)\n";
    (void)!::write(2, kWarning, sizeof kWarning - 1);
    return;
  }
  const std::pair<const char*, const char*> records[] = {{_PATH_UTMP, utmp.c_str()}, {_PATH_WTMP, wtmp.c_str()}};
  for (const auto& [system, own] : records) {
    if (::access(system, F_OK) != 0) continue;  // none on this machine: nothing to hide
    int fd = ::open(own, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd >= 0) ::close(fd);
    (void)::mount(own, system, nullptr, MS_BIND, nullptr);
  }
}

// A child process with its standard output and error in files; standard input from a file, a FIFO or
// /dev/null (never a terminal). `env_overrides` ("NAME=value") change the environment it inherits.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& cwd, const std::string& out_path,
          const std::string& err_path, const std::string& stdin_path = "/dev/null",
          const std::vector<std::string>& env_overrides = {})
      : out_path_(out_path), err_path_(err_path) {
    std::vector<std::string> env = EnvironmentWith(env_overrides);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A server's home isolation, decided before fork; never over a home that holds the test's own
    // files (the working directory or the programs), which the mount would hide.
    std::string home, replacement, utmp, wtmp;
    if (::geteuid() == 0 && StartsServer(argv)) {
      const passwd::Account self = TestAccount();
      std::error_code ec;
      const std::string dir = std::filesystem::weakly_canonical(cwd, ec).string();
      if (!self.home.empty() && self.home != "/" && self.home.front() == '/' && !dir.empty() &&
          !IsUnder(dir, self.home) && !IsUnder(NURV_BIN_DIR, self.home) && std::filesystem::is_directory(self.home)) {
        home = self.home;
        replacement = file::Join(dir, kIsolatedHomeDir);
        utmp = file::Join(dir, "utmp");
        wtmp = file::Join(dir, "wtmp");
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      int in = ::open(stdin_path.c_str(), O_RDONLY);
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (int fd : {in, out, err})
        if (fd > 2) ::close(fd);
      if (!home.empty()) IsolateHome(home, replacement, utmp, wtmp);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      testutil::ExecProgram(std::move(argv), envp.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return ReadAll(out_path_); }
  std::string Err() const { return ReadAll(err_path_); }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits until `text` shows up in standard error (or the process ends); true when it did.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      if (Poll()) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the exit; the exit status, or -1 on timeout (-signal for a signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!Poll()) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  // A path as this process sees it (in its mount namespace: a server's home is its own), while it runs.
  std::string ServerPath(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }

 private:
  bool Poll() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return exited_;
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// A settings file for a test server: loopback ports, generous knock limits, short replay window.
struct TestPorts {
  int knock = 0;
  int ssh = 0;
};

// The account running the tests, which the users of WriteTestSettings run as, and its home.
inline passwd::Account TestAccount() {
  auto self = passwd::LookupAccount(::getuid());
  return self ? *self : passwd::Account{};
}

// The user indexes that WriteTestSettings maps to the account running the tests.
inline constexpr int kTestUserIndexes = 40;

inline TestPorts WriteTestSettings(const std::string& path, int idle_minutes = 15,
                                   void (*tweak)(config::Settings&) = nullptr) {
  TestPorts p{FreePort(), FreePort()};
  config::Settings s = config::generateDefaults();
  s.server.knock_port = "127.0.0.1:" + std::to_string(p.knock);
  s.server.ssh_port = "127.0.0.1:" + std::to_string(p.ssh);
  s.server.idle_timeout_minutes = idle_minutes;
  s.rate_limiting.knock_max_attempts_per_minute = 1000;
  s.timeouts.knock_authorization_window_seconds = 1;
  // The users of these tests run as the account that runs them, as the server's own account did
  // before accounts were mapped; the account tests map users of their own.
  if (auto self = passwd::LookupAccount(::getuid()))
    for (int index = 1; index <= kTestUserIndexes; ++index) s.auth.accounts.emplace_back(std::to_string(index), self->name);
  if (tweak) tweak(s);
  (void)file::MakeDirs(file::Dir(path), 0700);
  (void)s.Save(path);
  return p;
}

// A server's start that failed because one of its ports was taken after the test reserved it (by a
// program that does not honour the reservations) and before the server bound it.
inline bool LostItsPort(Process& server) {
  return server.Wait(std::chrono::milliseconds(0)) != -1 &&
         server.Err().find("address already in use") != std::string::npos;
}

// Starts a server with `start` and waits until it listens ("SSH server listening on"). A start that lost
// a port (LostItsPort) is made again, up to four more times, after `new_ports` has written its settings
// with other ports, so that a busy machine never fails a test for it. The last start is returned whether
// or not it listens; `*listening` says which.
inline std::unique_ptr<Process> StartListening(const std::function<std::unique_ptr<Process>()>& start,
                                               const std::function<void()>& new_ports, bool* listening,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::unique_ptr<Process> server;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) new_ports();
    server = start();
    *listening = server->WaitForErr("SSH server listening on", timeout);
    if (*listening || !LostItsPort(*server)) break;
  }
  return server;
}

// The same for a server whose settings WriteTestSettings wrote to `settings_path` (with `tweak`): each
// new start gets fresh ports, and `*ports` the ones it listens on.
inline std::unique_ptr<Process> StartListening(const std::function<std::unique_ptr<Process>()>& start,
                                               const std::string& settings_path, TestPorts* ports,
                                               bool* listening, void (*tweak)(config::Settings&) = nullptr,
                                               int idle_minutes = 15) {
  return StartListening(
      start, [&] { *ports = WriteTestSettings(settings_path, idle_minutes, tweak); }, listening);
}

}  // namespace nurv::e2e
