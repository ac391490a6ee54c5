// Waits for something another task does: polls the predicate until it holds or the timeout has passed,
// and asks once more at the end. Returns whether it held; a test asserts on that, or on the state
// itself afterwards.
#pragma once

#include <chrono>
#include <thread>

namespace nurv::testutil {

template <typename Predicate>
bool Eventually(Predicate&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(holds());
}

}  // namespace nurv::testutil
