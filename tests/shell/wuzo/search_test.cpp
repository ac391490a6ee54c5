/*
 * Drives ReverseSearch one byte or arrow at a time and checks the returned action, the selected
 * history line and the prompt. Table tests go through RunSteps, where one search object lives
 * through the whole table, so each row depends on the rows before it. The tests for ending a
 * search and for a query without matches drive the object directly. History vectors run from
 * oldest to newest, so a search starts at the back.
 */
#include <gtest/gtest.h>

#include "shell/wuzo/reverse_search.h"

namespace nurv::shell::wuzo {
namespace {

using Action = ReverseSearch::Action;

// Keys are bytes, except "<Up>" and "<Down>".
struct Step {
  std::string key;
  Action action;
  std::string selected;
  // Empty means the prompt is not checked, whereas an empty selected is compared and means no
  // match.
  std::string prompt;
};

void RunSteps(const std::vector<std::string>& history, const std::vector<Step>& steps,
              const std::string& name) {
  ReverseSearch s;
  s.Start();
  EXPECT_EQ(s.Prompt(), "(reverse-i-search)`': ");
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    // Arrows go in by the final letter of their escape sequence; for other keys only the first
    // byte is sent.
    Action a = st.key == "<Up>"     ? s.Arrow('A')
               : st.key == "<Down>" ? s.Arrow('B')
                                    : s.OnByte(static_cast<unsigned char>(st.key[0]), history);
    SCOPED_TRACE(name + " step " + std::to_string(i));
    EXPECT_EQ(a, st.action);
    EXPECT_EQ(s.Selected(), st.selected);
    if (!st.prompt.empty()) {
      EXPECT_EQ(s.Prompt(), st.prompt);
    }
  }
}

TEST(ReverseSearch, EveryQueryChangeShowsTheNewestMatch) {
  // Matching ignores case and surrounding spaces don't make an entry distinct, so "ls" finds three
  // entries: "ls", "cat LS.txt", "ls -la".
  std::vector<std::string> h{"ls -la", "git status", "  ls  ", "cat LS.txt", "ls"};
  RunSteps(h,
           {
               {"l", Action::kRedraw, "ls", "(reverse-i-search)`l': "},
               {"s", Action::kRedraw, "ls", "(reverse-i-search)`ls': "},  // not the second match
               {"\x12", Action::kRedraw, "cat LS.txt", ""},               // Ctrl+R: older
               {"\x12", Action::kRedraw, "ls -la", ""},                   // "  ls  " was a duplicate
               {"\x12", Action::kIgnore, "ls -la", ""},                   // oldest: stays
               {"\x7f", Action::kRedraw, "ls", "(reverse-i-search)`l': "},
               {"z", Action::kRedraw, "", "(failed reverse-i-search)`lz': "},
               {"\x12", Action::kIgnore, "", ""},
               {"\x08", Action::kRedraw, "ls", "(reverse-i-search)`l': "},
           },
           "query");
}

TEST(ReverseSearch, ArrowsWrapAndOtherBytesAreIgnored) {
  // Up moves towards newer entries and Down towards older ones: from a3, Up wraps to a1, Down
  // wraps back to a3, then reaches a2.
  std::vector<std::string> h{"a1", "a2", "a3"};
  RunSteps(h,
           {
               {"<Up>", Action::kIgnore, "", ""},
               {"a", Action::kRedraw, "a3", ""},
               {"<Up>", Action::kRedraw, "a1", ""},
               {"<Down>", Action::kRedraw, "a3", ""},
               {"<Down>", Action::kRedraw, "a2", ""},
               {"\t", Action::kIgnore, "a2", ""},
               {"\x13", Action::kIgnore, "a2", ""},
           },
           "arrows");
}

TEST(ReverseSearch, WaysOut) {
  std::vector<std::string> h{"make"};
  struct Case {
    std::string typed;
    char last;
    Action want;
    std::string selected_after;
  } cases[] = {
      {"ma", '\r', Action::kAccept, "make"}, {"ma", '\n', Action::kAccept, "make"},
      {"ma", '\x07', Action::kCancel, ""},   {"ma", '\x03', Action::kInterrupt, ""},
      {"", '\x7f', Action::kLeave, ""},
  };
  for (const auto& c : cases) {
    ReverseSearch s;
    s.Start();
    // With nothing typed this loop is skipped, so the Backspace case meets an empty query and
    // leaves the search.
    for (char ch : c.typed) s.OnByte(static_cast<unsigned char>(ch), h);
    EXPECT_EQ(s.OnByte(static_cast<unsigned char>(c.last), h), c.want) << int(c.last);
    EXPECT_FALSE(s.active());
    // Read before Stop: an accepted match must outlast the active search.
    EXPECT_EQ(s.Selected(), c.selected_after) << int(c.last);
    s.Stop();
    EXPECT_EQ(s.Prompt(), "(reverse-i-search)`': ");
  }
}

TEST(ReverseSearch, ZeroMatchesPrompt) {
  ReverseSearch s;
  s.Start();
  std::vector<std::string> h{"ls"};
  s.OnByte('z', h);
  // A query that already fails still grows.
  s.OnByte('z', h);
  EXPECT_EQ(s.Prompt(), "(failed reverse-i-search)`zz': ");
}

}  // namespace
}  // namespace nurv::shell::wuzo
