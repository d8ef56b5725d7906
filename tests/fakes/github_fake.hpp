// A loopback GitHub: the REST paths of pull-request files, review comments (with replies),
// reviews, issue comments, repository contents and the GraphQL review threads, in the platform's
// own shapes (a review reply carries the review's id, not its comments'; listings page by Link
// header), with bearer-token checks, GitHub's error bodies and injectable faults.
//
//   GitHubFake github("tok");
//   github.add_file(7, {{"filename", "a.py"}, {"status", "modified"}, {"patch", "@@ ..."}});
//   Harbor harbor("tok", "octo/app", github.base_url());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing {

class GitHubFake : public PlatformFake {
 public:
  explicit GitHubFake(std::string token, std::string owner = "octo", std::string repo = "app");

  [[nodiscard]] ScriptedResponse error(int status) const override;

  // Pull-request state, readable and writable by tests.
  void add_file(int64_t pr, Json entry);
  // A review comment as the platform stores it; returns its id.
  int64_t add_review_comment(int64_t pr, Json comment);
  int64_t add_issue_comment(int64_t pr, Json comment);
  [[nodiscard]] std::vector<Json> review_comments(int64_t pr) const;
  [[nodiscard]] std::vector<Json> issue_comments(int64_t pr) const;
  [[nodiscard]] std::vector<Json> reviews(int64_t pr) const;
  // Whether the thread started by review comment `comment_id` is resolved.
  [[nodiscard]] bool thread_resolved(int64_t comment_id) const;
  // A file of the default branch, served by the contents API ("docs/x.md").
  void set_repo_file(const std::string& path, std::string content);
  // Entries per page when a request does not ask (the platform's default is 30).
  void set_default_page_size(std::size_t size) { default_page_size_ = size; }

 private:
  [[nodiscard]] bool is_repo(const std::vector<std::string>& params) const;
  [[nodiscard]] ScriptedResponse page(const RecordedRequest& request,
                                      const std::vector<Json>& items) const;
  [[nodiscard]] ScriptedResponse graphql(const Json& body);
  [[nodiscard]] ScriptedResponse contents(const std::string& path) const;
  int64_t next_id_ = 1000;
  std::string token_, owner_, repo_;
  std::size_t default_page_size_ = 30;
  std::map<int64_t, std::vector<Json>> files_, comments_, issue_comments_, reviews_;
  std::map<int64_t, bool> resolved_;
  std::map<std::string, std::string> repo_files_;
};

}  // namespace praxo::testing
