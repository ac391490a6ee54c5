// The line being typed at the prompt: keys in, echo and redraws out.
//
// The line has a cursor. Keys: printable ASCII is inserted at the cursor; Left/Right (Ctrl+B/Ctrl+F),
// Home/End (Ctrl+A/Ctrl+E) and Ctrl+Left/Ctrl+Right (a word at a time) move it; Backspace removes the
// character before it, Delete the one under it; Ctrl+K cuts to the end of the line, Ctrl+U to its
// start, Ctrl+W the word before the cursor, and Ctrl+Y puts the last cut back; Ctrl+L clears the screen
// and redraws. Enter hands the whole line over wherever the cursor is. Ctrl+D and Ctrl+X end the
// session whatever the line holds. Bytes of multi-byte characters and other control bytes are dropped
// without echo.
//
// Screen: the editor keeps what it last drew after the prompt and where the terminal's cursor is, in
// cells counted from the first column of the prompt's first row. A change is drawn from its first
// differing character only: the cursor moves there, the rest of the line is written, what is left of
// the old one is erased, and the cursor goes to its place. Cursor keys write only a cursor movement.
// Lines wrap at the window's width (the editor knows it and the prompt's width); a wide character
// that does not fit in a row's last column starts the next row, as terminals place it. The terminal's
// "pending wrap" after a full row is never relied on for a movement: the editor starts such a
// movement from the row's first column.
//
// Changes are drawn when a read's bytes have been handled (and before anything else is written), not
// per key, so a paste costs output in proportion to its size rather than to its size times the line.
//
// A view (reverse search) replaces the prompt and line on the screen with a text of its own, drawn in
// the same way; the line itself is kept for when the view ends.
//
// Threads: the shell's task only. LineLength() and Quiet() may be read from any task (the clock).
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
  // While a reverse search is active it takes every plain byte and every key.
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
  static constexpr size_t kEnd = static_cast<size_t>(-1);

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

  // The line as text (UTF-8), whole and split at the cursor.
  std::string Text() const;
  std::string TextBeforeCursor() const;
  std::string TextAfterCursor() const;
  size_t Cursor() const { return cursor_; }
  // Replaces the line, puts the cursor at `cursor` characters (kEnd: the end) and redraws it after a
  // fresh prompt (history browsing, completion).
  void SetLine(std::string_view text, size_t cursor = kEnd);
  // Replaces the line (cursor at its end) without drawing anything.
  void SetLineQuiet(std::string_view text);
  void Clear();
  // Forgets a half-read escape sequence.
  void ResetKeys() { keys_.Reset(); }
  size_t LineLength() const { return length_.load(std::memory_order_relaxed); }
  bool Empty() const { return LineLength() == 0; }
  // The line is empty and nothing of a line stands on the screen: the prompt may be drawn over.
  bool Quiet() const { return quiet_.load(std::memory_order_relaxed); }

  // Redraws from the prompt's row: "\r\x1b[2K" (or up to that row and "\x1b[J" when the line took
  // more rows), a fresh prompt, the line, then the cursor to its place.
  void Refresh();
  // Draws what changed and writes gathered output now.
  void Flush();
  // Puts the terminal's cursor after the end of what is shown (before other output is written).
  void ToEnd();
  // Writes text from the end of the line (it begins with "\r\n"), then a fresh prompt and the line.
  void WriteBelow(std::string_view text);

  // The view: text drawn in place of prompt and line, with the cursor at its end. BeginView draws it
  // from the prompt's row at once; SetView replaces it, drawn as a change at the next Flush; EndView
  // goes back to the line, which the caller then redraws (Refresh).
  void BeginView(std::string_view text);
  void SetView(std::string_view text);
  void EndView();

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
  void InsertText(const std::vector<char32_t>& text);
  // Removes [from, to) and puts the cursor at from; the removed text becomes the last cut when cut.
  void Erase(size_t from, size_t to, bool cut);
  void MoveCursor(size_t to);
  size_t WordLeft() const;
  size_t WordRight() const;
  void Enter();
  void Interrupt();
  void ClearScreen();
  void Emit(std::string_view bytes) { out_ += bytes; }
  void Changed();

  // --- screen model
  // What is drawn after the prompt: the view when one is active, else the line.
  const std::vector<char32_t>& Target() const { return in_view_ ? view_ : line_; }
  size_t TargetCursor() const { return in_view_ ? view_.size() : cursor_; }
  // Cell of each character of `chars` after the prompt, and the cell after the last.
  void Layout(const std::vector<char32_t>& chars, std::vector<size_t>& starts, size_t& end) const;
  int Row(size_t cell) const { return static_cast<int>(cell / static_cast<size_t>(cols_)); }
  // The row the terminal's cursor is on.
  int CursorRow() const;
  // The last row holding anything drawn.
  int LastRow() const;
  void MoveTo(size_t cell, bool exact);
  // Writes chars[from..] starting at the cell after chars[from - 1].
  void WriteFrom(const std::vector<char32_t>& chars, const std::vector<size_t>& starts, size_t end,
                 size_t from);
  // Draws what changed between shown_ and Target().
  void Render();
  // Redraws everything from the prompt's row; up and last describe the screen before.
  void Draw(int up, int last, std::string_view prompt, bool clear_screen);
  void AtLineStart();
  void NoteQuiet();

  EditorHost& host_;
  KeyDecoder keys_;
  std::vector<char32_t> line_;
  size_t cursor_ = 0;
  std::vector<char32_t> cut_;  // the last cut text, for Ctrl+Y
  std::vector<char32_t> view_;
  bool in_view_ = false;
  std::atomic<size_t> length_{0};
  std::atomic<bool> quiet_{true};
  std::string out_;  // output not yet written
  bool dirty_ = false;

  int cols_ = 80;
  int prompt_width_ = 0;         // the prompt on the screen (0 in a view)
  std::vector<char32_t> shown_;  // what stands after the prompt on the screen
  size_t shown_end_ = 0;         // the cell after it
  size_t cell_ = 0;              // the terminal's cursor
  bool pending_ = false;         // cell_ is a row's start reached by filling the row before it
};

}  // namespace nurv::shell::wuzo
