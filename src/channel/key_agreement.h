// The hybrid key agreement that gives every shell-port connection keys of its own: after the mode line
// the client sends ClientHello = "KEX1" || X25519 public key (32) || ML-KEM-1024 encapsulation key
// (1568), the server answers ServerHello = "KEX1" || X25519 public key (32) || ML-KEM-1024 ciphertext
// (1568), and both derive
//   th  = SHA-256("NURV-KEX1" || mode line (with its line feed) || ClientHello || ServerHello)
//   OKM = HKDF-SHA256(salt = th, IKM = static c2s || static s2c || X25519 secret || ML-KEM secret,
//                     info = "NURV-KEX1 session keys", 64 bytes)
// with the client-to-server key OKM[0, 32) and the server-to-client key OKM[32, 64). The user's static
// session keys stay inputs, so only a holder of them gets the agreed keys: authentication is unchanged.
//
// Pure computations only; reading and writing the hellos is the caller's business.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/mlkem1024.h"
#include "crypto/secure_bytes.h"
#include "crypto/x25519.h"

namespace nurv::channel {

inline constexpr std::string_view kKeyAgreementMagic = "KEX1";
// Both ends give the other this long for its hello (the server counts from the connection's acceptance).
inline constexpr std::chrono::seconds kKeyAgreementTimeout{10};
inline constexpr size_t kHelloBytes = 4 + crypto::kX25519KeyBytes + crypto::kMlKem1024EncapsulationKeyBytes;
static_assert(crypto::kMlKem1024CiphertextBytes == crypto::kMlKem1024EncapsulationKeyBytes);

// True when the first four bytes a client sends after the mode line open a ClientHello rather than a
// frame length (a frame length is at most 2^20, so its first byte is always 0).
bool IsKeyAgreementStart(std::span<const uint8_t> first_four);

// A hello split into its parts: the X25519 public key and the ML-KEM-1024 key (ClientHello) or
// ciphertext (ServerHello).
struct Hello {
  std::array<uint8_t, crypto::kX25519KeyBytes> x25519_public{};
  std::span<const uint8_t> mlkem;  // points into the parsed bytes
};
Bytes EncodeHello(std::span<const uint8_t> x25519_public, std::span<const uint8_t> mlkem);
// Fails unless `bytes` is exactly kHelloBytes long and starts with "KEX1".
Result<Hello> ParseHello(std::span<const uint8_t> bytes);

crypto::Digest32 TranscriptHash(std::string_view mode_line, std::span<const uint8_t> client_hello,
                                std::span<const uint8_t> server_hello);

struct AgreedKeys {
  crypto::SecureBytes client_to_server;
  crypto::SecureBytes server_to_client;
};
AgreedKeys DeriveAgreedKeys(std::span<const uint8_t> transcript_hash, std::span<const uint8_t> static_c2s,
                            std::span<const uint8_t> static_s2c, std::span<const uint8_t> x25519_secret,
                            std::span<const uint8_t> mlkem_secret);

// The client's half: its ephemeral keys and the ClientHello made of them. The private parts are wiped
// when the object goes.
struct ClientKeyAgreement {
  crypto::X25519KeyPair x25519;
  crypto::MlKem1024KeyPair mlkem;
  Bytes client_hello;
};
// With fresh random keys.
Result<ClientKeyAgreement> StartClientKeyAgreement();
// With given secrets, for known answers.
Result<ClientKeyAgreement> StartClientKeyAgreement(std::span<const uint8_t> x25519_private,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> d,
                                                   std::span<const uint8_t, crypto::kMlKem1024SeedBytes> z);
// The agreed keys from the server's answer. Fails on a malformed ServerHello or a small-order X25519
// key; an altered ciphertext gives other keys, which the first frame then shows.
Result<AgreedKeys> FinishClientKeyAgreement(const ClientKeyAgreement& client, std::string_view mode_line,
                                            std::span<const uint8_t> server_hello,
                                            std::span<const uint8_t> static_c2s,
                                            std::span<const uint8_t> static_s2c);

// The server's half: the ServerHello to send and the agreed keys.
struct ServerKeyAgreement {
  Bytes server_hello;
  AgreedKeys keys;
};
// Answers a ClientHello with fresh random keys. Fails on a malformed hello, an encapsulation key that
// fails the modulus check, or a small-order X25519 key.
Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c);
// The same with given secrets, for known answers.
Result<ServerKeyAgreement> RespondToClientHello(std::string_view mode_line,
                                                std::span<const uint8_t> client_hello,
                                                std::span<const uint8_t> static_c2s,
                                                std::span<const uint8_t> static_s2c,
                                                std::span<const uint8_t> x25519_private,
                                                std::span<const uint8_t, crypto::kMlKem1024SeedBytes> m);

}  // namespace nurv::channel
