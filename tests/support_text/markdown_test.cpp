// Outside text placed in platform comments: code spans no back-tick can close, prose that cannot
// start a block, notify anyone, open HTML or carry the system's marker prefix, and fences longer
// than any back-tick run of their block.
#include "praxo_core/support/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace praxo::support::markdown {
namespace {

TEST(Markdown, CodeSpansProseAndFences) {
  const std::string ZWSP = "\u200B";
  const std::vector<std::pair<std::string, std::string>> spans = {
      {"src/a.py", "`src/a.py`"}, {"we`ird.py", "``we`ird.py``"}, {"`lead", "`` `lead ``"},
      {"a``b`", "``` a``b` ```"}, {"two\nlines", "`two lines`"},
  };
  for (const auto& [in, out] : spans) EXPECT_EQ(code_span(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> prose = {
      {"plain `code` *em*", "plain `code` *em*"},
      {"a <b> & c", "a &lt;b&gt; & c"},
      {"cc @group/team and mail@host.io, not @ alone",
       "cc @" + ZWSP + "group/team and mail@" + ZWSP + "host.io, not @ alone"},
      {"one\r\ntwo\u2028three", "one  two three"},
      {"praxo:state=open", "praxo" + ZWSP + ":state=open"},
  };
  for (const auto& [in, out] : prose) EXPECT_EQ(safe_text(in), out) << in;
  EXPECT_EQ(fence_for({"a", "b"}), "```");
  EXPECT_EQ(fence_for({"````"}), "`````");
}

}  // namespace
}  // namespace praxo::support::markdown
