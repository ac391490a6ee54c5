/*
 * Turns the two hellos of a connection and the user's static keys into one pair of directional
 * session keys, on either end. The client calls StartClientKeyAgreement, sends the client_hello it
 * returns, then passes the same object with the server's answer to FinishClientKeyAgreement; the
 * server does its whole part in one RespondToClientHello call. Both paths meet in TranscriptHash
 * and DeriveAgreedKeys, so the ends agree only if they feed in the same bytes in the same order. A
 * failing step returns its error before any key is derived.
 */
#include "channel/key_agreement.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace nurv::channel {

namespace {

// Both labels are inputs to the derivation, so a change to either one changes every agreed key and
// has to reach client and server together.
constexpr std::string_view kTranscriptLabel = "NURV-KEX1";
constexpr std::string_view kKeyInfo = "NURV-KEX1 session keys";
// Bytes per direction. HKDF is asked for twice this, 64, and the output is cut at offset 32.
constexpr size_t kAgreedKeyBytes = 32;

// Shared by the random and the known-answer forms: `m`, when absent, is drawn here.
Result<ServerKeyAgreement> Respond(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                   std::span<const uint8_t> static_c2s, std::span<const uint8_t> static_s2c,
                                   const crypto::X25519KeyPair& own,
                                   std::optional<std::span<const uint8_t, crypto::kMlKem1024SeedBytes>> m) {
  // hello->mlkem is a view into client_hello, so the caller's buffer has to stay alive until the
  // encapsulation below is done.
  auto hello = ParseHello(client_hello);
  if (!hello) return Fail(hello.error());
  auto x25519_secret = crypto::X25519SharedSecret(own, hello->x25519_public);
  if (!x25519_secret) return Fail(x25519_secret.error());
  // Encapsulation yields two things: the ciphertext, which travels in the ServerHello, and the
  // shared secret, which stays here and goes into the derivation.
  auto encapsulation = m ? crypto::MlKem1024Encaps(hello->mlkem, *m) : crypto::MlKem1024Encaps(hello->mlkem);
  if (!encapsulation) return Fail(encapsulation.error());

  ServerKeyAgreement out;
  // The ServerHello has to be complete before the keys are derived, because the transcript hash
  // covers it, ciphertext included. The ClientHello is hashed as it was received, not encoded
  // again.
  out.server_hello = EncodeHello(own.public_key, encapsulation->ciphertext);
  out.keys = DeriveAgreedKeys(TranscriptHash(mode_line, client_hello, out.server_hello), static_c2s,
                              static_s2c, *x25519_secret, encapsulation->shared_secret);
  return out;
}

Result<ClientKeyAgreement> Start(crypto::X25519KeyPair x25519, crypto::MlKem1024KeyPair mlkem) {
  ClientKeyAgreement out;
  out.x25519 = std::move(x25519);
  out.mlkem = std::move(mlkem);
  // Encoded from the members of out, since the parameters have been moved from by now.
  out.client_hello = EncodeHello(out.x25519.public_key, out.mlkem.encapsulation_key);
  return out;
}

}  // namespace

bool IsKeyAgreementStart(std::span<const uint8_t> first_four) {
  // The size test has to come first: std::equal walks as many magic bytes as first_four holds, so
  // a longer input would read past the magic. It also keeps a shorter input, even an empty one,
  // from matching as a prefix.
  return first_four.size() == kKeyAgreementMagic.size() &&
         std::equal(first_four.begin(), first_four.end(), AsBytes(kKeyAgreementMagic).begin());
}

// Lengths are not checked here. Only a 32-byte public key with a 1568-byte key or ciphertext gives
// a hello that ParseHello accepts on the other end.
Bytes EncodeHello(std::span<const uint8_t> x25519_public, std::span<const uint8_t> mlkem) {
  ByteWriter out(kHelloBytes);
  out.PutBytes(AsBytes(kKeyAgreementMagic)).PutBytes(x25519_public).PutBytes(mlkem);
  return out.Take();
}

Result<Hello> ParseHello(std::span<const uint8_t> bytes) {
  // The one valid size is 4 + 32 + 1568 = 1604 bytes. Testing it first also makes the calls to
  // first() and subspan() below valid for short input.
  if (bytes.size() != kHelloBytes) {
    return Fail("key agreement hello has " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kHelloBytes));
  }
  if (!IsKeyAgreementStart(bytes.first(kKeyAgreementMagic.size()))) {
    return Fail("key agreement hello does not start with KEX1");
  }
  ByteReader reader(bytes.subspan(kKeyAgreementMagic.size()));
  Hello hello;
  // The size was checked above, so neither read can come up short.
  const auto x = reader.ReadBytes(crypto::kX25519KeyBytes).value();
  std::copy(x.begin(), x.end(), hello.x25519_public.begin());
  // Exactly 1604 - 4 - 32 = 1568 bytes remain.
  hello.mlkem = reader.rest();
  return hello;
}

crypto::Digest32 TranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                std::span<const uint8_t> server_hello) {
  // The parts carry no length prefixes. The label and both hellos have fixed lengths, so the mode
  // line is the only part that varies and the boundaries stay unambiguous.
  return crypto::Sha256({AsBytes(kTranscriptLabel), AsBytes(mode_line), client_hello, server_hello});
}

AgreedKeys DeriveAgreedKeys(std::span<const uint8_t> transcript_hash, std::span<const uint8_t> static_c2s,
                            std::span<const uint8_t> static_s2c, std::span<const uint8_t> x25519_secret,
                            std::span<const uint8_t> mlkem_secret) {
  crypto::SecureBytes ikm;
  // The order is part of the protocol. Both ends pass the client-to-server key first, whatever
  // their own role; swapping two parts on one end would give it different keys.
  for (const auto part : {static_c2s, static_s2c, x25519_secret, mlkem_secret}) ikm.append(part);
  // The length is fixed and far below HKDF's limit, so the derivation cannot fail.
  crypto::SecureBytes okm =
      crypto::HkdfSha256(ikm, transcript_hash, AsBytes(kKeyInfo), 2 * kAgreedKeyBytes).value();
  AgreedKeys keys;
  keys.client_to_server = crypto::SecureBytes(okm.span().first(kAgreedKeyBytes));
  keys.server_to_client = crypto::SecureBytes(okm.span().subspan(kAgreedKeyBytes));
  return keys;
}

Result<ClientKeyAgreement> StartClientKeyAgreement() {
  auto x25519 = crypto::X25519Generate();
  if (!x25519) return Fail(x25519.error());
  auto mlkem = crypto::MlKem1024GenerateKeyPair();
  if (!mlkem) return Fail(mlkem.error());
  return Start(std::move(*x25519), std::move(*mlkem));
}

Result<ClientKeyAgreement> StartClientKeyAgreement(std::span<const uint8_t> x25519_private,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> d,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> z) {
  auto x25519 = crypto::X25519FromPrivate(x25519_private);
  if (!x25519) return Fail(x25519.error());
  // MlKem1024KeyGen returns the pair itself, so the X25519 private key is the only input that can
  // be refused here.
  return Start(std::move(*x25519), crypto::MlKem1024KeyGen(d, z));
}

Result<AgreedKeys> FinishClientKeyAgreement(const ClientKeyAgreement& client, std::string_view mode_line,
                                            std::span<const uint8_t> server_hello,
                                            std::span<const uint8_t> static_c2s,
                                            std::span<const uint8_t> static_s2c) {
  auto hello = ParseHello(server_hello);
  if (!hello) return Fail(hello.error());
  // Mirrors Respond: the client's own private halves meet the public key and ciphertext of the
  // server.
  auto x25519_secret = crypto::X25519SharedSecret(client.x25519, hello->x25519_public);
  if (!x25519_secret) return Fail(x25519_secret.error());
  auto mlkem_secret = crypto::MlKem1024Decaps(client.mlkem.decapsulation_key, hello->mlkem);
  if (!mlkem_secret) return Fail(mlkem_secret.error());
  // The stored client_hello is hashed, so it must still hold the very bytes that were sent.
  return DeriveAgreedKeys(TranscriptHash(mode_line, client.client_hello, server_hello), static_c2s,
                          static_s2c, *x25519_secret, *mlkem_secret);
}

Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c) {
  // A new pair for each call. It lives in this frame, which outlasts Respond's reference to it.
  auto own = crypto::X25519Generate();
  if (!own) return Fail(own.error());
  return Respond(mode_line, client_hello, static_c2s, static_s2c, *own, std::nullopt);
}

Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                std::span<const uint8_t> x25519_private,
                                                std::span<const uint8_t, crypto::kMlKem1024SeedBytes> m) {
  auto own = crypto::X25519FromPrivate(x25519_private);
  if (!own) return Fail(own.error());
  // Passing m fills the optional, which makes Respond pick the encapsulation that takes its
  // randomness from the caller.
  return Respond(mode_line, client_hello, static_c2s, static_s2c, *own, m);
}

}  // namespace nurv::channel
