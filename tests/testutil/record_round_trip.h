// One table of round trips over persisted records (base/json_record.h). A test program lists its records
// as RecordCase<S> entries: a name, a sample with every member set, and the decoder the program uses.
// Each case checks that the sample's text names every member of the table, that decoding it and
// encoding again gives the same text byte for byte (so no member is lost or changed on the way), that
// the empty record survives too, and that the JSON copies of secret members are overwritten.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "base/json_record.h"

namespace nurv::testutil {

template <json::Record S>
struct RecordCase {
  std::string name;
  std::function<S()> sample;
};

template <json::Record S>
void CheckRecordRoundTrip(const RecordCase<S>& c) {
  SCOPED_TRACE(c.name);
  const S sample = c.sample();
  const std::string text = json::Encode(sample);
  const auto doc = json::Doc::parse(text);
  json::ForEachField(json::TableOf<S>().fields, [&](const auto& f) {
    EXPECT_TRUE(doc.contains(std::string(f.key))) << "the sample leaves out " << f.key;
  });

  auto back = json::Decode<S>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(json::Encode(*back), text);

  const std::string empty = json::Encode(S{});
  auto empty_back = json::Decode<S>(empty);
  ASSERT_TRUE(empty_back) << empty_back.error().Message();
  EXPECT_EQ(json::Encode(*empty_back), empty);

  // After the wipe, a secret member keeps no text; every other member is as written.
  json::Value wiped = json::EncodeValue(sample);
  json::WipeSecrets<S>(wiped);
  const json::Value plain = json::EncodeValue(sample);
  json::ForEachField(json::TableOf<S>().fields, [&](const auto& f) {
    const std::string key(f.key);
    if (f.secrecy == json::Secrecy::kSecret) {
      EXPECT_EQ(wiped[key].dump().find_first_not_of("\"[], "), std::string::npos)
          << key << " still holds " << wiped[key].dump();
    } else if (!json::Record<std::remove_cvref_t<decltype(sample.*f.member)>>) {
      EXPECT_EQ(wiped[key], plain[key]) << key;
    }
  });
}

}  // namespace nurv::testutil
