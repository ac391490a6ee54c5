/*
 * Tests the printf format checker by giving it a format and the argument types, then runs the same
 * format through fmt::sprintf to see that the two agree. Expect does this for one case at a time,
 * and a last test checks the text that Sprintf produces.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

namespace nurv {
namespace {

using format_detail::FaultOf;
using format_detail::FormatFault;

// Formats the checker accepts must also be ones libfmt formats without throwing, and the formats libfmt
// throws on must be refused; each case is run through both.
template <typename... Args>
void Expect(const char* format, FormatFault want, const Args&... args) {
  SCOPED_TRACE(format);
  EXPECT_EQ(FaultOf<Args...>(format), want);
  // Surplus arguments are the one fault not tried on libfmt, so there the checker's answer stands
  // alone; for the other faults sprintf has to throw.
  if (want == FormatFault::kNone) {
    EXPECT_NO_THROW((void)fmt::sprintf(std::string_view(format), args...));
  } else if (want != FormatFault::kTooManyArguments) {
    EXPECT_ANY_THROW((void)fmt::sprintf(std::string_view(format), args...));
  }
}

TEST(PrintfFormatTest, CheckAgreesWithLibfmt) {
  const std::string text = "x";
  const void* ptr = nullptr;
  Expect("plain 100%% text", FormatFault::kNone);
  Expect("%d %i %u %x %X %o %c", FormatFault::kNone, 1, 2L, 3u, size_t{4}, 'a', uint8_t{7}, 65);
  Expect("%07d|%-5s|%+.2f|%#x|% d|%lld|%zu|%5.1e", FormatFault::kNone, 1, "ab", 1.5, 255, 3, 4LL, size_t{5},
         2.0);
  Expect("%s %s %s %s", FormatFault::kNone, text, "lit", std::string_view("sv"), true);
  // Each star takes an argument of its own: 5 is the width for 3, and 2 is the precision for 1.25.
  Expect("%d %p %*d %.*f", FormatFault::kNone, false, ptr, 5, 3, 2, 1.25);
  Expect("%v", FormatFault::kUnknownConversion, 1);
  Expect("%w", FormatFault::kUnknownConversion, text);
  Expect("%q", FormatFault::kUnknownConversion, text);
  Expect("%T", FormatFault::kUnknownConversion, 1);
  Expect("trailing %", FormatFault::kUnknownConversion);
  Expect("%d %d", FormatFault::kTooFewArguments, 1);
  // The star uses up the 1 as its width, which leaves nothing for the d.
  Expect("%*d", FormatFault::kTooFewArguments, 1);
  Expect("%s", FormatFault::kMismatch, 5);
  Expect("%s", FormatFault::kMismatch, 'c');
  Expect("%s", FormatFault::kMismatch, 1.5);
  Expect("%d", FormatFault::kMismatch, text);
  Expect("%d", FormatFault::kMismatch, 1.5);
  Expect("%f", FormatFault::kMismatch, 3);
  Expect("%*d", FormatFault::kStar, text, 1);
  Expect("%d", FormatFault::kTooManyArguments, 1, 2);
}

TEST(PrintfFormatTest, SprintfFormatsCheckedStrings) {
  // The literal 0600 is octal, 384 in decimal, and %o turns it back into 600.
  EXPECT_EQ(Sprintf("%s-%07d-%03d %o%%", std::string("salt"), 42, 7, 0600), "salt-0000042-007 600%");
}

}  // namespace
}  // namespace nurv
