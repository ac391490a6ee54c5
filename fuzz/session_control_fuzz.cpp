// The session options (the "SESSION:" message of a client with key agreement) and control records as
// the server reads them. Options that parse keep every member within its bounds and parse the same when
// rebuilt; a record that parses lies inside its input.
#include <string>

#include "channel/session_control.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  using namespace nurv::channel;
  const std::string_view text = fuzz::AsText(data, size);

  for (std::string message : {std::string(text), std::string(kSessionPrefix) + std::string(text)}) {
    auto opts = ParseSessionRequest(message);
    if (!opts) continue;
    NURV_FUZZ_CHECK(IsSessionMessage(message), message);
    NURV_FUZZ_CHECK(opts->rows >= 1 && opts->rows <= kMaxWindowSide, message);
    NURV_FUZZ_CHECK(opts->cols >= 1 && opts->cols <= kMaxWindowSide, message);
    NURV_FUZZ_CHECK(opts->term.size() <= kMaxTermLength, message);
    NURV_FUZZ_CHECK(!opts->command || (!opts->command->empty() && opts->command->size() <= kMaxCommandBytes &&
                                       opts->command->find('\0') == std::string::npos),
                    message);
    NURV_FUZZ_CHECK(CheckSessionRequest(*opts).has_value() || FormatSessionRequest(*opts).size() > kMaxSessionMessage,
                    message);
    auto again = ParseSessionRequest(FormatSessionRequest(*opts));
    NURV_FUZZ_CHECK(again && again->term == opts->term && again->rows == opts->rows &&
                        again->cols == opts->cols && again->command == opts->command &&
                        again->WantsPty() == opts->WantsPty(),
                    message);
  }

  const std::span<const uint8_t> bytes(data, size);
  if (auto rec = ParseControlRecord(bytes)) {
    NURV_FUZZ_CHECK(
        rec->body.data() >= data + kControlHeader && rec->body.data() + rec->body.size() <= data + size,
        "record body outside its input");
    (void)ParseWindowBody(rec->body);
    (void)ParseExitBody(rec->body);
  }
  return 0;
}
