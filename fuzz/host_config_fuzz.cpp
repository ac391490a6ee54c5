// The client's configuration file (~/.nurv/config): ParseHostConfig over the input for a few host
// names. The first line of the input, when it is short, is used as one more host name. Whatever the
// text, the reading is the same twice, a port read is never 0, and an error names its line.
#include <string>
#include <string_view>

#include "client/host_config.h"
#include "fuzz_util.h"

namespace {

bool Same(const nurv::client::HostConfig& a, const nurv::client::HostConfig& b) {
  return a.address == b.address && a.port == b.port && a.knock_port == b.knock_port &&
         a.credentials == b.credentials && a.user == b.user && a.shell == b.shell;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  const std::string_view text = fuzz::AsText(data, size);
  const std::string_view first_line = text.substr(0, text.find('\n'));

  for (std::string_view host : {std::string_view("box"), std::string_view("work.example"), std::string_view(""),
                                first_line.size() <= 64 ? first_line : std::string_view("x")}) {
    auto parsed = client::ParseHostConfig(text, host);
    auto again = client::ParseHostConfig(text, host);
    NURV_FUZZ_CHECK(parsed.has_value() == again.has_value(), std::string(host));
    if (!parsed) {
      NURV_FUZZ_CHECK(parsed.error().Message().starts_with("line "), parsed.error().Message());
      continue;
    }
    NURV_FUZZ_CHECK(Same(*parsed, *again), std::string(host));
    NURV_FUZZ_CHECK(!parsed->port || *parsed->port != 0, std::string(host));
    NURV_FUZZ_CHECK(!parsed->knock_port || *parsed->knock_port != 0, std::string(host));
  }
  return 0;
}
