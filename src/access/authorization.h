// The per-address authorisation record: a successful knock stores the user index and the shell under the
// client's address; the shell-port handler reads them when that address connects within the record's
// lifetime (300 seconds). Reading does not consume the record.
//
// Threads: knock tasks write, shell-port tasks read, the thread of the records' timer queue expires
// entries; one reader-writer lock guards the maps and is never held across other locks or I/O.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/timer_queue.h"

namespace nurv::access {

struct UserData {
  int user_index = 0;  // 0: no record
  std::string shell;
};

class AuthorizationRecords {
 public:
  static constexpr std::chrono::seconds kLifetime{300};

  // The queue must outlive the records (the process-wide one does).
  explicit AuthorizationRecords(std::chrono::milliseconds lifetime = kLifetime,
                                net::TimerQueue& timers = net::TimerQueue::Shared());
  ~AuthorizationRecords();
  AuthorizationRecords(const AuthorizationRecords&) = delete;
  AuthorizationRecords& operator=(const AuthorizationRecords&) = delete;

  // Stores the record for client_ip (replacing any earlier one) and expires it after the lifetime.
  void setUserDataForIP(std::string_view client_ip, int user_index, std::string_view shell);
  // The record for client_ip, or {0, ""} when there is none.
  UserData getUserDataForIP(std::string_view client_ip) const;

  size_t Count() const;

 private:
  void Expire(const std::string& client_ip, uint64_t tag);

  const std::chrono::milliseconds lifetime_;
  mutable std::shared_mutex user_data_mu_;
  std::unordered_map<std::string, int> user_index_by_ip_;
  std::unordered_map<std::string, std::string> shell_by_ip_;
  // The timer that expires the current record of an address, with the tag that tells it from the
  // timers of earlier records.
  struct Expiry {
    uint64_t tag = 0;
    net::TimerQueue::Id timer = 0;
  };
  std::unordered_map<std::string, Expiry> expiry_by_ip_;
  uint64_t next_tag_ = 0;
  net::TimerQueue& timers_;  // the destructor cancels our timers before the maps go
};

// The process-wide records that the knock port writes and the shell port reads.
AuthorizationRecords& ProcessAuthorizationRecords();
inline void setUserDataForIP(std::string_view client_ip, int user_index, std::string_view shell) {
  ProcessAuthorizationRecords().setUserDataForIP(client_ip, user_index, shell);
}
inline UserData getUserDataForIP(std::string_view client_ip) {
  return ProcessAuthorizationRecords().getUserDataForIP(client_ip);
}

}  // namespace nurv::access
