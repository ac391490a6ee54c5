// The nurv program against fake knock and shell ports on loopback: its wiring, messages and exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "client/credentials.h"
#include "fakes.h"
#include "net/addr.h"
#include "testutil/eventually.h"

namespace nurv::client {
namespace {

using testing::FakeServer;
using testing::FreshVectorCredentials;
using testing::KnockFake;
using testing::RunProgram;
using testing::ShellFake;
using testing::TempDir;
using testing::VectorCredentials;

// ssh's note when no terminal is asked for because standard input is not one.
constexpr char kNoTerminal[] = "Pseudo-terminal will not be allocated because stdin is not a terminal.\n";

// Standard error without that note: what the test is about.
std::string Own(const std::string& err) {
  return err.starts_with(kNoTerminal) ? err.substr(std::string_view(kNoTerminal).size()) : err;
}

class NurvProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds_ = dir_ / "creds.json";
    ASSERT_TRUE(WriteCredentialsFile(creds_, FreshVectorCredentials()));
  }

  // Options go before the target because nurv takes the words after the host as the remote
  // command. A test that wants a command appends it to the returned list.
  std::vector<std::string> Args(std::vector<std::string> extra, const std::string& target = "127.0.0.1") {
    std::vector<std::string> args{"-creds",      creds_,
                                  "-knock-port", std::to_string(knock_.port()),
                                  "-port",       std::to_string(shell_.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return args;
  }

 public:
  // The fakes read these under their locks while a connection is handled.
  void SetKnockReply(std::string reply) {
    std::lock_guard lock(knock_fake_.mu);
    knock_fake_.reply = std::move(reply);
  }
  void SetBehaviour(ShellFake::Behaviour b) {
    std::lock_guard lock(shell_fake_.mu);
    shell_fake_.behaviour = b;
  }

  // Public because the setup functions in Failures reach the fixture through a NurvProgramTest
  // reference, which protected access from the derived test class would not allow.
  TempDir dir_;
  std::string creds_;
  KnockFake knock_fake_;
  ShellFake shell_fake_;
  // The servers come after the fakes their handlers use, so they are destroyed first.
  FakeServer knock_{[this](net::Conn& c) { knock_fake_.Handle(c); }};
  FakeServer shell_{[this](net::Conn& c) { shell_fake_.Handle(c); }};
};

TEST_F(NurvProgramTest, PipedSessionRunsToTheServersEnd) {
  auto r = RunProgram("nurv",
                      Args({"-shell=bash", "-padding", "64", "-mode", "pq-only", "-source", "127.0.0.5"},
                           "test.user:oyster-hand.orvi@127.0.0.1"),
                      "hello\nexit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kNoTerminal);  // no command and a piped input: no terminal, as ssh does it
  EXPECT_TRUE(r.out.starts_with("welcome\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("bye\n")) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  {
    std::lock_guard lock(knock_fake_.mu);
    EXPECT_NE(knock_fake_.received.find("\nSHELL:bash\n"), std::string::npos);
    EXPECT_EQ(net::ExtractClientIP(knock_fake_.remote_host), "127.0.0.5");
  }
  std::lock_guard lock(shell_fake_.mu);
  EXPECT_EQ(shell_fake_.accepted_padding, 64);
  ASSERT_EQ(shell_fake_.messages.size(), 4u);
  EXPECT_EQ(shell_fake_.messages[2], "PROTOCOL:PQ-ONLY");
  EXPECT_EQ(shell_fake_.stream_in, "hello\nexit\n");
}

// A file of an earlier nurv-keys (the server's pepper and the knock words, no fresh-knock keys) still
// knocks, with static proofs, and nurv says once what is wrong with it; what it holds never goes out.
TEST_F(NurvProgramTest, EarlierCredentialFileWarnsAndKnocksStatically) {
  const std::string pepper = Base64Encode(Bytes(32, 0x5a));
  auto v = json::Value::parse(EncodeCredentials(VectorCredentials()));
  v["knock_words"] = std::vector<std::string>(12, "zebra");
  v["knock_pepper"] = pepper;
  ASSERT_TRUE(file::WriteAtomic(creds_, json::WriteIndented(v), 0600));
  auto r = RunProgram("nurv", Args({"-shell=bash"}), "exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto count = [&](std::string_view text) {
    size_t n = 0;
    for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("holds the server's knock pepper or knock words"), 1u) << r.err;
  EXPECT_EQ(count("has no knock_keys"), 1u) << r.err;
  std::lock_guard lock(knock_fake_.mu);
  EXPECT_EQ(knock_fake_.received.find("NONCE:"), std::string::npos);
  EXPECT_NE(knock_fake_.received.find(VectorCredentials().knock_proofs[0]), std::string::npos);
  EXPECT_EQ(knock_fake_.received.find("zebra"), std::string::npos);
  EXPECT_EQ(knock_fake_.received.find(pepper), std::string::npos);
}

// The command line after the host becomes the session's command (no terminal unless -t, never with -T),
// the end of the input goes out as EOF and the remote status is nurv's.
TEST_F(NurvProgramTest, CommandOptionsEofAndStatus) {
  struct Case {
    // Flags go before the host and the command after it, so -f in the first case belongs to tar.
    // The command words are joined with single spaces. With piped input the size is given as 24
    // rows by 80 columns.
    std::vector<std::string> flags, command;
    std::string options;
    int status;
  } cases[] = {
      {{}, {"tar", "x", "-f", "-"}, R"(SESSION:{"rows":24,"cols":80,"command":"tar x -f -","pty":false})", 3},
      {{"-t"}, {"top"}, R"(SESSION:{"term":"vt100","rows":24,"cols":80,"command":"top","pty":true})", 0},
      {{"-T"}, {}, R"(SESSION:{"rows":24,"cols":80,"pty":false})", 200},
  };
  ::setenv("TERM", "vt100", 1);  // sent only with a terminal
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    {
      std::lock_guard lock(shell_fake_.mu);
      shell_fake_.exit_status = c.status;
      // One fake serves all the runs, so the flag is cleared, or the EOF of an earlier case would
      // satisfy a later one.
      shell_fake_.saw_eof_record = false;
    }
    auto args = Args(c.flags);
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = RunProgram("nurv", args, "data\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    std::lock_guard lock(shell_fake_.mu);
    EXPECT_EQ(shell_fake_.session_options, c.options);
    EXPECT_TRUE(shell_fake_.saw_eof_record);
  }
}

// ssh's command line, as rsync and git use it: options after the host up to the command, getopt's
// letter clusters, -o settings, the options ssh takes that mean nothing here, and no terminal for a
// piped input without -t (with ssh's note, which -q leaves out).
TEST_F(NurvProgramTest, SshConventions) {
  struct Case {
    std::vector<std::string> args;  // after -creds FILE
    std::string options;
    std::string err;
  } cases[] = {
      {{"127.0.0.1", "-p", std::to_string(shell_.port()), "-oKnockPort=" + std::to_string(knock_.port()),
        "-4xaC", "-o", "SendEnv=GIT_PROTOCOL", "echo", "-p", "x"},
       R"(SESSION:{"rows":24,"cols":80,"command":"echo -p x","pty":false})",
       ""},
      {{"-p" + std::to_string(shell_.port()), "-o", "KnockPort " + std::to_string(knock_.port()), "-6",
        "127.0.0.1", "true"},
       "",  // only an IPv6 address will do
       "nurv: cannot resolve 127.0.0.1 to an IPv6 address: "},
      {{"-o", "Port=" + std::to_string(shell_.port()), "-o", "KnockPort=" + std::to_string(knock_.port()),
        "127.0.0.1"},
       R"(SESSION:{"rows":24,"cols":80,"pty":false})",
       kNoTerminal},
      {{"-q", "-o", "Port=" + std::to_string(shell_.port()), "-o",
        "KnockPort=" + std::to_string(knock_.port()), "127.0.0.1"},
       R"(SESSION:{"rows":24,"cols":80,"pty":false})",
       ""},
      {{"-tt", "-o", "Port=" + std::to_string(shell_.port()), "-o",
        "KnockPort=" + std::to_string(knock_.port()), "127.0.0.1"},
       R"(SESSION:{"term":"vt100","rows":24,"cols":80,"pty":true})",
       ""},
  };
  ::setenv("TERM", "vt100", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    {
      std::lock_guard lock(shell_fake_.mu);
      shell_fake_.session_options.clear();
      shell_fake_.exit_status = 0;
    }
    std::vector<std::string> args{"-creds", creds_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProgram("nurv", args, "data\n");
    if (c.options.empty()) {
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    std::lock_guard lock(shell_fake_.mu);
    EXPECT_EQ(shell_fake_.session_options, c.options);
  }
}

// -G prints the settings a connection would use and connects nowhere (git probes with it to learn that
// nurv takes ssh's options); a setting -o does not know stops nurv before it connects.
TEST_F(NurvProgramTest, PrintSettingsAndUnknownSettings) {
  {
    std::lock_guard lock(knock_fake_.mu);
    knock_fake_.received.clear();
  }
  auto g =
      RunProgram("nurv", {"-G", "-oConnectTimeout=7", "-p", "24022", "-o", "Shell=bash", "ada@box.example"});
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.err, "");
  for (const char* line :
       {"host box.example\n", "hostname box.example\n", "user ada\n", "port 24022\n", "knockport 2020\n",
        "shell bash\n", "connecttimeout 7\n", "addressfamily any\n", "batchmode no\n"})
    EXPECT_NE(g.out.find(line), std::string::npos) << line << g.out;
  EXPECT_TRUE(g.out.starts_with("host box.example\n")) << g.out;
  auto bad = RunProgram("nurv", Args({"-o", "StrictHostKeyChecking=no"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(
      bad.err.starts_with("nurv: -o StrictHostKeyChecking=no: unknown keyword StrictHostKeyChecking\n"))
      << bad.err;
  std::lock_guard lock(knock_fake_.mu);
  EXPECT_EQ(knock_fake_.received, "");
}

TEST_F(NurvProgramTest, DefaultCredentialPathIsUnderHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ASSERT_TRUE(WriteCredentialsFile(dir_ / ".nurv/credentials.json", FreshVectorCredentials()));
  ::setenv("HOME", dir_.path().c_str(), 1);
  auto r = RunProgram("nurv",
                      {"-knock-port", std::to_string(knock_.port()), "-port", std::to_string(shell_.port()),
                       "-padding=LEGACY", "127.0.0.1"},
                      "exit\n");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("bye\n")) << r.out;
  std::lock_guard lock(knock_fake_.mu);
  EXPECT_EQ(knock_fake_.received.find("SHELL:"), std::string::npos);  // no shell named: the server picks
}

// A host alias in ~/.nurv/config gives the address, ports, credential file and shell; what the command
// line says wins; a file others may write, or one with a mistake, stops nurv before it connects.
TEST_F(NurvProgramTest, ConfigFileHostAliases) {
  const std::string config = dir_ / ".nurv/config";
  ASSERT_TRUE(WriteCredentialsFile(dir_ / ".nurv/box.json", FreshVectorCredentials()));
  const std::string good = "Host box other\n  Address 127.0.0.1\n  KnockPort 1\n  Port " +
                           std::to_string(shell_.port()) + "\n  Credentials box.json\n  Shell bash\n";
  struct Case {
    std::string name, text;
    mode_t mode;
    int status;
    std::string err_prefix;
  } cases[] = {
      {"alias", good, 0600, 0, ""},
      {"writable by group", good, 0620, 255,
       "nurv: bad owner or permissions on " + config +
           ": it must belong to you and not be writable by group or others (chmod go-w)\n"},
      {"mistake", "Host box\n  Prot 22\n", 0600, 255, "nurv: " + config + ": line 2: unknown keyword Prot\n"},
  };
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file::Write(config, c.text, c.mode));
    {
      std::lock_guard lock(knock_fake_.mu);
      knock_fake_.received.clear();
    }
    // The knock port on the command line wins over the file's (nothing listens on port 1).
    auto r = RunProgram("nurv", {"-knock-port", std::to_string(knock_.port()), "box"}, "exit\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Own(r.err), c.err_prefix);
    std::lock_guard lock(knock_fake_.mu);
    EXPECT_EQ(knock_fake_.received.find("\nSHELL:bash\n") != std::string::npos, c.status == 0);
  }
  auto named = RunProgram("nurv", {"-F", dir_ / "none", "box"});
  if (old) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(named.status, 255);
  EXPECT_TRUE(named.err.starts_with("nurv: cannot open configuration file " + dir_ / "none")) << named.err;
}

// A session that ends without the server's exit status says why in one line, with status 255; a normal
// end adds nothing. The server's reason is shown with its control bytes defused.
TEST_F(NurvProgramTest, AbnormalEndsSayWhy) {
  using Ending = ShellFake::Ending;
  struct Case {
    Ending ending;
    int status;
    std::string err;
  } cases[] = {
      {Ending::kExit, 7, ""},
      {Ending::kCloseRecordThenExit, 255,
       "nurv: connection to 127.0.0.1 closed by the server: idle timeout?[2J\n"},
      {Ending::kNoExit, 255, "nurv: connection to 127.0.0.1 closed by the server without an exit status\n"},
      {Ending::kReset, 255, "nurv: connection to 127.0.0.1 reset by the server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    {
      std::lock_guard lock(shell_fake_.mu);
      shell_fake_.ending = c.ending;
      shell_fake_.exit_status = 7;
    }
    auto r = RunProgram("nurv", Args({}), "exit\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Own(r.err), c.err);
  }
}

// The exit status is the server's last record: nurv ends with it rather than waiting for the close.
TEST_F(NurvProgramTest, ExitStatusEndsTheSessionBeforeTheServerCloses) {
  {
    std::lock_guard lock(shell_fake_.mu);
    shell_fake_.ending = ShellFake::Ending::kExitThenHold;
    shell_fake_.exit_status = 3;
  }
  const int before = shell_.handled();
  auto r = RunProgram("nurv", Args({}), "exit\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(Own(r.err), "");
  // The server's side ends when it reads the client's close (or when it gives up holding).
  testutil::Eventually([&] { return shell_.handled() != before; }, std::chrono::seconds(15),
                       std::chrono::milliseconds(10));
  std::lock_guard lock(shell_fake_.mu);
  EXPECT_TRUE(shell_fake_.client_closed_after_exit);
}

TEST_F(NurvProgramTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(NurvProgramTest&)> setup;
    std::vector<std::string> extra;
    std::string target;
    int status;
    std::string err_prefix;
  };
  const std::string t_creds = creds_;
  const Case cases[] = {
      {"knock refused",
       [](NurvProgramTest& t) { t.SetKnockReply("Authorization failed\n"); },
       {},
       "127.0.0.1",
       255,
       "nurv: knock refused by 127.0.0.1. Either " + t_creds +
           " is not a credential file of this server (it "
           "is for server index " +
           std::to_string(VectorCredentials().server_index) + ", user index "},
      {"login refused",
       [](NurvProgramTest& t) { t.SetBehaviour(ShellFake::Behaviour::kRefuseLogin); },
       {},
       "127.0.0.1",
       255,
       "nurv: login failed on 127.0.0.1: the server closed the connection\n"},
      {"no knock record",
       [](NurvProgramTest& t) { t.SetBehaviour(ShellFake::Behaviour::kSilentClose); },
       {},
       "127.0.0.1",
       255,
       "nurv: handshake: the server closed the connection without announcing its mode"},
      {"lost connection",
       [](NurvProgramTest& t) { t.SetBehaviour(ShellFake::Behaviour::kGarbageAfterHandshake); },
       {},
       "127.0.0.1",
       255,
       "nurv: connection to 127.0.0.1 closed: a record from the server failed to decrypt (damaged on the "
       "way, or "
       "not sent by the server)\n"},
      {"readable by others",
       [](NurvProgramTest& t) { ASSERT_TRUE(file::Chmod(t.creds_, 0644)); },
       {},
       "127.0.0.1",
       255,
       ""},
      {"other user",
       nullptr,
       {},
       "root@127.0.0.1",
       255,
       "nurv: user root does not match the credential file's user "},
      {"-l names the user like user@",
       nullptr,
       {"-l", "root"},
       "127.0.0.1",
       255,
       "nurv: user root does not match the credential file's user "},
      {"unknown option names the program",
       nullptr,
       {"-Z"},
       "127.0.0.1",
       2,
       "nurv: flag provided but not defined: -Z\nUsage: nurv [options] [user@]host [command...]"},
      {"bad padding", nullptr, {"-padding", "huge"}, "127.0.0.1", 2, "nurv: invalid padding huge"},
      {"bad mode", nullptr, {"-mode", "classic"}, "127.0.0.1", 2, "nurv: invalid protocol mode classic"},
      {"no host", nullptr, {}, "user@", 2, "nurv: missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetKnockReply("Authorization successful\n");
    SetBehaviour(ShellFake::Behaviour::kNormal);
    ASSERT_TRUE(file::Chmod(creds_, 0600));
    if (c.setup) c.setup(*this);
    auto r = RunProgram("nurv", Args(c.extra, c.target), "exit\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string want = c.err_prefix.empty() ? "nurv: credential file " + creds_ +
                                                  " must not be readable by group or others (chmod 600)\n"
                                            : c.err_prefix;
    EXPECT_TRUE(Own(r.err).starts_with(want)) << r.err;
  }
}

// A server that holds the user's credential file but not the server's keys: nurv refuses it, names
// the address and the file, exits 255 and sends it nothing after ClientHello.
TEST_F(NurvProgramTest, ImpostorServerIsRefusedAndHearsNothing) {
  SetBehaviour(ShellFake::Behaviour::kImpostorKeys);
  auto r = RunProgram("nurv", Args({"-password", "hunter2-secret"}), "cat /etc/shadow\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Own(r.err).starts_with("nurv: REFUSED: the server at 127.0.0.1 port " + std::to_string(shell_.port()) +
                                " did not prove that it holds the server key of the credential file " + creds_))
      << r.err;
  EXPECT_NE(r.err.find("nothing was sent to it"), std::string::npos);
  // The fake's handler has returned once the client closed, and the next connection would be handled
  // after it: wait for it so that its record is whole.
  testutil::Eventually([&] { return shell_.handled() != 0; }, std::chrono::seconds(10),
                       std::chrono::milliseconds(10));
  std::lock_guard lock(shell_fake_.mu);
  EXPECT_EQ(shell_fake_.after_hello, "");
  EXPECT_TRUE(shell_fake_.messages.empty());
}

// A file of an earlier version (no server keys) still works, with the unsigned agreement and a warning.
TEST_F(NurvProgramTest, FileWithoutServerKeysWarnsAndAgreesUnsignedKeys) {
  auto unpinned = testing::UnpinnedVectorCredentials();
  unpinned.knock_keys = FreshVectorCredentials().knock_keys;  // only the server keys are missing
  ASSERT_TRUE(WriteCredentialsFile(creds_, unpinned));
  auto r = RunProgram("nurv", Args({}), "hello\nexit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Own(r.err), "nurv: warning: the credential file " + creds_ +
                       " holds no server keys (it was written by an earlier version), so the server at 127.0.0.1 "
                       "is not authenticated: whoever holds a copy of this file could pose as it. Export the file "
                       "again with nurv-keys.\n");
  EXPECT_NE(r.out.find("hello"), std::string::npos);
  // -q keeps it quiet.
  r = RunProgram("nurv", Args({"-q"}), "exit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Own(r.err), "");
}

// Pinned keys of the wrong size are a clear error before anything is sent.
TEST_F(NurvProgramTest, PinnedKeysOfTheWrongSizeAreRefused) {
  auto creds = VectorCredentials();
  std::string text = EncodeCredentials(creds);
  const std::string good = "\"" + Base64Encode(*creds.server_ed25519_public) + "\"";
  text.replace(text.find(good), good.size(), "\"" + Base64Encode(Bytes(31, 1)) + "\"");
  ASSERT_TRUE(file::Write(creds_, text, 0600));
  auto r = RunProgram("nurv", Args({}), "");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Own(r.err), "nurv: invalid credential file " + creds_ + ": server_ed25519_public must be 32 bytes, got 31\n");
  EXPECT_EQ(knock_.handled() + shell_.handled(), 0);
}

TEST_F(NurvProgramTest, HelpAndVersionOnStandardOutput) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, "Usage: nurv [options] [user@]host [command...]\n"},
      {{"--help"}, "Usage: nurv [options] [user@]host [command...]\n"},
      {{"-V"}, "nurv " NURV_VERSION "\n"},
      {{"--version"}, "nurv " NURV_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = RunProgram("nurv", c.args);
    EXPECT_EQ(r.status, 0);
    // Only the beginning is compared, since the help goes on after its usage line.
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto help = RunProgram("nurv", {"-h"});
  for (const char* option : {"-i, -creds", "-p, -port", "-l, -user", "-v, -verbose", "-q, -quiet"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST_F(NurvProgramTest, VerboseSaysEachStep) {
  auto r = RunProgram("nurv", Args({"-v"}), "exit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* step :
       {"nurv: reading the credential file ", "nurv: knocking on 127.0.0.1 port ", "nurv: knock accepted\n",
        "nurv: connecting to 127.0.0.1 port ", "nurv: the server proved that it holds the server keys of ",
        "nurv: logged in as "})
    EXPECT_NE(r.err.find(step), std::string::npos) << step << "\n" << r.err;
}

// nurv on a pseudo-terminal, as a person runs it.
class PtyProgram {
 public:
  // forkpty gives the child a new terminal as its standard streams and controlling terminal, and
  // the parent the master end. If ExecProgram returns, the child leaves with _exit, so that it
  // does not run the exit handlers inherited from the test process.
  explicit PtyProgram(const std::vector<std::string>& args) {
    std::string path = std::string(NURV_BIN_DIR) + "/nurv";
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), args.begin(), args.end());
      testutil::ExecProgram(std::move(argv));
      ::_exit(127);
    }
  }
  ~PtyProgram() {
    // A negative status_ means Wait has not reaped the child. Only then is it killed, because
    // after reaping the pid could belong to another process.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads the terminal's output until it holds `needle` (or 10 seconds pass).
  bool ReadUntil(std::string_view needle) {
    // One deadline covers the whole call, however many reads it takes. The search runs over all
    // output since the start, so a text seen earlier matches at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(needle) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // Once the child is gone and its output is used up, Linux reports an error on the master
      // rather than an end of file, so both count as the end.
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
  }
  termios Mode() const {
    // On Linux the master answers with the settings of the terminal that the child sees. If the
    // call fails, t stays zero and Canonical gives false.
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Death by a signal becomes 128 plus its number, as in shells: SIGTERM, 15, gives 143. The
    // wait has no time limit and reads nothing from the terminal, so collect long output with
    // ReadUntil first, or the child may block on writing.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string output_;
};

// True only with line editing, echo and signal keys all on, so false means that at least one is
// off, not all three.
bool Canonical(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

TEST_F(NurvProgramTest, TerminalIsRawDuringTheSessionAndRestoredAfter) {
  PtyProgram nurv(Args({"-shell=bash"}));
  ASSERT_TRUE(nurv.started());
  ASSERT_TRUE(Canonical(nurv.Mode()));
  // Raw both ways: the server's bare line feed reaches the screen unchanged.
  ASSERT_TRUE(nurv.ReadUntil("welcome\n")) << nurv.output();
  EXPECT_EQ(nurv.output().find("welcome\r\n"), std::string::npos) << nurv.output();
  EXPECT_FALSE(Canonical(nurv.Mode()));
  nurv.Type("\x03");  // Ctrl-C goes to the remote shell as a byte
  ASSERT_TRUE(nurv.ReadUntil("echo:\x03")) << nurv.output();
  nurv.Type("exit\n");
  ASSERT_TRUE(nurv.ReadUntil("bye\n")) << nurv.output();
  EXPECT_EQ(nurv.Wait(), 0);
  EXPECT_TRUE(Canonical(nurv.Mode()));
}

TEST_F(NurvProgramTest, TildeEscapesAtTheStartOfALine) {
  PtyProgram nurv(Args({}));
  ASSERT_TRUE(nurv.started());
  ASSERT_TRUE(nurv.ReadUntil("welcome\n")) << nurv.output();
  nurv.Type("~?");
  ASSERT_TRUE(nurv.ReadUntil(" ~.   - terminate connection")) << nurv.output();
  nurv.Type("a~.\r");  // inside a line "~." is text for the server
  ASSERT_TRUE(nurv.ReadUntil("echo:a~.\r")) << nurv.output();
  nurv.Type("~.");
  EXPECT_EQ(nurv.Wait(), 255);
  EXPECT_TRUE(nurv.ReadUntil("nurv: connection to 127.0.0.1 closed (~.)")) << nurv.output();
  EXPECT_TRUE(Canonical(nurv.Mode()));
}

TEST_F(NurvProgramTest, TerminalIsRestoredWhenASignalEndsTheClient) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    PtyProgram nurv(Args({}));
    ASSERT_TRUE(nurv.started());
    ASSERT_TRUE(nurv.ReadUntil("welcome\n")) << nurv.output();
    ASSERT_FALSE(Canonical(nurv.Mode()));
    ::kill(nurv.pid(), sig);
    EXPECT_EQ(nurv.Wait(), 128 + sig);
    EXPECT_TRUE(Canonical(nurv.Mode())) << sig;
  }
}

}  // namespace
}  // namespace nurv::client
