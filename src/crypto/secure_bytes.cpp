/*
 * Keeps owned heap bytes and zeroes them before their storage is released. Destruction, move
 * assignment and growth all give up storage through clear(), so that wipe sits in one place. The
 * bytes between size_ and capacity_ stay zero, and resize relies on that when it grows in place.
 */
#include "crypto/secure_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/declassify.h"

namespace nurv::crypto {

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans may carry null pointers, so they are settled before CRYPTO_memcmp.
  if (a.empty()) return true;
  // Whether the two are equal is what the caller acts on, and so public; where they differ is not told.
  return Declassified(CRYPTO_memcmp(a.data(), b.data(), a.size())) == 0;
}

SecureBytes::SecureBytes(size_t size)
    : data_(size ? new uint8_t[size]() : nullptr), size_(size), capacity_(size) {}

SecureBytes::SecureBytes(std::span<const uint8_t> data) : SecureBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_.get(), data.data(), data.size());
}

SecureBytes::SecureBytes(std::string_view data)
    : SecureBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {}

SecureBytes::SecureBytes(const SecureBytes& other) : SecureBytes(other.span()) {}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  // The copy is complete before the old bytes are cleared, so a failed allocation leaves the
  // target as it was.
  if (this != &other) *this = SecureBytes(other);
  return *this;
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecureBytes::~SecureBytes() { clear(); }

void SecureBytes::clear() {
  Wipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void SecureBytes::resize(size_t new_size) {
  if (new_size <= capacity_) {
    // Wiping the cut tail keeps it zero for later: going from 32 to 16 and back to 32 gives 16
    // zero bytes at the end, not the old ones.
    if (new_size < size_) Wipe(data_.get() + new_size, size_ - new_size);
    size_ = new_size;
    return;
  }
  SecureBytes grown(new_size);
  if (size_ > 0) std::memcpy(grown.data(), data(), size_);
  *this = std::move(grown);
}

void SecureBytes::append(std::span<const uint8_t> more) {
  if (more.empty()) return;
  size_t old = size_;
  if (old + more.size() > capacity_) {
    // At least doubling keeps repeated appends cheap: a full 32-byte buffer taking 1 more byte
    // gets max(33, 64) = 64.
    SecureBytes grown(std::max(old + more.size(), capacity_ * 2));
    if (old > 0) std::memcpy(grown.data(), data(), old);
    grown.size_ = old;
    *this = std::move(grown);
  }
  std::memcpy(data_.get() + old, more.data(), more.size());
  size_ = old + more.size();
}

}  // namespace nurv::crypto
