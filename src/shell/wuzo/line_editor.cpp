/*
 * Turns key bytes into edits of one line of code points and keeps the terminal in step with the
 * fewest bytes it can. Edits and cursor moves change only the model and set a dirty flag; Flush
 * then compares the wanted text with what is believed to be on the screen, gathers the difference
 * in a buffer and hands that to the host. Positions on the screen are linear cells, so row and
 * column come from dividing by the window's width. Whatever writes to the terminal has to leave
 * the cell, the end cell and the pending-wrap flag true, because later movements are computed from
 * them and the terminal is not asked.
 */
#include "shell/wuzo/line_editor.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "config/display_width.h"
#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {
namespace {

// Picks the length by range and puts six bits in each trailing byte: U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9.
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

// A character as the screen shows it: control characters (which only a history file or a completion
// could bring) as "?", never as themselves.
char32_t Visible(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) ? U'?' : c; }

// Measures the character as drawn, after Visible, so that Layout and WriteFrom count the same
// columns for a control character shown as "?".
size_t Width(char32_t c) { return static_cast<size_t>(config::CodePointWidth(Visible(c))); }

bool Blank(char32_t c) { return c == U' ' || c == U'\t'; }

std::string Csi(size_t n, char final_byte) { return fmt::format("\x1b[{}{}", n, final_byte); }

// The limit counts characters, not bytes; text beyond it is dropped without a signal.
std::vector<char32_t> Decode(std::string_view text, size_t limit) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size() && out.size() < limit;) {
    size_t len = 1;
    out.push_back(utf8::Decode(text, i, len));
    i += len;
  }
  return out;
}

// Encodes the half-open range [from, to), which must lie within chars. The reserved size is only a
// lower bound, since a character may take up to four bytes.
std::string Encode(const std::vector<char32_t>& chars, size_t from, size_t to) {
  std::string out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) AppendUtf8(out, chars[i]);
  return out;
}

}  // namespace

// --- keys

void LineEditor::Byte(uint8_t b) {
  // Qualified because the member function Key hides the type's name inside this class.
  wuzo::Key key;
  if (keys_.Feed(b, key)) Key(key);
}

void LineEditor::Key(const wuzo::Key& key) {
  // Tested before any editing, so during a search even Enter and Ctrl+C go to the host and leave
  // the line alone. Flush comes first so that earlier edits reach the screen before the host's own
  // output.
  if (host_.SearchActive()) {
    Flush();
    if (key.kind == KeyKind::kByte)
      host_.OnSearchByte(key.byte);
    else
      host_.OnSearchKey(key.kind);
    return;
  }
  switch (key.kind) {
    case KeyKind::kByte:
      Plain(key.byte);
      return;
    case KeyKind::kUp:
    case KeyKind::kDown:
      Flush();
      host_.OnHistory(key.kind == KeyKind::kUp);
      return;
    case KeyKind::kLeft:
      if (cursor_ > 0) MoveCursor(cursor_ - 1);
      return;
    case KeyKind::kRight:
      if (cursor_ < line_.size()) MoveCursor(cursor_ + 1);
      return;
    case KeyKind::kHome:
      MoveCursor(0);
      return;
    case KeyKind::kEnd:
      MoveCursor(line_.size());
      return;
    case KeyKind::kWordLeft:
      MoveCursor(WordLeft());
      return;
    case KeyKind::kWordRight:
      MoveCursor(WordRight());
      return;
    case KeyKind::kDelete:
      // Passes no cut, so Ctrl+Y still gives back the last text cut by Ctrl+K, Ctrl+U or Ctrl+W.
      if (cursor_ < line_.size()) Erase(cursor_, cursor_ + 1, false);
      return;
    case KeyKind::kIgnored:
      return;
  }
}

void LineEditor::Plain(uint8_t b) {
  switch (b) {
    case 0x01:  // Ctrl+A
      MoveCursor(0);
      return;
    case 0x02:  // Ctrl+B
      if (cursor_ > 0) MoveCursor(cursor_ - 1);
      return;
    case 0x03:
      Interrupt();
      return;
    case 0x04:  // Ctrl+D
    case 0x18:  // Ctrl+X
      // Render must run before the line is emptied: it brings the end cell up to date, and the
      // escape then clears the last row the line occupies. AtLineStart afterwards makes the screen
      // model empty too, so the Flush finds nothing to redraw and sends only the gathered bytes
      // before the host is told.
      Render();
      MoveTo(shown_end_, false);
      line_.clear();
      cursor_ = 0;
      Changed();
      Emit("\r\x1b[K\r\n");
      AtLineStart();
      Flush();
      host_.OnEndOfInput();
      return;
    case 0x05:  // Ctrl+E
      MoveCursor(line_.size());
      return;
    case 0x06:  // Ctrl+F
      if (cursor_ < line_.size()) MoveCursor(cursor_ + 1);
      return;
    case 0x08:
    case 0x7F:
      if (cursor_ > 0) Erase(cursor_ - 1, cursor_, false);
      return;
    case 0x09:
      Flush();
      host_.OnTab();
      return;
    case 0x0A:
    case 0x0D:
      Enter();
      return;
    case 0x0B:  // Ctrl+K
      if (cursor_ < line_.size()) Erase(cursor_, line_.size(), true);
      return;
    case 0x0C:  // Ctrl+L
      ClearScreen();
      return;
    case 0x12:
      Flush();
      host_.OnReverseSearch();
      return;
    case 0x15:  // Ctrl+U
      if (cursor_ > 0) Erase(0, cursor_, true);
      return;
    case 0x17: {  // Ctrl+W
      const size_t from = WordLeft();
      if (from < cursor_) Erase(from, cursor_, true);
      return;
    }
    case 0x19:  // Ctrl+Y
      InsertText(cut_);
      return;
    default:
      break;
  }
  if (b < 0x20 || b > 0x7E) return;
  // Checked before Insert, while the line is still empty; an "@" typed later in a line is ordinary
  // text.
  if (line_.empty() && b == '@') host_.SetUserPaused(true);
  Insert(b);
}

void LineEditor::Insert(char32_t c) {
  if (line_.size() >= kMaxLine) {
    Emit("\x07");
    return;
  }
  host_.OnTyped();
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  ++cursor_;
  Changed();
}

// Inserts as much as fits: with 16380 characters in the line and 10 to insert, n is 4 and the
// first four go in. The inner min keeps the unsigned subtraction from wrapping. The text must not
// be line_ itself, because inserting a vector's own range into it is undefined.
void LineEditor::InsertText(const std::vector<char32_t>& text) {
  if (text.empty()) return;
  const size_t n = std::min(text.size(), kMaxLine - std::min(kMaxLine, line_.size()));
  if (n == 0) {
    Emit("\x07");
    return;
  }
  host_.OnTyped();
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), text.begin(),
               text.begin() + static_cast<std::ptrdiff_t>(n));
  cursor_ += n;
  Changed();
}

// Expects from <= to <= the line's length. A cut replaces the previous one: Ctrl+W twice at the
// end of "ls foo" leaves "ls " for Ctrl+Y, not the whole line.
void LineEditor::Erase(size_t from, size_t to, bool cut) {
  if (cut) cut_.assign(line_.begin() + static_cast<std::ptrdiff_t>(from),
                       line_.begin() + static_cast<std::ptrdiff_t>(to));
  line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(from), line_.begin() + static_cast<std::ptrdiff_t>(to));
  cursor_ = from;
  Changed();
  // The "@" pause lasts while the line starts with "@".
  if (line_.empty() || (host_.UserPaused() && line_.front() != U'@')) host_.SetUserPaused(false);
}

// The text is unchanged, so the length and quiet flags need no update; the next Render finds no
// difference and writes only a movement.
void LineEditor::MoveCursor(size_t to) {
  if (to == cursor_) return;
  cursor_ = to;
  dirty_ = true;
}

// Skips blanks, then the word before them: in "git  add " from 9 it steps to 8, then to 5, the
// "a".
size_t LineEditor::WordLeft() const {
  size_t i = cursor_;
  while (i > 0 && Blank(line_[i - 1])) --i;
  while (i > 0 && !Blank(line_[i - 1])) --i;
  return i;
}

// Stops after the word's last character, not at the next word's start: in "git  add " from 3 it
// passes the blanks to 5 and ends at 8.
size_t LineEditor::WordRight() const {
  size_t i = cursor_;
  while (i < line_.size() && Blank(line_[i])) ++i;
  while (i < line_.size() && !Blank(line_[i])) ++i;
  return i;
}

// The cursor goes to the end first, so the newline lands below all rows of a wrapped line. If the
// text exactly fills a row, the terminal is still on that row and the one line feed leaves no
// empty row. The text is copied before the line is cleared, and everything is flushed before
// OnEnter so that a command's output follows the newline.
void LineEditor::Enter() {
  Render();
  MoveTo(shown_end_, false);
  std::string text = Text();
  Emit("\r\n");
  line_.clear();
  cursor_ = 0;
  Changed();
  AtLineStart();
  Flush();
  host_.OnEnter(std::move(text));
}

// Clears the row where the line ends and writes ^C there; earlier rows of a wrapped line stay
// visible. The host drops its own state before Refresh asks it for a new prompt.
void LineEditor::Interrupt() {
  Render();
  MoveTo(shown_end_, false);
  Emit("\r\x1b[K^C\r\n");
  line_.clear();
  cursor_ = 0;
  Changed();
  AtLineStart();
  keys_.Reset();
  Flush();
  host_.OnInterrupt();
  Refresh();
  host_.SetUserPaused(false);
}

void LineEditor::ClearScreen() {
  std::string prompt = host_.Prompt();
  // The row counts are zero because Draw ignores them when it clears the whole screen.
  Draw(0, 0, prompt, true);
  Flush();
}

// --- the line

std::string LineEditor::Text() const { return Encode(line_, 0, line_.size()); }
std::string LineEditor::TextBeforeCursor() const { return Encode(line_, 0, cursor_); }
std::string LineEditor::TextAfterCursor() const { return Encode(line_, cursor_, line_.size()); }

// Leaves the record of the screen alone, so the next Flush draws the new text as a difference from
// the old.
void LineEditor::SetLineQuiet(std::string_view text) {
  line_ = Decode(text, kMaxLine);
  cursor_ = line_.size();
  Changed();
}

void LineEditor::SetLine(std::string_view text, size_t cursor) {
  SetLineQuiet(text);
  // kEnd is the largest size_t, so the min turns it into the line's length.
  cursor_ = std::min(cursor, line_.size());
  Refresh();
}

void LineEditor::Clear() {
  line_.clear();
  cursor_ = 0;
  Changed();
}

// Has to follow each edit of line_: other tasks read only the two atomics, never the vector.
void LineEditor::Changed() {
  length_.store(line_.size(), std::memory_order_relaxed);
  dirty_ = true;
  NoteQuiet();
}

// An emptied line is not yet quiet: after Ctrl+U the old text still stands in shown_ until Render
// erases it and calls this again.
void LineEditor::NoteQuiet() {
  quiet_.store(line_.empty() && shown_.empty() && !in_view_, std::memory_order_relaxed);
}

// --- views

void LineEditor::BeginView(std::string_view text) {
  view_ = Decode(text, 4 * kMaxLine);
  const int up = CursorRow();
  const int last = LastRow();
  // Set before Draw, which uses it to take a prompt width of 0 and to pick the view as the text to
  // draw.
  in_view_ = true;
  Draw(up, last, "", false);
  Flush();
}

void LineEditor::SetView(std::string_view text) {
  view_ = Decode(text, 4 * kMaxLine);
  in_view_ = true;
  dirty_ = true;
  NoteQuiet();
}

// The screen model still describes the view, with no prompt before it. The caller therefore needs
// Refresh; a plain Flush would draw the line from cell 0 without a prompt.
void LineEditor::EndView() {
  if (!in_view_) return;
  in_view_ = false;
  view_.clear();
  dirty_ = true;
  NoteQuiet();
}

// --- the screen

void LineEditor::Layout(const std::vector<char32_t>& chars, std::vector<size_t>& starts, size_t& end) const {
  const size_t cols = static_cast<size_t>(cols_);
  starts.resize(chars.size());
  size_t p = static_cast<size_t>(prompt_width_);
  for (size_t i = 0; i < chars.size(); ++i) {
    const size_t w = Width(chars[i]);
    // With 80 columns, a wide character due at cell 79 starts at 80 and the next one at 82. In a
    // one-column window each cell is a row's last, so skipping would gain nothing.
    if (w == 2 && cols > 1 && p % cols == cols - 1) ++p;  // the terminal starts it on the next row
    starts[i] = p;
    p += w;
  }
  end = p;
}

// With 80 columns and a full first row, cell_ is 80, which divides to row 1, while the terminal's
// cursor still waits on row 0.
int LineEditor::CursorRow() const { return pending_ ? Row(cell_) - 1 : Row(cell_); }

// The end cell is one past the text, so an end of 80 in 80 columns still means row 0. Zero is
// handled apart because the subtraction would wrap.
int LineEditor::LastRow() const { return shown_end_ == 0 ? 0 : Row(shown_end_ - 1); }

// Without exact, a pending wrap at the target may stay, which suits text or a newline coming next.
// With exact, the cursor is really brought to the cell: from a pending 80 this sends "\r" and then
// "\r\n" to reach the start of row 1.
void LineEditor::MoveTo(size_t target, bool exact) {
  if (cell_ == target && (!pending_ || !exact)) return;
  const size_t cols = static_cast<size_t>(cols_);
  int row = Row(cell_);
  size_t col = cell_ % cols;
  if (pending_) {
    // From the row's first column: what a terminal does with a movement in the pending-wrap state
    // differs from one to the next.
    Emit("\r");
    row -= 1;
    col = 0;
    pending_ = false;
  }
  const int target_row = Row(target);
  const size_t target_col = target % cols;
  if (target_row < row) Emit(Csi(static_cast<size_t>(row - target_row), 'A'));
  if (target_row > row) {
    // Line feeds rather than a cursor-down: they also open the row below when it does not exist yet.
    // Each after a carriage return, so the column is known even where a line feed is taken as both.
    for (int r = row; r < target_row; ++r) Emit("\r\n");
    col = 0;
  }
  if (target_col == 0 && col != 0) {
    Emit("\r");
  } else if (target_col < col) {
    Emit(col - target_col == 1 ? std::string("\b") : Csi(col - target_col, 'D'));
  } else if (target_col > col) {
    Emit(Csi(target_col - col, 'C'));
  }
  cell_ = target;
}

void LineEditor::WriteFrom(const std::vector<char32_t>& chars, const std::vector<size_t>& starts, size_t end,
                           size_t from) {
  // The terminal's cursor must already be at this cell. It is where the previous character ended,
  // before any skip, so a start that differs from p reveals a skipped cell.
  size_t p = from == 0 ? static_cast<size_t>(prompt_width_) : starts[from - 1] + Width(chars[from - 1]);
  std::string s;
  for (size_t j = from; j < chars.size(); ++j) {
    // The cell a wide character skipped at a row's end is written as a blank, so nothing old stays in it.
    if (starts[j] != p) s.push_back(' ');
    AppendUtf8(s, Visible(chars[j]));
    p = starts[j] + Width(chars[j]);
  }
  Emit(s);
  cell_ = end;
  pending_ = end > 0 && end % static_cast<size_t>(cols_) == 0;
}

void LineEditor::Render() {
  dirty_ = false;
  const std::vector<char32_t>& target = Target();
  std::vector<size_t> starts;
  size_t end = 0;
  Layout(target, starts, end);
  size_t same = 0;
  const size_t common = std::min(shown_.size(), target.size());
  while (same < common && shown_[same] == target[same]) ++same;
  if (same < target.size() || same < shown_.size()) {
    // For a prompt of 2 columns and "cat fo" becoming "cat bo", four characters match and writing
    // starts at cell 5 + 1 = 6. The matching part has the same cells in both texts, so the new
    // layout serves for the old one too.
    const size_t from_cell =
        same == 0 ? static_cast<size_t>(prompt_width_) : starts[same - 1] + Width(target[same - 1]);
    if (same < target.size()) {
      MoveTo(from_cell, false);
      WriteFrom(target, starts, end, same);
    }
    if (shown_end_ > end) {
      // What is left of the old text after the new text's end.
      const size_t cols = static_cast<size_t>(cols_);
      // Exact, because in a pending wrap the cursor is still on the full row and an erase could
      // take its last character. A single leftover cell is overwritten with a blank and stepped
      // back from, except in the last column, where the blank would itself cause a pending wrap.
      MoveTo(end, true);
      if (shown_end_ - end == 1 && Row(end) == Row(shown_end_ - 1) && end % cols != cols - 1)
        Emit(" \b");
      else if (Row(shown_end_ - 1) > Row(end))
        Emit("\x1b[J");
      else
        Emit("\x1b[K");
    }
    shown_ = target;
    shown_end_ = end;
  }
  const size_t want = TargetCursor();
  // starts has no entry for the position after the last character, so a cursor there uses end.
  MoveTo(want >= target.size() ? end : starts[want], false);
  NoteQuiet();
}

void LineEditor::Draw(int up, int last, std::string_view prompt, bool clear_screen) {
  if (clear_screen) {
    Emit("\x1b[H\x1b[2J");
  } else {
    Emit("\r");
    if (up > 0) Emit(Csi(static_cast<size_t>(up), 'A'));
    // Several rows are erased from the prompt's row downwards; a single row is erased alone,
    // leaving what is below it.
    Emit(up > 0 || last > 0 ? "\x1b[J" : "\x1b[2K");
  }
  Emit(prompt);
  prompt_width_ = in_view_ ? 0 : VisibleWidth(prompt);
  // Forgetting the old text makes the Render below write the whole line or view after the prompt.
  shown_.clear();
  shown_end_ = static_cast<size_t>(prompt_width_);
  cell_ = shown_end_;
  pending_ = cell_ > 0 && cell_ % static_cast<size_t>(cols_) == 0;
  Render();
}

void LineEditor::Refresh() {
  // Where the cursor is now, taken before the host builds the prompt: building it notes a new one.
  const int up = CursorRow();
  const int last = LastRow();
  std::string prompt = in_view_ ? std::string() : host_.Prompt();
  Draw(up, last, prompt, false);
  Flush();
}

void LineEditor::Flush() {
  if (dirty_) Render();
  if (out_.empty()) return;
  // The buffer is emptied before the host is called, so a nested Flush cannot send the same bytes
  // twice.
  std::string out = std::move(out_);
  out_.clear();
  host_.Write(out);
}

void LineEditor::ToEnd() {
  // Render puts the cursor at its editing place and clears the dirty flag, so the Flush after the
  // move does not take it back there.
  Render();
  MoveTo(shown_end_, false);
  Flush();
}

void LineEditor::WriteBelow(std::string_view text) {
  Render();
  MoveTo(shown_end_, false);
  // The text must leave the cursor in a first column, since cells are counted anew from where the
  // prompt starts.
  Emit(text);
  std::string prompt = host_.Prompt();
  Emit(prompt);
  prompt_width_ = VisibleWidth(prompt);
  shown_.clear();
  shown_end_ = static_cast<size_t>(prompt_width_);
  cell_ = shown_end_;
  pending_ = cell_ > 0 && cell_ % static_cast<size_t>(cols_) == 0;
  Render();
  Flush();
}

bool LineEditor::SetColumns(int cols) {
  // The width is a divisor throughout, so values below 1 are refused.
  if (cols < 1 || cols == cols_) return false;
  // Compared before the new layout moves the end. Otherwise the cell number is kept and only its
  // row changes: cell 100 is on row 1 at 80 columns and on row 0 at 120.
  const bool at_end = cell_ == shown_end_;
  cols_ = cols;
  std::vector<size_t> starts;
  Layout(shown_, starts, shown_end_);
  if (at_end) cell_ = shown_end_;
  pending_ = cell_ == shown_end_ && cell_ > 0 && cell_ % static_cast<size_t>(cols_) == 0;
  return true;
}

// Writes nothing; it records that prompt and line are drawn with the cursor after them. The line
// counts as dirty only if the editing cursor is elsewhere, so that the next Flush moves it there.
void LineEditor::NotePrompt(int width) {
  prompt_width_ = width;
  shown_ = line_;
  std::vector<size_t> starts;
  Layout(shown_, starts, shown_end_);
  cell_ = shown_end_;
  pending_ = cell_ > 0 && cell_ % static_cast<size_t>(cols_) == 0;
  dirty_ = cursor_ != line_.size();
  NoteQuiet();
}

// For use once a newline has been gathered: the rows above no longer belong to the editor, and
// cell 0 is the start of the new row.
void LineEditor::AtLineStart() {
  prompt_width_ = 0;
  shown_.clear();
  shown_end_ = 0;
  cell_ = 0;
  pending_ = false;
  NoteQuiet();
}

}  // namespace nurv::shell::wuzo
