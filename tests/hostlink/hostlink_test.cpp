#include "praxo_core/core/hostlink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/support/crypto.hpp"

namespace hl = praxo::core::hostlink;
using praxo::support::Json;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// One file's diff with two hunks: new lines 1-3, then 11-12 (line 12 after a removal).
const std::string kTwoHunks = "@@ -1,2 +1,3 @@\n a\n+b\n c\n@@ -10,2 +11,2 @@\n x\n-y\n+z";

std::string hash(const std::string& path) { return praxo::support::sha1_hex(path).substr(0, 8); }

}  // namespace

TEST(DiffPosition, DefaultsLeaveEveryPlatformFieldEmpty) {
  const hl::DiffPosition pos{.file_path = "a.py", .line_number = 3};
  EXPECT_EQ(pos.side, "RIGHT");
  EXPECT_EQ(pos.commit_id, "");
  EXPECT_EQ(pos.diff_hunk, "");
  EXPECT_EQ(pos.line_code, "");
  EXPECT_EQ(pos.position, 0);
  EXPECT_EQ(pos.new_line, std::nullopt);
  EXPECT_EQ(pos.old_line, std::nullopt);
}

TEST(GitHubPosition, CountsLinesBelowTheFirstHunkHeader) {
  struct Case {
    std::string diff;
    int64_t line;
    int64_t position;
  };
  const std::vector<Case> cases = {
      {kTwoHunks, 1, 1},
      {kTwoHunks, 2, 2},
      {kTwoHunks, 3, 3},
      {kTwoHunks, 11, 5},
      {kTwoHunks, 12, 7},  // the removed line takes a position
      {kTwoHunks, 4, 0},
      {kTwoHunks, 13, 0},
      {kTwoHunks + "\n", 13, 8},  // the empty last line counts as a new-side line
      {"", 1, 0},
      {"diff --git a/x b/x\n+++ b/x\n+y", 1, 0},
      {"@@ -5 +7 @@ def f():\n+q", 7, 1},  // header without counts, with a section heading
  };
  for (const auto& c : cases) {
    const auto pos = hl::translate_github_position("f.py", c.line, c.diff);
    EXPECT_EQ(pos.position, c.position) << c.diff << " line " << c.line;
    EXPECT_EQ(pos.diff_hunk, c.diff);
    EXPECT_EQ(pos.side, "RIGHT");
  }
}

TEST(GitLabLineCode, PairsSkipRemovalsAndFileHeaders) {
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(hl::detail::map_diff_lines(kTwoHunks),
            (Pairs{{1, 1}, {0, 2}, {2, 3}, {10, 11}, {0, 12}}));
  EXPECT_EQ(hl::detail::map_diff_lines("no hunk\n+x"), Pairs{});
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"),
            (Pairs{{0, 1}, {0, 2}, {0, 3}}));
  // A removed line whose text starts with two hyphens reads as "---" and moves no counter.
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -1,2 +1,1 @@\n---x\n a"), (Pairs{{1, 1}}));
  // Lines split at every Unicode line break, so a form feed splits too.
  EXPECT_EQ(hl::detail::map_diff_lines("@@ -1,1 +1,2 @@\n a\f+b"), (Pairs{{1, 1}, {0, 2}}));
}

TEST(GitLabLineCode, SnapsToTheNearestLineAboveOnATie) {
  const std::string h = hash("src/app.py");
  using Result = std::tuple<std::string, int64_t, int64_t>;
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 2), Result(h + "_0_2", 2, 0));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 3), Result(h + "_2_3", 3, 2));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 7), Result(h + "_2_3", 3, 2));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, 20), Result(h + "_0_12", 12, 0));
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", "", 5), Result(h + "_0_5", 5, 0));
  // Extreme numbers neither overflow nor lose the nearest line.
  EXPECT_EQ(hl::compute_gitlab_line_code("src/app.py", kTwoHunks, INT64_MIN),
            Result(h + "_1_1", 1, 1));
}

TEST(GitLabLineCode, OlderFormIgnoresShasAndLineType) {
  const std::string h = hash("a/b.c");
  EXPECT_EQ(hl::translate_gitlab_line_code("x", "y", "a/b.c", 9), h + "_0_9");
  EXPECT_EQ(hl::translate_gitlab_line_code("", "", "a/b.c", 9, "old"), h + "_0_9");
  EXPECT_EQ(h.size(), 8u);
}

TEST(VersionShas, NewestVersionOrTheExactError) {
  const Json versions = Json::parse(R"([
    {"base_commit_sha": "b1", "start_commit_sha": "s1", "head_commit_sha": "h1"},
    {"base_commit_sha": "b0"}])");
  EXPECT_EQ(hl::extract_gitlab_version_shas(versions), (hl::VersionShas{"b1", "s1", "h1"}));
  EXPECT_THAT([] { (void)hl::extract_gitlab_version_shas(Json::array()); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("No MR versions found — cannot determine diff SHAs")));
  EXPECT_THAT(
      [] { (void)hl::extract_gitlab_version_shas(Json::parse(R"([{"base_commit_sha": "b"}])")); },
      ThrowsMessage<std::invalid_argument>(
          StrEq("MR version response missing expected SHA field: 'start_commit_sha'")));
}

TEST(Wire, PathSegmentsAreEscapedAndDotSegmentsRefused) {
  EXPECT_EQ(hl::path_segment("group/sub/project"), "group%2Fsub%2Fproject");
  EXPECT_EQ(hl::path_segment("a b?c#d"), "a%20b%3Fc%23d");
  EXPECT_EQ(hl::path_segment("v1.2_x~"), "v1.2_x~");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THAT([&] { (void)hl::path_segment(bad); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq(std::string("invalid path segment: '") + bad + "'")));
  }
}

TEST(Wire, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(hl::origin_of("https://API.github.com/repos?x"), "https://api.github.com:443");
  EXPECT_EQ(hl::origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(hl::origin_of("ftp://x"), "");
  EXPECT_EQ(hl::origin_of("https://user@evil.example/"), "");
  EXPECT_NO_THROW(
      hl::require_same_origin("https://api.github.com:443/x", "https://api.github.com"));
  for (const char* other : {"http://api.github.com/x", "https://api.github.com:444/x",
                            "https://api.github.com.evil.example/x"}) {
    EXPECT_THROW(hl::require_same_origin(other, "https://api.github.com"), std::invalid_argument)
        << other;
  }
}

TEST(Wire, NextLinkAndHeadersIgnoreCase) {
  praxo::support::HttpResponse res;
  res.headers = {
      {"link", "<https://h/x?page=1>; rel=\"prev\", <https://h/x?page=3>; rel=\"next\""}};
  EXPECT_EQ(hl::next_link(res), "https://h/x?page=3");
  res.headers = {{"Link", "<https://h/x?page=1>; rel=\"first\""}};
  EXPECT_EQ(hl::next_link(res), std::nullopt);
  EXPECT_EQ(hl::find_header({{"x-github-event", "push"}}, "X-GitHub-Event"), "push");
  EXPECT_EQ(hl::whole_percent(87.5), "88");
  EXPECT_EQ(hl::whole_percent(86.5), "86");
  EXPECT_EQ(hl::whole_percent(100), "100");
}

namespace {

// A listing served from memory: each address answers one scripted page, and every address
// asked for is recorded.
struct ScriptedListing {
  std::map<std::string, hl::Page> pages;
  std::vector<std::string> asked;

  hl::Page operator()(const std::string& url) {
    asked.push_back(url);
    const auto it = pages.find(url);
    if (it == pages.end()) throw std::runtime_error("no page at " + url);
    return it->second;
  }
};

hl::Page page(Json body, praxo::support::Headers headers = {}) {
  hl::Page p;
  p.body = std::move(body);
  p.response.status = 200;
  p.response.headers = std::move(headers);
  return p;
}

std::vector<Json> read_all(hl::Paging paging, const std::string& url, ScriptedListing& listing,
                           std::size_t* capped_at = nullptr) {
  return hl::read_listing(
      paging, url, [&](const std::string& u) { return listing(u); }, "listing",
      [&](std::size_t pages) {
        if (capped_at) *capped_at = pages;
      });
}

}  // namespace

TEST(Wire, ListingsFollowEachPlatformsNextPage) {
  ScriptedListing github;
  github.pages["https://h/c?per_page=2"] =
      page(Json::array({1, 2}), {{"Link", "<https://h/c?page=2>; rel=\"next\""}});
  github.pages["https://h/c?page=2"] = page(Json::array({3}));
  EXPECT_EQ(read_all(hl::Paging::GITHUB, "https://h/c?per_page=2", github),
            (std::vector<Json>{1, 2, 3}));

  // A page number is appended to the first address, with the separator its query needs.
  ScriptedListing gitlab;
  gitlab.pages["https://h/d?per_page=2"] = page(Json::array({1}), {{"X-Next-Page", "2"}});
  gitlab.pages["https://h/d?per_page=2&page=2"] = page(Json::array({2}), {{"x-next-page", "3"}});
  gitlab.pages["https://h/d?per_page=2&page=3"] = page(Json::array({3}), {{"X-Next-Page", ""}});
  EXPECT_EQ(read_all(hl::Paging::GITLAB, "https://h/d?per_page=2", gitlab),
            (std::vector<Json>{1, 2, 3}));
  gitlab.pages["https://h/e"] = page(Json::array({1}), {{"X-Next-Page", "2"}});
  gitlab.pages["https://h/e?page=2"] = page(nullptr);
  EXPECT_EQ(read_all(hl::Paging::GITLAB, "https://h/e", gitlab), (std::vector<Json>{1}));

  ScriptedListing bitbucket;
  bitbucket.pages["https://h/b"] = page(Json{{"values", {1}}, {"next", "https://h/b?page=2"}});
  bitbucket.pages["https://h/b?page=2"] = page(Json{{"values", {2}}, {"next", nullptr}});
  EXPECT_EQ(read_all(hl::Paging::BITBUCKET, "https://h/b", bitbucket), (std::vector<Json>{1, 2}));
}

TEST(Wire, ListingsStopWhereTheyWouldNeverEnd) {
  // A GitLab page that names itself, one before it, or no page at all as the next: what was read
  // is not the whole listing. No next page ends it.
  for (const char* next : {"1", "0", "x"}) {
    ScriptedListing gitlab;
    gitlab.pages["https://h/d"] = page(Json::array({1}), {{"X-Next-Page", next}});
    EXPECT_THAT([&] { (void)read_all(hl::Paging::GITLAB, "https://h/d", gitlab); },
                ThrowsMessage<std::invalid_argument>(
                    HasSubstr("does not follow page 1; the listing was not read whole")))
        << next;
    EXPECT_EQ(gitlab.asked.size(), 1U) << next;
  }
  ScriptedListing last;
  last.pages["https://h/e"] = page(Json::array({1}), {{"X-Next-Page", ""}});
  EXPECT_EQ(read_all(hl::Paging::GITLAB, "https://h/e", last), (std::vector<Json>{1}));
  // A listing that goes on past the cap is read up to it, reported, and fails: what was read of
  // it is not the whole listing.
  ScriptedListing endless;
  endless.pages["https://h/b"] = page(Json{{"values", {1}}, {"next", "https://h/b"}});
  std::size_t capped_at = 0;
  EXPECT_THAT(
      [&] { (void)read_all(hl::Paging::BITBUCKET, "https://h/b", endless, &capped_at); },
      ThrowsMessage<hl::ListingCut>("listing goes on past 100 pages; it was not read whole"));
  EXPECT_EQ(endless.asked.size(), hl::MAX_LISTING_PAGES);
  EXPECT_EQ(capped_at, hl::MAX_LISTING_PAGES);
  // One that ends on the last page the cap allows is whole.
  ScriptedListing full;
  for (std::size_t i = 1; i <= hl::MAX_LISTING_PAGES; ++i) {
    const std::string next =
        i == hl::MAX_LISTING_PAGES ? "" : "https://h/f?page=" + std::to_string(i + 1);
    full.pages[i == 1 ? std::string("https://h/f") : "https://h/f?page=" + std::to_string(i)] =
        page(Json{{"values", {i}}, {"next", next.empty() ? Json(nullptr) : Json(next)}});
  }
  capped_at = 0;
  EXPECT_EQ(read_all(hl::Paging::BITBUCKET, "https://h/f", full, &capped_at).size(),
            hl::MAX_LISTING_PAGES);
  EXPECT_EQ(capped_at, 0U);
}

TEST(Wire, ListingsRefuseLinksOffTheServerAndPagesOfAnotherShape) {
  // The credentials would go with the request: the foreign page is never asked for.
  for (const auto paging : {hl::Paging::GITHUB, hl::Paging::BITBUCKET}) {
    ScriptedListing listing;
    listing.pages["https://h/c"] = page(Json{{"values", {1}}, {"next", "https://evil.example/c"}},
                                        {{"Link", "<https://evil.example/c>; rel=\"next\""}});
    if (paging == hl::Paging::GITHUB) listing.pages["https://h/c"].body = Json::array({1});
    EXPECT_THAT([&] { (void)read_all(paging, "https://h/c", listing); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("refusing to follow a link off the configured server: "
                          "https://evil.example:443")));
    EXPECT_EQ(listing.asked, std::vector<std::string>{"https://h/c"});
  }
  ScriptedListing odd;
  odd.pages["https://h/c"] = page(Json{{"id", 1}});
  EXPECT_THAT([&] { (void)read_all(hl::Paging::GITHUB, "https://h/c", odd); },
              ThrowsMessage<std::invalid_argument>(StrEq("listing is not a list")));
}

TEST(Wire, RequestsCarryTheirBoundsAndRefusalsTheirStatus) {
  // A token in the headers never follows a redirect to wherever it points.
  const auto plain = hl::platform_request("GET", "https://h/x", {{"PRIVATE-TOKEN", "t"}});
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(plain.content_type, "");
  EXPECT_FALSE(plain.follow_redirects);
  // A bound below the connection's own also bounds the connection.
  const auto quick = hl::platform_request("POST", "https://h/x", {}, Json{{"body", "é"}},
                                          std::chrono::milliseconds(2'000));
  EXPECT_EQ(quick.connect_timeout, std::chrono::milliseconds(2'000));
  EXPECT_EQ(quick.body, R"({"body": "\u00e9"})");
  EXPECT_EQ(quick.content_type, "application/json");

  praxo::support::HttpResponse res{.status = 404, .headers = {}, .body = R"({"message": "x"})"};
  try {
    (void)hl::json_reply(res, "https://h/x");
    ADD_FAILURE() << "a 404 was read as an answer";
  } catch (const hl::HttpError& e) {
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    EXPECT_EQ(e.url(), "https://h/x");
    EXPECT_EQ(e.body(), res.body);
  }
  res.status = 204;
  res.body = "";
  EXPECT_THROW((void)hl::json_reply(res, "https://h/x"), praxo::support::JsonError);
  res.body = "[1]";
  EXPECT_EQ(hl::json_reply(res, "https://h/x"), Json::array({1}));
}

// Where every workflow posts as one account, a comment is the system's only with the seal that
// the provider key alone can write for exactly that body.
// Only an error GitHub types is its refusal: the untyped one it gives when it could not finish,
// and a rate limit, may hide a write that landed or one to send again.
TEST(Wire, GitHubRefusesOnlyWithATypedError) {
  using praxo::support::Json;
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::array(
           {{{"type", "FORBIDDEN"}, {"message", "Resource not accessible by integration"}}}),
       true},
      {Json::array({{{"type", "NOT_FOUND"}, {"message", "Could not resolve to a node"}}}), true},
      {Json::array({{{"message", "Something went wrong while executing your query."}}}), false},
      {Json::array({{{"type", "RATE_LIMITED"}, {"message", "API rate limit exceeded"}}}), false},
      {Json::array({{{"message", "x"}}, {{"type", "FORBIDDEN"}}}), true},
      {Json::array(), false},
      {Json("not a list"), false},
  };
  for (const auto& [errors, refuses] : cases) {
    EXPECT_EQ(hl::github_errors_refuse(errors), refuses) << errors.dump();
  }
}

TEST(Seal, OnlyTheKeysSealOfTheUnchangedBodyIsRead) {
  const std::string body = "## 🤖 Praxo — Code Review (Review #2)\n\nhigh=1";
  const std::string sealed = hl::seal_body("key", body);
  EXPECT_EQ(hl::seal_body("", body), body);
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {sealed, body},
      {sealed + "\n", body},
      {body, std::nullopt},
      {hl::seal_body("other key", body), std::nullopt},
      {"Welcome!\n" + sealed, std::nullopt},
      {sealed.substr(0, sealed.size() - 1) + "0)", std::nullopt},
      {sealed + "\nmore", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, rest] : rows) EXPECT_EQ(hl::unseal_body("key", text), rest) << text;
  EXPECT_EQ(hl::unseal_body("", sealed), std::nullopt);

  Json page =
      Json::array({{{"body", sealed}, {"user", {{"login", "github-actions[bot]"}}}},
                   {{"body", body}, {"user", {{"login", "github-actions[bot]"}}}},
                   {{"body", hl::seal_body("key", "mine")}, {"user", {{"login", "octocat"}}}}});
  hl::unseal_listing("key", page);
  EXPECT_EQ(page[0], (Json{{"body", body}, {"user", {{"login", hl::SEALED_ACTIONS_LOGIN}}}}));
  EXPECT_EQ(page[1], (Json{{"body", body}, {"user", {{"login", "github-actions[bot]"}}}}));
  EXPECT_EQ(page[2], (Json{{"body", "mine"}, {"user", {{"login", "octocat"}}}}));

  Json review = {{"body", "a"}, {"event", "COMMENT"}, {"comments", {{{"body", "b"}, {"line", 3}}}}};
  hl::seal_payload("key", review);
  EXPECT_EQ(review["body"], hl::seal_body("key", "a"));
  EXPECT_EQ(review["comments"][0]["body"], hl::seal_body("key", "b"));
  EXPECT_EQ(review["comments"][0]["line"], 3);
}

// GitLab and Bitbucket answers: every comment the key sealed, however deep (a discussion's
// notes, a page's values, a reply), is read without its seal and marked; a copy of the text
// without the seal, a quoted seal or another key's is not. Only marked comments are the
// system's beyond its present account, and those an earlier account wrote are told apart.
TEST(Seal, AGitLabOrBitbucketAnswerMarksWhatTheKeySealedAndNothingElse) {
  const std::string note = "Raise the minimum.\n\n[//]: # (praxo:fp:abc)";
  const std::string sealed = hl::seal_body("key", note);
  const Json old_bot = {{"username", "praxo-bot"}};
  const Json alice = {{"username", "alice"}};
  Json discussions = Json::array(
      {{{"id", "d1"},
        {"notes",
         Json::array({{{"body", sealed}, {"author", old_bot}},
                      {{"body", note}, {"author", alice}},
                      {{"body", "> " + sealed}, {"author", alice}},
                      {{"body", hl::seal_body("other key", note)}, {"author", alice}}})}}});
  hl::unseal_comments("key", discussions);
  const Json& notes = discussions[0]["notes"];
  EXPECT_EQ(notes[0], (Json{{"body", note}, {"author", old_bot}, {hl::SEALED_MEMBER, true}}));
  for (std::size_t i = 1; i < notes.size(); ++i) {
    EXPECT_FALSE(notes[i].contains(hl::SEALED_MEMBER)) << notes[i].dump();
  }
  EXPECT_EQ(notes[2]["body"], "> " + sealed);

  Json page = {
      {"values", Json::array({{{"content", {{"raw", sealed}, {"markup", "markdown"}}},
                               {"user", {{"uuid", "{old}"}}}},
                              {{"content", {{"raw", note}}}, {"user", {{"uuid", "{x}"}}}}})}};
  hl::unseal_comments("key", page);
  EXPECT_EQ(page["values"][0]["content"]["raw"], note);
  EXPECT_EQ(page["values"][0][hl::SEALED_MEMBER], true);
  EXPECT_FALSE(page["values"][1].contains(hl::SEALED_MEMBER));
  Json unkeyed = Json::array({{{"body", sealed}}});
  hl::unseal_comments("", unkeyed);
  EXPECT_EQ(unkeyed[0], (Json{{"body", sealed}}));

  // Who wrote what: the present account, its own and every sealed comment; "" the sealed alone.
  EXPECT_TRUE(hl::written_by(notes[0], "praxo-bot-renewed"));
  EXPECT_TRUE(hl::written_by(notes[0], ""));
  EXPECT_FALSE(hl::written_by(notes[1], "praxo-bot-renewed"));
  EXPECT_TRUE(hl::written_by(notes[1], "alice"));
  EXPECT_TRUE(hl::written_by_earlier_account(notes[0], "praxo-bot-renewed"));
  EXPECT_TRUE(hl::written_by_earlier_account(notes[0], ""));
  EXPECT_FALSE(hl::written_by_earlier_account(notes[0], "praxo-bot"));
  EXPECT_FALSE(hl::written_by_earlier_account(notes[1], "praxo-bot-renewed"));

  Json bitbucket_reply = {{"content", {{"raw", "Fixed."}}}, {"parent", {{"id", 4}}}};
  hl::seal_payload("key", bitbucket_reply);
  EXPECT_EQ(bitbucket_reply["content"]["raw"], hl::seal_body("key", "Fixed."));
  EXPECT_EQ(bitbucket_reply["parent"]["id"], 4);
}

namespace {

// GitHub's lookup: only an answer that names the token's login decides; a refused /user goes to
// the viewer; any failure of either read decides nothing, and the shared login without a key
// owns no earlier comment.
TEST(AccountLookup, OnlyAnAnswerThatNamesTheLoginDecides) {
  using Found = hl::AccountSession::Found;
  auto ok = [](const char* login) { return [login] { return Json{{"login", login}}; }; };
  auto refused = [](long status) {
    return [status]() -> Json { throw hl::HttpError(status, "x", "u", ""); };
  };
  auto viewer = [](const char* login) {
    return [login] { return Json{{"data", {{"viewer", {{"login", login}}}}}}; };
  };
  auto broken = []() -> Json { throw std::runtime_error("GraphQL HTTP error 502"); };
  struct Case {
    const char* name;
    std::function<Json()> user, viewer;
    const char* key;
    Found found;
    const char* account;
  };
  const std::vector<Case> cases = {
      {"personal token", ok("octocat"), broken, "k", Found::ACCOUNT, "octocat"},
      {"Actions token", refused(403), viewer("github-actions[bot]"), "k", Found::ACCOUNT,
       "github-actions[bot] (praxo)"},
      {"Actions token, no key", refused(403), viewer("github-actions[bot]"), "", Found::NONE_YET,
       ""},
      {"/user 500", refused(500), viewer("github-actions[bot]"), "k", Found::FAILED, ""},
      {"viewer 502", refused(403), broken, "k", Found::FAILED, ""},
      {"no login", [] { return Json::object(); }, broken, "k", Found::FAILED, ""},
  };
  for (const Case& c : cases) {
    const auto answer = hl::github_account_lookup(c.user, c.viewer, c.key);
    EXPECT_EQ(answer.found, c.found) << c.name;
    EXPECT_EQ(answer.account, c.account) << c.name;
  }
}

// One decision for every client that shares the session: a failed lookup is asked again, a
// decided one never; "none yet" takes the run's first write and is reopened by a lost answer.
TEST(AccountSession, DecidesOnceForEveryReader) {
  using Found = hl::AccountSession::Found;
  auto session = std::make_shared<hl::AccountSession>();
  int asked = 0;
  auto failing = [&] {
    ++asked;
    return hl::AccountSession::Answer{.problem = "HTTP 502"};
  };
  EXPECT_EQ(session->decide(failing), std::nullopt);
  EXPECT_EQ(session->last_problem(), "HTTP 502");
  EXPECT_EQ(session->decide([&] {
    ++asked;
    return hl::AccountSession::Answer{.found = Found::NONE_YET};
  }),
            std::optional<std::string>(""));
  session->learn_from_write("{bot}");
  EXPECT_EQ(session->decide(failing), std::optional<std::string>("{bot}"));
  session->reopen_while_unknown();  // known: stays decided
  EXPECT_EQ(session->decide(failing), std::optional<std::string>("{bot}"));
  EXPECT_EQ(asked, 2);

  auto none = std::make_shared<hl::AccountSession>();
  (void)none->decide([] { return hl::AccountSession::Answer{.found = Found::NONE_YET}; });
  none->reopen_while_unknown();
  EXPECT_FALSE(none->decided());
}

}  // namespace
