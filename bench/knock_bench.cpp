// The knock port's speed: knocks per second for a user whose knock words are cached, from many client
// addresses in 127.0.0.0/8 over loopback (a thread per connection, as the server runs them), the latency
// of one such knock, the latency of a first knock that derives the words (Argon2id, 64 MiB), and the
// verifier alone without the network, for static and for fresh knocks. Log lines are formatted but
// discarded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/knock_handler.h"
#include "access/port_knocker.h"
#include "base/log.h"
#include "config/settings.h"
#include "identity/knock_words.h"
#include "identity/wordlists.h"
#include "identity/words.h"
#include "net/dial_from.h"
#include "net/listener.h"

namespace {

using namespace nurv;

const std::vector<std::string> kMnemonic =
    identity::SplitWords("behave tongue radio silly dawn length solar test goose");
constexpr int kServerIndex = 1234;
constexpr int kUserIndex = 7;
const uint8_t kPepper[32] = {0x32, 0x1a, 0xf6, 0xb6, 0xc2, 0x84, 0x9b, 0xa5, 0xa7, 0xa4, 0x03,
                             0x1a, 0xf2, 0x1a, 0xf8, 0x6e, 0x55, 0x67, 0xae, 0x4d, 0x44, 0x1d,
                             0xa9, 0x7f, 0x65, 0x1d, 0x3f, 0x3b, 0x7e, 0xf0, 0xe0, 0x05};

// Every knock comes from an address of its own, so that neither the rate limit nor the replay cache
// refuses it: 127.1.0.1, 127.1.0.2, ...
std::string NextSource() {
  static std::atomic<uint32_t> next{(1u << 16) + 1};
  uint32_t n = next++;
  if ((n & 0xFF) == 0 || (n & 0xFF) == 255) n = next++;
  return "127." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

// A knock server on loopback: an accept loop that runs each connection's handler on a thread of its own.
class KnockServer {
 public:
  explicit KnockServer(access::PortKnocker& knocker) : knocker_(knocker) {
    listener_ = std::move(*net::Listener::Listen("127.0.0.1", 0));
    accept_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::thread([this, c = std::shared_ptr<net::Conn>(std::move(*conn))] {
          access::handleKnockConnection(*c, knocker_, nullptr, records_);
        }).detach();
      }
    });
  }
  ~KnockServer() {
    listener_->Close();
    accept_.join();
  }
  uint16_t Port() const { return listener_->Port(); }

 private:
  access::PortKnocker& knocker_;
  access::AuthorizationRecords records_;
  std::unique_ptr<net::Listener> listener_;
  std::jthread accept_;
};

struct Fixture {
  Fixture() {
    log::SetLineSink([](std::string_view) {});
    identity::InitWordlists();
    settings = config::generateDefaults();
    auto words = identity::DeriveKnockWords(kMnemonic, kServerIndex, kUserIndex);
    if (!words) log::Fatalf("derive: %s", words.error().Message());
    payload = "USER:ab.cd:ef-gh.orvi\nUSER-INDEX:7\nSHELL:bash\n";
    for (const std::string& p : identity::KnockProofs(kPepper, *words)) payload += p + "\n";
    proofs = identity::KnockProofs(kPepper, *words);
    knocker = MakeKnocker();
    // Cache user 7's words.
    knock.username = "x.y";
    knock.user_index = kUserIndex;
    knock.proofs = proofs;
    knocker->HandleKnockConnection("127.0.0.1", knock, nullptr);
    server = std::make_unique<KnockServer>(*knocker);
  }
  std::unique_ptr<access::PortKnocker> MakeKnocker() {
    auto k = access::PortKnocker::NewInMemory(settings, kMnemonic, kServerIndex);
    auto pepper = std::make_shared<access::KnockPepper>();
    (void)pepper->SetSecret(kPepper);
    k->SetPepper(pepper);
    return k;
  }

  config::Settings settings;
  std::string payload;
  std::vector<std::string> proofs;
  access::KnockMessage knock;
  std::unique_ptr<access::PortKnocker> knocker;
  std::unique_ptr<KnockServer> server;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

bool KnockOnce(uint16_t port, const std::string& payload) {
  auto conn = net::DialFrom(NextSource(), "127.0.0.1", port);
  if (!conn) return false;
  if (!(*conn)->WriteAll(payload)) return false;
  (void)(*conn)->CloseWrite();
  std::string reply;
  uint8_t buf[64];
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    reply.append(reinterpret_cast<char*>(buf), *n);
  }
  return reply == "Authorization successful\n";
}

// Knocks of a cached user over loopback; with several threads, the throughput.
void BM_KnockCachedUserLoopback(benchmark::State& state) {
  Fixture& f = F();
  int64_t failed = 0;
  for (auto _ : state) {
    if (!KnockOnce(f.server->Port(), f.payload)) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreadsRate);
  if (failed > 0) state.SkipWithError("a knock was refused");
}

// The first knock of a user: the verifier derives the words (a fresh verifier each time).
void BM_KnockUncachedUserLoopback(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    auto knocker = f.MakeKnocker();
    auto server = std::make_unique<KnockServer>(*knocker);
    state.ResumeTiming();
    if (!KnockOnce(server->Port(), f.payload)) state.SkipWithError("the knock was refused");
    state.PauseTiming();
    server.reset();
    knocker.reset();
    state.ResumeTiming();
  }
}

// The verifier alone (no network): the rate check, replay key, 12 HMACs and the comparisons.
void BM_VerifierCachedUser(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::string> sources;
  for (int i = 0; i < 1 << 16; ++i) sources.push_back(NextSource());
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.knocker->HandleKnockConnection(sources[i++ % sources.size()], f.knock, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The verifier alone for fresh knocks: the rate check, the time, 24 HMACs (the user's fresh-knock keys
// and the proofs), the comparisons and the nonce's claim. Each knock has a nonce of its own, made
// beforehand; the quota is lifted so that one user's knocks fill the cache.
void BM_VerifierFreshKnock(benchmark::State& state) {
  Fixture& f = F();
  constexpr int64_t kTime = 1800000000;
  access::KnockerOptions options;
  options.wall_seconds = [] { return kTime; };
  options.nonce_quota_per_user = 1 << 20;
  auto knocker = access::PortKnocker::NewInMemory(f.settings, kMnemonic, kServerIndex, std::move(options));
  auto pepper = std::make_shared<access::KnockPepper>();
  (void)pepper->SetSecret(kPepper);
  knocker->SetPepper(pepper);
  auto words = identity::DeriveKnockWords(kMnemonic, kServerIndex, kUserIndex);
  std::vector<identity::FreshKnockKey> keys;
  for (const auto& w : *words) keys.push_back(identity::DeriveFreshKnockKey(kPepper, w));
  // One more than the iterations: the last caches the words before the timing starts.
  std::vector<access::KnockMessage> knocks(static_cast<size_t>(state.max_iterations) + 1);
  for (size_t n = 0; n < knocks.size(); ++n) {
    access::KnockMessage& k = knocks[n];
    k.username = "x.y";
    k.user_index = kUserIndex;
    k.shell = "bash";
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032zx", n);
    k.nonce = nonce;
    k.time = std::to_string(kTime);
    k.proofs = identity::FreshKnockProofs(keys, *k.nonce, *k.time, kUserIndex, k.shell);
  }
  (void)knocker->HandleKnockConnection("127.0.0.1", knocks.back(), nullptr);  // caches the words
  size_t i = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = knocker->HandleKnockConnection("127.0.0.1", knocks[i++], nullptr);
    if (!r.success) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  if (failed > 0) state.SkipWithError("a fresh knock was refused");
}

BENCHMARK(BM_KnockCachedUserLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_KnockCachedUserLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(8);
BENCHMARK(BM_KnockCachedUserLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(32);
BENCHMARK(BM_KnockUncachedUserLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_VerifierCachedUser)->Unit(benchmark::kMicrosecond)->Threads(1);
BENCHMARK(BM_VerifierFreshKnock)->Unit(benchmark::kMicrosecond)->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
