#include "server/address_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace nurv::server {
namespace {

TEST(AddressSlots, EachAddressHoldsAtMostItsBoundUntilItGivesSlotsBack) {
  AddressSlots slots(3);
  std::vector<std::unique_ptr<AddressSlots::Slot>> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(slots.Take("10.0.0.1"));
    ASSERT_TRUE(a.back()) << i;
  }
  EXPECT_FALSE(slots.Take("10.0.0.1"));
  EXPECT_EQ(slots.Held("10.0.0.1"), 3u);
  // Another address is not held back by the first.
  auto b = slots.Take("10.0.0.2");
  EXPECT_TRUE(b);
  // A slot given back (released, or destroyed) can be taken again; a second release changes nothing.
  a[0]->Release();
  a[0]->Release();
  EXPECT_EQ(slots.Held("10.0.0.1"), 2u);
  auto again = slots.Take("10.0.0.1");
  EXPECT_TRUE(again);
  EXPECT_FALSE(slots.Take("10.0.0.1"));
  a.clear();
  again.reset();
  EXPECT_EQ(slots.Held("10.0.0.1"), 0u);
}

TEST(AddressSlots, ZeroMeansNoBound) {
  AddressSlots slots(0);
  std::vector<std::unique_ptr<AddressSlots::Slot>> held;
  for (int i = 0; i < 1000; ++i) held.push_back(slots.Take("10.0.0.1"));
  for (const auto& s : held) EXPECT_TRUE(s);
  EXPECT_EQ(slots.Held("10.0.0.1"), 1000u);
}

TEST(AddressSlots, ConcurrentTakersNeverExceedTheBound) {
  AddressSlots slots(16);
  std::atomic<int> over{0};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto s = slots.Take("10.0.0.1");
        if (s && slots.Held("10.0.0.1") > 16) ++over;
      }
    });
  }
  tasks.clear();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(slots.Held("10.0.0.1"), 0u);
}

}  // namespace
}  // namespace nurv::server
