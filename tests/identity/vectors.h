// Shared by the identity tests: the derivation vectors and the published word lists.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"

namespace nurv::identity::testing {

inline const json::Doc& DerivationVectors() {
  static const json::Doc doc = [] {
    auto text = nurv::file::Read(std::string(NURV_TEST_DATA) + "/vectors/derivation.json");
    EXPECT_TRUE(text) << text.error().Message();
    return json::Parse(text.value_or("{}")).value();
  }();
  return doc;
}

inline const json::Doc& Derived() { return DerivationVectors()["derived"]; }

}  // namespace nurv::identity::testing
