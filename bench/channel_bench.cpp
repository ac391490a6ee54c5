// Payload throughput of the encrypted stream over a loopback TCP connection, next to the raw
// ChaCha20-Poly1305 sealing speed of OpenSSL on the same machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "channel/encrypted_session.h"
#include "crypto/aead.h"

namespace nurv::channel {
namespace {

// Each shell write carries at most 32 KiB; the reader takes up to 64 KiB at a time, as the client does
// with what the server sends.
constexpr size_t kWriteSize = 32768;
constexpr size_t kReadSize = 65536;

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct TcpPair {
  std::unique_ptr<net::Conn> server, client;
};

TcpPair LoopbackPair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  auto client = net::Conn::Dial("127.0.0.1", ntohs(addr.sin_port));
  if (!client) std::abort();
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) std::abort();
  TcpPair pair{std::make_unique<net::Conn>(fd), std::move(*client)};
  (void)pair.server->SetNoDelay(true);
  (void)pair.client->SetNoDelay(true);
  return pair;
}

// Server writes kWriteSize-byte pieces; the client's side reads and counts them on its own thread.
void BM_SessionThroughput(benchmark::State& state) {
  const int64_t padding = state.range(0);
  TcpPair pair = LoopbackPair();
  Bytes k1(32, 0x5a), k2(32, 0xa5);
  auto server = EncryptedSession::NewWithKeys(*pair.server, k1, k2, padding, "bench").value();
  auto client = EncryptedSession::NewWithKeys(*pair.client, k2, k1, padding, "bench").value();
  if (state.range(1) != 0) {  // as on a connection with key agreement: chunks carry data or records
    server->EnableControlRecords();
    client->EnableControlRecords();
  }

  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> reader_cpu_ns{0};
  std::jthread reader([&] {
    Bytes buf(kReadSize);
    const int64_t start = ThreadCpuNanos();
    for (;;) {
      auto n = client->Read(buf);
      if (!n) break;
      received.fetch_add(*n, std::memory_order_relaxed);
      reader_cpu_ns.store(ThreadCpuNanos() - start, std::memory_order_relaxed);
    }
  });
  const int64_t writer_start = ThreadCpuNanos();

  Bytes data(kWriteSize, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    auto n = server->Write(data);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      break;
    }
    sent += *n;
  }
  const int64_t writer_cpu_ns = ThreadCpuNanos() - writer_start;
  while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  // CPU per MiB of payload on each side: steadier than the throughput on a shared machine.
  const double mib = static_cast<double>(sent) / (1 << 20);
  if (mib > 0) {
    state.counters["writer_us/MiB"] = static_cast<double>(writer_cpu_ns) / 1000 / mib;
    state.counters["reader_us/MiB"] = static_cast<double>(reader_cpu_ns.load()) / 1000 / mib;
  }
  pair.client->Close();
  pair.server->Close();
}
// The second argument enables control records (the layout after a key agreement).
BENCHMARK(BM_SessionThroughput)->Name("PaddedSession/P:1024")->Args({1024, 0})->UseRealTime();
BENCHMARK(BM_SessionThroughput)->Name("PaddedSession/P:16384")->Args({16384, 0})->UseRealTime();
BENCHMARK(BM_SessionThroughput)->Name("LegacySession")->Args({0, 0})->UseRealTime();
BENCHMARK(BM_SessionThroughput)->Name("LegacySession/records")->Args({0, 1})->UseRealTime();

// The cost of the stream itself, without the network's: one thread seals a write into a local socket
// pair and opens it again, so the time per iteration is the sealing and opening of kWriteSize bytes in
// chunks of the given padding (0: legacy frames) plus one write and a read or two.
void BM_SessionSealAndOpen(benchmark::State& state) {
  const int64_t padding = state.range(0);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  net::Conn a(fds[0]), b(fds[1]);
  Bytes k1(32, 0x5a), k2(32, 0xa5);
  auto server = EncryptedSession::NewWithKeys(a, k1, k2, padding, "bench").value();
  auto client = EncryptedSession::NewWithKeys(b, k2, k1, padding, "bench").value();
  if (state.range(1) != 0) {
    server->EnableControlRecords();
    client->EnableControlRecords();
  }
  Bytes data(kWriteSize, 'x'), buf(kReadSize);
  for (auto _ : state) {
    if (auto n = server->Write(data); !n) {
      state.SkipWithError(n.error().Message().c_str());
      break;
    }
    for (size_t got = 0; got < data.size();) {
      auto n = client->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_SessionSealAndOpen)->Name("SealAndOpen/P:1024")->Args({1024, 0});
BENCHMARK(BM_SessionSealAndOpen)->Name("SealAndOpen/P:16384")->Args({16384, 0});
BENCHMARK(BM_SessionSealAndOpen)->Name("SealAndOpen/legacy")->Args({0, 0});
BENCHMARK(BM_SessionSealAndOpen)->Name("SealAndOpen/legacy/records")->Args({0, 1});

// OpenSSL alone: one context keyed once, a new nonce and a seal per message of the given size.
void BM_RawChaCha20Poly1305Seal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, nonce[12] = {};
  Bytes in(size, 'x'), out(size + 16);
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawChaCha20Poly1305Seal)->Arg(1024)->Arg(16384)->Arg(32768);

// The sealing call the session makes per chunk (a fresh cipher context each time).
void BM_CryptoLayerSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Bytes key(32, 1), in(size, 'x');
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, in);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CryptoLayerSeal)->Arg(1024)->Arg(16384)->Arg(32768);

}  // namespace
}  // namespace nurv::channel

BENCHMARK_MAIN();
