// EchoWait: whether a relay that has just passed on a keystroke should look for its echo without going
// to sleep.
//
// A relay that sleeps in poll after passing on a keystroke is woken when the echo comes back. That
// wake-up is a good part of a fast echo's round trip wherever idle processors halt: on a virtual
// machine every wake-up of an idle virtual processor goes through the host, and bare hardware in deep
// idle states is not much quicker. While the answers to short writes have been coming back within
// the bound (kMaxSpin), the relay checks its descriptors without sleeping for a little longer than they
// have been taking, then sleeps as usual. Over a slower link the estimate is above the bound and the
// relay never spins, and it never spins while nothing was passed on, so an idle session costs nothing:
// at most kMaxSpin of processor time per keystroke, and only while echoes come back sooner than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace nurv::channel {

class EchoWait {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest spin after one keystroke.
  static constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(400);
  // Writes of up to this many bytes count as typing (a paste or piped input waits for no echo).
  static constexpr size_t kKeystrokeBytes = 16;

  // A short write was passed on at `now`; an answer already awaited keeps its start.
  void Sent(Clock::time_point now) {
    if (since_) return;
    since_ = now;
    if (!known_) {
      spin_until_ = now + kMaxSpin;  // nothing measured yet: one try at the bound
      return;
    }
    const auto budget = estimate_ + estimate_ / 2;
    spin_until_ = budget <= kMaxSpin ? now + budget : now;
  }
  // Output came the other way at `now`: the answer to what was sent, if anything was.
  void Arrived(Clock::time_point now) {
    if (!since_) return;
    // A long wait (a program that does not echo, a slow link) counts as a few times the bound, so that
    // echoes that come quickly again are trusted again after a few keystrokes.
    const auto took = std::min<std::chrono::nanoseconds>(now - *since_, 4 * kMaxSpin);
    estimate_ = known_ ? (estimate_ * 3 + took) / 4 : took;
    known_ = true;
    since_.reset();
    spin_until_ = {};
  }
  // Whether the relay should look again without sleeping.
  bool Spinning(Clock::time_point now) const { return since_ && now < spin_until_; }
  // Between two looks that found nothing: a pause of kLookEvery without a system call, so that a spin
  // costs a few dozen looks rather than one every few hundred nanoseconds.
  static void PauseBetweenLooks() {
    const auto until = Clock::now() + kLookEvery;
    while (Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }
  static constexpr std::chrono::nanoseconds kLookEvery = std::chrono::microseconds(2);
  // The current estimate of an answer's delay (zero before the first).
  std::chrono::nanoseconds Estimate() const { return estimate_; }

 private:
  std::optional<Clock::time_point> since_;
  Clock::time_point spin_until_{};
  std::chrono::nanoseconds estimate_{0};
  bool known_ = false;
};

}  // namespace nurv::channel
