// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM, both with a 32-byte key,
// a 12-byte nonce and a 16-byte tag. Seal returns ciphertext followed by the tag; Open takes that
// form back and returns the plaintext only when the tag verifies (never a partial plaintext).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Errors: "invalid key size", "invalid nonce size", and for Open "message authentication failed"
// (kind kIntegrity; also for an input shorter than the tag).
Result<Bytes> ChaCha20Poly1305Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
Result<Bytes> ChaCha20Poly1305Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

Result<Bytes> Aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
Result<Bytes> Aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

// One direction of a ChaCha20-Poly1305 stream: the key schedule is set up once and each message
// only resets the nonce, so a frame costs no context allocation. Output matches the one-shot calls
// above byte for byte. One thread at a time; Clear (or destruction) wipes the key from the context.
class ChaCha20Poly1305Context {
 public:
  // Errors: "invalid key size", "cipher context allocation failed", "cipher initialisation failed".
  static Result<ChaCha20Poly1305Context> New(std::span<const uint8_t> key, bool seal);

  // Appends ciphertext and tag to out (which may already hold a frame header).
  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext, Bytes& out,
              std::span<const uint8_t> aad = {});
  // Puts the plaintext in out only when the tag verifies; out is wiped and emptied otherwise. A
  // failure leaves the context usable for the next message.
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed, Bytes& out,
              std::span<const uint8_t> aad = {});

  // The same in steps, for a message whose plaintext is not one contiguous piece: Start with the nonce
  // (and the additional data), Update with each piece in order (out may be in.data() itself, for sealing
  // or opening in place), then FinishSeal writes the 16-byte tag or FinishOpen checks it. Until
  // FinishOpen succeeds, whatever Update wrote is unauthenticated: on its failure the caller wipes it.
  Status Start(std::span<const uint8_t> nonce, std::span<const uint8_t> aad = {});
  Status Update(std::span<const uint8_t> in, uint8_t* out);
  Status FinishSeal(std::span<uint8_t> tag);
  Status FinishOpen(std::span<const uint8_t> tag);

  void Clear();
  bool Valid() const { return ctx_ != nullptr; }

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
  bool seal_ = true;
};

}  // namespace nurv::crypto
