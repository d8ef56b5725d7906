#include "praxo_core/core/fixsmith.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fix_suggestions/fake_conduit.hpp"

namespace fixsmith = praxo::core::fixsmith;
using fixsmith::CodeFix;
using praxo::core::models::AIReview;
using praxo::testing::ScriptedConduit;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

const std::string kTen = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10";
const std::string kGood =
    R"({"fixed_lines": ["a", "b"], "confidence": 85, "explanation": "Swap it"})";

AIReview finding(int64_t line, const std::string& issue = "Hardcoded token") {
  AIReview f;
  f.file_path = "src/app.py";
  f.line_number = line;
  f.severity = "high";
  f.issue = issue;
  f.suggestion = "Read it from the environment";
  return f;
}

std::vector<std::string> lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("l" + std::to_string(i));
  return out;
}

}  // namespace

TEST(FixsmithTest, LineOutsideTheFileRaisesBeforeAnyCall) {
  ScriptedConduit client;
  struct Case {
    std::string content;
    int64_t line;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{kTen, 0, "Line 0 out of bounds (file has 10 lines)"},
                                         {kTen, 11, "Line 11 out of bounds (file has 10 lines)"},
                                         {"a\nb\n", 4, "Line 4 out of bounds (file has 3 lines)"},
                                         {"", 2, "Line 2 out of bounds (file has 1 lines)"},
                                         {kTen, -5, "Line -5 out of bounds (file has 10 lines)"}}) {
    EXPECT_THAT([&] { (void)fixsmith::generate_fix(finding(c.line), c.content, "", client); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
  EXPECT_TRUE(client.calls.empty());
}

TEST(FixsmithTest, WindowsAroundTheFlaggedLine) {
  struct Case {
    std::string content;
    int64_t line, start, end;
    std::vector<std::string> original;
  };
  for (const Case& c : std::vector<Case>{{kTen, 2, 1, 5, lines(1, 5)},
                                         {kTen, 10, 7, 10, lines(7, 10)},
                                         {kTen, 5, 2, 8, lines(2, 8)},
                                         {"a\nb\n", 3, 1, 3, {"a", "b", ""}},
                                         {"", 1, 1, 1, {""}}}) {
    ScriptedConduit client;
    client.reply(kGood);
    const auto fix = fixsmith::generate_fix(finding(c.line), c.content, "", client);
    ASSERT_TRUE(fix.has_value()) << c.line;
    EXPECT_EQ(*fix, (CodeFix{.original_lines = c.original,
                             .fixed_lines = {"a", "b"},
                             .start_line = c.start,
                             .end_line = c.end,
                             .confidence = 85.0,
                             .explanation = "Swap it"}));
  }
}

TEST(FixsmithTest, PromptAndCallShape) {
  ScriptedConduit client;
  client.reply(kGood);
  const std::string diff =
      "diff --git a/src/app.py b/src/app.py\n--- a/src/app.py\n+++ b/src/app.py\n"
      "@@ -1,2 +1,2 @@\n l1\n-old\n+l2\n"
      "diff --git a/other.py b/other.py\n+++ b/other.py\n@@ -1 +1 @@\n+zzz\n";
  (void)fixsmith::generate_fix(finding(2, "Use {braces} and {issue} as-is"), kTen, diff, client);
  ASSERT_EQ(client.calls.size(), 1U);
  const auto& call = client.calls[0];
  EXPECT_EQ(call.options.max_tokens, 1000);
  EXPECT_EQ(call.options.temperature, 0.2);
  EXPECT_FALSE(call.options.system.has_value());
  EXPECT_FALSE(call.options.agent_name.has_value());
  EXPECT_FALSE(call.options.cache_key.has_value());
  EXPECT_FALSE(call.options.reasoning_enabled);
  ASSERT_EQ(call.messages.size(), 1U);
  EXPECT_EQ(call.messages[0]["role"], "user");
  const std::string expected =
      "You are Ruvel, an AI code fix generator. Your job is to produce MINIMAL, SAFE code fixes "
      "for specific issues.\n\n**Rules:**\n"
      "1. Fix ONLY the specific issue mentioned - do not refactor surrounding code\n"
      "2. Preserve the existing formatting, style and variable names unless they are part of the "
      "issue\n3. Return a valid JSON object with the fix\n"
      "4. If you cannot produce a safe fix, set confidence to 0\n"
      "5. \"fixed_lines\" replaces lines 1-5 of the current code as a whole: return every one of "
      "those lines, in order, changed only where the fix needs it\n\n"
      "**Finding to fix:**\nFile: src/app.py\nLine: 2\nSeverity: high\n"
      "Issue: Use {braces} and {issue} as-is\nSuggestion: Read it from the environment\n\n"
      "**Current code (lines 1-5):**\n```\nl1\nl2\nl3\nl4\nl5\n```\n\n"
      "**Full file context (if needed):**\n```\n" +
      kTen +
      "\n```\n\n**Diff context (shows what changed in this PR):**\n```\n"
      "+++ b/src/app.py\n@@ -1,2 +1,2 @@\n l1\n-old\n+l2\n```\n\n"
      "Return ONLY a JSON object in this exact format:\n{\n"
      "  \"fixed_lines\": [\"line 1\", \"line 2\", ...],\n  \"confidence\": 85,\n"
      "  \"explanation\": \"Changed X to Y because Z\"\n}\n\n"
      "If you cannot safely fix this issue, return:\n{\n  \"fixed_lines\": [],\n"
      "  \"confidence\": 0,\n  \"explanation\": \"Reason why this cannot be auto-fixed\"\n}\n";
  EXPECT_EQ(call.messages[0]["content"], expected);
}

TEST(FixsmithTest, PromptCutsFileAndDiffByCharacters) {
  ScriptedConduit client;
  client.reply(kGood);
  // Two-byte characters: a byte cut would split one.
  std::string big;
  for (int i = 0; i < 2500; ++i) big += "é";
  std::string diff = "+++ b/src/app.py\n";
  for (int i = 0; i < 1200; ++i) diff += "ü";
  (void)fixsmith::generate_fix(finding(1), big, diff, client);
  const std::string prompt = client.calls.at(0).messages[0]["content"];
  std::string file_cut;
  for (int i = 0; i < 2000; ++i) file_cut += "é";
  EXPECT_NE(prompt.find("```\n" + file_cut + "\n```"), std::string::npos);
  std::string diff_cut = "+++ b/src/app.py\n";
  for (int i = 0; i < 1000 - 17; ++i) diff_cut += "ü";
  EXPECT_NE(prompt.find("```\n" + diff_cut + "\n```"), std::string::npos);
}

TEST(FixsmithTest, ReplyChecks) {
  struct Case {
    std::string name, reply;
    std::optional<double> confidence;  // nullopt: no fix
  };
  const std::vector<Case> cases = {
      {"plain", kGood, 85.0},
      {"fenced json", "```json\n" + kGood + "\n```", 85.0},
      {"fence with surrounding space", "  \n```json\n" + kGood + "\n```\n  ", 85.0},
      {"prose before the fence", "Here it is:\n```json\n" + kGood + "\n```", std::nullopt},
      {"fence never closed", "```\n" + kGood, 85.0},
      {"first of two blocks",
       "```json\n" + kGood +
           "\n```\n```json\n{\"fixed_lines\": [\"z\"], \"confidence\": 9, "
           "\"explanation\": \"no\"}\n```",
       85.0},
      {"confidence 0", R"({"fixed_lines": ["a"], "confidence": 0, "explanation": "e"})",
       std::nullopt},
      {"confidence 100", R"({"fixed_lines": ["a"], "confidence": 100, "explanation": "e"})", 100.0},
      {"confidence 100.5", R"({"fixed_lines": ["a"], "confidence": 100.5, "explanation": "e"})",
       std::nullopt},
      {"confidence -1", R"({"fixed_lines": ["a"], "confidence": -1, "explanation": "e"})",
       std::nullopt},
      {"confidence text", R"({"fixed_lines": ["a"], "confidence": " 85 ", "explanation": "e"})",
       85.0},
      {"confidence high", R"({"fixed_lines": ["a"], "confidence": "high", "explanation": "e"})",
       std::nullopt},
      {"confidence nan text", R"({"fixed_lines": ["a"], "confidence": "nan", "explanation": "e"})",
       std::nullopt},
      {"confidence inf text", R"({"fixed_lines": ["a"], "confidence": "-inf", "explanation": "e"})",
       std::nullopt},
      {"confidence NaN literal", R"({"fixed_lines": ["a"], "confidence": NaN, "explanation": "e"})",
       std::nullopt},
      {"confidence huge", R"({"fixed_lines": ["a"], "confidence": 1e400, "explanation": "e"})",
       std::nullopt},
      {"confidence true", R"({"fixed_lines": ["a"], "confidence": true, "explanation": "e"})", 1.0},
      {"confidence null", R"({"fixed_lines": ["a"], "confidence": null, "explanation": "e"})",
       std::nullopt},
      {"confidence list", R"({"fixed_lines": ["a"], "confidence": [5], "explanation": "e"})",
       std::nullopt},
      {"empty fixed lines", R"({"fixed_lines": [], "confidence": 50, "explanation": "e"})",
       std::nullopt},
      {"fixed lines not text", R"({"fixed_lines": [1], "confidence": 50, "explanation": "e"})",
       std::nullopt},
      {"fixed lines a string", R"({"fixed_lines": "a", "confidence": 50, "explanation": "e"})",
       std::nullopt},
      {"no explanation", R"({"fixed_lines": ["a"], "confidence": 50})", std::nullopt},
      {"no confidence", R"({"fixed_lines": ["a"], "explanation": "e"})", std::nullopt},
      {"explanation not text", R"({"fixed_lines": ["a"], "confidence": 50, "explanation": 3})",
       std::nullopt},
      {"not json", "I cannot fix this.", std::nullopt},
      {"json list", R"(["fixed_lines", "confidence", "explanation"])", std::nullopt},
      {"empty reply", "", std::nullopt},
      {"invalid utf-8", "\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedConduit client;
    client.reply(c.reply);
    const auto fix = fixsmith::generate_fix(finding(2), kTen, "", client);
    if (!c.confidence) {
      EXPECT_FALSE(fix.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(fix.has_value()) << c.name;
    EXPECT_EQ(fix->confidence, *c.confidence) << c.name;
    // The window comes from the file whether or not the reply was fenced.
    EXPECT_EQ(fix->original_lines, lines(1, 5)) << c.name;
  }
}

TEST(FixsmithTest, ValueErrorsOfTheCallGiveNoneOtherErrorsReachTheCaller) {
  ScriptedConduit client;
  client.reply_with([]() -> praxo::core::conduit::CompletionResult {
    return {.text = "x", .usage = praxo::core::conduit::TokenUsage(-1, 0)};
  });
  EXPECT_EQ(fixsmith::generate_fix(finding(2), kTen, "", client), std::nullopt);
  client.reply_with([]() -> praxo::core::conduit::CompletionResult {
    throw praxo::core::conduit::ProviderError("rate limited", "openrouter", 429);
  });
  EXPECT_THAT([&] { (void)fixsmith::generate_fix(finding(2), kTen, "", client); },
              ThrowsMessage<praxo::core::conduit::ProviderError>(StrEq("rate limited")));
}

TEST(FixsmithTest, ExtractFileDiff) {
  const std::string two =
      "diff --git a/a.py b/a.py\nindex 1..2\n--- a/a.py\n+++ b/a.py\n@@ -1 +1 @@\n+x\n"
      "diff --git a/b.py b/b.py\n--- a/b.py\n+++ b/b.py\n@@ -1 +1 @@\n+y";
  EXPECT_EQ(fixsmith::detail::extract_file_diff("a.py", ""), "");
  EXPECT_EQ(fixsmith::detail::extract_file_diff("c.py", two), "");
  EXPECT_EQ(fixsmith::detail::extract_file_diff("a.py", two), "+++ b/a.py\n@@ -1 +1 @@\n+x");
  EXPECT_EQ(fixsmith::detail::extract_file_diff("b.py", two), "+++ b/b.py\n@@ -1 +1 @@\n+y");
  // Without "diff --git" lines the section runs to the end.
  EXPECT_EQ(fixsmith::detail::extract_file_diff("a.py", "+++ a.py\n+1\n+++ b.py\n+2"),
            "+++ a.py\n+1\n+++ b.py\n+2");
}

TEST(FixsmithTest, FittedKeepsOnlyTheRewrittenLines) {
  const CodeFix window{.original_lines = lines(3, 7),
                       .fixed_lines = {},
                       .start_line = 3,
                       .end_line = 7,
                       .confidence = 80.0,
                       .explanation = "e"};
  struct Case {
    std::string name;
    std::vector<std::string> fixed;
    std::optional<std::tuple<int64_t, int64_t, std::vector<std::string>>> fit;  // start, end
  };
  const std::vector<Case> cases = {
      {"one line", {"l3", "l4", "X", "l6", "l7"}, {{5, 5, {"X"}}}},
      {"first and last line", {"A", "l4", "l5", "l6", "B"}, {{3, 7, {"A", "l4", "l5", "l6", "B"}}}},
      {"insertion takes the line above",
       {"l3", "l4", "new", "l5", "l6", "l7"},
       {{4, 4, {"l4", "new"}}}},
      {"deletion takes the line above", {"l3", "l4", "l6", "l7"}, {{4, 5, {"l4"}}}},
      {"deletion of the line below the first", {"l3", "l5", "l6", "l7"}, {{3, 4, {"l3"}}}},
      {"the flagged line alone", {"X"}, std::nullopt},
      {"a new first line", {"new", "l3", "l4", "l5", "l6", "l7"}, std::nullopt},
      {"a last line dropped", {"l3", "l4", "l5", "l6"}, std::nullopt},
      {"unchanged", lines(3, 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeFix fix = window;
    fix.fixed_lines = c.fixed;
    const auto fit = fixsmith::fitted(fix);
    if (!c.fit) {
      EXPECT_EQ(fit, std::nullopt);
      continue;
    }
    ASSERT_TRUE(fit.has_value());
    const auto& [start, end, fixed] = *c.fit;
    EXPECT_EQ(fit->start_line, start);
    EXPECT_EQ(fit->end_line, end);
    EXPECT_EQ(fit->fixed_lines, fixed);
    EXPECT_EQ(fit->original_lines, lines(static_cast<int>(start), static_cast<int>(end)));
  }
}
