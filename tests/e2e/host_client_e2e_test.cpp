// This build's server with a client built for the host from the same sources: in a cross build, the
// server runs under the emulator and serves the host's own client over loopback.
#include <gtest/gtest.h>

#include "e2e/shell_session.h"

#ifndef NURV_TEST_HOST_CLIENT
#define NURV_TEST_HOST_CLIENT ""
#endif

namespace nurv::e2e {
namespace {

TEST(HostClientE2E, ServerOfThisBuildServesTheHostClient) {
  const std::string client = NURV_TEST_HOST_CLIENT;
  if (client.empty()) {
    GTEST_SKIP() << "no host client given (NURV_TEST_HOST_CLIENT is empty): a native build's server and "
                    "client are the host's, and the other end-to-end tests run them together";
  }
  ShellServer server(5330);
  ASSERT_TRUE(server.ok()) << server.problem();
  server.UseClient(client);
  struct Case {
    std::string source, padding, mode, protocol;
  } cases[] = {
      {"127.0.30.1", "1024", "hybrid", "NURV/2.0-PQ-HYBRID"},
      {"127.0.30.2", "LEGACY", "pq-only", "NURV/2.0-PQ-ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " with padding " + c.padding);
    NurvRun run = server.RunNurv(c.source, "echo hello-$((6*7)) mode=$NURV_PROTOCOL_MODE\nexit\n",
                                 {"-shell", "bash", "-t", "-padding", c.padding, "-mode", c.mode});
    EXPECT_EQ(run.status, 0) << run.err << "\n--- server:\n" << server.server().Err();
    EXPECT_NE(run.out.find("hello-42 mode=" + c.protocol + "\r\n"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace nurv::e2e
