/*
 * Runs the client's handshake and relay against a scripted shell server on loopback and checks
 * both ends: what RunHandshake and Relay return, and what the ShellFake recorded. The usual path
 * is to set up the fake, start a FakeServer whose thread calls ShellFake::Handle, Connect, call
 * RunHandshake, and then relay over the same session if it succeeded. The test thread and the
 * server thread share the fake, so its settings are made before the server starts and its records
 * are read under its mutex. The declaration order fake, server, client matters: teardown destroys
 * the client first, then joins the server thread, and only then destroys the fake that the thread
 * uses.
 */
#include "client/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <tuple>

#include "base/file.h"
#include "client/relay.h"
#include "fakes.h"
#include "net/dial_from.h"
#include "net/error_rules.h"

namespace nurv::client {
namespace {

using testing::FakeServer;
using testing::ShellFake;
using testing::VectorCredentials;

// The session is opened on *conn, so conn is declared first and therefore destroyed last.
// Returning or moving a Client leaves the Conn at the same address, since only the pointer moves.
struct Client {
  std::unique_ptr<net::Conn> conn;
  std::shared_ptr<channel::EncryptedSession> session;
};

// Opens the session with the same credentials from which ShellFake::Handle takes its keys, so each
// side can open the other's frames. The handshake itself is left to the test, which may change the
// options first.
Client Connect(uint16_t port) {
  Client c;
  c.conn = net::DialFrom("127.0.0.1", "127.0.0.1", port).value();
  c.session = OpenClientSession(*c.conn, VectorCredentials()).value();
  return c;
}

// The username is the one ShellFake expects by default; with another the fake hangs up instead of
// answering the login. Password and key_agreement keep their defaults, so a test that wants either
// sets it on the result.
HandshakeOptions Options(PaddingChoice padding, ProtocolChoice protocol = ProtocolChoice::kHybrid) {
  HandshakeOptions o;
  o.username = VectorCredentials().username;
  o.padding = padding;
  o.protocol = protocol;
  o.timeout = std::chrono::seconds(10);
  return o;
}

// Relays `input` (then the end of input) through a client session and returns what was shown.
std::string RelayPipe(Client& c, const std::string& input, Status* outcome, bool end_on_input_end = false,
                      RelayFailure* failure = nullptr) {
  // Nobody reads these pipes while the helper writes to `in`, or while Relay writes to `out`, so
  // input and output must both fit a pipe's buffer or the test would block. The largest input here
  // is 3 + 5000 + 5 = 5008 bytes.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // The write end of `in` is already closed, so Relay reads the input and then meets its end.
  // Whether that end also ends the session is what end_on_input_end selects.
  RelayOptions options{in[0], out[1], end_on_input_end};
  options.failure = failure;
  *outcome = Relay(*c.session, options);
  ::close(in[0]);
  ::close(out[1]);
  // Both ends that Relay used are closed by now, so the loop drains what is left in the pipe and
  // then stops at the end of the stream.
  std::string shown;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  return shown;
}

// Padding size, and whether the connection does key agreement.
class HandshakeFramingTest : public ::testing::TestWithParam<std::tuple<int64_t, bool>> {};

// Covers a whole session, from mode line to "bye", for each pair of padding and key agreement, and
// compares what the client reports with what the fake received.
TEST_P(HandshakeFramingTest, LogsInNegotiatesAndRelays) {
  const auto [padding, agree] = GetParam();
  ShellFake fake;
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  Client c = Connect(server.port());
  // Asks for PQ-only although the fake announces the hybrid mode, so the checks below can tell the
  // announced mode (server_mode) from the negotiated one (accepted_protocol).
  HandshakeOptions o = Options({padding}, ProtocolChoice::kPqOnly);
  o.password = "hunter2";
  const Credentials creds = VectorCredentials();
  if (agree) o.key_agreement = &creds;
  auto r = RunHandshake(*c.conn, *c.session, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->server_mode, "NURV/2.0-PQ-HYBRID");
  EXPECT_EQ(r->accepted_protocol, "NURV/2.0-PQ-ONLY");
  // The fake rounds the requested size up to a multiple of 16: 100 gives 115 / 16 * 16 = 112,
  // while 1024 and 16 stay as they are. Zero stands for the legacy framing and is not rounded.
  const int64_t expected = padding == 0 ? 0 : (padding + 15) / 16 * 16;
  EXPECT_EQ(r->accepted_padding, expected);
  EXPECT_EQ(c.session->PaddingSize(), expected);
  EXPECT_EQ(c.session->ProtocolMode(), "NURV/2.0-PQ-ONLY");

  // Stream mode picks up the counters where the handshake left them, in both directions.
  Status outcome;
  std::string big(5000, 'z');  // several chunks in each direction
  std::string shown = RelayPipe(c, "ls\n" + big + "exit\n", &outcome);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  // The fake puts "echo:" before each piece it reads, and where the long run of z is split is not
  // fixed, so only the parts with a known place are checked: the greeting, the echo of the first
  // line and the farewell.
  EXPECT_TRUE(shown.starts_with("welcome\n")) << shown.substr(0, 40);
  EXPECT_TRUE(shown.ends_with("bye\n"));
  EXPECT_NE(shown.find("echo:ls\n"), std::string::npos);
  // The server closed after its handler returned, so its records are complete.
  std::lock_guard lock(fake.mu);
  // The order is that of the Record calls in ShellFake::Handle: username, password, protocol,
  // padding. The padding is the size as requested, so 100 appears here although 112 was accepted.
  EXPECT_EQ(fake.messages, (std::vector<std::string>{
                               VectorCredentials().username, "hunter2", "PROTOCOL:PQ-ONLY",
                               padding == 0 ? "PADDING:LEGACY" : "PADDING:" + std::to_string(padding)}));
  EXPECT_EQ(fake.stream_in, "ls\n" + big + "exit\n");
  EXPECT_EQ(fake.did_key_agreement, agree);
}

// Eight cases: four sizes, each without and with key agreement. 100 is the one that needs
// rounding, and 0 is the one that travels as LEGACY.
INSTANTIATE_TEST_SUITE_P(Paddings, HandshakeFramingTest,
                         ::testing::Combine(::testing::Values(1024, 100, 16, 0), ::testing::Bool()));

// What a server can do wrong at the key agreement, and what the client then says.
TEST(HandshakeTest, KeyAgreementFailuresAreNamed) {
  struct Case {
    ShellFake::Behaviour behaviour;
    const char* error;
  };
  // The full length of 6263 bytes is the 1604 of the hello itself, then 64 for the Ed25519
  // signature and 4595 for the Dilithium5 one. The altered byte lies in the hello, so neither
  // signature matches and the message names both.
  for (const Case& c :
       {Case{ShellFake::Behaviour::kCloseAfterClientHello,
             "the server does not offer signed key agreement (it closed the connection after ClientHello), so "
             "it cannot prove that it holds the server keys of the credential file; nurv does not fall back "
             "to an unauthenticated agreement (a server of an earlier version needs updating, or -compat for "
             "a server of the base protocol)"},
        Case{ShellFake::Behaviour::kTruncatedServerHello,
             "key agreement failed: ServerHello cut short after 1000 of 6263 bytes"},
        // The ciphertext is signed: a change to it is caught before anything is sent.
        Case{ShellFake::Behaviour::kAlteredServerHello,
             "key agreement failed: the server's Ed25519 and Dilithium5 signatures do not verify against the "
             "pinned server key"}}) {
    ShellFake fake;
    fake.behaviour = c.behaviour;
    FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
    Client client = Connect(server.port());
    HandshakeOptions o = Options({1024});
    const Credentials creds = VectorCredentials();
    o.key_agreement = &creds;
    auto r = RunHandshake(*client.conn, *client.session, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The failure comes before any login is sent, so it must not be reported as a refused username
    // or password.
    EXPECT_FALSE(IsLoginRefused(r.error()));
    // With kAlteredServerHello the handler keeps reading until the client closes or its ten-second
    // deadline passes, and the FakeServer destructor waits for that handler.
    client.conn->Close();
  }
}

// A server that does not prove it holds the pinned server keys is refused at ServerHello: the client
// sends nothing after ClientHello. The signatures are damaged at the start, the middle and the end of
// each one, or made with other keys (a server holding only the user's credentials), or left out.
TEST(HandshakeTest, ServerWithoutThePinnedKeysIsRefusedAndHearsNothingMore) {
  // The signatures follow the hello, Ed25519 first, and flip_offset counts from the start of the
  // first one. The offsets used are thus 0, 32 and 63 in the Ed25519 signature, and 64, 2361 and
  // 4658 in the Dilithium5 one; 1604 + 4658 = 6262 is the last byte of the message.
  constexpr size_t kEd = crypto::kEd25519SignatureSize, kDil = crypto::kDilithium5SignatureBytes;
  struct Case {
    const char* name;
    ShellFake::Behaviour behaviour;
    size_t flip_offset;
    // A part of the message is enough, because the check below searches for it. A single damaged
    // signature must be named alone, whereas the impostor's message names both.
    const char* error;
  };
  const std::string not_verified = "key agreement failed: the server's ";
  const Case cases[] = {
      {"impostor", ShellFake::Behaviour::kImpostorKeys, 0,
       "key agreement failed: the server's Ed25519 and Dilithium5 signatures do not verify against the pinned "
       "server key"},
      {"Ed25519 start", ShellFake::Behaviour::kFlippedSignature, 0, "Ed25519 signature does not verify"},
      {"Ed25519 middle", ShellFake::Behaviour::kFlippedSignature, kEd / 2, "Ed25519 signature does not verify"},
      {"Ed25519 end", ShellFake::Behaviour::kFlippedSignature, kEd - 1, "Ed25519 signature does not verify"},
      {"Dilithium5 start", ShellFake::Behaviour::kFlippedSignature, kEd, "Dilithium5 signature does not verify"},
      {"Dilithium5 middle", ShellFake::Behaviour::kFlippedSignature, kEd + kDil / 2,
       "Dilithium5 signature does not verify"},
      {"Dilithium5 end", ShellFake::Behaviour::kFlippedSignature, kEd + kDil - 1,
       "Dilithium5 signature does not verify"},
      {"unsigned", ShellFake::Behaviour::kUnsignedReply, 0,
       "key agreement failed: ServerHello cut short after 1604 of 6263 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFake fake;
    fake.behaviour = c.behaviour;
    fake.flip_offset = c.flip_offset;
    // Declared outside the inner scope because it is examined after the server is gone.
    Result<HandshakeResult> r = HandshakeResult{};
    {
      // Leaving this scope joins the handler thread, which stores after_hello only once the client
      // has closed. Checked any earlier, after_hello could be empty merely because it had not been
      // stored yet, and the test would pass without proving anything.
      FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
      Client client = Connect(server.port());
      HandshakeOptions o = Options({1024});
      // Gives the client a secret it could leak. Except in the unsigned case, the fake goes on to
      // send a login reply under the agreed keys, so a client that ignored the signatures could
      // continue, and whatever it sent would end up in after_hello.
      o.password = "hunter2";
      const Credentials creds = VectorCredentials();
      o.key_agreement = &creds;
      r = RunHandshake(*client.conn, *client.session, o);
      client.conn->Close();
    }  // the fake has seen the client's close
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // The unsigned reply ends after 1604 bytes, so it counts as a message cut short and not as a
    // failed proof; in the other cases there are signatures to check and they fail.
    EXPECT_EQ(IsServerNotProven(r.error()), c.behaviour != ShellFake::Behaviour::kUnsignedReply)
        << r.error().Message();
    EXPECT_FALSE(IsLoginRefused(r.error()));
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.after_hello.size(), 0u);  // no username, no password, nothing
    EXPECT_TRUE(fake.messages.empty());
  }
}

// A ServerHello longer than it should be: the signatures verify, and the extra byte spoils the first
// frame, so the session does not start.
TEST(HandshakeTest, OverlongServerHelloSpoilsTheFirstFrame) {
  ShellFake fake;
  fake.behaviour = ShellFake::Behaviour::kOverlongReply;
  FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
  Client client = Connect(server.port());
  HandshakeOptions o = Options({1024});
  const Credentials creds = VectorCredentials();
  o.key_agreement = &creds;
  auto r = RunHandshake(*client.conn, *client.session, o);
  ASSERT_FALSE(r);
  // The client takes the 6263 bytes it expects, and the zero byte left over becomes the first byte
  // of the next frame. The genuine login reply is shifted by one and cannot be read.
  EXPECT_TRUE(r.error().Message().starts_with("handshake: failed to read the login reply")) << r.error().Message();
  EXPECT_FALSE(IsServerNotProven(r.error()));
  client.conn->Close();
}

// A credential file of an earlier version (no server keys) speaks the unsigned agreement.
TEST(HandshakeTest, FileWithoutServerKeysAgreesUnsignedKeys) {
  for (auto behaviour : {ShellFake::Behaviour::kNormal, ShellFake::Behaviour::kTruncatedServerHello,
                         ShellFake::Behaviour::kAlteredServerHello, ShellFake::Behaviour::kCloseAfterClientHello}) {
    ShellFake fake;
    fake.behaviour = behaviour;
    FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
    Client client = Connect(server.port());
    HandshakeOptions o = Options({1024});
    const Credentials creds = testing::UnpinnedVectorCredentials();
    o.key_agreement = &creds;
    // The version follows from the credentials alone: without pinned server keys there is nothing
    // to check a signature against, so the client starts the unsigned agreement.
    EXPECT_EQ(KeyAgreementVersionFor(creds), channel::KeyAgreementVersion::kUnsigned);
    auto r = RunHandshake(*client.conn, *client.session, o);
    if (behaviour == ShellFake::Behaviour::kNormal) {
      ASSERT_TRUE(r) << r.error().Message();
      Status outcome;
      // Typing "exit" makes the fake leave its echo loop, so the session ends in an orderly way
      // before the connection is closed.
      RelayPipe(client, "exit\n", &outcome);
      std::lock_guard lock(fake.mu);
      EXPECT_TRUE(fake.did_key_agreement);
    } else {
      ASSERT_FALSE(r);
      // Unsigned, the expected length is 1604 and not 6263 bytes. With the altered ciphertext the
      // two sides derive different keys, which the client can notice only when the login reply
      // fails to open.
      EXPECT_EQ(r.error().Message(),
                behaviour == ShellFake::Behaviour::kTruncatedServerHello
                    ? "key agreement failed: ServerHello cut short after 1000 of 1604 bytes"
                : behaviour == ShellFake::Behaviour::kCloseAfterClientHello
                    ? "the server does not offer key agreement (it closed the connection after ClientHello); "
                      "use -compat for a server of the base protocol"
                    // Unsigned, a changed ciphertext shows only at the first frame.
                    : "key agreement failed: the server's first frame does not open under the agreed keys");
    }
    client.conn->Close();
  }
}

TEST(HandshakeTest, HybridAndEmptyPassword) {
  ShellFake fake;
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  Client c = Connect(server.port());
  // Without key_agreement the static keys stay in use, and the fake then sends its login reply
  // only if the frame equals the one in the channel vectors. Success here therefore also covers
  // that frame.
  auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->accepted_protocol, "NURV/2.0-PQ-HYBRID");
  c.conn->Close();
  std::lock_guard lock(fake.mu);
  // Guards the indexing below. The fake records all four messages before it sends its acceptance,
  // so they are there once the handshake has succeeded, even if the handler is still running.
  ASSERT_GE(fake.messages.size(), 4u);
  EXPECT_EQ(fake.messages[1], " ");  // an empty password travels as one blank
  EXPECT_EQ(fake.messages[2], "PROTOCOL:PQ-HYBRID");
  EXPECT_EQ(fake.messages[3], "PADDING:1024");
}

TEST(HandshakeTest, LoginRefusedWhenTheServerHangsUp) {
  for (auto behaviour : {ShellFake::Behaviour::kRefuseLogin}) {
    ShellFake fake;
    // The fake reads username and password and then closes without a reply. That close, at this
    // point of the exchange, is what the client has to report as a refused login.
    fake.behaviour = behaviour;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsLoginRefused(r.error())) << r.error().Message();
  }
  // A wrong username is refused the same way.
  ShellFake fake;
  // Here the client sends its usual username and the fake expects another, which takes the same
  // silent exit in ShellFake::Handle.
  fake.expected_username = "someone.else:oyster-hand.orvi";
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  Client c = Connect(server.port());
  auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsLoginRefused(r.error())) << r.error().Message();
}

TEST(HandshakeTest, NoModeLineOrABadOne) {
  {
    ShellFake fake;
    fake.behaviour = ShellFake::Behaviour::kSilentClose;  // no knock record: closed without a byte
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
    ASSERT_FALSE(r);
    // The connection closes here too, but before the mode line and so before any login, which must
    // not be mistaken for a refusal.
    EXPECT_FALSE(IsLoginRefused(r.error()));
    EXPECT_NE(r.error().Message().find("without announcing its mode"), std::string::npos)
        << r.error().Message();
  }
  {
    ShellFake fake;
    // A complete line, so the failure is due to its content and not to its length or a missing
    // line feed.
    fake.mode_line = "HELLO\n";
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("unexpected first line"), std::string::npos) << r.error().Message();
  }
}

// The mode line is taken whole however it arrives, and whatever follows it in the same segment is left
// for the session: here the login reply, which the client must still find.
TEST(HandshakeTest, ModeLineInPiecesOrFollowedAtOnce) {
  for (auto behaviour :
       {ShellFake::Behaviour::kModeLineInPieces, ShellFake::Behaviour::kLoginReplyWithModeLine}) {
    ShellFake fake;
    fake.behaviour = behaviour;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->server_mode, "NURV/2.0-PQ-HYBRID");
    Status outcome;
    std::string shown = RelayPipe(c, "exit\n", &outcome);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    // The whole output can be compared because five bytes of input reach the fake as one piece and
    // get a single "echo:".
    EXPECT_EQ(shown, "welcome\necho:exit\nbye\n");
  }
}

// The longest mode line taken is 512 bytes with its line feed.
TEST(HandshakeTest, ModeLineLengthBound) {
  // The mode text has 30 characters, so 30 + 481 + 1 = 512 bytes is just accepted and one blank
  // more makes 513.
  for (auto [line, ok] :
       {std::pair{"SERVER_MODE:NURV/2.0-PQ-HYBRID" + std::string(481, ' ') + "\n", true},
        std::pair{"SERVER_MODE:NURV/2.0-PQ-HYBRID" + std::string(482, ' ') + "\n", false}}) {
    ShellFake fake;
    fake.mode_line = line;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    auto r = RunHandshake(*c.conn, *c.session, Options({1024}));
    c.conn->Close();
    const std::string error = r ? "" : r.error().Message();
    // Only this one message decides: it must appear for the longer line and must not for the
    // shorter. Any other error on the shorter line is outside what this test checks, and is
    // printed only if the comparison fails.
    EXPECT_EQ(error == "handshake: the server's mode line is too long", !ok) << line.size() << ": " << error;
  }
}

TEST(HandshakeTest, SilentServerTimesOut) {
  // Holds the handler, and with it the connection, open without sending a byte, so that the client
  // meets silence and not a close. It is declared before the server because the server's thread
  // still uses it until it is joined.
  std::latch release(1);
  FakeServer server([&](net::Conn&) { release.wait(); });
  Client c = Connect(server.port());
  HandshakeOptions o = Options({1024});
  o.timeout = std::chrono::milliseconds(100);
  auto r = RunHandshake(*c.conn, *c.session, o);
  // Must come before the ASSERT: a failed ASSERT returns from the test, and the FakeServer
  // destructor would then wait for a handler that nobody releases.
  release.count_down();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeoutError(r.error())) << r.error().Message();
}

TEST(RelayTest, CorruptStreamIsALostConnection) {
  // Both framings are tried. With padding 64 the fake sends 64 + 16 = 80 junk bytes; with 0 it
  // sends 40, whose first two bytes announce the 38 that follow, so the length is plausible and
  // the failure comes from decryption.
  for (int64_t padding : {64, 0}) {
    ShellFake fake;
    fake.behaviour = ShellFake::Behaviour::kGarbageAfterHandshake;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    ASSERT_TRUE(RunHandshake(*c.conn, *c.session, Options({padding})));
    Status outcome;
    // Starts with a value other than the expected one, so a relay that never sets it fails the
    // check below.
    RelayFailure failure = RelayFailure::kLocal;
    RelayPipe(c, "", &outcome, false, &failure);
    ASSERT_FALSE(outcome) << padding;
    EXPECT_EQ(failure, RelayFailure::kConnectionLost) << outcome.error().Message();
    EXPECT_TRUE(outcome.error().Is(ErrorKind::kIntegrity)) << outcome.error().Message();
    EXPECT_NE(outcome.error().Message().find("decryption failed"), std::string::npos)
        << outcome.error().Message();
  }
}

TEST(RelayTest, EndOfTerminalInputEndsTheSession) {
  ShellFake fake;
  fake.behaviour = ShellFake::Behaviour::kWaitForClose;
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  Client c = Connect(server.port());
  ASSERT_TRUE(RunHandshake(*c.conn, *c.session, Options({1024})));
  Status outcome;
  // In this mode the fake never leaves its loop because of what it reads, only when reading fails,
  // such as when the client hangs up. The session therefore has to be ended from this side, by the
  // end of the input, and that counts as success.
  RelayPipe(c, "pwd\n", &outcome, /*end_on_input_end=*/true);
  EXPECT_TRUE(outcome) << outcome.error().Message();
}

// A server that sends more than the connection holds before it reads again, while the client sends
// more than the connection holds as well: the client keeps taking output while its input waits, so
// neither side waits for the other for good.
TEST(RelayTest, OutputKeepsFlowingWhileTheServerTakesNoInput) {
  constexpr size_t kBytes = 8 << 20;  // far beyond both directions' socket buffers, which are kept small
  const Credentials creds = VectorCredentials();
  // One run with padded frames and key agreement, one with the legacy framing and static keys.
  for (const auto& [padding, agree] : {std::pair<int64_t, bool>{1024, true}, {0, false}}) {
    SCOPED_TRACE(padding);
    ShellFake fake;
    fake.behaviour = ShellFake::Behaviour::kFloodBeforeReading;
    fake.flood_bytes = kBytes;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    Client c = Connect(server.port());
    const int small = 65536;
    ::setsockopt(c.conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    HandshakeOptions o = Options({padding});
    if (agree) o.key_agreement = &creds;  // records too: the end of the input goes as one
    ASSERT_TRUE(RunHandshake(*c.conn, *c.session, o));
    // Files take the place of RelayPipe's pipes, because 8 MiB would not fit a pipe that nobody
    // reads meanwhile. They are unlinked at once and live on through their descriptors, so nothing
    // is left behind if an ASSERT fails.
    char in_path[] = "/tmp/nurv-relay-input-XXXXXX";
    int in = ::mkstemp(in_path);
    ASSERT_GE(in, 0);
    ::unlink(in_path);
    // The fake stops reading and says "bye" only when its input ends with "exit\n", so this line
    // must come last.
    const std::string input = std::string(kBytes, 'i') + "exit\n";
    ASSERT_TRUE(file::WriteAll(in, input));
    // Writing left the offset at the end of the file; without the rewind Relay would read an empty
    // input.
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    char out_path[] = "/tmp/nurv-relay-output-XXXXXX";
    int out = ::mkstemp(out_path);
    ASSERT_GE(out, 0);
    ::unlink(out_path);
    RelayOptions options{in, out};
    Status outcome = Relay(*c.session, options);
    ::close(in);
    EXPECT_TRUE(outcome) << outcome.error().Message();
    struct stat st {};
    ASSERT_EQ(::fstat(out, &st), 0);
    ::close(out);
    // This fake does not echo, so the size is exact: 8 + 8388608 + 4 = 8388620 bytes. A missing or
    // repeated chunk in the flood would change it.
    EXPECT_EQ(static_cast<size_t>(st.st_size),
              std::string("welcome\n").size() + kBytes + std::string("bye\n").size());
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.stream_in.size(), input.size());
  }
}

// A relay that fails says what ended it beside its error: the user's "~.", or an output this side
// cannot write.
TEST(RelayTest, SaysWhatEndedIt) {
  struct Case {
    const char* name;
    bool unwritable_output;
    RelayFailure want;
    const char* message_start;
  } cases[] = {
      {"left with ~.", false, RelayFailure::kLeftByEscape, "left with ~."},
      {"output closed", true, RelayFailure::kLocal, "failed to write output: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ShellFake fake;
    fake.behaviour = ShellFake::Behaviour::kWaitForClose;
    FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
    Client c = Connect(server.port());
    ASSERT_TRUE(RunHandshake(*c.conn, *c.session, Options({1024})));
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // The write end stays open until Relay has returned, so the end of the input cannot be what
    // ends the relay. In the output case nothing is typed at all, which leaves the failing write
    // as the cause.
    if (!tc.unwritable_output) {
      ASSERT_EQ(::write(in[1], "~.", 2), 2);
    }
    // A descriptor opened only for reading makes every write fail; the fake's "welcome\n" is
    // enough to provoke one.
    int out = tc.unwritable_output ? ::open("/dev/null", O_RDONLY) : ::open("/dev/null", O_WRONLY);
    RelayOptions options{in[0], out};
    options.escapes = true;
    // Neither case expects this value, so it shows whether Relay really reported a cause.
    RelayFailure failure = RelayFailure::kConnectionLost;
    options.failure = &failure;
    Status outcome = Relay(*c.session, options);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().Message().starts_with(tc.message_start)) << outcome.error().Message();
    EXPECT_EQ(failure, tc.want);
  }
}

TEST(HandshakeTest, ParsesRequestsAndReplies) {
  EXPECT_EQ(ParsePaddingChoice("LEGACY")->size, 0);
  EXPECT_EQ(ParsePaddingChoice("0")->size, 0);
  EXPECT_EQ(ParsePaddingChoice("65536")->size, 65536);
  // Sizes run from 0 to 65536, both included. The whole text must be a plain decimal number, so
  // trailing letters, an exponent and an empty string are refused too.
  for (const char* bad : {"-1", "65537", "12ab", "", "1e3"}) EXPECT_FALSE(ParsePaddingChoice(bad)) << bad;
  // Upper and lower case are treated alike, and the names are accepted with or without the "PQ-"
  // seen in the protocol requests only as far as these two examples show.
  EXPECT_EQ(*ParseProtocolChoice("PQ-only"), ProtocolChoice::kPqOnly);
  EXPECT_EQ(*ParseProtocolChoice("hybrid"), ProtocolChoice::kHybrid);
  EXPECT_FALSE(ParseProtocolChoice("classic"));
  // Size 0 is sent as the word LEGACY and not as a number, the counterpart of parsing LEGACY to 0
  // above.
  EXPECT_EQ(PaddingRequest({0}), "PADDING:LEGACY");
  EXPECT_EQ(PaddingRequest({100}), "PADDING:100");
}

}  // namespace
}  // namespace nurv::client
