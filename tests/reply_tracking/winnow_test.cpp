/*
 * Checks how developer reply threads are sent to an AI client in batches of up to fifteen and how
 * the answers are read back as decisions. A scripted client records each request and answers
 * through a replaceable function, so a test can echo the batch, return rubbish or throw for a
 * chosen call. Decisions from the batches are joined in input order, and a batch that fails is
 * logged and left out instead of ending the run. The later tests call the reply parser directly,
 * to fix what it tolerates and the wording of its errors.
 */
#include "praxo_core/core/winnow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace conduit = praxo::core::conduit;
namespace winnow = praxo::core::winnow;
using praxo::support::Json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Answers each call through `reply` (called with the call's index) and records the requests.
class ScriptedConduit : public conduit::Conduit {
 public:
  // The default answer is an empty JSON list, which parses as a valid batch with no decisions.
  std::function<std::string(std::size_t)> reply = [](std::size_t) { return "[]"; };
  struct Call {
    Json messages;
    conduit::CompleteOptions options;
  };
  std::vector<Call> calls;

  conduit::CompletionResult complete(const Json& messages,
                                     const conduit::CompleteOptions& options) override {
    // The request is recorded before `reply` runs. The index passed on is therefore that of the
    // current call, echo_decisions() can read the request being answered, and a call whose reply
    // throws is still counted.
    calls.push_back({messages, options});
    return {.text = reply(calls.size() - 1)};
  }
};

// Fingerprints count from 1, which makes batch borders easy to read: with 31 threads the batches
// are fp1 to fp15, fp16 to fp30, and fp31 alone.
Json threads(std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({{"fingerprint", "fp" + std::to_string(i + 1)},
                   {"file_path", "a.py"},
                   {"line", static_cast<int64_t>(i + 1)},
                   {"issue_type", "security"},
                   {"severity", "high"},
                   {"original_finding_summary", "SQL built by concatenation"},
                   {"replies", Json::array({"won't fix"})}});
  }
  return out;
}

// One decision per thread of the batch the call received.
std::string echo_decisions(const ScriptedConduit& client, std::size_t call) {
  const std::string content = client.calls[call].messages[0]["content"];
  // The message is an instruction followed by the batch as JSON. Cutting at the first '[' works
  // only as long as the instruction text contains no such bracket.
  const Json batch = praxo::support::parse_json(content.substr(content.find('[')));
  Json out = Json::array();
  for (const auto& t : batch) {
    out.push_back({{"fingerprint", t["fingerprint"]}, {"decision", "not_acknowledged"}});
  }
  return praxo::support::dumps(out);
}

// Keeps the order of the decisions, so comparing the result also checks their sequence.
std::vector<std::string> fingerprints(const Json& decisions) {
  std::vector<std::string> out;
  for (const auto& d : decisions) out.push_back(d["fingerprint"]);
  return out;
}

class Winnow : public praxo::testing::TempHomeTest {
 protected:
  // Must be declared before `analysis`: members are initialised in declaration order, and the
  // consolidator is constructed from this pointer.
  std::shared_ptr<ScriptedConduit> client = std::make_shared<ScriptedConduit>();
  winnow::IlbraConsolidator analysis{client};
};

TEST_F(Winnow, SendsOneUserMessageWithTheSystemPromptAndTheBatchAsIndentedJson) {
  // The odd values are there for the serialisation: accented letters must stay as they are, quotes
  // must be escaped, and an empty list or object must stay on one line as [] or {}.
  Json batch =
      Json::array({{{"fingerprint", "f1"}, {"replies", Json::array({"déjà \"vu\""})}},
                   {{"fingerprint", "f2"}, {"replies", Json::array()}, {"x", Json::object()}}});
  EXPECT_EQ(analysis.analyse_reply_threads(batch), Json::array());
  ASSERT_EQ(client->calls.size(), 1u);
  const auto& call = client->calls[0];
  // The whole message is compared, so a change of wording, key order or the two-space indentation
  // shows up here.
  EXPECT_EQ(call.messages,
            Json::array({{{"role", "user"},
                          {"content",
                           "Analyse the following developer reply threads and return a JSON array "
                           "of decisions, one per thread.\n\n"
                           "[\n  {\n    \"fingerprint\": \"f1\",\n    \"replies\": [\n      "
                           "\"déjà \\\"vu\\\"\"\n    ]\n  },\n  {\n    \"fingerprint\": \"f2\",\n"
                           "    \"replies\": [],\n    \"x\": {}\n  }\n]"}}}));
  EXPECT_EQ(call.options.max_tokens, 4096);
  EXPECT_EQ(call.options.temperature, 0.2);
  EXPECT_EQ(call.options.agent_name, "ilbra");
  EXPECT_EQ(call.options.cache_key, std::nullopt);
  EXPECT_FALSE(call.options.reasoning_enabled);
  EXPECT_EQ(call.options.system, Json(winnow::detail::reply_thread_system_prompt()));
}

TEST_F(Winnow, PromptNamesTheSevenDecisionsInOrderAndTheContract) {
  const std::string& prompt = winnow::detail::reply_thread_system_prompt();
  // Each search starts at the previous hit, so a decision listed out of order is not found even
  // though the prompt contains it.
  std::size_t at = 0;
  for (const auto value :
       {winnow::ALLOWED_PATTERN, winnow::DISALLOWED_PATTERN, winnow::REASON_MISSING,
        winnow::NOT_ACKNOWLEDGED, winnow::ACKNOWLEDGED_DEFERRED, winnow::ACKNOWLEDGED_FIXED,
        winnow::ALREADY_HANDLED}) {
    const std::size_t found = prompt.find("- **" + std::string(value) + "**: ", at);
    ASSERT_NE(found, std::string::npos) << value;
    at = found;
  }
  EXPECT_TRUE(prompt.starts_with("You are Ilbra, the Praxo code-review consolidator."));
  for (const char* piece :
       {"For each thread, determine ONE of these decisions:",
        "Intent is determined semantically — no specific keywords are required.",
        "[//]: # (praxo:ack)", "[LESSONS_PR_URL]", "Output ONLY a JSON array."}) {
    EXPECT_THAT(prompt, HasSubstr(piece));
  }
}

TEST_F(Winnow, BatchesByFifteenInInputOrder) {
  client->reply = [this](std::size_t call) { return echo_decisions(*client, call); };
  // The sizes sit on both sides of the batch limit, plus the empty input, which must not call the
  // client at all.
  for (const std::size_t n : {0u, 1u, 15u, 16u, 31u}) {
    // Clearing the record restarts the call index at 0, which echo_decisions() uses to find its
    // request.
    client->calls.clear();
    const Json decisions = analysis.analyse_reply_threads(threads(n));
    // Adding 14 before the division rounds up: 15 threads give 29 / 15 = 1 call, 16 give 30 / 15 =
    // 2, 31 give 45 / 15 = 3, and none give 14 / 15 = 0.
    EXPECT_EQ(client->calls.size(), (n + 14) / 15) << n;
    std::vector<std::string> expected;
    for (const auto& t : threads(n)) expected.push_back(t["fingerprint"]);
    EXPECT_EQ(fingerprints(decisions), expected) << n;
  }
}

TEST_F(Winnow, AFailedBatchIsLoggedAndSkipped) {
  praxo::testing::ChannelCapture capture;
  client->reply = [this](std::size_t call) -> std::string {
    // Index 1 is the second of three batches, so there are good batches both before and after the
    // failure.
    if (call == 1) throw std::runtime_error("HTTP 529 overloaded");
    return echo_decisions(*client, call);
  };
  const auto result = analysis.analyse(threads(31));
  // The first batch gives 15 decisions and the third gives one. The failed batch leaves no gap or
  // placeholder: fp31 follows fp15 directly.
  EXPECT_EQ(fingerprints(result.decisions).size(), 16u);
  EXPECT_EQ(result.decisions[14]["fingerprint"], "fp15");
  EXPECT_EQ(result.decisions[15]["fingerprint"], "fp31");
  EXPECT_EQ(result.failed_batches, 1u);
  EXPECT_FALSE(result.all_failed());
  // A failing call is logged twice, once where the client is called and once where the batch is
  // skipped. Both entries carry the cause, and the fingerprints tell a reader which threads got no
  // decision.
  const auto call_failed = capture.containing("AI call failed");
  ASSERT_EQ(call_failed.size(), 1u);
  EXPECT_THAT(call_failed[0],
              AllOf(HasSubstr("ERROR"),
                    HasSubstr("IlbraConsolidator._analyse_batch: AI call failed. Thread count=15, "
                              "fingerprints=['fp16', 'fp17', 'fp18', 'fp19', 'fp20', 'fp21', "
                              "'fp22', 'fp23', 'fp24', 'fp25', 'fp26', 'fp27', 'fp28', 'fp29', "
                              "'fp30']"),
                    HasSubstr("HTTP 529 overloaded")));
  const auto skipped = capture.containing("skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_THAT(skipped[0],
              AllOf(HasSubstr("IlbraConsolidator.analyse_reply_threads: batch 2/3 failed — "
                              "skipping. Thread fingerprints: ['fp16', "),
                    HasSubstr("HTTP 529 overloaded")));
  // The closing error about the whole analysis is kept for runs in which no batch succeeded.
  EXPECT_TRUE(capture.containing("reply-thread analysis failed").empty());
}

TEST_F(Winnow, UnparsableReplyLogsOnceAndThreadsWithoutFingerprintShowNone) {
  praxo::testing::ChannelCapture capture;
  // The client answers normally here and only the parsing fails, so the skip message is expected
  // without the "AI call failed" entry.
  client->reply = [](std::size_t) { return "Sure! Here you go"; };
  const auto result = analysis.analyse(Json::array({{{"replies", Json::array({"ok"})}}}));
  EXPECT_EQ(result.decisions, Json::array());
  EXPECT_TRUE(capture.containing("AI call failed").empty());
  const auto skipped = capture.containing("skipping");
  ASSERT_EQ(skipped.size(), 1u);
  // A thread lacking a fingerprint must not break the logging of its own failure; it is listed as
  // None.
  EXPECT_THAT(skipped[0], AllOf(HasSubstr("batch 1/1 failed — skipping. Thread fingerprints: "
                                          "[None]"),
                                HasSubstr("malformed JSON (first 500 chars): Sure! Here you go")));
}

TEST_F(Winnow, EveryBatchFailingIsReportedAsAFailure) {
  praxo::testing::ChannelCapture capture;
  // A missing client is treated as a failure of each batch, not as an exception to the caller.
  // Sixteen threads make two batches, hence two call errors, two skips and a single closing error.
  winnow::IlbraConsolidator without_client{nullptr};
  const auto result = without_client.analyse(threads(16));
  EXPECT_EQ(result.decisions, Json::array());
  EXPECT_TRUE(result.all_failed());
  EXPECT_EQ(capture.containing("AI call failed").size(), 2u);
  EXPECT_EQ(capture.containing("skipping").size(), 2u);
  const auto failed = capture.containing("reply-thread analysis failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("ERROR"));
  EXPECT_THAT(failed[0], HasSubstr("all 2 batch(es) failed, 16 thread(s) left unanalysed."));
}

struct ParseCase {
  const char* name;
  std::string raw;
  Json expected;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// so a failing case shows its name rather than a dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseDecisions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecisions, ReadsTheListDefensively) {
  EXPECT_EQ(winnow::detail::parse_thread_decisions(GetParam().raw), GetParam().expected);
}

// The rows fix what the parser forgives. A reply may be wrapped in a code fence, closed or not,
// and whatever follows the first closing fence is dropped, so "[3]" wins over the later "[4]".
// Commas before a closing bracket are removed in the raw text, inside strings too: "see (a, ]"
// comes out as "see (a]". List elements need not be objects, and their number is not compared with
// the batch.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseDecisions,
    ::testing::Values(
        ParseCase{"plain", " [{\"fingerprint\": \"a\"}]\n", Json::array({{{"fingerprint", "a"}}})},
        ParseCase{"fenced_with_tag_and_note", "```json\r\n[1, 2]\r\n```\nThat is all.",
                  Json::array({1, 2})},
        ParseCase{"fence_never_closed", "```\n[\"x\"]", Json::array({"x"})},
        ParseCase{"indented_closing_fence", "```json\n[3]\n   ```   \n```\n[4]", Json::array({3})},
        ParseCase{"trailing_commas", "[{\"a\": 1,\n }, 2 ,\n]", Json::array({{{"a", 1}}, 2})},
        ParseCase{"comma_before_bracket_inside_text", "[{\"reply_draft\": \"see (a, ]\"}]",
                  Json::array({{{"reply_draft", "see (a]"}}})},
        ParseCase{"count_not_checked", "[{\"x\": 1}, {\"x\": 2}, {\"x\": 3}]",
                  Json::array({{{"x", 1}}, {{"x", 2}}, {{"x", 3}}})},
        ParseCase{"empty_list", "[]", Json::array()}));

TEST(ParseDecisionsErrors, NamesTheProblem) {
  // Returns a callable instead of parsing at once, because ThrowsMessage has to make the call
  // itself to catch the exception.
  const auto parse = [](std::string raw) {
    return [raw] { (void)winnow::detail::parse_thread_decisions(raw); };
  };
  EXPECT_THAT(parse(""), ThrowsMessage<std::invalid_argument>(StrEq(
                             "IlbraConsolidator: AI returned malformed JSON (first 500 chars): ")));
  // A fence is recognised only at the start of the reply. With "Here:" in front, the text is
  // parsed as it stands and fails, although the fenced part is valid.
  EXPECT_THAT(parse("Here:\n```json\n[]\n```"),
              ThrowsMessage<std::invalid_argument>(
                  StrEq("IlbraConsolidator: AI returned malformed JSON (first 500 chars): "
                        "Here:\n```json\n[]\n```")));
  // Valid JSON of another kind gets its own message, with the type and value written in Python
  // style: dict, NoneType and str, None for null, and single quotes around keys.
  EXPECT_THAT(parse("{\"a\": 1}"),
              ThrowsMessage<std::invalid_argument>(
                  StrEq("IlbraConsolidator: AI returned non-list JSON (type=dict): {'a': 1}")));
  EXPECT_THAT(parse("null"), ThrowsMessage<std::invalid_argument>(StrEq(
                                 "IlbraConsolidator: AI returned non-list JSON (type=NoneType): "
                                 "None")));
  // The value is cut to 200 characters in this message, against 500 for malformed text, and a
  // string is shown without its quotes.
  EXPECT_THAT(
      parse("\"" + std::string(300, 'z') + "\""),
      ThrowsMessage<std::invalid_argument>(StrEq(
          "IlbraConsolidator: AI returned non-list JSON (type=str): " + std::string(200, 'z'))));
  // The cut counts characters, not bytes.
  std::string long_raw = "é";
  // The text becomes one "é" and 600 "ü", each two bytes long in UTF-8. A cut by bytes would keep
  // only 250 of them.
  for (int i = 0; i < 600; ++i) long_raw += "ü";
  try {
    parse(long_raw)();
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    const std::string head = "IlbraConsolidator: AI returned malformed JSON (first 500 chars): ";
    // 500 characters of two bytes each make 1000 bytes after the fixed head.
    EXPECT_EQ(message.size(), head.size() + 2 * 500);
    EXPECT_TRUE(message.ends_with("éüü") == false && message.ends_with("üü"));
    // The parser's own error travels nested inside the invalid_argument, so a caller can still
    // reach the original cause.
    EXPECT_THROW(std::rethrow_if_nested(error), praxo::support::JsonError);
  }
}

}  // namespace
