/*
 * Edits one command line at the terminal, with the cursor kept at its end. Byte feeds the key
 * decoder, Key and Plain pick the action, and host_ handles history, search, completion and
 * entered lines. Output gathers in echo_ and leaves through Flush, which runs before those host
 * calls so that the screen order holds. prompt_width_, shown_ and cursor_row_ record what the
 * screen shows; Draw relies on cursor_row_ to find the first row, so code that moves the cursor
 * has to keep them current.
 */
#include "shell/wuzo/line_editor.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

void LineEditor::Byte(uint8_t b) {
  wuzo::Key key;
  if (keys_.Feed(b, key)) Key(key);
}

void LineEditor::Key(const wuzo::Key& key) {
  if (key.kind == KeyKind::kByte) {
    if (host_.SearchActive()) {
      Flush();
      host_.OnSearchByte(key.byte);
      return;
    }
    Plain(key.byte);
    return;
  }
  if (host_.SearchActive() && key.kind != KeyKind::kHome && key.kind != KeyKind::kEnd) {
    Flush();
    host_.OnSearchKey(key.kind);
    return;
  }
  switch (key.kind) {
    case KeyKind::kUp:
    case KeyKind::kDown:
      Flush();
      host_.OnHistory(key.kind == KeyKind::kUp);
      return;
    case KeyKind::kHome:
    case KeyKind::kEnd:
      Refresh();
      return;
    // The cursor is always at the end: Right, Left and Delete have nothing to act on, and Left only
    // redraws the line as it stands.
    case KeyKind::kLeft:
      if (!line_.empty()) Refresh();
      return;
    default:
      return;
  }
}

void LineEditor::Plain(uint8_t b) {
  switch (b) {
    case 0x01:  // Ctrl+A
    case 0x05:  // Ctrl+E
      Refresh();
      return;
    case 0x03:
      Interrupt();
      return;
    case 0x04:  // Ctrl+D
    case 0x18:  // Ctrl+X
      line_.clear();
      Changed();
      Emit("\r\x1b[K\r\n");
      AtLineStart();
      Flush();
      host_.OnEndOfInput();
      return;
    case 0x08:
    case 0x7F:
      Backspace();
      return;
    case 0x09:
      Flush();
      host_.OnTab();
      return;
    case 0x0A:
    case 0x0D:
      Enter();
      return;
    case 0x12:
      Flush();
      host_.OnReverseSearch();
      return;
    default:
      break;
  }
  if (b < 0x20 || b > 0x7E) return;
  // Only a first "@" pauses the clock; Backspace lifts the pause when that "@" is gone.
  if (line_.empty() && b == '@') host_.SetUserPaused(true);
  Insert(b);
}

void LineEditor::Insert(char32_t c) {
  if (line_.size() >= kMaxLine) {
    Emit("\x07");
    return;
  }
  host_.OnTyped();
  line_.push_back(c);
  Changed();
  // The echo is only queued here, so a run of typed bytes can leave in one write.
  AppendUtf8(echo_, c);
  ++shown_;
  cursor_row_ = RowAfter(prompt_width_ + shown_);
}

void LineEditor::Backspace() {
  if (line_.empty()) return;
  line_.pop_back();
  Changed();
  if (line_.empty() || (host_.UserPaused() && line_.front() != U'@')) host_.SetUserPaused(false);
  // The character goes when it and the cursor share a row: the cursor is neither at the start of a
  // row nor held at the end of a full one.
  const size_t column = (prompt_width_ + shown_) % static_cast<size_t>(cols_);
  // At 80 columns, 80 or 81 used give column 0 or 1 and need a full redraw; 82 gives 2, and
  // stepping back one cell is enough. shown_ can be 0 while the line has text, after SetLineQuiet
  // on a fresh row.
  if (shown_ == 0 || column < 2) {
    Refresh();
    return;
  }
  --shown_;
  Emit("\b \b");
}

void LineEditor::Enter() {
  // The text is copied out and the state reset before OnEnter, so the host may set a new line or
  // prompt from inside the call.
  std::string text = Text();
  Emit("\r\n");
  Flush();
  line_.clear();
  Changed();
  AtLineStart();
  host_.OnEnter(std::move(text));
}

void LineEditor::Interrupt() {
  Emit("\r\x1b[K^C\r\n");
  line_.clear();
  Changed();
  AtLineStart();
  keys_.Reset();
  Flush();
  host_.OnInterrupt();
  Refresh();
  host_.SetUserPaused(false);
}

std::string LineEditor::Text() const {
  std::string out;
  out.reserve(line_.size());
  for (char32_t c : line_) AppendUtf8(out, c);
  return out;
}

void LineEditor::SetLineQuiet(std::string_view text) {
  line_.clear();
  for (size_t i = 0; i < text.size() && line_.size() < kMaxLine;) {
    size_t len = 1;
    line_.push_back(utf8::Decode(text, i, len));
    i += len;
  }
  Changed();
}

void LineEditor::SetLine(std::string_view text) {
  SetLineQuiet(text);
  Refresh();
}

void LineEditor::Clear() {
  line_.clear();
  Changed();
}

// The row is taken before the host is asked for the prompt: building it may note a new prompt.
void LineEditor::Refresh() {
  const int up = cursor_row_;
  Draw(up, host_.Prompt());
}

void LineEditor::RefreshWith(std::string_view prompt) { Draw(cursor_row_, prompt); }

void LineEditor::Draw(int up, std::string_view prompt) {
  std::string out = "\r";
  // From the first row, J clears everything below, which covers the wrapped rows; a single row
  // needs only its own line erased.
  out += up > 0 ? fmt::format("\x1b[{}A\x1b[J", up) : std::string("\x1b[2K");
  out += prompt;
  out += Text();
  Emit(out);
  Flush();
  prompt_width_ = VisibleWidth(prompt);
  shown_ = line_.size();
  cursor_row_ = RowAfter(prompt_width_ + shown_);
}

bool LineEditor::SetColumns(int cols) {
  if (cols < 1 || cols == cols_) return false;
  cols_ = cols;
  // The text already shown wraps anew: 100 columns used sit on row 0 at width 120 but end on row 2
  // at width 40.
  cursor_row_ = RowAfter(prompt_width_ + shown_);
  return true;
}

void LineEditor::NotePrompt(int width) {
  prompt_width_ = width;
  shown_ = line_.size();
  cursor_row_ = RowAfter(prompt_width_ + shown_);
}

int LineEditor::RowAfter(size_t columns) const {
  // A full row keeps the cursor on it: at width 80, 80 used columns give row 0 and 81 give row 1.
  return columns == 0 ? 0 : static_cast<int>((columns - 1) / static_cast<size_t>(cols_));
}

void LineEditor::AtLineStart() {
  prompt_width_ = 0;
  shown_ = 0;
  cursor_row_ = 0;
}

void LineEditor::Emit(std::string_view bytes) { echo_ += bytes; }

void LineEditor::Flush() {
  if (echo_.empty()) return;
  std::string out = std::move(echo_);
  // A moved-from string has no promised content, so it is cleared before new output is queued.
  echo_.clear();
  host_.Write(out);
}

}  // namespace nurv::shell::wuzo
