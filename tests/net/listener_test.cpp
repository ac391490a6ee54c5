#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "net/addr.h"
#include "net/error_rules.h"

namespace nurv::net {
namespace {

using namespace std::chrono_literals;

TEST(Listener, LoopbackRoundTripAndAddresses) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_NE((*l)->Port(), 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string((*l)->Port()));

  std::unique_ptr<Conn> server;
  std::jthread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server = std::move(*c);
  });
  auto client = Conn::Dial("127.0.0.1", (*l)->Port());
  ASSERT_TRUE(client) << client.error().Message();
  t.join();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_EQ((*client)->RemoteAddr(), (*l)->Addr());
  EXPECT_EQ(ExtractClientIP(server->RemoteAddr()), "127.0.0.1");
  EXPECT_TRUE(server->SetNoDelay(true));
  EXPECT_TRUE(server->SetKeepAlive(true, 15s));

  ASSERT_TRUE((*client)->WriteAll("ping"));
  uint8_t buf[4];
  ASSERT_TRUE(server->ReadFull(buf));
  ASSERT_TRUE(server->WriteAll("pong"));
  ASSERT_TRUE((*client)->ReadFull(buf));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 4), "pong");
  server->Close();
  auto n = (*client)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
}

TEST(Listener, EmptyHostIsDualStack) {
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->Port();
  std::jthread t([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = (*l)->Accept();
      if (!c) return;
    }
  });
  auto v4 = Conn::Dial("127.0.0.1", port);
  ASSERT_TRUE(v4) << v4.error().Message();
  auto v6 = Conn::Dial("::1", port);
  if (!v6) {
    GTEST_SKIP() << "no IPv6 loopback: " << v6.error().Message();
  }
  EXPECT_EQ((*v6)->RemoteAddr(), "[::1]:" + std::to_string(port));
}

TEST(Listener, CloseWakesAcceptAndFreesPort) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = (*l)->Port();
  Result<std::unique_ptr<Conn>> got = Fail("not run");
  std::jthread t([&] { got = (*l)->Accept(); });
  std::this_thread::sleep_for(20ms);
  (*l)->Close();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed));
  EXPECT_NE(got.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_FALSE((*l)->Accept());  // and later calls fail at once
  (*l)->Close();

  auto again = Listener::Listen("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(Listener, PortInUseAndDialErrors) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::string addr = "127.0.0.1:" + std::to_string((*l)->Port());
  auto dup = Listener::Listen(addr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "listen tcp " + addr + ": bind: address already in use");

  uint16_t port = (*l)->Port();
  (*l)->Close();
  auto refused = Conn::Dial("127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(IsTimeoutError(refused.error()));  // refusal counts as a timeout for the shell
  EXPECT_FALSE(Conn::DialNetwork("sctp", addr));
}

// Holds descriptors on /dev/null until the process has none left (under a lowered limit), and lets them
// go again.
class DescriptorFill {
 public:
  DescriptorFill() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorFill() {
    Release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Lowers the limit to a little above what is open now, then fills it.
  void Exhaust() {
    if (fds_.empty()) {
      rlimit low = saved_;
      low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 16);
      ::setrlimit(RLIMIT_NOFILE, &low);
    }
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  void Free(size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  void Release() { Free(fds_.size()); }

 private:
  static int HighestOpen() {
    int highest = 2;
    for (int fd = 3; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    return highest;
  }
  rlimit saved_{};
  std::vector<int> fds_;
};

// A listener made while no descriptor was free has no spare to shed with; once an accept succeeds it takes
// one, and a later shortage sheds the connection at the head of the backlog instead of leaving it waiting.
TEST(Listener, SpareLostToAShortageIsTakenBackAndShedsLater) {
  DescriptorFill fill;
  fill.Exhaust();
  fill.Free(2);  // the listening socket and its wake-up descriptor, nothing for the spare
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  fill.Release();
  const uint16_t port = (*l)->Port();

  // UBSan checks a dynamic type the first time it meets it by writing into a pipe, which it cannot make
  // while no descriptor is free, and then reports a sound object: the types the shortage below meets (the
  // accepting thread's state, a log line's buffer) are met here first.
  auto accept_in_thread = [&](Result<std::unique_ptr<Conn>>& out) {
    return std::jthread([&l, &out] { out = (*l)->Accept(); });
  };
  log::Printf("listener test: %s", "descriptors run out next");
  auto first = Conn::Dial("127.0.0.1", port);
  ASSERT_TRUE(first) << first.error().Message();
  Result<std::unique_ptr<Conn>> accepted = Fail("not run");
  accept_in_thread(accepted).join();
  ASSERT_TRUE(accepted) << accepted.error().Message();

  auto waiting = Conn::Dial("127.0.0.1", port);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  fill.Exhaust();
  Result<std::unique_ptr<Conn>> later = Fail("not run");
  std::jthread t = accept_in_thread(later);

  (*waiting)->SetReadDeadline(Clock::now() + 3s);
  uint8_t byte;
  auto n = (*waiting)->Read(std::span(&byte, 1));
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().Is(ErrorKind::kTimeout)) << "the waiting connection was not shed";

  fill.Release();
  auto next = Conn::Dial("127.0.0.1", port);
  ASSERT_TRUE(next) << next.error().Message();
  t.join();
  EXPECT_TRUE(later) << later.error().Message();
}

TEST(Addr, ExtractClientIP) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[2001:db8::1]:80", "2001:db8::1"}, {"192.0.2.7:80", "192.0.2.7"},         {"plainhost", "plainhost"},
      {"2001:db8::1", "2001:db8:"},        {"[fe80::1%eth0]:22", "fe80::1%eth0"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractClientIP(c.in), c.want) << c.in;
}

TEST(Addr, SplitAndJoinHostPort) {
  auto hp = SplitHostPort(":2222");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "");
  EXPECT_EQ(hp->port, "2222");
  hp = SplitHostPort("[::1]:22");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_FALSE(SplitHostPort("localhost"));
  EXPECT_FALSE(SplitHostPort("::1:22"));
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("a.b", 22), "a.b:22");
  EXPECT_FALSE(ParsePort("70000"));
  // Service names come from /etc/services (Debian's netbase, which the set-up installs).
  auto ssh = ParsePort("ssh");
  ASSERT_TRUE(ssh) << ssh.error().Message();
  EXPECT_EQ(*ssh, 22);
}

}  // namespace
}  // namespace nurv::net
