/*
 * Runs both ends of the hybrid X25519 and ML-KEM key agreement in one process and compares the
 * keys they reach. The client makes a hello, the server answers it and derives its keys at once,
 * and the client finishes with that answer. Both ends mix in the two static keys and a hash over
 * the mode line and both hellos. Known vectors pin the exact bytes, random runs check agreement
 * and freshness, and damaged hellos check which faults are refused and which only lead to
 * different keys.
 */
#include "channel/key_agreement.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"

namespace nurv::channel {
namespace {

// Uses EXPECT because the ASSERT macros of GoogleTest need a function returning void. Bad hex is
// therefore recorded as a failure and the test goes on with empty bytes.
Bytes FromHex(const nlohmann::json& value) {
  auto bytes = HexDecode(value.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

std::array<uint8_t, 32> Seed(const nlohmann::json& value) {
  const Bytes bytes = FromHex(value);
  std::array<uint8_t, 32> seed{};
  EXPECT_EQ(bytes.size(), seed.size());
  // Copies no more than both sides hold, so a vector of the wrong length fails the check above
  // without reading or writing out of bounds; missing bytes stay zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), seed.size()), seed.begin());
  return seed;
}

nlohmann::json LoadCases() {
  std::ifstream in(std::string(NURV_TEST_DATA) + "/vectors/kex1.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in).at("cases");
}

TEST(KeyAgreement, ReproducesVectorsOnBothSides) {
  const auto cases = LoadCases();
  // Without this an empty case list would pass, as the loop below would check nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string mode_line = c.at("mode_line").get<std::string>();
    SCOPED_TRACE(mode_line);
    const Bytes c2s = FromHex(c.at("static_c2s")), s2c = FromHex(c.at("static_s2c"));

    // Passing the private key and both ML-KEM seeds takes the randomness out, so the hello must
    // match the vector byte for byte. Called without arguments, as in the next test, the function
    // picks its own values.
    auto client = StartClientKeyAgreement(FromHex(c.at("client_x25519_private")), Seed(c.at("mlkem_d")),
                                          Seed(c.at("mlkem_z")));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(HexEncode(crypto::Sha256(client->client_hello)),
              c.at("client_hello_sha256").get<std::string>());
    // Full hellos are optional in the vectors; the hash above covers the cases that leave them
    // out.
    if (c.contains("client_hello")) {
      EXPECT_EQ(HexEncode(client->client_hello), c.at("client_hello").get<std::string>());
    }

    auto server = RespondToClientHello(mode_line, client->client_hello, c2s, s2c,
                                       FromHex(c.at("server_x25519_private")), Seed(c.at("mlkem_m")));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    EXPECT_EQ(HexEncode(crypto::Sha256(server->server_hello)),
              c.at("server_hello_sha256").get<std::string>());
    if (c.contains("server_hello")) {
      EXPECT_EQ(HexEncode(server->server_hello), c.at("server_hello").get<std::string>());
    }
    // The hash is checked by itself so that a mismatch here points to the transcript and not to
    // the key derivation that uses it.
    EXPECT_EQ(HexEncode(TranscriptHash(mode_line, client->client_hello, server->server_hello)),
              c.at("transcript_sha256").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.server_to_client), c.at("s2c").get<std::string>());

    // The intermediate secrets, through the derivation alone.
    const AgreedKeys direct = DeriveAgreedKeys(FromHex(c.at("transcript_sha256")), c2s, s2c,
                                               FromHex(c.at("ss_x25519")), FromHex(c.at("ss_mlkem")));
    // If this holds while the server's keys above are wrong, the fault lies in the shared secrets
    // or the transcript fed to the derivation.
    EXPECT_EQ(HexEncode(direct.client_to_server), c.at("c2s").get<std::string>());

    // The client gets just what crosses the wire plus the static keys, and must reach the same
    // pair as the server.
    auto agreed = FinishClientKeyAgreement(*client, mode_line, server->server_hello, c2s, s2c);
    ASSERT_TRUE(agreed.has_value()) << agreed.error().Message();
    EXPECT_EQ(HexEncode(agreed->client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(agreed->server_to_client), c.at("s2c").get<std::string>());
  }
}

TEST(KeyAgreement, RandomRunsAgreeAndDiffer) {
  // The static keys are the same in both runs, so a difference between the runs can only come from
  // the fresh key exchange.
  const Bytes c2s(32, 1), s2c(32, 2);
  const std::string mode = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
  std::string first_key;
  for (int run = 0; run < 2; ++run) {
    auto client = StartClientKeyAgreement();
    ASSERT_TRUE(client.has_value());
    auto server = RespondToClientHello(mode, client->client_hello, c2s, s2c);
    ASSERT_TRUE(server.has_value());
    auto agreed = FinishClientKeyAgreement(*client, mode, server->server_hello, c2s, s2c);
    ASSERT_TRUE(agreed.has_value());
    EXPECT_EQ(HexEncode(agreed->client_to_server), HexEncode(server->keys.client_to_server));
    EXPECT_EQ(HexEncode(agreed->server_to_client), HexEncode(server->keys.server_to_client));
    // The two directions must not share a key.
    EXPECT_NE(HexEncode(agreed->client_to_server), HexEncode(agreed->server_to_client));
    if (run == 0)
      first_key = HexEncode(agreed->client_to_server);
    else
      EXPECT_NE(HexEncode(agreed->client_to_server), first_key);
  }
}

// What a hostile client or a damaged path can do to the hellos.
TEST(KeyAgreement, RefusesBadHellos) {
  const Bytes c2s(32, 1), s2c(32, 2);
  const std::string mode = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
  auto client = StartClientKeyAgreement();
  ASSERT_TRUE(client.has_value());
  // A reference into client, not a copy: client has to stay alive and unchanged, since it is also
  // used to finish the exchange below.
  const Bytes& good = client->client_hello;

  Bytes short_hello(good.begin(), good.end() - 1);
  Bytes long_hello = good;
  long_hello.push_back(0);
  Bytes bad_magic = good;
  // Turns the magic KEX1 into KEX2 and leaves the length right, so only the magic check can refuse
  // it.
  bad_magic[3] = '2';
  Bytes zero_x25519 = good;  // a point of small order: the shared secret is all zeros
  // The X25519 public key fills bytes 4 to 35, right after the four bytes of magic.
  std::fill_n(zero_x25519.begin() + 4, 32, uint8_t{0});
  Bytes one_x25519 = good;  // u = 1, also of small order
  std::fill_n(one_x25519.begin() + 4, 32, uint8_t{0});
  one_x25519[4] = 1;
  Bytes bad_ek = good;  // first coefficient 0xfff, above q
  // The ML-KEM key starts at byte 36 (4 + 32) and packs 12-bit coefficients, low byte first. 0xff
  // plus the low four bits of the next byte make 0xfff = 4095, while q is 3329. The OR keeps the
  // high four bits, which belong to the second coefficient.
  bad_ek[36] = 0xff;
  bad_ek[37] |= 0x0f;
  Bytes garbage(kHelloBytes, 0xff);  // after the magic: a key of small order, coefficients of 4095
  std::copy_n(AsBytes(kKeyAgreementMagic).begin(), 4, garbage.begin());

  struct Case {
    const char* name;
    const Bytes* hello;
  };
  for (const Case& c : {Case{"short", &short_hello}, Case{"long", &long_hello}, Case{"magic", &bad_magic},
                        Case{"zero x25519", &zero_x25519}, Case{"x25519 of order 1", &one_x25519},
                        Case{"ek above q", &bad_ek}, Case{"garbage", &garbage}}) {
    // The name is printed on failure, as the loop has no trace of its own.
    EXPECT_FALSE(RespondToClientHello(mode, *c.hello, c2s, s2c).has_value()) << c.name;
  }

  // At the client: a truncated ServerHello is refused outright; an altered ciphertext or mode line gives
  // keys that differ from the server's, so the first frame does not open.
  auto server = RespondToClientHello(mode, good, c2s, s2c);
  ASSERT_TRUE(server.has_value());
  const Bytes& reply = server->server_hello;
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, Bytes(reply.begin(), reply.end() - 10), c2s, s2c));
  Bytes low_order_reply = reply;
  // The small-order check is needed at the client too, here against the server's public key.
  std::fill_n(low_order_reply.begin() + 4, 32, uint8_t{0});
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, low_order_reply, c2s, s2c));
  Bytes altered = reply;
  // Byte 1000 lies well past the magic and the public key, inside the ciphertext. ML-KEM
  // decapsulation does not report an altered ciphertext but returns an unrelated secret, so the
  // call succeeds.
  altered[1000] ^= 4;
  auto wrong = FinishClientKeyAgreement(*client, mode, altered, c2s, s2c);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(HexEncode(wrong->client_to_server), HexEncode(server->keys.client_to_server));
  // Both hellos are intact here; the keys differ only because the mode line is part of the
  // transcript hash.
  auto other_mode = FinishClientKeyAgreement(*client, "SERVER_MODE:NURV/2.0-PQ-ONLY\n", reply, c2s, s2c);
  ASSERT_TRUE(other_mode.has_value());
  EXPECT_NE(HexEncode(other_mode->client_to_server), HexEncode(server->keys.client_to_server));
}

TEST(KeyAgreement, TellsClientHelloFromFrameLength) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    bool hello;
  };
  // A new connection's first four bytes are either the magic or a frame length. Read as a
  // big-endian number, KEX1 is 1262835761, far above the lengths 8 and 1048576 tried here. The
  // match is exact in letter case and in the last digit.
  for (const Case& c :
       {Case{{'K', 'E', 'X', '1'}, true}, Case{{0, 0, 0, 8}, false}, Case{{0, 0x10, 0, 0}, false},
        Case{{'K', 'E', 'X', '2'}, false}, Case{{'k', 'e', 'x', '1'}, false}}) {
    EXPECT_EQ(IsKeyAgreementStart(c.bytes), c.hello) << HexEncode(c.bytes);
  }
}

}  // namespace
}  // namespace nurv::channel
