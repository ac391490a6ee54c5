// The server's identity: public keys and fingerprint in ordinary fields, the two private keys in
// SecureMemory regions that the identity creates (through its setters) and alone closes.
//
// Threads: the setters run during initialisation, before other tasks exist. The periodic canary check
// (VerifyCanaries) may overlap the shutdown wipe (ZeroPrivateKeys): the region references are shared
// pointers swapped under a small lock (held only to copy or swap a reference, never during a check), and a
// region refuses checks once closed, so a late check never reads a released region.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "identity/secure_memory.h"

namespace nurv::identity {

class ServerIdentity {
 public:
  ServerIdentity() = default;
  ServerIdentity(const ServerIdentity&) = delete;
  ServerIdentity& operator=(const ServerIdentity&) = delete;
  ~ServerIdentity();  // wipes any key still held

  Bytes DilithiumPublicKey;  // 2592 bytes
  Bytes Ed25519PublicKey;    // 32 bytes
  std::string Fingerprint;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  int Version = 1;

  // Moves the key into a new pinned region and overwrites the caller's buffer with zeros. An absent
  // input (std::nullopt) does nothing. Errors: "failed to allocate secure memory for Dilithium key: %w",
  // "failed to allocate secure memory for Ed25519 key: %w".
  Status setDilithiumPrivateKey(std::optional<std::span<uint8_t>> key);
  Status setEd25519PrivateKey(std::optional<std::span<uint8_t>> key);

  // "Dilithium key: %w" or "Ed25519 key: %w" for the first region whose canaries do not check.
  Status VerifyCanaries() const;
  // Checks, wipes and releases both regions (a bad canary is logged, the wipe goes ahead) and drops
  // the references. A second call does nothing.
  void ZeroPrivateKeys();

  // The regions, or nullptr when absent. Read a key with region->WithData(...).
  std::shared_ptr<SecureMemory> dilithiumPrivateKey() const;
  std::shared_ptr<SecureMemory> ed25519PrivateKey() const;

 private:
  // Replaces the reference in `slot` and returns the old one.
  std::shared_ptr<SecureMemory> Exchange(std::shared_ptr<SecureMemory>& slot,
                                         std::shared_ptr<SecureMemory> value);
  Status StoreKey(std::optional<std::span<uint8_t>> key, std::shared_ptr<SecureMemory>& slot,
                  const char* context);
  void Zero(std::shared_ptr<SecureMemory>& slot, const char* key_name);

  mutable std::mutex refs_mu_;  // guards the two references below (not the regions)
  std::shared_ptr<SecureMemory> dilithium_;
  std::shared_ptr<SecureMemory> ed25519_;
};

}  // namespace nurv::identity
