#include "server/session_tracker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace nurv::server {
namespace {

constexpr auto kMode = "NURV/2.0-PQ-HYBRID";

// A session on one end of a socket pair; the other end tells whether the session was closed.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_unique<net::Conn>(fds[0]);
    peer = std::make_unique<net::Conn>(fds[1]);
    const Bytes key(32, 0x44);
    session = channel::EncryptedSession::NewWithKeys(*conn, key, key, 0, kMode).value();
  }
  // The peer sees the end of the stream once the session closed its connection.
  bool Closed() {
    peer->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    uint8_t byte;
    auto n = peer->Read(std::span(&byte, 1));
    return !n && n.error().Is(ErrorKind::kEndOfStream);
  }
  std::unique_ptr<net::Conn> conn, peer;
  std::shared_ptr<channel::EncryptedSession> session;
};

// Two sessions from one address: the registry keeps the second only, and still shutdown closes both;
// once it has begun nothing more is tracked.
TEST(SessionTracker, CloseAllReachesEverySessionWhateverTheRegistryHolds) {
  SessionTracker tracker;
  Pair first, second, after;
  ASSERT_TRUE(tracker.Track("192.0.2.9", first.session));
  ASSERT_TRUE(tracker.Track("192.0.2.9", second.session));
  EXPECT_EQ(tracker.registry().Size(), 1u);
  EXPECT_EQ(tracker.registry().Get("192.0.2.9"), second.session);
  tracker.CloseAll();
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(tracker.registry().Size(), 0u);
  EXPECT_FALSE(tracker.Track("192.0.2.10", after.session));
  EXPECT_EQ(tracker.registry().Size(), 0u);
  tracker.Untrack("192.0.2.9", first.session);  // a handler leaving after shutdown: harmless
  tracker.CloseAll();                            // idempotent
}

TEST(SessionTracker, AnUntrackedSessionIsLeftAlone) {
  SessionTracker tracker;
  Pair gone, live;
  ASSERT_TRUE(tracker.Track("192.0.2.1", gone.session));
  ASSERT_TRUE(tracker.Track("192.0.2.2", live.session));
  tracker.Untrack("192.0.2.1", gone.session);
  EXPECT_EQ(tracker.registry().Size(), 1u);
  tracker.CloseAll();
  EXPECT_TRUE(live.Closed());
  EXPECT_TRUE(gone.session->HasKeys()) << "a session no longer tracked is not closed by shutdown";
}

TEST(SessionTracker, KnockConnectionsCloseAtShutdownAndNoneStartsAfter) {
  SessionTracker tracker;
  Pair reading, late;
  // Not owned: the pair's session uses the same connection and outlives this pointer.
  std::shared_ptr<net::Conn> conn(reading.conn.get(), [](net::Conn*) {});
  ASSERT_TRUE(tracker.TrackKnock(conn));
  tracker.CloseAll();
  EXPECT_TRUE(reading.Closed());
  std::shared_ptr<net::Conn> late_conn(late.conn.get(), [](net::Conn*) {});
  EXPECT_FALSE(tracker.TrackKnock(late_conn));
  tracker.UntrackKnock(conn);
}

// Shutdown's steps on sessions at every stage: one still in its handshake is closed at once; one in its
// shell is stopped (once) and left open for its last words; a shell that did not end is closed, and at
// the deadline its SESSION_END is written for it (once), unless its task got there first.
TEST(SessionTracker, StopAllStopsShellsClosesHandshakesAndEndsWhatIsLeft) {
  SessionTracker tracker;
  Pair handshake, ending, stuck, late;
  int stops = 0, ended_ends = 0, stuck_ends = 0;
  ASSERT_TRUE(tracker.Track("192.0.2.1", handshake.session));
  ASSERT_TRUE(tracker.Track("192.0.2.2", ending.session));
  ASSERT_TRUE(tracker.Track("192.0.2.3", stuck.session));
  ASSERT_TRUE(tracker.EnterShell(ending.session, [&] { ++stops; }, [&] { ++ended_ends; }));
  ASSERT_TRUE(tracker.EnterShell(stuck.session, [&] { ++stops; }, [&] { ++stuck_ends; }));
  ASSERT_TRUE(tracker.Track("192.0.2.4", late.session));

  EXPECT_EQ(tracker.StopAll(), 2u);
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(handshake.Closed());
  EXPECT_TRUE(ending.session->HasKeys()) << "a stopped session stays open for CLOSE and EXIT";
  EXPECT_FALSE(tracker.EnterShell(late.session, [] {}, [] {})) << "no shell starts once the stop has begun";
  EXPECT_EQ(tracker.StopAll(), 0u);  // once
  EXPECT_EQ(stops, 2);

  tracker.Untrack("192.0.2.2", ending.session);  // its task ended in order
  tracker.CloseAll();
  EXPECT_TRUE(stuck.Closed());
  EXPECT_EQ(tracker.EndUnfinished(), 1u);
  EXPECT_EQ(stuck_ends, 1);
  EXPECT_EQ(ended_ends, 0);
  EXPECT_EQ(tracker.EndUnfinished(), 0u);
  tracker.Untrack("192.0.2.3", stuck.session);
}

}  // namespace
}  // namespace nurv::server
