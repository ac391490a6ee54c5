// What every StreamSession a shell may be given must do when its client stops reading: the writes that
// never wait return at once and keep what the connection cannot take, and kept bytes that cannot leave
// in time end the session. Run over the encrypted session itself and over the byte-counting wrapper
// that every shell actually gets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "channel/byte_counting_session.h"
#include "channel/encrypted_session.h"

namespace nurv::channel {
namespace {

using namespace std::chrono_literals;

constexpr auto kMode = "NURV/2.0-PQ-HYBRID";
constexpr size_t kBig = 4 << 20;  // more than a socket pair holds

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// The server's session under test, on a socket pair whose other end is the client's session (the keys
// swapped), which reads only when the test asks it to.
struct Peer {
  explicit Peer(int64_t padding) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_conn = std::make_unique<net::Conn>(fds[0]);
    client_conn = std::make_unique<net::Conn>(fds[1]);
    const Bytes c2s(32, 0x11), s2c(32, 0x22);
    server = EncryptedSession::NewWithKeys(*server_conn, c2s, s2c, padding, kMode).value();
    client = EncryptedSession::NewWithKeys(*client_conn, s2c, c2s, padding, kMode).value();
    server->EnableControlRecords();
    client->EnableControlRecords();
    client->SetControlHandler([this](uint8_t, std::span<const uint8_t> body) { record_bytes += body.size(); });
  }
  // Reads data payload until want bytes arrived.
  Bytes ReadData(size_t want) {
    Bytes got, buf(65536);
    while (got.size() < want) {
      auto n = client->Read(buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    return got;
  }

  std::unique_ptr<net::Conn> server_conn, client_conn;
  std::shared_ptr<EncryptedSession> server, client;
  size_t record_bytes = 0;
};

struct Plain {
  static constexpr bool kCounts = false;
  explicit Plain(Peer& peer) : peer_(peer) {}
  StreamSession& stream() { return *peer_.server; }
  uint64_t written() const { return 0; }
  Peer& peer_;
};

struct Counted {
  static constexpr bool kCounts = true;
  explicit Counted(Peer& peer)
      : wrapper_(std::make_shared<ByteCountingSession>(peer.server, in_, out_, kMode)) {}
  StreamSession& stream() { return *wrapper_; }
  uint64_t written() const { return out_.load(); }
  std::atomic<uint64_t> in_{0}, out_{0};
  std::shared_ptr<ByteCountingSession> wrapper_;
};

// Runs op on a task of its own; a call that waits for the stalled client is reported, and then freed
// by closing the client's end so that the test can go on.
template <typename Op>
auto WithoutWaiting(Peer& peer, Op op) {
  auto done = std::async(std::launch::async, op);
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for a client that is not reading";
    peer.client_conn->Close();
  }
  return done.get();
}

template <typename T>
class StreamSessionContract : public ::testing::Test {};
using Sessions = ::testing::Types<Plain, Counted>;
TYPED_TEST_SUITE(StreamSessionContract, Sessions);

TYPED_TEST(StreamSessionContract, WriteNowKeepsWhatAStalledClientCannotTakeAndFlushNowSendsIt) {
  for (int64_t padding : {0, 1024}) {
    SCOPED_TRACE(padding);
    Peer peer(padding);
    TypeParam under(peer);
    StreamSession& s = under.stream();
    const Bytes big = Pattern(kBig, 1), tail = Pattern(700, 2);

    EXPECT_FALSE(s.WriteBacklog());
    auto n = WithoutWaiting(peer, [&] { return s.WriteNow(big); });
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, kBig);
    ASSERT_TRUE(s.WriteBacklog());
    EXPECT_GT(*s.WriteBacklog(), net::Clock::now());
    ASSERT_TRUE(WithoutWaiting(peer, [&] { return s.FlushNow(); }));  // still kept, no error
    EXPECT_TRUE(s.WriteBacklog());
    // A record that never waits joins the kept bytes instead of waiting for them to leave.
    const Bytes err = Pattern(100, 3);
    ASSERT_TRUE(WithoutWaiting(peer, [&] { return s.WriteControlNow(ControlType::kStderr, err); }));

    Bytes got;
    std::jthread reader([&] { got = peer.ReadData(kBig + tail.size()); });
    while (s.WriteBacklog()) {
      ASSERT_TRUE(s.FlushNow());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(s.Write(tail));
    reader.join();
    Bytes want = big;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(peer.record_bytes, err.size());
    if (TypeParam::kCounts) {
      EXPECT_EQ(under.written(), kBig + tail.size());
    }
  }
}

TYPED_TEST(StreamSessionContract, KeptBytesThatCannotLeaveInTimeEndTheSession) {
  Peer peer(1024);
  TypeParam under(peer);
  StreamSession& s = under.stream();
  peer.server->SetWriteTimeout(20ms);
  ASSERT_TRUE(WithoutWaiting(peer, [&] { return s.WriteNow(Pattern(kBig, 4)); }));
  ASSERT_TRUE(s.WriteBacklog());
  std::this_thread::sleep_for(30ms);
  auto late = s.FlushNow();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout)) << late.error().Message();
  EXPECT_FALSE(s.WriteBacklog());
  auto after = s.WriteNow(Pattern(10, 5));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrorKind::kClosed)) << after.error().Message();
  auto record = s.WriteControlNow(ControlType::kStderr, Pattern(10, 6));
  ASSERT_FALSE(record);
}

}  // namespace
}  // namespace nurv::channel
