// The knock port's session object through its handler: a knock is answered and then audited once,
// and shutdown (the tracker's CloseAll) ends a knock that is being read or not yet started.
#include "server/knock_port_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/settings.h"
#include "net/dial_from.h"
#include "net/listener.h"
#include "testutil/eventually.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace nurv::server {
namespace {

using namespace std::chrono_literals;

class KnockPortSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = config::generateDefaults();
    settings_.auth.allow_clients = {json::Doc("1-5")};  // user index 7 is refused before any proof
    knocker_ = access::PortKnocker::NewInMemory(settings_, std::vector<std::string>{"unused"}, 1234);
    auto logger = audit::Logger::New(scratch_ / "log", "audit.log", "0600", 365, "");
    ASSERT_TRUE(logger) << logger.error().Message();
    audit_ = std::move(*logger);
    services_.emplace(KnockPortServices{
        .knocker = *knocker_,
        .authorizations = records_,
        .audit = *audit_,
        .sessions = tracker_,
        .options = {},
    });
    auto listener = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
  }
  void TearDown() override {
    if (audit_) (void)audit_->Close();
  }

  // Connects, sends payload (and half-closes when told), while the handler serves the accepted end on
  // this task; returns what the client read before the end of the stream.
  std::string Knock(const std::string& payload, bool half_close = true) {
    std::string reply;
    std::jthread client([&] {
      auto conn = net::DialFrom("127.0.0.1", "127.0.0.1", listener_->Port());
      ASSERT_TRUE(conn) << conn.error().Message();
      (void)(*conn)->WriteAll(payload);
      if (half_close) (void)(*conn)->CloseWrite();
      (*conn)->SetReadDeadline(net::Clock::now() + 20s);
      uint8_t buf[256];
      for (;;) {
        auto n = (*conn)->Read(buf);
        if (!n) break;
        reply.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    auto conn = listener_->Accept();
    EXPECT_TRUE(conn);
    if (conn) {
      KnockPortHandler handler(*services_);
      handler.Serve(AcceptedConnection{std::shared_ptr<net::Conn>(std::move(*conn)), nullptr}, {});
    }
    client.join();
    return reply;
  }

  static std::string Payload() {
    std::string out = "USER:ab.cd:ef-gh.orvi\nUSER-INDEX:7\n";
    for (int i = 0; i < 12; ++i) out += std::string(64, 'a') + "\n";
    return out;
  }

  // The KNOCK records written so far: ip, success and reason of each.
  std::vector<std::string> KnockRecords() {
    audit_->Flush();
    auto text = file::Read(scratch_ / "log/audit.log");
    std::vector<std::string> out;
    if (!text) return out;
    for (size_t pos = 0; pos < text->size();) {
      const size_t end = std::min(text->find('\n', pos), text->size());
      auto record = json::Parse(std::string_view(*text).substr(pos, end - pos));
      pos = end + 1;
      if (!record || !record->is_object()) continue;
      const auto& entry = record->value("entry", json::Doc::object());
      if (entry.value("event_type", "") != "KNOCK") continue;
      const auto& f = entry.value("fields", json::Doc::object());
      out.push_back(f.value("ip", "") + " " + f.value("success", "") + " " + f.value("reason", ""));
    }
    return out;
  }

  testutil::TempDir scratch_{"nurv-knock-port"};
  testutil::LogCapture logs_;
  config::Settings settings_;
  std::unique_ptr<access::PortKnocker> knocker_;
  std::unique_ptr<audit::Logger> audit_;
  access::AuthorizationRecords records_;
  SessionTracker tracker_;
  std::optional<KnockPortServices> services_;
  std::unique_ptr<net::Listener> listener_;
};

TEST_F(KnockPortSessionTest, AKnockIsAnsweredAndAuditedOnce) {
  EXPECT_EQ(Knock(Payload()), "Authorization failed\n");
  EXPECT_EQ(KnockRecords(), std::vector<std::string>{"127.0.0.1 false user_index_not_allowed"});
  EXPECT_EQ(records_.getUserDataForIP("127.0.0.1").user_index, 0);
  EXPECT_TRUE(logs_.Has("❌ Knock failed for 127.0.0.1: user_index_not_allowed"));
}

TEST_F(KnockPortSessionTest, OnceShutdownHasBegunAKnockIsClosedUnread) {
  tracker_.CloseAll();
  EXPECT_EQ(Knock(Payload()), "");
  EXPECT_TRUE(KnockRecords().empty());
  EXPECT_FALSE(logs_.AnyContains("Knock line"));
}

TEST_F(KnockPortSessionTest, ShutdownEndsAKnockThatIsBeingRead) {
  // The client sends its headers and then nothing, far from the read deadline; shutdown closes the
  // tracked connection, and the session ends without a verdict.
  std::atomic<bool> served{false};
  std::string reply;
  std::jthread knock([&] {
    reply = Knock("USER:ab.cd:ef-gh.orvi\n", /*half_close=*/false);
    served = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return logs_.AnyContains("→ Username: ab.cd:ef-gh.orvi"); }, 10s));
  tracker_.CloseAll();
  EXPECT_TRUE(testutil::Eventually([&] { return served.load(); }, 5s));
  knock.join();
  EXPECT_TRUE(logs_.AnyContains("❌ Error reading knock from 127.0.0.1"));
  EXPECT_TRUE(KnockRecords().empty());
}

}  // namespace
}  // namespace nurv::server
