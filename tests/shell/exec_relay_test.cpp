// The one relay loop, on a terminal and on pipes, at the moments where a loop loses bytes or never
// ends: a program that ends with output still buffered, the client's end of input, a client that stops
// reading, a stop from another task.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "shell/exec/child.h"
#include "shell/exec/relay.h"
#include "shell/pty/pty.h"

namespace nurv::shell::exec {
namespace {

using namespace std::chrono_literals;

// The server's end of a socket pair as a stream that never waits where the relay must not: ReadNow
// and WriteNow, with what the peer does not take kept until FlushNow or the write deadline. The end of
// the peer's writing is the end of the client's input.
class SocketStream : public channel::StreamSession {
 public:
  SocketStream(UniqueFd fd, std::chrono::milliseconds write_timeout)
      : fd_(std::move(fd)), write_timeout_(write_timeout) {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  Result<size_t> Read(std::span<uint8_t>) override { return Fail("not for this loop"); }
  Result<size_t> ReadNow(std::span<uint8_t> buf) override {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail("end of stream", ErrorKind::kEndOfStream);
    if (errno == EAGAIN) return Fail("not yet", ErrorKind::kTimeout);
    return Fail(ErrnoError("recv", errno));
  }
  int PollFd() const override { return fd_.get(); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return WriteNow(data); }
  Result<size_t> WriteNow(std::span<const uint8_t> data) override {
    if (broken_) return Fail("stream ended", ErrorKind::kClosed);
    if (!backlog_.empty()) {
      backlog_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("send", errno));
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < data.size()) {
      backlog_.assign(reinterpret_cast<const char*>(data.data()) + sent, data.size() - sent);
      deadline_ = net::Clock::now() + write_timeout_;
    }
    return data.size();
  }
  Status FlushNow() override {
    while (!backlog_.empty()) {
      ssize_t n = ::send(fd_.get(), backlog_.data(), backlog_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return Fail(ErrnoError("send", errno));
      backlog_.erase(0, static_cast<size_t>(n));
    }
    if (!backlog_.empty() && net::Clock::now() >= deadline_) {
      // As the encrypted session does: a write that cannot finish ends the stream.
      backlog_.clear();
      broken_ = true;
      return Fail("i/o timeout", ErrorKind::kTimeout);
    }
    return Ok();
  }
  std::optional<net::Clock::time_point> WriteBacklog() const override {
    if (backlog_.empty()) return std::nullopt;
    return deadline_;
  }
  void SetReadDeadline(net::Clock::time_point) override {}
  void Close() override {}
  std::string ProtocolMode() const override { return "test"; }
  Status WriteControlNow(channel::ControlType, std::span<const uint8_t>) override { return Fail("none"); }

 private:
  UniqueFd fd_;
  std::chrono::milliseconds write_timeout_;
  std::string backlog_;
  net::Clock::time_point deadline_{};
  bool broken_ = false;
};

// What a shell would do at its simplest: client bytes to the program, output to the client, the end
// of the client's input as the end of the program's (Ctrl+D on a terminal), anything else a hang-up.
class Plain : public RelayHandler {
 public:
  Plain(channel::StreamSession& stream, bool terminal) : stream_(stream), terminal_(terminal) {}
  void OnInput(Relay& relay, std::string_view bytes) override { relay.Deliver(bytes); }
  bool OnOutput(Relay&, size_t, std::string_view bytes) override {
    return stream_.WriteNow(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).has_value();
  }
  void OnClientEnd(Relay& relay, const Error& e) override {
    if (!e.Is(ErrorKind::kEndOfStream)) {
      relay.HangUp();
    } else if (terminal_) {
      relay.Deliver("\x04");
    } else {
      relay.CloseInput();
    }
  }

 private:
  channel::StreamSession& stream_;
  bool terminal_;
};

// One program under the relay, on a terminal or on pipes, with the client's end of the socket pair.
struct Relayed {
  std::unique_ptr<pty::Process> proc;  // on a terminal
  std::unique_ptr<Child> child;        // on pipes
  UniqueFd client;
  std::unique_ptr<SocketStream> stream;
  std::unique_ptr<Plain> handler;
  std::unique_ptr<Relay> relay;

  Child& program() { return proc ? proc->child() : *child; }
};

Relayed Start(bool terminal, const std::string& script, std::chrono::milliseconds write_timeout = 300ms,
              std::chrono::milliseconds exit_drain = 5s) {
  Relayed r;
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 16 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  r.client = UniqueFd(sv[1]);
  r.stream = std::make_unique<SocketStream>(UniqueFd(sv[0]), write_timeout);
  r.handler = std::make_unique<Plain>(*r.stream, terminal);
  ChildSpec spec{.path = "/bin/sh", .argv = {"sh", "-c", script}};
  RelayOptions options{.exit_drain = exit_drain, .hangup_grace = 300ms};
  if (terminal) {
    auto p = pty::Process::Spawn(spec, {24, 80});
    EXPECT_TRUE(p) << p.error().Message();
    r.proc = std::move(*p);
    r.relay = std::make_unique<Relay>(*r.stream, r.proc->child(), *r.handler, options);
    pty::Process* proc = r.proc.get();
    r.relay->AddOutput(proc->PollFd(), [proc] { proc->CloseTerminal(); });
    r.relay->SetInput(proc->PollFd(), nullptr);
  } else {
    spec.in = spec.out = spec.err = Stdio::kPipe;
    auto c = Child::Spawn(spec);
    EXPECT_TRUE(c) << c.error().Message();
    r.child = std::move(*c);
    Child* child = r.child.get();
    r.relay = std::make_unique<Relay>(*r.stream, *child, *r.handler, options);
    r.relay->AddOutput(child->out().get(), [child] { child->out().reset(); });
    r.relay->AddOutput(child->err().get(), [child] { child->err().reset(); });
    r.relay->SetInput(child->in().get(), [child] { child->in().reset(); });
  }
  return r;
}

// Everything the client gets until the server's side ends (or 20 s, so that a fault fails the test
// instead of hanging it).
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the relay on a task of its own; false when it has not ended after 20 s.
bool RunsToItsEnd(Relayed& r, const std::function<void()>& meanwhile = {}) {
  auto done = std::async(std::launch::async, [&] { r.relay->Run(); });
  if (meanwhile) meanwhile();
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  if (!ended) {
    (void)r.program().SignalGroup(SIGKILL);
    r.client.reset();
    done.wait();
  }
  return ended;
}

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  bool terminal() const { return GetParam(); }
};

TEST_P(RelayTest, OutputStillBufferedWhenTheProgramEndsReachesTheClientWhole) {
  // 60000 bytes written at once: on pipes the program has ended with much of it still in its pipe
  // (and on a terminal with what the terminal holds) before the client reads at all, well after the
  // exit drain, which counts only the time the outputs could have been read, not the client's.
  // The drain is short beside the client's wait, yet long enough for a loaded machine's terminal to
  // pass on what the program wrote (the kernel hands a terminal's output to its reader on a worker).
  Relayed r = Start(terminal(), "head -c 60000 /dev/zero | tr '\\0' x; printf end; exit 7", 10s, 200ms);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(600ms);
    got = ReadAll(r.client.get());
  });
  ASSERT_TRUE(RunsToItsEnd(r));
  r.stream.reset();  // the server's end closes: the client reads what was sent, then the end
  reader.join();
  EXPECT_EQ(got.size(), 60003u);
  EXPECT_EQ(got, std::string(60000, 'x') + "end");
  EXPECT_EQ(r.program().Wait().Code(), 7);
}

TEST_P(RelayTest, TheClientsEndOfInputEndsTheProgramsInput) {
  Relayed r = Start(terminal(), "cat");
  std::thread reader;
  std::string got;
  reader = std::thread([&] { got = ReadAll(r.client.get()); });
  ASSERT_TRUE(RunsToItsEnd(r, [&] {
    ASSERT_EQ(::write(r.client.get(), "hello\n", 6), 6);
    ::shutdown(r.client.get(), SHUT_WR);
  }));
  r.stream.reset();
  reader.join();
  // On a terminal, its echo of the line comes first.
  EXPECT_EQ(got, terminal() ? "hello\r\nhello\r\n" : "hello\n");
  const ExitStatus st = r.program().Wait();
  EXPECT_TRUE(st.Exited() && st.Code() == 0) << st.String();
}

TEST_P(RelayTest, AClientThatStopsReadingEndsAtTheWriteDeadlineAndTheProgramWithIt) {
  Relayed r = Start(terminal(), "yes");
  // The client never reads: the stream keeps what it cannot send, and the write deadline ends it.
  ASSERT_TRUE(RunsToItsEnd(r));
  const ExitStatus st = r.program().Wait();
  EXPECT_TRUE(st.Signaled()) << st.String();
}

TEST_P(RelayTest, AStopFromAnotherTaskHangsTheProgramUpAndEndsTheLoop) {
  Relayed r = Start(terminal(), "trap '' HUP; sleep 1000 & wait");
  std::thread reader([&] { (void)ReadAll(r.client.get()); });
  ASSERT_TRUE(RunsToItsEnd(r, [&] {
    std::this_thread::sleep_for(100ms);
    r.relay->Stop();
  }));
  r.stream.reset();
  r.client.reset();
  reader.join();
  // The hang-up is ignored, so the kill after the grace ends it.
  const ExitStatus st = r.program().Wait();
  EXPECT_TRUE(st.Signaled()) << st.String();
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Terminal" : "Pipes"; });

}  // namespace
}  // namespace nurv::shell::exec
