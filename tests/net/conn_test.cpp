#include "net/conn.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "net/error_rules.h"

namespace nurv::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Conn> a, b;
};

Pair MakePair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {std::make_unique<Conn>(sv[0]), std::make_unique<Conn>(sv[1])};
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Each connection costs its socket and two event descriptors: at a descriptor limit that decides how
// many clients fit.
TEST(Conn, ThreeDescriptorsPerConnectionAndDeadlinesStillWakeAWaitingReader) {
  int before = OpenDescriptors();
  auto p = MakePair();
  EXPECT_EQ(OpenDescriptors() - before, 6);
  // A deadline set from another task still ends a read that is already waiting.
  std::jthread t([&] {
    std::this_thread::sleep_for(50ms);
    p.a->SetReadDeadline(Clock::now());
  });
  uint8_t b;
  auto n = p.a->Read(std::span(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout));
}

TEST(Conn, ReadWriteAndEndOfStream) {
  auto p = MakePair();
  ASSERT_TRUE(p.a->WriteAll("hello world"));
  uint8_t buf[5];
  ASSERT_TRUE(p.b->ReadFull(buf));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 5), "hello");
  ASSERT_TRUE(p.a->CloseWrite());
  uint8_t rest[16];
  auto n = p.b->Read(rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  n = p.b->Read(rest);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(n.error().Message(), "EOF");
  // Half-closed: the other direction still works.
  ASSERT_TRUE(p.b->WriteAll("back"));
  uint8_t four[4];
  EXPECT_TRUE(p.a->ReadFull(four));
}

TEST(Conn, ReadFullStoppedPartWayIsEndOfStream) {
  auto p = MakePair();
  ASSERT_TRUE(p.a->WriteAll("abc"));
  p.a->Close();
  uint8_t buf[8];
  auto st = p.b->ReadFull(buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kEndOfStream));
}

TEST(Conn, ReadDeadlineTimesOut) {
  auto p = MakePair();
  p.b->SetReadDeadline(Clock::now() + 20ms);
  uint8_t buf[4];
  auto n = p.b->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(n.error().Message(), "i/o timeout");
  EXPECT_TRUE(IsTimeoutError(n));
  // A passed deadline fails at once even with data waiting; clearing it makes the data readable.
  ASSERT_TRUE(p.a->WriteAll("x"));
  p.b->SetReadDeadline(Clock::now() - 1ms);
  EXPECT_FALSE(p.b->Read(buf));
  p.b->SetReadDeadline({});
  auto m = p.b->Read(buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 1u);
}

TEST(Conn, DeadlineChangeWakesBlockedReader) {
  auto p = MakePair();
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    p.b->SetReadDeadline(Clock::now());
  });
  uint8_t buf[4];
  auto n = p.b->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout));
}

TEST(Conn, CloseWakesBlockedReaderAndWriter) {
  auto p = MakePair();
  std::jthread reader_closer([&] {
    std::this_thread::sleep_for(20ms);
    p.b->Close();
  });
  uint8_t buf[4];
  auto n = p.b->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(p.b->IsClosed());
  EXPECT_FALSE(p.b->WriteAll("x"));

  // A writer blocked on a full buffer (nobody reads) is woken as well.
  p = MakePair();
  std::string big(1 << 22, 'z');
  std::jthread writer_closer([&] {
    std::this_thread::sleep_for(20ms);
    p.a->Close();
  });
  auto st = p.a->WriteAll(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kClosed));
  p.a->Close();  // idempotent
}

TEST(Conn, WriteDeadlineOnFullBuffer) {
  auto p = MakePair();
  p.a->SetWriteDeadline(Clock::now() + 20ms);
  std::string big(1 << 22, 'z');
  auto st = p.a->WriteAll(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
}

// WriteNow takes what fits and says 0 once the buffer is full, at once whatever the deadline; room
// made by the peer is taken again, and a peer gone is an error rather than 0.
TEST(Conn, WriteNowTakesWhatFitsWithoutWaiting) {
  auto p = MakePair();
  p.a->SetWriteDeadline(Clock::now() + 1h);
  const std::string big(1 << 22, 'z');
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  size_t taken = 0;
  const auto start = Clock::now();
  for (;;) {
    auto n = p.a->WriteNow(bytes);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    taken += *n;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(Clock::now() - start, 10s);
  std::string sink(taken, '\0');
  ASSERT_TRUE(p.b->ReadFull(std::span(reinterpret_cast<uint8_t*>(sink.data()), sink.size())));
  EXPECT_EQ(sink, std::string(taken, 'z'));
  auto again = p.a->WriteNow(bytes);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, 0u);
  p.b.reset();
  Result<size_t> gone = size_t{1};
  for (int i = 0; i < 3 && gone; ++i) gone = p.a->WriteNow(bytes);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kReset)) << gone.error().Message();
}

TEST(Conn, WriteToClosedPeerFailsWithoutSignal) {
  auto p = MakePair();
  p.b.reset();
  Status st = Ok();
  for (int i = 0; i < 3 && st; ++i) st = p.a->WriteAll("data");
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsTimeoutError(st.error()));
  EXPECT_TRUE(st.error().Is(ErrorKind::kReset)) << st.error().Message();
}

}  // namespace
}  // namespace nurv::net
