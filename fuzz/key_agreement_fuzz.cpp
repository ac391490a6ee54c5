// The hellos of the shell port's key agreement, both ways: the input is taken as a ClientHello the
// server answers (RespondToClientHello with fixed secrets) and as a ServerHello a client with fixed keys
// finishes. The first input byte picks whether the rest is used as it stands or laid over a valid hello
// (so that the fuzzer reaches the ML-KEM and X25519 checks behind the length and magic checks).
//
// Whatever the bytes, an accepted ClientHello is exactly one hello long and starts with a magic, its
// answer is a valid ServerHello, and a client finishing that answer gets the server's keys. A signed
// ServerHello that a client pinning the server's keys accepts carries the first 1604 bytes the server
// signed: nobody without the server's private keys can make the client take other ones.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "channel/key_agreement.h"
#include "crypto/dilithium5.h"
#include "crypto/ed25519.h"
#include "fuzz_util.h"

namespace {

using namespace nurv;

constexpr std::string_view kModeLine = "SERVER_MODE:PQ-HYBRID\n";

struct Fixture {
  std::array<uint8_t, 32> c2s{}, s2c{}, server_x25519{}, client_x25519{};
  std::array<uint8_t, crypto::kMlKem1024SeedBytes> d{}, z{}, m{};
  channel::ClientKeyAgreement client, signed_client;
  crypto::Ed25519KeyPair ed25519;
  crypto::Dilithium5KeyPair dilithium5;
  channel::ServerSigner signer;
  channel::PinnedServerKeys pinned;

  Fixture() {
    for (size_t i = 0; i < 32; ++i) {
      c2s[i] = static_cast<uint8_t>(i);
      s2c[i] = static_cast<uint8_t>(0x40 + i);
      server_x25519[i] = static_cast<uint8_t>(0x80 + i);
      client_x25519[i] = static_cast<uint8_t>(0xc0 + i);
      d[i] = static_cast<uint8_t>(3 * i);
      z[i] = static_cast<uint8_t>(5 * i);
      m[i] = static_cast<uint8_t>(7 * i);
    }
    auto started = channel::StartClientKeyAgreement(client_x25519, d, z);
    NURV_FUZZ_CHECK(started.has_value(), "client key agreement with fixed secrets");
    client = std::move(*started);
    auto signed_started =
        channel::StartClientKeyAgreement(client_x25519, d, z, channel::KeyAgreementVersion::kSigned);
    NURV_FUZZ_CHECK(signed_started.has_value(), "signed client key agreement with fixed secrets");
    signed_client = std::move(*signed_started);

    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x11 * i);
    auto ed = crypto::Ed25519FromSeed(seed);
    NURV_FUZZ_CHECK(ed.has_value(), "ed25519 from a fixed seed");
    ed25519 = std::move(*ed);
    dilithium5 = crypto::GenerateDilithium5(seed);
    signer = [this](std::span<const uint8_t> message) {
      return channel::SignServerMessage(ed25519.private_key, dilithium5.private_key, message);
    };
    pinned = {ed25519.public_key, dilithium5.public_key};
  }
};

const Fixture& TheFixture() {
  static const Fixture* fixture = new Fixture();
  return *fixture;
}

// The input laid over a copy of base from its start: bytes past base's end are dropped.
std::vector<uint8_t> Overlay(std::span<const uint8_t> base, std::span<const uint8_t> input) {
  std::vector<uint8_t> out(base.begin(), base.end());
  std::copy_n(input.begin(), std::min(input.size(), out.size()), out.begin());
  return out;
}

int FuzzSigned(const Fixture& f, bool overlay, std::span<const uint8_t> input) {
  // As a signed ClientHello the server answers with its signatures.
  const std::vector<uint8_t> client_hello = overlay ? Overlay(f.signed_client.client_hello, input)
                                                    : std::vector<uint8_t>(input.begin(), input.end());
  auto answered =
      channel::RespondToClientHello(kModeLine, client_hello, f.c2s, f.s2c, f.server_x25519, f.m, f.signer);
  if (answered && answered->version == channel::KeyAgreementVersion::kSigned) {
    NURV_FUZZ_CHECK(answered->server_hello.size() == channel::kSignedServerHelloBytes,
                    std::to_string(answered->server_hello.size()));
  }

  // As a signed ServerHello a client that pins the server's keys finishes.
  static const std::vector<uint8_t> valid = [&] {
    auto a = channel::RespondToClientHello(kModeLine, f.signed_client.client_hello, f.c2s, f.s2c,
                                           f.server_x25519, f.m, f.signer);
    NURV_FUZZ_CHECK(a.has_value() && a->server_hello.size() == channel::kSignedServerHelloBytes,
                    "signed answer to the fixed client");
    return std::vector<uint8_t>(a->server_hello.begin(), a->server_hello.end());
  }();
  const std::vector<uint8_t> server_hello =
      overlay ? Overlay(valid, input) : std::vector<uint8_t>(input.begin(), input.end());
  auto finished =
      channel::FinishClientKeyAgreement(f.signed_client, kModeLine, server_hello, f.c2s, f.s2c, &f.pinned);
  if (finished) {
    NURV_FUZZ_CHECK(server_hello.size() == channel::kSignedServerHelloBytes, std::to_string(server_hello.size()));
    NURV_FUZZ_CHECK(std::equal(valid.begin(), valid.begin() + channel::kHelloBytes, server_hello.begin()),
                    "a ServerHello the server did not sign was accepted");
  }
  // Without pinned keys a signed agreement never completes.
  NURV_FUZZ_CHECK(!channel::FinishClientKeyAgreement(f.signed_client, kModeLine, server_hello, f.c2s, f.s2c),
                  "signed agreement finished without pinned keys");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  (void)TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = TheFixture();
  const bool overlay = (data[0] & 1) != 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  // Bit 1 picks the signed agreement: each signature costs, so it gets a share of the runs only.
  if ((data[0] & 2) != 0) return FuzzSigned(f, overlay, input);

  // As a ClientHello the server answers.
  const std::vector<uint8_t> client_hello =
      overlay ? Overlay(f.client.client_hello, input) : std::vector<uint8_t>(input.begin(), input.end());
  auto answered = channel::RespondToClientHello(kModeLine, client_hello, f.c2s, f.s2c, f.server_x25519, f.m);
  if (answered) {
    NURV_FUZZ_CHECK(client_hello.size() == channel::kHelloBytes, std::to_string(client_hello.size()));
    NURV_FUZZ_CHECK(channel::IsKeyAgreementStart(std::span(client_hello).first(4)), "magic");
    NURV_FUZZ_CHECK(channel::ParseHello(answered->server_hello).has_value(), "server hello parses");
    if (client_hello == f.client.client_hello) {
      auto keys = channel::FinishClientKeyAgreement(f.client, kModeLine, answered->server_hello, f.c2s, f.s2c);
      NURV_FUZZ_CHECK(keys.has_value(), "client finishes the server's answer");
      NURV_FUZZ_CHECK(std::ranges::equal(keys->client_to_server, answered->keys.client_to_server) &&
                          std::ranges::equal(keys->server_to_client, answered->keys.server_to_client),
                      "both ends agree");
    }
  }

  // As a ServerHello the client finishes: a valid one comes from the server's own answer above.
  static const std::vector<uint8_t> valid_server_hello = [&] {
    auto a = channel::RespondToClientHello(kModeLine, f.client.client_hello, f.c2s, f.s2c, f.server_x25519, f.m);
    NURV_FUZZ_CHECK(a.has_value(), "answer to the fixed client");
    return std::vector<uint8_t>(a->server_hello.begin(), a->server_hello.end());
  }();
  const std::vector<uint8_t> server_hello =
      overlay ? Overlay(valid_server_hello, input) : std::vector<uint8_t>(input.begin(), input.end());
  auto finished = channel::FinishClientKeyAgreement(f.client, kModeLine, server_hello, f.c2s, f.s2c);
  if (finished) {
    NURV_FUZZ_CHECK(server_hello.size() == channel::kHelloBytes, std::to_string(server_hello.size()));
    NURV_FUZZ_CHECK(finished->client_to_server.size() == 32 && finished->server_to_client.size() == 32,
                    "key sizes");
  }
  return 0;
}
