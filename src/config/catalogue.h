// The operators' text catalogues (banners.json, help.json): records the server reads once, at start, and
// hands to the shells; both are written with their defaults when missing, so that operators find a file
// to reword or translate. Later edits take effect after a restart.
//
// Open reads the file at path and decodes it through the record's field table (base/json_record.h). A
// missing file is created with the defaults (directory mode 0755, file mode 0644, written atomically so
// that a crash part-way leaves no truncated file for every later start to refuse), and the defaults are
// used even when writing fails; diag is told first the kind's notice, when it has one ("📝 Help file not
// found, creating default at ..."), then the outcome ("✅ Created default banner config at ..." or
// "⚠️ Warning: Failed to save default banner config: ..."), by default on standard error. A file that
// cannot be read or decoded gives a catalogue that answers every request with that error ("failed to
// read banner config: ...", "failed to parse banner config: ...") and is never replaced.
//
// Threads: a Catalogue does not change after construction; any task may read it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"

namespace nurv::config {

using CatalogueDiag = std::function<void(std::string_view)>;

namespace catalogue_detail {
// The file's text, or none when it was missing (the default text has then been written, or diag told why
// not). name is the catalogue's name in messages ("banner").
// missing_notice, when not empty, is said (followed by the path) before the file is written.
Result<std::optional<std::string>> ReadOrCreate(const std::string& path, std::string_view name,
                                                std::string_view missing_notice, std::string_view default_text,
                                                const CatalogueDiag& diag);
}  // namespace catalogue_detail

template <json::Record T>
class Catalogue {
 public:
  // What a catalogue file holds: its name in messages ("banner"), the name its members' errors start
  // with ("banners"), its defaults, and what is said when the file is missing (may be empty).
  struct Kind {
    std::string_view name;
    std::string_view where;
    T (*defaults)();
    std::string_view missing_notice;
  };

  static Catalogue Open(const std::string& path, const Kind& kind, const CatalogueDiag& diag = nullptr) {
    T defaults = kind.defaults();
    auto text = catalogue_detail::ReadOrCreate(path, kind.name, kind.missing_notice, json::Encode(defaults), diag);
    if (!text) return Catalogue(text.error());
    if (!*text) return Catalogue(std::move(defaults));
    auto parsed = json::Decode<T>(**text, kind.where);
    if (!parsed) return Catalogue(Error::Wrap("failed to parse " + std::string(kind.name) + " config", parsed.error()));
    return Catalogue(std::move(*parsed));
  }

  // A catalogue held in memory only (tests).
  explicit Catalogue(T config) : config_(std::move(config)) {}
  // A catalogue that answers every request with error.
  explicit Catalogue(Error error) : config_(std::unexpected(std::move(error))) {}

  // The records, or why they could not be read.
  Result<const T*> Get() const {
    if (!config_) return Fail(config_.error());
    return &*config_;
  }

 private:
  Result<T> config_;
};

}  // namespace nurv::config
