// The settings file: ParseSettings, then Marshal must round-trip (ParseSettings(Marshal()) gives the same
// Marshal()), before and after Validate fills in its values.
#include "config/settings.h"
#include "fuzz_util.h"

namespace nurv::fuzz {
namespace {

void CheckRoundTrip(const config::Settings& s, std::string_view when) {
  const std::string text = s.Marshal();
  auto back = config::ParseSettings(text);
  NURV_FUZZ_CHECK(back.has_value(), std::string(when) + ": " + back.error().Message() + "\n" + text);
  NURV_FUZZ_CHECK(back->Marshal() == text, std::string(when) + ":\n" + text + "\n---\n" + back->Marshal());
  (void)back->String();
}

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  auto parsed = config::ParseSettings(fuzz::AsText(data, size));
  if (!parsed) return 0;
  fuzz::CheckRoundTrip(*parsed, "parsed");
  for (int64_t index : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{7}, int64_t{999}, int64_t{1000}}) {
    (void)parsed->IsClientAllowed(index);
  }
  if (parsed->Validate()) fuzz::CheckRoundTrip(*parsed, "validated");
  return 0;
}
