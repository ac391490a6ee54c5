#include "crypto/argon2.h"

#include <argon2.h>
#include <sys/mman.h>

#include <mutex>
#include <string>
#include <vector>

namespace nurv::crypto {
namespace {

// Every login costs an Argon2id pass over 64 MiB. Fresh memory for each would be 16k page faults and
// zeroing by the kernel before any hashing starts, so the blocks are kept, already faulted in, for the
// next derivation. libargon2 wipes them before handing them back. Only this much is kept between
// derivations, so an idle server does not hold the largest block size ever used.
constexpr size_t kArenaKeepBytes = size_t{128} << 20;

struct Arena {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, size_t>> free;  // kept blocks, exact sizes
  size_t kept = 0;
};

Arena& TheArena() {
  static Arena* arena = new Arena();  // never destroyed: derivations may run during exit
  return *arena;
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
      a.free.emplace_back(memory, bytes);
      a.kept += bytes;
      return;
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
