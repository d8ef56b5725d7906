// Recording doubles of the poster's collaborators: a platform whose answers are scripted (with
// the optional issue-comment listing and comment limit), and a tracker whose earlier comments
// and resolution answers are scripted.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "praxo_core/comments/shelf.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/support/json.hpp"
#include "tests/fakes/hostlink_stub.hpp"

namespace praxo::testing {

class PosterHostlink : public StubHostlink {
 public:
  using Json = support::Json;
  struct InlinePost {
    int64_t pr_id;
    Json api_params;  // null for a post at a DiffPosition
    std::optional<core::hostlink::DiffPosition> position;
    std::string body;
    int64_t replacement_line_count;
  };

  // Answers of the inline posts in order; once used up, ids "c1", "c2", ... are handed out.
  std::deque<std::optional<std::string>> post_answers;
  std::optional<std::string> summary_answer = "s1";
  bool update_answer = true;
  std::vector<Json> existing;

  std::vector<InlinePost> inline_posts;
  std::vector<std::string> summary_posts;
  std::vector<std::tuple<std::string, std::string>> updates;  // (comment id, body)
  int listings = 0;

  std::optional<std::string> post_review_comment(int64_t pr_id,
                                                 const core::hostlink::DiffPosition& position,
                                                 const std::string& body,
                                                 int64_t replacement_line_count = 1) override {
    inline_posts.push_back({pr_id, nullptr, position, body, replacement_line_count});
    return next_answer();
  }
  std::optional<std::string> post_review_comment_with_params(
      int64_t pr_id, const Json& api_params, const std::string& body,
      int64_t replacement_line_count = 1) override {
    inline_posts.push_back({pr_id, api_params, std::nullopt, body, replacement_line_count});
    return next_answer();
  }
  std::optional<std::string> post_summary_comment(int64_t, const std::string& body) override {
    summary_posts.push_back(body);
    return summary_answer;
  }
  bool update_comment(int64_t, const std::string& comment_id, const std::string& body) override {
    updates.emplace_back(comment_id, body);
    return update_answer;
  }
  bool listing_fails = false;    // the listing's read fails, named as the backends name it
  int listing_fails_after = -1;  // the listings after this many fail
  std::vector<Json> get_existing_comments(int64_t) override {
    ++listings;
    if (listing_fails || (listing_fails_after >= 0 && listings > listing_fails_after)) {
      failed_listings.push_back("pulls/7/comments");
      return {};
    }
    return authored(existing);
  }
  // The account the system posts as; listed comments that name no author are its own.
  std::string account = "praxo-bot";
  std::string own_account() override { return account; }
  [[nodiscard]] std::vector<Json> authored(std::vector<Json> comments) const {
    for (Json& c : comments) {
      if (c.is_object() && !c.contains("user") && !c.contains("author")) {
        c["user"] = {{"login", "praxo-bot"}};
      }
    }
    return comments;
  }

 protected:
  // A refused post that hits the limit sets the flag, as the platform's adapter does.
  virtual void on_refusal() {}

 private:
  std::optional<std::string> next_answer() {
    if (post_answers.empty()) return "c" + std::to_string(++counter_);
    auto answer = post_answers.front();
    post_answers.pop_front();
    if (!answer) on_refusal();
    return answer;
  }
  int counter_ = 0;
};

// GitHub's shape: the summary lives among the issue comments.
class IssueCommentHostlink : public PosterHostlink, public core::hostlink::IssueCommentSource {
 public:
  std::vector<Json> issue;
  int issue_listings = 0;
  std::vector<Json> get_issue_comments(int64_t) override {
    ++issue_listings;
    return authored(issue);
  }
  core::hostlink::IssueCommentSource* issue_comments() override { return this; }
};

// Bitbucket's shape: a comment limit whose refusals set the flag, and eviction.
class LimitedHostlink : public PosterHostlink, public core::hostlink::CommentLimitEvictor {
 public:
  std::deque<int64_t> evictions;  // answers of evict_resolved_praxo_comments, 0 once used up
  std::vector<int64_t> evict_calls;
  bool refusals_hit_limit = true;

  int64_t evict_resolved_praxo_comments(int64_t pr_id) override {
    evict_calls.push_back(pr_id);
    if (evictions.empty()) return 0;
    const int64_t n = evictions.front();
    evictions.pop_front();
    return n;
  }
  core::hostlink::CommentLimitEvictor* comment_limit() override { return this; }

 protected:
  void on_refusal() override {
    if (refusals_hit_limit) comment_limit_reached = true;
  }
};

// A tracker with scripted earlier comments and resolution answers.
class ScriptedTracker : public comments::waymark::PriorTracker {
 public:
  using Json = support::Json;
  Json prior = Json::object();
  std::map<std::string, comments::models::HunkState> answers;  // default UNTOUCHED
  std::vector<std::tuple<std::string, Json, std::string>> asked;
  std::vector<std::tuple<std::string, int64_t>> built;

  Json build_prior(const std::string& platform_str, int64_t pr_num) override {
    built.emplace_back(platform_str, pr_num);
    return prior;
  }
  comments::models::HunkState resolution_status(const std::string& fingerprint,
                                                const Json& prior_entry,
                                                const std::string& new_diff) override {
    asked.emplace_back(fingerprint, prior_entry, new_diff);
    auto it = answers.find(fingerprint);
    return it == answers.end() ? comments::models::HunkState::UNTOUCHED : it->second;
  }
};

// A summary store that keeps a copy of every record handed to it, as handed (the TOML file does
// not keep every field), before passing it on.
class RecordingSummaryStore : public comments::shelf::SummaryStore {
 public:
  explicit RecordingSummaryStore(comments::shelf::SummaryStore& inner) : inner_(inner) {}
  std::vector<comments::models::SummaryComment> written;

  std::optional<comments::models::SummaryComment> get_summary_for_pr(
      comments::models::Platform platform, const std::string& repo_owner,
      const std::string& repo_name, int64_t pr_number) override {
    return inner_.get_summary_for_pr(platform, repo_owner, repo_name, pr_number);
  }
  comments::models::SummaryComment& create_or_update_summary(
      comments::models::SummaryComment& summary) override {
    written.push_back(summary);
    return inner_.create_or_update_summary(summary);
  }

 private:
  comments::shelf::SummaryStore& inner_;
};

}  // namespace praxo::testing
