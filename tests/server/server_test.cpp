// An in-process server on loopback ports: the shell-port handshake as a client sees it (mode line,
// login, the protocol and padding negotiation with its fallbacks), the audit records of refused logins,
// and an orderly stop while sessions are live.
#include "server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "channel/encrypted_session.h"
#include "config/banner.h"
#include "config/help.h"
#include "config/settings.h"
#include "identity/orvi_identity.h"
#include "identity/session_keys.h"
#include "identity/wordlists.h"
#include "identity/words.h"
#include "net/addr.h"
#include "net/dial_from.h"
#include "testutil/eventually.h"
#include "testutil/log_capture.h"

namespace nurv::server {
namespace {

using namespace std::chrono_literals;

constexpr int kServerIndex = 5555;
constexpr int kUser = 7;
constexpr const char* kDefaultMode = "NURV/2.0-TEST-DEFAULT";  // tells the configured mode from requests
constexpr int64_t kDefaultPadding = 512;

// The client's end of one shell-port connection.
struct Client {
  std::unique_ptr<net::Conn> conn;
  std::shared_ptr<channel::EncryptedSession> session;  // declared after conn: it refers to it
  std::string mode_line;

  Status Send(std::string_view text) { return session->WriteEncrypted(text); }
  Result<std::string> Receive() {
    auto m = session->ReadEncrypted();
    if (!m) return Fail(m.error());
    return std::string(m->begin(), m->end());
  }
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity::InitWordlists();
    log_ = new testutil::LogCapture();
    char tmpl[] = "/tmp/nurv-server-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config::Settings s = config::generateDefaults();
    s.server.knock_port = "127.0.0.1:0";
    s.server.ssh_port = "127.0.0.1:0";
    s.encryption.protocol_version = kDefaultMode;
    s.encryption.padding_size_bytes = kDefaultPadding;
    s.audit.log_dir = dir_ + "/log";
    // The embedded shell's files go to the scratch directory, not the test's working directory.
    s.wuzo.history_dir = dir_ + "/history";
    s.wuzo.help_file = dir_ + "/help.json";
    settings_ = std::make_shared<config::Settings>(s);
    auto logger = audit::Logger::New(settings_->audit.log_dir, "audit.log", "0600", 365, "");
    ASSERT_TRUE(logger) << logger.error().Message();
    audit_ = std::move(*logger).release();

    auto srv = New(Options());
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv).release();

    words_ = identity::SplitWords(server_->Mnemonic());
    auto keys = identity::DeriveSessionKeys(words_, kServerIndex, kUser);
    ASSERT_TRUE(keys);
    c2s_ = new crypto::SecureBytes(keys->client_to_server.span());
    s2c_ = new crypto::SecureBytes(keys->server_to_client.span());
    auto id = identity::DeriveIdentityFromMnemonic(words_, kUser);
    ASSERT_TRUE(id);
    username_ = id->UserIdentity;
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    delete server_;
    server_ = nullptr;
    delete c2s_;
    delete s2c_;
    if (audit_) (void)audit_->Close();
    delete audit_;
    delete log_;
    std::filesystem::remove_all(dir_);
  }

  static ServerOptions Options() {
    ServerOptions o;
    o.settings = settings_;
    o.audit = std::shared_ptr<audit::Logger>(audit_, [](audit::Logger*) {});
    o.server_index = kServerIndex;
    o.master_secret = "server test secret";
    o.config_dir = dir_ + "/state";
    o.banner_file = dir_ + "/banners.json";
    o.negotiation_timeout = 200ms;
    o.handshake_timeout = 3s;
    o.stream_write_timeout = 500ms;
    return o;
  }

  static uint16_t PortOf(const std::string& addr) {
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // Stores a knock record for `ip` (unless user_index is 0), connects from it and reads the mode line.
  static Result<Client> Open(Server& srv, const std::string& ip, int user_index = kUser,
                             const std::string& shell = "echo") {
    if (user_index) srv.Authorizations().setUserDataForIP(ip, user_index, shell);
    auto c = net::DialFrom(ip, "127.0.0.1", PortOf(srv.SSHAddr()));
    if (!c) return Fail(c.error());
    Client client;
    client.conn = std::move(*c);
    client.conn->SetReadDeadline(net::Clock::now() + 20s);
    uint8_t b = 0;
    for (;;) {
      auto n = client.conn->Read(std::span<uint8_t>(&b, 1));
      if (!n) return Fail(n.error());
      if (b == '\n') break;
      client.mode_line.push_back(static_cast<char>(b));
    }
    // The client opens with the server-to-client key and seals with the client-to-server key.
    auto session = channel::EncryptedSession::NewWithKeys(*client.conn, s2c_->span(), c2s_->span(), 0, "");
    if (!session) return Fail(session.error());
    client.session = std::move(*session);
    return client;
  }

  // Open plus the login; the server's answer to it in `answer`.
  static Result<Client> LogIn(Server& srv, const std::string& ip, std::string* answer = nullptr) {
    auto c = Open(srv, ip);
    if (!c) return c;
    if (auto st = c->Send(username_); !st) return Fail(st.error());
    if (auto st = c->Send("any password"); !st) return Fail(st.error());
    auto reply = c->Receive();
    if (!reply) return Fail(reply.error());
    if (answer) *answer = *reply;
    return c;
  }

  // The audit records of `event_type` from `ip`, their fields.
  static std::vector<json::Doc> Audit(const std::string& event_type, const std::string& ip) {
    std::ifstream in(settings_->audit.log_dir + "/audit.log");
    std::vector<json::Doc> found;
    for (std::string line; std::getline(in, line);) {
      auto r = json::Parse(line);
      if (!r || !r->is_object()) continue;
      const auto& entry = r->value("entry", json::Doc::object());
      const auto& fields = entry.value("fields", json::Doc::object());
      if (entry.value("event_type", "") == event_type && fields.value("ip", "") == ip)
        found.push_back(fields);
    }
    return found;
  }
  static bool WaitForAudit(const std::string& event_type, const std::string& ip, size_t count = 1) {
    return testutil::Eventually([&] { return Audit(event_type, ip).size() >= count; }, 20s, 10ms);
  }

  // True when the server closes the connection without sending anything more.
  static bool ClosedByServer(Client& c) {
    uint8_t b;
    c.conn->SetReadDeadline(net::Clock::now() + 20s);
    auto n = c.conn->Read(std::span<uint8_t>(&b, 1));
    return !n && n.error().Is(ErrorKind::kEndOfStream);
  }
  // True when the server closes the connection, whatever it sent before (a shell's welcome).
  static bool ClosedByServerAfterOutput(Client& c) {
    uint8_t buf[4096];
    c.conn->SetReadDeadline(net::Clock::now() + 20s);
    for (;;) {
      auto n = c.conn->Read(buf);
      if (!n) return n.error().Is(ErrorKind::kEndOfStream);
    }
  }

  static inline testutil::LogCapture* log_ = nullptr;  // every log line, prefix and line feed included
  static inline std::string dir_;
  static inline std::shared_ptr<config::Settings> settings_;
  static inline audit::Logger* audit_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::vector<std::string> words_;
  static inline crypto::SecureBytes* c2s_ = nullptr;
  static inline crypto::SecureBytes* s2c_ = nullptr;
  static inline std::string username_;
};

TEST_F(ServerTest, NegotiationAcceptsRequestsAndFallsBackToTheSettings) {
  struct Case {
    std::optional<std::string> protocol, padding;  // nullopt: not sent (the server's read times out)
    std::string mode;
    int64_t accepted;
    std::string log;  // a log line the case must produce ("" for none)
  } cases[] = {
      {"PROTOCOL:PQ-HYBRID", "PADDING:100", "NURV/2.0-PQ-HYBRID", 112,
       "[NEGOTIATE] Padding size 100 rounded to 112 for encryption alignment\n"},
      {"PROTOCOL:PQ-ONLY", "PADDING:16", "NURV/2.0-PQ-ONLY", 16, "[NEGOTIATE] Using padding size: 16\n"},
      {" PROTOCOL:hybrid+pq-only ", "PADDING:LEGACY", "NURV/2.0-PQ-ONLY", 0,
       "[NEGOTIATE] Using LEGACY mode (no padding)\n"},
      {"PROTOCOL:hybrid", "PADDING:0", "NURV/2.0-PQ-HYBRID", 0, "[NEGOTIATE] Client requested HYBRID mode\n"},
      {"PROTOCOL:quantum", "PADDING:  +33px", kDefaultMode, 48,
       "[NEGOTIATE] Unknown mode quantum, using default\n"},
      {"HELLO", "PADDING:none", kDefaultMode, kDefaultPadding, "[NEGOTIATE] Using padding size: 512\n"},
      {"PROTOCOL:PQ-ONLY", "PADDING:00", "NURV/2.0-PQ-ONLY", 0, ""},
      {"PROTOCOL:PQ-ONLY", "PADDING:\n100", "NURV/2.0-PQ-ONLY", kDefaultPadding, ""},  // a line break ends it
      {"PROTOCOL:PQ-ONLY", "PADDING:-32", "NURV/2.0-PQ-ONLY", kDefaultPadding,
       "[NEGOTIATE] Refusing padding size -32 (padding size -32 out of range (16 to 65536, or 0 for legacy "
       "mode)); keeping 512\n"},
      {"PROTOCOL:PQ-ONLY", "PADDING:65537", "NURV/2.0-PQ-ONLY", kDefaultPadding,
       "[NEGOTIATE] Padding size 65537 rounded to 65552 for encryption alignment\n"},
      {"PROTOCOL:PQ-ONLY", "PADDING:9223372036854775807", "NURV/2.0-PQ-ONLY", kDefaultPadding,
       "rounded to 9223372036854775808 for encryption alignment\n"},
      {"PROTOCOL:PQ-ONLY", "PADDING:99999999999999999999", "NURV/2.0-PQ-ONLY", kDefaultPadding, ""},
      {std::nullopt, std::nullopt, kDefaultMode, kDefaultPadding, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = "127.0.20." + std::to_string(++n);
    SCOPED_TRACE(ip + " " + c.protocol.value_or("-") + " " + c.padding.value_or("-"));
    std::string answer;
    auto client = LogIn(*server_, ip, &answer);
    ASSERT_TRUE(client) << client.error().Message() << log_->Text();
    EXPECT_EQ(client->mode_line, std::string("SERVER_MODE:") + kDefaultMode);
    EXPECT_EQ(answer, "Authentication successful!\n");
    if (c.protocol) {
      ASSERT_TRUE(client->Send(*c.protocol));
    }
    if (c.padding) {
      ASSERT_TRUE(client->Send(*c.padding));
    }
    auto reply = client->Receive();
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, fmt::format("PROTOCOL_ACCEPTED:{}\nPADDING_ACCEPTED:{}\nREADY_FOR_SHELL\n", c.mode,
                                  c.accepted));
    EXPECT_TRUE(log_->WaitFor(fmt::format("📋 Negotiated: protocol={}, padding={}\n", c.mode, c.accepted), 20s));
    if (!c.log.empty()) {
      EXPECT_NE(log_->Text().find(c.log), std::string::npos) << c.log;
    }

    // The stream now uses the accepted framing, both ways: the shell runs a command typed through it.
    ASSERT_TRUE(client->session->SetPaddingSize(c.accepted));
    const std::string ping = "echo ping " + ip + "\r";
    ASSERT_TRUE(client->session->Write(AsBytes(ping)));
    const std::string answer_marker = "\x1b[2Kping " + ip + "\r\n";
    std::string received;
    uint8_t buf[4096];
    while (received.find(answer_marker) == std::string::npos) {
      auto got = client->session->Read(buf);
      ASSERT_TRUE(got) << got.error().Message();
      received.append(reinterpret_cast<char*>(buf), *got);
    }
    EXPECT_TRUE(received.starts_with("\x1b[2J\x1b[HAuthentication successful!\r\n"));
    client->conn->Close();
    ASSERT_TRUE(WaitForAudit("SESSION_END", ip));
    auto start = Audit("SESSION_START", ip);
    auto end = Audit("SESSION_END", ip);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(end[0].value("sessionID", ""), start[0].value("sessionID", "x"));
    EXPECT_EQ(end[0].value("bytes_in", ""), std::to_string(ping.size()));
    EXPECT_GE(std::stoull(end[0].value("bytes_out", "0")), received.size());
  }
}

// The server opens its catalogues at start, both written with the defaults when missing.
TEST_F(ServerTest, StartWritesTheDefaultCatalogues) {
  auto banners = file::Read(dir_ + "/banners.json");
  ASSERT_TRUE(banners) << banners.error().Message();
  EXPECT_EQ(*banners, json::Encode(config::banner::DefaultConfig()));
  auto help = file::Read(dir_ + "/help.json");
  ASSERT_TRUE(help) << help.error().Message();
  EXPECT_EQ(*help, json::Encode(config::help::DefaultConfig()));
}

TEST_F(ServerTest, SessionIdIsNanosecondsSinceTheEpochInLowerCaseHex) {
  auto before = std::chrono::system_clock::now();
  auto client = LogIn(*server_, "127.0.21.1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("PROTOCOL:PQ-HYBRID"));
  ASSERT_TRUE(client->Send("PADDING:64"));
  ASSERT_TRUE(client->Receive());
  ASSERT_TRUE(WaitForAudit("SESSION_START", "127.0.21.1"));
  auto after = std::chrono::system_clock::now();
  std::string id = Audit("SESSION_START", "127.0.21.1")[0].value("sessionID", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  long long value = std::stoll(id, nullptr, 16);
  EXPECT_GE(value, ns(before));
  EXPECT_LE(value, ns(after));
}

TEST_F(ServerTest, LoginRefusalsAreClosedSilentlyAndAudited) {
  // A name with surrounding white space (Unicode included) is the name.
  {
    auto c = Open(*server_, "127.0.22.1");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("\u00a0 " + username_ + "\t\r\n"));
    ASSERT_TRUE(c->Send("pw"));
    auto reply = c->Receive();
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, "Authentication successful!\n");
    ASSERT_TRUE(WaitForAudit("AUTH", "127.0.22.1"));
    EXPECT_EQ(Audit("AUTH", "127.0.22.1")[0].value("reason", ""), "success");
  }
  struct Case {
    std::string ip;
    std::vector<std::string> frames;  // sent after the mode line, then the client closes its side
    std::string username, reason, log;
  } cases[] = {
      {"127.0.22.2",
       {"someone.else:wrong-words.orvi", "pw"},
       "someone.else:wrong-words.orvi",
       "username_mismatch",
       "❌ Authentication failed for 127.0.22.2: username mismatch\n"},
      {"127.0.22.3",
       {username_ + "x", "pw"},
       username_ + "x",
       "username_mismatch",
       "[AUTH] Username mismatch: got " + username_ + "x, expected " + username_ + "\n"},
      {"127.0.22.4",
       {username_},
       username_,
       "password_read_failed",
       "❌ Authentication failed for 127.0.22.4: failed to read password: "},
      {"127.0.22.5",
       {},
       "unknown",
       "username_read_failed",
       "❌ Authentication failed for 127.0.22.5: failed to read username: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto client = Open(*server_, c.ip);
    ASSERT_TRUE(client);
    for (const auto& f : c.frames) ASSERT_TRUE(client->Send(f));
    if (c.frames.size() < 2) {
      ASSERT_TRUE(client->conn->CloseWrite());
    }
    EXPECT_TRUE(ClosedByServer(*client));  // no success message, nothing at all
    ASSERT_TRUE(WaitForAudit("AUTH", c.ip));
    auto auth = Audit("AUTH", c.ip);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].value("success", ""), "false");
    EXPECT_EQ(auth[0].value("username", ""), c.username);
    EXPECT_EQ(auth[0].value("reason", ""), c.reason);
    EXPECT_TRUE(log_->WaitFor(c.log, 20s)) << log_->Text();
    EXPECT_TRUE(Audit("SESSION_START", c.ip).empty());
  }
  EXPECT_EQ(log_->Text().find("[AUTH] Sending authentication success to 127.0.22.2"), std::string::npos);

  // An address that never knocked gets nothing at all.
  auto stranger = net::DialFrom("127.0.22.9", "127.0.0.1", PortOf(server_->SSHAddr()));
  ASSERT_TRUE(stranger);
  uint8_t b;
  (*stranger)->SetReadDeadline(net::Clock::now() + 20s);
  auto n = (*stranger)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
  EXPECT_TRUE(log_->WaitFor("❌ No user data found for 127.0.22.9 - knock may have expired\n", 20s));
}

// A second server on the same state (it reloads from the shares) that is stopped while two sessions of
// one address are live, after connections that ended on every early way out: the stop closes both
// sessions and finds every counted task finished well before its deadline.
TEST_F(ServerTest, ShutdownClosesEverySessionAndWaitsForEveryTask) {
  auto srv = New(Options());
  ASSERT_TRUE(srv) << srv.error().Message();
  Server& s = **srv;
  EXPECT_EQ(s.Mnemonic(), server_->Mnemonic());

  const std::string ip = "127.0.23.1";
  auto first = LogIn(s, ip);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send("PROTOCOL:PQ-ONLY"));
  ASSERT_TRUE(first->Send("PADDING:32"));
  ASSERT_TRUE(first->Receive());
  auto second = LogIn(s, ip);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send("PROTOCOL:PQ-ONLY"));
  ASSERT_TRUE(second->Send("PADDING:32"));
  ASSERT_TRUE(second->Receive());
  // The first session ends; its handler leaves the registry, which also drops the second's entry.
  first->conn->Close();
  ASSERT_TRUE(WaitForAudit("SESSION_END", ip));

  // Early ways out: no knock record, and a client that hangs up before its username.
  {
    auto stranger = Open(s, "127.0.23.2", 0);
    EXPECT_FALSE(stranger);
    auto quitter = Open(s, "127.0.23.3");
    ASSERT_TRUE(quitter);
    quitter->conn->Close();
    ASSERT_TRUE(WaitForAudit("AUTH", "127.0.23.3"));
  }

  // And one that is still to send its username when the stop comes.
  auto idle = Open(s, "127.0.23.4");
  ASSERT_TRUE(idle);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Shutdown(started + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::string log = log_->Text();
  EXPECT_NE(log.find("✅ All server tasks finished\n"), std::string::npos);
  EXPECT_EQ(log.find("⚠️  Shutdown timeout reached"), std::string::npos);
  EXPECT_TRUE(ClosedByServerAfterOutput(*second));
  EXPECT_TRUE(ClosedByServer(*idle));
  ASSERT_TRUE(WaitForAudit("SESSION_END", ip, 2));
  ASSERT_TRUE(WaitForAudit("AUTH", "127.0.23.4"));
  EXPECT_EQ(Audit("AUTH", "127.0.23.4")[0].value("reason", ""), "username_read_failed");
  srv->reset();
}

// A connection that never sends its username is closed at the handshake deadline, not held for ever.
TEST_F(ServerTest, IdlePreLoginConnectionIsClosedAtTheHandshakeDeadline) {
  auto idle = Open(*server_, "127.0.24.1");
  ASSERT_TRUE(idle);
  auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(*idle));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 10s);
  ASSERT_TRUE(WaitForAudit("AUTH", "127.0.24.1"));
  EXPECT_EQ(Audit("AUTH", "127.0.24.1")[0].value("reason", ""), "username_read_failed");
}

// A client that stops reading while its shell keeps writing loses the session at the write deadline.
TEST_F(ServerTest, ClientThatStopsReadingEndsItsSession) {
  const std::string ip = "127.0.24.2";
  auto c = LogIn(*server_, ip);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("PROTOCOL:PQ-ONLY"));
  ASSERT_TRUE(c->Send("PADDING:LEGACY"));
  ASSERT_TRUE(c->Receive());
  // The echo shell sends everything back; nothing is read here, so its writes fill the socket.
  c->conn->SetWriteDeadline(net::Clock::now() + 5s);
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 256; ++i) {
    if (!c->session->Write(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()))) break;
  }
  ASSERT_TRUE(WaitForAudit("SESSION_END", ip));
}

// Client text reaches the log escaped and capped: no terminal control, no forged line.
TEST_F(ServerTest, ClientTextIsEscapedAndCappedInTheLog) {
  auto c = Open(*server_, "127.0.24.3");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("evil\x1b]0;owned\x07\r\n2026/12/21 00:00:00 ✅ User root authenticated" +
                      std::string(4096, 'A')));
  ASSERT_TRUE(c->Send("pw"));
  ASSERT_TRUE(log_->WaitFor("[AUTH] Received username: evil\\e]0;owned\\x07\\r\\n2026/12/21", 20s));
  EXPECT_TRUE(log_->WaitFor("AAAA...[truncated, 4159 bytes]", 20s));
  EXPECT_EQ(log_->Text().find("\x1b]0;owned"), std::string::npos);
}

}  // namespace
}  // namespace nurv::server
