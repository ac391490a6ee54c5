/*
 * Knocks on a loopback server and checks the lines sent and the verdict drawn from the reply.
 * MakeKnockRequest turns credentials into a request, Knock sends it, and FormatKnock yields the
 * text alone, so field rules and fresh proofs are tested without a connection. KnockFake records
 * what arrived; tests take its mutex before reading the record.
 */
#include "client/knock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>

#include "fakes.h"
#include "net/addr.h"
#include "net/error_rules.h"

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

// Builds the text of a static knock: user, index, an optional shell line, then the proofs, each
// ended by a line feed. The index is fixed at 7, so this only suits credentials of that user.
std::string ExpectedLines(const Credentials& c, const std::string& shell) {
  std::string s = "USER:" + c.username + "\nUSER-INDEX:7\n";
  if (!shell.empty()) s += "SHELL:" + shell + "\n";
  for (const auto& p : c.knock_proofs) s += p + "\n";
  return s;
}

TEST(KnockTest, SendsTheLinesHalfClosesAndReadsTheVerdict) {
  auto creds = VectorCredentials();
  for (std::string shell : {"bash", ""}) {
    // The fake must be declared before the server, whose handler refers to it: locals are
    // destroyed in reverse order, so the server goes first.
    KnockFake fake;
    FakeServer server([&](net::Conn& c) { fake.Handle(c); });
    auto verdict = Knock(At(server.port()), MakeKnockRequest(creds, shell).value());
    ASSERT_TRUE(verdict) << verdict.error().Message();
    EXPECT_EQ(*verdict, KnockVerdict::kAuthorized);
    std::lock_guard lock(fake.mu);
    EXPECT_TRUE(fake.saw_end) << "the client must half-close so that the server sees the end";
    EXPECT_EQ(fake.received, ExpectedLines(creds, shell));
  }
}

TEST(KnockTest, Verdicts) {
  auto request = MakeKnockRequest(VectorCredentials(), "bash").value();
  struct Case {
    std::string reply;
    // Tells whether Knock returns a verdict at all. A refusal counts as true because the server
    // did answer; when this is false the verdict field is not looked at.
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
    // Set before the server exists, so no handler can be reading it yet and no lock is needed.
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
  // The peer may already have closed while the knock is being sent. The reply must still come back
  // as a verdict, not as a write error.
  auto verdict = Knock(At(server.port()), MakeKnockRequest(VectorCredentials(), "").value());
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_EQ(*verdict, KnockVerdict::kRefused);
}

TEST(KnockTest, SilentServerTimesOut) {
  std::latch release(1);
  FakeServer server([&](net::Conn&) { release.wait(); });  // holds the connection without a reply
  auto verdict = Knock(At(server.port()), MakeKnockRequest(VectorCredentials(), "").value(),
                       std::chrono::milliseconds(100));
  // Must come before the assertion, which returns on failure and would leave the handler waiting
  // on the latch.
  release.count_down();
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(net::IsTimeoutError(verdict.error())) << verdict.error().Message();
}

TEST(KnockTest, BindsTheSourceAddress) {
  KnockFake fake;
  FakeServer server([&](net::Conn& c) { fake.Handle(c); });
  auto verdict = Knock(At(server.port(), "127.0.0.9"), MakeKnockRequest(VectorCredentials(), "").value());
  ASSERT_TRUE(verdict) << verdict.error().Message();
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(net::ExtractClientIP(fake.remote_host), "127.0.0.9");
  // A source that cannot be parsed must fail the knock rather than fall back to a default address.
  EXPECT_FALSE(Knock(At(server.port(), "not-an-address"), MakeKnockRequest(VectorCredentials(), "").value()));
}

TEST(KnockTest, RefusesFieldsThatWouldBreakTheLineFormat) {
  auto creds = VectorCredentials();
  struct Case {
    const char* name;
    std::function<void(KnockRequest&)> change;
  };
  // Each line of a knock is a field, so "bash\nUSER:root" as a shell would add a second USER line.
  // Proofs are sent without a header, so one that starts like a header could be read as that
  // field. Nonce and time are valid only together.
  const Case cases[] = {
      {"line break in shell", [](KnockRequest& r) { r.shell = "bash\nUSER:root"; }},
      {"carriage return in username", [](KnockRequest& r) { r.username += "\r"; }},
      {"empty username", [](KnockRequest& r) { r.username.clear(); }},
      {"user index 0", [](KnockRequest& r) { r.user_index = 0; }},
      {"header as proof", [](KnockRequest& r) { r.proofs[0] = "SHELL:bash"; }},
      {"blank proof", [](KnockRequest& r) { r.proofs[0] = " "; }},
      {"nonce header as proof", [](KnockRequest& r) { r.proofs[0] = "NONCE:00"; }},
      {"time header as proof", [](KnockRequest& r) { r.proofs[0] = "TIME:1"; }},
      {"nonce without time", [](KnockRequest& r) { r.nonce = "00"; }},
      {"time without nonce", [](KnockRequest& r) { r.time = "1"; }},
      {"line break in time",
       [](KnockRequest& r) {
         // The nonce is set too, so that the line break is the reason for the refusal and not a
         // time without a nonce.
         r.nonce = "00";
         r.time = "1\nUSER:root";
       }},
  };
  for (const auto& c : cases) {
    auto r = MakeKnockRequest(creds, "bash").value();
    c.change(r);
    EXPECT_FALSE(FormatKnock(r)) << c.name;
  }
}

// Credentials as nurv-keys writes them now: with the fresh-knock keys of the vectors' user 7.
Credentials FreshCredentials(const json::Doc& doc) {
  // The static proofs stay in place beside the keys, so the same credentials can make either kind
  // of knock.
  auto creds = VectorCredentials();
  creds.knock_keys = doc.at("knock_keys").get<std::vector<std::string>>();
  return creds;
}

TEST(KnockTest, FreshKnocksCarryNonceTimeAndTheirProofs) {
  const auto doc = testing::LoadVectors("knock_fresh2.json");
  for (const auto& c : doc.at("cases")) {
    auto creds = FreshCredentials(doc);
    creds.user_index = c.at("user_index");
    const std::string shell = c.at("shell");
    // Nonce and time come from the vector instead of the random source and the clock, which makes
    // the whole text predictable.
    const auto request = MakeFreshKnockRequest(creds, shell, c.at("nonce"), c.at("time"));
    std::string expected = "USER:test.user:oyster-hand.orvi\nUSER-INDEX:" + std::to_string(creds.user_index) +
                           "\n" + (shell.empty() ? "" : "SHELL:" + shell + "\n") +
                           "NONCE:" + c.at("nonce").get<std::string>() +
                           "\nTIME:" + c.at("time").get<std::string>() + "\n";
    for (const auto& p : c.at("proofs")) expected += p.get<std::string>() + "\n";
    EXPECT_EQ(FormatKnock(request).value(), expected);
  }

  // By default every knock has a nonce of its own and the current time; -compat and files without
  // the keys send the stored static proofs.
  const auto creds = FreshCredentials(doc);
  // Both requests may fall in the same second, so it is the nonce that has to make their proofs
  // differ.
  const auto a = MakeKnockRequest(creds, "").value(), b = MakeKnockRequest(creds, "").value();
  ASSERT_TRUE(a.nonce && b.nonce && a.time);
  EXPECT_EQ(a.nonce->size(), 32u);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.proofs, b.proofs);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The time is sent as decimal Unix seconds; five seconds of slack allow for a slow run.
  EXPECT_LE(std::abs(std::stoll(*a.time) - now), 5);
  // Two ways lead to a static knock: asking for it although the keys are there, and having no
  // keys. Both must send the stored proofs unchanged.
  for (const auto& r : {MakeKnockRequest(creds, "", KnockKind::kStatic).value(),
                        MakeKnockRequest(VectorCredentials(), "").value()}) {
    EXPECT_TRUE(!r.nonce && !r.time);
    EXPECT_EQ(r.proofs, creds.knock_proofs);
  }
}

}  // namespace
}  // namespace nurv::client
