/*
 * Checks that memory regions meant for secrets are zeroed before they are unmapped, whichever way
 * they are given up. The fixture installs an observer that copies each mapping just before it goes
 * into a global list, which the tests then inspect. Resizing, reading a file and locking as a
 * separate step are covered as well.
 */
#include "crypto/locked_region.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nurv::crypto {
namespace {

// What the release observer saw: the mapping's bytes right before it was unmapped.
std::vector<std::vector<uint8_t>> g_released;

// The bytes are copied because the span points into memory that is about to be unmapped.
void Record(std::span<const uint8_t> mapping) { g_released.emplace_back(mapping.begin(), mapping.end()); }

class LockedRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    LockedRegion::SetReleaseObserverForTesting(Record);
  }
  // The observer is process-wide, so it is removed to keep later tests from recording into the
  // list.
  void TearDown() override { LockedRegion::SetReleaseObserverForTesting(nullptr); }

  static bool AllZero(const std::vector<uint8_t>& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
  }
};

TEST_F(LockedRegionTest, EveryWayOfLettingGoWipesTheWholeMapping) {
  const std::string secret = "abandon ability able about above absent absorb abstract";
  auto fill = [&] {
    auto r = LockedRegion::Allocate(secret.size());
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->locked());
    EXPECT_EQ(r->size(), secret.size());
    EXPECT_GE(r->capacity(), secret.size());
    std::memcpy(r->data(), secret.data(), secret.size());
    EXPECT_EQ(r->view(), secret);
    return std::move(*r);
  };
  struct Case {
    const char* name;
    void (*let_go)(LockedRegion&);
  };
  // The lambdas capture nothing, so they convert to plain function pointers. In the destructor
  // case the region moves into a local that dies when the lambda returns.
  const Case cases[] = {
      {"explicit release", [](LockedRegion& r) { r.Release(); }},
      {"destructor", [](LockedRegion& r) { LockedRegion gone = std::move(r); }},
      {"move assignment over it", [](LockedRegion& r) { r = LockedRegion(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_released.clear();
    LockedRegion r = fill();
    // Read before letting go, as the region is empty afterwards. Comparing with the capacity
    // covers the bytes beyond the secret's length too.
    const size_t mapped = r.capacity();
    c.let_go(r);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.data(), nullptr);
    ASSERT_EQ(g_released.size(), 1u);  // one mapping, released once: a move leaves no second copy
    EXPECT_EQ(g_released[0].size(), mapped);
    EXPECT_TRUE(AllZero(g_released[0]));
    r.Release();  // repeating is harmless
    EXPECT_EQ(g_released.size(), 1u);
  }
}

TEST_F(LockedRegionTest, ResizeWipesWhatItDrops) {
  auto r = LockedRegion::Allocate(16);
  ASSERT_TRUE(r);
  std::memset(r->data(), 'x', 16);
  ASSERT_TRUE(r->Resize(4));
  ASSERT_TRUE(r->Resize(16));
  // Had the shrink to 4 left the old bytes in place, growing back would show 'x' in positions 4 to
  // 15.
  EXPECT_EQ(r->view(), std::string("xxxx") + std::string(12, '\0'));
  EXPECT_FALSE(r->Resize(r->capacity() + 1));
  EXPECT_EQ(r->size(), 16u);
}

TEST_F(LockedRegionTest, ReadFileFillsLockedPages) {
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/nurv-locked-region-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "key bytes\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  {
    // The inner scope ends the region's life, so its release is recorded before the checks below.
    auto r = LockedRegion::ReadFile(path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->locked());
    EXPECT_EQ(r->view(), text);
  }
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_TRUE(AllZero(g_released[0]));
  ::unlink(path);

  // Starts as true so that the call has to clear it: a missing file is not a locking failure.
  bool lock_failed = true;
  auto missing = LockedRegion::ReadFile(std::string(path) + "-gone", &lock_failed);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(lock_failed);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(LockedRegionTest, MappedButNotYetLocked) {
  auto r = LockedRegion::Map(0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->locked());
  EXPECT_NE(r->data(), nullptr);  // a page even for no bytes
  EXPECT_TRUE(r->Lock());
  EXPECT_TRUE(r->locked());
  LockedRegion empty;
  // A default-constructed region has no mapping to lock.
  EXPECT_FALSE(empty.Lock());
}

}  // namespace
}  // namespace nurv::crypto
