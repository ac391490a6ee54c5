// Big-endian integers and byte strings on a buffer, every read bounds-checked: a ByteReader over bytes
// from outside fails on short input instead of reading past the end, and a ByteWriter appends.
//
// Reads that fail leave the reader where it was, with the error "short input: need N bytes, have M"
// of kind kEndOfStream (the bytes ended before the value did).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  Result<uint8_t> ReadU8() { return ReadBe<uint8_t>(); }
  Result<uint16_t> ReadU16() { return ReadBe<uint16_t>(); }
  Result<uint32_t> ReadU32() { return ReadBe<uint32_t>(); }
  Result<uint64_t> ReadU64() { return ReadBe<uint64_t>(); }
  // The next n bytes, as a view into the reader's buffer.
  Result<std::span<const uint8_t>> ReadBytes(size_t n) {
    if (auto st = Need(n); !st) return Fail(st.error());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  Status Need(size_t n) const;

  template <typename T>
  Result<T> ReadBe() {
    if (auto st = Need(sizeof(T)); !st) return Fail(st.error());
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { out_.reserve(reserve); }

  ByteWriter& PutU8(uint8_t v) { return PutBe(v); }
  ByteWriter& PutU16(uint16_t v) { return PutBe(v); }
  ByteWriter& PutU32(uint32_t v) { return PutBe(v); }
  ByteWriter& PutU64(uint64_t v) { return PutBe(v); }
  ByteWriter& PutBytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

  size_t size() const { return out_.size(); }
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  template <typename T>
  ByteWriter& PutBe(T v) {
    for (size_t i = sizeof(T); i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes out_;
};

// The fixed-width forms on raw storage, for code that fills a buffer in place; p must hold the bytes.
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBe64(const uint8_t* p) { return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4); }
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, static_cast<uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace nurv
