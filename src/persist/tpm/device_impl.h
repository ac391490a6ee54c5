// The command context behind a Device, shared by the files of this folder only.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tcti.h>

#include <string>

#include "base/error.h"
#include "persist/tpm/device.h"

namespace nurv::persist::tpm {

struct Device::Impl {
  std::string path;
  TSS2_TCTI_CONTEXT* tcti = nullptr;  // owned; freed after esys is finalised
  ESYS_CONTEXT* esys = nullptr;       // owned
};

// The command library's text for a response code, such as
// "tpm:session(1):the authorization HMAC check failed and DA counter incremented".
Error tssError(TSS2_RC rc);

}  // namespace nurv::persist::tpm
