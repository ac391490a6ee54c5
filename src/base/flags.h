// Command-line options in the usual single-dash style: "-name value", "-name=value", "--name" also
// accepted; boolean options by name alone or "=true"/"=false". Parsing stops at the first argument
// that is not an option (or after a lone "--"). An option may have a one-letter alias ("-p" for
// "-port"); -h/--help and, once a version is set, -V/--version are answered on standard output.
//
// Two opt-in rules give a program ssh's command line: OptionsAfterFirstArgument() lets options follow
// the first argument (the host) up to the second, and LetterClusters() takes one-letter options the way
// getopt does, "-p2222", "-oKey=value", "-tt", "-4Cx" (an argument that names a whole option, such as
// "-port", is still read as that option).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nurv {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  // A text option that carries a secret (empty by default). ParseOrExit overwrites its value in the
  // process's own argument strings, so that ps and /proc/PID/cmdline no longer show it; the caller
  // moves *target into locked memory and wipes it.
  void Secret(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  // A text option that may be given more than once; each value is appended to *target.
  void List(std::string name, std::vector<std::string>* target, std::string help);
  // letter stands for the option name (declared before).
  void Alias(std::string letter, std::string name);
  // The arguments after the options, shown as "Usage: <program> <synopsis>" (without one the usage
  // starts "Usage of <program>:").
  void Synopsis(std::string text) { synopsis_ = std::move(text); }
  // What -V and --version print.
  void Version(std::string text) { version_ = std::move(text); }
  // Options may also come after the first argument that is not an option, up to the second one.
  void OptionsAfterFirstArgument() { options_after_first_ = true; }
  // Arguments that name no option are read as clusters of one-letter options, as getopt reads them.
  void LetterClusters() { letter_clusters_ = true; }

  enum class Outcome { kOk, kHelp, kVersion, kError };
  // Parses args (without the program name). On kError the message (for example
  // "flag provided but not defined: -bogus") is in error(). Remaining arguments are in args().
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the last Parse met the option (under its name or its alias).
  bool Seen(std::string_view name) const;

  // "Usage of <program>:\n" followed by each option (sorted by name) with its type, help and default.
  std::string Usage() const;

  // Parses, and on a malformed command line prints "<program>: <error>" and the usage to standard
  // error and exits with status 2; -h / -help print the usage and -V / --version the version on
  // standard output and exit with status 0.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string def_text;
    std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*> target;
    std::string alias = {};
    bool secret = false;
  };
  // Where a secret option's value sat in the arguments given to Parse: argument index and offset.
  struct SecretValue {
    size_t arg;
    size_t offset;
  };
  const Flag* Find(std::string_view name) const;
  bool Set(const Flag& f, std::string_view value);
  // Reads the letters of a cluster (the argument args[i] without its dash); may take args[i + 1] as the
  // last letter's value, advancing i.
  bool ParseCluster(const std::vector<std::string>& args, size_t& i, std::string_view cluster);

  std::string program_;
  std::string synopsis_;
  std::string version_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> seen_;
  std::vector<SecretValue> secret_values_;
  std::string error_;
  bool options_after_first_ = false;
  bool letter_clusters_ = false;
};

}  // namespace nurv
