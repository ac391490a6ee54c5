// The key decoder and the line editor, driven byte by byte with a recording host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/wuzo/key_decoder.h"
#include "shell/wuzo/line_editor.h"
#include "shell/wuzo/screen.h"

#include <random>

namespace nurv::shell::wuzo {
namespace {

// Feed returns true when a byte completes a key, so the result can be shorter than the input. The
// decoder comes in by reference to keep a half-read sequence between calls.
std::vector<Key> Decode(std::string_view bytes, KeyDecoder& d) {
  std::vector<Key> keys;
  for (char c : bytes) {
    Key k;
    if (d.Feed(static_cast<uint8_t>(c), k)) keys.push_back(k);
  }
  return keys;
}

// The cast keeps bytes above 0x7f, such as 0xc3, from turning negative where char is signed.
Key B(char c) { return Key{KeyKind::kByte, static_cast<uint8_t>(c)}; }
Key K(KeyKind k) { return Key{k, 0}; }

TEST(KeyDecoder, SequencesAreReadToTheirFinalByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> want;
  } cases[] = {
      {"arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {K(KeyKind::kUp), K(KeyKind::kDown), K(KeyKind::kRight), K(KeyKind::kLeft)}},
      {"home end letters", "\x1b[H\x1b[F", {K(KeyKind::kHome), K(KeyKind::kEnd)}},
      {"home end tilde",
       "\x1b[1~\x1b[7~\x1b[4~\x1b[8~",
       {K(KeyKind::kHome), K(KeyKind::kHome), K(KeyKind::kEnd), K(KeyKind::kEnd)}},
      {"delete is one key", "\x1b[3~x", {K(KeyKind::kDelete), B('x')}},
      {"page keys and F5 leave nothing",
       "\x1b[5~\x1b[6~\x1b[15~\x1b[24~",
       {K(KeyKind::kIgnored), K(KeyKind::kIgnored), K(KeyKind::kIgnored), K(KeyKind::kIgnored)}},
      {"other modified keys dropped whole", "\x1b[1;2Cz\x1b[1;5A", {K(KeyKind::kIgnored), B('z'), K(KeyKind::kIgnored)}},
      {"ctrl and alt arrows move by words",
       "\x1b[1;5C\x1b[1;5D\x1b[1;3C\x1b[1;3D",
       {K(KeyKind::kWordRight), K(KeyKind::kWordLeft), K(KeyKind::kWordRight), K(KeyKind::kWordLeft)}},
      {"application cursor keys",
       "\x1bOA\x1bOD\x1bOH",
       {K(KeyKind::kUp), K(KeyKind::kLeft), K(KeyKind::kHome)}},
      {"other escape takes two bytes",
       "\x1b"
       "abc",
       {K(KeyKind::kIgnored), B('c')}},
      {"control byte breaks a sequence and counts", "\x1b[1\r", {B('\r')}},
      {"escape restarts a broken sequence", "\x1b[1\x1b[A", {K(KeyKind::kUp)}},
      {"overlong sequence dropped",
       "\x1b[" + std::string(20, '1') + "~q",
       {K(KeyKind::kIgnored), B('1'), B('1'), B('1'), B('1'), B('1'), B('1'), B('~'), B('q')}},
      {"plain bytes pass", "a\x03\xc3\xa9", {B('a'), B('\x03'), B('\xc3'), B('\xa9')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Decode(c.bytes, d), c.want) << c.name;
    EXPECT_FALSE(d.Pending()) << c.name;
  }
}

TEST(KeyDecoder, StateCarriesAcrossReads) {
  const std::string seq = "\x1b[15~\x1b[A";
  // The sequence is 8 bytes long and is cut at 1 to 7, so both parts hold something. A cut at 5
  // falls exactly between the two keys.
  for (size_t split = 1; split < seq.size(); ++split) {
    KeyDecoder d;
    auto keys = Decode(seq.substr(0, split), d);
    auto rest = Decode(seq.substr(split), d);
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_EQ(keys, (std::vector<Key>{K(KeyKind::kIgnored), K(KeyKind::kUp)})) << split;
  }
}

// Records what the editor asks of its host. The three-column prompt matters to the row arithmetic
// in the wrapping test. SearchActive stays false, so the two search callbacks can be empty.
class Recorder : public EditorHost {
 public:
  std::string out;
  std::vector<std::string> entered;
  std::vector<bool> history;
  int end_of_input = 0, interrupts = 0, tabs = 0, searches = 0;
  bool paused = false;
  std::string prompt = "P> ";

  std::string Prompt() override { return prompt; }
  void Write(std::string_view b) override { out += b; }
  void OnEnter(std::string t) override { entered.push_back(std::move(t)); }
  void OnEndOfInput() override { ++end_of_input; }
  void OnInterrupt() override { ++interrupts; }
  void OnHistory(bool older) override { history.push_back(older); }
  void OnTab() override { ++tabs; }
  void OnReverseSearch() override { ++searches; }
  bool SearchActive() override { return false; }
  void OnSearchByte(uint8_t) override {}
  void OnSearchKey(KeyKind) override {}
  bool UserPaused() override { return paused; }
  void SetUserPaused(bool p) override { paused = p; }
  void OnTyped() override {}
};

// The editor is constructed from host, so host must stay declared before it.
struct EditorFixture {
  Recorder host;
  LineEditor editor{host};
  void Type(std::string_view s) {
    editor.Feed(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), [] { return false; });
  }
};

TEST(LineEditor, KeysAndTheirOutput) {
  struct Case {
    const char* name;
    std::string typed;
    std::string line;    // what is left on the line
    std::string output;  // what was written
  } cases[] = {
      {"echo", "ls", "ls", "ls"},
      {"a key and its backspace in one read leave nothing to draw", "ab\x7f", "a", "a"},
      {"backspace on empty line writes nothing", "\x7f\x08", "", ""},
      {"unknown keys and keys with nothing to act on write nothing", "rm -rf \x1b[3~\x1b[5~\x1b[15~\x1b[1;5C\x1b[C",
       "rm -rf ", "rm -rf "},
      {"utf-8 dropped", "\xc3\xa9", "", ""},
      {"other control bytes dropped", "a\x0e\x0f\x1f\x80\xff", "a", "a"},
      {"keys of one read are drawn once", "ab\x1b[D\x1b[C", "ab", "ab"},
      {"ctrl-c", "abc\x03", "", "abc\r\x1b[K^C\r\n\r\x1b[2KP> "},
      {"lone escape eats two bytes",
       "\x1b"
       "abc",
       "c", "c"},
  };
  for (const auto& c : cases) {
    EditorFixture f;
    f.Type(c.typed);
    EXPECT_EQ(f.editor.Text(), c.line) << c.name;
    EXPECT_EQ(testing::PrintToString(f.host.out), testing::PrintToString(c.output)) << c.name;
  }
}

// Editing keys, each chunk of `keys` one read after `typed`: the line and cursor left, and what the
// keys wrote (empty: not checked).
TEST(LineEditor, CursorKeysEditInsideTheLine) {
  const std::string left5 = "\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D";
  struct Case {
    const char* name;
    std::string typed;
    std::vector<std::string> keys;
    std::string line;
    size_t cursor;
    std::string output;
  } cases[] = {
      {"home, right five times, insert", "echo hello world",
       {"\x1b[H", "\x1b[C", "\x1b[C", "\x1b[C", "\x1b[C", "\x1b[C", "big "}, "echo big hello world", 9,
       "\r\x1b[1C\x1b[1C\x1b[1C\x1b[1C\x1b[1Cbig hello world\x1b[11D"},
      {"left only moves the cursor", "abc", {"\x1b[D", "\x1b[D"}, "abc", 1, "\b\b"},
      {"backspace at the end", "ab", {"\x7f"}, "a", 1, "\b \b"},
      {"insert in the middle rewrites the tail", "acd", {"\x1b[D\x1b[D", "b"}, "abcd", 2,
       "\x1b[2Dbcd\x1b[2D"},
      {"backspace in the middle", "echo abc", {"\x1b[D\x1b[D", "\x7f", "Z"}, "echo Zbc", 6,
       "\x1b[2D\bbc \b\x1b[2DZbc\x1b[2D"},
      {"delete under the cursor", "echo abc", {"\x1b[D\x1b[D", "\x1b[3~"}, "echo ac", 6, "\x1b[2Dc \b\b"},
      {"delete at the end does nothing", "ab", {"\x1b[3~"}, "ab", 2, ""},
      {"ctrl-a and ctrl-e", "ho there", {"\x01", "ec", "\x05", " now"}, "echo there now", 14, ""},
      {"ctrl-b and ctrl-f", "abd", {"\x02", "c", "\x06", "e"}, "abcde", 5, ""},
      {"end key", "abc", {"\x1b[H", "\x1b[F", "d"}, "abcd", 4, ""},
      {"ctrl-k cuts to the end", "echo keep cutme", {left5, "\x0b"}, "echo keep ", 10, "\x1b[5D\x1b[K"},
      {"ctrl-u cuts to the start", "garbage", {"\x15", "echo after-u"}, "echo after-u", 12, ""},
      {"ctrl-u keeps what follows the cursor", "junk keep", {"\x1b[D\x1b[D\x1b[D\x1b[D", "\x15"}, "keep", 0, ""},
      {"ctrl-w cuts the word before the cursor", "echo one two three", {"\x17"}, "echo one two ", 13, ""},
      {"ctrl-w skips blanks first", "echo one two  ", {"\x17"}, "echo one ", 9, ""},
      {"ctrl-y puts the cut back", "echo abc def", {"\x17", "\x01", "\x19"}, "defecho abc ", 3, ""},
      {"ctrl-left and ctrl-right by words", "one two three", {"\x1b[1;5D", "\x1b[1;5D", "\x1b[1;5C"},
       "one two three", 7, ""},
      {"ctrl-l clears the screen and redraws", "abc", {"\x1b[D", "\x0c"}, "abc", 2, "\b\x1b[H\x1b[2JP> abc\b"},
  };
  for (const auto& c : cases) {
    EditorFixture f;
    f.Type(c.typed);
    f.host.out.clear();
    for (const auto& k : c.keys) f.Type(k);
    EXPECT_EQ(f.editor.Text(), c.line) << c.name;
    EXPECT_EQ(f.editor.Cursor(), c.cursor) << c.name;
    if (!c.output.empty()) {
      EXPECT_EQ(testing::PrintToString(f.host.out), testing::PrintToString(c.output)) << c.name;
    }
  }
}

TEST(LineEditor, EnterAndEndOfInputActOnTheWholeLineFromAnywhere) {
  EditorFixture f;
  f.Type("echo hello world");
  f.Type("\x1b[H");
  f.Type("\r");
  EXPECT_EQ(f.host.entered, (std::vector<std::string>{"echo hello world"}));
  // The cursor goes to the line's end before the new line.
  EXPECT_TRUE(f.host.out.ends_with("\x1b[16C\r\n")) << testing::PrintToString(f.host.out);

  EditorFixture d;
  d.Type("abc");
  d.Type("\x1b[D\x1b[D");
  d.host.out.clear();
  d.Type("\x04");
  EXPECT_EQ(d.host.end_of_input, 1);
  EXPECT_EQ(d.host.out, "\x1b[2C\r\x1b[K\r\n");
}

// What the editor's output shows on a terminal (with or without output processing) equals prompt and
// line, with the terminal's cursor on the editor's cursor: random edits at random widths, with wide characters brought in by SetLine (as
// history can) and a window change now and then.
TEST(LineEditor, TheScreenAlwaysShowsTheLineWithTheCursorInPlace) {
  const std::vector<std::string> keys = {"a",       "b",       " ",       "xyz",     "\x7f",    "\x1b[3~",
                                         "\x1b[D",  "\x1b[C",  "\x1b[H",  "\x1b[F",  "\x01",    "\x05",
                                         "\x02",    "\x06",    "\x0b",    "\x15",    "\x17",    "\x19",
                                         "\x1b[1;5D", "\x1b[1;5C", "\x1b[D\x1b[Dq", "\x7f\x7f\x7f"};
  const std::vector<std::string> lines = {"", "echo 日本語 and more", "ab界c", std::string(45, 'w'),
                                          "🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉"};
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    int cols = 5 + static_cast<int>(rng() % 20);
    Recorder host;
    host.prompt = round % 2 == 0 ? "P> " : "prompt$$ ";
    LineEditor editor(host);
    editor.SetColumns(cols);
    const bool onlcr = round % 3 == 0;
    term::Screen screen(cols, onlcr);
    editor.Refresh();
    auto type = [&](std::string_view k) {
      editor.Feed(std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()), [] { return false; });
    };
    for (int step = 0; step < 40; ++step) {
      const unsigned pick = rng() % 100;
      if (pick < 8) {
        editor.SetLine(lines[rng() % lines.size()], rng() % 30);
      } else if (pick < 11) {
        // The terminal rewraps what it shows at the new width; a fresh screen drawn from the bytes so
        // far at that width stands for it only when nothing wrapped, so redraw from a clean screen.
        cols = 5 + static_cast<int>(rng() % 20);
        editor.SetColumns(cols);
        screen = term::Screen(cols, onlcr);
        host.out.clear();
        editor.SetLine(editor.Text(), editor.Cursor());
      } else {
        type(keys[rng() % keys.size()]);
      }
      screen.Feed(host.out);
      host.out.clear();
      // Cells of the prompt and the line up to the cursor, placed as the terminal places them.
      size_t cell = host.prompt.size();
      std::string text = editor.Text(), want = host.prompt;
      size_t chars = 0, cursor_cell = std::string::npos;
      for (size_t i = 0; i <= text.size();) {
        if (i == text.size()) {
          if (chars == editor.Cursor()) cursor_cell = cell;
          break;
        }
        size_t len = 1;
        const char32_t cp = utf8::Decode(text, i, len);
        const size_t w = static_cast<size_t>(config::CodePointWidth(cp));
        if (w == 2 && cell % static_cast<size_t>(cols) == static_cast<size_t>(cols) - 1) {
          ++cell;
          want += ' ';
        }
        if (chars == editor.Cursor()) cursor_cell = cell;
        want += text.substr(i, len);
        cell += w;
        i += len;
        ++chars;
      }
      int first = -1;
      for (int r = 0; r < screen.Rows(); ++r)
        if (screen.Row(r).starts_with(host.prompt.substr(0, 2))) first = r;
      ASSERT_GE(first, 0) << round << "/" << step;
      // The cursor: on its cell, or held after a full row with the cell being the next row's start.
      const int row = screen.Pending() ? screen.CursorRow() + 1 : screen.CursorRow();
      const int col = screen.Pending() ? 0 : screen.CursorCol();
      EXPECT_EQ(static_cast<size_t>(row - first) * static_cast<size_t>(cols) + static_cast<size_t>(col),
                cursor_cell)
          << round << "/" << step << " cols " << cols << " line '" << text << "' cursor " << editor.Cursor();
      while (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(screen.Joined(first, screen.Rows() - 1), want)
          << round << "/" << step << " cols " << cols << " cursor " << editor.Cursor();
      if (HasFailure()) return;
    }
  }
}

TEST(LineEditor, WrappedLinesRedrawFromThePromptsRow) {
  // Prompt "P> " (3 columns) on a window of `cols`; `typed`, then the window's width changes to
  // `then_cols` (0: no change), then `key` (empty: a redraw): what that writes.
  struct Case {
    const char* name;
    int cols;
    std::string typed;
    int then_cols;
    std::string key;
    std::string output;
  } cases[] = {
      {"one row: the row alone is cleared", 10, "abcd", 0, "", "\r\x1b[2KP> abcd"},
      {"a full row keeps the cursor on it", 10, "abcdefg", 0, "", "\r\x1b[2KP> abcdefg"},
      {"second row: up one, clear below", 10, "abcdefgh", 0, "", "\r\x1b[1A\x1b[JP> abcdefgh"},
      {"third row", 10, std::string(20, 'x'), 0, "", "\r\x1b[2A\x1b[JP> " + std::string(20, 'x')},
      {"cursor on the first row of a wrapped line: clear below", 10, "abcdefghij\x1b[H", 0, "",
       "\r\x1b[JP> abcdefghij\x1b[1A"},
      {"backspace inside a row erases in place", 10, "abcdefghi", 0, "\x7f", "\b \b"},
      {"backspace at a row's start", 10, "abcdefgh", 0, "\x7f", "\r \b"},
      {"backspace at a full row's end starts from the row's first column", 10, "abcdefg", 0, "\x7f",
       "\r\x1b[9C\x1b[K"},
      {"left across a row boundary", 10, "abcdefgh", 0, "\x1b[D\x1b[D", "\x1b[1A\x1b[8C"},
      {"narrowing counts the rows at the new width", 80, std::string(30, 'x'), 10, "",
       "\r\x1b[3A\x1b[JP> " + std::string(30, 'x')},
      {"widening", 10, std::string(30, 'x'), 80, "", "\r\x1b[2KP> " + std::string(30, 'x')},
  };
  for (const auto& c : cases) {
    EditorFixture f;
    f.editor.SetColumns(c.cols);
    f.editor.Refresh();
    f.Type(c.typed);
    if (c.then_cols != 0) {
      EXPECT_TRUE(f.editor.SetColumns(c.then_cols)) << c.name;
    }
    f.host.out.clear();
    if (c.key.empty())
      f.editor.Refresh();
    else
      f.Type(c.key);
    EXPECT_EQ(testing::PrintToString(f.host.out), testing::PrintToString(c.output)) << c.name;
  }
  // A prompt the host drew itself counts as well: 8 columns of prompt, 5 of line, 10-column window.
  EditorFixture f;
  f.editor.SetColumns(10);
  f.editor.NotePrompt(8);
  f.Type("abcde");
  f.host.out.clear();
  f.editor.Refresh();
  EXPECT_EQ(f.host.out, "\r\x1b[1A\x1b[JP> abcde");
}

// CR and LF are separate keys, so "\r\n" submits "pwd" and then an empty line. The editor writes
// just the line breaks and leaves the next prompt to the host.
TEST(LineEditor, EnterHandsOverTheLineAndCrLfIsTwoEnters) {
  EditorFixture f;
  f.Type("pwd\r\n");
  EXPECT_EQ(f.host.entered, (std::vector<std::string>{"pwd", ""}));
  EXPECT_EQ(f.host.out, "pwd\r\n\r\n");
  EXPECT_TRUE(f.editor.Empty());
}

// Ctrl+D ends the input even with text on the line, unlike in common shells, where it does so on
// an empty one.
TEST(LineEditor, CtrlDAndCtrlXEndWhateverTheLineHolds) {
  for (std::string key : {"\x04", "\x18"}) {
    EditorFixture f;
    f.Type("abc" + key);
    EXPECT_EQ(f.host.end_of_input, 1);
    EXPECT_EQ(f.host.out, "abc\r\x1b[K\r\n");
    EXPECT_TRUE(f.editor.Empty());
  }
}

TEST(LineEditor, AtSignPausesAndBackspaceLifts) {
  EditorFixture f;
  f.Type("@");
  EXPECT_TRUE(f.host.paused);
  // Removing the "x" leaves "@", so the pause holds until the next backspace empties the line.
  f.Type("x\x7f");
  EXPECT_TRUE(f.host.paused) << "line still starts with @";
  f.Type("\x7f");
  EXPECT_FALSE(f.host.paused);
  f.Type("@\x03");
  EXPECT_FALSE(f.host.paused) << "Ctrl+C lifts the pause";
}

TEST(LineEditor, HooksAreCalled) {
  EditorFixture f;
  // The last byte, 0x12, is Ctrl+R. For Up and Down the host receives a flag that is true when
  // older entries are wanted.
  f.Type("\x1b[A\x1b[B\t\x12");
  EXPECT_EQ(f.host.history, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.host.tabs, 1);
  EXPECT_EQ(f.host.searches, 1);
}

TEST(LineEditor, PasteIsEchoedInOneWriteAndTheLineIsBounded) {
  int writes = 0;
  // Write dereferences n, so the pointer must be set before the editor is fed.
  struct Counting : Recorder {
    int* n;
    void Write(std::string_view b) override {
      ++*n;
      Recorder::Write(b);
    }
  } host;
  host.n = &writes;
  LineEditor editor(host);
  std::string paste(LineEditor::kMaxLine + 100, 'x');
  editor.Feed(std::span(reinterpret_cast<const uint8_t*>(paste.data()), paste.size()), [] { return false; });
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(editor.LineLength(), LineEditor::kMaxLine);
  // The kMaxLine accepted characters are echoed once each and the 100 refused ones become one bell
  // byte each, all in the same write.
  EXPECT_EQ(host.out.size(), LineEditor::kMaxLine + 100) << "each byte over the bound rings the bell";
}

}  // namespace
}  // namespace nurv::shell::wuzo
