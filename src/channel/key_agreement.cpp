/*
 * Computes both ends of a hybrid key agreement that mixes X25519 and ML-KEM-1024 secrets with the
 * user's static keys. The client starts by making key pairs and a ClientHello, the server answers
 * with its own hello and already holds the agreed keys, and the client finishes from that answer.
 * Both ends hash the same mode line and hellos and feed the hash into one derivation, so a
 * difference in any input yields different keys. In the signed version the server signs that hash
 * before appending the signatures to its hello, and the client verifies them before computing any
 * shared secret. No state is kept between calls except the client's key agreement object, which
 * must last from start to finish.
 */
#include "channel/key_agreement.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace nurv::channel {

namespace {

// Hash labels and info texts differ between the versions, so a hash or key of one version never
// stands in for the other's. Both ends must use identical bytes; changing one here breaks
// agreement with peers that still have the old text.
constexpr std::string_view kTranscriptLabel = "NURV-KEX1";
constexpr std::string_view kKeyInfo = "NURV-KEX1 session keys";
constexpr std::string_view kSignedTranscriptLabel = "NURV-KEX2";
constexpr std::string_view kSignedKeyInfo = "NURV-KEX2 session keys";
constexpr size_t kAgreedKeyBytes = 32;

constexpr std::string_view MagicOf(KeyAgreementVersion v) {
  return v == KeyAgreementVersion::kSigned ? kSignedKeyAgreementMagic : kKeyAgreementMagic;
}

// The transcript hash and the keys of a version, from the hellos (the ServerHello without signatures).
AgreedKeys Derive(KeyAgreementVersion version, std::string_view mode_line, std::span<const uint8_t> client_hello,
                  std::span<const uint8_t> server_hello_unsigned, std::span<const uint8_t> static_c2s,
                  std::span<const uint8_t> static_s2c, std::span<const uint8_t> x25519_secret,
                  std::span<const uint8_t> mlkem_secret) {
  // The hello passed in must be free of signatures for either version, since the server hashes it
  // before any exist. The signed server path calls DeriveAgreedKeys itself, because it already has
  // the hash from signing.
  const crypto::Digest32 th = version == KeyAgreementVersion::kSigned
                                  ? SignedTranscriptHash(mode_line, client_hello, server_hello_unsigned)
                                  : TranscriptHash(mode_line, client_hello, server_hello_unsigned);
  return DeriveAgreedKeys(version, th, static_c2s, static_s2c, x25519_secret, mlkem_secret);
}

// Shared by the random and the known-answer forms: `m`, when absent, is drawn here.
Result<ServerKeyAgreement> Respond(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                   std::span<const uint8_t> static_c2s, std::span<const uint8_t> static_s2c,
                                   const crypto::X25519KeyPair& own,
                                   std::optional<std::span<const uint8_t, crypto::kMlKem1024SeedBytes>> m,
                                   const ServerSigner& signer) {
  // The parsed hello's ML-KEM part is a view into client_hello, so those bytes must stay alive
  // until the encapsulation below is done.
  auto hello = ParseHello(client_hello);
  if (!hello) return Fail(hello.error());
  const KeyAgreementVersion version = hello->version;
  // The signer defaults to an empty function, which tests false. Stopping here means no secret is
  // computed for an agreement that could not be signed.
  if (version == KeyAgreementVersion::kSigned && !signer)
    return Fail("signed key agreement asked for, but the server has no signing keys");
  auto x25519_secret = crypto::X25519SharedSecret(own, hello->x25519_public);
  if (!x25519_secret) return Fail(x25519_secret.error());
  // Encapsulation gives two results: the ciphertext travels in the ServerHello, while the shared
  // secret goes only into the key derivation.
  auto encapsulation = m ? crypto::MlKem1024Encaps(hello->mlkem, *m) : crypto::MlKem1024Encaps(hello->mlkem);
  if (!encapsulation) return Fail(encapsulation.error());

  ServerKeyAgreement out;
  out.version = version;
  // Must come before either transcript hash, which covers these 1604 bytes.
  out.server_hello = EncodeHello(version, own.public_key, encapsulation->ciphertext);
  if (version == KeyAgreementVersion::kSigned) {
    // At this point server_hello still ends after the ciphertext. Hashing it after the signatures
    // are appended would give a value the client, which hashes only the first 1604 bytes, could
    // not reproduce.
    const crypto::Digest32 th2 = SignedTranscriptHash(mode_line, client_hello, out.server_hello);
    auto signatures = signer(ServerSignatureMessage(th2));
    if (!signatures) return Wrap("cannot sign the key agreement", signatures.error());
    // The client splits the answer at fixed offsets and expects 1604 + 4659 = 6263 bytes, so
    // signatures of another length are refused here instead of being sent.
    if (signatures->size() != kServerSignaturesBytes)
      return Fail("cannot sign the key agreement: the signatures have " + std::to_string(signatures->size()) +
                  " bytes, not " + std::to_string(kServerSignaturesBytes));
    out.keys = DeriveAgreedKeys(version, th2, static_c2s, static_s2c, *x25519_secret,
                                encapsulation->shared_secret);
    out.server_hello.insert(out.server_hello.end(), signatures->begin(), signatures->end());
    return out;
  }
  out.keys = Derive(version, mode_line, client_hello, out.server_hello, static_c2s, static_s2c, *x25519_secret,
                    encapsulation->shared_secret);
  return out;
}

// Common end of the random and the known-answer start.
Result<ClientKeyAgreement> Start(KeyAgreementVersion version, crypto::X25519KeyPair x25519,
                                 crypto::MlKem1024KeyPair mlkem) {
  ClientKeyAgreement out;
  out.version = version;
  out.x25519 = std::move(x25519);
  out.mlkem = std::move(mlkem);
  // Reads the keys from `out`, because the parameters have been moved from by now.
  out.client_hello = EncodeHello(version, out.x25519.public_key, out.mlkem.encapsulation_key);
  return out;
}

}  // namespace

std::string_view KeyAgreementName(KeyAgreementVersion v) {
  return v == KeyAgreementVersion::kSigned ? "x25519-mlkem1024-signed" : "x25519-mlkem1024";
}

// Input that is not exactly four bytes long matches nothing. For "KEX2" the first pass fails on
// the last character and the second returns kSigned; a frame length such as 00 00 01 00 fails
// both.
std::optional<KeyAgreementVersion> KeyAgreementStart(std::span<const uint8_t> first_four) {
  for (const KeyAgreementVersion v : {KeyAgreementVersion::kUnsigned, KeyAgreementVersion::kSigned}) {
    const std::string_view magic = MagicOf(v);
    // The size test has to come first: std::equal takes its length from first_four alone and would
    // read past the magic if that were longer.
    if (first_four.size() == magic.size() &&
        std::equal(first_four.begin(), first_four.end(), AsBytes(magic).begin()))
      return v;
  }
  return std::nullopt;
}

// Layout: magic at 0, X25519 key at 4, ML-KEM part from 36 to 1604. The lengths of the parts are
// not checked here, so callers must pass 32 and 1568 bytes or ParseHello will reject the result.
Bytes EncodeHello(KeyAgreementVersion version, std::span<const uint8_t> x25519_public,
                  std::span<const uint8_t> mlkem) {
  ByteWriter out(kHelloBytes);
  out.PutBytes(AsBytes(MagicOf(version))).PutBytes(x25519_public).PutBytes(mlkem);
  return out.Take();
}

Result<Hello> ParseHello(std::span<const uint8_t> bytes) {
  if (bytes.size() != kHelloBytes) {
    return Fail("key agreement hello has " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kHelloBytes));
  }
  // Taking the first four bytes is defined only because the length was checked above.
  const auto version = KeyAgreementStart(bytes.first(kKeyAgreementMagic.size()));
  if (!version) return Fail("key agreement hello does not start with KEX1 or KEX2");
  ByteReader reader(bytes.subspan(kKeyAgreementMagic.size()));
  Hello hello;
  hello.version = *version;
  // The size was checked above, so neither read can come up short.
  const auto x = reader.ReadBytes(crypto::kX25519KeyBytes).value();
  // The X25519 key is copied into the Hello, unlike the ML-KEM part, which stays a view.
  std::copy(x.begin(), x.end(), hello.x25519_public.begin());
  // What remains is 1604 - 4 - 32 = 1568 bytes, the size of both an encapsulation key and a
  // ciphertext.
  hello.mlkem = reader.rest();
  return hello;
}

// The label and both hellos have fixed lengths, so only the mode line varies and the joined input
// can be split in just one way. Both ends must pass the mode line byte for byte, line feed
// included.
crypto::Digest32 TranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                std::span<const uint8_t> server_hello) {
  return crypto::Sha256({AsBytes(kTranscriptLabel), AsBytes(mode_line), client_hello, server_hello});
}

crypto::Digest32 SignedTranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                      std::span<const uint8_t> unsigned_server_hello) {
  return crypto::Sha256(
      {AsBytes(kSignedTranscriptLabel), AsBytes(mode_line), client_hello, unsigned_server_hello});
}

// The label in front ties a signature to this use, so one made with the same keys over other data
// does not pass for it.
Bytes ServerSignatureMessage(std::span<const uint8_t> th2) {
  ByteWriter out(kServerSignatureLabel.size() + th2.size());
  out.PutBytes(AsBytes(kServerSignatureLabel)).PutBytes(th2);
  return out.Take();
}

Result<Bytes> SignServerMessage(std::span<const uint8_t> ed25519_private,
                                std::span<const uint8_t> dilithium5_private, std::span<const uint8_t> message) {
  // SignDilithium5 returns a plain vector with no error to inspect, so the key's length is checked
  // before the call and the signature's after it.
  if (dilithium5_private.size() != crypto::kDilithium5PrivateKeyBytes)
    return Fail("the server's Dilithium5 private key has " + std::to_string(dilithium5_private.size()) +
                " bytes, not " + std::to_string(crypto::kDilithium5PrivateKeyBytes));
  auto ed = crypto::Ed25519Sign(ed25519_private, message);
  if (!ed) return Wrap("Ed25519", ed.error());
  const std::vector<uint8_t> dilithium = crypto::SignDilithium5(dilithium5_private, message);
  if (ed->size() != crypto::kEd25519SignatureSize || dilithium.size() != crypto::kDilithium5SignatureBytes)
    return Fail("a server signature has the wrong length");
  // Ed25519 has to come first: VerifyServerSignatures cuts at byte 64 and takes the rest as
  // Dilithium5.
  Bytes both = std::move(*ed);
  both.insert(both.end(), dilithium.begin(), dilithium.end());
  return both;
}

Status VerifyServerSignatures(const PinnedServerKeys& keys, std::span<const uint8_t> message,
                              std::span<const uint8_t> signatures) {
  // Guards the split below, which needs at least 64 bytes. The kind is kDenied, so a wrong length
  // also counts as a failed server proof.
  if (signatures.size() != kServerSignaturesBytes)
    return Fail(Error("the server's signatures have " + std::to_string(signatures.size()) + " bytes, not " +
                          std::to_string(kServerSignaturesBytes),
                      ErrorKind::kDenied));
  // Both are checked, so that the time taken does not tell which one failed.
  const bool ed_ok = crypto::Ed25519Verify(keys.ed25519_public, message,
                                           signatures.first(crypto::kEd25519SignatureSize));
  const bool dilithium_ok = crypto::VerifyDilithium5(keys.dilithium5_public, message,
                                                     signatures.subspan(crypto::kEd25519SignatureSize));
  if (ed_ok && dilithium_ok) return Ok();
  // The chosen words complete the sentence: with only Ed25519 failing it reads "the server's
  // Ed25519 signature does not verify against the pinned server key".
  const char* which = !ed_ok && !dilithium_ok ? "Ed25519 and Dilithium5 signatures do"
                      : !ed_ok                ? "Ed25519 signature does"
                                              : "Dilithium5 signature does";
  return Fail(Error(std::string("the server's ") + which + " not verify against the pinned server key",
                    ErrorKind::kDenied));
}

// Recognises the errors of VerifyServerSignatures by kind and opening words together. Rewording
// those messages, or putting text in front of them, makes this return false.
bool IsServerProofFailure(const Error& err) {
  return err.Is(ErrorKind::kDenied) && err.Message().starts_with("the server's ");
}

AgreedKeys DeriveAgreedKeys(KeyAgreementVersion version, std::span<const uint8_t> transcript_hash,
                            std::span<const uint8_t> static_c2s, std::span<const uint8_t> static_s2c,
                            std::span<const uint8_t> x25519_secret, std::span<const uint8_t> mlkem_secret) {
  crypto::SecureBytes ikm;
  // The order is part of the protocol: both ends must append the same four secrets in the same
  // sequence to reach the same keys.
  for (const auto part : {static_c2s, static_s2c, x25519_secret, mlkem_secret}) ikm.append(part);
  const std::string_view info = version == KeyAgreementVersion::kSigned ? kSignedKeyInfo : kKeyInfo;
  // The length is fixed and far below HKDF's limit, so the derivation cannot fail.
  crypto::SecureBytes okm = crypto::HkdfSha256(ikm, transcript_hash, AsBytes(info), 2 * kAgreedKeyBytes).value();
  AgreedKeys keys;
  // Of the 64 derived bytes, 0 to 31 protect client-to-server traffic and 32 to 63 the other
  // direction. The names mean the direction, not the owner, so both ends use them unchanged.
  keys.client_to_server = crypto::SecureBytes(okm.span().first(kAgreedKeyBytes));
  keys.server_to_client = crypto::SecureBytes(okm.span().subspan(kAgreedKeyBytes));
  return keys;
}

Result<ClientKeyAgreement> StartClientKeyAgreement(KeyAgreementVersion version) {
  auto x25519 = crypto::X25519Generate();
  if (!x25519) return Fail(x25519.error());
  auto mlkem = crypto::MlKem1024GenerateKeyPair();
  if (!mlkem) return Fail(mlkem.error());
  return Start(version, std::move(*x25519), std::move(*mlkem));
}

// The same private key, d and z give the same ClientHello each time.
Result<ClientKeyAgreement> StartClientKeyAgreement(std::span<const uint8_t> x25519_private,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> d,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> z,
                                                   KeyAgreementVersion version) {
  auto x25519 = crypto::X25519FromPrivate(x25519_private);
  if (!x25519) return Fail(x25519.error());
  return Start(version, std::move(*x25519), crypto::MlKem1024KeyGen(d, z));
}

Result<AgreedKeys> FinishClientKeyAgreement(const ClientKeyAgreement& client, std::string_view mode_line,
                                            std::span<const uint8_t> server_hello,
                                            std::span<const uint8_t> static_c2s,
                                            std::span<const uint8_t> static_s2c,
                                            const PinnedServerKeys* pinned) {
  // The length follows from the version the client started with, not from what the answer claims:
  // 1604 bytes for kUnsigned, 6263 for kSigned.
  const size_t expected = ServerHelloBytes(client.version);
  if (server_hello.size() != expected)
    return Fail("ServerHello has " + std::to_string(server_hello.size()) + " bytes, not " +
                std::to_string(expected));
  const auto unsigned_part = server_hello.first(kHelloBytes);
  auto hello = ParseHello(unsigned_part);
  if (!hello) return Fail(hello.error());
  // An answer of the right length can still carry the other magic, for example 6263 bytes opening
  // with "KEX1". Refusing it keeps the server's answer from changing the version.
  if (hello->version != client.version)
    return Fail(std::string("ServerHello does not start with ") + std::string(MagicOf(client.version)));
  if (client.version == KeyAgreementVersion::kSigned) {
    if (pinned == nullptr) return Fail("signed key agreement needs the server's pinned keys");
    // Hashes the client's own copy of its hello. If the server received a different one, it signed
    // another hash and the check fails.
    const crypto::Digest32 th2 = SignedTranscriptHash(mode_line, client.client_hello, unsigned_part);
    if (auto st = VerifyServerSignatures(*pinned, ServerSignatureMessage(th2), server_hello.subspan(kHelloBytes));
        !st)
      return Fail(st.error());
  }
  auto x25519_secret = crypto::X25519SharedSecret(client.x25519, hello->x25519_public);
  if (!x25519_secret) return Fail(x25519_secret.error());
  auto mlkem_secret = crypto::MlKem1024Decaps(client.mlkem.decapsulation_key, hello->mlkem);
  if (!mlkem_secret) return Fail(mlkem_secret.error());
  // Gets the part without signatures, so a signed agreement arrives at the same th2 as was
  // verified above.
  return Derive(client.version, mode_line, client.client_hello, unsigned_part, static_c2s, static_s2c,
                *x25519_secret, *mlkem_secret);
}

Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                const ServerSigner& signer) {
  // A new X25519 pair for each answer; passing nullopt has the encapsulation draw its own
  // randomness as well.
  auto own = crypto::X25519Generate();
  if (!own) return Fail(own.error());
  return Respond(mode_line, client_hello, static_c2s, static_s2c, *own, std::nullopt, signer);
}

Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                std::span<const uint8_t> x25519_private,
                                                std::span<const uint8_t, crypto::kMlKem1024SeedBytes> m,
                                                const ServerSigner& signer) {
  // With the private key and m both fixed, the first 1604 bytes of the answer and the agreed keys
  // are repeatable for the same inputs.
  auto own = crypto::X25519FromPrivate(x25519_private);
  if (!own) return Fail(own.error());
  return Respond(mode_line, client_hello, static_c2s, static_s2c, *own, m, signer);
}

}  // namespace nurv::channel
