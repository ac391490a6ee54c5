// Opening a TPM 2.0: the probe of the standard device nodes and the transports (a character device, or
// a TPM simulator on a Unix-domain socket or at host:port).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "persist/tpm/config.h"

namespace nurv::persist::tpm {

// The first of "/dev/tpmrm0" and "/dev/tpm0" that exists, or empty text when neither does.
std::string DetectHardwareTPM();
// The same probe over a given list of candidate paths (tests use their own).
std::string detectTPMDevice(std::span<const std::string> candidates);

// An open TPM with its command context. Closed on destruction. Only the owner uses it; it is not shared
// between tasks (the command library keeps per-context state).
class Device {
 public:
  struct Impl;
  explicit Device(std::unique_ptr<Impl> impl);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Path() const;
  Impl& impl() { return *impl_; }
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The text callers report when there is no TPM to use.
inline constexpr char kNoDeviceMessage[] = "failed to get TPM device";

// Opens the TPM of config: DevicePath, or the probed device node when that is empty. A DevicePath that
// names a Unix-domain socket, or has the form host:port, is a TPM simulator (swtpm); anything else is
// opened as a character device. When TPM use is disabled or no device is found, the error is exactly
// "failed to get TPM device" (IsNoDevice tells it apart). A device that cannot be opened or reached
// gives "open <path>: <reason>"; one that does not answer as a TPM 2.0 gives
// "open <path>: device is not a TPM 2.0".
Result<std::unique_ptr<Device>> InitTPM(const TPMConfig& config);
bool IsNoDevice(const Error& err);

}  // namespace nurv::persist::tpm
