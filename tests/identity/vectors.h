// Shared by the identity tests: the derivation vectors and the published word lists.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "testutil/vectors.h"

namespace nurv::identity::testing {

inline const json::Doc& DerivationVectors() {
  static const json::Doc doc = nurv::testutil::LoadVectors("derivation.json");
  return doc;
}

inline const json::Doc& Derived() { return DerivationVectors()["derived"]; }

}  // namespace nurv::identity::testing
