// Whole embedded-shell sessions fed from the input: the line editor, the dispatcher, the built-ins and
// the "@" commands, the expansions and the external-command checks. No program may run: the allow-list
// names none that exists.
//
// Checks: the session ends when the input does (no hang), and the server's working directory and
// environment are the same afterwards.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "config/catalogues.h"
#include "config/settings.h"
#include "fuzz_util.h"
#include "shell/wuzo/dispatch.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::fuzz {
namespace {

// The input as the client's reads, each as long as the byte before it says, then the end of stream.
class InputStream : public channel::StreamSession {
 public:
  explicit InputStream(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return Fail("session closed", ErrorKind::kClosed);
    if (in_.empty()) return Fail("EOF", ErrorKind::kEndOfStream);
    size_t want = 1 + in_[0] % 64;
    in_ = in_.subspan(1);
    size_t n = std::min({want, in_.size(), buf.size()});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (closed_) return Fail("session closed", ErrorKind::kClosed);
    written_ += data.size();
    return data.size();
  }
  void SetReadDeadline(net::Clock::time_point) override {}
  void Close() override { closed_ = true; }
  std::string ProtocolMode() const override { return "NURV/2.0-PQ-HYBRID"; }
  // Nothing here can keep bytes back: the writes that should never wait do wait.
  Result<size_t> WriteNow(std::span<const uint8_t> data) override { return Write(data); }
  Status FlushNow() override { return Ok(); }
  std::optional<net::Clock::time_point> WriteBacklog() const override { return std::nullopt; }
  Status WriteControlNow(channel::ControlType type, std::span<const uint8_t> body) override {
    return WriteControl(type, body);
  }

 private:
  std::span<const uint8_t> in_;
  bool closed_ = false;
  size_t written_ = 0;
};

struct Setup {
  std::string dir;
  config::Settings settings;
  std::string cwd;
  std::shared_ptr<const config::Catalogues> texts = config::Catalogues::Defaults();
  Setup() {
    SilenceLogs();
    char tmpl[] = "/tmp/nurv-fuzz-wuzo-XXXXXX";
    dir = ::mkdtemp(tmpl);
    settings = config::generateDefaults();
    settings.wuzo.history_dir = dir + "/history";
    settings.wuzo.allowed_commands = {"nurv-fuzz-no-such-program"};
    char buf[PATH_MAX];
    cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  }
};

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  static fuzz::Setup setup;
  std::string line(fuzz::AsText(data, std::min<size_t>(size, 512)));
  for (const auto& w : shell::wuzo::ParseArgs(shell::wuzo::NormaliseLine(line)))
    NURV_FUZZ_CHECK(!w.empty(), "no empty words");

  fuzz::InputStream stream(std::span(data, size));
  shell::ShellContext ctx{.stream = stream,
                          .settings = setup.settings,
                          .username = "fuzz.user",
                          .client_address = "192.0.2.1",
                          .local_address = "192.0.2.2:22",
                          .protocol_mode = "NURV/2.0-PQ-HYBRID",
                          .idle_timeout = std::chrono::minutes(10),
                          .timers = net::TimerQueue::Shared(),
                          .options = {}};
  shell::wuzo::WuzoOptions options;
  options.first_prompt_delay = std::chrono::milliseconds(0);
  options.user_home = [](const std::string&) { return std::optional<std::string>("/home/other"); };
  shell::wuzo::WuzoShell(setup.texts, options).Run(ctx);

  char buf[PATH_MAX];
  NURV_FUZZ_CHECK(setup.cwd == (::getcwd(buf, sizeof buf) ? buf : ""), "the server's directory moved");
  NURV_FUZZ_CHECK(std::getenv("FUZZ_EXPORTED") == nullptr, "the server's environment changed");
  return 0;
}
