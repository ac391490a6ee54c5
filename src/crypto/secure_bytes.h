// Buffers for key material: SecureBytes owns heap bytes that are overwritten with zeros when the buffer
// is destroyed, cleared or resized, so a key never lingers in freed memory. Also the constant-time
// comparison to use for every secret (MACs, proofs, passwords).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nurv::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void Wipe(void* data, size_t size);
inline void Wipe(std::span<uint8_t> data) { Wipe(data.data(), data.size()); }
// The whole buffer, spare capacity included: a string shortened earlier still holds its old bytes past
// its end. The length is kept (the string reads as that many NUL bytes).
inline void Wipe(std::string& text) {
  const size_t length = text.size();
  text.resize(text.capacity());
  Wipe(text.data(), text.size());
  text.resize(length);
}

// True when both spans have the same length and the same bytes; the time taken depends only on the
// length, never on where the first difference is.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

class SecureBytes {
 public:
  SecureBytes() = default;
  // `size` zero bytes.
  explicit SecureBytes(size_t size);
  // A copy of `data`.
  explicit SecureBytes(std::span<const uint8_t> data);
  explicit SecureBytes(std::string_view data);
  SecureBytes(const SecureBytes& other);
  SecureBytes& operator=(const SecureBytes& other);
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  ~SecureBytes();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

  std::span<uint8_t> span() { return {data(), size_}; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: implicit by design
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

  // Wipes the bytes and releases them.
  void clear();
  // Keeps the first min(size, new_size) bytes; new bytes are zero. The old storage is wiped.
  void resize(size_t new_size);
  // Appends bytes, wiping the old storage if it had to move.
  void append(std::span<const uint8_t> more);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace nurv::crypto
