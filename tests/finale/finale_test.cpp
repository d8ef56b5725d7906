// The terminal-state classifier: every branch with its exact message and iteration count, the
// fence rules, and replies that are no verdict at all.
#include "praxo_core/core/finale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "praxo_core/support/json.hpp"

namespace {

namespace fin = praxo::core::finale;
using fin::Finale;
using Json = praxo::support::Json;

constexpr const char* kNotJson =
    "response was empty, not JSON, or missing the 'status' discriminator";
constexpr const char* kCapHit =
    "tool loop ran out of iterations before the model emitted a structured verdict";

Finale classify(std::string_view raw, int64_t iterations = 1, bool cap = false,
                std::optional<std::string> stop = std::nullopt) {
  return fin::classify_finale({.raw_text = raw,
                               .stop_reason = std::move(stop),
                               .iterations_used = iterations,
                               .max_iterations = 5,
                               .hit_iteration_cap = cap});
}

Json error_payload(const std::string& code, const std::string& message,
                   std::optional<int64_t> iterations) {
  Json error = {{"code", code}, {"message", message}};
  if (iterations) error["iterations_used"] = *iterations;
  return {{"status", "error"}, {"error", error}};
}

struct ErrorCase {
  const char* label;
  std::string raw;
  std::string code;
  std::string message;
  std::optional<int64_t> iterations;  // with iterations_used 4 and no cap
};

class ErrorOutcomes : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorOutcomes, GiveTheCodeMessageAndCount) {
  const ErrorCase& c = GetParam();
  const Finale f = classify(c.raw, 4);
  EXPECT_EQ(f.state(), "error");
  EXPECT_EQ(f.payload(), error_payload(c.code, c.message, c.iterations)) << f.payload().dump();
}

const char* kFindingsNoArray =
    "response carries status=findings but no findings array \u2014 the schema requires both";
const char* kCleanSummary =
    "status=clean response missing required 'summary' field; a bare clean is indistinguishable "
    "from a silent bail-out";
const char* kCleanConfidence = "status=clean response missing required numeric 'confidence' field";

INSTANTIATE_TEST_SUITE_P(
    Replies, ErrorOutcomes,
    ::testing::Values(
        ErrorCase{"empty", "", "invalid_response_schema", kNotJson, 4},
        ErrorCase{"blanks", "  \n\t ", "invalid_response_schema", kNotJson, 4},
        ErrorCase{"prose", "I found no issues in this diff.", "invalid_response_schema", kNotJson,
                  4},
        ErrorCase{"truncated", R"({"status": "findings", "findings": [)", "invalid_response_schema",
                  kNotJson, 4},
        ErrorCase{"array", R"([{"status": "clean", "summary": "x", "confidence": 1}])",
                  "invalid_response_schema", kNotJson, 4},
        ErrorCase{"no_status", R"({"findings": []})", "invalid_response_schema", kNotJson, 4},
        ErrorCase{"fence_same_line", "```json\n{\"status\": \"clean\"}```",
                  "invalid_response_schema", kNotJson, 4},
        ErrorCase{"prose_before_fence",
                  "Here it is:\n```json\n{\"status\": \"findings\", \"findings\": []}\n```",
                  "invalid_response_schema", kNotJson, 4},
        ErrorCase{"capital_status", R"({"status": "Clean"})", "invalid_response_schema",
                  "response.status='Clean' is not one of ['clean', 'error', 'findings']", 4},
        ErrorCase{"null_status", R"({"status": null})", "invalid_response_schema",
                  "response.status=None is not one of ['clean', 'error', 'findings']", 4},
        ErrorCase{"number_status", R"({"status": 3})", "invalid_response_schema",
                  "response.status=3 is not one of ['clean', 'error', 'findings']", 4},
        ErrorCase{"findings_object", R"({"status": "findings", "findings": {}})",
                  "invalid_response_schema", kFindingsNoArray, std::nullopt},
        ErrorCase{"error_without_array", R"({"status": "findings", "error": {}})",
                  "invalid_response_schema", kFindingsNoArray, std::nullopt},
        ErrorCase{"findings_and_error", R"({"status": "findings", "findings": [], "error": null})",
                  "invalid_response_schema",
                  "response carries both status=findings and an error block; the three-state "
                  "contract is exclusive",
                  std::nullopt},
        ErrorCase{"clean_blank_summary", R"({"status": "clean", "summary": "  ", "confidence": 1})",
                  "invalid_response_schema", kCleanSummary, std::nullopt},
        ErrorCase{"clean_bool_confidence",
                  R"({"status": "clean", "summary": "ok", "confidence": true})",
                  "invalid_response_schema", kCleanConfidence, std::nullopt},
        ErrorCase{"clean_text_confidence",
                  R"({"status": "clean", "summary": "ok", "confidence": "0.9"})",
                  "invalid_response_schema", kCleanConfidence, std::nullopt},
        ErrorCase{"clean_other_branch",
                  R"({"status": "clean", "summary": "ok", "confidence": 1, "error": null})",
                  "invalid_response_schema", "status=clean response carries other branch fields",
                  std::nullopt},
        ErrorCase{"error_not_object", R"({"status": "error", "error": "boom"})",
                  "invalid_response_schema",
                  "status=error response missing required 'error' object", std::nullopt},
        ErrorCase{"error_code_number", R"({"status": "error", "error": {"code": 7}})",
                  "invalid_response_schema", "error.code must be a string from the closed set",
                  std::nullopt},
        ErrorCase{
            "refusal_code",
            R"({"status": "error", "error": {"code": "tool_unavailable", "message": "m", "iterations_used": 3}})",
            "tool_unavailable", "m", 3},
        ErrorCase{"unknown_code",
                  R"({"status": "error", "error": {"code": "quota", "message": "out"}})",
                  "internal_error", "out (original code: 'quota')", std::nullopt},
        ErrorCase{"unknown_code_no_message", R"({"status": "error", "error": {"code": "x"}})",
                  "internal_error", " (original code: 'x')", std::nullopt},
        ErrorCase{
            "numeric_message",
            R"({"status": "error", "error": {"code": "internal_error", "message": 42, "iterations_used": 2.5}})",
            "internal_error", "42", std::nullopt},
        ErrorCase{
            "text_iterations",
            R"({"status": "error", "error": {"code": "internal_error", "iterations_used": "2"}})",
            "internal_error", "", std::nullopt},
        ErrorCase{
            "huge_iterations",
            R"({"status": "error", "error": {"code": "internal_error", "iterations_used": 18446744073709551615}})",
            "internal_error", "", INT64_MAX},
        ErrorCase{
            "error_beside_findings",
            R"({"status": "error", "error": {"code": "model_refusal", "message": "no"}, "findings": [1]})",
            "model_refusal", "no", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Classifier, ValidVerdictsKeepTheReplyObject) {
  const Finale findings = classify(R"({"status": "findings", "findings": [], "summary": 5})");
  EXPECT_EQ(findings, Finale::findings(
                          Json::parse(R"({"status": "findings", "findings": [], "summary": 5})")));
  const Finale clean = classify(R"({"status": "clean", "summary": "s", "confidence": 7.5})");
  EXPECT_EQ(clean.state(), "clean");
  EXPECT_EQ(clean.payload()["confidence"], 7.5);
}

TEST(Classifier, FencedReplyIsUnwrapped) {
  const Finale f =
      classify("```json\n{\"status\": \"clean\", \"summary\": \"s\", \"confidence\": 0}\n```");
  EXPECT_EQ(f.state(), "clean");
}

TEST(Classifier, RefusalWinsOverAValidVerdictAndCapOnlyMattersWithoutOne) {
  const std::string valid = R"({"status": "clean", "summary": "s", "confidence": 1})";
  EXPECT_EQ(classify(valid, 2, false, "refusal").payload(),
            error_payload("model_refusal", "model returned stop_reason=refusal", 2));
  EXPECT_EQ(classify(valid, 5, true).state(), "clean");
  EXPECT_EQ(classify("", 0, true).payload(),
            error_payload("max_iterations_no_verdict", kCapHit, 0));
  EXPECT_EQ(classify("not json", 3, false, "end_turn").payload(),
            error_payload("invalid_response_schema", kNotJson, 3));
}

TEST(Classifier, InvalidUtf8ReplyIsNoCrash) {
  const Finale f = classify("\xff\xfe{\"status\": \"clean\"}");
  EXPECT_EQ(f.state(), "error");
}

TEST(FenceStripping, StartAndEndLinesOnly) {
  EXPECT_EQ(fin::detail::strip_markdown_fence("  ```json\n{}\n```  "), "{}");
  EXPECT_EQ(fin::detail::strip_markdown_fence("```"), "");
  EXPECT_EQ(fin::detail::strip_markdown_fence("prose\n{}\n```"), "prose\n{}");
  EXPECT_EQ(fin::detail::strip_markdown_fence("{\"a\": \"```\"}"), "{\"a\": \"```\"}");
}

TEST(FinaleError, KeepsZeroIterationsAndOrdersMembers) {
  EXPECT_EQ(
      fin::Finale::error("tool_unavailable", "m", 0).payload().dump(),
      R"({"status":"error","error":{"code":"tool_unavailable","message":"m","iterations_used":0}})");
}

}  // namespace
