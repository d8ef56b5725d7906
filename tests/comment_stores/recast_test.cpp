/*
 * Checks the conversion of a JSON comment document, grouped by file and fingerprint, to TOML text,
 * and then the general TOML writer and reader. Conversion tests compare whole output strings or
 * the exact error message. The TOML tests compare written text, the order of keys after reading it
 * back, and the position given in a parse error.
 */
#include "praxo_core/comments/recast.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "praxo_core/support/toml.hpp"
#include "tests/comment_stores/store_helpers.hpp"

namespace {

using praxo::comments::recast::comment_json_to_toml;
using praxo::support::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Recast, RendersEveryEntryInStoredOrder) {
  // Files and fingerprints are out of alphabetical order, src/b.py before a.md and ffff before
  // aaaa, so sorting them would change the result. The entries also cover null and absent members,
  // a fractional line number and a numeric comment id.
  const Json document = Json::parse(R"({
    "pr_number": "42", "platform": "github",
    "files": {
      "src/b.py": {
        "ffff000011112222": {"state": "auto_resolved", "platform_comment_id": "9",
                             "line_number": 7, "comment_body": "Two\nlines \"quoted\" \u00e9",
                             "resolution_reason": "auto-resolved-waymark"},
        "aaaa000011112222": {"state": "", "line_number": 3.9, "platform_comment_id": 1001}
      },
      "a.md": {
        "bbbb000011112222": {"state": null},
        "cccc000011112222": {"platform_thread_id": "t", "comment_body": null}
      }
    }})");
  EXPECT_EQ(comment_json_to_toml(document), store_test::golden("recast.toml"));
}

TEST(Recast, EmptyFilesGiveTheMetaTableAndNoFindings) {
  const std::string expected = "findings = []\n\n[meta]\npr_number = 3\nplatform = \"gitlab\"\n";
  EXPECT_EQ(comment_json_to_toml({{"pr_number", 3}, {"platform", "gitlab"}}), expected);
  EXPECT_EQ(
      comment_json_to_toml({{"pr_number", 3}, {"platform", "gitlab"}, {"files", Json::object()}}),
      expected);
}

TEST(Recast, RefusesDocumentsItCannotRead) {
  // The first two each lack one required key; the array has no keys at all and gets the same
  // message instead of a type error.
  for (const Json& data : {Json{{"pr_number", 1}}, Json{{"platform", "github"}}, Json::array()}) {
    EXPECT_THAT([&] { (void)comment_json_to_toml(data); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("data must contain 'pr_number' and 'platform' keys")));
  }
  EXPECT_THAT(
      [] {
        (void)comment_json_to_toml({{"pr_number", "x"}, {"platform", "github"}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("pr_number must be an integer, got 'x'")));
  EXPECT_THAT(
      [] {
        (void)comment_json_to_toml(
            {{"pr_number", 1}, {"platform", "github"}, {"files", Json::array()}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("'files' must be a mapping, got list")));
  // A null line number is refused, unlike the null state and null body in the first test's
  // document, which are accepted there.
  EXPECT_THAT(
      [] {
        (void)comment_json_to_toml({{"pr_number", 1},
                                    {"platform", "github"},
                                    {"files", {{"a", {{"f", {{"line_number", nullptr}}}}}}}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("line_number must be an integer, got None")));
}

TEST(Toml, ReadsBackWhatItWritesInDocumentOrder) {
  const Json document = Json::parse(R"({
    "zeta": 1, "alpha": "tab\there \u0001 \u007f", "flag": true, "ratio": 0.5,
    "empty": [], "names": ["a", "b"],
    "summary": {"z": 1, "a": 2},
    "comments": [{"id": 1, "inner": {"k": "v"}}, {"id": 2}],
    "odd key": "x"})");
  const std::string text = praxo::support::dump_toml(document);
  // Plain values and arrays are moved ahead of the tables, because in TOML a key written after
  // [summary] would belong to that table: "odd key" comes last in the input but before [summary]
  // here. The nested [comments.inner] belongs to the [[comments]] entry just above it, so it has
  // to be written before the next entry starts.
  EXPECT_EQ(text,
            "zeta = 1\nalpha = \"tab\\there \\u0001 \\u007f\"\nflag = true\nratio = 0.5\n"
            "empty = []\nnames = [\n    \"a\",\n    \"b\",\n]\n\"odd key\" = \"x\"\n\n"
            "[summary]\nz = 1\na = 2\n\n[[comments]]\nid = 1\n\n[comments.inner]\nk = \"v\"\n\n"
            "[[comments]]\nid = 2\n");
  // Literals come first in the text, so a read-back has them before the tables.
  Json reordered = Json::object();
  for (const char* key :
       {"zeta", "alpha", "flag", "ratio", "empty", "names", "odd key", "summary", "comments"}) {
    reordered[key] = document[key];
  }
  // Compares serialized text, so keys in the wrong order fail as well as wrong values.
  EXPECT_EQ(praxo::support::parse_toml(text).dump(), reordered.dump());
}

TEST(Toml, DateTimesReadAsTheirTextAndErrorsNameTheSpot) {
  const Json doc = praxo::support::parse_toml(
      "a = 2026-04-02T14:30:00+02:00\nb = 2026-04-02T14:30:00.123456Z\nc = 2026-04-02\n"
      "d = 2026-04-02T14:30:00\n");
  // The offset +02:00 is kept rather than converted to UTC, while Z is spelled out as +00:00. A
  // date alone and a time without an offset gain nothing.
  EXPECT_EQ(doc, (Json{{"a", "2026-04-02T14:30:00+02:00"},
                       {"b", "2026-04-02T14:30:00.123456+00:00"},
                       {"c", "2026-04-02"},
                       {"d", "2026-04-02T14:30:00"}}));
  // The four characters of "a = " come first, so column 5 is where a value should have started.
  EXPECT_THAT([] { (void)praxo::support::parse_toml("a = \n"); },
              ThrowsMessage<praxo::support::TomlError>(::testing::EndsWith("(line 1, column 5)")));
  EXPECT_THAT(
      [] {
        (void)praxo::support::dump_toml({{"a", nullptr}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("TOML has no null value (key 'a')")));
}

}  // namespace
