/*
 * Runs the drift pass against a fake client, so prompts, options and results can be checked
 * without a provider. A test scripts the reply or a failure first, then calls analyze, then reads
 * the recorded calls and the returned DriftResult. Blank criteria end the pass before the client
 * is reached, while other criteria lead to one completion even when there are no changes. The last
 * test needs no client and checks the text of the built-in system prompt.
 */
#include "praxo_core/core/compass.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace compass = praxo::core::compass;
namespace conduit = praxo::core::conduit;
using compass::Compass;
using compass::DriftResult;
using praxo::core::models::FileChange;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Records every completion and answers with a scripted reply (or throws).
class FakeConduit : public conduit::Conduit {
 public:
  // Holds messages and options by value, because complete only receives references and the tests
  // read them after analyze has returned.
  struct Call {
    Json messages;
    conduit::CompleteOptions options;
  };
  std::vector<Call> calls;
  std::string reply;
  bool fail = false;

  conduit::CompletionResult complete(const Json& messages,
                                     const conduit::CompleteOptions& options) override {
    // Recording comes before the throw, so a failing call is still counted.
    calls.push_back({messages, options});
    if (fail) throw std::runtime_error("provider unavailable");
    return conduit::CompletionResult{.text = reply};
  }
};

// Prose and a code fence surround the JSON, so a test using this reply also needs the parser to
// find the object inside other text.
const char* kAssessedReply = R"(Here is my verdict:
```json
{"intent_present": true, "intent_quality": "strong", "intent_quality_coaching": "",
 "per_ac": [{"ac_id": "AC1", "verdict": "aligned", "evidence": "src/a.py:3"}],
 "summary": "Matches."}
```)";

class CompassTest : public ::testing::Test {
 protected:
  // The test keeps its own handle to the client that Compass uses, to set the reply and read the
  // calls. GoogleTest builds a new fixture for each test, so no calls carry over.
  std::shared_ptr<FakeConduit> client = std::make_shared<FakeConduit>();
};

TEST_F(CompassTest, NoCriteriaIsTheHonestNotApplicableResultWithoutACall) {
  const Compass pass(client);
  // Blank covers more than ASCII: U+3000 is an ideographic space and U+2028 a line separator, and
  // both must be trimmed away.
  for (const char* criteria : {"", "  \t\n ", "\u3000\u2028"}) {
    const DriftResult r = pass.analyze(
        {{.file_path = "a.py", .change_type = "modified", .diff = "@@ -1 +1 @@\n+x\n"}}, criteria);
    // Here na is true and error is empty, which tells "nothing to judge" apart from a reply that
    // could not be parsed.
    EXPECT_EQ(r, (DriftResult{.intent_present = false,
                              .intent_quality = "missing",
                              .intent_quality_coaching =
                                  "No acceptance criteria were declared for this change, so "
                                  "alignment cannot be assessed. State, per change, a concrete "
                                  "and testable expectation: the specific behaviour, the input, "
                                  "and the observable output the diff should produce. That gives "
                                  "drift a real bar to check against.",
                              .per_ac = {},
                              .summary = "no declared intent to check against",
                              .na = true,
                              .error = ""}))
        << criteria;
  }
  // One check after the loop covers all three inputs, since they share the client.
  EXPECT_TRUE(client->calls.empty());
}

TEST_F(CompassTest, SendsOneCompletionWithTrimmedCriteriaAndLabelledDiff) {
  client->reply = kAssessedReply;
  const Compass pass(client);
  // The three entries cover a normal diff, a missing path, which gets a placeholder label, and a
  // binary file without diff text, which still gets its header line.
  const std::vector<FileChange> changes = {
      {.file_path = "src/a.py", .change_type = "modified", .diff = "@@ -1 +1 @@\n-a\n+b\n"},
      {.file_path = "", .change_type = "added", .diff = "@@ -0,0 +1 @@\n+c\n"},
      {.file_path = "bin/x.png", .change_type = "binary", .diff = ""},
  };
  const DriftResult r = pass.analyze(changes, "\n  AC1: b replaces a\n  AC2: c added \t\n");
  ASSERT_EQ(client->calls.size(), 1u);
  const auto& call = client->calls[0];
  // Criteria are trimmed only at the ends, so the indent before AC2 stays. File blocks are joined
  // by an empty line: after "+b", one newline belongs to the diff and two to the separator, giving
  // three in a row.
  const std::string expected_prompt =
      "Declared acceptance criteria:\n"
      "AC1: b replaces a\n  AC2: c added\n\n"
      "Unified diff under review:\n```diff\n"
      "--- File: src/a.py ---\n@@ -1 +1 @@\n-a\n+b\n\n\n"
      "--- File: (unknown file) ---\n@@ -0,0 +1 @@\n+c\n\n\n"
      "--- File: bin/x.png ---\n"
      "\n```\n";
  EXPECT_EQ(call.messages, Json::array({{{"role", "user"}, {"content", expected_prompt}}}));
  EXPECT_EQ(call.options.max_tokens, 4096);
  EXPECT_EQ(call.options.temperature, 0.0);
  // The instructions travel in the system option, so the message array holds just the single user
  // prompt.
  EXPECT_EQ(call.options.system, Json(std::string(compass::DRIFT_SYSTEM_PROMPT)));
  EXPECT_EQ(call.options.agent_name, "drift");
  EXPECT_EQ(call.options.cache_key, std::nullopt);
  EXPECT_FALSE(call.options.reasoning_enabled);
  // The public helpers give exactly what was sent.
  EXPECT_EQ(Compass::build_user_prompt(Compass::assemble_diff(changes),
                                       "AC1: b replaces a\n  AC2: c added"),
            expected_prompt);
  EXPECT_EQ(r.per_ac.size(), 1u);
  EXPECT_EQ(r.intent_quality, "strong");
}

TEST_F(CompassTest, EmptyChangeListStillAsksWithAnEmptyDiffBlock) {
  client->reply = kAssessedReply;
  (void)Compass(client).analyze({}, "AC1");
  ASSERT_EQ(client->calls.size(), 1u);
  // The empty diff sits between the newline after the opening fence and the one before the closing
  // fence, which leaves one blank line.
  EXPECT_EQ(client->calls[0].messages[0]["content"],
            "Declared acceptance criteria:\nAC1\n\nUnified diff under review:\n```diff\n\n```\n");
}

TEST_F(CompassTest, SettingsReachTheClientAndAnEmptyPromptFallsBack) {
  client->reply = kAssessedReply;
  (void)Compass(client, {.prompt = "Judge briefly.", .max_tokens = 900, .temperature = 0.4})
      .analyze({}, "AC1");
  (void)Compass(client, {.prompt = ""}).analyze({}, "AC1");
  // Both Compass objects share one client, so the calls are indexed in the order the analyze calls
  // ran.
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(client->calls[0].options.system, Json("Judge briefly."));
  EXPECT_EQ(client->calls[0].options.max_tokens, 900);
  EXPECT_EQ(client->calls[0].options.temperature, 0.4);
  EXPECT_EQ(client->calls[1].options.system, Json(std::string(compass::DRIFT_SYSTEM_PROMPT)));
}

TEST_F(CompassTest, EmptyReplyIsTheParseErrorResult) {
  client->reply = "";
  const DriftResult r = Compass(client).analyze({}, "AC1");
  // An unusable reply yields a result with error set instead of an exception. Fields not named
  // here must equal their defaults.
  EXPECT_EQ(r, (DriftResult{.intent_present = false,
                            .intent_quality = "missing",
                            .summary = "drift output could not be parsed",
                            .error = "unparseable drift output"}));
}

TEST_F(CompassTest, ProviderErrorsPropagateUnchanged) {
  client->fail = true;
  // Unlike a bad reply, a client exception is not turned into a result: the same message must
  // reach the caller.
  EXPECT_THAT([&] { (void)Compass(client).analyze({}, "AC1"); },
              ThrowsMessage<std::runtime_error>(StrEq("provider unavailable")));
}

TEST(DriftSystemPrompt, CarriesItsContractAndNoEmDash) {
  const std::string prompt(compass::DRIFT_SYSTEM_PROMPT);
  EXPECT_THAT(prompt, ::testing::StartsWith("You are an Intent-Drift auditor."));
  EXPECT_THAT(prompt, HasSubstr("You are language-agnostic."));
  for (const char* heading :
       {"## What you are given", "## Step 1: grade the Intent Quality",
        "## Step 2: per-AC Drift verdicts (only when intent clears the bar)",
        "## The honesty rule (do not fabricate a pass)",
        "## Output contract (return ONLY this JSON object, no prose outside it)"}) {
    EXPECT_THAT(prompt, HasSubstr(heading));
  }
  // These multi-line fragments pin the template's line breaks and indentation as well as its keys.
  EXPECT_THAT(prompt, HasSubstr("```json\n{\n  \"intent_present\": true,\n"
                                "  \"intent_quality\": \"strong | weak | missing\",\n"));
  EXPECT_THAT(prompt, HasSubstr("  \"per_ac\": [\n    {\n      \"ac_id\": \"AC1\",\n"));
  EXPECT_THAT(prompt, HasSubstr("    }\n  ],\n  \"summary\": \"one or two sentences on overall "
                                "drift and intent quality\"\n}\n```"));
  EXPECT_THAT(prompt, HasSubstr("Return exactly one JSON object and nothing else."));
  EXPECT_THAT(prompt, HasSubstr("Do not add keys beyond the contract."));
  EXPECT_THAT(prompt, Not(HasSubstr("\u2014")));
  // The template is the JSON it shows.
  const auto start = prompt.find("```json\n") + 8;
  // The 8 added to start skips the opening fence, its json tag and the newline, so body runs from
  // the opening brace up to the line break before the closing fence.
  const auto body = prompt.substr(start, prompt.find("\n```", start) - start);
  // Parsing fails if the template shown to the model stops being valid JSON, and the size check
  // fails if a top-level key is added or removed.
  EXPECT_EQ(Json::parse(body).size(), 5u);
}

}  // namespace
