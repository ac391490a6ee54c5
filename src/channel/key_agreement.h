// The hybrid key agreement that gives every shell-port connection keys of its own: after the mode line
// the client sends ClientHello = magic || X25519 public key (32) || ML-KEM-1024 encapsulation key
// (1568), the server answers ServerHello = magic || X25519 public key (32) || ML-KEM-1024 ciphertext
// (1568), and both derive the session keys from the transcript. Two versions, told apart by the magic:
//
// "KEX1" (unsigned):
//   th  = SHA-256("NURV-KEX1" || mode line (with its line feed) || ClientHello || ServerHello)
//   OKM = HKDF-SHA256(salt = th, IKM = static c2s || static s2c || X25519 secret || ML-KEM secret,
//                     info = "NURV-KEX1 session keys", 64 bytes)
// "KEX2" (signed): the ServerHello goes on with the server's Ed25519 signature (64) and Dilithium5
// signature (4595), both over M = "NURV-KEX2 server signature" || th2, where
//   th2 = SHA-256("NURV-KEX2" || mode line || ClientHello || the ServerHello's first 1604 bytes)
//   OKM = HKDF-SHA256(salt = th2, the same IKM, info = "NURV-KEX2 session keys", 64 bytes)
// The client checks both signatures against the server keys its credential file pins, so only the
// holder of the server's private keys completes it.
//
// In both, the client-to-server key is OKM[0, 32) and the server-to-client key OKM[32, 64). The user's
// static session keys stay inputs, so only a holder of them gets the agreed keys.
//
// Pure computations only; reading and writing the hellos is the caller's business.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/dilithium5.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/mlkem1024.h"
#include "crypto/secure_bytes.h"
#include "crypto/x25519.h"

namespace nurv::channel {

enum class KeyAgreementVersion {
  kUnsigned,  // "KEX1"
  kSigned,    // "KEX2": the server signs the transcript
};

inline constexpr std::string_view kKeyAgreementMagic = "KEX1";
inline constexpr std::string_view kSignedKeyAgreementMagic = "KEX2";
// Both ends give the other this long for its hello (the server counts from the connection's acceptance).
inline constexpr std::chrono::seconds kKeyAgreementTimeout{10};
// A ClientHello of either version, and an unsigned ServerHello (or a signed one's first part).
inline constexpr size_t kHelloBytes = 4 + crypto::kX25519KeyBytes + crypto::kMlKem1024EncapsulationKeyBytes;
static_assert(crypto::kMlKem1024CiphertextBytes == crypto::kMlKem1024EncapsulationKeyBytes);
// The two signatures that end a signed ServerHello: Ed25519, then Dilithium5.
inline constexpr size_t kServerSignaturesBytes = crypto::kEd25519SignatureSize + crypto::kDilithium5SignatureBytes;
inline constexpr size_t kSignedServerHelloBytes = kHelloBytes + kServerSignaturesBytes;
static_assert(kSignedServerHelloBytes == 6263);
// What the server signs: this label, then th2.
inline constexpr std::string_view kServerSignatureLabel = "NURV-KEX2 server signature";

// The ServerHello's length for a version.
constexpr size_t ServerHelloBytes(KeyAgreementVersion v) {
  return v == KeyAgreementVersion::kSigned ? kSignedServerHelloBytes : kHelloBytes;
}
// The name audited for a session of that version: "x25519-mlkem1024" or "x25519-mlkem1024-signed".
std::string_view KeyAgreementName(KeyAgreementVersion v);

// The version whose ClientHello the first four bytes a client sends after the mode line open, or none
// for a frame length (a frame length is at most 2^20, so its first byte is always 0).
std::optional<KeyAgreementVersion> KeyAgreementStart(std::span<const uint8_t> first_four);
inline bool IsKeyAgreementStart(std::span<const uint8_t> first_four) {
  return KeyAgreementStart(first_four).has_value();
}

// A hello split into its parts: the X25519 public key and the ML-KEM-1024 key (ClientHello) or
// ciphertext (ServerHello).
struct Hello {
  KeyAgreementVersion version = KeyAgreementVersion::kUnsigned;
  std::array<uint8_t, crypto::kX25519KeyBytes> x25519_public{};
  std::span<const uint8_t> mlkem;  // points into the parsed bytes
};
Bytes EncodeHello(KeyAgreementVersion version, std::span<const uint8_t> x25519_public,
                  std::span<const uint8_t> mlkem);
inline Bytes EncodeHello(std::span<const uint8_t> x25519_public, std::span<const uint8_t> mlkem) {
  return EncodeHello(KeyAgreementVersion::kUnsigned, x25519_public, mlkem);
}
// Fails unless `bytes` is exactly kHelloBytes long and starts with "KEX1" or "KEX2". (A signed
// ServerHello is parsed from its first kHelloBytes.)
Result<Hello> ParseHello(std::span<const uint8_t> bytes);

// th of "KEX1" over the whole ServerHello.
crypto::Digest32 TranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                std::span<const uint8_t> server_hello);
// th2 of "KEX2" over the ServerHello without its signatures (its first kHelloBytes).
crypto::Digest32 SignedTranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                      std::span<const uint8_t> unsigned_server_hello);
// M = "NURV-KEX2 server signature" || th2 (58 bytes).
Bytes ServerSignatureMessage(std::span<const uint8_t> th2);

// The server's two signatures over M (kServerSignaturesBytes: Ed25519 then Dilithium5). The private
// keys are the server's: Ed25519 in its 64-byte form (or the 32-byte seed), Dilithium5 4864 bytes.
Result<Bytes> SignServerMessage(std::span<const uint8_t> ed25519_private,
                                std::span<const uint8_t> dilithium5_private, std::span<const uint8_t> message);
// How the server gets its signatures made: M in, the two signatures out. The private keys stay with
// whoever holds them.
using ServerSigner = std::function<Result<Bytes>(std::span<const uint8_t> message)>;

// The server keys a client pins (its credential file's): Ed25519 (32 bytes) and Dilithium5 (2592).
struct PinnedServerKeys {
  std::span<const uint8_t> ed25519_public;
  std::span<const uint8_t> dilithium5_public;
};
// Both signatures over M, against the pinned keys. A failure (kind kDenied) says which one failed.
Status VerifyServerSignatures(const PinnedServerKeys& keys, std::span<const uint8_t> message,
                              std::span<const uint8_t> signatures);
// True for the errors of a ServerHello whose signatures do not verify: the server did not prove that
// it holds the pinned keys.
bool IsServerProofFailure(const Error& err);

struct AgreedKeys {
  crypto::SecureBytes client_to_server;
  crypto::SecureBytes server_to_client;
};
// OKM of the version's info text ("NURV-KEX1 session keys" or "NURV-KEX2 session keys"), salted with its
// transcript hash (th or th2).
AgreedKeys DeriveAgreedKeys(KeyAgreementVersion version, std::span<const uint8_t> transcript_hash,
                            std::span<const uint8_t> static_c2s, std::span<const uint8_t> static_s2c,
                            std::span<const uint8_t> x25519_secret, std::span<const uint8_t> mlkem_secret);
inline AgreedKeys DeriveAgreedKeys(std::span<const uint8_t> transcript_hash, std::span<const uint8_t> static_c2s,
                                   std::span<const uint8_t> static_s2c, std::span<const uint8_t> x25519_secret,
                                   std::span<const uint8_t> mlkem_secret) {
  return DeriveAgreedKeys(KeyAgreementVersion::kUnsigned, transcript_hash, static_c2s, static_s2c,
                          x25519_secret, mlkem_secret);
}

// The client's half: its ephemeral keys and the ClientHello made of them. The private parts are wiped
// when the object goes.
struct ClientKeyAgreement {
  KeyAgreementVersion version = KeyAgreementVersion::kUnsigned;
  crypto::X25519KeyPair x25519;
  crypto::MlKem1024KeyPair mlkem;
  Bytes client_hello;
};
// With fresh random keys.
Result<ClientKeyAgreement> StartClientKeyAgreement(KeyAgreementVersion version = KeyAgreementVersion::kUnsigned);
// With given secrets, for known answers.
Result<ClientKeyAgreement> StartClientKeyAgreement(std::span<const uint8_t> x25519_private,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> d,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> z,
                                                   KeyAgreementVersion version = KeyAgreementVersion::kUnsigned);
// The agreed keys from the server's answer. Fails on a ServerHello of the wrong length or version, or a
// small-order X25519 key; an altered ciphertext gives other keys, which the first frame then shows.
// A signed agreement needs the pinned server keys and fails (IsServerProofFailure) unless both
// signatures verify; nothing else is computed before they do.
Result<AgreedKeys> FinishClientKeyAgreement(const ClientKeyAgreement& client, std::string_view mode_line,
                                            std::span<const uint8_t> server_hello,
                                            std::span<const uint8_t> static_c2s,
                                            std::span<const uint8_t> static_s2c,
                                            const PinnedServerKeys* pinned = nullptr);

// The server's half: the ServerHello to send and the agreed keys.
struct ServerKeyAgreement {
  KeyAgreementVersion version = KeyAgreementVersion::kUnsigned;
  Bytes server_hello;
  AgreedKeys keys;
};
// Answers a ClientHello of either version with fresh random keys; a "KEX2" one needs `signer` (without
// one it fails). Fails on a malformed hello, an encapsulation key that fails the modulus check, a
// small-order X25519 key, or a signer that fails or gives signatures of the wrong length.
Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                const ServerSigner& signer = nullptr);
// The same with given secrets, for known answers.
Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                std::span<const uint8_t> x25519_private,
                                                std::span<const uint8_t, crypto::kMlKem1024SeedBytes> m,
                                                const ServerSigner& signer = nullptr);

}  // namespace nurv::channel
