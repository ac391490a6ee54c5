// The cost of the per-connection key agreement, part by part and whole, each side's share of it for the
// unsigned (KEX1) and the signed (KEX2) agreement, beside the Argon2id derivation of one user's static
// session keys (the other cryptographic cost of a first connection).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "channel/key_agreement.h"
#include "crypto/dilithium5.h"
#include "crypto/ed25519.h"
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

// The server keys of the signed agreement (KEX2), made once.
struct SigningKeys {
  crypto::Ed25519KeyPair ed25519 = crypto::Ed25519FromSeed(std::vector<uint8_t>(32, 3)).value();
  crypto::Dilithium5KeyPair dilithium5 = crypto::GenerateDilithium5(kSeed);
  channel::ServerSigner Signer() const {
    return [this](std::span<const uint8_t> m) {
      return channel::SignServerMessage(ed25519.private_key.span(), dilithium5.private_key, m);
    };
  }
  channel::PinnedServerKeys Pinned() const { return {ed25519.public_key, dilithium5.public_key}; }
};
const SigningKeys& Keys() {
  static const SigningKeys keys;
  return keys;
}
channel::KeyAgreementVersion VersionOf(const benchmark::State& state) {
  return state.range(0) == 2 ? channel::KeyAgreementVersion::kSigned : channel::KeyAgreementVersion::kUnsigned;
}

// The server's CPU for one connection's agreement: answering a ClientHello (X25519, the encapsulation,
// the derivation, and for KEX2 the two signatures). Arg 1: KEX1, arg 2: KEX2.
void BM_ServerKeyAgreement(benchmark::State& state) {
  const auto client = channel::StartClientKeyAgreement(VersionOf(state)).value();
  const channel::ServerSigner signer = Keys().Signer();
  for (auto _ : state) {
    auto server = channel::RespondToClientHello(kMode, client.client_hello, kStatic, kStatic, signer);
    if (!server) state.SkipWithError(server.error().Message().c_str());
    benchmark::DoNotOptimize(server);
  }
}

// The client's CPU for it: its ephemeral keys, then finishing the ServerHello (for KEX2 after the two
// verifications). Arg 1: KEX1, arg 2: KEX2.
void BM_ClientKeyAgreement(benchmark::State& state) {
  const channel::PinnedServerKeys pinned = Keys().Pinned();
  const auto version = VersionOf(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto reference = channel::StartClientKeyAgreement(version).value();
    auto server =
        channel::RespondToClientHello(kMode, reference.client_hello, kStatic, kStatic, Keys().Signer()).value();
    state.ResumeTiming();
    auto client = channel::StartClientKeyAgreement(version);
    benchmark::DoNotOptimize(client);
    auto keys = channel::FinishClientKeyAgreement(reference, kMode, server.server_hello, kStatic, kStatic, &pinned);
    if (!keys) state.SkipWithError(keys.error().Message().c_str());
    benchmark::DoNotOptimize(keys);
  }
}

// The two signatures alone (the server's extra cost) and their two verifications (the client's).
void BM_ServerSignatures(benchmark::State& state) {
  const std::vector<uint8_t> message(58, 9);
  for (auto _ : state) {
    auto sig = channel::SignServerMessage(Keys().ed25519.private_key.span(), Keys().dilithium5.private_key, message);
    benchmark::DoNotOptimize(sig);
  }
}
void BM_VerifyServerSignatures(benchmark::State& state) {
  const std::vector<uint8_t> message(58, 9);
  const Bytes sig =
      channel::SignServerMessage(Keys().ed25519.private_key.span(), Keys().dilithium5.private_key, message).value();
  for (auto _ : state) benchmark::DoNotOptimize(channel::VerifyServerSignatures(Keys().Pinned(), message, sig));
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
BENCHMARK(BM_ServerKeyAgreement)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientKeyAgreement)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerSignatures)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyServerSignatures)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Argon2idSessionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
