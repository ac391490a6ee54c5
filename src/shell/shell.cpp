#include "shell/shell.h"

#include <algorithm>

#include "base/encoding.h"

namespace nurv::shell {

void ShellRegistry::Register(std::string name, ShellFactory factory) {
  auto same = [&](const auto& entry) { return entry.first == name; };
  if (auto it = std::find_if(shells_.begin(), shells_.end(), same); it != shells_.end()) {
    it->second = std::move(factory);  // a second registration under a name replaces the first
    return;
  }
  shells_.emplace_back(std::move(name), std::move(factory));
}

std::unique_ptr<Shell> ShellRegistry::Make(std::string_view name) const {
  for (const auto& [registered, factory] : shells_) {
    // Names are unique here, so an entry with an empty factory ends up at the fallback as an
    // unknown name does.
    if (registered == name && factory) return factory();
  }
  return fallback_ ? fallback_() : nullptr;
}

std::vector<std::string> SessionAccount::LoginEnv() const {
  return {"HOME=" + (start_dir.empty() ? account.home : start_dir), "USER=" + account.name, "LOGNAME=" + account.name,
          "SHELL=" + account.shell};
}

void TellClientServerEnds(channel::StreamSession& stream, std::string_view reason) {
  if (stream.ControlRecordsEnabled())
    (void)stream.WriteControl(channel::ControlType::kClose, AsBytes(reason));
}

}  // namespace nurv::shell
