/*
 * Stores, checks and wipes the server's two private keys, with the same helpers serving both.
 * StoreKey builds a filled region before swapping it into the slot, and Zero swaps the slot empty
 * before wiping. Exchange makes each swap under refs_mu_, and work on a region starts only after
 * that lock is released, so a slow check or wipe does not block the getters.
 */
#include "identity/server_identity.h"

#include "base/log.h"
#include "crypto/secure_bytes.h"

namespace nurv::identity {

ServerIdentity::~ServerIdentity() {
  for (auto* slot : {&dilithium_, &ed25519_}) {
    // Closed explicitly because a caller may still hold a reference from a getter; the key is
    // wiped now, not when the last reference goes.
    if (auto region = Exchange(*slot, nullptr)) (void)region->Close();
  }
}

std::shared_ptr<SecureMemory> ServerIdentity::Exchange(std::shared_ptr<SecureMemory>& slot,
                                                       std::shared_ptr<SecureMemory> value) {
  std::lock_guard lock(refs_mu_);
  // After the swap the parameter holds the old reference, which is returned.
  std::swap(slot, value);
  return value;
}

std::shared_ptr<SecureMemory> ServerIdentity::dilithiumPrivateKey() const {
  std::lock_guard lock(refs_mu_);
  return dilithium_;
}

std::shared_ptr<SecureMemory> ServerIdentity::ed25519PrivateKey() const {
  std::lock_guard lock(refs_mu_);
  return ed25519_;
}

Status ServerIdentity::StoreKey(std::optional<std::span<uint8_t>> key, std::shared_ptr<SecureMemory>& slot,
                                const char* context) {
  if (!key) return Ok();
  // On failure both the caller's buffer and the stored key stay as they were, so the call can be
  // repeated.
  auto region = SecureMemory::CopyToSecure(std::span<const uint8_t>(*key));
  if (!region) return Wrap(context, region.error());
  crypto::Wipe(*key);
  if (auto old = Exchange(slot, std::move(*region)))
    (void)old->Close();  // a replaced key is wiped, not leaked
  return Ok();
}

void ServerIdentity::Zero(std::shared_ptr<SecureMemory>& slot, const char* key_name) {
  // Taking the reference out first means that of two overlapping calls only one gets the region.
  auto region = Exchange(slot, nullptr);
  if (!region) return;
  // Must precede Close, which wipes the canaries and makes the check fail as closed.
  if (auto s = region->CheckCanaries(); !s)
    log::Printf("⚠️  %s key may have been corrupted before zeroing: %s", key_name, s.error().Message());
  (void)region->Close();
}

Status ServerIdentity::setDilithiumPrivateKey(std::optional<std::span<uint8_t>> key) {
  return StoreKey(key, dilithium_, "failed to allocate secure memory for Dilithium key");
}

Status ServerIdentity::setEd25519PrivateKey(std::optional<std::span<uint8_t>> key) {
  return StoreKey(key, ed25519_, "failed to allocate secure memory for Ed25519 key");
}

Status ServerIdentity::VerifyCanaries() const {
  // A region that the shutdown wipe closed while this check ran counts as absent, not as corrupted.
  if (auto d = dilithiumPrivateKey()) {
    if (auto s = d->CheckCanaries(); !s && !s.error().Is(ErrorKind::kClosed))
      return Wrap("Dilithium key", s.error());
  }
  if (auto e = ed25519PrivateKey()) {
    if (auto s = e->CheckCanaries(); !s && !s.error().Is(ErrorKind::kClosed))
      return Wrap("Ed25519 key", s.error());
  }
  return Ok();
}

void ServerIdentity::ZeroPrivateKeys() {
  Zero(dilithium_, "Dilithium");
  Zero(ed25519_, "Ed25519");
}

}  // namespace nurv::identity
