// Connections that have not logged in, bounded per address on both ports: beyond the bound the server
// closes them at once, other addresses are served as before, and a slot given back can be taken again.
#include <gtest/gtest.h>

#include "client/credentials.h"
#include "client/handshake.h"
#include "client/knock.h"
#include "e2e/shell_session.h"
#include "net/dial_from.h"

namespace nurv::e2e {
namespace {

void FourPerAddress(config::Settings& s) { s.rate_limiting.max_preauth_connections_per_address = 4; }

TEST(PreauthE2E, ConnectionsBeforeLoginAreBoundedPerAddress) {
  ShellServer server(5470, FourPerAddress);
  ASSERT_TRUE(server.ok()) << server.problem();
  EXPECT_NE(server.server().Err().find("📂 Descriptor limit: "), std::string::npos) << server.server().Err();
  const auto creds = client::LoadCredentialsFile(server.creds_path()).value();
  auto knock = [&](const std::string& source) {
    client::Endpoint at{"127.0.0.1", static_cast<uint16_t>(server.ports().knock), source};
    auto verdict = client::Knock(at, client::MakeKnockRequest(creds, "bash").value());
    return verdict && *verdict == client::KnockVerdict::kAuthorized;
  };
  auto dial = [&](const std::string& source, int port) {
    auto c = net::DialFrom(source, "127.0.0.1", static_cast<uint16_t>(port));
    EXPECT_TRUE(c) << source;
    return c ? std::move(*c) : nullptr;
  };
  // Whether the server closed the connection without a byte (a served one gets the mode line, or waits
  // for the rest of a knock far longer than the half second allowed here).
  auto shed = [](net::Conn& c) {
    c.SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
    uint8_t b[64];
    auto n = c.Read(b);
    return !n && !n.error().Is(ErrorKind::kTimeout);
  };

  ASSERT_TRUE(knock("127.0.78.1"));  // so that its shell-port connections are served
  // Four connections the server serves: one on the shell port, waiting for key agreement after its
  // mode line, and three idle knocks. (Each is tried until it is served: the knock's own connection
  // may still hold its slot for a moment after its answer.)
  std::vector<std::unique_ptr<net::Conn>> held;
  ASSERT_TRUE(PollUntil(
      [&] {
        auto c = dial("127.0.78.1", server.ports().ssh);
        if (!c) return false;
        c->SetReadDeadline(net::Clock::now() + 2s);
        uint8_t b[64];
        auto n = c->Read(b);
        if (!n || !std::string_view(reinterpret_cast<char*>(b), *n).starts_with("SERVER_MODE:")) return false;
        held.push_back(std::move(c));
        return true;
      },
      10s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PollUntil(
        [&] {
          auto c = dial("127.0.78.1", server.ports().knock);
          if (!c || shed(*c)) return false;
          held.push_back(std::move(c));
          return true;
        },
        10s));
  }
  for (int port : {server.ports().knock, server.ports().ssh}) {
    auto over = dial("127.0.78.1", port);
    ASSERT_TRUE(over);
    EXPECT_TRUE(shed(*over)) << port << server.server().Err();
  }
  EXPECT_TRUE(server.server().WaitForErr(
      "over their bound of 4 connections before login (the last from 127.0.78.1)", 10s))
      << server.server().Err();
  // Another address is not held back.
  EXPECT_TRUE(knock("127.0.78.2"));
  // One given back: the address may open one more.
  held[1]->Close();
  EXPECT_TRUE(PollUntil(
      [&] {
        auto next = dial("127.0.78.1", server.ports().knock);
        return next && !shed(*next);
      },
      10s));
}

TEST(PreauthE2E, ALoggedInSessionNoLongerCountsAgainstItsAddress) {
  ShellServer server(5471, [](config::Settings& s) { s.rate_limiting.max_preauth_connections_per_address = 1; });
  ASSERT_TRUE(server.ok()) << server.problem();
  const auto creds = client::LoadCredentialsFile(server.creds_path()).value();
  // With a bound of one, the address could not even knock again while its first connection counted.
  auto log_in = [&]() -> std::unique_ptr<net::Conn> {
    client::Endpoint at{"127.0.0.1", static_cast<uint16_t>(server.ports().knock), "127.0.79.1"};
    auto verdict = client::Knock(at, client::MakeKnockRequest(creds, "bash").value());
    if (!verdict || *verdict != client::KnockVerdict::kAuthorized) return nullptr;
    auto conn = net::DialFrom("127.0.79.1", "127.0.0.1", static_cast<uint16_t>(server.ports().ssh));
    if (!conn) return nullptr;
    auto session = client::OpenClientSession(**conn, creds);
    if (!session) return nullptr;
    client::HandshakeOptions hs;
    hs.username = creds.username;
    hs.key_agreement = &creds;
    hs.session = channel::SessionRequest{};
    if (!client::RunHandshake(**conn, **session, hs)) return nullptr;
    return std::move(*conn);
  };
  // A knock's own connection may hold its slot for a moment after its answer, and so shed the shell-port
  // connection that follows it at once: each login is tried until it gets through.
  std::unique_ptr<net::Conn> first, second;
  ASSERT_TRUE(PollUntil([&] { return (first = log_in()) != nullptr; }, 10s)) << server.server().Err();
  EXPECT_TRUE(PollUntil([&] { return (second = log_in()) != nullptr; }, 10s)) << server.server().Err();
}

}  // namespace
}  // namespace nurv::e2e
