/*
 * Builds a real directory tree and checks Tab completion at three levels: the candidates
 * GetCompletions finds for a line, the common prefix of a set of names, and what TabCompleter
 * answers to a key press. The fixture points env_ at the tree, so expected paths are relative to
 * it unless a test moves the current directory. GetCompletions takes what it needs as arguments,
 * while a TabCompleter remembers earlier presses and therefore has to be new for each sequence.
 * Press times are passed in, so double presses are tested without waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "shell/wuzo/completion.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::wuzo {
namespace {

using Kind = TabCompleter::Outcome::Kind;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.text);
  return out;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"files", "src", "src/lib", "alice", "al", "Docs", ".config", "my dir"})
      ASSERT_TRUE(file::MakeDirs(dir_ / d, 0755));
    // Some of these names exist to be left out: a bare "ls " must not offer the dot names, the
    // accented name or the one holding an escape byte. The names with spaces are there for the
    // quoting cases.
    for (const char* f : {"file.txt", "src/main.cpp", "src/Makefile", "a b.txt", "only one.txt", ".hidden",
                          "\xc3\xa9.txt", "bad\x1b[31m", "zeta", "alice/notes", "Docs/one"})
      ASSERT_TRUE(file::Write(dir_ / f, "x", 0644));
    ASSERT_EQ(::symlink((dir_ / "src").c_str(), (dir_ / "srclink").c_str()), 0);
    env_.cwd = dir_.path();
    env_.home = dir_ / "al";
  }

  testutil::TempDir dir_{"wuzo-complete"};
  CompletionEnv env_;
};

TEST_F(CompletionTest, Candidates) {
  // Wanted paths come directories first, then files, each group sorted without regard to case, so
  // main.cpp stands before Makefile. A word that names a directory exactly is replaced by its
  // entries: "cat src" gives what is in src and not srclink/, while "cat srcl" still completes the
  // link. A ".." in the path yields nothing, even where it would lead back into the tree.
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"ec", {"echo"}},
      {"e", {"echo", "export", "env", "exit"}},  // list order
      {"cd", {"cd "}},
      {"  cd ", {"cd "}},
      {"x", {}},
      {"cat fi", {"files/", "file.txt"}},
      {"cat src/m", {"src/main.cpp", "src/Makefile"}},  // prefix without regard to case
      {"cat src", {"src/lib/", "src/main.cpp", "src/Makefile"}},
      {"cat srcl", {"srclink/"}},  // a link to a directory is a directory
      {"cat .h", {".hidden"}},
      {"ls Docs/", {"Docs/one"}},
      {"cat ../fi", {}},
      {"cat files/../fi", {}},
      {"cat nowhere/x", {}},
      {"cat a", {"al/", "alice/", "a b.txt"}},
      {"ls ",
       {"al/", "alice/", "Docs/", "files/", "my dir/", "src/", "srclink/", "a b.txt", "file.txt",
        "only one.txt", "zeta"}},
      {"cat ~/", {}},                                                       // the home directory is empty
      {"cat " + dir_.path() + "/src/m", {"src/main.cpp", "src/Makefile"}},  // under cwd: relative
      {"cat " + dir_.path() + "/alice/n", {"alice/notes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(GetCompletions(c.line, env_)), c.want) << c.line;
  EXPECT_EQ(GetCompletions("", env_).size(), 17u);
}

TEST_F(CompletionTest, HomeAbbreviationNeedsAWholePathElement) {
  CompletionEnv elsewhere = env_;
  // From files, alice/notes is not below the current directory, so no relative form applies and
  // the home directory alone decides how the path is written.
  elsewhere.cwd = dir_ / "files";
  // Home is .../al: .../alice must not become "~ice".
  EXPECT_EQ(Texts(GetCompletions("cat " + dir_.path() + "/alice/n", elsewhere)),
            (std::vector<std::string>{dir_.path() + "/alice/notes"}));
  elsewhere.home = dir_.path();
  EXPECT_EQ(Texts(GetCompletions("cat " + dir_.path() + "/alice/n", elsewhere)),
            (std::vector<std::string>{"~/alice/notes"}));
  // A typed tilde is resolved for the search but comes back as a tilde in the candidate.
  EXPECT_EQ(Texts(GetCompletions("cat ~/alice/n", elsewhere)), (std::vector<std::string>{"~/alice/notes"}));
  // A home of "/" abbreviates nothing.
  elsewhere.home = "/";
  auto got = Texts(GetCompletions("cat " + dir_.path() + "/alice/n", elsewhere));
  EXPECT_EQ(got, (std::vector<std::string>{dir_.path() + "/alice/notes"}));
}

// The result keeps the spelling of the first entry, so File.txt and file2 give File. The cut falls
// back to a whole character: the two words starting with x also share the bytes e2 8b, but those
// are only part of a character and are dropped.
TEST(CommonPrefix, CutsBetweenCharactersAndIgnoresCase) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"File.txt", "file2"}, "File"},
      {{"echo", "export", "exit", "env"}, "e"},
      {{"\xc3\xa9"
        "1",
        "\xc3\xa9"
        "2"},
       "\xc3\xa9"},
      {{"\xc3\xa9", "\xc3\xa8"}, ""},  // same first byte, different character
      {{"x\xe2\x8b\xaf", "x\xe2\x8b\xb0"}, "x"},
      {{"abc", "xyz"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommonPrefix(c.in), c.want) << (c.in.empty() ? "" : c.in[0]);
}

TEST_F(CompletionTest, TabKey) {
  struct Press {
    // Taken from the table on each press, not carried over from the previous result: "cd sr" is
    // pressed twice although the first press answered "cd src".
    std::string line;
    std::chrono::milliseconds at;
    Kind kind;
    std::string result;  // the new line, or the listing
  };
  // A first Tab extends the line as far as the candidates agree, or rings the bell if that adds
  // nothing; a second one soon after lists them. "cat fil" matches files/ and file.txt, so it
  // grows to "cat file" with no space after it. A single file match gets a closing space, a single
  // directory ends in its slash so typing can go on, and a word containing a space is put in
  // quotes.
  struct Case {
    std::string name;
    std::vector<Press> presses;
  } cases[] = {
      {"one command", {{"ec", 0ms, Kind::kLine, "echo "}}},
      {"several commands then a listing",
       {{"e", 0ms, Kind::kBell, ""}, {"e", 100ms, Kind::kListing, "\r\necho\r\nexport\r\nenv\r\nexit\r\n"}}},
      {"600 ms apart are two first Tabs", {{"e", 0ms, Kind::kBell, ""}, {"e", 600ms, Kind::kBell, ""}}},
      {"cd", {{"cd", 0ms, Kind::kLine, "cd  "}}},
      {"cd listing",
       {{"cd ", 0ms, Kind::kLine, "cd  "},
        {"cd ", 200ms, Kind::kListing,
         "\r\nal/\r\nalice/\r\nDocs/\r\nfiles/\r\nmy dir/\r\nsrc/\r\nsrclink/\r\n"}}},
      {"cd listing follows the partial",
       {{"cd sr", 0ms, Kind::kLine, "cd src"}, {"cd sr", 100ms, Kind::kListing, "\r\nsrc/\r\nsrclink/\r\n"}}},
      {"one file", {{"cat fil", 0ms, Kind::kLine, "cat file"}}},
      {"one file completes", {{"cat file.", 0ms, Kind::kLine, "cat file.txt "}}},
      {"one directory", {{"cat files", 0ms, Kind::kBell, ""}}},  // names a directory: lists it, empty
      {"one directory by prefix", {{"ls Do", 0ms, Kind::kLine, "ls Docs/"}}},
      {"inside a directory", {{"ls Docs/", 0ms, Kind::kLine, "ls Docs/one "}}},
      {"new word, many entries", {{"ls Docs/one ", 0ms, Kind::kBell, ""}}},
      {"quoted directory", {{"cat my", 0ms, Kind::kLine, "cat \"my dir/\""}}},
      {"quoted file", {{"cat on", 0ms, Kind::kLine, "cat \"only one.txt\" "}}},
      {"dot dot", {{"cat ../fi", 0ms, Kind::kBell, ""}}},
      {"nothing", {{"cat qq", 0ms, Kind::kBell, ""}}},
      {"prefix is the word already typed", {{"cat src/", 0ms, Kind::kLine, "cat src/"}}},
      {"prefix equals the line", {{"ex", 0ms, Kind::kBell, ""}}},
  };
  for (const auto& c : cases) {
    // Shared by the presses of one case, since the memory of the first press is what turns the
    // second into a listing.
    TabCompleter t;
    auto base = TabCompleter::Clock::now();
    for (size_t i = 0; i < c.presses.size(); ++i) {
      const Press& p = c.presses[i];
      auto o = t.OnTab(p.line, env_, base + p.at);
      SCOPED_TRACE(c.name + " press " + std::to_string(i));
      EXPECT_EQ(o.kind, p.kind);
      // A bell carries no new line, so its expected result is empty.
      EXPECT_EQ(o.kind == Kind::kListing ? o.listing : o.line, p.result);
    }
  }
}

TEST_F(CompletionTest, ListingIsBounded) {
  testutil::TempDir big("wuzo-big");
  // Numbering from 10000 gives names of equal length that share more than the typed "f", so the
  // first Tab has something to add and the listing waits for the second.
  for (size_t i = 0; i < TabCompleter::kMaxListed + 5; ++i)
    ASSERT_TRUE(file::Write(big / ("f" + std::to_string(10000 + i)), "", 0644));
  CompletionEnv env{big.path(), "", {}};
  TabCompleter t;
  auto now = TabCompleter::Clock::now();
  EXPECT_EQ(t.OnTab("cat f", env, now).kind, Kind::kLine);  // common prefix "f1"
  auto o = t.OnTab("cat f", env, now + 10ms);
  ASSERT_EQ(o.kind, Kind::kListing);
  EXPECT_TRUE(o.listing.ends_with("\r\n... and 5 more\r\n")) << o.listing.substr(o.listing.size() - 40);
}

}  // namespace
}  // namespace nurv::shell::wuzo
