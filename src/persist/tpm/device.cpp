#include "persist/tpm/device.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti_device.h>
#include <tss2/tss2_tcti_swtpm.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "base/unique_fd.h"
#include "persist/tpm/device_impl.h"

namespace nurv::persist::tpm {
namespace {

// The longest a single command may take. Key generation on a slow hardware TPM takes seconds; the
// bound only keeps a peer that accepts but never answers from hanging start-up.
constexpr int32_t kCommandTimeoutMs = 120'000;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port" with a numeric port; a path (anything with a '/') is never one.
std::optional<HostPort> parseHostPort(const std::string& s) {
  if (s.find('/') != std::string::npos) return std::nullopt;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return std::nullopt;
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (!ParseDecimal(port, 1, 65535, PlusSign::kRefused)) return std::nullopt;
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find(',') != std::string::npos) return std::nullopt;
  return HostPort{host, port};
}

// A connection attempt ahead of the command library's own, so that an unreachable simulator is
// reported with the system's reason ("connection refused") instead of a bare I/O failure.
Status probeUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("open " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(ErrnoError("open " + path, errno));
  return Ok();
}

Status probeTcp(const std::string& path, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list); rc != 0)
    return Fail("open " + path + ": " + ::gai_strerror(rc));
  int last = ECONNREFUSED;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else {
      last = errno;
    }
  }
  ::freeaddrinfo(list);
  if (!ok) return Fail(ErrnoError("open " + path, last));
  return Ok();
}

Error notTPM20(const std::string& path) { return Error("open " + path + ": device is not a TPM 2.0"); }

using TctiInit = TSS2_RC (*)(TSS2_TCTI_CONTEXT*, size_t*, const char*);

// The node or socket was reached already, so a transport that fails to start here (the device
// transport reads a response header while starting) is talking to something that is no TPM 2.0.
Result<TSS2_TCTI_CONTEXT*> makeTcti(const std::string& path, TctiInit init, const std::string& conf) {
  size_t size = 0;
  if (TSS2_RC rc = init(nullptr, &size, conf.c_str()); rc != TSS2_RC_SUCCESS)
    return Wrap("open " + path, tssError(rc));
  auto* ctx = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
  if (!ctx) return Fail("open " + path + ": out of memory");
  if (TSS2_RC rc = init(ctx, &size, conf.c_str()); rc != TSS2_RC_SUCCESS) {
    std::free(ctx);
    return Fail(notTPM20(path));
  }
  return ctx;
}

// True when the TPM reports the "2.0" family. A TPM 1.2 answers in a format of its own, which the
// command library rejects, so any failure here also means "not a TPM 2.0".
bool isTPM20(ESYS_CONTEXT* esys) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* cap = nullptr;
  TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                  TPM2_PT_FAMILY_INDICATOR, 1, &more, &cap);
  bool ok = rc == TSS2_RC_SUCCESS && cap != nullptr && cap->capability == TPM2_CAP_TPM_PROPERTIES &&
            cap->data.tpmProperties.count >= 1 &&
            cap->data.tpmProperties.tpmProperty[0].property == TPM2_PT_FAMILY_INDICATOR &&
            cap->data.tpmProperties.tpmProperty[0].value == 0x322E3000;  // "2.0\0"
  Esys_Free(cap);
  return ok;
}

}  // namespace

Error tssError(TSS2_RC rc) { return Error(Tss2_RC_Decode(rc)); }

std::string detectTPMDevice(std::span<const std::string> candidates) {
  for (const auto& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return "";
}

std::string DetectHardwareTPM() {
  static const std::string kCandidates[] = {"/dev/tpmrm0", "/dev/tpm0"};
  return detectTPMDevice(kCandidates);
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { Close(); }
const std::string& Device::Path() const { return impl_->path; }
void Device::Close() {
  if (!impl_) return;
  if (impl_->esys) Esys_Finalize(&impl_->esys);
  if (impl_->tcti) {
    Tss2_Tcti_Finalize(impl_->tcti);
    std::free(impl_->tcti);
    impl_->tcti = nullptr;
  }
}

Result<std::unique_ptr<Device>> InitTPM(const TPMConfig& config) {
  if (!config.Enabled) return Fail(kNoDeviceMessage, ErrorKind::kNoDevice);
  std::string path = config.DevicePath.empty() ? DetectHardwareTPM() : config.DevicePath;
  if (path.empty()) return Fail(kNoDeviceMessage, ErrorKind::kNoDevice);

  // The command library writes its own diagnostics to standard error unless told otherwise; ours carry
  // the same reasons inside the returned errors. An operator's own TSS2_LOG setting is kept.
  static const bool quiet = [] { return ::setenv("TSS2_LOG", "all+none", 0) == 0; }();
  (void)quiet;

  auto impl = std::make_unique<Device::Impl>();
  impl->path = path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  std::optional<HostPort> tcp = exists ? std::nullopt : parseHostPort(path);
  Result<TSS2_TCTI_CONTEXT*> tcti = nullptr;
  if (exists && S_ISSOCK(st.st_mode)) {
    if (auto s = probeUnixSocket(path); !s) return Fail(s.error());
    tcti = makeTcti(path, Tss2_Tcti_Swtpm_Init, "path=" + path);
  } else if (tcp) {
    if (auto s = probeTcp(path, *tcp); !s) return Fail(s.error());
    tcti = makeTcti(path, Tss2_Tcti_Swtpm_Init, "host=" + tcp->host + ",port=" + tcp->port);
  } else {
    // The command library only says "I/O failure" for a node it cannot open; find the reason first.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      // A node that is there but will not open is that node's fault, not a missing TPM.
      Error e = ErrnoError("open " + path, errno);
      return Fail(e.Is(ErrorKind::kNoDevice) ? Error(e.Message()) : e);
    }
    fd.reset();
    tcti = makeTcti(path, Tss2_Tcti_Device_Init, path);
  }
  if (!tcti) return Fail(tcti.error());
  impl->tcti = *tcti;
  auto dev = std::make_unique<Device>(std::move(impl));
  Device::Impl& d = dev->impl();
  if (TSS2_RC rc = Esys_Initialize(&d.esys, d.tcti, nullptr); rc != TSS2_RC_SUCCESS)
    return Wrap("open " + path, tssError(rc));
  (void)Esys_SetTimeout(d.esys, kCommandTimeoutMs);
  // A simulator may not have been started yet; a TPM that has been answers TPM_RC_INITIALIZE, and a
  // TPM 1.2 something else, which the family check below turns into the refusal.
  (void)Esys_Startup(d.esys, TPM2_SU_CLEAR);
  if (!isTPM20(d.esys)) return Fail(notTPM20(path));
  return dev;
}

bool IsNoDevice(const Error& err) { return err.Is(ErrorKind::kNoDevice); }

}  // namespace nurv::persist::tpm
