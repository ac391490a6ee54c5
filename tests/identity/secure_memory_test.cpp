/*
 * Checks guarded memory at two levels: a single region with a canary on each side of its data, and
 * a server identity that keeps its private keys in such regions. Data is copied in, read through
 * WithData while the region is open, and out of reach after Close. Damage done through Region()
 * surfaces in CheckCanaries, and the identity's VerifyCanaries passes it on with the key's name in
 * front.
 */
#include "identity/secure_memory.h"

#include "base/format.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "identity/server_identity.h"
#include "testutil/log_capture.h"

namespace nurv::identity {
namespace {

TEST(SecureMemory, RejectsBadSizesAndAbsentInput) {
  for (int64_t size : {0, -1}) {
    auto r = SecureMemory::AllocateSecure(size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("invalid size: {}", size));
  }
  // Absent and empty input fail differently: nullopt has its own message, while an empty span gets
  // the size error for 0.
  auto absent = SecureMemory::CopyToSecure(std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "cannot copy nil data");
  auto empty = SecureMemory::CopyToSecure(std::span<const uint8_t>());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid size: 0");
}

TEST(SecureMemory, CopyHoldsDataBetweenCanaries) {
  Bytes key(4864);
  // The values wrap at 256, and as 7 is odd they repeat only after 256 bytes, so data copied to a
  // slightly wrong offset would not match.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  auto r = SecureMemory::CopyToSecure(std::span<const uint8_t>(key));
  ASSERT_TRUE(r) << r.error().Message();
  auto& m = **r;
  EXPECT_TRUE(m.mlocked());
  // 8 bytes of front canary, 4864 of data and 8 of rear canary make 4880.
  ASSERT_EQ(m.Region().size(), 4880u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), m.Region().begin() + 8));
  Bytes seen;
  ASSERT_TRUE(m.WithData([&](std::span<const uint8_t> d) { seen.assign(d.begin(), d.end()); }));
  EXPECT_EQ(seen, key);
  EXPECT_TRUE(m.CheckCanaries());

  ASSERT_TRUE(m.Close());
  EXPECT_TRUE(m.closed());
  EXPECT_TRUE(m.Region().empty());
  EXPECT_TRUE(m.CheckCanaries().error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(m.WithData([](std::span<const uint8_t>) {}));
  EXPECT_TRUE(m.Close());  // a second close does nothing
}

TEST(SecureMemory, OverrunOnEitherSideIsReported) {
  struct Case {
    bool front;
    const char* side;
  } cases[] = {{true, "before"}, {false, "after"}};
  for (const auto& c : cases) {
    auto m = SecureMemory::AllocateSecure(32).value();
    auto region = m->Region();
    // With 32 data bytes the front canary fills 0 to 7, the data 8 to 39 and the rear canary 40 to
    // 47, so the flipped byte is 7 or 40.
    size_t pos = c.front ? 7 : 8 + 32;  // the byte just in front of / just behind the data
    region[pos] ^= 0xff;
    uint64_t got = 0;
    std::memcpy(&got, region.data() + (c.front ? 0 : 40), 8);
    auto s = m->CheckCanaries();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              nurv::Sprintf("memory corruption detected: %s-data canary mismatch (got %x, want %x)", c.side,
                           got, SecureMemory::kCanary));
  }
}

TEST(ServerIdentity, SettersMoveKeysAndZeroingReleasesThem) {
  ServerIdentity id;
  EXPECT_TRUE(id.VerifyCanaries());  // no private keys yet
  EXPECT_TRUE(id.setDilithiumPrivateKey(std::nullopt));
  EXPECT_EQ(id.dilithiumPrivateKey(), nullptr);

  Bytes dilithium(4864, 0xab), ed(64, 0xcd);
  ASSERT_TRUE(id.setDilithiumPrivateKey(std::span<uint8_t>(dilithium)));
  ASSERT_TRUE(id.setEd25519PrivateKey(std::span<uint8_t>(ed)));
  EXPECT_EQ(dilithium, Bytes(4864, 0));  // the caller's copy is gone
  EXPECT_EQ(ed, Bytes(64, 0));
  // This handle is used again after the zeroing, to see that the region itself was closed and not
  // merely dropped by the identity.
  auto region = id.ed25519PrivateKey();
  ASSERT_NE(region, nullptr);
  Bytes held;
  ASSERT_TRUE(region->WithData([&](std::span<const uint8_t> d) { held.assign(d.begin(), d.end()); }));
  EXPECT_EQ(held, Bytes(64, 0xcd));
  EXPECT_TRUE(id.VerifyCanaries());

  // The data ends at 8 + 64 = 72, which is the first byte behind it.
  region->Region()[72] ^= 1;  // the Ed25519 region's rear canary
  auto s = id.VerifyCanaries();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              ::testing::StartsWith("Ed25519 key: memory corruption detected: after-data"));

  std::vector<std::string> lines;
  {
    testutil::LogCapture logs;
    id.ZeroPrivateKeys();
    // The second call finds no keys left, so the warning is logged once. The intact Dilithium
    // region adds no line.
    id.ZeroPrivateKeys();
    lines = logs.Lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("⚠️  Ed25519 key may have been corrupted before zeroing: memory"));
  EXPECT_EQ(id.dilithiumPrivateKey(), nullptr);
  EXPECT_EQ(id.ed25519PrivateKey(), nullptr);
  EXPECT_TRUE(region->closed());
  EXPECT_TRUE(id.VerifyCanaries());
}

TEST(ServerIdentity, CheckDuringShutdownWipeNeverReportsCorruption) {
  for (int round = 0; round < 20; ++round) {
    ServerIdentity id;
    Bytes key(64, 1);
    ASSERT_TRUE(id.setEd25519PrivateKey(std::span<uint8_t>(key)));
    std::atomic<bool> bad{false};
    std::jthread checker([&] {
      // Once set, the flag stays set, so one false report among the 200 checks is enough to fail
      // the round.
      for (int i = 0; i < 200; ++i) bad = bad || !id.VerifyCanaries();
    });
    // The wipe runs while the checker may be anywhere in its loop. A key closed or removed in
    // between must count as absent, not as damaged; repeating the round varies the timing.
    id.ZeroPrivateKeys();
    checker.join();
    EXPECT_FALSE(bad.load());
  }
}

}  // namespace
}  // namespace nurv::identity
