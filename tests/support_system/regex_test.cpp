#include "praxo_core/support/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sup = praxo::support;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> groups0(const std::vector<sup::RegexMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.group());
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<sup::RegexMatch>& ms) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(Regex, SearchMatchAndFullmatchDifferInAnchoring) {
  const sup::Regex re(R"(\d+)");
  ASSERT_TRUE(re.search("ab 123 c").has_value());
  EXPECT_EQ(re.search("ab 123 c")->group(), "123");
  EXPECT_EQ(re.search("ab 123 c")->start(), 3u);
  EXPECT_FALSE(re.match("ab 123").has_value());
  EXPECT_EQ(re.match("ab 123", 3)->group(), "123");
  EXPECT_FALSE(re.fullmatch("123 ").has_value());
  EXPECT_TRUE(re.fullmatch("123").has_value());
  // fullmatch backtracks into the alternative that reaches the end.
  EXPECT_EQ(sup::Regex("a|ab").fullmatch("ab")->group(), "ab");
  EXPECT_EQ(sup::Regex("a|ab").match("ab")->group(), "a");
}

TEST(Regex, SearchFromAPositionKeepsLineAnchorsOfTheWholeSubject) {
  EXPECT_FALSE(sup::Regex("^a").search("ba", 1).has_value());
  EXPECT_EQ(sup::Regex("^b", {.multiline = true}).search("a\nb", 1)->start(), 2u);
  EXPECT_FALSE(sup::Regex("x").search("x", 5).has_value());  // past the end
}

TEST(Regex, GroupsByNumberAndName) {
  const sup::Regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(?P<new>\d+)(?:,(\d+))? @@)");
  auto m = re.match("@@ -10 +12,3 @@ fn");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group_count(), 4u);
  EXPECT_EQ(m->group(1), "10");
  EXPECT_FALSE(m->has_group(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->start(2), std::string::npos);
  EXPECT_EQ(m->group("new"), "12");
  EXPECT_EQ(m->group(4), "3");
  EXPECT_THROW((void)m->group(5), std::out_of_range);
  EXPECT_THROW((void)m->group("old"), std::out_of_range);
}

TEST(Regex, OptionsMapToTheEngine) {
  EXPECT_TRUE(sup::Regex("ÄB", {.ignore_case = true}).search("xäb").has_value());
  EXPECT_FALSE(sup::Regex("a.b").search("a\nb").has_value());
  EXPECT_TRUE(sup::Regex("a.b", {.dotall = true}).search("a\nb").has_value());
  EXPECT_EQ(sup::Regex("^x$", {.multiline = true}).find_all("x\ny\nx").size(), 2u);
  EXPECT_TRUE(sup::Regex(R"(a \d  # digit
                            b)",
                         {.verbose = true})
                  .fullmatch("a1b")
                  .has_value());
}

TEST(Regex, ClassesAreUnicodeAware) {
  EXPECT_EQ(sup::Regex(R"(\w+)").match("héllo wörld")->group(), "héllo");
  EXPECT_TRUE(sup::Regex(R"(^\d$)").search("٣").has_value());  // Arabic-Indic three
  EXPECT_EQ(sup::Regex("^.$").fullmatch("é")->end(), 2u);      // one character, two bytes
}

TEST(Regex, BadPatternThrowsRegexError) {
  EXPECT_THROW(sup::Regex("(unclosed"), sup::RegexError);
  EXPECT_THROW(sup::Regex("a{2,1}"), sup::RegexError);
}

TEST(Regex, FindAllStepsOverEmptyMatches) {
  // An empty match right after a match at the same place is not reported.
  EXPECT_THAT(groups0(sup::Regex(R"(\d*)").find_all("a12b")), ElementsAre("", "12", "", ""));
  EXPECT_THAT(groups0(sup::Regex(R"(\d+)").find_all("a1b22c333")), ElementsAre("1", "22", "333"));
  // Empty matches step over whole characters, never into the middle of one.
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_THAT(spans(sup::Regex("").find_all("hé")), ElementsAre(P{0, 0}, P{1, 1}, P{3, 3}));
  EXPECT_TRUE(sup::Regex("x").find_all("").empty());
}

TEST(Regex, SubWithTemplates) {
  struct Case {
    std::string pattern, replacement, subject, expected;
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"x*", "-", "abxd", "-a-b--d-"},
      {R"((?P<w>\w+)@(\w+))", R"(\2 at \g<w> \g<0>)", "me@host", "host at me me@host"},
      {R"((a)|b)", R"([\1])", "ab", "[a][]"},  // a group that did not take part is empty
      {"a", R"(\n|\t|\\|\.)", "a", "\n|\t|\\|\\."},
      {"a", R"(\101\0)", "a", std::string("A") + '\0'},  // octal escapes
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", R"(\11\g<1>0)", "abcdefghijk", "ka0"},
      {"o", "0", "foo boo", "f0o boo", 1},
      {"é", "e", "café é", "cafe e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sup::Regex(c.pattern).sub(c.replacement, c.subject, c.count), c.expected)
        << c.pattern << " / " << c.replacement;
  }
}

TEST(Regex, BadTemplatesThrowRegexError) {
  const sup::Regex re("(?P<x>a)");
  for (const char* bad : {R"(\2)", R"(\g<y>)", R"(\g<x)", R"(\q)", "\\", R"(\g<-1>)"}) {
    EXPECT_THROW((void)re.sub(bad, "a"), sup::RegexError) << bad;
  }
}

TEST(Regex, SubWithAFunction) {
  const sup::Regex re(R"(\d+)");
  EXPECT_EQ(re.sub([](const sup::RegexMatch& m) { return "<" + m.group() + ">"; }, "a1b22"),
            "a<1>b<22>");
}

TEST(Regex, SplitKeepsCapturedGroupsBetweenPieces) {
  EXPECT_THAT(sup::Regex(R"(\s+)").split(" a  b "), ElementsAre("", "a", "b", ""));
  EXPECT_THAT(sup::Regex("x*").split("axbc"), ElementsAre("", "a", "", "b", "c", ""));
  EXPECT_THAT(sup::Regex("(,)|;").split("a,b;c"), ElementsAre("a", ",", "b", "", "c"));
  EXPECT_THAT(sup::Regex(",").split(""), ElementsAre(""));
}

TEST(Regex, InvalidUtf8MatchesNothingButTheTextAroundItDoes) {
  const std::string subject = "ok 12 \xff\xfe 34 \xc3";
  const sup::Regex digits(R"(\d+)");
  EXPECT_THAT(groups0(digits.find_all(subject)), ElementsAre("12", "34"));
  EXPECT_FALSE(sup::Regex("^.*$").fullmatch(subject).has_value());
  EXPECT_EQ(digits.sub("#", subject), "ok # \xff\xfe # \xc3");
}

TEST(Regex, RunawayBacktrackingEndsAsNoMatch) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(sup::Regex("^(a+)+$").search(std::string(40, 'a') + "b").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Regex, EscapeQuotesEveryMetacharacter) {
  const std::string text = "a.b*c d-e_f/é#(x)[y]{z}?+|^$\\&~\t\n";
  EXPECT_EQ(sup::regex_escape("a.b*c d-e_f/é#"), R"(a\.b\*c\ d\-e_f/é\#)");
  EXPECT_TRUE(sup::Regex(sup::regex_escape(text)).fullmatch(text).has_value());
  EXPECT_TRUE(sup::Regex(sup::regex_escape(text), {.verbose = true}).fullmatch(text).has_value());
}

TEST(Regex, OneRegexServesManyThreads) {
  const sup::Regex re(R"((\w+)=(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = "k" + std::to_string(t) + "=" + std::to_string(t * 7);
      for (int i = 0; i < 500; ++i) {
        auto m = re.fullmatch(subject);
        if (m && m->group(2) == std::to_string(t * 7)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 500);
}

TEST(Regex, FiftyMegabyteSubjectsTakeLinearTime) {
  std::string subject;
  const std::string line = "line of text with a number 12345 and some more words\n";
  while (subject.size() < 50u * 1024 * 1024) subject += line;
  const std::size_t lines = subject.size() / line.size();
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(sup::Regex(R"(\d+)").find_all(subject).size(), lines);
  EXPECT_EQ(sup::Regex("^line", {.multiline = true}).sub("LINE", subject).size(), subject.size());
  EXPECT_EQ(sup::Regex("\n").split(subject).size(), lines + 1);
  EXPECT_FALSE(sup::Regex("absent").search(subject).has_value());
  // A lazy capture that spans the whole subject (a fenced block in a long reply).
  const std::string fenced = "```json\n" + subject + "```";
  auto block = sup::Regex("```json\n(.*?)```", {.dotall = true}).search(fenced);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->end(1) - block->start(1), subject.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
