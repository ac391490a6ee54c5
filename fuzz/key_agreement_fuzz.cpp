// The hellos of the shell port's key agreement, both ways: the input is taken as a ClientHello the
// server answers (RespondToClientHello with fixed secrets) and as a ServerHello a client with fixed keys
// finishes. The first input byte picks whether the rest is used as it stands or laid over a valid hello
// (so that the fuzzer reaches the ML-KEM and X25519 checks behind the length and magic checks).
//
// Whatever the bytes, an accepted ClientHello is exactly one hello long and starts with the magic, its
// answer is a valid ServerHello, and a client finishing that answer gets the server's keys.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "channel/key_agreement.h"
#include "fuzz_util.h"

namespace {

using namespace nurv;

constexpr std::string_view kModeLine = "SERVER_MODE:PQ-HYBRID\n";

struct Fixture {
  std::array<uint8_t, 32> c2s{}, s2c{}, server_x25519{}, client_x25519{};
  std::array<uint8_t, crypto::kMlKem1024SeedBytes> d{}, z{}, m{};
  channel::ClientKeyAgreement client;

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
