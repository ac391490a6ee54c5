// Loopback TCP ports for the programs a test starts (servers, swtpm), which bind them themselves.
//
// A port from binding port 0 comes from the kernel's ephemeral range, which every outgoing connection of
// every test on the machine draws from too: between its release here and the program's own bind it can be
// taken, and the program then fails with "address already in use". These ports come from below that
// range, where the kernel hands out nothing by itself, and each is held for the test program's life by a
// lock on a file under /tmp/nurv-test-ports that every test program honours (whichever checkout it was
// built from), so no two test programs ever get the same one.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace nurv::testutil {

namespace ports_detail {

inline bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the programs bind
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lock on one port's file, or -1 when another test program holds it.
inline int Lock(const std::string& dir, int port) {
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port picked by the kernel, for a machine without a range to draw from (the old race).
inline int KernelPort(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    bool ok = port != 0 && port + count - 1 <= 65535;
    for (int i = 1; ok && i < count; ++i) ok = Bindable(port + i);
    if (ok) return port;
  }
  return 0;
}

}  // namespace ports_detail

// The first of `count` consecutive free loopback ports, reserved for this test program; 0 when none.
inline int ReservePorts(int count = 1) {
  static std::mutex mu;
  static std::vector<int> held;  // lock files, open until the program ends
  std::lock_guard lock(mu);
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 20000;
  const int span = low - first - count;
  const std::string dir = "/tmp/nurv-test-ports";
  if (::mkdir(dir.c_str(), 0777) == 0) ::chmod(dir.c_str(), 01777);  // shared by every user's tests
  if (span < 1000 || (::access(dir.c_str(), W_OK) != 0)) return ports_detail::KernelPort(count);
  // Programs that start together start at different places.
  const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u +
                        static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(held.size()) * 131u;
  for (int i = 0; i < span; ++i) {
    const int port =
        first + static_cast<int>((seed + static_cast<unsigned>(i)) % static_cast<unsigned>(span));
    std::vector<int> locks;
    bool ok = true;
    for (int k = 0; ok && k < count; ++k) {
      int fd = ports_detail::Lock(dir, port + k);
      if (fd >= 0) locks.push_back(fd);
      ok = fd >= 0 && ports_detail::Bindable(port + k);
    }
    if (ok) {
      held.insert(held.end(), locks.begin(), locks.end());
      return port;
    }
    for (int fd : locks) ::close(fd);
  }
  return ports_detail::KernelPort(count);
}

}  // namespace nurv::testutil
