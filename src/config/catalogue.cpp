#include "config/catalogue.h"

#include <unistd.h>

#include "base/file.h"

namespace nurv::config::catalogue_detail {

namespace {

void Say(const CatalogueDiag& diag, const std::string& message) {
  if (diag) {
    diag(message);
  } else {
    (void)file::WriteAll(STDERR_FILENO, message);
  }
}

}  // namespace

Result<std::optional<std::string>> ReadOrCreate(const std::string& path, std::string_view name,
                                                std::string_view missing_notice, std::string_view default_text,
                                                const CatalogueDiag& diag) {
  auto text = file::Read(path);
  if (text) return std::optional<std::string>(std::move(*text));
  const std::string what(name);
  if (!text.error().Is(ErrorKind::kNotFound)) return Wrap("failed to read " + what + " config", text.error());
  if (!missing_notice.empty()) Say(diag, std::string(missing_notice) + path + "\n");

  Status saved = file::MakeDirs(file::Dir(path), 0755);
  if (!saved) {
    saved = Wrap("failed to create directory", saved.error());
  } else if (saved = file::WriteAtomic(path, default_text, 0644); !saved) {
    saved = Wrap("failed to write file", saved.error());
  }
  const std::string message =
      saved ? "✅ Created default " + what + " config at " + path + "\n"
            : "⚠️ Warning: Failed to save default " + what + " config: " + saved.error().Message() + "\n";
  Say(diag, message);
  return std::optional<std::string>();
}

}  // namespace nurv::config::catalogue_detail
