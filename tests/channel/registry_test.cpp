/*
 * Checks the session registry and the byte-counting stream wrapper. The registry tests fill a
 * Manager with encrypted sessions over socket pairs, then compare its size with which sessions
 * still hold keys, since dropping an entry and closing a session are separate things. The wrapper
 * tests first put a scripted stream underneath, so the test chooses each result, and then a real
 * encrypted session with several writers. The counters belong to the test and are read after the
 * writing threads have joined.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "channel/byte_counting_session.h"
#include "channel/manager.h"

namespace nurv::channel {
namespace {

// Two encrypted sessions joined by a socket pair. The keys are swapped between the ends, so each
// end opens with the key the other seals with. The connections are declared before the sessions
// that were given references to them, so they are destroyed after them.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<net::Conn>(fds[0]);
    b = std::make_unique<net::Conn>(fds[1]);
    Bytes k1(32, 0x11), k2(32, 0x22);
    session = EncryptedSession::NewWithKeys(*a, k1, k2, 0, "NURV/2.0-PQ-ONLY").value();
    peer = EncryptedSession::NewWithKeys(*b, k2, k1, 0, "NURV/2.0-PQ-ONLY").value();
  }
  std::unique_ptr<net::Conn> a, b;
  std::shared_ptr<EncryptedSession> session, peer;
};

TEST(Manager, AddReplacesRemoveDeletesCloseAllClosesWhatItHolds) {
  Manager m;
  m.CloseAll();  // empty: nothing happens
  EXPECT_EQ(m.Size(), 0u);

  Pair first, second, other;
  m.Add("10.0.0.1", first.session);
  m.Add("10.0.0.1", second.session);  // a second connection from the same address replaces the first
  m.Add("10.0.0.2", other.session);
  // Size counts addresses, not calls: three Adds under two addresses give 2.
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.Get("10.0.0.1"), second.session);
  m.Cleanup();
  EXPECT_EQ(m.Size(), 2u);

  m.Remove("10.0.0.2");
  m.Remove("10.0.0.9");
  EXPECT_EQ(m.Size(), 1u);

  m.CloseAll();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(second.session->HasKeys());
  EXPECT_TRUE(second.a->IsClosed());
  // Not reachable from the registry any more, so left to their own connection tasks.
  EXPECT_TRUE(first.session->HasKeys());
  // Remove, like a replacing Add, leaves the session's keys in place; in this test CloseAll is
  // what clears keys.
  EXPECT_TRUE(other.session->HasKeys());
}

TEST(Manager, ConcurrentAddRemoveAndCloseAll) {
  Manager m;
  std::vector<Pair> pairs(8);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // i is copied because the loop goes on changing it; the references stay good until the block
      // ends, where the jthreads join.
      tasks.emplace_back([&, i] {
        const std::string address = "192.0.2." + std::to_string(i);
        for (int round = 0; round < 200; ++round) {
          m.Add(address, pairs[i].session);
          m.Remove(address);
        }
        // Each task ends on an Add, so all 8 addresses are present once the threads have joined.
        m.Add(address, pairs[i].session);
      });
    }
  }
  EXPECT_EQ(m.Size(), pairs.size());
  m.CloseAll();
  for (auto& p : pairs) EXPECT_FALSE(p.session->HasKeys());
}

// A stream that answers with what it is told to, for the counting rules.
class ScriptedStream : public StreamSession {
 public:
  // Returned by Read and Write alike, without touching their buffers, so one assignment scripts
  // both directions.
  Result<size_t> next = size_t{0};
  net::Clock::time_point deadline{};
  int closes = 0;
  Result<size_t> Read(std::span<uint8_t>) override { return next; }
  Result<size_t> Write(std::span<const uint8_t>) override { return next; }
  void SetReadDeadline(net::Clock::time_point t) override { deadline = t; }
  void Close() override { ++closes; }
  // Differs from the mode given to the wrapper, which shows whose string ProtocolMode returns.
  std::string ProtocolMode() const override { return "inner mode"; }
  // Nothing here can keep bytes back: the writes that should never wait do wait.
  Result<size_t> WriteNow(std::span<const uint8_t> data) override { return Write(data); }
  Status FlushNow() override { return Ok(); }
  std::optional<net::Clock::time_point> WriteBacklog() const override { return std::nullopt; }
  Status WriteControlNow(channel::ControlType type, std::span<const uint8_t> body) override {
    return WriteControl(type, body);
  }
};

TEST(ByteCountingSession, ForwardsDeadlinesAndClose) {
  auto inner = std::make_shared<ScriptedStream>();
  std::atomic<uint64_t> in{0}, out{0};
  ByteCountingSession counting(inner, in, out, "NURV/2.0-PQ-ONLY");
  const auto t = net::Clock::now() + std::chrono::seconds(3);
  counting.SetReadDeadline(t);
  EXPECT_EQ(inner->deadline, t);
  counting.SetReadDeadline({});
  EXPECT_EQ(inner->deadline, net::Clock::time_point{});
  counting.Close();
  EXPECT_EQ(inner->closes, 1);
}

TEST(ByteCountingSession, CountsOnlySuccessfulNonEmptyTransfers) {
  auto inner = std::make_shared<ScriptedStream>();
  std::atomic<uint64_t> in{0}, out{0};
  ByteCountingSession counting(inner, in, out, "NURV/2.0-PQ-ONLY");
  uint8_t buf[16];

  inner->next = size_t{5};
  EXPECT_EQ(counting.Read(buf).value(), 5u);
  inner->next = size_t{7};
  EXPECT_EQ(counting.Write(buf).value(), 7u);
  // Success with zero bytes and, below, an error both leave the totals at 5 and 7.
  inner->next = size_t{0};
  EXPECT_EQ(counting.Read(buf).value(), 0u);
  EXPECT_EQ(counting.Write(buf).value(), 0u);
  inner->next = std::unexpected(Error("i/o timeout", ErrorKind::kTimeout));
  auto r = counting.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));  // passed through unchanged
  EXPECT_FALSE(counting.Write(buf));
  EXPECT_EQ(in.load(), 5u);
  EXPECT_EQ(out.load(), 7u);
  EXPECT_EQ(counting.ProtocolMode(), "NURV/2.0-PQ-ONLY");
}

TEST(ByteCountingSession, CountsRealTrafficFromSeveralTasks) {
  Pair p;
  std::atomic<uint64_t> in{0}, out{0};
  ByteCountingSession counting(p.session, in, out, p.session->ProtocolMode());
  constexpr int kWriters = 3, kWrites = 20;
  Bytes data(500, 'x');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(counting.Write(data));
      });
    }
    std::jthread echo([&] { EXPECT_TRUE(p.peer->Write(AsBytes(std::string_view("typed")))); });
    uint8_t buf[64];
    EXPECT_EQ(counting.Read(buf).value(), 5u);
    // Reads until 3 * 20 * 500 = 30000 payload bytes have come, which also keeps the socket from
    // filling and holding up the writers.
    size_t got = 0;
    Bytes sink(4096);
    while (got < kWriters * kWrites * data.size()) got += p.peer->Read(sink).value();
  }
  EXPECT_EQ(in.load(), 5u);
  // The total is the payload handed to Write; what encryption and framing add is not counted.
  EXPECT_EQ(out.load(), uint64_t{kWriters * kWrites * 500});
}

}  // namespace
}  // namespace nurv::channel
