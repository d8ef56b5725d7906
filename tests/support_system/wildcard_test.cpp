#include "praxo_core/support/wildcard.hpp"

#include <gtest/gtest.h>

namespace sup = praxo::support;

namespace {

TEST(Wildcard, ShellRulesWithStarCrossingSlashes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.py", "src/pkg/mod.py", true},  // * crosses "/"
      {"src/*", "src/a/b/c.txt", true},
      {"*.py", "mod.pyc", false},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"[ab]*", "b-file", true},
      {"[!ab]*", "a-file", false},
      {"*.PY", "mod.py", false},  // case-sensitive
      {".*", ".hidden", true},
      {"*", ".hidden", true},  // a leading dot is not special
      {"docs/**/*.md", "docs/x/y.md", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sup::wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

}  // namespace
