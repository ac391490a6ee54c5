// What the account side of a login costs per connection: the account's lookup in the password and
// group databases, and PAM's account and session stages with the login records (run as root, with
// /etc/pam.d/nurv or the system's "other" service). Each iteration is one whole login and logout.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "server/login_session.h"
#include "server/session_account.h"

namespace {

using namespace nurv;

void BM_ResolveAccount(benchmark::State& state) {
  config::Settings s;
  s.auth.accounts = {{"1", "root"}};
  for (auto _ : state) {
    server::AccountRefusal refusal;
    auto a = server::ResolveSessionAccount(s, 2, 0, &refusal);  // the default account, nobody
    if (!a) state.SkipWithError(a.error().Message().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ResolveAccount)->Unit(benchmark::kMicrosecond);

void BM_PamLoginAndLogout(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  auto nobody = passwd::LookupAccount("nobody");
  if (!nobody) {
    state.SkipWithError("no nobody");
    return;
  }
  const bool record = state.range(0) != 0;
  for (auto _ : state) {
    std::string reason;
    auto login = server::LoginSession::Open(*nobody, "127.0.0.1", true, &reason);
    if (!login) {
      state.SkipWithError(login.error().Message().c_str());
      return;
    }
    if (record) (*login)->Record(server::LoginSession::NoTerminalLine(7), 0);
    login->reset();
  }
}
BENCHMARK(BM_PamLoginAndLogout)->Arg(0)->Arg(1)->ArgName("utmp")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
