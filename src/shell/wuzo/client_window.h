// The client's window size as the session knows it: set at the start from the session options and on
// every WINDOW record (on the reading task, inside a stream read), read by the line editor's owner and
// by a program's relay, which compare Changes() with what they last applied.
#pragma once

#include <atomic>
#include <cstdint>

#include "shell/pty/pty.h"

namespace nurv::shell::wuzo {

class ClientWindow {
 public:
  void Set(pty::WindowSize size) {
    packed_.store(static_cast<uint32_t>(size.rows) << 16 | size.cols);
    changes_.fetch_add(1);
  }
  pty::WindowSize Get() const {
    const uint32_t p = packed_.load();
    return {static_cast<uint16_t>(p >> 16), static_cast<uint16_t>(p & 0xFFFF)};
  }
  // Counts every Set; a reader that saw another count has a size to apply.
  uint32_t Changes() const { return changes_.load(); }

 private:
  std::atomic<uint32_t> packed_{24u << 16 | 80u};
  std::atomic<uint32_t> changes_{0};
};

}  // namespace nurv::shell::wuzo
