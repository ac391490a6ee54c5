/*
 * Reads the TPM settings, converts sealed-key records to and from JSON, and opens the TPM as a
 * plain file descriptor. LoadConfig yields a TPMConfig that InitTPM turns into a Device, probing
 * the standard nodes when no path is configured. The Device owns the descriptor from then on and
 * closes it in Close or on destruction. Disabled TPM use and an absent device give the same error,
 * which IsNoDevice recognises by its text.
 */
#include "persist/tpm.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/file.h"
#include "persist/wipe.h"

namespace nurv::persist::tpm {
namespace {

json::Value bytesOrNull(const Bytes& b) {
  if (b.empty()) return nullptr;
  return Base64Encode(b);
}

// A list of integers: null elements read as 0; anything but an integral number in int range fails.
Status getIntList(const json::ObjectReader& r, std::string_view key, std::vector<int>& out) {
  const json::Doc* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]int"));
  // Collected apart from out, so a bad element leaves the caller's list as it was.
  std::vector<int> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.push_back(0);
      continue;
    }
    if (e.is_number_unsigned()) {
      // Compared as uint64_t because 18446744073709551615 read through int64_t would become -1 and
      // pass the int range check.
      if (e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return Fail(r.TypeError(key, e, "int"));
      items.push_back(static_cast<int>(e.get<uint64_t>()));
      continue;
    }
    if (e.is_number_integer()) {
      int64_t i = e.get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        return Fail(r.TypeError(key, e, "int"));
      items.push_back(static_cast<int>(i));
      continue;
    }
    return Fail(r.TypeError(key, e, "int"));
  }
  out = std::move(items);
  return Ok();
}

// Returns a connected stream descriptor that the caller must close.
Result<int> openUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since the copy below needs one more byte for the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return Fail("open " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno and hide the reason connect failed.
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("open " + path, e));
  }
  return fd;
}

}  // namespace

json::Value tpmKeyToJson(const TPMKey& key) {
  json::Value v = json::Value::object();
  v["encrypted_blob"] = bytesOrNull(key.EncryptedBlob);
  v["iv"] = bytesOrNull(key.IV);
  v["wrapped_key"] = bytesOrNull(key.WrappedKey);
  v["public_blob"] = bytesOrNull(key.PublicBlob);
  v["key_type"] = key.KeyType;
  // Unlike the fields above, an empty hash drops the key instead of writing null.
  if (!key.PCRHash.empty()) v["pcr_hash"] = Base64Encode(key.PCRHash);
  return v;
}

Result<TPMKey> tpmKeyFromJson(const json::Doc& obj, const std::string& where) {
  TPMKey key;
  json::ObjectReader r(obj, where);
  // All six reads run, in this order, before the loop starts; the first failure in the list is the
  // one reported.
  for (auto s : {r.GetBytes("encrypted_blob", key.EncryptedBlob), r.GetBytes("iv", key.IV),
                 r.GetBytes("wrapped_key", key.WrappedKey), r.GetBytes("public_blob", key.PublicBlob),
                 r.Get("key_type", key.KeyType), r.GetBytes("pcr_hash", key.PCRHash)}) {
    if (!s) return Fail(s.error());
  }
  return key;
}

Result<TPMConfig> LoadConfig(const std::string& path) {
  auto text = file::Read(path);
  if (!text) {
    // No settings file means TPM use is off, which InitTPM later reports as no device.
    if (text.error().Is(ErrorKind::kNotFound)) return TPMConfig{};
    return Fail(text.error());
  }
  WipeOnExit text_wipe(*text);  // the file may hold the TPM password
  auto doc = json::Parse(*text);
  if (!doc) return Fail(doc.error());
  // Declared after doc, so it is destroyed first and wipes the parsed strings while they still
  // exist, on every return below.
  struct DocWipe {
    json::Doc& d;
    ~DocWipe() { wipeStrings(d); }
  } doc_wipe{*doc};
  if (doc->is_null()) return TPMConfig{};
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into value of type settings");

  json::ObjectReader top(*doc, "settings");
  const json::Doc* section = top.Find("tpm");
  if (!section) return TPMConfig{};
  if (!section->is_object()) return Fail(top.TypeError("tpm", *section, "TPMConfig"));

  TPMConfig cfg;
  json::ObjectReader r(*section, "settings.tpm");
  if (auto s = r.Get("enabled", cfg.Enabled); !s) return Fail(s.error());
  if (auto s = r.Get("device_path", cfg.DevicePath); !s) return Fail(s.error());
  if (auto s = r.Get("password", cfg.Password); !s) return Fail(s.error());
  if (auto s = getIntList(r, "pcr_selection", cfg.PCRSelection); !s) return Fail(s.error());
  // Covers both an absent key and an explicit []. The early returns above skip this, so their list
  // stays empty.
  if (cfg.PCRSelection.empty()) cfg.PCRSelection = {7};
  return cfg;
}

std::string detectTPMDevice(std::span<const std::string> candidates) {
  for (const auto& p : candidates) {
    // Only existence is tested; a node that cannot be opened is still chosen, and InitTPM then
    // reports why.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return "";
}

std::string DetectHardwareTPM() {
  // The order is the preference: tpmrm0 goes through the kernel's resource manager, which lets
  // several processes share the TPM.
  static const std::string kCandidates[] = {"/dev/tpmrm0", "/dev/tpm0"};
  return detectTPMDevice(kCandidates);
}

struct Device::Impl {
  std::string path;
  int fd = -1;
};

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { Close(); }
const std::string& Device::Path() const { return impl_->path; }
void Device::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    // Marks the device closed, so the destructor after an explicit Close does not close a
    // descriptor number that has since been reused.
    impl_->fd = -1;
  }
}

Result<std::unique_ptr<Device>> InitTPM(const TPMConfig& config) {
  if (!config.Enabled) return Fail(kNoDeviceMessage);
  std::string path = config.DevicePath.empty() ? DetectHardwareTPM() : config.DevicePath;
  if (path.empty()) return Fail(kNoDeviceMessage);

  auto impl = std::make_unique<Device::Impl>();
  impl->path = path;
  struct stat st {};
  // A failed stat also goes to the open branch, whose errno then gives the reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    auto fd = openUnixSocket(path);  // a TPM simulator
    if (!fd) return Fail(fd.error());
    impl->fd = *fd;
  } else {
    impl->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (impl->fd < 0) return Fail(ErrnoError("open " + path, errno));
  }
  return std::make_unique<Device>(std::move(impl));
}

// An error that wraps another has a cause and does not match, nor do the "open ..." errors, so
// callers must pass InitTPM's error on unwrapped.
bool IsNoDevice(const Error& err) { return err.Cause() == nullptr && err.Context() == kNoDeviceMessage; }

}  // namespace nurv::persist::tpm
