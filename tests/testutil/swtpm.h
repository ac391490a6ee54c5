// A TPM 2.0 simulator (swtpm) for the tests that need a TPM: started by the test in a state directory
// of its own, on a Unix-domain socket or a free loopback port, and always stopped by the test (the
// destructor, also when the test fails; and the kernel, should the test process die first).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/ports.h"

extern char** environ;

namespace nurv::testutil {

// The full path of a program found on PATH, or empty text.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs argv with extra "NAME=value" environment entries, output and errors to out_path; the exit
// status, or -1 when it could not run or ended by a signal.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                      const std::string& out_path) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Swtpm {
 public:
  enum class Transport { kUnixSocket, kTcp };

  static std::string Program() { return FindProgram("swtpm"); }
  static constexpr const char* kMissing =
      "swtpm is not installed (Debian package swtpm; scripts/setup.sh installs it): TPM test skipped";

  // The state lives in state_dir (created when missing) and survives Stop, so Start again brings back
  // the same TPM; another directory is another TPM. tpm2 false gives a TPM 1.2.
  explicit Swtpm(std::string state_dir, Transport transport = Transport::kUnixSocket, bool tpm2 = true)
      : dir_(std::move(state_dir)), transport_(transport), tpm2_(tpm2) {}
  ~Swtpm() { Stop(); }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // Starts it and waits until it accepts connections; false (with Error()) when it does not.
  bool Start() {
    Stop();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::string prog = Program();
    if (prog.empty()) return fail(kMissing);
    std::vector<std::string> argv = {prog,         "socket",
                                     "--tpmstate", "dir=" + dir_,
                                     "--flags",    "not-need-init,startup-clear",
                                     "--log",      "file=" + dir_ + "/swtpm.log"};
    if (tpm2_) argv.push_back("--tpm2");
    if (transport_ == Transport::kUnixSocket) {
      device_ = dir_ + "/sock";
      std::filesystem::remove(device_, ec);
      argv.insert(argv.end(), {"--server", "type=unixio,path=" + device_, "--ctrl",
                               "type=unixio,path=" + device_ + ".ctrl"});
    } else {
      if (port_ == 0) port_ = freePortPair();
      if (port_ == 0) return fail("no free pair of loopback ports for swtpm");
      device_ = "127.0.0.1:" + std::to_string(port_);
      argv.insert(argv.end(), {"--server", "type=tcp,port=" + std::to_string(port_), "--ctrl",
                               "type=tcp,port=" + std::to_string(port_ + 1)});
    }
    pid_ = ::fork();
    if (pid_ < 0) return fail("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (reachable()) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("swtpm exited at start: " + readLog());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return fail("swtpm did not start listening: " + readLog());
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  // The value for the "device_path" setting.
  const std::string& DevicePath() const { return device_; }
  // The TPM2TOOLS_TCTI value for tpm2-tools.
  std::string ToolsTcti() const {
    if (transport_ == Transport::kUnixSocket) return "swtpm:path=" + device_;
    return "swtpm:host=127.0.0.1,port=" + std::to_string(port_);
  }
  const std::string& Error() const { return error_; }

 private:
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  std::string readLog() const {
    std::ifstream in(dir_ + "/swtpm.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool reachable() const {
    int fd = -1;
    int rc = -1;
    if (transport_ == Transport::kUnixSocket) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, device_.c_str(), sizeof a.sun_path - 1);
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (fd >= 0) ::close(fd);
    return rc == 0;
  }
  // A port p with p + 1 free as well (swtpm's control channel), both on the loopback address.
  static int freePortPair() { return ReservePorts(2); }

  std::string dir_;
  Transport transport_;
  bool tpm2_;
  int port_ = 0;
  std::string device_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace nurv::testutil
