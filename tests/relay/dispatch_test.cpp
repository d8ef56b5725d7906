// The dispatcher every tool call goes through, the per-call log line and its input summary,
// and the byte count behind the Anthropic loop's cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "praxo_core/core/relay.hpp"
#include "praxo_core/core/tools/peek.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/temp_home.hpp"
#include "tests/tools/tool_repo.hpp"  // prints ToolResult in failure messages

namespace {

namespace detail = praxo::core::relay::detail;
using praxo::core::relay::Json;
using praxo::core::relay::ToolHandlers;
using praxo::core::relay::ToolResult;
using praxo::core::tools::peek::PeekTool;
using ::testing::ElementsAre;

// Calls the relay's detail helpers directly, with no provider and no HTTP in between. Handlers are
// small lambdas or a real PeekTool working on a file in the fixture's temporary directory. Errors
// and log lines are mostly compared as whole strings, so a change of wording in the relay shows up
// here. The tests are independent of each other: each builds its own handlers or JSON, and the log
// test installs its own capture.
class DispatchTest : public praxo::testing::TempHomeTest {};

TEST_F(DispatchTest, UnknownToolListsTheAvailableOnesSorted) {
  int calls = 0;
  auto counting = [&calls](const Json&) {
    ++calls;
    return ToolResult{"ok", false};
  };
  // The names are given out of order and the expected list is sorted. 'broken' holds an empty
  // function: it is still listed as available, yet a call to it must come back as an error and not
  // throw.
  ToolHandlers handlers{
      {"peek", counting}, {"hunt", counting}, {"excerpt", counting}, {"broken", nullptr}};
  EXPECT_EQ(detail::dispatch_tool(handlers, "grep", Json::object()),
            (ToolResult{"Error: tool 'grep' is not available. Available tools: ['broken', "
                        "'excerpt', 'hunt', 'peek']",
                        true}));
  // An entry without a handler counts as missing.
  EXPECT_TRUE(detail::dispatch_tool(handlers, "broken", Json::object()).is_error);
  EXPECT_EQ(detail::dispatch_tool({}, "peek", Json::object()).content,
            "Error: tool 'peek' is not available. Available tools: []");
  // The three handlers share this counter by reference, so zero shows that no failed lookup fell
  // through to another tool.
  EXPECT_EQ(calls, 0);
}

// An exception from a handler must not leave dispatch_tool. It becomes a result with is_error set,
// which the conversation can carry on with.
TEST_F(DispatchTest, FailuresBecomeErrorResults) {
  temp().write("a.txt", "A");
  PeekTool peek(temp().work(), {"a.txt"});
  // The peek lambda holds a reference, so the tool has to outlive this map. 'key' makes the JSON
  // library throw for an absent member, and 'odd' throws an int, which a catch of std::exception
  // would miss.
  ToolHandlers handlers{
      {"peek", [&peek](const Json& in) { return peek.call(in); }},
      {"boom", [](const Json&) -> ToolResult { throw std::runtime_error("disk on fire"); }},
      {"key", [](const Json& in) -> ToolResult { return {in.at("missing").get<std::string>()}; }},
      {"odd", [](const Json&) -> ToolResult { throw 42; }},
  };
  struct Case {
    std::string name;
    Json input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"peek", Json{{"path", "a.txt"}, {"mode", "r"}},
       "Error invoking 'peek': TypeError: execute() got an unexpected keyword argument 'mode'"},
      {"peek", Json::object(),
       "Error invoking 'peek': TypeError: execute() missing 1 required argument: 'path'"},
      {"peek", Json::array({"a.txt"}),
       "Error invoking 'peek': TypeError: execute() argument after ** must be a mapping, not list"},
      {"peek", Json("a.txt"),
       "Error invoking 'peek': TypeError: execute() argument after ** must be a mapping, not str"},
      {"peek", Json(nullptr),
       "Error invoking 'peek': TypeError: execute() argument after ** must be a mapping, not "
       "NoneType"},
      {"peek", Json{{"path", 7}},
       "Error invoking 'peek': TypeError: execute() argument 'path' must be str, not int"},
      {"boom", Json::object(), "Error invoking 'boom': RuntimeError: disk on fire"},
      {"odd", Json::object(), "Error invoking 'odd': Exception: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(detail::dispatch_tool(handlers, c.name, c.input), (ToolResult{c.expected, true}));
  }
  // Kept out of the table because just the prefix is pinned; the text after KeyError is left open.
  ToolResult key = detail::dispatch_tool(handlers, "key", Json::object());
  EXPECT_TRUE(key.is_error);
  EXPECT_THAT(key.content, ::testing::StartsWith("Error invoking 'key': KeyError: "));
  // A handler's own result passes through unchanged, an error result included.
  EXPECT_EQ(detail::dispatch_tool(handlers, "peek", Json{{"path", "a.txt"}}),
            (ToolResult{"A", false}));
  // b.txt is outside the tool's path set. Comparing with a direct execute() shows that dispatch
  // adds no prefix of its own, without fixing the tool's wording here.
  EXPECT_EQ(detail::dispatch_tool(handlers, "peek", Json{{"path", "b.txt"}}).content,
            peek.execute("b.txt").content);
}

TEST_F(DispatchTest, InputSummary) {
  const std::string v78(78, 'x');  // 80 characters with its quotes
  const std::string v79(79, 'x');
  EXPECT_EQ(detail::summarise_tool_input(Json{{"path", v78}}), "path='" + v78 + "'");
  // 79 characters and two quotes make 81, one over the limit of 80. The value is cut to 77
  // characters, the opening quote and 76 x's, and "..." brings it back to 80. The closing quote is
  // lost, and "path=" is not counted.
  EXPECT_EQ(detail::summarise_tool_input(Json{{"path", v79}}),
            "path='" + std::string(76, 'x') + "...");
  // Characters, not bytes, are counted.
  const std::string accents = std::string(39, 'x') + "\u00e9\u00e9\u00e9" + std::string(36, 'x');
  // 39 + 3 + 36 is 78 characters, or 80 with quotes, so nothing is cut. In UTF-8 the same value is
  // 83 bytes, which a byte count would have shortened.
  EXPECT_EQ(detail::summarise_tool_input(Json{{"q", accents}}), "q='" + accents + "'");
  EXPECT_EQ(detail::summarise_tool_input(Json::object()), "");
  // The newline is escaped, which keeps the summary on one line. Members come in the order of the
  // input, not sorted.
  EXPECT_EQ(detail::summarise_tool_input(Json::parse(R"({"query": "a\nb", "context_lines": 3})")),
            "query='a\\nb', context_lines=3");
}

TEST_F(DispatchTest, ToolCallLogLines) {
  // The capture installs the log sink, so it has to exist before the first logging call.
  praxo::testing::LogCapture log{"praxo_core.core.relay"};
  detail::log_tool_invocation("elvy", "peek", Json{{"path", "src/app.ts"}}, ToolResult{"x", false});
  // An error result changes both level and tag and appends the result's content, here with its
  // line break kept. A missing agent name prints as "?", and so does the empty one below.
  detail::log_tool_invocation(std::nullopt, "peek", Json::object(),
                              ToolResult{"Error: nope\nsecond line", true});
  detail::log_tool_invocation("", "hunt", Json{{"query", "q"}}, ToolResult{"y", false});
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO [tool-call] agent=elvy tool=peek input={path='src/app.ts'}",
                          "WARNING [tool-call-error] agent=? tool=peek input={} error=Error: "
                          "nope\nsecond line",
                          "INFO [tool-call] agent=? tool=hunt input={query='q'}"));
}

TEST_F(DispatchTest, ToolResultBytes) {
  Json messages = Json::parse(R"([
    {"role": "user", "content": "plain text is not counted"},
    {"role": "assistant", "content": [{"type": "tool_result", "content": "not a user entry"}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "a", "content": "\u00e9t\u00e9", "is_error": false},
      {"type": "tool_result", "tool_use_id": "b", "content": [
        {"type": "text", "text": "abc"}, {"type": "image"}, {"type": "text"}, "loose"]},
      {"type": "tool_result", "tool_use_id": "c", "content": 12},
      {"type": "text", "text": "not a result"}]}
  ])");
  // "été" is 5 bytes in UTF-8 and "abc" is 3. Nothing is added for the image, the text block
  // without text, the loose string, the numeric content or the entries that are not tool results
  // in a user message.
  EXPECT_EQ(detail::cumulative_tool_result_bytes(messages), 5 + 3);
}

TEST_F(DispatchTest, ToolDefinitionsAsFunctionEnvelopes) {
  Json defs = Json::array({PeekTool::tool_definition(), Json{{"name", "bare"}}});
  Json out = detail::anthropic_tools_to_openai(defs);
  EXPECT_EQ(out[0], (Json{{"type", "function"},
                          {"function",
                           {{"name", "peek"},
                            {"description", defs[0]["description"]},
                            {"parameters", defs[0]["input_schema"]}}}}));
  // A definition with just a name gets an empty description and a bare object schema. The name has
  // no default: without it the conversion throws.
  EXPECT_EQ(out[1]["function"],
            (Json{{"name", "bare"}, {"description", ""}, {"parameters", {{"type", "object"}}}}));
  EXPECT_THROW((void)detail::anthropic_tools_to_openai(Json::array({Json{{"description", "d"}}})),
               std::invalid_argument);
}

}  // namespace
