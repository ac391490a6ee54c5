// nurv-server: parses the command line, discovers or asks for the server's identity, loads the
// settings, opens the audit log, starts the server and stops it in order on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "audit/logger.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/idle_memory.h"
#include "base/log.h"
#include "base/terminal.h"
#include "base/unique_fd.h"
#include "config/settings.h"
#include "crypto/locked_region.h"
#include "crypto/secure_bytes.h"
#include "identity/mnemonic.h"
#include "identity/wordlists.h"
#include "net/sync.h"
#include "persist/stored_identity.h"
#include "persist/tpm/device.h"
#include "server/server.h"

namespace {

using namespace nurv;

struct Options {
  std::string config;
  int64_t index = 0;
  std::string secret;
  std::string passphrase;
  std::string secret_file;
  std::string passphrase_file;
  bool no_passphrase = false;
  std::string config_dir;
  bool auto_approve = false;
  bool require_key_agreement = false;
  std::string kvr42_addr;
  bool kvr42_https = false;
  bool debug = false;
  std::string generate_secret;
  std::string first_account;
};

// Secrets are read straight into locked memory, one page of room for a typed or piped line, and
// every copy on the way is wiped: nothing of them is left in the heap, in stdio buffers or in argv.
constexpr size_t kSecretRoom = 4096;

// text in a locked region of its own; text itself is wiped.
crypto::LockedRegion LockSecret(std::string& text, const char* what) {
  auto region = crypto::LockedRegion::Allocate(text.size());
  if (!region) log::Fatalf("❌ Failed to lock the %s in memory: %s", what, region.error().Message());
  std::copy(text.begin(), text.end(), region->chars().begin());
  crypto::Wipe(text);
  text.clear();
  return std::move(*region);
}

// Prompts on standard output and reads one line from the terminal with echo off.
Result<crypto::LockedRegion> Prompt(const char* text) {
  auto line = crypto::LockedRegion::Allocate(kSecretRoom);
  if (!line) return Fail(line.error());
  log::Notice(text);
  auto n = term::ReadPassword(STDIN_FILENO, line->chars());
  log::Notice("\n");
  if (!n) return Fail(n.error());
  line->Resize(*n);
  return line;
}

constexpr size_t kMinSecretLength = 8;

// One line of a secret given in a file, or on standard input for "-" (lines in the order asked for),
// without its line ending. Keeps secrets off the command line, where ps shows them.
Result<crypto::LockedRegion> ReadSecretFrom(const std::string& path, const char* what) {
  crypto::LockedRegion text;
  if (path == "-") {
    auto line = crypto::LockedRegion::Allocate(kSecretRoom);
    if (!line) return Fail(line.error());
    // A byte at a time from the descriptor, not through stdio: the passphrase's line stays unread
    // and no buffer keeps a copy.
    auto n = term::ReadLine(STDIN_FILENO, line->chars());
    if (!n && n.error().Is(ErrorKind::kEndOfStream))
      return Fail(fmt::format("no {} on standard input", what));
    if (!n) return Fail(n.error());
    line->Resize(*n);
    text = std::move(*line);
  } else {
    auto all = crypto::LockedRegion::ReadFile(path);
    if (!all) return Fail(all.error());
    text = std::move(*all);
    if (size_t end = text.view().find('\n'); end != std::string_view::npos) text.Resize(end);
  }
  if (!text.empty() && text.view().back() == '\r') text.Resize(text.size() - 1);
  return text;
}

// How often a secret typed at the terminal is asked for before start-up gives up.
constexpr int kPromptTries = 3;

// A secret typed at the terminal, asked twice so that a typing mistake does not quietly make a
// different identity. One that is too short (checked before the repeat is asked for) or whose repeat
// differs is asked for again, up to kPromptTries times. With min_length 0 an empty entry means none
// and needs no repeat. what names the secret in the messages ("Master secret").
Result<crypto::LockedRegion> PromptTwice(const char* text, const char* again, const char* what,
                                         size_t min_length) {
  if (!isatty(STDIN_FILENO))
    return Fail(
        "standard input is not a terminal; give -secret-file (and -passphrase-file or -no-passphrase)");
  for (int attempt = 1;; ++attempt) {
    auto first = Prompt(text);
    if (!first) return first;
    if (first->empty() && min_length == 0) return first;
    std::string problem;
    if (first->size() < min_length) {
      problem = fmt::format("{} must be at least {} characters", what, min_length);
    } else {
      auto second = Prompt(again);
      if (!second) return second;
      if (crypto::ConstantTimeEqual(first->bytes(), second->bytes())) return first;
      problem = "the two entries differ";
    }
    if (attempt == kPromptTries) return Fail(fmt::format("{} ({} tries)", problem, kPromptTries));
    log::Noticef("❌ %s; try again (%d of %d)\n", problem, attempt + 1, kPromptTries);
  }
}

// What SIGINT and SIGTERM do while start-up discovers the identity: what they would do without a
// handler. A signal that was ignored when the process started stays ignored; otherwise the terminal's
// state from the start is put back (a prompt may have switched echo off) and the signal ends the process.
class StartupSignals {
 public:
  StartupSignals() {
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction sa {};
      if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ignored_.insert(sig);
    }
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &tty_) == 0) have_tty_ = true;
  }

  void Deliver(int sig) {
    if (ignored_.contains(sig)) return;
    if (have_tty_) tcsetattr(STDIN_FILENO, TCSANOW, &tty_);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action ends the process
  }

 private:
  std::set<int> ignored_;
  termios tty_{};
  bool have_tty_ = false;
};

// -generate-secret FILE: a random master secret in a new file that only its owner can read. An existing
// file is never replaced (it may hold the secret a server already runs with).
int GenerateSecretFile(const std::string& path) {
  if (path.empty()) {
    std::fprintf(stderr, "nurv-server: -generate-secret needs a file name\n");
    return 2;
  }
  auto secret = identity::GenerateMasterSecret();
  if (!secret) {
    std::fprintf(stderr, "nurv-server: cannot generate a secret: %s\n", secret.error().Message().c_str());
    return 1;
  }
  std::string line = *secret + "\n";
  crypto::Wipe(*secret);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    crypto::Wipe(line);
    std::fprintf(stderr, "nurv-server: cannot create the secret file: %s%s\n",
                 ErrnoError(path, e).Message().c_str(),
                 e == EEXIST ? " (an existing file is never replaced)" : "");
    return 1;
  }
  Status st = file::WriteAll(fd, line, "write " + path);
  crypto::Wipe(line);
  if (st && ::fchmod(fd, 0600) != 0) st = Fail(ErrnoError("chmod " + path, errno));
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync " + path, errno));
  if (int e = UniqueFd(fd).Close(); e != 0 && st) st = Fail(ErrnoError("close " + path, e));
  if (!st) {
    (void)::unlink(path.c_str());  // made by this call, and not whole
    std::fprintf(stderr, "nurv-server: cannot write the secret file: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr,
               "nurv-server: wrote a random master secret (%d bits) to %s (mode 0600).\n"
               "Start the server with -secret-file %s, and keep a copy of the file offline: every key of "
               "the server grows from it.\n",
               static_cast<int>(identity::kGeneratedSecretBytes * 8), path.c_str(), path.c_str());
  return 0;
}

// The command line, with -index required: a server without one has no identity to run as.
Options ParseOptions(int argc, char** argv) {
  Options o;
  FlagSet flags("nurv-server");
  flags.Synopsis("-index N [options]");
  flags.Version("nurv-server " NURV_VERSION);
  flags.String("config", &o.config, "config/nurv-server/settings.json", "Path to settings file");
  flags.Int("index", &o.index, 0, "Server index (1000-9999999) - REQUIRED");
  flags.Secret("secret", &o.secret, "Master secret (will prompt if empty and no bootstrap file)");
  flags.Secret("passphrase", &o.passphrase, "Optional passphrase");
  flags.String("secret-file", &o.secret_file, "",
               "Read the master secret from the first line of this file (- for standard input)");
  flags.String(
      "passphrase-file", &o.passphrase_file, "",
      "Read the passphrase from the first line of this file (- for standard input, after the secret)");
  flags.Bool("no-passphrase", &o.no_passphrase, false, "Use no passphrase, without asking");
  flags.String("config-dir", &o.config_dir, "config/nurv-server", "Configuration directory");
  flags.Bool("auto-approve", &o.auto_approve, false, "Auto-approve connections (development only)");
  flags.String("kvr42-addr", &o.kvr42_addr, "localhost:9990", "KVR-42 server address (host:port)");
  flags.Bool("kvr42-https", &o.kvr42_https, false, "Use HTTPS for KVR-42 connection");
  flags.Bool("debug", &o.debug, false, "Enable debug logging");
  flags.Bool("require-key-agreement", &o.require_key_agreement, false,
             "Refuse clients that do not do key agreement (static-key sessions)");
  flags.String("generate-secret", &o.generate_secret, "",
               "Write a new random master secret (192 bits) to this file (mode 0600, never replaced) "
               "for -secret-file, and exit");
  flags.String("first-account", &o.first_account, "",
               "On a first start (no settings file yet), run user 1 as this local account");
  flags.ParseOrExit(argc, argv);

  if (flags.Seen("generate-secret")) std::exit(GenerateSecretFile(o.generate_secret));
  if (!flags.Seen("index")) {
    std::fprintf(stderr, "nurv-server: missing -index (the server index, 1000-9999999)\n%s",
                 flags.Usage().c_str());
    std::exit(2);
  }
  if (o.index < 1000 || o.index > 9999999) log::Fatal("❌ Server index must be between 1000 and 9999999");
  return o;
}

// Signals go to the one task that waits for them; they are blocked before any other thread exists so
// no thread is interrupted by them. While the identity is being discovered (and the operator may be at
// a prompt) a signal does what it would do without a handler: it ends the process, with the terminal's
// echo restored. Once Orderly() is called, the first one cancels the run context (the orderly stop)
// and later ones are drained.
//
// SIGHUP is logged and otherwise ignored: a server started from a terminal survives its closing. A
// write to a closed pipe or socket fails with EPIPE instead of ending the process (children get
// default dispositions back before they run anything).
class SignalTask {
 public:
  explicit SignalTask(net::Context::Ptr run) : run_(std::move(run)) {
    ::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    task_ = std::jthread([this](std::stop_token stop) { Wait(stop); });
  }
  ~SignalTask() { Stop(); }

  void Orderly() { orderly_.store(true); }
  void Stop() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }

 private:
  void Wait(std::stop_token stop) {
    // A stop request wakes the wait with a signal of the set, sent to this thread alone.
    std::stop_callback wake(stop, [self = pthread_self()] { pthread_kill(self, SIGTERM); });
    bool first = true;
    while (!stop.stop_requested()) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      if (stop.stop_requested()) break;
      if (sig == SIGHUP) {
        log::Line("⚠️  SIGHUP received: ignored (stop the server with SIGTERM or SIGINT)");
        continue;
      }
      if (!orderly_.load()) {
        early_.Deliver(sig);
        continue;
      }
      if (first) {
        first = false;
        log::Line("🛑 Shutdown signal received...");
        run_->Cancel();
      }
    }
  }

  net::Context::Ptr run_;
  sigset_t signals_{};
  StartupSignals early_;  // taken before the task starts: the terminal's state at start-up
  std::atomic<bool> orderly_{false};
  std::jthread task_;
};

struct OperatorSecrets {
  crypto::LockedRegion secret;
  crypto::LockedRegion passphrase;
};

// The secret and passphrase when no hidden shares hold the identity: from their files, from the
// bootstrap file, or asked for (twice) at the terminal.
void ReadSecrets(Options& o, int index, std::optional<persist::BootstrapData>& boot, OperatorSecrets& s) {
  if (!o.secret_file.empty()) {
    auto r = ReadSecretFrom(o.secret_file, "master secret");
    if (!r) log::Fatalf("❌ Failed to read master secret: %s", r.error().Message());
    s.secret = std::move(*r);
  }
  if (!o.passphrase_file.empty()) {
    auto r = ReadSecretFrom(o.passphrase_file, "passphrase");
    if (!r) log::Fatalf("❌ Failed to read passphrase: %s", r.error().Message());
    s.passphrase = std::move(*r);
    o.no_passphrase = s.passphrase.empty();
  }
  if (s.secret.empty()) {
    if (!boot) {
      auto r = PromptTwice("Enter master secret (at least 8 characters): ", "Repeat master secret: ",
                           "Master secret", kMinSecretLength);
      if (!r) log::Fatalf("Failed to read master secret: %s", r.error().Message());
      s.secret = std::move(*r);
    } else {
      log::Noticef("✅ Using existing bootstrap file for index %07d\n", index);
    }
  }
  if (!s.secret.empty() && s.secret.size() < kMinSecretLength)
    log::Fatal("❌ Master secret must be at least 8 characters");
  if (s.passphrase.empty() && !o.no_passphrase && !s.secret.empty()) {
    auto r = PromptTwice(
        "Enter passphrase (optional, press Enter to skip): ", "Repeat passphrase: ", "Passphrase", 0);
    if (!r) log::Fatalf("Failed to read passphrase: %s", r.error().Message());
    s.passphrase = std::move(*r);
  }
  if (boot && !boot->MasterMnemonic.empty()) {
    log::Notice("📝 Using master mnemonic from bootstrap file\n");
    s.secret = LockSecret(boot->MasterMnemonic, "master mnemonic");
  }
}

// Identity discovery: hidden shares first, then the bootstrap file; they decide the prompts. The
// record read here only decides; it is wiped at once (the server reads the identity itself).
OperatorSecrets DiscoverSecrets(Options& o, int index) {
  // The secrets given on the command line (already blanked in argv) move into locked memory.
  OperatorSecrets s{LockSecret(o.secret, "master secret"), LockSecret(o.passphrase, "passphrase")};
  persist::StoredIdentity stored =
      persist::FindStoredIdentity(o.config_dir, index, persist::RecordReader::kLoadBootstrapFile);
  if (stored.from_shares) {
    log::Noticef("✅ Reconstructed identity from hidden Shamir shares for index %07d\n", index);
  } else {
    ReadSecrets(o, index, stored.record, s);
  }
  stored.record.reset();
  return s;
}

// One server per configuration directory, decided before anything is written: a second one would
// otherwise write its records into the first one's audit chain before failing on the ports.
void LockConfigDir(const std::string& dir) {
  if (auto st = file::MakeDirs(dir, 0700); !st)
    log::Fatalf("❌ Failed to create configuration directory %s: %s", dir, st.error().Message());
  if (auto lock = file::LockExclusive(dir); !lock)
    log::Fatalf("❌ Another nurv-server is using the configuration directory %s (%s)", dir,
                lock.error().Message());
}

std::unique_ptr<server::Server> StartServer(const Options& o, int index,
                                            std::shared_ptr<config::Settings> settings,
                                            std::shared_ptr<audit::Logger> audit_log,
                                            const OperatorSecrets& secrets) {
  server::ServerOptions so;
  so.settings = std::move(settings);
  so.audit = std::move(audit_log);
  so.kvr42_addr = o.kvr42_addr;
  so.kvr42_https = o.kvr42_https;
  so.server_index = index;
  so.master_secret = secrets.secret.view();
  so.passphrase = secrets.passphrase.view();
  so.config_dir = o.config_dir;
  so.auto_approve = o.auto_approve;
  so.require_key_agreement = o.require_key_agreement;
  auto srv = server::New(std::move(so));
  if (!srv) log::Fatalf("❌ Failed to create server: %s", srv.error().Message());
  return std::move(*srv);
}

}  // namespace

// Each connection holds about three descriptors and each session's shell a few more: the soft limit a
// shell or a service manager hands down (often 1024) would stop the server far below what it serves.
// It is raised to the hard limit, and what the server has is said.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    log::Printf("⚠️  Cannot read the descriptor limit: %s", std::strerror(errno));
    return;
  }
  rlim_t want = r.rlim_max;
  if (want == RLIM_INFINITY) {
    // Beyond the kernel's own bound the raise would fail.
    want = 1048576;
    if (std::ifstream in("/proc/sys/fs/nr_open"); in) {
      uint64_t nr_open = 0;
      if (in >> nr_open && nr_open > 0) want = static_cast<rlim_t>(nr_open);
    }
  }
  if (r.rlim_cur < want) {
    rlimit raised = r;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      r = raised;
    else
      log::Printf("⚠️  Cannot raise the descriptor limit from %d to %d: %s", static_cast<uint64_t>(r.rlim_cur),
                  static_cast<uint64_t>(want), std::strerror(errno));
  }
  log::Printf("📂 Descriptor limit: %d (hard limit %s)", static_cast<uint64_t>(r.rlim_cur),
              r.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(r.rlim_max));
}

int main(int argc, char** argv) {
  // Before any task starts: the heap as a server of many mostly idle sessions wants it.
  idle_memory::TuneHeapForSessions();
  // The word lists are checked before anything else.
  identity::InitWordlists();
  Options o = ParseOptions(argc, argv);
  const int index = static_cast<int>(o.index);

  net::Context::Ptr run = net::Context::Background();
  SignalTask signals(run);
  OperatorSecrets secrets = DiscoverSecrets(o, index);
  // From here the first signal starts the orderly stop; later ones neither end the process nor restart
  // the shutdown.
  signals.Orderly();

  RaiseDescriptorLimit();
  auto loaded = config::LoadSettings(o.config, o.first_account);
  if (!loaded) log::Fatalf("Failed to load settings: %s", loaded.error().Message());
  auto settings = std::make_shared<config::Settings>(std::move(*loaded));
  settings->debug = o.debug;
  LockConfigDir(o.config_dir);

  auto logger = audit::Logger::New(settings->audit.log_dir, settings->audit.log_filename,
                                   settings->audit.log_permissions, 365, settings->audit.syslog_server);
  if (!logger) log::Fatalf("Failed to initialize audit logging: %s", logger.error().Message());
  std::shared_ptr<audit::Logger> audit_log = std::move(*logger);
  if (!persist::tpm::DetectHardwareTPM().empty()) log::Line("✅ Hardware TPM 2.0 detected");

  auto srv = StartServer(o, index, settings, audit_log, secrets);
  // The server holds the mnemonic it derives from from now on; the secret typed or given is done with.
  secrets.secret.Release();
  secrets.passphrase.Release();

  run->Wait();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (auto st = srv->Shutdown(deadline); !st) log::Printf("⚠️  Shutdown error: %s", st.error().Message());
  log::Line("✅ Server stopped");
  signals.Stop();
  (void)audit_log->Close();
  std::fflush(stdout);
  std::_Exit(0);
}
