/*
 * Checks the hybrid X25519 and ML-KEM-1024 key agreement from both ends, in its unsigned KEX1 and
 * signed KEX2 forms. The common path is a client start that yields a ClientHello, a server
 * response that yields a ServerHello and the server's keys, and a client finish that must reach
 * the same two directional keys. Fixed vectors pin the bytes on the wire and the intermediate
 * hashes, random runs check agreement, and damaged hellos check refusal. The signed tests share
 * one set of server keys, loaded once for the suite, and hand the client the matching public keys
 * to verify against.
 */
#include "channel/key_agreement.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "testutil/vectors.h"

namespace nurv::channel {
namespace {

using testutil::HexBytes;
// Names one instantiation of the template, so that Seed(...) turns a hex field into exactly 32
// bytes. The ML-KEM seeds and the Dilithium5 seed all go through it.
constexpr auto Seed = testutil::HexArray<32>;  // a 32-byte seed in hex

// Returns the cases by value, so the result does not depend on the lifetime of the document they
// were read from.
json::Doc LoadCases() { return testutil::LoadVectors("kex1.json").at("cases"); }

// Private keys and ML-KEM seeds come from the vectors, which makes both hellos reproducible byte
// for byte. Server and client are each compared with the recorded keys rather than only with each
// other, so an error made alike on both sides still shows.
TEST(KeyAgreement, ReproducesVectorsOnBothSides) {
  const auto cases = LoadCases();
  // Without this an empty vector file would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string mode_line = c.at("mode_line").get<std::string>();
    SCOPED_TRACE(mode_line);
    const Bytes c2s = HexBytes(c.at("static_c2s")), s2c = HexBytes(c.at("static_s2c"));

    // d and z are the two ML-KEM key generation seeds. Together with the given X25519 private key
    // they leave nothing random in the ClientHello.
    auto client = StartClientKeyAgreement(HexBytes(c.at("client_x25519_private")), Seed(c.at("mlkem_d")),
                                          Seed(c.at("mlkem_z")));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(HexEncode(crypto::Sha256(client->client_hello)),
              c.at("client_hello_sha256").get<std::string>());
    // The hash is required in each case, the full hello is optional. When present it shows where
    // the bytes differ, which a hash cannot.
    if (c.contains("client_hello")) {
      EXPECT_EQ(HexEncode(client->client_hello), c.at("client_hello").get<std::string>());
    }

    // m is the randomness of the ML-KEM encapsulation. Fixing it fixes the ciphertext, and with it
    // the ServerHello.
    auto server = RespondToClientHello(mode_line, client->client_hello, c2s, s2c,
                                       HexBytes(c.at("server_x25519_private")), Seed(c.at("mlkem_m")));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    EXPECT_EQ(HexEncode(crypto::Sha256(server->server_hello)),
              c.at("server_hello_sha256").get<std::string>());
    if (c.contains("server_hello")) {
      EXPECT_EQ(HexEncode(server->server_hello), c.at("server_hello").get<std::string>());
    }
    // The transcript binds the mode line and both hellos, so this catches a change in their order
    // or framing before it surfaces as an unexplained key mismatch.
    EXPECT_EQ(HexEncode(TranscriptHash(mode_line, client->client_hello, server->server_hello)),
              c.at("transcript_sha256").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.server_to_client), c.at("s2c").get<std::string>());

    // The intermediate secrets, through the derivation alone.
    const AgreedKeys direct = DeriveAgreedKeys(HexBytes(c.at("transcript_sha256")), c2s, s2c,
                                               HexBytes(c.at("ss_x25519")), HexBytes(c.at("ss_mlkem")));
    // The transcript hash and both shared secrets came straight from the vector here. If this
    // passes while the server's keys above are wrong, the fault lies in the exchange and not in
    // the derivation.
    EXPECT_EQ(HexEncode(direct.client_to_server), c.at("c2s").get<std::string>());

    auto agreed = FinishClientKeyAgreement(*client, mode_line, server->server_hello, c2s, s2c);
    ASSERT_TRUE(agreed.has_value()) << agreed.error().Message();
    EXPECT_EQ(HexEncode(agreed->client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(agreed->server_to_client), c.at("s2c").get<std::string>());
  }
}

// Uses the overloads that take no private values, so each run draws fresh secrets. The static keys
// and mode line stay the same across runs, so a difference between the runs can come only from the
// ephemeral part.
TEST(KeyAgreement, RandomRunsAgreeAndDiffer) {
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
    EXPECT_NE(HexEncode(agreed->client_to_server), HexEncode(agreed->server_to_client));
    // Run 0 records its key and run 1 must differ from it. Equal keys would mean that the
    // ephemeral secrets repeat or do not reach the derivation.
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
  // Refers into client, which therefore has to outlive it. The damaged variants below are copies,
  // so the good hello stays intact for the client checks further down.
  const Bytes& good = client->client_hello;

  Bytes short_hello(good.begin(), good.end() - 1);
  Bytes long_hello = good;
  long_hello.push_back(0);
  Bytes bad_magic = good;
  // KEX1 becomes KEX2, the magic of the signed version. The server is called without a signer
  // below, so it has to refuse.
  bad_magic[3] = '2';
  Bytes zero_x25519 = good;  // a point of small order: the shared secret is all zeros
  // Bytes 0 to 3 hold the magic and bytes 4 to 35 the X25519 public key. The ML-KEM part starts at
  // byte 36.
  std::fill_n(zero_x25519.begin() + 4, 32, uint8_t{0});
  Bytes one_x25519 = good;  // u = 1, also of small order
  std::fill_n(one_x25519.begin() + 4, 32, uint8_t{0});
  // X25519 coordinates are little-endian, so a 1 in the first key byte followed by 31 zeros
  // encodes u = 1.
  one_x25519[4] = 1;
  Bytes bad_ek = good;  // first coefficient 0xfff, above q
  // ML-KEM packs coefficients as 12 bits, low byte first: 0xff from byte 36 plus the low nibble
  // 0xf of byte 37 gives 0xfff = 4095, while q is 3329. The OR keeps the high nibble, which
  // belongs to the second coefficient, so only the first one is out of range.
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
    // EXPECT rather than ASSERT, so one wrongly accepted hello does not hide the results of the
    // cases after it.
    EXPECT_FALSE(RespondToClientHello(mode, *c.hello, c2s, s2c).has_value()) << c.name;
  }

  // At the client: a truncated ServerHello is refused outright; an altered ciphertext or mode line gives
  // keys that differ from the server's, so the first frame does not open.
  auto server = RespondToClientHello(mode, good, c2s, s2c);
  ASSERT_TRUE(server.has_value());
  const Bytes& reply = server->server_hello;
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, Bytes(reply.begin(), reply.end() - 10), c2s, s2c));
  Bytes low_order_reply = reply;
  // The same small-order check as on the server, now for the server's X25519 key. The length and
  // magic are still right, so only the key itself can cause the refusal.
  std::fill_n(low_order_reply.begin() + 4, 32, uint8_t{0});
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, low_order_reply, c2s, s2c));
  Bytes altered = reply;
  // Byte 1000 lies in the ML-KEM ciphertext, 964 bytes past its start at 36. ML-KEM decapsulation
  // does not report a bad ciphertext but returns an unrelated secret, so the finish succeeds and
  // only the keys differ.
  altered[1000] ^= 4;
  auto wrong = FinishClientKeyAgreement(*client, mode, altered, c2s, s2c);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(HexEncode(wrong->client_to_server), HexEncode(server->keys.client_to_server));
  // The hellos are untouched, so both shared secrets are right. The keys differ because the mode
  // line is part of the transcript. The same client state serves several finishes in this test, so
  // finishing must not use it up.
  auto other_mode = FinishClientKeyAgreement(*client, "SERVER_MODE:NURV/2.0-PQ-ONLY\n", reply, c2s, s2c);
  ASSERT_TRUE(other_mode.has_value());
  EXPECT_NE(HexEncode(other_mode->client_to_server), HexEncode(server->keys.client_to_server));
}

TEST(KeyAgreement, TellsClientHelloFromFrameLength) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    bool hello;
  };
  for (const Case& c :
       {Case{{'K', 'E', 'X', '1'}, true}, Case{{0, 0, 0, 8}, false}, Case{{0, 0x10, 0, 0}, false},
        Case{{'K', 'E', 'X', '3'}, false}, Case{{'k', 'e', 'x', '1'}, false}}) {
    EXPECT_EQ(IsKeyAgreementStart(c.bytes), c.hello) << HexEncode(c.bytes);
  }
  EXPECT_EQ(KeyAgreementStart(std::array<uint8_t, 4>{'K', 'E', 'X', '1'}), KeyAgreementVersion::kUnsigned);
  EXPECT_EQ(KeyAgreementStart(std::array<uint8_t, 4>{'K', 'E', 'X', '2'}), KeyAgreementVersion::kSigned);
  EXPECT_EQ(KeyAgreementName(KeyAgreementVersion::kUnsigned), "x25519-mlkem1024");
  EXPECT_EQ(KeyAgreementName(KeyAgreementVersion::kSigned), "x25519-mlkem1024-signed");
}

// The signed agreement: the vector server's keys, and the cases of the signed vectors.
class SignedKeyAgreement : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the vectors are parsed and the keys generated
  // a single time. The tests only read these objects, which keeps them independent of their order.
  static void SetUpTestSuite() {
    vectors_ = new nlohmann::json(testutil::LoadVectors("kex2.json"));
    // A failed ASSERT returns from this function, so the lookups below do not run on a null
    // document.
    ASSERT_FALSE(vectors_->is_null());
    const auto& v = *vectors_;
    ed25519_ = new crypto::Ed25519KeyPair(crypto::Ed25519FromSeed(HexBytes(v.at("server_ed25519_seed"))).value());
    dilithium5_ = new crypto::Dilithium5KeyPair(crypto::GenerateDilithium5(Seed(v.at("server_dilithium5_seed"))));
  }
  // Deleting a null pointer does nothing, so this also holds when the setup stopped before
  // creating the key pairs.
  static void TearDownTestSuite() {
    delete vectors_;
    delete ed25519_;
    delete dilithium5_;
  }

  // The lambda captures nothing and reads the static key pairs when it is called, so it may be
  // used only between suite setup and teardown. Its result carries both signatures in one buffer,
  // Ed25519 first.
  static ServerSigner Signer() {
    return [](std::span<const uint8_t> message) {
      return SignServerMessage(ed25519_->private_key.span(), dilithium5_->private_key, message);
    };
  }
  // The public halves of the keys that Signer uses. Callers keep the result in a local variable
  // because the client takes it by pointer.
  static PinnedServerKeys Pinned() { return {ed25519_->public_key, dilithium5_->public_key}; }

  static nlohmann::json* vectors_;
  static crypto::Ed25519KeyPair* ed25519_;
  static crypto::Dilithium5KeyPair* dilithium5_;
};
// Static data members need a definition outside the class. They stay null until the suite's setup
// fills them.
nlohmann::json* SignedKeyAgreement::vectors_ = nullptr;
crypto::Ed25519KeyPair* SignedKeyAgreement::ed25519_ = nullptr;
crypto::Dilithium5KeyPair* SignedKeyAgreement::dilithium5_ = nullptr;

// Follows the unsigned vector test and adds the signed transcript hash, the message that is signed
// and both signatures. Comparing signatures byte for byte works only because signing is
// deterministic for a given key and message.
TEST_F(SignedKeyAgreement, ReproducesVectorsOnBothSides) {
  const auto& v = *vectors_;
  // Checked first, because a key pair that does not match its seed would make each signature below
  // differ too.
  EXPECT_EQ(HexEncode(ed25519_->public_key), v.at("server_ed25519_public").get<std::string>());
  EXPECT_EQ(HexEncode(dilithium5_->public_key), v.at("server_dilithium5_public").get<std::string>());
  const auto& cases = v.at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string mode_line = c.at("mode_line").get<std::string>();
    // Several cases may share a mode line, so the transcript hash is added to tell them apart in a
    // failure.
    SCOPED_TRACE(mode_line + c.at("th2").get<std::string>());
    const Bytes c2s = HexBytes(c.at("static_c2s")), s2c = HexBytes(c.at("static_s2c"));
    auto client = StartClientKeyAgreement(HexBytes(c.at("client_x25519_private")), Seed(c.at("mlkem_d")),
                                          Seed(c.at("mlkem_z")), KeyAgreementVersion::kSigned);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(HexEncode(client->client_hello), c.at("client_hello").get<std::string>());

    auto server = RespondToClientHello(mode_line, client->client_hello, c2s, s2c,
                                       HexBytes(c.at("server_x25519_private")), Seed(c.at("mlkem_m")), Signer());
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    // Must be an ASSERT: first and subspan below have undefined behaviour on a buffer shorter than
    // they expect.
    ASSERT_EQ(server->server_hello.size(), kSignedServerHelloBytes);
    const std::span<const uint8_t> reply(server->server_hello);
    EXPECT_EQ(HexEncode(reply.first(kHelloBytes)), c.at("server_hello_unsigned").get<std::string>());
    // The signed transcript stops at the unsigned part of the ServerHello, since a signature
    // cannot cover itself.
    const crypto::Digest32 th2 = SignedTranscriptHash(mode_line, client->client_hello, reply.first(kHelloBytes));
    EXPECT_EQ(HexEncode(th2), c.at("th2").get<std::string>());
    EXPECT_EQ(HexEncode(ServerSignatureMessage(th2)), c.at("signed_message").get<std::string>());
    // The 64 bytes after the unsigned part are the Ed25519 signature, and the rest of the hello is
    // the Dilithium5 one.
    EXPECT_EQ(HexEncode(reply.subspan(kHelloBytes, 64)), c.at("ed25519_signature").get<std::string>());
    // (Compared as booleans: a difference would print thousands of hex digits.)
    EXPECT_TRUE(HexEncode(reply.subspan(kHelloBytes + 64)) == c.at("dilithium5_signature").get<std::string>())
        << "the Dilithium5 signature differs from the vector's";
    EXPECT_TRUE(HexEncode(server->server_hello) == c.at("server_hello").get<std::string>())
        << "the ServerHello differs from the vector's";
    EXPECT_EQ(HexEncode(crypto::Sha256(server->server_hello)), c.at("server_hello_sha256").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(server->keys.server_to_client), c.at("s2c").get<std::string>());
    // The intermediate secrets, through the derivation alone.
    const AgreedKeys direct = DeriveAgreedKeys(KeyAgreementVersion::kSigned, HexBytes(c.at("th2")), c2s, s2c,
                                               HexBytes(c.at("ss_x25519")), HexBytes(c.at("ss_mlkem")));
    EXPECT_EQ(HexEncode(direct.server_to_client), c.at("s2c").get<std::string>());

    // The client, from the vector's own ServerHello.
    const PinnedServerKeys pinned = Pinned();
    // Feeding the recorded hello instead of the one produced above tests the client's verification
    // against outside data, not against this server's output.
    auto agreed = FinishClientKeyAgreement(*client, mode_line, HexBytes(c.at("server_hello")), c2s, s2c, &pinned);
    ASSERT_TRUE(agreed.has_value()) << agreed.error().Message();
    EXPECT_EQ(HexEncode(agreed->client_to_server), c.at("c2s").get<std::string>());
    EXPECT_EQ(HexEncode(agreed->server_to_client), c.at("s2c").get<std::string>());
  }
}

// Every damaged signature is refused as an unproven server, wherever the damage lies: a bit flipped at
// the start, the middle or the end of either signature, and a signature from other keys.
TEST_F(SignedKeyAgreement, RefusesEveryDamagedSignature) {
  const Bytes c2s(32, 1), s2c(32, 2);
  const std::string mode = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
  auto client = StartClientKeyAgreement(KeyAgreementVersion::kSigned);
  ASSERT_TRUE(client.has_value());
  auto server = RespondToClientHello(mode, client->client_hello, c2s, s2c, Signer());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const PinnedServerKeys pinned = Pinned();
  // The undamaged hello must be accepted first. Otherwise the refusals below could have some other
  // cause and would prove nothing about the damage.
  ASSERT_TRUE(FinishClientKeyAgreement(*client, mode, server->server_hello, c2s, s2c, &pinned));

  constexpr size_t kEd = crypto::kEd25519SignatureSize, kDil = crypto::kDilithium5SignatureBytes;
  struct Case {
    const char* name;
    // Counted from the end of the unsigned part: 0 to 63 fall in the Ed25519 signature, 64 onwards
    // in the Dilithium5 one. For example, kEd / 2 = 32 is the first byte of S.
    size_t offset;  // from the start of the signatures
    uint8_t mask;
    const char* which;
  };
  const Case cases[] = {
      {"Ed25519 first bit", 0, 0x01, "Ed25519"},
      {"Ed25519 middle (R|S boundary)", kEd / 2, 0x80, "Ed25519"},
      {"Ed25519 last byte", kEd - 1, 0x40, "Ed25519"},
      {"Dilithium5 first byte (c~)", kEd, 0x01, "Dilithium5"},
      {"Dilithium5 middle (z)", kEd + kDil / 2, 0x08, "Dilithium5"},
      {"Dilithium5 last byte (hints)", kEd + kDil - 1, 0x01, "Dilithium5"},
  };
  for (const Case& c : cases) {
    Bytes damaged = server->server_hello;
    // Flips exactly one bit of a fresh copy, so the cases do not build on each other.
    damaged[kHelloBytes + c.offset] ^= c.mask;
    auto r = FinishClientKeyAgreement(*client, mode, damaged, c2s, s2c, &pinned);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IsServerProofFailure(r.error())) << c.name << ": " << r.error().Message();
    // The singular wording appears when just one signature fails, so this also shows that the
    // other one still verified and that the error names the right scheme.
    EXPECT_NE(r.error().Message().find(std::string(c.which) + " signature does not verify"), std::string::npos)
        << c.name << ": " << r.error().Message();
  }

  // The transcript is what is signed: another mode line, or any change before the signatures, fails too.
  auto other_mode = FinishClientKeyAgreement(*client, "SERVER_MODE:NURV/2.0-PQ-ONLY\n", server->server_hello,
                                             c2s, s2c, &pinned);
  ASSERT_FALSE(other_mode);
  EXPECT_TRUE(IsServerProofFailure(other_mode.error()));
  // Byte 10 is in the X25519 key, byte 1000 in the ML-KEM ciphertext, and the last is the final
  // byte before the signatures. In the unsigned version an altered ciphertext only led to
  // different keys; here the client must report an unproven server.
  for (size_t at : {size_t{10}, size_t{1000}, kHelloBytes - 1}) {
    Bytes altered = server->server_hello;
    altered[at] ^= 2;
    auto r = FinishClientKeyAgreement(*client, mode, altered, c2s, s2c, &pinned);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(IsServerProofFailure(r.error())) << at << ": " << r.error().Message();
  }

  // A server that holds the user's static keys but signs with keys of its own.
  const auto other_ed = crypto::Ed25519FromSeed(Bytes(32, 9)).value();
  // The braces set the first seed byte to 7 and leave the other 31 at zero.
  const auto other_dil = crypto::GenerateDilithium5(std::array<uint8_t, 32>{7});
  auto impostor = RespondToClientHello(mode, client->client_hello, c2s, s2c, [&](std::span<const uint8_t> m) {
    return SignServerMessage(other_ed.private_key.span(), other_dil.private_key, m);
  });
  // The server does not compare its signer with any pinned key, so the response succeeds.
  // Detecting foreign keys is up to the client.
  ASSERT_TRUE(impostor.has_value());
  auto refused = FinishClientKeyAgreement(*client, mode, impostor->server_hello, c2s, s2c, &pinned);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsServerProofFailure(refused.error()));
  EXPECT_NE(refused.error().Message().find("Ed25519 and Dilithium5 signatures do not verify"), std::string::npos)
      << refused.error().Message();
  // One good signature does not make up for the other.
  auto half = RespondToClientHello(mode, client->client_hello, c2s, s2c, [&](std::span<const uint8_t> m) {
    // The genuine Ed25519 key next to a foreign Dilithium5 key: one signature verifies and the
    // other does not.
    return SignServerMessage(ed25519_->private_key.span(), other_dil.private_key, m);
  });
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, half->server_hello, c2s, s2c, &pinned));
}

// Covers refusals that do not depend on a forged signature: wrong sizes, a changed version, no
// pinned keys, and a server whose signer is absent or fails. It ends by checking that the unsigned
// version still works beside the signed one.
TEST_F(SignedKeyAgreement, RefusesWrongLengthsVersionsAndMissingKeys) {
  const Bytes c2s(32, 1), s2c(32, 2);
  const std::string mode = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
  const PinnedServerKeys pinned = Pinned();
  auto client = StartClientKeyAgreement(KeyAgreementVersion::kSigned);
  ASSERT_TRUE(client.has_value());
  ASSERT_EQ(std::string(client->client_hello.begin(), client->client_hello.begin() + 4), "KEX2");
  auto server = RespondToClientHello(mode, client->client_hello, c2s, s2c, Signer());
  ASSERT_TRUE(server.has_value());
  const Bytes& good = server->server_hello;

  // Any other length is refused before anything is computed.
  for (size_t length : {size_t{0}, kHelloBytes, kSignedServerHelloBytes - 1, kSignedServerHelloBytes + 1}) {
    // min keeps the copy inside good for the one length that is greater. resize then adds a single
    // zero byte there and changes nothing for the shorter lengths.
    Bytes hello(good.begin(), good.begin() + std::min(length, good.size()));
    hello.resize(length, 0);
    auto r = FinishClientKeyAgreement(*client, mode, hello, c2s, s2c, &pinned);
    ASSERT_FALSE(r) << length;
    // The exact text matters. A reply of kHelloBytes, which would be right for the unsigned
    // version, must still be measured against the signed size, because the client asked for KEX2.
    EXPECT_EQ(r.error().Message(),
              "ServerHello has " + std::to_string(length) + " bytes, not " + std::to_string(kSignedServerHelloBytes));
  }
  // A hello of the other version: refused.
  Bytes relabelled = good;
  // Turns KEX2 into KEX1 and leaves the length as it was. The client must hold the reply to the
  // version it started with and not follow the label it receives.
  relabelled[3] = '1';
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, relabelled, c2s, s2c, &pinned));
  // Signed agreement without pinned keys cannot be finished.
  EXPECT_FALSE(FinishClientKeyAgreement(*client, mode, good, c2s, s2c, nullptr));
  // A server without signing keys refuses a signed ClientHello; one that gives short signatures fails.
  EXPECT_FALSE(RespondToClientHello(mode, client->client_hello, c2s, s2c));
  // 100 bytes cover the 64 of an Ed25519 signature but not a whole Dilithium5 one. The server has
  // to check the signer's output instead of sending a hello of the wrong size.
  EXPECT_FALSE(RespondToClientHello(mode, client->client_hello, c2s, s2c,
                                    [](std::span<const uint8_t>) -> Result<Bytes> { return Bytes(100, 0); }));
  // An error from the signer must fail the whole response, not lead to an unsigned answer.
  EXPECT_FALSE(RespondToClientHello(mode, client->client_hello, c2s, s2c,
                                    [](std::span<const uint8_t>) -> Result<Bytes> { return Fail("no key"); }));

  // The unsigned agreement is unchanged beside it: a KEX1 hello gets an unsigned answer even from a
  // server that could sign.
  auto kex1 = StartClientKeyAgreement();
  ASSERT_TRUE(kex1.has_value());
  auto kex1_reply = RespondToClientHello(mode, kex1->client_hello, c2s, s2c, Signer());
  ASSERT_TRUE(kex1_reply.has_value());
  // The unsigned size shows that no signatures were appended: the ClientHello's version decides
  // the form of the answer, not the presence of a signer.
  EXPECT_EQ(kex1_reply->server_hello.size(), kHelloBytes);
  EXPECT_TRUE(FinishClientKeyAgreement(*kex1, mode, kex1_reply->server_hello, c2s, s2c));
  // And the two versions' keys differ for the same secrets (the info text and the transcript label).
  const Bytes th(32, 3), ss(32, 4);
  // Transcript hash, static keys and shared secrets are identical in both calls, so only the
  // version can separate the keys. This keeps a key of one version from being valid in the other.
  EXPECT_NE(HexEncode(DeriveAgreedKeys(KeyAgreementVersion::kSigned, th, c2s, s2c, ss, ss).client_to_server),
            HexEncode(DeriveAgreedKeys(KeyAgreementVersion::kUnsigned, th, c2s, s2c, ss, ss).client_to_server));
}

}  // namespace
}  // namespace nurv::channel
