// The session registry: every live EncryptedSession by client address, so that shutdown can close them
// all. Connection tasks add and remove their own session; the registry only holds references.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "channel/encrypted_session.h"

namespace nurv::channel {

class Manager {
 public:
  // Stores the session under the address, replacing any session stored there.
  void Add(const std::string& client_address, std::shared_ptr<EncryptedSession> session);
  // Deletes the address's entry, whatever session it holds.
  void Remove(const std::string& client_address);
  // Closes every stored session and empties the registry.
  void CloseAll();
  // Called by the periodic session cleaner; sessions leave the registry with their connection task, so
  // there is nothing to sweep.
  void Cleanup();

  size_t Size() const;
  std::shared_ptr<EncryptedSession> Get(const std::string& client_address) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<EncryptedSession>> sessions_;
};

}  // namespace nurv::channel
