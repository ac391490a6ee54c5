// Per-connection keys and fresh knocks through the real server: the programs where a user would see
// them (nurv by default and with -compat, -require-key-agreement), and a hand-driven client for what
// only the wire shows (first frames, replayed byte streams, malformed hellos).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "channel/encrypted_session.h"
#include "channel/key_agreement.h"
#include "client/credentials.h"
#include "client/knock.h"
#include "crypto/dilithium5.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "e2e/shell_session.h"
#include "net/dial_from.h"
#include "net/listener.h"

namespace nurv::e2e {
namespace {

constexpr const char* kSessionInput = "echo hello-$((6*7))\nexit\n";

class KexE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ShellServer(5420);
    strict_ = new ShellServer(5421, nullptr, {"-require-key-agreement"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete strict_;
    server_ = strict_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->problem();
    ASSERT_TRUE(strict_->ok()) << strict_->problem();
  }

  static client::Credentials Creds(const ShellServer& s) {
    return client::LoadCredentialsFile(s.creds_path()).value();
  }

  static bool Knock(const ShellServer& s, const std::string& source, const client::KnockRequest& request) {
    client::Endpoint at{"127.0.0.1", static_cast<uint16_t>(s.ports().knock), source};
    auto verdict = client::Knock(at, request);
    return verdict && *verdict == client::KnockVerdict::kAuthorized;
  }
  static bool KnockFresh(const ShellServer& s, const std::string& source) {
    return Knock(s, source, client::MakeKnockRequest(Creds(s), "bash").value());
  }

  static std::unique_ptr<net::Conn> Dial(const ShellServer& s, const std::string& source) {
    auto conn = net::DialFrom(source, "127.0.0.1", static_cast<uint16_t>(s.ports().ssh));
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    (*conn)->SetReadDeadline(net::Clock::now() + 20s);
    return std::move(*conn);
  }
  static std::string ReadLine(net::Conn& conn) {
    std::string line;
    uint8_t c = 0;
    while (conn.ReadFull(std::span(&c, 1)) && c != '\n') line.push_back(static_cast<char>(c));
    return line + "\n";
  }
  // Everything the server still sends, up to its end of stream.
  static Bytes ReadToEnd(net::Conn& conn) {
    Bytes all;
    uint8_t buf[4096];
    while (auto n = conn.Read(buf)) all.insert(all.end(), buf, buf + *n);
    return all;
  }
  static Bytes ReadFrame(net::Conn& conn) {
    Bytes frame(4);
    if (!conn.ReadFull(frame)) return {};
    const uint32_t length =
        uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
    if (length > channel::EncryptedSession::kMaxFrameLength) return {};
    frame.resize(4 + length);
    if (!conn.ReadFull(std::span(frame).subspan(4))) return {};
    return frame;
  }

  // One hand-driven connection with key agreement: the bytes the client sent and the server's first frame.
  struct Recorded {
    Bytes client_bytes;
    Bytes first_frame;
    std::string first_text;
  };
  static Recorded AgreeAndLogIn(const ShellServer& s, const std::string& source) {
    Recorded r;
    const client::Credentials creds = Creds(s);
    auto conn = Dial(s, source);
    if (!conn) return r;
    const std::string mode_line = ReadLine(*conn);
    auto kex = channel::StartClientKeyAgreement().value();
    r.client_bytes = kex.client_hello;
    Bytes server_hello(channel::kHelloBytes);
    if (!conn->WriteAll(kex.client_hello) || !conn->ReadFull(server_hello)) return r;
    auto keys = channel::FinishClientKeyAgreement(kex, mode_line, server_hello, creds.client_to_server_key,
                                                  creds.server_to_client_key)
                    .value();
    auto session =
        channel::EncryptedSession::NewWithKeys(*conn, keys.server_to_client, keys.client_to_server, 0, "")
            .value();
    for (std::string_view m : {std::string_view(creds.username), std::string_view(" "),
                               std::string_view("PROTOCOL:PQ-HYBRID"), std::string_view("PADDING:LEGACY")}) {
      const Bytes frame = session->Encrypt(AsBytes(m)).value();
      r.client_bytes.insert(r.client_bytes.end(), frame.begin(), frame.end());
    }
    if (!conn->WriteAll(std::span(r.client_bytes).subspan(channel::kHelloBytes))) return r;
    r.first_frame = ReadFrame(*conn);
    if (r.first_frame.size() > 4) {
      if (auto text = session->Decrypt(std::span(r.first_frame).subspan(4)))
        r.first_text = std::string(AsText(*text));
    }
    conn->Close();
    return r;
  }

  static bool HasAudit(const ShellServer& s, const std::string& type, const std::string& ip,
                       const std::string& field, const std::string& value) {
    return s.WaitForAudit(type, ip, [&](const json::Doc& f) { return f.value(field, "") == value; })
        .has_value();
  }

  static ShellServer* server_;
  static ShellServer* strict_;
};

ShellServer* KexE2E::server_ = nullptr;
ShellServer* KexE2E::strict_ = nullptr;

TEST_F(KexE2E, EverySessionHasItsOwnKeysAndARecordedStreamDoesNotReplay) {
  const std::string ip = "127.0.21.1";
  ASSERT_TRUE(KnockFresh(*server_, ip));
  const Recorded a = AgreeAndLogIn(*server_, ip);
  const Recorded b = AgreeAndLogIn(*server_, ip);
  // The same plaintext, under keys of each connection's own.
  EXPECT_EQ(a.first_text, "Authentication successful!\n");
  EXPECT_EQ(b.first_text, "Authentication successful!\n");
  ASSERT_FALSE(a.first_frame.empty());
  EXPECT_NE(a.first_frame, b.first_frame);

  // A new fresh knock, then the first session's client bytes again on a new connection: the server
  // answers the (replayed) ClientHello with a hello of its own, and its keys do not open the replayed
  // username frame.
  ASSERT_TRUE(KnockFresh(*server_, ip));
  auto conn = Dial(*server_, ip);
  ASSERT_TRUE(conn);
  ReadLine(*conn);
  ASSERT_TRUE(conn->WriteAll(a.client_bytes));
  const Bytes reply = ReadToEnd(*conn);
  // At most the ServerHello, and not one frame after it (the server closes with our frames unread, so
  // the reset may cut even its hello short).
  EXPECT_LE(reply.size(), channel::kHelloBytes);
  EXPECT_TRUE(HasAudit(*server_, "AUTH", ip, "reason", "username_read_failed"));
  EXPECT_TRUE(
      server_->server().WaitForErr("❌ Authentication failed for " + ip + ": failed to read username"));
}

TEST_F(KexE2E, NurvAgreesKeysByDefaultAndReconnectsAtOnce) {
  const std::string ip = "127.0.21.3";
  for (int run = 0; run < 2; ++run) {  // the second right after the first, from the same address
    NurvRun r = server_->RunNurv(ip, kSessionInput);
    EXPECT_EQ(r.status, 0) << run << ": " << r.err;
    EXPECT_NE(r.out.find("hello-42"), std::string::npos) << run;
  }
  // The credential file nurv-keys wrote pins the server's keys, so the agreement is the signed one.
  EXPECT_TRUE(Creds(*server_).PinsServerKeys());
  EXPECT_TRUE(HasAudit(*server_, "SESSION_START", ip, "key_agreement", "x25519-mlkem1024-signed"));
  EXPECT_TRUE(server_->server().WaitForErr("🔑 Key agreement with " + ip + ": x25519-mlkem1024-signed"));
  EXPECT_EQ(server_->server().Err().find("Static-key session from " + ip), std::string::npos);
}

// A credential file of an earlier version (without the server's keys): nurv warns, agrees unsigned keys,
// and the server serves it as before.
TEST_F(KexE2E, FileOfAnEarlierVersionAgreesUnsignedKeysWithAWarning) {
  const std::string ip = "127.0.21.10";
  auto doc = json::Parse(ReadAll(server_->creds_path())).value();
  doc.erase("server_ed25519_public");
  doc.erase("server_dilithium5_public");
  const std::string old_file = server_->dir() / "creds-old.json";
  ASSERT_TRUE(file::Write(old_file, doc.dump(2), 0600));
  NurvRun r = server_->RunNurv(ip, kSessionInput, {"-shell", "bash"}, old_file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello-42"), std::string::npos);
  EXPECT_NE(r.err.find("holds no server keys"), std::string::npos) << r.err;
  EXPECT_TRUE(HasAudit(*server_, "SESSION_START", ip, "key_agreement", "x25519-mlkem1024"));
}

// A server that holds a user's credential file and nothing else: it answers the knock, speaks the
// protocol with the user's static keys and signs with keys of its own. The real nurv refuses it at the
// ServerHello and sends it nothing more: no username, no password, no command.
TEST_F(KexE2E, FakeServerHoldingOnlyTheCredentialFileIsRefusedByNurv) {
  const client::Credentials creds = Creds(*server_);
  const auto impostor_ed25519 = crypto::Ed25519FromSeed(crypto::RandomBytes(32).value()).value();
  const auto impostor_dilithium5 = crypto::GenerateDilithium5(std::array<uint8_t, 32>{42});
  auto knock = net::Listener::Listen("127.0.0.1", 0).value();
  auto shell = net::Listener::Listen("127.0.0.1", 0).value();
  std::atomic<bool> answered_hello{false};
  std::string after_hello;
  std::jthread fake([&] {
    if (auto c = knock->Accept()) {
      (*c)->SetReadDeadline(net::Clock::now() + 10s);
      (void)ReadToEnd(**c);
      (void)(*c)->WriteAll(std::string_view("Authorization successful\n"));
      (*c)->Close();
    }
    auto c = shell->Accept();
    if (!c) return;
    net::Conn& conn = **c;
    conn.SetReadDeadline(net::Clock::now() + 20s);
    const std::string mode_line = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";
    Bytes hello(channel::kHelloBytes);
    if (!conn.WriteAll(mode_line) || !conn.ReadFull(hello)) return;
    auto reply = channel::RespondToClientHello(
        mode_line, hello, creds.client_to_server_key, creds.server_to_client_key,
        [&](std::span<const uint8_t> m) {
          return channel::SignServerMessage(impostor_ed25519.private_key.span(), impostor_dilithium5.private_key, m);
        });
    if (!reply || !conn.WriteAll(reply->server_hello)) return;
    answered_hello = true;
    const Bytes rest = ReadToEnd(conn);
    after_hello.assign(rest.begin(), rest.end());
  });
  std::vector<std::string> args = {BinPath("nurv"), "-creds", server_->creds_path(), "-knock-port",
                                   std::to_string(knock->Port()), "-port", std::to_string(shell->Port()),
                                   "-password", "hunter2-secret", "127.0.0.1", "cat", "/etc/shadow"};
  Process nurv(args, server_->dir().path(), server_->dir() / "impostor.out", server_->dir() / "impostor.err");
  EXPECT_EQ(nurv.Wait(std::chrono::seconds(30)), 255);
  knock->Close();  // a fake still waiting for a connection gives up
  shell->Close();
  fake.join();
  EXPECT_TRUE(answered_hello.load());
  EXPECT_EQ(after_hello.size(), 0u) << "nurv sent " << after_hello.size() << " bytes after ClientHello";
  EXPECT_EQ(nurv.Out(), "");
  EXPECT_NE(nurv.Err().find("REFUSED: the server at 127.0.0.1 port " + std::to_string(shell->Port()) +
                            " did not prove that it holds the server key of the credential file " +
                            server_->creds_path()),
            std::string::npos)
      << nurv.Err();
}

TEST_F(KexE2E, BaseProtocolClientIsServedWithAWarningUnlessKeyAgreementIsRequired) {
  const std::string ip = "127.0.21.2";
  NurvRun r = server_->RunNurv(ip, kSessionInput, {"-shell", "bash", "-compat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello-42"), std::string::npos);
  EXPECT_NE(r.err.find("every session of this user shares one key stream"), std::string::npos) << r.err;
  EXPECT_TRUE(server_->server().WaitForErr("⚠️  Static-key session from " + ip + " (no key agreement)"));
  EXPECT_TRUE(HasAudit(*server_, "SESSION_START", ip, "key_agreement", "static"));

  // The strict server refuses -compat's static knock already...
  const std::string refused = "127.0.21.4";
  r = strict_->RunNurv(refused, kSessionInput, {"-shell", "bash", "-compat"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("hello-42"), std::string::npos);
  EXPECT_NE(r.err.find("knock refused"), std::string::npos) << r.err;
  EXPECT_TRUE(HasAudit(*strict_, "KNOCK", refused, "reason", "fresh_knock_required"));
  EXPECT_FALSE(strict_->WaitForAudit("SESSION_START", refused, nullptr, 0ms));
  // ...and, after a fresh knock, a static-key session: its first four bytes are a frame length.
  const std::string static_keys = "127.0.21.10";
  ASSERT_TRUE(KnockFresh(*strict_, static_keys));
  if (auto conn = Dial(*strict_, static_keys)) {
    ReadLine(*conn);
    const uint8_t length[4] = {0, 0, 0, 40};
    ASSERT_TRUE(conn->WriteAll(length));
    EXPECT_TRUE(ReadToEnd(*conn).empty());
  }
  EXPECT_TRUE(HasAudit(*strict_, "AUTH", static_keys, "reason", "key_agreement_required"));
  EXPECT_FALSE(strict_->WaitForAudit("SESSION_START", static_keys, nullptr, 0ms));
  // The same server serves a client that agrees keys.
  r = strict_->RunNurv("127.0.21.5", kSessionInput);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello-42"), std::string::npos);
}

TEST_F(KexE2E, ReplayedAndStaleFreshKnocksFailWithTheirReasons) {
  const client::Credentials creds = Creds(*server_);
  // The test servers' knock window is one second, and the replayed knock must reach the server inside
  // it: the server derives a user's knock words on that user's first knock, which can take longer than
  // that on a slow (emulated or loaded) machine, so a first knock does it before the clock is read.
  ASSERT_TRUE(KnockFresh(*server_, "127.0.21.9"));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string nonce = HexEncode(crypto::RandomBytes(16).value());
  const auto request = client::MakeFreshKnockRequest(creds, "bash", nonce, std::to_string(now));
  EXPECT_TRUE(Knock(*server_, "127.0.21.6", request));
  EXPECT_FALSE(Knock(*server_, "127.0.21.7", request));  // seen on the wire, sent from elsewhere
  EXPECT_TRUE(HasAudit(*server_, "KNOCK", "127.0.21.7", "reason", "replay_attack"));
  const auto stale = client::MakeFreshKnockRequest(creds, "bash", HexEncode(crypto::RandomBytes(16).value()),
                                                   std::to_string(now - 1000));
  EXPECT_FALSE(Knock(*server_, "127.0.21.8", stale));
  EXPECT_TRUE(HasAudit(*server_, "KNOCK", "127.0.21.8", "reason", "stale_knock"));
}

TEST_F(KexE2E, MalformedClientHellosEndTheConnectionWithoutAReply) {
  auto kex = channel::StartClientKeyAgreement().value();
  const Bytes good = kex.client_hello;
  Bytes bad_ek = good;  // the first coefficient 4095, not below q
  bad_ek[36] = 0xff;
  bad_ek[37] |= 0x0f;
  Bytes low_order = good;
  std::fill_n(low_order.begin() + 4, 32, uint8_t{0});
  Bytes garbage = crypto::RandomBytes(channel::kHelloBytes).value();
  garbage[0] = 0xa5;  // neither "KEX1" nor a frame length
  Bytes signed_bad_ek = channel::StartClientKeyAgreement(channel::KeyAgreementVersion::kSigned)->client_hello;
  signed_bad_ek[36] = 0xff;
  signed_bad_ek[37] |= 0x0f;
  const Bytes signed_good = channel::StartClientKeyAgreement(channel::KeyAgreementVersion::kSigned)->client_hello;
  struct Case {
    std::string ip;
    Bytes bytes;
    bool half_close;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"127.0.22.1", Bytes(good.begin(), good.begin() + 600), true, "key_agreement_failed"},
      {"127.0.22.2", bad_ek, false, "key_agreement_failed"},
      {"127.0.22.3", low_order, false, "key_agreement_failed"},
      {"127.0.22.4", garbage, false, "username_read_failed"},
      {"127.0.22.5", Bytes(good.begin(), good.begin() + 10), false, "key_agreement_failed"},  // then silence
      {"127.0.22.6", signed_bad_ek, false, "key_agreement_failed"},
      {"127.0.22.7", Bytes(signed_good.begin(), signed_good.begin() + 900), true, "key_agreement_failed"},
  };
  std::vector<std::jthread> runs;
  std::vector<Bytes> replies(cases.size());
  std::vector<std::chrono::milliseconds> took(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(KnockFresh(*server_, cases[i].ip)) << cases[i].ip;
    runs.emplace_back([&, i] {
      const Case& c = cases[i];
      auto start = std::chrono::steady_clock::now();
      auto conn = Dial(*server_, c.ip);
      if (!conn) return;
      ReadLine(*conn);
      (void)conn->WriteAll(c.bytes);
      if (c.half_close) (void)conn->CloseWrite();
      replies[i] = ReadToEnd(*conn);
      took[i] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  runs.clear();  // joins
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ip);
    EXPECT_TRUE(replies[i].empty());
    EXPECT_TRUE(HasAudit(*server_, "AUTH", cases[i].ip, "reason", cases[i].reason));
  }
  // The slow hello is cut off at ten seconds from acceptance, not held open.
  EXPECT_GE(took[4], 9s);
  EXPECT_LT(took[4], 15s);
  EXPECT_TRUE(server_->server().WaitForErr(
      "❌ Key agreement failed for 127.0.22.2: ML-KEM-1024 encapsulation key is malformed"));
  EXPECT_TRUE(server_->server().WaitForErr("❌ Key agreement failed for 127.0.22.3: X25519"));
  // The server goes on serving.
  NurvRun r = server_->RunNurv("127.0.22.9", kSessionInput);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace nurv::e2e

namespace nurv::e2e {
namespace {

// A credential file holds no secret of the server or of another user: user 8's file, with user 7's name
// and index put in, does not pass as user 7, and a knock of user 7 copied off the wire serves no other
// shell or user index.
TEST_F(KexE2E, OneUsersFileCannotKnockAsAnotherNorACopyBeRewritten) {
  const std::string b_path = server_->dir() / "creds-8.json";
  Process keys({BinPath("nurv-keys"), "-config-dir", server_->dir() / "state", "-index", "5420", "-user", "8",
                "-out", b_path},
               server_->dir().path(), server_->dir() / "keys8.out", server_->dir() / "keys8.err");
  ASSERT_EQ(keys.Wait(), 0) << keys.Err();
  const client::Credentials a = Creds(*server_);
  client::Credentials b = client::LoadCredentialsFile(b_path).value();
  ASSERT_TRUE(a.CanKnockFresh() && b.CanKnockFresh());
  EXPECT_NE(a.knock_keys, b.knock_keys);
  for (const std::string& path : {server_->creds_path(), b_path}) {
    const std::string text = ReadAll(path);
    EXPECT_EQ(text.find("knock_pepper"), std::string::npos) << path;
    EXPECT_EQ(text.find("knock_words"), std::string::npos) << path;
  }
  EXPECT_TRUE(Knock(*server_, "127.0.21.20", client::MakeKnockRequest(b, "bash").value()));

  b.username = a.username;
  b.user_index = a.user_index;
  struct Case {
    const char* name;
    client::KnockRequest request;
  };
  Case cases[] = {
      {"user 8's keys as user 7", client::MakeKnockRequest(b, "bash").value()},
      {"shell rewritten", client::MakeKnockRequest(a, "wuzo").value()},
      {"user index rewritten", client::MakeKnockRequest(a, "bash").value()},
  };
  cases[1].request.shell = "bash";
  cases[2].request.user_index = 8;
  int host = 21;
  for (const Case& c : cases) {
    const std::string ip = "127.0.21." + std::to_string(++host);
    EXPECT_FALSE(Knock(*server_, ip, c.request)) << c.name;
    EXPECT_TRUE(HasAudit(*server_, "KNOCK", ip, "reason", "invalid_sequence")) << c.name;
  }
  // The refused copies claimed nothing: the genuine knock with the same nonce still passes.
  cases[1].request.shell = "wuzo";
  EXPECT_TRUE(Knock(*server_, "127.0.21.30", cases[1].request));
}

}  // namespace
}  // namespace nurv::e2e
