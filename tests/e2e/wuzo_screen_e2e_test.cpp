// The embedded shell as a person sees it: nurv inside a tmux pane against the real server, the screen
// read back with capture-pane.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "e2e/shell_session.h"

namespace nurv::e2e {
namespace {

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Pane {
 public:
  Pane(std::string socket, const std::vector<std::string>& argv) : socket_(std::move(socket)) {
    std::string cmd;
    for (const auto& a : argv) cmd += Quote(a) + " ";
    ok_ = Tmux("new-session -d -s t -x 120 -y 40 " + Quote(cmd)) == 0;
  }
  ~Pane() { Tmux("kill-server"); }
  bool ok() const { return ok_; }
  void Keys(const std::string& keys) { Tmux("send-keys -t t -l " + Quote(keys)); }
  void Key(const std::string& name) { Tmux("send-keys -t t " + name); }
  bool Resize(int cols, int rows) {
    return Tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows)) == 0;
  }
  // The screen's rows; joined: rows that the terminal wrapped are put back together as one line.
  std::string Screen(bool joined = false) {
    std::string out;
    FILE* p = ::popen(
        ("tmux -L " + socket_ + " capture-pane -p " + (joined ? "-J " : "") + "-t t 2>/dev/null").c_str(),
        "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  bool Shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return PollUntil([&] { return Screen().find(text) != std::string::npos; }, limit);
  }

 private:
  int Tmux(const std::string& args) {
    return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  std::string socket_;
  bool ok_ = false;
};

// The time shown on the last prompt line of the screen.
std::string PromptTime(const std::string& screen) {
  static const std::regex time(R"((\d\d:\d\d:\d\d))");
  std::string last;
  for (std::sregex_iterator it(screen.begin(), screen.end(), time), end; it != end; ++it) last = (*it)[1];
  return last;
}

class WuzoScreenE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ShellServer(5330);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server_->ok()) << server_->problem();
  }
  static ShellServer* server_;
};

ShellServer* WuzoScreenE2E::server_ = nullptr;

TEST_F(WuzoScreenE2E, ClockTabAndReverseSearch) {
  const std::string script = server_->dir() / "slowprint";
  ASSERT_TRUE(file::Write(
      script, "#!/bin/sh\nfor i in 1 2 3 4 5; do echo \"tick line $i\"; sleep 0.5; done\n", 0755));
  ASSERT_TRUE(file::Write(server_->dir() / "tabfile-e2e.txt", "tab-complete-works\n", 0644));

  Pane pane("nurv-wuzo-e2e-" + std::to_string(::getpid()),
            server_->NurvArgs("127.0.0.31", server_->creds_path(), {"-shell", "wuzo"}));
  ASSERT_TRUE(pane.ok());
  ASSERT_TRUE(pane.Shows("You are now in the embedded WUZO shell")) << pane.Screen();
  // The session starts in its account's home; the files of this test are in the server's directory.
  pane.Keys("cd " + server_->dir().path());
  pane.Key("Enter");

  // The clock ticks at an idle prompt.
  ASSERT_TRUE(PollUntil([&] { return !PromptTime(pane.Screen()).empty(); }, 10s)) << pane.Screen();
  std::string first = PromptTime(pane.Screen());
  ASSERT_TRUE(PollUntil([&] { return PromptTime(pane.Screen()) != first; }, 5s)) << pane.Screen();

  // ... and stays out of a command's output that spans several ticks.
  // Allowed programs come from the trusted path only, so the script runs through one of them.
  pane.Keys("find " + script + " -exec {} +");
  pane.Key("Enter");
  ASSERT_TRUE(pane.Shows("tick line 5")) << pane.Screen();
  std::this_thread::sleep_for(1500ms);
  std::string screen = pane.Screen();
  for (int i = 1; i <= 5; ++i) {
    std::string line = "tick line " + std::to_string(i);
    size_t at = screen.find(line);
    ASSERT_NE(at, std::string::npos) << screen;
    size_t end = screen.find('\n', at);
    EXPECT_EQ(screen.substr(at, end - at), line) << screen;  // nothing drawn over or after it
  }

  // Tab completes a path.
  pane.Keys("cat tabf");
  pane.Key("Tab");
  ASSERT_TRUE(pane.Shows("cat tabfile-e2e.txt")) << pane.Screen();
  pane.Key("Enter");
  ASSERT_TRUE(pane.Shows("tab-complete-works")) << pane.Screen();

  // Ctrl+R finds a command.
  pane.Keys("echo needle-e2e-word");
  pane.Key("Enter");
  ASSERT_TRUE(pane.Shows("\nneedle-e2e-word")) << pane.Screen();
  pane.Key("C-r");
  pane.Keys("needle");
  ASSERT_TRUE(pane.Shows("(reverse-i-search)`needle': echo needle-e2e-word")) << pane.Screen();
  pane.Key("C-g");
  pane.Key("C-d");
}

// Occurrences of text in s.
int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

TEST_F(WuzoScreenE2E, ALongLineRedrawsWholeAfterTheWindowNarrows) {
  Pane pane("nurv-wuzo-resize-" + std::to_string(::getpid()),
            server_->NurvArgs("127.0.0.32", server_->creds_path(), {"-shell", "wuzo"}));
  ASSERT_TRUE(pane.ok());
  ASSERT_TRUE(pane.Shows("You are now in the embedded WUZO shell")) << pane.Screen();
  // Words that each show up once per copy of the line, so a stale piece of an old row would show.
  std::string words;
  for (int i = 10; i < 40; ++i) words += "w" + std::to_string(i) + (i < 39 ? " " : "");
  pane.Keys("echo " + words);
  ASSERT_TRUE(pane.Shows("w39", 10s)) << pane.Screen();
  for (int cols : {50, 33}) {
    ASSERT_TRUE(pane.Resize(cols, 40));
    // The window change draws the line again, from the row the editor counts at the new width.
    ASSERT_TRUE(PollUntil([&] { return Count(pane.Screen(true), "echo " + words) == 1; }, 10s))
        << cols << ":\n"
        << pane.Screen();
    std::this_thread::sleep_for(300ms);
    const std::string screen = pane.Screen(true);
    for (int i = 10; i < 40; ++i) {
      const std::string word = "w" + std::to_string(i);
      EXPECT_EQ(Count(screen, word), 1) << word << " at " << cols << " columns:\n" << screen;
    }
  }
  // Backspace across row boundaries of the new width, and typing on.
  for (int i = 0; i < 12; ++i) pane.Key("BSpace");
  // Typing goes on at the end of the line, across the row boundaries of the new width.
  const std::string kept = words.substr(0, words.size() - 12) + " end";
  pane.Keys(" end");
  ASSERT_TRUE(PollUntil([&] { return Count(pane.Screen(true), "echo " + kept) == 1; }, 10s)) << pane.Screen();
  EXPECT_EQ(Count(pane.Screen(true), "w10"), 1) << pane.Screen();
  pane.Key("Enter");
  ASSERT_TRUE(PollUntil([&] { return Count(pane.Screen(true), "\n" + kept + "\n") == 1; }, 10s))
      << pane.Screen(true);
  pane.Key("C-d");
}

// The editing keys as a terminal sends them: each sequence is typed, the line entered, and the echo
// command's output read off the screen.
TEST_F(WuzoScreenE2E, EditingKeysInARealTerminal) {
  Pane pane("nurv-wuzo-keys-" + std::to_string(::getpid()),
            server_->NurvArgs("127.0.0.33", server_->creds_path(), {"-shell", "wuzo"}));
  ASSERT_TRUE(pane.ok());
  ASSERT_TRUE(pane.Shows("You are now in the embedded WUZO shell")) << pane.Screen();
  struct Step {
    bool literal;  // typed as text, else a key name
    std::string what;
  };
  auto T = [](std::string s) { return Step{true, std::move(s)}; };
  auto K = [](std::string s) { return Step{false, std::move(s)}; };
  struct Case {
    std::vector<Step> steps;
    std::string ran;  // what echo printed
  } cases[] = {
      {{T("echo hello world"), K("Home"), K("Right"), K("Right"), K("Right"), K("Right"), K("Right"), T("big "),
        K("End"), T("!")},
       "big hello world!"},
      {{T("ho there"), K("C-a"), T("ec"), K("C-e"), T(" now")}, "there now"},
      {{T("echo keep cutme"), K("Left"), K("Left"), K("Left"), K("Left"), K("Left"), K("C-k")}, "keep"},
      {{T("garbage"), K("C-u"), T("echo after-u")}, "after-u"},
      {{T("echo one two three"), K("C-w")}, "one two"},
      {{T("echo abc"), K("Left"), K("Left"), K("BSpace"), T("Z")}, "Zbc"},
      {{T("echo abc"), K("Left"), K("Left"), K("DC")}, "ac"},
      {{T("echo xy"), K("C-b"), T("-"), K("C-f"), T("+")}, "x-y+"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& step : c.steps) {
      if (step.literal)
        pane.Keys(step.what);
      else
        pane.Key(step.what);
    }
    // A marker makes each case's output line its own; the whole line is cut and put back first.
    pane.Key("End");
    pane.Keys(" #" + std::to_string(++n));
    pane.Key("C-a");
    pane.Key("C-k");
    pane.Key("C-y");
    pane.Key("Enter");
    const std::string want = "\n" + c.ran + " #" + std::to_string(n) + "\n";
    EXPECT_TRUE(PollUntil([&] { return pane.Screen(true).find(want) != std::string::npos; }, 10s))
        << c.ran << ":\n"
        << pane.Screen();
    pane.Key("C-l");
  }
  pane.Key("C-d");
}

// A program's output lines, through the client's terminal that passes bytes unchanged, each start in
// the first column, and the prompt after them too.
TEST_F(WuzoScreenE2E, ProgramOutputLinesStartInTheFirstColumn) {
  const std::string dir = server_->dir() / "three-files";
  ASSERT_TRUE(file::MakeDirs(dir, 0755));
  for (const char* name : {"first-file", "second-file", "third-file"})
    ASSERT_TRUE(file::Write(dir + "/" + name, "x", 0644));
  Pane pane("nurv-wuzo-lines-" + std::to_string(::getpid()),
            server_->NurvArgs("127.0.0.34", server_->creds_path(), {"-shell", "wuzo"}));
  ASSERT_TRUE(pane.ok());
  ASSERT_TRUE(pane.Shows("You are now in the embedded WUZO shell")) << pane.Screen();
  pane.Keys("ls -1 " + dir);
  pane.Key("Enter");
  ASSERT_TRUE(pane.Shows("third-file")) << pane.Screen();
  const std::string screen = pane.Screen();
  for (const char* name : {"first-file", "second-file", "third-file"})
    EXPECT_NE(screen.find(std::string("\n") + name + "\n"), std::string::npos) << name << ":\n" << screen;
  pane.Key("C-d");
}

}  // namespace
}  // namespace nurv::e2e
