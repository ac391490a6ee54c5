// nurv-audit: verifies an audit log directory (the hash chain, the integrity lines and the log file)
// and names the first record that does not verify. Exit status 0 when everything verifies, 1 when
// something does not, 2 for a malformed command line.
#include <cstdio>
#include <string>

#include "audit/verify.h"
#include "base/flags.h"

int main(int argc, char** argv) {
  using namespace nurv;
  std::string dir, log_filename;
  FlagSet flags("nurv-audit");
  flags.Synopsis("[options] [directory]");
  flags.Version("nurv-audit " NURV_VERSION);
  flags.String("dir", &dir, "./log/nurv", "Audit log directory");
  flags.String("log-file", &log_filename, "audit.log", "Name of the log file in the directory");
  flags.ParseOrExit(argc, argv);
  if (!flags.args().empty()) dir = flags.args().front();

  audit::VerifyOptions options;
  options.log_filename = log_filename;
  auto report = audit::VerifyAuditDir(dir, options);
  if (!report) {
    std::fprintf(stderr, "nurv-audit: %s\n", report.error().Message().c_str());
    return 1;
  }
  for (const auto& note : report->notes) std::printf("note: %s\n", note.c_str());
  std::printf("%s\n", report->Summary().c_str());
  return report->ok ? 0 : 1;
}
