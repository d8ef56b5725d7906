// The line-window tool: window bounds, the context clamp, line breaks other than LF, and files
// far beyond the whole-file caps.
#include "praxo_core/core/tools/excerpt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tools/tool_repo.hpp"

namespace {

using praxo::core::tools::excerpt::ExcerptTool;
using praxo::core::tools::peek::Json;
using praxo::core::tools::peek::ToolResult;

// Lines first..last of numbered_lines, joined by LF, no final LF.
std::string lines(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += "\n";
    out += std::to_string(i);
  }
  return out;
}

class ExcerptTest : public praxo::testing::ToolRepoTest {};

TEST_F(ExcerptTest, WindowBounds) {
  struct Case {
    int file_lines;
    int64_t around;
    int64_t context;
    int first, last;  // expected window; first > last means empty
  };
  const std::vector<Case> cases = {
      {300, 100, 2, 98, 102},       {300, 100, 0, 100, 100},     {300, 100, -5, 100, 100},
      {2000, 600, 1000, 100, 1100},  // context clamped to 500
      {100, 140, 50, 90, 100},      {100, 200, 50, 1, 0},        {100, 0, 50, 1, 50},
      {100, -60, 50, 1, 0},         {10, 1, 50, 1, 10},          {100, 150, 50, 100, 100},
      {100, 151, 50, 1, 0},         {100, INT64_MAX, 500, 1, 0}, {100, INT64_MIN, 500, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_lines) + "/" + std::to_string(c.around) + "/" +
                 std::to_string(c.context));
    put("f.txt", numbered_lines(c.file_lines));
    ToolResult r = ExcerptTool(repo(), {"f.txt"}).execute("f.txt", c.around, c.context);
    EXPECT_EQ(r, (ToolResult{c.first > c.last ? "" : lines(c.first, c.last), false}));
  }
}

TEST_F(ExcerptTest, OtherLineBreaksEndLinesAndComeOutAsLf) {
  put("f.txt", "a\fb\r\nc\rd\u2028e\vf");
  ExcerptTool tool(repo(), {"f.txt"});
  EXPECT_EQ(tool.execute("f.txt", 2, 0).content, "b");
  EXPECT_EQ(tool.execute("f.txt", 3, 10).content, "a\nb\nc\nd\ne\nf");
  put("empty.txt", "");
  EXPECT_EQ(ExcerptTool(repo(), {"empty.txt"}).execute("empty.txt", 1, 5), (ToolResult{"", false}));
}

TEST_F(ExcerptTest, LargeFilesStillGiveTheirWindow) {
  put("big.txt", numbered_lines(20000));
  ToolResult r = ExcerptTool(repo(), {"big.txt"}).execute("big.txt", 15000, 1);
  EXPECT_EQ(r, (ToolResult{"14999\n15000\n15001", false}));
  put("bad.txt", "x\n\xff\n");
  EXPECT_EQ(ExcerptTool(repo(), {"bad.txt"}).execute("bad.txt", 1, 1),
            (ToolResult{"Error: file 'bad.txt' is not valid UTF-8 text.", true}));
}

TEST_F(ExcerptTest, CallDefaultsContextAndChecksKinds) {
  put("f.txt", numbered_lines(200));
  ExcerptTool tool(repo(), {"f.txt"});
  EXPECT_EQ(tool.call(Json{{"path", "f.txt"}, {"around_line", 100}}).content, lines(50, 150));
  EXPECT_THROW((void)tool.call(Json{{"path", "f.txt"}, {"around_line", "100"}}),
               praxo::core::tools::peek::ToolArgumentError);
  EXPECT_THROW((void)tool.call(Json{{"path", "f.txt"}, {"around_line", 1.5}}),
               praxo::core::tools::peek::ToolArgumentError);
  EXPECT_THROW((void)tool.call(Json{{"path", "f.txt"}}),
               praxo::core::tools::peek::ToolArgumentError);
  // Numbers the model sends beyond 64 bits saturate instead of wrapping: 2^64-1 read as -1
  // would show lines 1 to 49.
  for (const char* beyond : {"18446744073709551615", "1e30"}) {
    SCOPED_TRACE(beyond);
    const Json far = Json::parse(beyond);
    EXPECT_EQ(tool.call(Json{{"path", "f.txt"}, {"around_line", far}}), (ToolResult{"", false}));
    EXPECT_EQ(tool.call(Json{{"path", "f.txt"}, {"around_line", 200}, {"context", far}}).content,
              lines(1, 200));
  }
  EXPECT_EQ(tool.call(Json{{"path", "f.txt"}, {"around_line", Json::parse("-1e30")}}),
            (ToolResult{"", false}));
}

TEST_F(ExcerptTest, ToolDefinition) {
  Json def = ExcerptTool::tool_definition();
  EXPECT_EQ(def["name"], "excerpt");
  EXPECT_EQ(def["input_schema"]["required"], Json::array({"path", "around_line"}));
  EXPECT_EQ(def["input_schema"]["properties"]["context"]["default"], 50);
  EXPECT_EQ(praxo::support::dumps(def["input_schema"]["properties"]["around_line"]),
            R"({"type": "integer", "description": "1-indexed line number to centre the window )"
            R"(on. Use the line number from the diff hunk."})");
  EXPECT_THAT(def["description"].get<std::string>(),
              ::testing::HasSubstr("header) \u2014 far cheaper than peek"));
}

}  // namespace
