// Load on a running nurv-server over loopback, for scripts/bench-load-mixed.sh and
// scripts/bench-preauth.sh (not a test): idle connections before login from many addresses, interactive
// bash sessions that type a command about once a second and wait for its output, and knocks from
// parallel clients, all at once; optionally a SIGTERM to the server under all of it. Prints one
// "name: value" line per figure.
//
//   load_driver -knock-port K -shell-port S -creds F1[,F2...] [-server-pid PID] [-idle N]
//               [-sessions N] [-knockers N] [-knocks N] [-seconds S] [-sigterm]
//
// Source addresses: idle connections from 127.30.0.0/16 (one each), sessions from 127.40.0.0/16, knocks
// from 127.50.0.0/16 and up, so that no knock's address repeats and every address holds one idle
// connection at most.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/session_control.h"
#include "client/credentials.h"
#include "client/handshake.h"
#include "client/knock.h"
#include "net/dial_from.h"

namespace {

using namespace nurv;
using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t knock_port = 0, shell_port = 0;
  std::vector<std::string> creds;
  pid_t server = 0;
  int idle = 0, sessions = 0, knockers = 0, knocks = 0, seconds = 10;
  bool sigterm = false;
};

std::string Address(int net, int n) {
  return "127." + std::to_string(net + n / 65000) + "." + std::to_string((n % 65000) / 250) + "." +
         std::to_string(n % 250 + 1);
}

// The whole of a /proc file, empty when the process has gone meanwhile.
std::string ProcFile(const std::string& path) {
  try {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  } catch (...) {
    return "";
  }
}

long StatusKiB(pid_t pid, const char* key) {
  std::istringstream in(ProcFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  return -1;
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Memory of the server and the programs it started (the sessions' shells).
long TreeRssKiB(pid_t root) {
  long total = 0;
  std::error_code ec;
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  auto parent = [](pid_t p) -> pid_t {
    const std::string stat = ProcFile("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
  };
  for (pid_t p : pids) {
    for (pid_t q = p, depth = 0; q > 1 && depth < 6; q = parent(q), ++depth) {
      if (q == root) {
        total += std::max(0L, StatusKiB(p, "VmRSS:"));
        break;
      }
    }
  }
  return total;
}

class Samples {
 public:
  void Add(double ms) {
    std::lock_guard lock(mu_);
    v_.push_back(ms);
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return v_.size();
  }
  std::string Percentiles() {
    std::lock_guard lock(mu_);
    if (v_.empty()) return "none";
    std::sort(v_.begin(), v_.end());
    auto at = [&](double q) { return v_[std::min(v_.size() - 1, static_cast<size_t>(q * v_.size()))]; };
    char buf[200];
    std::snprintf(buf, sizeof buf, "p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms (%zu)", at(0.5), at(0.9),
                  at(0.99), v_.back(), v_.size());
    return buf;
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool KnockFrom(const Options& o, const client::Credentials& creds, const std::string& source, Samples* latency) {
  auto request = client::MakeKnockRequest(creds, "bash");
  if (!request) return false;
  const auto t0 = Clock::now();
  auto verdict = client::Knock(client::Endpoint{"127.0.0.1", o.knock_port, source}, *request);
  if (latency) latency->Add(MsSince(t0));
  return verdict && *verdict == client::KnockVerdict::kAuthorized;
}

struct SessionStats {
  std::atomic<int> ready{0}, failed{0}, ended_by_server{0}, exit_records{0}, close_records{0};
  std::atomic<int> knock_failed{0}, connect_failed{0}, login_failed{0}, never_ready{0};
  Samples round_trip;
};

// One interactive bash session: knock, key agreement and login, then a command about once a second
// until stop, each timed from its send to its output.
void RunSession(const Options& o, const client::Credentials& creds, int n, std::atomic<bool>& stop,
                SessionStats& stats) {
  const std::string source = Address(40, n);
  if (!KnockFrom(o, creds, source, nullptr)) {
    ++stats.knock_failed;
    ++stats.failed;
    return;
  }
  auto conn = net::DialFrom(source, "127.0.0.1", o.shell_port);
  if (!conn) {
    ++stats.connect_failed;
    ++stats.failed;
    return;
  }
  auto session = client::OpenClientSession(**conn, creds);
  if (!session) {
    ++stats.failed;
    return;
  }
  client::HandshakeOptions hs;
  hs.username = creds.username;
  hs.key_agreement = &creds;
  channel::SessionRequest opts;
  opts.term = "xterm";
  hs.session = opts;
  if (!client::RunHandshake(**conn, **session, hs)) {
    ++stats.login_failed;
    ++stats.failed;
    return;
  }
  std::atomic<bool> exited{false};
  (*session)->SetControlHandler([&](uint8_t type, std::span<const uint8_t>) {
    if (type == static_cast<uint8_t>(channel::ControlType::kExit)) {
      ++stats.exit_records;
      exited = true;
    }
    if (type == static_cast<uint8_t>(channel::ControlType::kClose)) ++stats.close_records;
  });
  std::string seen;
  uint8_t buf[16384];
  // Waits for text in the output; false when the session ends first (or after the limit).
  auto wait_for = [&](const std::string& text, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      if (Clock::now() >= end) return false;
      (*session)->SetReadDeadline(std::min(end, Clock::now() + std::chrono::milliseconds(500)));
      auto got = (*session)->Read(buf);
      if (!got) {
        if (got.error().Is(ErrorKind::kTimeout)) continue;
        return false;
      }
      seen.append(reinterpret_cast<char*>(buf), *got);
      if (seen.size() > 65536) seen.erase(0, seen.size() - 4096);
    }
    return true;
  };
  // The first command's output says the shell is ready (its start-up text comes before it).
  if (!(*session)->Write(AsBytes(std::string("echo $((40+2))RDY\r"))) || !wait_for("42RDY", std::chrono::seconds(120))) {
    ++stats.never_ready;
    ++stats.failed;
    return;
  }
  ++stats.ready;
  for (int i = 1; !stop.load(); ++i) {
    // Spread over the second, so that the sessions do not all type at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + (n * 37 + i * 101) % 600));
    if (stop.load()) break;
    const std::string want = std::to_string(i * 3) + "Q" + std::to_string(n);
    seen.clear();
    const auto t0 = Clock::now();
    if (!(*session)->Write(AsBytes("echo $((" + std::to_string(i) + "*3))Q" + std::to_string(n) + "\r"))) break;
    if (!wait_for(want, std::chrono::seconds(30))) break;
    stats.round_trip.Add(MsSince(t0));
  }
  if (!stop.load()) {
    ++stats.ended_by_server;
    return;
  }
  // Under a SIGTERM the server ends the session itself: wait for its end.
  if (o.sigterm) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && !exited.load()) {
      (*session)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(500));
      auto got = (*session)->Read(buf);
      if (!got && !got.error().Is(ErrorKind::kTimeout)) break;
    }
    ++stats.ended_by_server;
  }
}

// Running: a process that has exited but is not yet reaped (its parent is the script that started
// this driver and waits for it only later) counts as gone.
bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "-sigterm"); ++i) {
    const std::string a = argv[i];
    if (a == "-sigterm") {
      o.sigterm = true;
      continue;
    }
    const std::string v = argv[++i];
    if (a == "-knock-port") o.knock_port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "-shell-port") o.shell_port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "-server-pid") o.server = static_cast<pid_t>(std::stol(v));
    else if (a == "-idle") o.idle = std::stoi(v);
    else if (a == "-sessions") o.sessions = std::stoi(v);
    else if (a == "-knockers") o.knockers = std::stoi(v);
    else if (a == "-knocks") o.knocks = std::stoi(v);
    else if (a == "-seconds") o.seconds = std::stoi(v);
    else if (a == "-creds") {
      std::stringstream ss(v);
      for (std::string f; std::getline(ss, f, ',');) o.creds.push_back(f);
    } else {
      std::fprintf(stderr, "load_driver: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.knock_port == 0 || o.creds.empty()) {
    std::fprintf(stderr, "usage: load_driver -knock-port K -shell-port S -creds F1[,F2...] [...]\n");
    return 2;
  }
  std::vector<client::Credentials> creds;
  for (const auto& f : o.creds) {
    auto c = client::LoadCredentialsFile(f);
    if (!c) {
      std::fprintf(stderr, "load_driver: %s\n", c.error().Message().c_str());
      return 1;
    }
    creds.push_back(std::move(*c));
  }
  const pid_t srv = o.server;
  auto report = [&](const char* what) {
    if (!srv) return;
    std::printf("%s: server RSS %ld KiB (with its shells %ld KiB), %ld descriptors, %ld threads\n", what,
                StatusKiB(srv, "VmRSS:"), TreeRssKiB(srv), Descriptors(srv), StatusKiB(srv, "Threads:"));
  };
  std::printf("limits: driver descriptors %ld\n", static_cast<long>(sysconf(_SC_OPEN_MAX)));
  report("at start");
  const long rss0 = srv ? StatusKiB(srv, "VmRSS:") : 0, fd0 = srv ? Descriptors(srv) : 0;

  // Idle connections before login, one per address.
  std::vector<std::unique_ptr<net::Conn>> idle;
  int idle_failed = 0;
  for (int i = 0; i < o.idle; ++i) {
    auto c = net::DialFrom(Address(30, i), "127.0.0.1", o.knock_port);
    if (c)
      idle.push_back(std::move(*c));
    else
      ++idle_failed;
  }
  // The server closes a knock connection that says nothing after a while: a keeper dials a new one for
  // each it closes, so that the count holds for the whole run.
  std::atomic<bool> keep{true};
  std::atomic<long> redialled{0};
  std::mutex idle_mu;
  std::jthread keeper([&] {
    while (keep.load() && o.idle > 0) {
      for (size_t i = 0; keep.load(); ++i) {
        std::unique_ptr<net::Conn>* c = nullptr;
        {
          std::lock_guard lock(idle_mu);
          if (i >= idle.size()) break;
          c = &idle[i];
        }
        uint8_t b[16];
        (*c)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(1));
        auto n = (*c)->Read(b);
        if (!n && n.error().Is(ErrorKind::kTimeout)) continue;
        auto again = net::DialFrom(Address(30, static_cast<int>(i)), "127.0.0.1", o.knock_port);
        if (again) {
          *c = std::move(*again);
          ++redialled;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(o.idle > 0 ? 1500 : 0));
  if (o.idle > 0) {
    std::printf("idle connections before login: %zu held, %d failed to connect\n", idle.size(), idle_failed);
    report("with the idle connections");
    if (srv && !idle.empty()) {
      std::printf("per idle connection: %.1f KiB server memory, %.2f server descriptors\n",
                  double(StatusKiB(srv, "VmRSS:") - rss0) / idle.size(), double(Descriptors(srv) - fd0) / idle.size());
    }
  }

  // Interactive sessions.
  std::atomic<bool> stop{false};
  SessionStats stats;
  std::vector<std::jthread> sessions;
  const long rss1 = srv ? StatusKiB(srv, "VmRSS:") : 0, tree1 = srv ? TreeRssKiB(srv) : 0,
             fd1 = srv ? Descriptors(srv) : 0;
  const auto t_sessions = Clock::now();
  for (int i = 0; i < o.sessions; ++i) {
    sessions.emplace_back([&, i] { RunSession(o, creds[i % creds.size()], i, stop, stats); });
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (o.sessions > 0) {
    while (stats.ready.load() + stats.failed.load() < o.sessions && MsSince(t_sessions) < 300000)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("sessions: %d ready, %d failed (knock %d, connect %d, login %d, no shell output %d), all started in "
                "%.1f s\n",
                stats.ready.load(), stats.failed.load(), stats.knock_failed.load(), stats.connect_failed.load(),
                stats.login_failed.load(), stats.never_ready.load(), MsSince(t_sessions) / 1000);
    report("with the sessions");
    if (srv && stats.ready.load() > 0) {
      std::printf("per session: %.1f KiB server memory (%.1f KiB with its shell), %.2f server descriptors\n",
                  double(StatusKiB(srv, "VmRSS:") - rss1) / stats.ready.load(),
                  double(TreeRssKiB(srv) - tree1) / stats.ready.load(),
                  double(Descriptors(srv) - fd1) / stats.ready.load());
    }
  }

  // Knocks from parallel clients while the sessions type.
  Samples knock_latency;
  std::atomic<int> next{0}, accepted{0};
  const auto t_knocks = Clock::now();
  {
    std::vector<std::jthread> knockers;
    for (int k = 0; k < o.knockers; ++k) {
      knockers.emplace_back([&, k] {
        for (int i; (i = next.fetch_add(1)) < o.knocks;)
          if (KnockFrom(o, creds[(k + i) % creds.size()], Address(50, i), &knock_latency)) ++accepted;
      });
    }
  }
  if (o.knocks > 0) {
    const double s = MsSince(t_knocks) / 1000;
    std::printf("knocks: %d of %d accepted by %d parallel clients in %.2f s: %.0f knocks/s\n", accepted.load(),
                o.knocks, o.knockers, s, accepted.load() / s);
    std::printf("knock latency: %s\n", knock_latency.Percentiles().c_str());
  }
  // The sessions' steady state, for the rest of the time asked for.
  while (o.sessions > 0 && MsSince(t_sessions) < o.seconds * 1000.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (o.sessions > 0) {
    std::printf("session command round trip: %s\n", stats.round_trip.Percentiles().c_str());
    report("before the end");
  }

  if (o.idle > 0) std::printf("idle connections dialled again after the server closed them: %ld\n", redialled.load());
  if (o.sigterm && srv) {
    stop = true;
    const auto t0 = Clock::now();
    ::kill(srv, SIGTERM);
    while (Alive(srv) && MsSince(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("SIGTERM to exit under load: %.0f ms%s\n", MsSince(t0), Alive(srv) ? " (still running)" : "");
  }
  stop = true;
  keep = false;
  keeper = {};
  sessions.clear();
  if (o.sessions > 0)
    std::printf("sessions ended: %d by the server, %d EXIT records, %d CLOSE records\n",
                stats.ended_by_server.load(), stats.exit_records.load(), stats.close_records.load());
  return 0;
}
