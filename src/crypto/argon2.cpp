#include "crypto/argon2.h"

#include <argon2.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "base/quiet_thread.h"

namespace nurv::crypto {
namespace {

// Every login costs an Argon2id pass over 64 MiB. Fresh memory for each would be 16k page faults and
// zeroing by the kernel before any hashing starts (on a virtual machine whose freed memory goes back to
// the host, tens of milliseconds or more), so the blocks are kept, already faulted in, for the next
// derivation. libargon2 wipes them before handing them back. Only this much is kept between
// derivations, so a server does not hold the largest block size ever used, and only for kKeepFor after
// the last derivation ended: logins that come together reuse the blocks, and a server that has had
// none for a while gives the memory back to the system (a thread of its own, asleep until then,
// unmaps the blocks).
constexpr size_t kArenaKeepBytes = size_t{128} << 20;
constexpr auto kKeepFor = std::chrono::seconds(30);

struct Arena {
  std::mutex mu;
  std::condition_variable_any kept_changed;
  std::vector<std::pair<uint8_t*, size_t>> free;  // kept blocks, exact sizes
  size_t kept = 0;
  std::chrono::steady_clock::time_point last_release{};
  bool releaser_started = false;
};

// The task that unmaps the kept blocks: started by the first block kept, stopped and joined when the
// process exits.
std::jthread releaser;

Arena& TheArena() {
  static Arena* arena = new Arena();  // never destroyed: derivations may run during exit
  return *arena;
}

// Unmaps the kept blocks once kKeepFor has passed since the last one came back, until stopped.
void ReleaseWhenUnused(Arena& a, std::stop_token stop) {
  std::unique_lock lock(a.mu);
  for (;;) {
    if (!a.kept_changed.wait(lock, stop, [&] { return !a.free.empty(); })) return;
    const auto due = a.last_release + kKeepFor;
    if (std::chrono::steady_clock::now() < due) {
      if (!a.kept_changed.wait_until(lock, stop, due, [] { return false; }) && stop.stop_requested()) return;
      continue;  // a block may have come back (or been taken) meanwhile: look again
    }
    std::vector<std::pair<uint8_t*, size_t>> blocks;
    blocks.swap(a.free);
    a.kept = 0;
    lock.unlock();
    for (auto [memory, bytes] : blocks) ::munmap(memory, bytes);
    lock.lock();
  }
}

int Allocate(uint8_t** memory, size_t bytes) {
  Arena& a = TheArena();
  {
    std::lock_guard lock(a.mu);
    for (auto it = a.free.begin(); it != a.free.end(); ++it) {
      if (it->second == bytes) {
        *memory = it->first;
        a.kept -= bytes;
        a.free.erase(it);
        return ARGON2_OK;
      }
    }
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void Release(uint8_t* memory, size_t bytes) {
  if (memory == nullptr) return;
  Arena& a = TheArena();
  {
    std::lock_guard lock(a.mu);
    if (a.kept + bytes <= kArenaKeepBytes) {
      if (!a.releaser_started) {
        try {
          releaser = StartWithoutSignals([&a](std::stop_token stop) { ReleaseWhenUnused(a, stop); });
          a.releaser_started = true;
        } catch (const std::system_error&) {
          // No thread for the release: the block is not kept.
        }
      }
      if (a.releaser_started) {
        a.free.emplace_back(memory, bytes);
        a.kept += bytes;
        a.last_release = std::chrono::steady_clock::now();
        a.kept_changed.notify_all();
        return;
      }
    }
  }
  ::munmap(memory, bytes);
}

}  // namespace

Result<SecureBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params) {
  SecureBytes out(params.output_length);
  static uint8_t kEmpty[1] = {0};
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 reads the password and salt only; its struct just lacks const.
  ctx.pwd = password.empty() ? kEmpty : const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = salt.empty() ? kEmpty : const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = Allocate;
  ctx.free_cbk = Release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

}  // namespace nurv::crypto
