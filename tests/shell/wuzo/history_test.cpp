/*
 * Exercises shell history in two layers: an in-memory list that records, expands and browses
 * commands, and a file that several sessions share. Commands a session adds leave the list through
 * TakeUnsaved, which hands them over once, and go to the file through Append. Append joins them to
 * what other sessions have written and trims the file to its limit, while Load reads it back with
 * unusable lines removed. The file tests also put FIFOs, a device and a directory in the file's
 * place, so a call that blocks would hang the run rather than fail it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "shell/wuzo/history.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::wuzo {
namespace {

// Keeps empty pieces, so "a\n" gives {"a", ""} and "" gives {""}. The concurrency test needs that
// to notice a stray newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Permissions are read as octal text with or without the leading zero. Text that gives no usable
// mode falls back to 0600, a maximum below 1 to 1000 and an empty directory to "history", with one
// warning per replaced value.
TEST(HistorySettings, UnusableValuesAreReplacedWithAWarning) {
  struct Case {
    std::string dir;
    int64_t max;
    std::string perms;
    std::string want_dir;
    size_t want_max;
    mode_t want_mode;
    size_t warnings;
  } cases[] = {
      {"h", 5, "0640", "h", 5, 0640, 0},     {"h", 5, "600", "h", 5, 0600, 0},
      {"h", 5, "bogus", "h", 5, 0600, 1},    {"h", 5, "", "h", 5, 0600, 1},
      {"h", 5, "0", "h", 5, 0600, 1},        {"h", 0, "0600", "h", 1000, 0600, 1},
      {"h", -3, "0600", "h", 1000, 0600, 1}, {"", 1, "0600", "history", 1, 0600, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto s = ResolveHistorySettings(c.dir, c.max, c.perms, &warnings);
    EXPECT_EQ(s.dir, c.want_dir) << c.perms;
    EXPECT_EQ(s.max_entries, c.want_max) << c.max;
    EXPECT_EQ(s.mode, c.want_mode) << c.perms;
    EXPECT_EQ(warnings.size(), c.warnings) << c.dir << " " << c.max << " " << c.perms;
  }
}

// A reference must start at the first byte and fill the line, and one that can't be resolved comes
// back unchanged. Numbers count from 1 at the oldest entry, so "!3" is the newest of three; a
// number too large for 64 bits is treated like other misses. Prefixes search from the newest
// entry: "!c" finds "cp" while "!cd" reaches past it. Word forms split the newest entry on runs of
// spaces, with word 0 as the command.
TEST(HistoryExpand, WholeLineForms) {
  History plain(100);
  plain.SetLoaded({"ls -la", "git status", "ls"});
  History words(100);
  words.SetLoaded({"cd /tmp", "cp a.txt   b.txt"});
  History empty(100);
  struct Case {
    const History* h;
    std::string line, want;
  } cases[] = {
      {&plain, "!!", "ls"},
      {&plain, "!ls", "ls"},
      {&plain, "!git", "git status"},
      {&plain, "!x", "!x"},
      {&plain, "!Git", "!Git"},  // case-sensitive
      {&plain, "!", "!"},
      {&plain, "!:", "!:"},
      {&plain, "sudo !!", "sudo !!"},
      {&plain, " !!", " !!"},
      {&plain, "!1", "ls -la"},
      {&plain, "!3", "ls"},
      {&plain, "!4", "!4"},
      {&plain, "!0", "!0"},
      {&plain, "!99999999999999999999999", "!99999999999999999999999"},
      {&words, "!:0", "cp"},
      {&words, "!:1", "a.txt"},
      {&words, "!^", "a.txt"},
      {&words, "!$", "b.txt"},
      {&words, "!:2", "b.txt"},
      {&words, "!:3", "!:3"},
      {&words, "!c", "cp a.txt   b.txt"},
      {&words, "!cd", "cd /tmp"},
      {&empty, "!!", "!!"},
      {&empty, "!ls", "!ls"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h->Expand(c.line), c.want) << c.line;
}

TEST(HistoryList, AppendRulesAndLimit) {
  History h(3);
  EXPECT_TRUE(h.Add("a"));
  EXPECT_FALSE(h.Add("a"));  // same as the newest
  EXPECT_TRUE(h.Add("b"));
  // Accepted although "a" is already listed, because the comparison is with the newest entry, here
  // "b".
  EXPECT_TRUE(h.Add("a"));
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(h.Add("c"));
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(h.Add("echo \x1b]0;x\x07"));
  EXPECT_FALSE(h.Add(""));
  // Only what this session added goes to the file, and never more than is still in the list.
  EXPECT_EQ(h.TakeUnsaved(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(h.TakeUnsaved().empty());

  // Loading is not cut to the limit of 3. Adding one command to ten loaded ones drops just the
  // oldest, cmd0, so the list stays at ten.
  History loaded(3);
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("cmd" + std::to_string(i));
  loaded.SetLoaded(ten);
  loaded.Add("new");
  EXPECT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded.entries().front(), "cmd1");
  EXPECT_EQ(loaded.TakeUnsaved(), (std::vector<std::string>{"new"}));
}

// The first Up saves the half-typed line, here "ab". Later calls to Up don't replace it, and Down
// past the newest entry returns it and ends browsing.
TEST(HistoryBrowse, UpDownAndTheHalfTypedLine) {
  History h(10);
  EXPECT_FALSE(h.Up("x"));
  h.SetLoaded({"one", "two"});
  EXPECT_FALSE(h.Down());
  EXPECT_EQ(h.Up("ab"), "two");
  EXPECT_EQ(h.Up("two"), "one");
  EXPECT_FALSE(h.Up("one"));  // oldest: stays
  EXPECT_EQ(h.Down(), "two");
  EXPECT_EQ(h.Down(), "ab");
  EXPECT_FALSE(h.browsing());
  EXPECT_FALSE(h.Down());
  EXPECT_EQ(h.Up("cd"), "two");
  h.ResetBrowsing();
  EXPECT_FALSE(h.Down());
}

// path_ is built from dir_, so dir_ must stay declared first. The history file doesn't exist until
// a test or an Append creates it.
class HistoryFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"wuzo-history"};
  std::string path_ = dir_ / ".wuzo_history_alice";
};

TEST_F(HistoryFileTest, LoadTrimsAndDropsBlankAndUnprintableEntries) {
  ASSERT_TRUE(
      file::Write(path_, "  ls -la  \n\n\t\ngit status\necho \x1b]0;x\x07\ncat \xc3\xa9\r\npwd", 0600));
  // Outer spaces are trimmed, while a line holding control or non-ASCII bytes is dropped whole
  // rather than repaired. The last line counts even without a newline.
  auto got = HistoryFile(path_, 0600, 100).Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"ls -la", "git status", "pwd"}));
  // A missing file is an empty history, not an error.
  EXPECT_TRUE(HistoryFile(dir_ / "missing", 0600, 100).Load()->empty());
}

TEST_F(HistoryFileTest, LoadReadsOnlyRegularFilesWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto fifo = HistoryFile(path_, 0600, 100).Load();  // would block for ever without O_NONBLOCK
  EXPECT_FALSE(fifo);
  std::string link = dir_ / "zero";
  // /dev/zero opens at once and has no end, so the file type must be what refuses it.
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  EXPECT_FALSE(HistoryFile(link, 0600, 100).Load());
  EXPECT_FALSE(HistoryFile(dir_.path(), 0600, 100).Load());
}

TEST_F(HistoryFileTest, LoadKeepsTheNewestPartOfAHugeFile) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += (i ? "\n" : "") + std::string("entry-") + std::to_string(i);
  ASSERT_TRUE(file::Write(path_, text, 0600));
  // Late entries take 11 bytes with their newline, so 1000 bytes hold about 90 of them and may
  // begin in the middle of one.
  auto got = HistoryFile(path_, 0600, 100, 1000).Load();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back(), "entry-1999");
  for (const auto& e : *got) EXPECT_TRUE(e.starts_with("entry-")) << e;  // no cut first line
  EXPECT_LT(got->size(), 120u);
}

TEST_F(HistoryFileTest, TwoSessionsOfOneUserKeepEachOthersEntries) {
  HistoryFile f(path_, 0600, 1000);
  History a(1000), b(1000);
  a.Add("a1");
  ASSERT_TRUE(f.Append(a.TakeUnsaved()));
  b.Add("b1");
  ASSERT_TRUE(f.Append(b.TakeUnsaved()));
  a.Add("a2");
  ASSERT_TRUE(f.Append(a.TakeUnsaved()));
  ASSERT_TRUE(f.Append(b.TakeUnsaved()));  // nothing new: nothing written
  // Newlines stand between entries with none at the end, so Append has to write the separator
  // before its own text.
  EXPECT_EQ(*file::Read(path_), "a1\nb1\na2");
  EXPECT_EQ(*f.Load(), (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST_F(HistoryFileTest, ConcurrentSavesLoseNothing) {
  constexpr int kPerThread = 150;
  auto run = [&](char who) {
    // Each thread has its own HistoryFile on the same path, so nothing kept inside one object can
    // order the writes. The limit of 10000 is far above the 450 entries, which keeps trimming out
    // of the count.
    HistoryFile f(path_, 0600, 10000);
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(f.Append({std::string(1, who) + std::to_string(i)}));
  };
  std::thread t1(run, 'a'), t2(run, 'b'), t3(run, 'c');
  t1.join();
  t2.join();
  t3.join();
  auto lines = Lines(*file::Read(path_));
  EXPECT_EQ(lines.size(), 3u * kPerThread);
  for (const auto& l : lines) EXPECT_FALSE(l.empty());
}

TEST_F(HistoryFileTest, TrimKeepsTheNewestThroughARenameWithTheConfiguredMode) {
  ASSERT_TRUE(file::Write(path_, "old1\nold2", 0644));
  HistoryFile f(path_, 0600, 3);
  // Three entries fit the limit of 3, so nothing is trimmed yet. The next Append makes five and
  // drops old1 and old2.
  ASSERT_TRUE(f.Append({"n1"}));
  EXPECT_EQ(*file::Mode(path_), 0600u);  // an older file gets the configured mode too
  ASSERT_TRUE(f.Append({"n2", "n3"}));
  EXPECT_EQ(*file::Read(path_), "n1\nn2\nn3");
  EXPECT_EQ(*file::Mode(path_), 0600u);
  EXPECT_FALSE(file::Exists(path_ + ".tmp"));
  ASSERT_TRUE(f.Clear());
  EXPECT_EQ(*file::Read(path_), "");
  // After Clear the file exists but is empty, so this entry must get no leading newline.
  ASSERT_TRUE(f.Append({"x"}));
  EXPECT_EQ(*file::Read(path_), "x");
}

TEST_F(HistoryFileTest, AppendRefusesWhatIsNotARegularFile) {
  // Opening a FIFO for writing normally waits for a reader, and there is none here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(HistoryFile(path_, 0600, 10).Append({"ls"}));
}

}  // namespace
}  // namespace nurv::shell::wuzo
