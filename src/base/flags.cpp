#include "base/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace nurv {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), def, target});
}

void FlagSet::Secret(std::string name, std::string* target, std::string help) {
  target->clear();
  flags_.push_back({std::move(name), std::move(help), "", target});
  // Makes Parse record where the value sat, which ParseOrExit needs to overwrite it.
  flags_.back().secret = true;
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), std::to_string(def), target});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), def ? "true" : "false", target});
}

void FlagSet::List(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  flags_.push_back({std::move(name), std::move(help), "", target});
}

// A name that is not declared yet changes nothing.
void FlagSet::Alias(std::string letter, std::string name) {
  for (auto& f : flags_)
    if (f.name == name) f.alias = std::move(letter);
}

// The first declared match wins. The test for an empty alias keeps an empty name from matching
// options without one. The pointer holds only until another option is declared, since flags_ may
// then move.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name || (!f.alias.empty() && f.alias == name)) return &f;
  return nullptr;
}

bool FlagSet::Set(const Flag& f, std::string_view value) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    (*s)->assign(value.data(), value.size());  // no temporary copy: the value may be a secret
    return true;
  }
  if (auto* l = std::get_if<std::vector<std::string>*>(&f.target)) {
    (*l)->emplace_back(value);
    return true;
  }
  if (auto* i = std::get_if<int64_t*>(&f.target)) {
    auto v = ParseDecimal(value);
    if (!v) {
      error_ = fmt::format("invalid value \"{}\" for flag -{}: parse error", value, f.name);
      return false;
    }
    **i = *v;
    return true;
  }
  bool* b = std::get<bool*>(f.target);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
    *b = true;
  } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
    *b = false;
  } else {
    error_ = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, f.name);
    return false;
  }
  return true;
}

// Parse stores the declared name even when the alias was typed, so ask by full name: after "-p"
// for "port", Seen("port") is true and Seen("p") false.
bool FlagSet::Seen(std::string_view name) const {
  return std::find(seen_.begin(), seen_.end(), name) != seen_.end();
}

bool FlagSet::ParseCluster(const std::vector<std::string>& args, size_t& i, std::string_view cluster) {
  for (size_t j = 0; j < cluster.size(); ++j) {
    const Flag* f = Find(cluster.substr(j, 1));
    if (f == nullptr) {
      error_ = fmt::format("flag provided but not defined: -{}", cluster);
      return false;
    }
    seen_.push_back(f->name);
    if (std::holds_alternative<bool*>(f->target)) {
      (void)Set(*f, "true");
      continue;
    }
    std::string_view value = cluster.substr(j + 1);
    if (value.empty()) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", cluster.substr(j, 1));
        return false;
      }
      value = args[++i];
    }
    if (f->secret) secret_values_.push_back({i, args[i].size() - value.size()});
    return Set(*f, value);
  }
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  seen_.clear();
  secret_values_.clear();
  error_.clear();
  // With options after the first argument: that argument, once met.
  std::optional<std::string> first;
  auto finish = [&](size_t from) {
    rest_.clear();
    if (first) rest_.push_back(*first);
    rest_.insert(rest_.end(), args.begin() + static_cast<long>(std::min(from, args.size())), args.end());
    return Outcome::kOk;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      if (options_after_first_ && !first) {
        first = args[i];
        continue;
      }
      return finish(i);
    }
    std::string_view name = a.substr(1);
    const bool double_dash = name[0] == '-';
    if (double_dash) {
      name.remove_prefix(1);
      if (name.empty()) return finish(i + 1);  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", a);
      return Outcome::kError;
    }
    const std::string_view whole = name;
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (!f) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      if (!version_.empty() && (name == "V" || name == "version")) return Outcome::kVersion;
      if (letter_clusters_ && !double_dash && Find(whole.substr(0, 1)) != nullptr) {
        if (!ParseCluster(args, i, whole)) return Outcome::kError;
        continue;
      }
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    seen_.push_back(f->name);
    if (std::holds_alternative<bool*>(f->target)) {
      if (!Set(*f, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      value = args[++i];
    }
    if (f->secret) secret_values_.push_back({i, args[i].size() - value.size()});
    if (!Set(*f, value)) return Outcome::kError;
  }
  return finish(args.size());
}

std::string FlagSet::Usage() const {
  std::string out = synopsis_.empty() ? fmt::format("Usage of {}:\n", program_)
                                      : fmt::format("Usage: {} {}\n\nOptions:\n", program_, synopsis_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  ";
    if (!f->alias.empty()) out += "-" + f->alias + ", ";
    out += "-" + f->name;
    if (std::holds_alternative<std::string*>(f->target) ||
        std::holds_alternative<std::vector<std::string>*>(f->target))
      out += " string";
    if (std::holds_alternative<int64_t*>(f->target)) out += " int";
    out += "\n    \t" + f->help;
    if (std::holds_alternative<std::string*>(f->target)) {
      if (!f->def_text.empty()) out += fmt::format(" (default {})", json::Quote(f->def_text));
    } else if (!f->def_text.empty() && f->def_text != "0" && f->def_text != "false") {
      out += fmt::format(" (default {})", f->def_text);
    }
    out += "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const Outcome outcome = Parse(args);
  // Secret values leave the command line: overwritten in place in argv (which is what /proc/PID/cmdline
  // reads) and in the parser's own copies.
  for (const SecretValue& v : secret_values_) {
    // args starts at argv[1], hence the 1. This runs before the switch because the outcomes other
    // than kOk exit there.
    char* text = argv[1 + v.arg] + v.offset;
    explicit_bzero(text, std::strlen(text));
    explicit_bzero(args[v.arg].data(), args[v.arg].size());
  }
  // A failed write is ignored, as the process exits next with its status either way.
  auto write = [](int fd, const std::string& s) { (void)file::WriteAll(fd, s); };
  switch (outcome) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      write(STDOUT_FILENO, Usage());
      std::exit(0);
    case Outcome::kVersion:
      write(STDOUT_FILENO, version_ + "\n");
      std::exit(0);
    case Outcome::kError:
      write(STDERR_FILENO, program_ + ": " + error_ + "\n" + Usage());
      std::exit(2);
  }
}

}  // namespace nurv
