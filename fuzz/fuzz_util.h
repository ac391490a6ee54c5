// Shared pieces of the fuzz targets: a check that stops the run with a message, quiet logs, and a
// socketpair whose far end a peer thread drives.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"

namespace nurv::fuzz {

// Stops the run (libFuzzer records the input as a crash) when cond is false.
#define NURV_FUZZ_CHECK(cond, what)                                                            \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, #cond, \
                   std::string(what).c_str());                                                 \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

// Log lines would flood the fuzzer's output and slow every run down; NURV_FUZZ_LOGS=1 keeps them (to
// see what one input does).
inline void SilenceLogs() {
  if (std::getenv("NURV_FUZZ_LOGS") != nullptr) return;
  log::SetLineSink([](std::string_view) {});
  log::SetNoticeSink([](std::string_view) {});
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A connected pair of stream sockets: fds[0] for the code under test, fds[1] for the peer.
inline void MakeSocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
}

// Sends all of data on fd; false when the other side went away (no SIGPIPE).
inline bool SendAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nurv::fuzz
