// The line being typed at the prompt: keys in, echo and redraws out.
//
// The cursor stays at the end of the line: every redraw leaves it there, so Left, Right, Home and End
// only redraw, and text is inserted and removed at the end. Only printable ASCII can be typed; bytes of
// multi-byte characters and unknown control bytes are dropped without echo.
//
// A line longer than the window wraps onto further rows. The editor knows the window's width and the
// width of the prompt on the screen, and so the row the cursor is on: a redraw goes back up to the
// prompt's row and clears from there, and a Backspace that would have to cross a row boundary redraws
// instead (terminals disagree on what a backspace does at the margins).
//
// Echo is gathered while one read's bytes are handled and written once, before anything else is
// written and at the end of the read, so a paste costs a few stream chunks rather than one per byte.
//
// Threads: the shell's task only. LineLength() may be read from any task (the clock uses it).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/wuzo/key_decoder.h"

namespace nurv::shell::wuzo {

// What the editor needs from the shell around it.
class EditorHost {
 public:
  virtual ~EditorHost() = default;
  virtual std::string Prompt() = 0;
  virtual void Write(std::string_view bytes) = 0;
  // Enter: the line's text (the editor has already written "\r\n" and emptied the line).
  virtual void OnEnter(std::string text) = 0;
  // Ctrl+D or Ctrl+X.
  virtual void OnEndOfInput() = 0;
  // Ctrl+C, after the editor has emptied the line: browsing, completion and search state end.
  virtual void OnInterrupt() = 0;
  virtual void OnHistory(bool older) = 0;
  virtual void OnTab() = 0;
  virtual void OnReverseSearch() = 0;
  // While a reverse search is active it takes every plain byte and the Up and Down keys.
  virtual bool SearchActive() = 0;
  virtual void OnSearchByte(uint8_t b) = 0;
  virtual void OnSearchKey(KeyKind key) = 0;
  // The user's clock pause, set by typing "@" first and cleared by the keys that leave that state.
  virtual bool UserPaused() = 0;
  virtual void SetUserPaused(bool paused) = 0;
  // A printable character was typed.
  virtual void OnTyped() = 0;
};

class LineEditor {
 public:
  // Longest line kept, in characters. The dispatcher refuses lines longer than 8192 bytes anyway; this
  // only bounds memory when a client pastes without end.
  static constexpr size_t kMaxLine = 16384;

  explicit LineEditor(EditorHost& host) : host_(host) {}

  // Handles a read's bytes in order. Stops early, returning how many were used, when stop() turns
  // true after a key (the session is ending, or a command asked for the rest to be held back).
  template <typename Stop>
  size_t Feed(std::span<const uint8_t> bytes, Stop stop) {
    size_t i = 0;
    while (i < bytes.size()) {
      Byte(bytes[i++]);
      if (stop()) break;
    }
    Flush();
    return i;
  }
  void Byte(uint8_t b);

  // The line as text (UTF-8).
  std::string Text() const;
  // Replaces the line and redraws it after the prompt (history browsing, completion).
  void SetLine(std::string_view text);
  // Replaces the line without drawing anything.
  void SetLineQuiet(std::string_view text);
  void Clear();
  // Forgets a half-read escape sequence.
  void ResetKeys() { keys_.Reset(); }
  size_t LineLength() const { return length_.load(std::memory_order_relaxed); }
  bool Empty() const { return LineLength() == 0; }

  // "\r\x1b[2K", the prompt (or the given one) and the line.
  void Refresh();
  void RefreshWith(std::string_view prompt);
  // Writes gathered echo now.
  void Flush();

  // The window's width; 80 until told. After a change the terminal has rewrapped what it shows (as
  // nearly all do), so the cursor's row is counted at the new width; the caller then redraws. True when
  // the width changed.
  bool SetColumns(int cols);
  int Columns() const { return cols_; }
  // The host drew a prompt of this many columns itself, with the line as it stands after it.
  void NotePrompt(int width);

 private:
  void Key(const wuzo::Key& key);
  void Plain(uint8_t b);
  void Insert(char32_t c);
  void Backspace();
  void Enter();
  void Interrupt();
  void Emit(std::string_view bytes);
  void Changed() { length_.store(line_.size(), std::memory_order_relaxed); }
  // The cursor's row, counted from the prompt's first row, after `columns` columns written from the
  // start of a row (a full last row leaves the cursor at its end, not on the next row).
  int RowAfter(size_t columns) const;
  // Goes up `up` rows to the prompt's row, clears, and writes prompt and line.
  void Draw(int up, std::string_view prompt);
  void AtLineStart();

  EditorHost& host_;
  KeyDecoder keys_;
  std::vector<char32_t> line_;
  std::atomic<size_t> length_{0};
  std::string echo_;  // echo not yet written
  int cols_ = 80;
  int prompt_width_ = 0;  // the prompt on the screen
  size_t shown_ = 0;      // characters of the line on the screen after the prompt
  int cursor_row_ = 0;    // rows from the prompt's first row down to the cursor
};

}  // namespace nurv::shell::wuzo
