// Dilithium5 signing and verification, as the signed key agreement uses them: one signature of a
// 58-byte message (label and transcript hash) per connection on the server, one verification on the
// client. Signing takes a varying number of attempts, so each iteration signs another message and the
// figure is the mean over many; key generation is shown for scale.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/dilithium5.h"

namespace {

using namespace nurv;

constexpr std::array<uint8_t, 32> kSeed{9, 8, 7};

std::vector<uint8_t> Message(uint64_t counter) {
  std::vector<uint8_t> message(58, 0x5a);
  std::memcpy(message.data() + message.size() - sizeof counter, &counter, sizeof counter);
  return message;
}

void BM_Dilithium5KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::GenerateDilithium5(kSeed));
}

void BM_Dilithium5Sign(benchmark::State& state) {
  const auto pair = crypto::GenerateDilithium5(kSeed);
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto message = Message(counter++);
    benchmark::DoNotOptimize(crypto::SignDilithium5(pair.private_key, message));
  }
}

void BM_Dilithium5Verify(benchmark::State& state) {
  const auto pair = crypto::GenerateDilithium5(kSeed);
  std::vector<std::vector<uint8_t>> messages, signatures;
  for (uint64_t i = 0; i < 64; ++i) {
    messages.push_back(Message(i));
    signatures.push_back(crypto::SignDilithium5(pair.private_key, messages.back()));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::VerifyDilithium5(pair.public_key, messages[i], signatures[i]));
    i = (i + 1) % messages.size();
  }
}

}  // namespace

BENCHMARK(BM_Dilithium5KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dilithium5Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dilithium5Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
