// A loopback GitHub: the REST paths of the pull request, its files, review comments (with
// replies), reviews, issue comments, repository contents and the GraphQL review threads, in the
// platform's own shapes (a review reply carries the review's id, not its comments'; listings page
// by Link header), with bearer-token checks, GitHub's error bodies and injectable faults. It
// refuses what GitHub refuses, in GitHub's words: a comment off the diff's lines, a range whose
// start does not precede its end, a body over 65,536 characters, a request without a User-Agent,
// a GraphQL databaseId past the 32-bit range; rate limits can be scripted.
//
//   GitHubFake github("tok");
//   github.add_file(7, {{"filename", "a.py"}, {"status", "modified"}, {"patch", "@@ ..."}});
//   Harbor harbor("tok", "octo/app", github.base_url());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing {

class GitHubFake : public PlatformFake {
 public:
  explicit GitHubFake(std::string token, std::string owner = "octo", std::string repo = "app");

  [[nodiscard]] ScriptedResponse error(int status) const override;
  // GitHub's answer to a GraphQL query or mutation it could not finish: 200 with an untyped error
  // (the mutation may still have been carried out).
  [[nodiscard]] static ScriptedResponse graphql_gave_up();

  // Everything `other` holds (pull requests, threads, files, the account and its permissions)
  // taken over, its faults and recorded requests not: a walk starts each case from one state.
  void copy_state_from(const GitHubFake& other);

  // Pull-request state, readable and writable by tests.
  void add_file(int64_t pr, Json entry);
  // The file entry of the same "filename" replaced (a push changed the file's diff).
  void replace_file(int64_t pr, Json entry);
  // A review comment as the platform stores it; returns its id.
  int64_t add_review_comment(int64_t pr, Json comment);
  int64_t add_issue_comment(int64_t pr, Json comment);
  [[nodiscard]] std::vector<Json> review_comments(int64_t pr) const;
  [[nodiscard]] std::vector<Json> issue_comments(int64_t pr) const;
  [[nodiscard]] std::vector<Json> reviews(int64_t pr) const;
  // Whether the thread started by review comment `comment_id` is resolved.
  [[nodiscard]] bool thread_resolved(int64_t comment_id) const;
  // The most files a pull request's file listing holds (GitHub's own 3,000 by default); a test
  // lowers it to show a cut listing with a few files.
  void set_files_cap(std::size_t cap);
  // A file of the default branch, served by the contents API ("docs/x.md").
  void set_repo_file(const std::string& path, std::string content);
  // A symbolic link of the default branch at `path`, pointing to `target` (relative to the
  // link's folder, as git stores it).
  void set_repo_link(const std::string& path, std::string target);
  // A submodule of the default branch at `path`, cloned from `git_url`.
  void set_repo_submodule(const std::string& path, std::string git_url);
  // Test control: the most bytes of a file the contents API sends inline in its JSON (GitHub's
  // "1 MB", the default here); a test lowers it to show a large file with a small one.
  void set_inline_file_cap(std::size_t bytes);
  // The account the token posts as: every comment posted through the fake, and every comment a
  // test adds without a "user", is that account's. With `user_endpoint` false the token is an
  // installation token, which GET /user refuses and the GraphQL viewer still names.
  void set_account(std::string login, bool user_endpoint = true);
  [[nodiscard]] const std::string& account() const { return account_; }
  // The job token's permissions as a workflow's `permissions:` grants them ("contents" ->
  // "read"); unset, what the README's example grants (contents and pull-requests: write).
  void set_token_permissions(std::map<std::string, std::string> permissions);
  // A person (`by`) resolving or re-opening the thread started by review comment `comment_id`.
  void set_thread_resolved(int64_t comment_id, bool resolved, std::string by = "octocat");
  // Entries per page when a request does not ask (the platform's default is 30).
  void set_default_page_size(std::size_t size) { default_page_size_ = size; }
  // Ids handed out from here on start after `first` (the platform's ids are past 2^31).
  void set_first_id(int64_t first);
  // The pull request's author, as GET /pulls/{n} names it ("octocat" unless set).
  void set_pull_author(std::string login);
  // The pull request's head commit; push_commit moves it.
  [[nodiscard]] std::string head_sha(int64_t pr) const;
  void push_commit(int64_t pr);
  // The repository's default branch, as GET /repos/{owner}/{repo} reports it.
  void set_default_branch(std::string branch);
  // The next `times` requests of `method` whose path ends with `path_suffix` hit a secondary
  // rate limit: `status` (403 or 429) with Retry-After `retry_after` seconds.
  void secondary_rate_limit(const std::string& method, const std::string& path_suffix, int status,
                            int retry_after, int times = 1);
  // ... the primary limit: 403 with x-ratelimit-remaining 0 and x-ratelimit-reset `reset_epoch`.
  void primary_rate_limit(const std::string& method, const std::string& path_suffix,
                          int64_t reset_epoch, int times = 1);
  // After `count` content-creating requests (POST and PATCH but GraphQL) the next one hits the
  // secondary limit with Retry-After 60, and counting starts again (the minute has passed when
  // the client waited); 0, the default, sets no limit.
  void set_content_limit(std::size_t count) { content_limit_ = count; }
  // The longest body the platform takes, in characters.
  static constexpr std::size_t MAX_BODY = 65536;

 private:
  [[nodiscard]] bool is_repo(const std::vector<std::string>& params) const;
  [[nodiscard]] ScriptedResponse page(const RecordedRequest& request,
                                      const std::vector<Json>& items) const;
  [[nodiscard]] ScriptedResponse graphql(const Json& body);
  [[nodiscard]] ScriptedResponse contents(const RecordedRequest& request,
                                          const std::string& path) const;
  [[nodiscard]] ScriptedResponse pull(int64_t pr) const;
  // The refusal of a comment the platform would not anchor, in the words of the endpoint: the
  // review endpoint lists plain texts, the single-comment endpoint validation objects.
  [[nodiscard]] std::optional<ScriptedResponse> check_anchor(int64_t pr, const Json& comment,
                                                             bool in_review) const;
  [[nodiscard]] bool admit(const RecordedRequest& request);
  [[nodiscard]] static ScriptedResponse body_too_long(const char* resource);
  int64_t next_id_ = 1000;
  std::string pull_author_ = "octocat";
  std::string default_branch_ = "main";
  std::map<int64_t, int> pushes_;
  std::size_t content_limit_ = 0;
  std::size_t content_count_ = 0;
  std::optional<ScriptedResponse> refusal_;
  std::string token_, owner_, repo_;
  std::size_t default_page_size_ = 30;
  std::map<int64_t, std::vector<Json>> files_, comments_, issue_comments_, reviews_;
  std::size_t files_cap_ = 3000;
  std::map<int64_t, bool> resolved_;
  // Who resolved each thread: a User's login, "" for an app (resolvedBy is then null).
  std::map<int64_t, std::string> resolved_by_;
  std::map<std::string, std::string> repo_files_;
  // Links (to their target) and submodules (to their clone address) of the default branch.
  std::map<std::string, std::string> repo_links_, repo_submodules_;
  std::size_t inline_file_cap_ = 1000 * 1000;
  std::string account_ = "praxo-bot";
  bool user_endpoint_ = true;
  std::map<std::string, std::string> permissions_{{"contents", "write"},
                                                  {"pull-requests", "write"}};
};

}  // namespace praxo::testing
