// Remote commands, session options and control records through the real server: nurv used as people
// use ssh in scripts (status, standard error apart, input passed whole), and a hand-driven client for
// what only the wire can do (window changes, repeated or late EOF, malformed records, a client that
// vanishes or stops reading).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "channel/session_control.h"
#include "client/credentials.h"
#include "client/handshake.h"
#include "client/knock.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "e2e/shell_session.h"
#include "net/dial_from.h"

namespace nurv::e2e {
namespace {

void AllowTestCommands(config::Settings& s) {
  for (const char* c : {"sha256sum", "stty", "sleep", "yes", "read"}) s.bash.allowed_commands.push_back(c);
}

// Unique to this test program among those running: its process id.
std::string Tag() { return std::to_string(::getpid()); }

long RssKiB(pid_t pid) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class CommandE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ShellServer(5440, AllowTestCommands); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->problem(); }

  // nurv with args after the host (the remote command) and input as its standard input.
  static NurvRun Run(const std::string& source, const std::string& input,
                     const std::vector<std::string>& flags, const std::vector<std::string>& command) {
    auto args = server_->NurvArgs(source, server_->creds_path(), flags);
    args.insert(args.end(), command.begin(), command.end());
    const std::string in_path = server_->dir() / ("cmd-stdin-" + source);
    (void)file::Write(in_path, input, 0600);
    Process p(args, server_->dir().path(), server_->dir() / ("cmd-" + source + ".out"),
              server_->dir() / ("cmd-" + source + ".err"), in_path);
    NurvRun r;
    r.status = p.Wait(std::chrono::seconds(60));
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  // A hand-driven client with key agreement and the given options, ready for stream chunks.
  struct Wire {
    std::unique_ptr<net::Conn> conn;
    std::shared_ptr<channel::EncryptedSession> session;
    std::vector<std::pair<uint8_t, Bytes>> records;  // reading task only
    std::string data;

    // Reads until pred holds or the stream ends; false on a stream error or timeout.
    bool ReadUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
      session->SetReadDeadline(net::Clock::now() + limit);
      uint8_t buf[65536];
      while (!pred()) {
        auto n = session->Read(buf);
        if (!n) return pred();
        data.append(reinterpret_cast<char*>(buf), *n);
      }
      return true;
    }
    std::optional<int32_t> Exit() const {
      for (const auto& [t, b] : records)
        if (t == static_cast<uint8_t>(channel::ControlType::kExit)) return channel::ParseExitBody(b);
      return std::nullopt;
    }
    bool Send(std::string_view text) { return session->Write(AsBytes(text)).has_value(); }
    bool Control(channel::ControlType t, const Bytes& body = {}) {
      return session->WriteControl(t, body).has_value();
    }
  };
  static std::unique_ptr<Wire> Connect(const std::string& source, const channel::SessionRequest& options,
                                       int64_t padding = 1024, const std::string& shell = "bash",
                                       const std::optional<std::string>& raw_options = std::nullopt) {
    auto creds = client::LoadCredentialsFile(server_->creds_path()).value();
    client::Endpoint at{"127.0.0.1", static_cast<uint16_t>(server_->ports().knock), source};
    auto verdict = client::Knock(at, client::MakeKnockRequest(creds, shell).value());
    EXPECT_TRUE(verdict && *verdict == client::KnockVerdict::kAuthorized);
    auto w = std::make_unique<Wire>();
    auto conn = net::DialFrom(source, "127.0.0.1", static_cast<uint16_t>(server_->ports().ssh));
    EXPECT_TRUE(conn);
    if (!conn) return nullptr;
    w->conn = std::move(*conn);
    w->session = client::OpenClientSession(*w->conn, creds).value();
    client::HandshakeOptions hs;
    hs.username = creds.username;
    hs.padding = {padding};
    hs.key_agreement = &creds;
    hs.session = options;
    hs.raw_session_message = raw_options;
    auto r = client::RunHandshake(*w->conn, *w->session, hs);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    Wire* raw = w.get();
    w->session->SetControlHandler([raw](uint8_t t, std::span<const uint8_t> b) {
      raw->records.emplace_back(t, Bytes(b.begin(), b.end()));
    });
    return w;
  }
  static channel::SessionRequest Command(std::string cmd, bool pty = false) {
    channel::SessionRequest r;
    r.command = std::move(cmd);
    r.pty = pty;
    return r;
  }

  static ShellServer* server_;
};

ShellServer* CommandE2E::server_ = nullptr;

TEST_F(CommandE2E, OutputErrorAndStatusApartLikeSsh) {
  auto r = Run("127.0.44.1", "", {"-shell", "bash"}, {"echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  // Words after the host are joined as ssh joins them; a signal's status is 128 + s.
  r = Run("127.0.44.2", "", {"-shell", "bash", "-padding", "LEGACY"},
          {"echo", "a", "b;", "kill", "-9", "$$"});
  EXPECT_EQ(r.out, "a b\n");
  EXPECT_EQ(r.status, 128 + 9) << r.err;
  auto start = server_->WaitForAudit("SESSION_START", "127.0.44.1");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->value("command", ""), "echo out; echo err >&2; exit 3");
}

TEST_F(CommandE2E, InputPassesWholeAndItsEndArrives) {
  Bytes data(10'000'000);
  ASSERT_TRUE(crypto::RandomFill(data));
  const std::string input(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string digest = HexEncode(crypto::Sha256(data));
  struct Case {
    const char* source;
    const char* padding;
  } cases[] = {{"127.0.44.3", "LEGACY"}, {"127.0.44.4", "1024"}, {"127.0.44.5", "65536"}};
  for (const auto& c : cases) {
    auto r = Run(c.source, input, {"-shell", "bash", "-padding", c.padding}, {"sha256sum"});
    EXPECT_EQ(r.status, 0) << c.padding << ": " << r.err;
    EXPECT_EQ(r.out, digest + "  -\n") << c.padding;
  }
}

TEST_F(CommandE2E, RefusedCommandsGive126AndTheirMessage) {
  struct Case {
    const char* source;
    std::string command;
    std::string err;
  } cases[] = {
      {"127.0.44.6", "truncate -s0 /tmp/x", "Command not allowed: truncate\r\n"},
      // Every line is checked, not only the first.
      {"127.0.44.7", "echo fine\n  /usr/bin/tee /tmp/x", "Command not allowed: tee\r\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.source, "", {"-shell", "bash"}, {c.command});
    EXPECT_EQ(r.status, 126) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
  }
}

TEST_F(CommandE2E, TerminalSizeFromOptionsAndWindowChanges) {
  channel::SessionRequest opts = Command("stty size; read line; stty size; echo $TERM", true);
  opts.rows = 33;
  opts.cols = 111;
  opts.term = "vt100";
  auto w = Connect("127.0.44.8", opts);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ReadUntil([&] { return w->data.find("33 111") != std::string::npos; })) << w->data;
  // Sizes no terminal can have are ignored; the last usable one applies.
  ASSERT_TRUE(w->Control(channel::ControlType::kWindow, channel::WindowBody({0, 80})));
  ASSERT_TRUE(w->Control(channel::ControlType::kWindow, channel::WindowBody({65535, 80})));
  ASSERT_TRUE(w->Control(channel::ControlType::kWindow, channel::WindowBody({50, 132})));
  ASSERT_TRUE(w->Send("\r"));
  ASSERT_TRUE(w->ReadUntil([&] { return w->Exit().has_value(); })) << w->data;
  EXPECT_NE(w->data.find("50 132"), std::string::npos) << w->data;
  EXPECT_NE(w->data.find("vt100"), std::string::npos) << w->data;
  EXPECT_EQ(w->Exit(), 0);
}

// A command on a terminal: what reaches the client is its output as the terminal turned it (LF to
// CR LF), and nothing after it, whether or not it ended its last line.
TEST_F(CommandE2E, CommandOutputOnATerminalEndsAsTheCommandEndedIt) {
  const struct {
    const char* source;
    const char* command;
    const char* expected;
  } cases[] = {
      {"127.0.44.30", "echo one; echo -n two", "one\r\ntwo"},
      {"127.0.44.31", "echo one; echo two", "one\r\ntwo\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto w = Connect(c.source, Command(c.command, true));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->ReadUntil([&] { return w->Exit().has_value(); })) << w->data;
    EXPECT_EQ(w->data, c.expected);
    EXPECT_EQ(w->Exit(), 0);
  }
}

TEST_F(CommandE2E, EofTwiceDataAfterEofAndUnknownRecords) {
  auto w = Connect("127.0.44.9", Command("cat -; echo done"), 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Control(static_cast<channel::ControlType>(99), Bytes{1, 2, 3}));  // ignored
  ASSERT_TRUE(w->Send("before\n"));
  ASSERT_TRUE(w->Control(channel::ControlType::kEof));
  ASSERT_TRUE(w->Control(channel::ControlType::kEof));
  ASSERT_TRUE(w->Send("after\n"));
  ASSERT_TRUE(w->ReadUntil([&] { return w->Exit().has_value(); })) << w->data;
  EXPECT_EQ(w->data, "before\ndone\n");
  EXPECT_EQ(w->Exit(), 0);
  // The exit status is the last record, and then the server closes.
  EXPECT_EQ(w->records.back().first, static_cast<uint8_t>(channel::ControlType::kExit));
  uint8_t b[64];
  auto end = w->session->Read(b);
  EXPECT_FALSE(end);
}

TEST_F(CommandE2E, UnusableOptionsEndTheSessionAndNothingRuns) {
  // Options that cannot be used are never taken for a request of an interactive shell, which would run
  // the client's input as commands: the server says why, gives 255 and runs nothing.
  struct Case {
    const char* source;
    std::string options;
  } cases[] = {
      {"127.0.44.10", channel::FormatSessionRequest(Command(std::string("echo a\0b", 8)))},
      {"127.0.44.22", R"(SESSION:["echo ran"])"},
      {"127.0.44.23", R"(SESSION:{"command":["echo","ran"]})"},
      {"127.0.44.24", R"(SESSION:{"command":"echo ran","pty":"no"})"},
      {"127.0.44.25", R"(SESSION:{"command":"echo ran)"},
      {"127.0.44.26", R"(SESSION:{"command":")" + std::string(channel::kMaxCommandBytes + 1, '#') + "\"}"},
  };
  for (const auto& c : cases) {
    auto w = Connect(c.source, {}, 1024, "bash", c.options);
    ASSERT_TRUE(w) << c.source;
    (void)w->Send("echo ran-as-a-shell\n");
    ASSERT_TRUE(w->ReadUntil([&] { return w->Exit().has_value(); })) << c.source << ": " << w->data;
    EXPECT_EQ(w->Exit(), 255) << c.source;
    ASSERT_EQ(w->records.size(), 2u) << c.source;
    EXPECT_EQ(w->records[0].first, static_cast<uint8_t>(channel::ControlType::kClose)) << c.source;
    EXPECT_EQ(channel::ParseCloseBody(w->records[0].second), "invalid session options") << c.source;
    EXPECT_EQ(w->data, "") << c.source;
  }
  // No session started for any of them.
  for (const auto& c : cases) EXPECT_FALSE(server_->WaitForAudit("SESSION_START", c.source, nullptr, 0ms)) << c.source;
}

TEST_F(CommandE2E, LongCommandsRunAndTooLongOnesAreRefusedBeforeConnecting) {
  // Beyond what once fitted the options: 70,000 bytes of which most are line feeds (twice as long in
  // JSON). nurv passes it whole and the command, not a shell, runs.
  const std::string feeds = "echo long-command-ran" + std::string(70000, '\n');
  auto r = Run("127.0.44.27", "echo typed-input-ran\n", {"-shell", "bash"}, {feeds});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "long-command-ran\n");
  auto start = server_->WaitForAudit("SESSION_START", "127.0.44.27");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->value("command", "").starts_with("echo long-command-ran\n"));
  // A command at the bound is longer than the kernel takes as one argument of bash: it still runs as
  // bash -c would run it (no positional parameters, its own status), on pipes and on a terminal.
  const std::string head = "echo big-ran $#; exit 7 #";
  const std::string tail(87000, 'x');
  const std::string first(262144 - head.size() - 2 * (tail.size() + 1), 'x');
  for (const char* pty : {"-T", "-t"}) {
    SCOPED_TRACE(pty);
    r = Run(pty[1] == 'T' ? "127.0.44.29" : "127.0.44.30", "", {"-shell", "bash", pty},
            {"echo", "big-ran", "$#;", "exit", "7", "#" + first, tail, tail});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, pty[1] == 'T' ? "big-ran 0\n" : "big-ran 0\r\n");
  }
  // One byte over the bound (in words, as no one argument may be that long): nurv says so and sends
  // nothing, not even a knock.
  const std::string word(87381, 'x');
  r = Run("127.0.44.28", "", {"-shell", "bash"}, {"echo", word, word, word.substr(0, 87381 - 5)});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "nurv: command of 262145 bytes: at most 262144 bytes can be sent\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(server_->WaitForAudit("KNOCK", "127.0.44.28", nullptr, 0ms));
}

TEST_F(CommandE2E, EmbeddedShellRunsTheCommandOnceThroughItsDispatcher) {
  auto r = Run("127.0.44.14", "", {}, {"echo", "hello-embedded"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello-embedded"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WUZO"), std::string::npos) << "no welcome for a command: " << r.out;
  // Not typed at a prompt, so not in the user's history (the file may not exist at all).
  const std::string history = server_->server().ServerPath(TestAccount().home + "/.wuzo_history");
  EXPECT_EQ(ReadAll(history).find("hello-embedded"), std::string::npos) << ReadAll(history);
  // A shell the embedded shell refuses to start is an error of the dispatcher.
  r = Run("127.0.44.15", "", {}, {"bash"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(CommandE2E, EmbeddedShellCommandWritesPlainBytes) {
  // Exactly what the command printed: no prompt, clock, colours or cursor moves around it; the shell's
  // own errors and a program's standard error on standard error; a program's status as the status.
  struct Case {
    const char* source;
    const char* command;
    std::string out;
    std::string err;  // expected at the start of standard error
    int status;
  } cases[] = {
      {"127.0.44.16", "echo hi", "hi\n", "", 0},
      {"127.0.44.17", "nosuchcommand x", "", "Command not allowed: nosuchcommand\n", 1},
      {"127.0.44.18", "cd /no/such/dir", "", "cd: ", 1},
      {"127.0.44.19", "ls /no/such/dir", "", "ls: ", 2},
      // A full-screen program without a terminal gets pipes: less copies its file.
      {"127.0.44.20", "less /etc/hostname", ReadAll("/etc/hostname"), "", 0},
  };
  for (const auto& c : cases) {
    auto r = Run(c.source, "", {}, {c.command});
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_EQ(testing::PrintToString(r.out), testing::PrintToString(c.out)) << c.command;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.command << ": " << testing::PrintToString(r.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.command;
    }
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.command;
  }
}

TEST_F(CommandE2E, EmbeddedShellCommandReadsTheClientsInput) {
  // Without a terminal the client's input is the program's standard input, and its end the end.
  auto r = Run("127.0.44.22", "xyz\nsecond line\n", {}, {"cat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "xyz\nsecond line\n");
  // More than a pipe holds, to a program that reads it all before it answers.
  r = Run("127.0.44.23", std::string(300'000, 'a') + "\n", {}, {"wc", "-c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "300001\n");
}

TEST_F(CommandE2E, EmbeddedShellWithoutATerminalRunsItsInputLineByLine) {
  // Input piped to nurv without a command: each line through the dispatcher, plain bytes only, the
  // shell's errors on standard error, and the status of the last line (or the one given with exit).
  struct Case {
    const char* source;
    std::string input;
    std::string out;
    std::string err;  // expected at the start of standard error
    int status;
  } cases[] = {
      {"127.0.44.40", "echo hi\nexit 4\n", "hi\n", "", 4},
      {"127.0.44.41", "echo before\nnosuchcommand x\n", "before\n", "Command not allowed: nosuchcommand\n", 1},
      // No exit: the end of the input ends the session, with the last line's status.
      {"127.0.44.42", "echo one\nls /no/such/dir\n", "one\n", "ls: ", 2},
      // A program reads nothing of the script: the lines after it still run.
      {"127.0.44.43", "cat\necho after-cat\n", "after-cat\n", "", 0},
  };
  for (const auto& c : cases) {
    auto r = Run(c.source, c.input, {"-q"}, {});
    EXPECT_EQ(r.status, c.status) << c.input << r.err;
    EXPECT_EQ(testing::PrintToString(r.out), testing::PrintToString(c.out)) << c.input;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.input << testing::PrintToString(r.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.input;
    }
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.input;
  }
  // Not typed at a prompt: none of it goes into the user's history.
  const std::string history = server_->server().ServerPath(TestAccount().home + "/.wuzo_history");
  EXPECT_EQ(ReadAll(history).find("after-cat"), std::string::npos) << ReadAll(history);
}

TEST_F(CommandE2E, EmbeddedShellProgramOnATerminalFollowsTheWindow) {
  // A full-screen program, so the embedded shell runs it on a terminal (allowed programs come from the
  // trusted path, so it is the system's vim); it says the size it sees.
  channel::SessionRequest opts = Command("vim -u NONE -i NONE -N -n", true);
  opts.rows = 33;
  opts.cols = 111;
  auto w = Connect("127.0.44.21", opts, 1024, "wuzo");
  ASSERT_TRUE(w);
  // Each answer with words of its own, so that no redraw can leave a character of the last in place.
  ASSERT_TRUE(w->Send(":echo 'first' &lines &columns\r"));
  ASSERT_TRUE(w->ReadUntil([&] { return w->data.find("first 33 111") != std::string::npos; })) << w->data;
  ASSERT_TRUE(w->Control(channel::ControlType::kWindow, channel::WindowBody({65535, 80})));  // ignored
  ASSERT_TRUE(w->Control(channel::ControlType::kWindow, channel::WindowBody({50, 132})));
  // vim redraws its whole screen for the new size, and a command it took before that redraw has its
  // answer drawn over: asked again until the answer stays.
  bool resized = false;
  for (int i = 0; i < 10 && !resized; ++i) {
    ASSERT_TRUE(w->Send(":echo 'then-resized' &lines &columns\r"));
    resized = w->ReadUntil([&] { return w->data.find("then-resized 50 132") != std::string::npos; }, 2s);
  }
  ASSERT_TRUE(resized) << w->data.substr(w->data.size() > 2000 ? w->data.size() - 2000 : 0);
  ASSERT_TRUE(w->Send(":q!\r"));
  ASSERT_TRUE(w->ReadUntil([&] { return w->Exit().has_value(); })) << w->data;
  EXPECT_EQ(w->Exit(), 0);
}

TEST_F(CommandE2E, VanishingClientEndsTheCommandsGroup) {
  // Durations of their own (sleep takes fractions), so that no other test's sleep counts.
  const std::string a = "sleep 301." + Tag(), b = "sleep 302." + Tag();
  auto w = Connect("127.0.44.12", Command(a + " & " + b + "; echo never"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(PollUntil([&] { return ProcessesWith(b).size() >= 1; }, 20s));
  w->conn->Close();
  EXPECT_TRUE(PollUntil([&] { return ProcessesWith(a).empty() && ProcessesWith(b).empty(); }, 20s))
      << testing::PrintToString(ProcessesWith("." + Tag()));
}

TEST_F(CommandE2E, ClientThatDoesNotReadHoldsTheServerAtBoundedMemory) {
  const pid_t server = server_->server().pid();
  const std::string line = "0123456789abcdef0123456789abcdef-" + Tag();
  auto w = Connect("127.0.44.13", Command("yes " + line));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ReadUntil([&] { return w->data.size() > 100000; }));
  const long before = RssKiB(server);
  std::this_thread::sleep_for(1500ms);
  const long after = RssKiB(server);
  EXPECT_LT(after - before, 16 * 1024) << before << " -> " << after;
  w->conn->Close();
  EXPECT_TRUE(PollUntil([&] { return ProcessesWith("yes " + line).empty(); }, 20s));
}

}  // namespace
}  // namespace nurv::e2e
