// A scratch directory removed with its contents when the test ends, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace nurv::config::testing {

using TempDir = nurv::testutil::TempDir;

using LogCapture = nurv::testutil::LogCapture;

}  // namespace nurv::config::testing
