#include "shell/wuzo/key_decoder.h"

namespace nurv::shell::wuzo {
namespace {

constexpr uint8_t kEsc = 0x1B;

KeyKind FinalLetter(char c) {
  switch (c) {
    case 'A':
      return KeyKind::kUp;
    case 'B':
      return KeyKind::kDown;
    case 'C':
      return KeyKind::kRight;
    case 'D':
      return KeyKind::kLeft;
    case 'F':
      return KeyKind::kEnd;
    case 'H':
      return KeyKind::kHome;
    default:
      return KeyKind::kIgnored;
  }
}

}  // namespace

bool KeyDecoder::Feed(uint8_t b, Key& key) {
  if (seq_.empty()) {
    if (b == kEsc) {
      seq_.push_back(static_cast<char>(b));
      return false;
    }
    key = Key{KeyKind::kByte, b};
    return true;
  }
  seq_.push_back(static_cast<char>(b));
  const char intro = seq_[1];
  if (intro == '[') {
    // CSI: ESC "[" then parameter and intermediate bytes, then one final byte.
    if (seq_.size() > 2 && (b < 0x20 || b > 0x7E)) {
      // Not part of any sequence: the sequence is broken off and the byte counts on its own, so that
      // a stray ESC "[" cannot swallow the Enter that follows it.
      seq_.clear();
      if (b == kEsc) {
        seq_.push_back(static_cast<char>(b));
        return false;
      }
      key = Key{KeyKind::kByte, b};
      return true;
    }
    if (seq_.size() > 2 && b >= 0x40) {
      key = Finish();
      return true;
    }
    if (seq_.size() >= kMaxSequence) {
      seq_.clear();
      key = Key{};
      return true;
    }
    return false;
  }
  if (seq_.size() < 3) return false;
  key = Finish();
  return true;
}

Key KeyDecoder::Finish() {
  Key key = Classify(seq_);
  seq_.clear();
  return key;
}

Key KeyDecoder::Classify(std::string_view seq) {
  if (seq[1] == '[') {
    std::string_view params = seq.substr(2, seq.size() - 3);
    const char final_byte = seq.back();
    if (params.empty()) return Key{FinalLetter(final_byte)};
    // Ctrl or Alt with Left and Right move by words; other modified keys are dropped whole.
    if (params == "1;5" || params == "1;3") {
      if (final_byte == 'C') return Key{KeyKind::kWordRight};
      if (final_byte == 'D') return Key{KeyKind::kWordLeft};
    }
    if (final_byte == '~') {
      if (params == "1" || params == "7") return Key{KeyKind::kHome};
      if (params == "4" || params == "8") return Key{KeyKind::kEnd};
      if (params == "3") return Key{KeyKind::kDelete};
    }
    return Key{};
  }
  if (seq[1] == 'O') return Key{FinalLetter(seq[2])};
  return Key{};
}

}  // namespace nurv::shell::wuzo
