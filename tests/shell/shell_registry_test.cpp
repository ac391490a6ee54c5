#include <gtest/gtest.h>

#include "shell/shell.h"

namespace nurv::shell {
namespace {

// A shell that says which factory made it through its exit status.
class Tagged : public Shell {
 public:
  explicit Tagged(int tag) : tag_(tag) {}
  int Run(ShellContext&) override { return tag_; }
  int tag() const { return tag_; }

 private:
  int tag_;
};

ShellFactory Make(int tag) {
  return [tag] { return std::make_unique<Tagged>(tag); };
}

int TagOf(const std::unique_ptr<Shell>& s) { return s ? static_cast<const Tagged&>(*s).tag() : -1; }

TEST(ShellRegistry, NamesFallbackAndReplacement) {
  ShellRegistry r;
  EXPECT_EQ(TagOf(r.Make("bash")), -1);  // nothing registered, no fallback
  r.Register("bash", Make(1));
  r.Register("wuzo", Make(2));
  EXPECT_EQ(TagOf(r.Make("unknown")), -1);
  r.SetFallback(Make(9));
  r.Register("bash", Make(3));  // a second registration replaces the first
  const struct {
    std::string_view name;
    int tag;
  } cases[] = {{"bash", 3}, {"wuzo", 2}, {"Bash", 9}, {"", 9}, {"bash ", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(TagOf(r.Make(c.name)), c.tag);
  }
  // Every Make is a fresh shell: a session never shares one with another.
  EXPECT_NE(r.Make("bash"), r.Make("bash"));
}

}  // namespace
}  // namespace nurv::shell
