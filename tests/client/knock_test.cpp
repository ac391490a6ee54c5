#include "client/knock.h"

#include <gtest/gtest.h>

#include <latch>

#include "fakes.h"
#include "net/addr.h"

namespace nurv::client {
namespace {

using testing::FakeServer;
using testing::KnockFake;
using testing::VectorCredentials;

Endpoint At(uint16_t port, std::string source = "") {
  Endpoint e;
  e.host = "127.0.0.1";
  e.port = port;
  e.source = std::move(source);
  return e;
}

std::string ExpectedLines(const Credentials& c, const std::string& shell) {
  std::string s = "USER:" + c.username + "\nUSER-INDEX:7\n";
  if (!shell.empty()) s += "SHELL:" + shell + "\n";
  for (const auto& p : c.knock_proofs) s += p + "\n";
  return s;
}

TEST(KnockTest, SendsTheLinesHalfClosesAndReadsTheVerdict) {
  auto creds = VectorCredentials();
  for (std::string shell : {"bash", ""}) {
    KnockFake fake;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    auto verdict = Knock(At(server.port()), MakeKnockRequest(creds, shell));
    ASSERT_TRUE(verdict) << verdict.error().Message();
    EXPECT_EQ(*verdict, KnockVerdict::kAuthorized);
    std::lock_guard lock(fake.mu);
    EXPECT_TRUE(fake.saw_end) << "the client must half-close so that the server sees the end";
    EXPECT_EQ(fake.received, ExpectedLines(creds, shell));
  }
}

TEST(KnockTest, Verdicts) {
  auto request = MakeKnockRequest(VectorCredentials(), "bash");
  struct Case {
    std::string reply;
    bool ok;
    KnockVerdict verdict;
  };
  const Case cases[] = {
      {"Authorization failed\n", true, KnockVerdict::kRefused},
      {"Authorization successful", true, KnockVerdict::kAuthorized},  // closed without a line feed
      {"Authorization successful\r\n", true, KnockVerdict::kAuthorized},
      {"", false, {}},  // closed without a reply
      {"Welcome\n", false, {}},
  };
  for (const auto& c : cases) {
    KnockFake fake;
    fake.reply = c.reply;
    FakeServer server([&](net::Conn& conn) { fake.Handle(conn); });
    auto verdict = Knock(At(server.port()), request);
    ASSERT_EQ(verdict.has_value(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(*verdict, c.verdict) << c.reply;
    }
  }
}

TEST(KnockTest, ReadsAnEarlyRefusal) {
  // A server that refuses a header answers and closes before reading the rest.
  FakeServer server([](net::Conn& c) { (void)c.WriteAll("Authorization failed\n"); });
  auto verdict = Knock(At(server.port()), MakeKnockRequest(VectorCredentials(), ""));
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_EQ(*verdict, KnockVerdict::kRefused);
}

TEST(KnockTest, SilentServerTimesOut) {
  std::latch release(1);
  FakeServer server([&](net::Conn&) { release.wait(); });  // holds the connection without a reply
  auto verdict =
      Knock(At(server.port()), MakeKnockRequest(VectorCredentials(), ""), std::chrono::milliseconds(100));
  release.count_down();
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(net::IsTimeoutError(verdict.error())) << verdict.error().Message();
}

TEST(KnockTest, BindsTheSourceAddress) {
  KnockFake fake;
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  auto verdict = Knock(At(server.port(), "127.0.0.9"), MakeKnockRequest(VectorCredentials(), ""));
  ASSERT_TRUE(verdict) << verdict.error().Message();
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(net::ExtractClientIP(fake.remote_host), "127.0.0.9");
  EXPECT_FALSE(Knock(At(server.port(), "not-an-address"), MakeKnockRequest(VectorCredentials(), "")));
}

TEST(KnockTest, RefusesFieldsThatWouldBreakTheLineFormat) {
  auto creds = VectorCredentials();
  struct Case {
    const char* name;
    std::function<void(KnockRequest&)> change;
  };
  const Case cases[] = {
      {"line break in shell", [](KnockRequest& r) { r.shell = "bash\nUSER:root"; }},
      {"carriage return in username", [](KnockRequest& r) { r.username += "\r"; }},
      {"empty username", [](KnockRequest& r) { r.username.clear(); }},
      {"user index 0", [](KnockRequest& r) { r.user_index = 0; }},
      {"header as proof", [](KnockRequest& r) { r.proofs[0] = "SHELL:bash"; }},
      {"blank proof", [](KnockRequest& r) { r.proofs[0] = " "; }},
  };
  for (const auto& c : cases) {
    auto r = MakeKnockRequest(creds, "bash");
    c.change(r);
    EXPECT_FALSE(FormatKnock(r)) << c.name;
  }
}

}  // namespace
}  // namespace nurv::client
