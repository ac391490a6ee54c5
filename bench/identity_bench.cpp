// The two first-start derivations beside the same Argon2id work done through libargon2 directly, so the
// cost of our layers on top (NFKD, HKDF, SHA3, buffers) shows as the difference.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity/mnemonic.h"
#include "identity/server_keys.h"
#include "identity/session_keys.h"
#include "identity/wordlists.h"
#include "identity/words.h"

namespace {

const std::vector<std::string> kWords =
    nurv::identity::SplitWords("behave tongue radio silly dawn length solar test goose");

void BM_BaseDerivation(benchmark::State& state) {
  for (auto _ : state) {
    auto m = nurv::identity::DeriveBaseIdentityMnemonic("correct horse battery", "");
    if (!m) state.SkipWithError(m.error().Message().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_BaseArgon2idDirect(benchmark::State& state) {
  const std::string password = "correct horse battery";
  uint8_t salt[32] = {1}, out[64];
  for (auto _ : state) {
    int rc =
        argon2id_hash_raw(8, 262144, 4, password.data(), password.size(), salt, sizeof salt, out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

void BM_PepperDerivation(benchmark::State& state) {
  for (auto _ : state) {
    auto p = nurv::identity::deriveServerPepper(kWords, 1234);
    if (!p) state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p);
  }
}

void BM_PepperArgon2idDirect(benchmark::State& state) {
  const std::string password = nurv::identity::JoinWords(kWords);
  const std::string salt = "walnut-lagoon-0001234";
  uint8_t out[64];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(1, 65536, 4, password.data(), password.size(), salt.data(), salt.size(), out,
                               sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

// A user's session keys, what a first connection waits for (one 64 MiB pass, on memory kept from the
// run before). With two at once the knock's two derivations (words and session keys) run side by side.
void BM_SessionKeyDerivation(benchmark::State& state) {
  for (auto _ : state) {
    auto k = nurv::identity::DeriveSessionKeys(kWords, 1234, 7);
    if (!k) state.SkipWithError(k.error().Message().c_str());
    benchmark::DoNotOptimize(k);
  }
}

BENCHMARK(BM_BaseDerivation)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BaseArgon2idDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PepperDerivation)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SessionKeyDerivation)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SessionKeyDerivation)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Threads(2);
BENCHMARK(BM_PepperArgon2idDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  nurv::identity::InitWordlists();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
