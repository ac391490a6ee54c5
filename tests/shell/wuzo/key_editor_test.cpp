// The key decoder and the line editor, driven byte by byte with a recording host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/wuzo/key_decoder.h"
#include "shell/wuzo/line_editor.h"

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
  // In the overlong case the decoder gives up after 16 bytes: ESC, "[" and 14 of the 20 digits
  // become one kIgnored, and the remaining 6 digits, "~" and "q" arrive as plain bytes. A sequence
  // broken by a control byte or a new escape yields no key of its own.
  struct Case {
    const char* name;
    // "\x1b" stands in a separate literal before "abc" because a, b and c are hex digits and would
    // otherwise be read as part of the escape.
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
      {"modified arrow dropped whole", "\x1b[1;5Cz", {K(KeyKind::kIgnored), B('z')}},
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
    // Each case ends on a finished key, so a decoder still waiting here would swallow the user's
    // next byte.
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
  // Erasing in place is "\b \b": step back, overwrite with a space, step back again. Home and Left
  // redraw prompt and line and leave the cursor at the end, so there is no editing inside the
  // line. Ctrl+C wipes the row, prints ^C and draws a new prompt.
  struct Case {
    const char* name;
    std::string typed;
    std::string line;    // what is left on the line
    std::string output;  // what was written
  } cases[] = {
      {"echo", "ls", "ls", "ls"},
      {"backspace", "ab\x7f", "a", "ab\b \b"},
      {"backspace on empty line writes nothing", "\x7f\x08", "", ""},
      {"delete and friends insert nothing", "rm -rf \x1b[3~\x1b[5~\x1b[15~\x1b[1;5C", "rm -rf ", "rm -rf "},
      {"utf-8 dropped", "\xc3\xa9", "", ""},
      {"other control bytes dropped", "a\x02\x0b\x1f\x80\xff", "a", "a"},
      {"home redraws", "ab\x1b[H", "ab", "ab\r\x1b[2KP> ab"},
      {"left redraws, right does nothing at the end", "ab\x1b[D\x1b[C", "ab", "ab\r\x1b[2KP> ab"},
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
    EXPECT_EQ(f.host.out, c.output) << c.name;
  }
}

TEST(LineEditor, WrappedLinesRedrawFromThePromptsRow) {
  // Prompt "P> " (3 columns) on a window of `cols`; `typed`, then the window's width changes to
  // `then_cols` (0: no change), then `key`: what that key writes.
  struct Case {
    const char* name;
    int cols;
    std::string typed;
    int then_cols;
    std::string key;
    std::string output;
  } cases[] = {
      {"one row: the row alone is cleared", 10, "abcd", 0, "\x1b[H", "\r\x1b[2KP> abcd"},
      {"a full row keeps the cursor on it", 10, "abcdefg", 0, "\x1b[H", "\r\x1b[2KP> abcdefg"},
      {"second row: up one, clear below", 10, "abcdefgh", 0, "\x1b[H", "\r\x1b[1A\x1b[JP> abcdefgh"},
      {"third row", 10, std::string(20, 'x'), 0, "\x1b[H", "\r\x1b[2A\x1b[JP> " + std::string(20, 'x')},
      {"backspace inside a row erases in place", 10, "abcdefghi", 0, "\x7f", "\b \b"},
      {"backspace at a row's start redraws", 10, "abcdefgh", 0, "\x7f", "\r\x1b[1A\x1b[JP> abcdefg"},
      {"backspace at a full row's end redraws", 10, "abcdefg", 0, "\x7f", "\r\x1b[2KP> abcdef"},
      {"narrowing counts the rows at the new width", 80, std::string(30, 'x'), 10, "\x1b[H",
       "\r\x1b[3A\x1b[JP> " + std::string(30, 'x')},
      {"widening", 10, std::string(30, 'x'), 80, "\x1b[H", "\r\x1b[2KP> " + std::string(30, 'x')},
  };
  for (const auto& c : cases) {
    EditorFixture f;
    f.editor.SetColumns(c.cols);
    // Draws the prompt so that its width enters the row count. That output is cleared before the
    // key under test is sent.
    f.editor.Refresh();
    f.Type(c.typed);
    if (c.then_cols != 0) {
      EXPECT_TRUE(f.editor.SetColumns(c.then_cols)) << c.name;
    }
    f.host.out.clear();
    f.Type(c.key);
    // PrintToString escapes the control bytes, so a failure message doesn't move the terminal's
    // cursor.
    EXPECT_EQ(testing::PrintToString(f.host.out), testing::PrintToString(c.output)) << c.name;
  }
  // A prompt the host drew itself counts as well: 8 columns of prompt, 5 of line, 10-column window.
  EditorFixture f;
  f.editor.SetColumns(10);
  f.editor.NotePrompt(8);
  f.Type("abcde");
  f.host.out.clear();
  f.Type("\x1b[H");
  // 8 + 5 = 13 columns reach the second row, so the redraw goes up one. It then writes the host's
  // own three-column prompt.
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
