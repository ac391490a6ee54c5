// Client bytes to the embedded shell's line editor: the key decoder and every editing key, with the
// input split into reads at a point the input chooses.
//
// Checks: the line holds printable ASCII only and never exceeds its bound; a half-read escape sequence
// stays within its bound; where the input is split does not change what is on the line or what the
// editor reports (lines entered, history, completion, search, end of input). The bytes drawn may
// differ: the editor redraws once per read, so two reads may draw in two steps what one read draws in
// one.
#include "fuzz_util.h"
#include "shell/wuzo/key_decoder.h"
#include "shell/wuzo/line_editor.h"

namespace nurv::fuzz {
namespace {

using shell::wuzo::KeyKind;
using shell::wuzo::LineEditor;

class Host : public shell::wuzo::EditorHost {
 public:
  std::string out;    // what the editor reported, in order
  size_t drawn = 0;   // bytes it wrote to the terminal
  bool paused = false;
  bool searching = false;
  std::string Prompt() override { return "$ "; }
  void Write(std::string_view b) override { drawn += b.size(); }
  void OnEnter(std::string t) override { out += "<enter:" + t + ">"; }
  void OnEndOfInput() override { out += "<eof>"; }
  void OnInterrupt() override { searching = false; }
  void OnHistory(bool older) override { out += older ? "<up>" : "<down>"; }
  void OnTab() override { out += "<tab>"; }
  void OnReverseSearch() override { searching = true; }
  bool SearchActive() override { return searching; }
  void OnSearchByte(uint8_t b) override {
    if (b == 0x07 || b == '\r') searching = false;
    out += "<s>";
  }
  void OnSearchKey(KeyKind) override { out += "<sk>"; }
  bool UserPaused() override { return paused; }
  void SetUserPaused(bool p) override { paused = p; }
  void OnTyped() override {}
};

struct Run {
  Host host;
  LineEditor editor{host};
  void Feed(std::span<const uint8_t> bytes) {
    editor.Feed(bytes, [] { return false; });
  }
};

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv::fuzz;
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::span<const uint8_t> input(data + 1, size - 1);

  Run whole;
  whole.Feed(input);
  Run parts;
  parts.Feed(input.first(std::min(split, input.size())));
  parts.Feed(input.subspan(std::min(split, input.size())));

  const std::string line = whole.editor.Text();
  NURV_FUZZ_CHECK(line.size() <= LineEditor::kMaxLine, "line bound");
  for (char c : line) NURV_FUZZ_CHECK(c >= 0x20 && c <= 0x7E, "only printable ASCII can be typed");
  NURV_FUZZ_CHECK(parts.editor.Text() == line, "a split read changes the line");
  NURV_FUZZ_CHECK(parts.host.out == whole.host.out, "a split read changes what the editor reports");

  // The decoder never holds more than one sequence's worth of bytes: counted from the ESC that opened
  // the sequence it holds (an ESC inside a broken-off sequence opens a new one).
  nurv::shell::wuzo::KeyDecoder d;
  size_t pending = 0;
  for (uint8_t b : input) {
    nurv::shell::wuzo::Key k;
    if (d.Feed(b, k)) {
      pending = 0;
    } else {
      pending = b == 0x1B ? 1 : pending + 1;
    }
    NURV_FUZZ_CHECK(pending < nurv::shell::wuzo::KeyDecoder::kMaxSequence, "sequence bound");
  }
  return 0;
}
