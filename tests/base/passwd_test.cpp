#include "base/passwd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace nurv::passwd {
namespace {

// The first entry of /etc/passwd read by hand, so the lookup is checked against the file itself.
std::optional<std::pair<std::string, std::string>> FirstFileEntry() {
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':');
    if (a == std::string::npos || a == 0) continue;
    std::string fields[7];
    size_t i = 0, n = 0;
    for (; n < 7; ++n) {
      size_t j = line.find(':', i);
      fields[n] = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (n >= 5 && !fields[5].empty()) return std::pair{fields[0], fields[5]};
  }
  return std::nullopt;
}

TEST(PasswdHomeDir, ReadsTheDatabaseAndRefusesWhatIsNotAUser) {
  auto entry = FirstFileEntry();
  ASSERT_TRUE(entry) << "no usable entry in /etc/passwd";
  EXPECT_EQ(HomeDir(entry->first), entry->second);

  struct Case {
    std::string user;
  } missing[] = {
      {""},
      {"nurv-no-such-user-8f3a"},
      {"--help"},
      {std::string(5000, 'x')},  // longer than any first buffer
      {entry->first + ":x"},     // a field separator cannot splice a second field in
  };
  for (const auto& c : missing) EXPECT_EQ(HomeDir(c.user), std::nullopt) << c.user.substr(0, 40);
}

}  // namespace
}  // namespace nurv::passwd
