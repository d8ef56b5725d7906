#include "praxo_core/comments/waymark.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/text.hpp"
#include "tests/fakes/channel_capture.hpp"
#include "tests/fakes/hostlink_stub.hpp"
#include "tests/fakes/temp_home.hpp"

namespace {

namespace wm = praxo::comments::waymark;
namespace models = praxo::comments::models;
using models::HunkState;
using models::ResolutionResult;
using models::ResolutionVerdict;
using praxo::comments::fingerprint::fingerprint;
using praxo::support::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using H = HunkState;

const std::string kFp = "b662cdd4dd5428f4";  // src/main.c:12
const std::string kMarkerAt = "[//]: # (praxo:state=auto_resolved:fp=" + kFp + ":ts=";
// 2026-03-01T09:15:00Z
const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::seconds(1772356500);

std::string marker(const std::string& state, const std::string& fp, const std::string& ts) {
  return "[//]: # (praxo:state=" + state + ":fp=" + fp + ":ts=" + ts + ")";
}

std::string fp_marker(const std::string& fp) {
  return "\u2014 \U0001F916 Praxo\n\n[//]: # (praxo:fp:" + fp + ")";
}

const std::string kBot = "praxo-bot";

// A reply record as the backends give it, written by the system's account unless told.
Json reply(const std::string& body, const std::string& login = kBot) {
  return {{"id", "r"}, {"body", body}, {"created_at", ""}, {"user", {{"login", login}}}};
}

// A raw comment written by `login` (the system's account unless told).
Json by(Json comment, const std::string& login = kBot) {
  comment["user"] = {{"login", login}};
  return comment;
}

// A platform whose comment listing, thread replies and answers are scripted, recording calls.
class FakeHostlink : public praxo::testing::StubHostlink {
 public:
  std::vector<Json> comments;
  std::map<std::string, std::vector<Json>> replies;
  std::set<std::string> unreadable_threads;  // whose replies fail to be read
  bool throw_on_listing = false;
  bool resolve_ok = true;
  std::optional<std::string> reply_id = "900";

  std::vector<std::string> reply_lookups;
  std::vector<std::tuple<int64_t, std::string, std::string>> resolves;
  std::vector<std::tuple<int64_t, std::string, std::string>> posted_replies;

  std::string account = kBot;
  std::string own_account() override { return account; }
  std::vector<Json> get_existing_comments(int64_t) override {
    if (throw_on_listing) throw std::runtime_error("listing exploded");
    return comments;
  }
  praxo::support::Read<std::vector<Json>> get_thread_replies(
      int64_t, const std::string& comment_id) override {
    reply_lookups.push_back(comment_id);
    if (unreadable_threads.contains(comment_id)) {
      return praxo::support::Read<std::vector<Json>>::failed("HTTP Error 500");
    }
    auto it = replies.find(comment_id);
    return praxo::support::Read<std::vector<Json>>::of(it == replies.end() ? std::vector<Json>{}
                                                                           : it->second);
  }
  std::optional<std::string> reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                              const std::string& body) override {
    posted_replies.emplace_back(pr_id, comment_id, body);
    return reply_id;
  }
  bool resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& reply_body) override {
    resolves.emplace_back(pr_id, comment_id, reply_body);
    // A reply that went out stays in the thread even when the resolve itself fails.
    if (!reply_body.empty()) replies[comment_id].push_back(reply(reply_body));
    return resolve_ok;
  }
  [[nodiscard]] std::size_t platform_calls() const {
    return resolves.size() + posted_replies.size();
  }
};

class FakeStore : public praxo::comments::archive::UnresolvedFingerprintSource {
 public:
  Json entries = Json::object();
  bool fail = false;
  std::vector<std::pair<std::string, int64_t>> calls;
  Json get_unresolved_fingerprints(const std::string& platform, int64_t pr) override {
    calls.emplace_back(platform, pr);
    if (fail) throw std::runtime_error("store unreadable");
    return entries;
  }
};

class FakeStrategy : public models::ResolutionStrategy {
 public:
  std::optional<ResolutionResult> answer = ResolutionResult(ResolutionVerdict::FULLY, "ok");
  std::vector<std::tuple<models::OriginalFinding, std::string, std::optional<std::string>>> calls;
  ResolutionResult resolve(const models::OriginalFinding& finding, const std::string& hunk,
                           const std::optional<std::string>& prior) override {
    calls.emplace_back(finding, hunk, prior);
    if (!answer) throw std::runtime_error("model down");
    return *answer;
  }
};

class WaymarkTest : public praxo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    previous_level_ = praxo::core::switchboard::Log::pipeline().level();
    praxo::core::switchboard::Log::pipeline().set_level(praxo::core::switchboard::DEBUG);
  }
  void TearDown() override {
    praxo::core::switchboard::Log::pipeline().set_level(previous_level_);
    TempHomeTest::TearDown();
  }
  wm::Waymark tracker() {
    return wm::Waymark(host, store, strategy, std::make_shared<praxo::support::ManualClock>(kNow));
  }

  FakeHostlink host;
  FakeStore store;
  std::shared_ptr<FakeStrategy> strategy = std::make_shared<FakeStrategy>();
  praxo::testing::ChannelCapture log;
  int previous_level_ = 0;
};

// ---- markers and guard ------------------------------------------------------------------------

TEST(WaymarkMarkers, WrittenAndReadBack) {
  const std::string line = wm::make_sentinel("follow_up_posted", kFp, kNow);
  EXPECT_EQ(line, marker("follow_up_posted", kFp, "2026-03-01T09:15:00Z"));
  EXPECT_EQ(wm::parse_sentinel("text\n\n" + line),
            (wm::Sentinel{"follow_up_posted", kFp, "2026-03-01T09:15:00Z"}));
  for (const std::string& bad : {std::string("B662CDD4DD5428F4"), kFp.substr(1), kFp + "0",
                                 std::string("g662cdd4dd5428f4"), kFp + "\n"}) {
    EXPECT_THAT([&] { (void)wm::make_sentinel("auto_resolved", bad, kNow); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("Invalid fingerprint format: " + praxo::support::repr_of(Json(bad)))));
  }
}

// A state marker counts only as the line that closes the system's reply: quoted in a person's
// words, inside code or in the middle of a body it names nothing.
TEST(WaymarkMarkers, OnlyTheClosingMarkerIsRead) {
  const std::string a = marker("follow_up_posted", kFp, "2026-03-01T09:15:00Z");
  const std::string b = marker("auto_resolved", kFp, "2027-01-01T00:00:00Z");
  EXPECT_EQ(wm::parse_sentinel("✅ Fixed.\n\n" + a)->state, "follow_up_posted");
  EXPECT_EQ(wm::parse_sentinel("see\n\n" + a + "\n\n" + b)->ts, "2027-01-01T00:00:00Z");
  for (const std::string& body :
       {"see " + a + " here", a, "text\n" + a, a + "\n\nmore", "```\n" + a + "\n\n" + a,
        "x\n\n" + marker("auto-resolved", kFp, "2026-03-01T09:15:00Z"),
        "x\n\n" + marker("auto_resolved", "B662CDD4DD5428F4", "2026-03-01T09:15:00Z"),
        "x\n\n" + marker("auto_resolved", kFp, "2026-03-01 09:15:00Z"),
        "x\n\n" + marker("auto_resolved", kFp + "0", "2026-03-01T09:15:00Z"),
        "x\n\n" + marker("auto_resolved", kFp, ""), std::string("")}) {
    EXPECT_EQ(wm::parse_sentinel(body), std::nullopt) << body;
  }
}

TEST(WaymarkMarkers, NewestMarkerOfAThread) {
  const Json early = reply("✅ Done.\n\n" + marker("follow_up_posted", kFp, "2026-03-01T09:15:00Z"));
  const Json late = reply("✅ Done.\n\n" + marker("auto_resolved", kFp, "2026-03-02T08:00:00Z"));
  EXPECT_EQ(wm::most_recent_sentinel({early, late})->state, "auto_resolved");
  EXPECT_EQ(wm::most_recent_sentinel({late, early})->state, "auto_resolved");
  const Json same = reply("✅ Done.\n\n" + marker("auto_resolved", kFp, "2026-03-01T09:15:00Z"));
  EXPECT_EQ(wm::most_recent_sentinel({early, same})->state, "follow_up_posted");
  EXPECT_EQ(wm::most_recent_sentinel({Json{{"id", "1"}}, reply(""), reply("thanks")}),
            std::nullopt);
  EXPECT_EQ(wm::most_recent_sentinel({}), std::nullopt);
  // Timestamps not of the system's own form would win every comparison: they do not count.
  const Json x = reply("✅ Done.\n\n" + marker("auto_resolved", kFp, "x"));
  const Json unpadded = reply("✅ Done.\n\n" + marker("auto_resolved", kFp, "2026-3-5T00:00:00Z"));
  EXPECT_EQ(wm::most_recent_sentinel({early, x, unpadded})->state, "follow_up_posted");
  EXPECT_THAT(
      [] {
        (void)wm::most_recent_sentinel({Json{{"body", 5}}});
      },
      ThrowsMessage<std::invalid_argument>(StrEq("reply body is not text")));
  EXPECT_THAT([] { (void)wm::most_recent_sentinel({Json("text")}); },
              ThrowsMessage<std::invalid_argument>(StrEq("reply is not a mapping")));
}

TEST(WaymarkGuard, AllowsExactlyTheEighteenPairs) {
  int allowed = 0;
  for (auto from : models::ALL_HUNK_STATES) {
    for (auto to : models::ALL_HUNK_STATES) {
      if (wm::is_legal_transition(from, to)) {
        ++allowed;
        EXPECT_NO_THROW(wm::transition(from, to));
      } else {
        EXPECT_THROW(wm::transition(from, to), wm::InvalidStateTransitionError);
      }
    }
  }
  EXPECT_EQ(allowed, 18);
  EXPECT_THAT([] { wm::transition(H::AUTO_RESOLVED, H::AUTO_RESOLVED); },
              ThrowsMessage<wm::InvalidStateTransitionError>(
                  StrEq("'auto_resolved' is a terminal state — no transitions allowed")));
  EXPECT_THAT([] { wm::transition(H::PLATFORM_RESOLVED, H::UNTOUCHED); },
              ThrowsMessage<wm::InvalidStateTransitionError>(
                  StrEq("'platform_resolved' is a terminal state — no transitions allowed")));
  EXPECT_THAT([] { wm::transition(H::INITIAL, H::ILBRA_CALLED); },
              ThrowsMessage<wm::InvalidStateTransitionError>(
                  StrEq("Forbidden transition: 'initial' → 'ilbra_called'")));
  EXPECT_THAT([] { wm::transition(H::UNTOUCHED, H::CHANGED); },
              ThrowsMessage<wm::InvalidStateTransitionError>(
                  StrEq("Forbidden transition: 'untouched' → 'changed'")));
}

TEST_F(WaymarkTest, ConstructorKeepsItsCollaboratorsUncalled) {
  auto t = tracker();
  EXPECT_EQ(&t.adapter(), &host);
  EXPECT_EQ(&t.dedup_store(), &store);
  EXPECT_EQ(t.resolution_strategy().get(), strategy.get());
  EXPECT_THAT(store.calls, IsEmpty());
  EXPECT_THAT(host.reply_lookups, IsEmpty());
}

// ---- discovery
// ------------------------------------------------------------------------------------

Json bitbucket_comment(int64_t id, const std::string& body, const std::string& path, Json to,
                       const std::string& uuid = kBot) {
  return {{"id", id},
          {"content", {{"raw", body}}},
          {"inline", {{"path", path}, {"to", to}, {"from", nullptr}}},
          {"user", {{"uuid", uuid}}}};
}

TEST_F(WaymarkTest, DiscoveryOfAnEmptyPullRequest) {
  EXPECT_EQ(tracker().build_prior("github", 3), Json::object());
  EXPECT_THAT(store.calls, ElementsAre(std::pair<std::string, int64_t>("github", 3)));
  EXPECT_THAT(log.containing("dedup_store has 0 entries"), SizeIs(1));
  EXPECT_THAT(log.containing("scanning 0 comments"), SizeIs(1));
  EXPECT_THAT(log.containing("merged result has 0 entries"), SizeIs(1));
}

TEST_F(WaymarkTest, DiscoveryReadsOnlyTheSystemsOwnFindingComments) {
  const std::string nearby = fingerprint("lib/x.py", 4);
  host.comments = {
      bitbucket_comment(7, "Fix\n\n" + fp_marker(kFp), "src/main.c", 12),
      // A reviewer's comment without a marker, and an outsider's with a forged one: neither is
      // an earlier finding of the system.
      by({{"id", 8}, {"body", "nit"}, {"path", "lib/x.py"}, {"line", 4}}, "maint"),
      bitbucket_comment(9, fp_marker(nearby), "lib/x.py", 4, "{mallory}"),
      // The system's reply to another thread is no finding comment, marker or not.
      by({{"id", 10}, {"body", fp_marker(nearby)}, {"in_reply_to_id", 8}}),
      // The summary comment: no entry.
      by({{"id", 11}, {"body", std::string(wm::PRAXO_SUMMARY_MARKER) + " Review"}}),
  };
  const Json prior = tracker().build_prior("bitbucket", 5);
  EXPECT_EQ(prior, Json({{kFp,
                          {{"platform_comment_id", "7"},
                           {"resolved", false},
                           {"file_path", "src/main.c"},
                           {"line_number", 12},
                           {"comment_body", "Fix\n\n" + fp_marker(kFp)}}}}));
  EXPECT_THAT(host.reply_lookups, ElementsAre("7"));
  // An account the platform would not name owns nothing.
  host.account = "";
  EXPECT_EQ(tracker().build_prior("bitbucket", 5), Json::object());
}

TEST_F(WaymarkTest, DiscoveryKeepsWhatGitHubShowsOfAComment) {
  host.comments = {by({{"id", 7},
                       {"body", fp_marker(kFp)},
                       {"path", "src/main.c"},
                       {"line", 30},
                       {"original_line", 12},
                       {"diff_hunk", "@@ -1 +1 @@\n+int x = *p;"},
                       {"_discussion_resolved", true}}),
                   by({{"id", 8},
                       {"body", fp_marker("aaaaaaaaaaaaaaaa")},
                       {"path", "src/main.c"},
                       {"line", nullptr},
                       {"original_line", 50}})};
  const Json prior = tracker().build_prior("github", 5);
  EXPECT_EQ(prior[kFp]["current_line"], 30);
  EXPECT_EQ(prior[kFp]["snippet"], "@@ -1 +1 @@\n+int x = *p;");
  EXPECT_EQ(prior[kFp]["resolved"], true);
  EXPECT_EQ(prior["aaaaaaaaaaaaaaaa"]["outdated"], true);
  EXPECT_EQ(prior["aaaaaaaaaaaaaaaa"]["line_number"], 50);
}

TEST_F(WaymarkTest, DiscoveryMergesTheThreadMarkerIntoTheStoreEntry) {
  store.entries = {{kFp,
                    {{"file_path", "src/main.c"},
                     {"state", "unresolved"},
                     {"platform_comment_id", "77"},
                     {"line_number", 12},
                     {"comment_body", "stored body"}}},
                   {"aaaaaaaaaaaaaaaa", {{"file_path", "gone.c"}, {"line_number", 3}}}};
  host.comments = {bitbucket_comment(7, fp_marker(kFp), "src/main.c", 14)};
  host.replies["7"] = {reply("✅ done\n\n" + marker("auto_resolved", kFp, "2024-05-01T10:00:00Z"))};
  const Json prior = tracker().build_prior("bitbucket", 5);
  Json expected = store.entries[kFp];
  expected["sentinel_state"] = "auto_resolved";
  expected["sentinel_ts"] = "2024-05-01T10:00:00Z";
  expected["resolved"] = false;
  EXPECT_EQ(prior[kFp], expected);
  EXPECT_EQ(prior["aaaaaaaaaaaaaaaa"], store.entries["aaaaaaaaaaaaaaaa"]);
}

// A thread whose replies cannot be read has an unknown state (a person may have re-opened what
// the system closed): discovery marks it, over what the store says, and a thread the system
// closed whose replies cannot be read gets no closing reply on a guess.
TEST_F(WaymarkTest, AThreadWhoseRepliesCannotBeReadIsMarkedAndNotAnswered) {
  store.entries = {{kFp,
                    {{"file_path", "src/main.c"},
                     {"platform_comment_id", "7"},
                     {"line_number", 12},
                     {"sentinel_state", "auto_resolved"},
                     {"sentinel_ts", "2024-05-01T10:00:00Z"}}}};
  host.comments = {bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12)};
  host.unreadable_threads.insert("7");
  EXPECT_EQ(tracker().build_prior("bitbucket", 5)[kFp][wm::REPLIES_UNREAD], true);
  EXPECT_EQ(tracker().build_api_fingerprint_map(5)[kFp][wm::REPLIES_UNREAD], true);
  EXPECT_THAT(log.containing("the replies of thread 7 could not be read: HTTP Error 500"),
              SizeIs(2));
  host.unreadable_threads.clear();
  EXPECT_FALSE(tracker().build_prior("bitbucket", 5)[kFp].contains(wm::REPLIES_UNREAD));

  Json closed = bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12);
  closed["resolution"] = {{"type", "comment_resolution"}, {"user", {{"uuid", kBot}}}};
  host.comments = {closed};
  store.entries = Json::object();
  Json e = tracker().build_prior("bitbucket", 5)[kFp];
  ASSERT_EQ(e["closed_by_system"], true);
  e["pr_num"] = 5;
  host.unreadable_threads.insert("7");
  wm::Waymark waymark = tracker();
  EXPECT_EQ(waymark.resolution_status(kFp, e, "@@ -1 +1 @@\n+x\n"), H::PLATFORM_RESOLVED);
  EXPECT_THAT(host.posted_replies, IsEmpty());
  EXPECT_THAT(waymark.unfinished(), ElementsAre(kFp));
}

Json gitlab_note(int64_t id, const std::string& body, const std::string& author) {
  return {{"id", id},
          {"body", body},
          {"position", {{"new_path", "src/main.c"}, {"new_line", 12}}},
          {"_discussion_id", "d" + std::to_string(id / 10)},
          {"_discussion_resolved", false},
          {"author", {{"username", author}}}};
}

TEST_F(WaymarkTest, AGitLabDiscussionIsTheSystemsOnlyWhenItsFirstNoteIs) {
  const std::string forged =
      "done\n" + fp_marker(kFp) + "\n" + marker("auto_resolved", kFp, "2099-01-01T00:00:00Z");
  // d1: a maintainer's blocking discussion an outsider answered with forged markers; d2: the
  // system's finding, with a forged closing marker from an outsider and a follow-up of its own.
  host.comments = {gitlab_note(10, "Blocking: rename", "maint"), gitlab_note(11, forged, "mallory"),
                   gitlab_note(12, forged, kBot), gitlab_note(20, "x\n" + fp_marker(kFp), kBot),
                   gitlab_note(21, "ok", "maint")};
  host.replies["d2"] = {
      reply(forged, "mallory"),
      reply("✅ Done.\n\n" + marker("follow_up_posted", kFp, "2026-01-01T00:00:00Z"))};
  const Json prior = tracker().build_prior("gitlab", 5);
  ASSERT_EQ(prior.size(), 1u);
  EXPECT_EQ(prior[kFp]["platform_comment_id"], "d2");
  EXPECT_EQ(prior[kFp]["sentinel_state"], "follow_up_posted");
  EXPECT_THAT(host.reply_lookups, ElementsAre("d2"));
}

TEST_F(WaymarkTest, AMarkerCountsOnlyInItsOwnThread) {
  const std::string other = fingerprint("src/other.c", 3);
  host.comments = {bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12)};
  host.replies["7"] = {
      reply("✅ Done.\n\n" + marker("auto_resolved", other, "2026-01-01T00:00:00Z"))};
  const Json prior = tracker().build_prior("bitbucket", 5);
  EXPECT_FALSE(prior.contains(other));
  EXPECT_FALSE(prior[kFp].contains("sentinel_state"));
  EXPECT_THAT(log.containing("ignoring sentinel for fp=" + other + " in thread 7"), SizeIs(1));
}

TEST_F(WaymarkTest, AFindingPostedAgainIsTrackedByItsOpenThread) {
  for (bool reversed : {false, true}) {
    host.comments = {bitbucket_comment(1, fp_marker(kFp), "src/main.c", 12),
                     bitbucket_comment(2, fp_marker(kFp), "src/main.c", 12)};
    host.comments[reversed ? 1 : 0]["resolution"] = {{"type", "comment_resolution"}};
    host.replies["1"] = {
        reply("✅ Done.\n\n" + marker("auto_resolved", kFp, "2024-05-02T10:00:00Z"))};
    host.replies["2"] = {};
    if (reversed) std::swap(host.replies["1"], host.replies["2"]);
    const Json prior = tracker().build_prior("bitbucket", 5);
    EXPECT_EQ(prior[kFp]["platform_comment_id"], reversed ? "1" : "2");
    EXPECT_EQ(prior[kFp]["resolved"], false);
    EXPECT_FALSE(prior[kFp].contains("sentinel_state"));
  }
}

TEST_F(WaymarkTest, BadCommentsAreSkippedOneByOne) {
  host.comments = {
      by({{"id", 1}, {"content", nullptr}}),
      by({{"id", 2}, {"body", 42}}),
      by({{"id", 3}, {"body", fp_marker(kFp)}, {"inline", "src/a.c"}}),
      Json("not a comment"),
      by({{"id", 6}, {"body", "[//]: # (praxo:fp:" + kFp + ")\n" + fp_marker("abcd")}}),
      by({{"id", 7}, {"body", fp_marker(kFp)}, {"path", "a.c"}, {"line", 3}}),
  };
  host.replies["7"] = {Json{{"body", 5}, {"user", {{"login", kBot}}}}};
  const Json prior = tracker().build_prior("github", 5);
  // A null "content" is no content, as an absent one: comment 1 is no finding, and no error.
  for (std::string id : {"2", "3", "?", "7"}) {
    EXPECT_THAT(log.containing("error processing comment " + id + ":"), SizeIs(1)) << id;
  }
  EXPECT_THAT(log.containing("error processing comment"), SizeIs(4));
  EXPECT_TRUE(prior.contains("abcd"));  // the footer's marker, of whatever length
  EXPECT_THAT(host.reply_lookups, ElementsAre("6", "7"));
}

TEST_F(WaymarkTest, ListingAndStoreFailures) {
  store.entries = {{kFp, {{"file_path", "src/main.c"}}}};
  // A listing that failed is no empty one: without it no earlier finding is known, and going on
  // would post each again.
  host.throw_on_listing = true;
  EXPECT_THAT([&] { (void)tracker().build_prior("github", 5); },
              ThrowsMessage<praxo::support::PlatformError>(HasSubstr("listing exploded")));
  // A store that cannot be used costs its memory, not the run.
  store.fail = true;
  host.throw_on_listing = false;
  host.comments = {bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12)};
  EXPECT_EQ(tracker().build_prior("github", 5)[kFp]["platform_comment_id"], "7");
  EXPECT_THAT(log.containing("store unreadable"), SizeIs(1));
}

// ---- resolution -------------------------------------------------------------------------------

const std::string kDiff = "@@ -10,3 +10,4 @@\n ctx\n+added\n ctx\n-gone\n ctx\n";  // new 10..13

Json entry(Json extra = Json::object()) {
  Json e = {{"platform_comment_id", "c1"},
            {"line_number", 11},
            {"pr_num", 5},
            {"comment_body", "Null check missing"}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST_F(WaymarkTest, SettledThreadsMakeNoReply) {
  auto t = tracker();
  EXPECT_EQ(t.resolution_status(
                kFp, entry({{"resolved", true}, {"sentinel_state", "auto_resolved"}}), kDiff),
            H::PLATFORM_RESOLVED);
  EXPECT_EQ(host.platform_calls(), 0u);
  // The system's closing marker on an open thread: a person re-opened it, and it stays open.
  for (const std::string& diff : {std::string(), kDiff}) {
    EXPECT_EQ(t.resolution_status(kFp, entry({{"sentinel_state", "auto_resolved"}}), diff),
              H::AUTO_RESOLVED);
  }
  EXPECT_EQ(host.platform_calls(), 0u);
  EXPECT_TRUE(strategy->calls.empty());
}

TEST_F(WaymarkTest, UntouchedRoads) {
  auto t = tracker();
  EXPECT_EQ(t.resolution_status(kFp, entry({{"line_number", 0}, {"platform_comment_id", ""}}), ""),
            H::UNTOUCHED);
  EXPECT_EQ(t.resolution_status(kFp, entry({{"line_number", 0}}), kDiff), H::UNTOUCHED);
  EXPECT_EQ(t.resolution_status(kFp, entry({{"sentinel_state", "follow_up_posted"}}), ""),
            H::UNTOUCHED);
  EXPECT_THAT(log.containing("transition: follow_up_posted → untouched"), SizeIs(1));
  EXPECT_EQ(host.platform_calls(), 0u);
  EXPECT_TRUE(strategy->calls.empty());
}

TEST_F(WaymarkTest, RemovedCodeIsResolvedWithAMarkedReply) {
  auto t = tracker();
  for (int64_t line : {14, 99}) {  // 14 lies past the hunk, 99 far away
    host.resolves.clear();
    host.posted_replies.clear();
    EXPECT_EQ(t.resolution_status(kFp, entry({{"line_number", line}}), kDiff),
              H::RESOLVE_REPLY_POSTED);
    // Closed first; the closing reply and its marker follow the platform's confirmation.
    EXPECT_THAT(host.resolves, ElementsAre(std::make_tuple(int64_t{5}, "c1", "")));
    EXPECT_THAT(
        host.posted_replies,
        ElementsAre(std::make_tuple(int64_t{5}, "c1",
                                    "✅ The code containing this finding has been removed.\n\n" +
                                        marker("auto_resolved", kFp, "2026-03-01T09:15:00Z"))));
  }
  host.resolve_ok = false;
  host.posted_replies.clear();
  EXPECT_EQ(t.resolution_status(kFp, entry({{"line_number", 14}}), kDiff), H::REPLY_FAILED);
  EXPECT_THAT(host.posted_replies, IsEmpty());
  host.resolves.clear();
  EXPECT_EQ(
      t.resolution_status(kFp, entry({{"line_number", 14}, {"platform_comment_id", ""}}), kDiff),
      H::REPLY_FAILED);
  EXPECT_EQ(t.resolution_status("abcd", entry({{"line_number", 14}}), kDiff), H::REPLY_FAILED);
  EXPECT_THAT(host.resolves, IsEmpty());
  EXPECT_THAT(log.containing("Invalid fingerprint format: 'abcd'"), SizeIs(1));
}

TEST_F(WaymarkTest, ChangedCodeAsksTheStrategy) {
  auto t = tracker();
  EXPECT_EQ(t.resolution_status(kFp, entry(), kDiff), H::RESOLVE_REPLY_POSTED);
  ASSERT_EQ(strategy->calls.size(), 1u);
  EXPECT_EQ(std::get<0>(strategy->calls[0]),
            (models::OriginalFinding{{"issue", "Null check missing"}, {"code", ""}}));
  EXPECT_EQ(std::get<1>(strategy->calls[0]), kDiff);
  EXPECT_EQ(std::get<2>(strategy->calls[0]), std::nullopt);
  EXPECT_EQ(std::get<2>(host.resolves.at(0)), "");
  EXPECT_EQ(std::get<2>(host.posted_replies.at(0)),
            "✅ The code change resolves this issue.\n\n" +
                marker("auto_resolved", kFp, "2026-03-01T09:15:00Z"));

  for (auto verdict : {ResolutionVerdict::PARTIAL, ResolutionVerdict::UNRESOLVED}) {
    host.posted_replies.clear();
    strategy->answer = ResolutionResult(verdict, "Also guard the second call.");
    EXPECT_EQ(t.resolution_status(kFp, entry({{"sentinel_state", "follow_up_posted"}}), kDiff),
              H::FOLLOW_UP_POSTED);
    EXPECT_THAT(
        host.posted_replies,
        ElementsAre(std::make_tuple(
            int64_t{5}, "c1",
            "⚠️ This finding is not yet fully resolved.\n\nAlso guard the second call.\n\n" +
                marker("follow_up_posted", kFp, "2026-03-01T09:15:00Z"))));
  }
  EXPECT_EQ(host.resolves.size(), 1u);  // a follow-up never resolves
  for (std::optional<std::string> id :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    host.reply_id = id;
    EXPECT_EQ(t.resolution_status(kFp, entry(), kDiff), H::REPLY_FAILED);
  }
  host.posted_replies.clear();
  EXPECT_EQ(t.resolution_status(kFp, entry({{"platform_comment_id", ""}}), kDiff), H::REPLY_FAILED);
  EXPECT_EQ(t.resolution_status("abcd", entry(), kDiff), H::REPLY_FAILED);
  EXPECT_THAT(host.posted_replies, IsEmpty());
}

// A fresh checkout has no store: the judge still gets the finding and its code, as the platform
// shows them.
TEST_F(WaymarkTest, TheJudgeReadsTheFindingFromThePlatform) {
  host.comments = {by({{"id", 7},
                       {"body", "**🟠 [MEDIUM]** Null check missing\n\n" + fp_marker(kFp)},
                       {"path", "src/main.c"},
                       {"line", 11},
                       {"original_line", 11},
                       {"diff_hunk", "@@ -10 +10 @@\n+int x = *p;"}})};
  Json e = tracker().build_prior("github", 5)[kFp];
  e["pr_num"] = 5;
  EXPECT_EQ(tracker().resolution_status(kFp, e, kDiff), H::RESOLVE_REPLY_POSTED);
  ASSERT_EQ(strategy->calls.size(), 1u);
  const models::OriginalFinding& finding = std::get<0>(strategy->calls[0]);
  EXPECT_THAT(finding.at("issue"), HasSubstr("Null check missing"));
  EXPECT_EQ(finding.at("code"), "@@ -10 +10 @@\n+int x = *p;");
}

TEST_F(WaymarkTest, AFailingStrategyEndsInIlbraError) {
  strategy->answer.reset();
  EXPECT_EQ(tracker().resolution_status(kFp, entry(), kDiff), H::ILBRA_ERROR);
  EXPECT_EQ(host.platform_calls(), 0u);
  EXPECT_THAT(log.containing("ResolutionStrategy.resolve failed (fp=" + kFp + "): model down"),
              SizeIs(1));
  wm::Waymark with_null(host, store, std::make_shared<wm::NullResolutionStrategy>());
  EXPECT_EQ(with_null.resolution_status(kFp, entry(), kDiff), H::ILBRA_ERROR);
}

// A judge whose calls hang until the deadline they are handed (as a provider call given one does),
// except for findings it answers at once; safe to call from several threads.
class HangingStrategy : public models::ResolutionStrategy {
 public:
  std::atomic<int> calls{0};
  std::atomic<double> last_deadline{0.0};
  ResolutionResult resolve(const models::OriginalFinding& f, const std::string& hunk,
                           const std::optional<std::string>& prior) override {
    return resolve_by(f, hunk, prior, std::nullopt);
  }
  ResolutionResult resolve_by(const models::OriginalFinding& finding, const std::string&,
                              const std::optional<std::string>&,
                              std::optional<double> deadline) override {
    ++calls;
    if (finding.at("issue") == "quick") return ResolutionResult(ResolutionVerdict::FULLY, "ok");
    if (!deadline) throw std::runtime_error("no deadline handed on");
    last_deadline = *deadline;
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*deadline))));
    throw std::runtime_error("timed out");
  }
};

// Twenty earlier findings whose code changed: their judgements run a few at a time under one
// deadline, hung calls end by it and nothing starts after it; what was judged is acted on, what
// was not keeps its thread as it was, with no platform request and no second call.
TEST_F(WaymarkTest, JudgementsRunInRoundsUnderOneDeadline) {
  auto judge = std::make_shared<HangingStrategy>();
  wm::Waymark t(host, store, judge, std::make_shared<praxo::support::ManualClock>(kNow));
  std::vector<wm::Judgement> items;
  for (int i = 0; i < 20; ++i) {
    char fp[17];
    std::snprintf(fp, sizeof fp, "00000000000000%02x", i);
    const bool quick = i == 0 || i == 3 || i == 5;
    items.push_back({fp,
                     entry({{"platform_comment_id", "c" + std::to_string(i)},
                            {"comment_body", quick ? "quick" : "slow"}}),
                     kDiff});
  }
  items.push_back({"ffffffffffffffff", entry({{"resolved", true}}), kDiff});  // needs no call
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  EXPECT_EQ(t.judge_ahead(items, deadline), 17);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(1));
  // One round of eight, plus the hung ones taking the workers the quick answers left.
  EXPECT_EQ(judge->calls.load(), 11);
  EXPECT_DOUBLE_EQ(judge->last_deadline.load(), praxo::support::steady_seconds(deadline));
  EXPECT_THAT(log.containing("17 of 20 earlier finding(s) not judged in time"), SizeIs(1));
  std::vector<HunkState> states;
  for (const auto& item : items) {
    states.push_back(t.resolution_status(item.fingerprint, item.prior_entry, item.new_diff));
  }
  for (int i = 0; i < 20; ++i) {
    const bool quick = i == 0 || i == 3 || i == 5;
    EXPECT_EQ(states[i], quick ? H::RESOLVE_REPLY_POSTED : H::ILBRA_ERROR) << i;
  }
  EXPECT_EQ(states[20], H::PLATFORM_RESOLVED);
  EXPECT_EQ(judge->calls.load(), 11);
  EXPECT_THAT(host.resolves, SizeIs(3));
  EXPECT_THAT(host.posted_replies, SizeIs(3));
  // The tracker without a model judges nothing ahead.
  wm::NullWaymark null_tracker(host, store);
  EXPECT_EQ(null_tracker.judge_ahead(items, deadline), 0);
}

// A close the platform refused leaves no word in the thread: the next run tries again.
TEST_F(WaymarkTest, AFailedResolveIsRetriedOnTheNextRun) {
  host.comments = {bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12)};
  host.resolve_ok = false;
  Json prior = tracker().build_prior("bitbucket", 5);
  Json e = prior[kFp];
  e["pr_num"] = 5;
  EXPECT_EQ(tracker().resolution_status(kFp, e, "@@ -1 +1 @@\n+x\n"), H::REPLY_FAILED);
  EXPECT_THAT(host.posted_replies, IsEmpty());

  prior = tracker().build_prior("bitbucket", 5);
  EXPECT_FALSE(prior[kFp].contains("sentinel_state"));
  e = prior[kFp];
  e["pr_num"] = 5;
  host.resolve_ok = true;
  EXPECT_EQ(tracker().resolution_status(kFp, e, "@@ -1 +1 @@\n+x\n"), H::RESOLVE_REPLY_POSTED);
  EXPECT_THAT(host.posted_replies, SizeIs(1));
}

// A fixed finding's thread whose close or closing reply did not come through is unfinished, for
// the caller to report; a reply whose answer was lost but that stands in the thread finishes it,
// and is not sent twice.
TEST_F(WaymarkTest, AThreadLeftWithoutItsCloseOrReplyIsUnfinished) {
  const std::string landed = "✅ The code containing this finding has been removed.\n\n" +
                             marker("auto_resolved", kFp, "2026-03-01T09:15:00Z");
  struct Case {
    const char* name;
    Json entry;
    bool resolve_ok;
    std::optional<std::string> reply_id;
    std::vector<Json> thread;  // the replies the thread shows when read again
    bool unfinished;
    std::size_t sends;  // of the reply: once more only after a look that did not find it
  };
  const std::size_t tries = wm::THREAD_WRITE_TRIES;
  const Json removed = entry({{"line_number", 14}});
  const Json closed_earlier = entry({{"resolved", true}, {"closed_by_system", true}});
  const std::vector<Case> cases = {
      {"closed and answered", removed, true, "900", {}, false, 1},
      {"the close failed", removed, false, "900", {}, true, 0},
      {"the reply refused", removed, true, std::nullopt, {}, true, tries},
      {"the reply's answer lost, the reply there",
       removed,
       true,
       std::nullopt,
       {reply(landed)},
       false,
       1},
      {"another account's look-alike reply",
       removed,
       true,
       std::nullopt,
       {reply(landed, "mallory")},
       true,
       tries},
      {"an earlier close still owes its reply",
       closed_earlier,
       true,
       std::nullopt,
       {},
       true,
       tries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.resolve_ok = c.resolve_ok;
    host.reply_id = c.reply_id;
    host.replies["c1"] = c.thread;
    host.posted_replies.clear();
    auto t = tracker();
    (void)t.resolution_status(kFp, c.entry, kDiff);
    EXPECT_EQ(t.unfinished().contains(kFp), c.unfinished);
    EXPECT_EQ(host.posted_replies.size(), c.sends);
  }
}

// A thread the system closed in an earlier run whose closing reply never came (the close's answer
// lost, the reply refused) gets that reply from the next run, once; a thread a person closed, or
// one whose reply is there, gets no word.
TEST_F(WaymarkTest, AThreadClosedWithoutItsReplyGetsItFromTheNextRun) {
  const std::string code_gone = "@@ -1 +1 @@\n+x\n";
  const auto gitlab_closed = [&](const std::string& closer) {
    Json note = gitlab_note(20, "x\n\n" + fp_marker(kFp), kBot);
    note["_discussion_resolved"] = true;
    note["resolved_by"] = {{"id", 3}, {"username", closer}};
    return note;
  };
  const auto bitbucket_closed = [&](const std::string& closer) {
    Json c = bitbucket_comment(7, fp_marker(kFp), "src/main.c", 12);
    c["resolution"] = {{"type", "comment_resolution"}, {"user", {{"uuid", closer}}}};
    return c;
  };
  for (const auto& closed :
       std::vector<std::function<Json(const std::string&)>>{gitlab_closed, bitbucket_closed}) {
    for (const std::string& closer : {kBot, std::string("maint")}) {
      host.comments = {closed(closer)};
      host.replies.clear();
      host.posted_replies.clear();
      host.resolves.clear();
      Json e = tracker().build_prior("gitlab", 5)[kFp];
      e["pr_num"] = 5;
      EXPECT_EQ(tracker().resolution_status(kFp, e, code_gone), H::PLATFORM_RESOLVED);
      EXPECT_THAT(host.resolves, IsEmpty());
      if (closer != kBot) {
        EXPECT_THAT(host.posted_replies, IsEmpty()) << closer;
        continue;
      }
      ASSERT_THAT(host.posted_replies, SizeIs(1));
      EXPECT_EQ(std::get<2>(host.posted_replies[0]),
                "✅ The code containing this finding has been removed.\n\n" +
                    marker("auto_resolved", kFp, "2026-03-01T09:15:00Z"));
      // The reply is in the thread now: the run after says nothing more.
      const std::string thread = std::get<1>(host.posted_replies[0]);
      host.replies[thread].push_back(reply(std::get<2>(host.posted_replies[0])));
      e = tracker().build_prior("gitlab", 5)[kFp];
      e["pr_num"] = 5;
      EXPECT_EQ(e["sentinel_state"], "auto_resolved");
      EXPECT_EQ(tracker().resolution_status(kFp, e, code_gone), H::PLATFORM_RESOLVED);
      EXPECT_THAT(host.posted_replies, SizeIs(1));
    }
  }
}

TEST_F(WaymarkTest, NullWaymarkResolvesWithItsFixedReply) {
  wm::NullWaymark null_tracker(host, store);
  EXPECT_EQ(null_tracker.resolution_status(kFp, {{"platform_comment_id", "c1"}}, kDiff),
            H::UNTOUCHED);
  EXPECT_EQ(null_tracker.resolution_status(kFp, {{"pr_num", 5}}, kDiff), H::UNTOUCHED);
  EXPECT_EQ(null_tracker.resolution_status(kFp, {{"platform_comment_id", "c1"}, {"pr_num", 0}}, ""),
            H::UNTOUCHED);
  EXPECT_THAT(host.resolves, IsEmpty());
  EXPECT_EQ(null_tracker.resolution_status(kFp, entry({{"line_number", 11}}), ""),
            H::RESOLVE_REPLY_POSTED);
  EXPECT_THAT(host.resolves, ElementsAre(std::make_tuple(int64_t{5}, "c1", "")));
  EXPECT_THAT(host.posted_replies,
              ElementsAre(std::make_tuple(int64_t{5}, "c1",
                                          "✅ Issue appears to be resolved in latest commit.")));
  // A thread already closed, by a person or by anyone, gets no further word.
  EXPECT_EQ(null_tracker.resolution_status(kFp, entry({{"resolved", true}}), ""),
            H::PLATFORM_RESOLVED);
  EXPECT_EQ(host.resolves.size(), 1u);
  host.resolve_ok = false;
  EXPECT_EQ(null_tracker.resolution_status(kFp, entry(), kDiff), H::UNTOUCHED);
  EXPECT_THAT(log.containing("[Waymark] transition"), IsEmpty());
  EXPECT_THAT([] { (void)wm::NullResolutionStrategy().resolve({}, ""); },
              ThrowsMessage<std::runtime_error>(
                  StrEq("_NullResolutionStrategy.resolve() called — this is a bug")));
}

// The tracker without a model finishes and reports its threads as the tracker with one does: a
// close or reply that did not come through leaves the thread unfinished, a reply whose answer was
// lost but that stands in the thread finishes it, and a thread it closed earlier without its
// reply gets that reply once.
TEST_F(WaymarkTest, NullWaymarkLeavesTheSameThreadsUnfinished) {
  const std::string fixed_reply(wm::NULL_WAYMARK_REPLY);
  struct Case {
    const char* name;
    Json entry;
    bool resolve_ok;
    std::optional<std::string> reply_id;
    std::vector<Json> thread;  // the replies the thread shows
    HunkState state;
    std::size_t replies_sent;
    bool unfinished;
  };
  const std::size_t tries = wm::THREAD_WRITE_TRIES;
  const Json open = entry();
  const Json closed_earlier = entry({{"resolved", true}, {"closed_by_system", true}});
  const std::vector<Case> cases = {
      {"closed and answered", open, true, "900", {}, H::RESOLVE_REPLY_POSTED, 1, false},
      {"the close failed", open, false, "900", {}, H::UNTOUCHED, 0, true},
      {"the reply refused", open, true, std::nullopt, {}, H::RESOLVE_REPLY_POSTED, tries, true},
      {"the reply's answer lost, the reply there",
       open,
       true,
       std::nullopt,
       {reply(fixed_reply)},
       H::RESOLVE_REPLY_POSTED,
       1,
       false},
      {"another account's look-alike reply",
       open,
       true,
       std::nullopt,
       {reply(fixed_reply, "mallory")},
       H::RESOLVE_REPLY_POSTED,
       tries,
       true},
      {"an earlier close owes its reply",
       closed_earlier,
       true,
       "900",
       {},
       H::PLATFORM_RESOLVED,
       1,
       false},
      {"an earlier close owes its reply, refused again",
       closed_earlier,
       true,
       std::nullopt,
       {},
       H::PLATFORM_RESOLVED,
       tries,
       true},
      {"an earlier close with its reply there",
       closed_earlier,
       true,
       "900",
       {reply(fixed_reply)},
       H::PLATFORM_RESOLVED,
       0,
       false},
      {"a close with the marked closing reply there",
       closed_earlier,
       true,
       "900",
       {reply("✅ The code change resolves this issue.\n\n" +
              marker("auto_resolved", kFp, "2026-03-01T09:15:00Z"))},
       H::PLATFORM_RESOLVED,
       0,
       false},
      {"a thread a person closed",
       entry({{"resolved", true}}),
       true,
       "900",
       {},
       H::PLATFORM_RESOLVED,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.resolve_ok = c.resolve_ok;
    host.reply_id = c.reply_id;
    host.replies["c1"] = c.thread;
    host.posted_replies.clear();
    wm::NullWaymark t(host, store);
    EXPECT_EQ(t.resolution_status(kFp, c.entry, kDiff), c.state);
    EXPECT_EQ(t.unfinished().contains(kFp), c.unfinished);
    ASSERT_EQ(host.posted_replies.size(), c.replies_sent);
    for (const auto& sent : host.posted_replies) EXPECT_EQ(std::get<2>(sent), fixed_reply);
  }
}

// A follow-up reply that did not come through is missing, for the caller to name; one whose
// answer was lost but that stands in the thread is there, and is not sent again. Only this run's
// reply counts: the thread may hold an earlier run's follow-up.
TEST_F(WaymarkTest, AFollowUpThatDidNotLandIsMissing) {
  strategy->answer = ResolutionResult(ResolutionVerdict::PARTIAL, "Also guard the second call.");
  const std::string sent =
      "⚠️ This finding is not yet fully resolved.\n\nAlso guard the second call.\n\n" +
      marker("follow_up_posted", kFp, "2026-03-01T09:15:00Z");
  const std::string earlier =
      "⚠️ This finding is not yet fully resolved.\n\nAlso guard the second call.\n\n" +
      marker("follow_up_posted", kFp, "2026-02-27T08:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::string> reply_id;
    std::vector<Json> thread;  // the replies the thread shows when read again
    bool missing;
  };
  const std::vector<Case> cases = {
      {"answered", "900", {}, false},
      {"refused", std::nullopt, {}, true},
      {"refused, an id-less answer", "", {}, true},
      {"the answer lost, the reply there", std::nullopt, {reply(sent)}, false},
      {"only an earlier run's follow-up there", std::nullopt, {reply(earlier)}, true},
      {"another account's look-alike", std::nullopt, {reply(sent, "mallory")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.reply_id = c.reply_id;
    host.replies["c1"] = c.thread;
    host.posted_replies.clear();
    auto t = tracker();
    EXPECT_EQ(t.resolution_status(kFp, entry({{"sentinel_state", "follow_up_posted"}}), kDiff),
              c.missing ? H::REPLY_FAILED : H::FOLLOW_UP_POSTED);
    EXPECT_EQ(t.follow_ups_missing().contains(kFp), c.missing);
    EXPECT_TRUE(t.unfinished().empty());
    // Sent once more only after a look that did not find it.
    ASSERT_THAT(host.posted_replies,
                SizeIs(c.missing ? std::size_t{wm::THREAD_WRITE_TRIES} : std::size_t{1}));
    for (const auto& posted : host.posted_replies) EXPECT_EQ(std::get<2>(posted), sent);
  }
  // A reply that was never sent is not missing from the pull request.
  auto t = tracker();
  EXPECT_EQ(t.resolution_status("abcd", entry(), kDiff), H::REPLY_FAILED);
  EXPECT_TRUE(t.follow_ups_missing().empty());
}

// ---- single-shot strategy ---------------------------------------------------------------------

TEST(ResolutionStrategy, PromptCarriesTheSanitisedFinding) {
  std::vector<std::string> prompts;
  wm::IlbraSingleShotResolutionStrategy s([&](const std::string& p, std::optional<double>) {
    prompts.push_back(p);
    return std::optional<std::string>("partial\nStill unchecked.");
  });
  (void)s.resolve({{"issue", "Null\r\ncheck\nmissing {code}"}}, "@@ -1 +1 @@\n+x\n",
                  "Guard it.\nPlease");
  (void)s.resolve({{"code", "f(x)"}}, "d", "");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0],
            "You are a senior code reviewer evaluating whether a code change resolves a previous "
            "finding.\n\n"
            "Original finding: Null check missing {code}\n"
            "Original code context: \n"
            "New code (diff hunk): @@ -1 +1 @@\n+x\n\n"
            "Prior follow-up guidance given: Guard it. Please\n\n\n"
            "Is the original finding now resolved?\n"
            "Reply in exactly two lines:\n"
            "Line 1 — one word only: fully, partial, or not\n"
            "Line 2 — one sentence explaining what was addressed or what still needs fixing\n"
            "Example:\n"
            "fully\n"
            "The null pointer check now correctly guards against empty input.");
  EXPECT_THAT(prompts[1], HasSubstr("Original finding: \nOriginal code context: f(x)\n"
                                    "New code (diff hunk): d\n\n\nIs the"));
}

TEST(ResolutionStrategy, ReplyParsing) {
  using R = ResolutionResult;
  const std::string fallback = "Please address the remaining issue.";
  const std::vector<std::pair<std::string, R>> rows = {
      {"Fully\nThe check is in place.", R(ResolutionVerdict::FULLY, "The check is in place.")},
      {"\n\n  partial  \n\n   One left.  \nthird line", R(ResolutionVerdict::PARTIAL, "One left.")},
      {"partial", R(ResolutionVerdict::PARTIAL, fallback)},
      {"fully", R(ResolutionVerdict::FULLY, fallback)},
      {"NOT\r\nNothing changed.", R(ResolutionVerdict::UNRESOLVED, "Nothing changed.")},
      {"not\u2028why", R(ResolutionVerdict::UNRESOLVED, "why")},
  };
  for (const auto& [reply, result] : rows) {
    EXPECT_EQ(wm::IlbraSingleShotResolutionStrategy::parse_reply(reply), result) << reply;
  }
  for (std::string bad : {"fully.", "**fully**", "", "yes\nfine"}) {
    std::string word = bad == "yes\nfine" ? "yes" : bad;
    EXPECT_THAT([&] { (void)wm::IlbraSingleShotResolutionStrategy::parse_reply(bad); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("IlbraSingleShotResolutionStrategy: unexpected verdict " +
                          praxo::support::repr_of(Json(word)))));
  }
}

TEST(ResolutionStrategy, ClientIsRequiredAndItsErrorsPassThrough) {
  EXPECT_THAT([] { wm::IlbraSingleShotResolutionStrategy s(nullptr); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("ilbra_client is required; use NullWaymark when Ilbra is unavailable")));
  wm::IlbraSingleShotResolutionStrategy failing(
      [](const std::string&, std::optional<double>) -> std::optional<std::string> {
        throw std::runtime_error("429 rate limit");
      });
  EXPECT_THAT([&] { (void)failing.resolve({}, ""); },
              ThrowsMessage<std::runtime_error>(StrEq("429 rate limit")));
  wm::IlbraSingleShotResolutionStrategy silent(
      [](const std::string&, std::optional<double>) { return std::optional<std::string>(); });
  EXPECT_THAT([&] { (void)silent.resolve({}, ""); },
              ThrowsMessage<std::runtime_error>(
                  StrEq("IlbraSingleShotResolutionStrategy: unexpected verdict ''")));
}

class EchoConduit : public praxo::core::conduit::Conduit {
 public:
  Json seen;
  std::optional<std::string> agent;
  std::optional<double> deadline;
  praxo::core::conduit::CompletionResult complete(
      const Json& messages, const praxo::core::conduit::CompleteOptions& options) override {
    seen = messages;
    agent = options.agent_name;
    deadline = options.deadline;
    return {.text = "fully\nDone."};
  }
};

TEST(ResolutionStrategy, ProviderClientAdapter) {
  EXPECT_FALSE(wm::conduit_prompt_client(nullptr));
  auto conduit = std::make_shared<EchoConduit>();
  wm::IlbraSingleShotResolutionStrategy s(wm::conduit_prompt_client(conduit));
  EXPECT_EQ(s.resolve({}, "d"), ResolutionResult(ResolutionVerdict::FULLY, "Done."));
  EXPECT_EQ(conduit->seen[0]["role"], "user");
  EXPECT_THAT(conduit->seen[0]["content"].get<std::string>(), HasSubstr("New code (diff hunk): d"));
  EXPECT_EQ(conduit->agent, "ilbra");
  EXPECT_EQ(conduit->deadline, std::nullopt);
  EXPECT_EQ(s.resolve_by({}, "d", std::nullopt, 1234.5),
            ResolutionResult(ResolutionVerdict::FULLY, "Done."));
  EXPECT_EQ(conduit->deadline, 1234.5);
}

// The one door of every close and closing reply, scripted send by send: a thread is answered
// only once it is closed, a write whose answer was lost (or that was refused: a refusal may come
// after the write landed) is looked for before it is sent again, and a look that fails or the end
// of the time stops the sends.
TEST(ThreadDoor, ClosesThenAnswersAndLooksBeforeSendingAgain) {
  using Now = praxo::support::Read<wm::ThreadNow>;
  struct Case {
    const char* name;
    std::vector<bool> closes;  // whether the platform confirmed each close sent
    std::vector<bool> replies;
    std::vector<std::optional<wm::ThreadNow>> looks;  // nullopt: the look fails
    bool time_left;
    wm::ThreadDone done;
    int close_sends;
    int reply_sends;
  };
  const wm::ThreadNow open{}, closed{.closed = true}, answered{.closed = true, .answered = true};
  const std::vector<Case> cases = {
      {"both confirmed", {true}, {true}, {}, true, {true, true}, 1, 1},
      {"a lost close that landed is answered once",
       {false},
       {true},
       {closed},
       true,
       {true, true},
       1,
       1},
      {"a lost close that did not land is sent again",
       {false, true},
       {true},
       {open},
       true,
       {true, true},
       2,
       1},
      {"a close that cannot be looked at is not sent again, nor answered",
       {false},
       {},
       {std::nullopt},
       true,
       {false, false},
       1,
       0},
      {"two lost closes end the tries",
       {false, false},
       {},
       {open, open},
       true,
       {false, false},
       2,
       0},
      {"no second close past the time", {false}, {}, {open}, false, {false, false}, 1, 0},
      {"a lost reply that landed is not sent again",
       {true},
       {false},
       {answered},
       true,
       {true, true},
       1,
       1},
      {"a lost reply that did not land is sent again",
       {true},
       {false, true},
       {closed},
       true,
       {true, true},
       1,
       2},
      {"a reply that cannot be looked for is not sent again",
       {true},
       {false},
       {std::nullopt},
       true,
       {true, false},
       1,
       1},
      {"two lost replies end the tries",
       {true},
       {false, false},
       {closed, closed},
       true,
       {true, false},
       1,
       2},
  };
  for (const Case& c : cases) {
    int close_sends = 0, reply_sends = 0;
    std::size_t looks = 0;
    wm::ThreadHands hands;
    hands.thread = "41";
    hands.close = [&] {
      const bool confirmed = c.closes.at(static_cast<std::size_t>(close_sends++));
      if (!confirmed && close_sends == 1) throw std::runtime_error("502");
      return confirmed;
    };
    hands.reply = [&] {
      return static_cast<bool>(c.replies.at(static_cast<std::size_t>(reply_sends++)));
    };
    hands.look = [&] {
      const auto& now = c.looks.at(looks++);
      return now ? Now::of(*now) : Now::failed("500");
    };
    hands.out_of_time = [&] { return !c.time_left; };
    EXPECT_EQ(wm::close_then_answer(hands), c.done) << c.name;
    EXPECT_EQ(close_sends, c.close_sends) << c.name;
    EXPECT_EQ(reply_sends, c.reply_sends) << c.name;
    EXPECT_EQ(looks, c.looks.size()) << c.name << ": every scripted look is taken";
  }
}

}  // namespace
