// A running nurv-server with a user's credential file, and the nurv client run against it, for the
// end-to-end tests of whole shell sessions.
//
// The server runs with HOME set to an empty scratch directory (so that bash sources no ~/.bashrc of the
// machine, whose start-up commands could swallow the typed input) and TMPDIR set to a scratch directory
// of its own (where bash's rc files go).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "e2e/server_process.h"

namespace nurv::e2e {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `timeout` has passed; its last answer.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A FIFO for a child's standard input that the test writes into as the session goes on. The test holds
// it open for reading and writing, so the child's open never blocks and it sees the end of its input
// only when Close() is called.
class InputPipe {
 public:
  explicit InputPipe(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~InputPipe() {
    Close();
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  bool Write(std::string_view text) {
    return fd_ >= 0 && file::WriteAll(fd_, text, "write " + path_).has_value();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct NurvRun {
  int status = -1;
  std::string out;  // nurv's standard output: the session's stream, verbatim
  std::string err;
};

class ShellServer {
 public:
  static constexpr int kUserIndex = 7;

  // Writes the settings (tweak may change them), starts the server with a fresh identity of `index`
  // and writes the credential file of user 7 with nurv-keys. ok() tells whether all of it worked;
  // problem() says what did not.
  explicit ShellServer(int64_t index, void (*tweak)(config::Settings&) = nullptr,
                       const std::vector<std::string>& server_options = {}) {
    index_ = index;
    (void)file::MakeDirs(dir_ / "home", 0700);
    (void)file::MakeDirs(dir_ / "tmp", 0700);
    ports_ = WriteTestSettings(dir_ / "etc/settings.json", 15, tweak);
    std::vector<std::string> argv{BinPath("nurv-server"),
                                  "-index",
                                  std::to_string(index),
                                  "-config",
                                  dir_ / "etc/settings.json",
                                  "-config-dir",
                                  dir_ / "state",
                                  "-secret",
                                  "shell session e2e secret",
                                  "-passphrase",
                                  "pp"};
    argv.insert(argv.end(), server_options.begin(), server_options.end());
    bool listening = false;
    server_ = StartListening(
        [&] {
          return std::make_unique<Process>(
              argv, dir_.path(), dir_ / "server.out", dir_ / "server.err", "/dev/null",
              std::vector<std::string>{"HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp")});
        },
        dir_ / "etc/settings.json", &ports_, &listening, tweak);
    if (!listening) {
      problem_ = "server did not start:\n" + server_->Err();
      return;
    }
    Process keys({BinPath("nurv-keys"), "-config-dir", dir_ / "state", "-index", std::to_string(index),
                  "-user", std::to_string(kUserIndex), "-out", creds_path()},
                 dir_.path(), dir_ / "keys.out", dir_ / "keys.err");
    if (keys.Wait() != 0) {
      problem_ = "nurv-keys failed:\n" + keys.Err();
      return;
    }
    auto creds = json::Parse(ReadAll(creds_path()));
    if (!creds || !creds->contains("username")) {
      problem_ = "unreadable credential file";
      return;
    }
    username_ = (*creds)["username"].get<std::string>();
  }

  // Writes a credential file for another user index (next to the first) and returns its path; empty
  // when nurv-keys failed.
  std::string CredsFor(int user_index) const {
    const std::string path = dir_ / ("creds-" + std::to_string(user_index) + ".json");
    Process keys({BinPath("nurv-keys"), "-config-dir", dir_ / "state", "-index", std::to_string(index_),
                  "-user", std::to_string(user_index), "-out", path},
                 dir_.path(), dir_ / "keys.out", dir_ / "keys.err");
    return keys.Wait() == 0 ? path : std::string();
  }

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const ScratchDir& dir() const { return dir_; }
  Process& server() { return *server_; }
  const std::string& username() const { return username_; }
  std::string creds_path() const { return dir_ / "creds.json"; }
  const TestPorts& ports() const { return ports_; }
  std::string audit_dir() const { return dir_ / "log/nurv"; }
  std::string tmp_dir() const { return dir_ / "tmp"; }
  // The client program that StartNurv and RunNurv run (this build's nurv unless changed).
  void UseClient(std::string path) { client_ = std::move(path); }

  // nurv's command line for a session from the loopback address `source` with the given credential
  // file and extra options (before the host).
  std::vector<std::string> NurvArgs(const std::string& source, const std::string& creds,
                                    const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {client_,
                                  "-creds",
                                  creds,
                                  "-knock-port",
                                  std::to_string(ports_.knock),
                                  "-port",
                                  std::to_string(ports_.ssh),
                                  "-source",
                                  source};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("127.0.0.1");
    return a;
  }

  // Starts nurv with its standard input from stdin_path (a file or an InputPipe).
  std::unique_ptr<Process> StartNurv(const std::string& source, const std::string& stdin_path,
                                     const std::vector<std::string>& extra = {"-shell", "bash"},
                                     const std::string& creds = "") {
    std::string tag = "nurv-" + source + "-" + std::to_string(++runs_);
    return std::make_unique<Process>(NurvArgs(source, creds.empty() ? creds_path() : creds, extra),
                                     dir_.path(), dir_ / (tag + ".out"), dir_ / (tag + ".err"), stdin_path);
  }

  // Runs nurv to its end with `input` as its standard input (a regular file).
  NurvRun RunNurv(const std::string& source, const std::string& input,
                  const std::vector<std::string>& extra = {"-shell", "bash"}, const std::string& creds = "") {
    std::string in_path = dir_ / ("stdin-" + std::to_string(runs_ + 1));
    (void)file::Write(in_path, input, 0600);
    auto p = StartNurv(source, in_path, extra, creds);
    NurvRun r;
    r.status = p->Wait(std::chrono::seconds(30));
    r.out = p->Out();
    r.err = p->Err();
    return r;
  }

  // The audit log's records, parsed (lines that do not parse are left out).
  std::vector<json::Doc> AuditRecords() const {
    std::vector<json::Doc> records;
    std::string text = ReadAll(audit_dir() + "/audit.log");
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) break;  // a line still being written
      if (auto r = json::Parse(std::string_view(text).substr(b, e - b)); r && r->is_object())
        records.push_back(*r);
    }
    return records;
  }

  // Waits for the first record of `event_type` from `ip` (whose fields also satisfy `extra`, when set).
  std::optional<json::Doc> WaitForAudit(const std::string& event_type, const std::string& ip,
                                        const std::function<bool(const json::Doc& fields)>& extra = nullptr,
                                        std::chrono::milliseconds timeout = 20s) const {
    std::optional<json::Doc> found;
    PollUntil(
        [&] {
          for (const auto& r : AuditRecords()) {
            const auto& entry = r.value("entry", json::Doc::object());
            const auto& fields = entry.value("fields", json::Doc::object());
            if (entry.value("event_type", "") == event_type && fields.value("ip", "") == ip &&
                (!extra || extra(fields))) {
              found = fields;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Files in the server's temporary directory whose names begin with the bash rc file prefix.
  std::vector<std::string> RcFiles() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_dir(), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(config::generateDefaults().bash.temp_rcfile_prefix)) found.push_back(name);
    }
    return found;
  }

  // nurv-audit's exit status for the server's audit directory; its output in `out`.
  int VerifyAudit(std::string* out = nullptr) const {
    Process p({BinPath("nurv-audit"), audit_dir()}, dir_.path(), dir_ / "audit-verify.out",
              dir_ / "audit-verify.err");
    int status = p.Wait(std::chrono::seconds(30));
    if (out) *out = p.Out() + p.Err();
    return status;
  }

 private:
  ScratchDir dir_;
  TestPorts ports_;
  std::unique_ptr<Process> server_;
  std::string username_;
  std::string problem_;
  int64_t index_ = 0;
  std::string client_ = BinPath("nurv");
  int runs_ = 0;
};

}  // namespace nurv::e2e
