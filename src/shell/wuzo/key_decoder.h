// Bytes from the client's terminal to keys. Escape sequences are read to their end, across as many reads
// as they take, so that keys the editor does not know (Delete, Page Up, F-keys, modified arrows) are
// dropped whole instead of leaking their tail bytes into the line as typed text.
//
// Sequences: ESC "[" parameters and intermediates up to a final byte 0x40-0x7E (at most kMaxSequence
// bytes; a longer one is dropped); ESC "O" and one byte (application cursor keys); ESC and any other
// two bytes are taken together and ignored. Everything else is a plain byte for the editor to judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nurv::shell::wuzo {

enum class KeyKind {
  kByte,  // a byte outside any escape sequence (printable or control); see Key::byte
  kUp,
  kDown,
  kRight,
  kLeft,
  kHome,
  kEnd,
  kDelete,
  kWordLeft,   // Ctrl+Left or Alt+Left
  kWordRight,  // Ctrl+Right or Alt+Right
  kIgnored,  // a complete sequence that names no key the editor handles
};

struct Key {
  KeyKind kind = KeyKind::kIgnored;
  uint8_t byte = 0;
  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  static constexpr size_t kMaxSequence = 16;

  // Takes one byte. Returns true and sets key when the byte completes a key; false while a sequence is
  // still being collected.
  bool Feed(uint8_t b, Key& key);
  // Forgets a half-read sequence (after Ctrl+C, a command, a full-screen program).
  void Reset() { seq_.clear(); }
  bool Pending() const { return !seq_.empty(); }

 private:
  Key Finish();
  static Key Classify(std::string_view seq);
  std::string seq_;  // the sequence so far, ESC first
};

}  // namespace nurv::shell::wuzo
