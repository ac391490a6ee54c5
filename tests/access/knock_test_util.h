// Shared pieces of the knock tests: captured log lines, a recording knock logger, the derivation
// vectors and a settable clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/knock_logger.h"
#include "access/port_knocker.h"
#include "base/encoding.h"
#include "base/log.h"
#include "testutil/log_capture.h"
#include "testutil/vectors.h"

namespace nurv::access::testing {

using LogCapture = nurv::testutil::LogCapture;

struct KnockRecord {
  std::string ip;
  bool success;
  std::string reason;
  bool operator==(const KnockRecord&) const = default;
};

class RecordingKnockLogger : public KnockLogger {
 public:
  // Copies the views into owned strings, because the records outlive the call. The lock lets
  // concurrent knocks share one logger.
  void LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) override {
    std::lock_guard lock(mu_);
    records_.push_back({std::string(ip), success, std::string(reason)});
  }
  std::vector<KnockRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<KnockRecord> records_;
};

// The derivation vectors: a mnemonic, server 1234, its pepper, and user 7's knock words and proofs.
struct DerivationVectors {
  std::vector<std::string> mnemonic_words;
  int server_index = 0;
  Bytes pepper;
  int user_index = 0;
  std::vector<std::string> knock_words;
  std::vector<std::string> knock_proofs;
};

inline const DerivationVectors& Vectors() {
  static const DerivationVectors v = [] {
    const auto doc = nurv::testutil::LoadVectors("derivation.json");
    const auto& d = doc.at("derived");
    DerivationVectors out;
    std::string mnemonic = d.at("mnemonic");
    for (size_t pos = 0; pos < mnemonic.size();) {
      const size_t end = std::min(mnemonic.find(' ', pos), mnemonic.size());
      out.mnemonic_words.push_back(mnemonic.substr(pos, end - pos));
      pos = end + 1;
    }
    out.server_index = d.at("server_index");
    out.pepper = *HexDecode(d.at("pepper_hex").get<std::string>());
    out.user_index = d.at("user_index");
    out.knock_words = d.at("knock_words").get<std::vector<std::string>>();
    out.knock_proofs = d.at("knock_proofs").get<std::vector<std::string>>();
    return out;
  }();
  return v;
}

// A UserPreparer that hands each user index to a function.
class PrepareUserFn : public UserPreparer {
 public:
  explicit PrepareUserFn(std::function<void(int)> fn) : fn_(std::move(fn)) {}
  void PrepareUser(int user_index) override { fn_(user_index); }

 private:
  std::function<void(int)> fn_;
};

// A clock that tests move by hand.
class ManualClock {
 public:
  // The base never changes and the offset is atomic, so one thread may advance the clock while
  // others read it.
  KnockClock::time_point Now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(KnockClock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // The returned function keeps this pointer, so the clock must outlive the knocker that calls it.
  std::function<KnockClock::time_point()> Fn() {
    return [this] { return Now(); };
  }

 private:
  // Far from the clock's epoch, as a real clock is.
  KnockClock::time_point base_ = KnockClock::time_point{} + std::chrono::hours(24 * 365);
  std::atomic<int64_t> offset_{0};
};

}  // namespace nurv::access::testing
