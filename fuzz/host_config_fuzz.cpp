// The client's configuration file (~/.nurv/config): ParseHostConfig over the input for a few host
// names. The first line of the input, when it is short, is used as one more host name. Whatever the
// text, the reading is the same twice, a port read is never 0, and an error names its line and holds no
// control byte of the input (it is shown on a terminal). Each line is also given as a -o setting.
#include <string>
#include <string_view>

#include "client/host_config.h"
#include "fuzz_util.h"

namespace {

bool Same(const nurv::client::HostConfig& a, const nurv::client::HostConfig& b) {
  return a.address == b.address && a.port == b.port && a.knock_port == b.knock_port &&
         a.credentials == b.credentials && a.user == b.user && a.shell == b.shell &&
         a.connect_timeout_seconds == b.connect_timeout_seconds && a.address_family == b.address_family &&
         a.batch_mode == b.batch_mode;
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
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
      NURV_FUZZ_CHECK(!HasControlByte(parsed.error().Message()), parsed.error().Message());
      continue;
    }
    NURV_FUZZ_CHECK(Same(*parsed, *again), std::string(host));
    NURV_FUZZ_CHECK(!parsed->port || *parsed->port != 0, std::string(host));
    NURV_FUZZ_CHECK(!parsed->knock_port || *parsed->knock_port != 0, std::string(host));
  }
  client::HostConfig options;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto st = client::ApplyHostOption(line, options);
    if (!st) NURV_FUZZ_CHECK(!HasControlByte(st.error().Message()), st.error().Message());
  }
  NURV_FUZZ_CHECK(!options.port || *options.port != 0, "option port");
  return 0;
}
