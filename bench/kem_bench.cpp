// The cost of the per-connection key agreement, part by part and whole, beside the Argon2id derivation
// of one user's static session keys (the other cryptographic cost of a first connection).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "channel/key_agreement.h"
#include "crypto/mlkem1024.h"
#include "crypto/x25519.h"
#include "identity/session_keys.h"
#include "identity/words.h"

namespace {

using namespace nurv;

constexpr std::array<uint8_t, 32> kSeed{1, 2, 3};
const std::string kMode = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
const std::vector<uint8_t> kStatic(32, 7);

void BM_MlKem1024KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::MlKem1024KeyGen(kSeed, kSeed));
}

void BM_MlKem1024Encaps(benchmark::State& state) {
  const auto pair = crypto::MlKem1024KeyGen(kSeed, kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::MlKem1024Encaps(pair.encapsulation_key, kSeed));
}

void BM_MlKem1024Decaps(benchmark::State& state) {
  const auto pair = crypto::MlKem1024KeyGen(kSeed, kSeed);
  const auto enc = crypto::MlKem1024Encaps(pair.encapsulation_key, kSeed).value();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::MlKem1024Decaps(pair.decapsulation_key, enc.ciphertext));
}

// One side's X25519 work: a fresh key pair and one shared secret.
void BM_X25519(benchmark::State& state) {
  const auto peer = crypto::X25519Generate().value();
  for (auto _ : state) {
    auto own = crypto::X25519Generate();
    benchmark::DoNotOptimize(crypto::X25519SharedSecret(own->private_key, peer.public_key));
  }
}

// The shared secret alone, from the private key only (OpenSSL computes the public key again) and from
// the whole pair.
void BM_X25519SharedSecret(benchmark::State& state) {
  const auto peer = crypto::X25519Generate().value();
  const auto own = crypto::X25519Generate().value();
  const bool pair = state.range(0) == 1;
  for (auto _ : state) {
    if (pair)
      benchmark::DoNotOptimize(crypto::X25519SharedSecret(own, peer.public_key));
    else
      benchmark::DoNotOptimize(crypto::X25519SharedSecret(own.private_key.span(), peer.public_key));
  }
}

// Both sides of one connection's agreement, with fresh random keys as in production.
void BM_WholeKeyAgreement(benchmark::State& state) {
  for (auto _ : state) {
    auto client = channel::StartClientKeyAgreement();
    auto server = channel::RespondToClientHello(kMode, client->client_hello, kStatic, kStatic);
    auto keys = channel::FinishClientKeyAgreement(*client, kMode, server->server_hello, kStatic, kStatic);
    if (!keys) state.SkipWithError(keys.error().Message().c_str());
    benchmark::DoNotOptimize(keys);
  }
}

void BM_Argon2idSessionKeys(benchmark::State& state) {
  const std::vector<std::string> words =
      identity::SplitWords("behave tongue radio silly dawn length solar test goose");
  for (auto _ : state) {
    auto keys = identity::DeriveSessionKeys(words, 1234, 7);
    if (!keys) state.SkipWithError(keys.error().Message().c_str());
    benchmark::DoNotOptimize(keys);
  }
}

BENCHMARK(BM_MlKem1024KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem1024Encaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem1024Decaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519SharedSecret)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeKeyAgreement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Argon2idSessionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
