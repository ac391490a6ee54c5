#include "base/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nurv {
namespace {

TEST(ClientText, EscapesWhatWouldDriveATerminalOrForgeALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"Zoë Ünal", "Zoë Ünal"},  // printable UTF-8 stays
      {"a\r\n2026/12/21 04:00:00 ✅ User root authenticated",
       "a\\r\\n2026/12/21 04:00:00 ✅ User root authenticated"},
      {"\x1b[2J\x1b]0;pwned\x07", "\\e[2J\\e]0;pwned\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},                             // C1 CSI
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},  // U+2028
      {"bad\xff\xc3", "bad\\xff\\xc3"},           // invalid and truncated UTF-8
      {"back\\x41", "back\\\\x41"},               // a literal backslash cannot pose as an escape
  };
  for (const auto& c : cases) EXPECT_EQ(ClientText(c.in), c.want) << c.in;
}

TEST(ClientText, CapsLongFieldsAtACharacterBoundaryWithAMarker) {
  std::string big(1 << 20, 'A');
  EXPECT_EQ(CapText(big), std::string(256, 'A') + "...[truncated, 1048576 bytes]");
  EXPECT_EQ(ClientText(big), std::string(256, 'A') + "...[truncated, 1048576 bytes]");
  EXPECT_EQ(CapText(std::string(256, 'b')), std::string(256, 'b'));

  // 255 ASCII bytes and a two-byte character: the character is not split.
  std::string edge = std::string(255, 'c') + "é" + "tail";
  EXPECT_EQ(CapText(edge), std::string(255, 'c') + "...[truncated, 261 bytes]");
  // Escapes lengthen the text but the cap is on what was sent.
  EXPECT_EQ(ClientText(std::string(300, '\n')).substr(0, 4), "\\n\\n");
  EXPECT_TRUE(ClientText(std::string(300, '\n')).ends_with("...[truncated, 300 bytes]"));
}

}  // namespace
}  // namespace nurv
