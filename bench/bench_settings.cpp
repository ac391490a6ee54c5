// Writes a settings file for a benchmark server: the defaults, with the knock and shell ports on free
// loopback ports and a knock rate limit that many runs from fresh addresses never reach. Prints the two
// port numbers ("KNOCK SHELL") on standard output for the scripts in scripts/bench-*.sh.
//
//   bench_settings PATH [IDLE_MINUTES]
//   bench_settings -free-port        prints one free loopback port (for the other servers of a bench)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/file.h"
#include "base/passwd.h"
#include "config/settings.h"
#include "net/listener.h"

namespace {

int FreePort() {
  auto l = nurv::net::Listener::Listen("127.0.0.1", 0);
  if (!l) return 0;
  int port = (*l)->Port();
  (*l)->Close();
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nurv;
  if (argc == 2 && std::string(argv[1]) == "-free-port") {
    const int port = FreePort();
    if (port == 0) return 1;
    std::printf("%d\n", port);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_settings PATH [IDLE_MINUTES] | -free-port\n");
    return 2;
  }
  const std::string path = argv[1];
  const int knock = FreePort(), shell = FreePort();
  if (knock == 0 || shell == 0 || knock == shell) {
    std::fprintf(stderr, "bench_settings: no free loopback ports\n");
    return 1;
  }
  config::Settings s = config::generateDefaults();
  s.server.knock_port = "127.0.0.1:" + std::to_string(knock);
  s.server.ssh_port = "127.0.0.1:" + std::to_string(shell);
  if (argc == 3) s.server.idle_timeout_minutes = std::atoi(argv[2]);
  s.rate_limiting.knock_max_attempts_per_minute = 100000;
  // The bench's users run as the account that runs the bench (as every session did before accounts
  // were mapped), so that figures stay comparable: the users of later connections (1 to 40) and those
  // of first connections (100 on).
  if (auto self = passwd::LookupAccount(::getuid())) {
    for (int index = 1; index <= 40; ++index) s.auth.accounts.emplace_back(std::to_string(index), self->name);
    for (int index = 100; index < 400; ++index) s.auth.accounts.emplace_back(std::to_string(index), self->name);
  }
  if (auto st = file::MakeDirs(file::Dir(path), 0700); !st) {
    std::fprintf(stderr, "bench_settings: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = s.Save(path); !st) {
    std::fprintf(stderr, "bench_settings: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%d %d\n", knock, shell);
  return 0;
}
