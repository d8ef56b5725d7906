// A loopback Bitbucket Cloud (REST 2.0) for one or more repositories: pull-request diffs (plain
// text), comments with "next" paging (pagelen), inline anchors, parents, resolve (409 when
// already resolved, 400 for a general comment), deletion (403 for another author's comment),
// the 200-comment limit, build statuses, and bearer or basic credentials.
//
//   BitbucketFake bitbucket("user", "ATATT-token");
//   BitbucketAdapter adapter("user", "ATATT-token", "ws", "repo", "", bitbucket.base_url());
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing {

class BitbucketFake : public PlatformFake {
 public:
  BitbucketFake(std::string username, std::string secret);

  [[nodiscard]] ScriptedResponse error(int status) const override;

  void set_diff(int64_t pr, std::string diff);
  // Stores a comment as the platform would (id, created_on, user filled in when absent).
  int64_t add_comment(int64_t pr, Json comment, const std::string& author = "bot");
  [[nodiscard]] std::vector<Json> comments(int64_t pr) const;
  [[nodiscard]] std::vector<Json> statuses() const { return statuses_; }
  // Pull requests of the repository ({"id", "source", "destination", "state", "links"}) and
  // the commits to its source ({"message", "branch", "files"}).
  [[nodiscard]] std::vector<Json> pull_requests() const { return pull_requests_; }
  [[nodiscard]] std::vector<Json> commits() const { return commits_; }
  // Comments by these authors cannot be deleted with the fake's credentials (403).
  void set_foreign(const std::string& author) { foreign_.insert(author); }
  void set_limit(std::size_t limit) { limit_ = limit; }
  // A file at the head of the main branch, downloadable raw from /src/HEAD/<path>.
  void set_repo_file(const std::string& path, std::string content);

 private:
  Json* find(int64_t pr, int64_t id);
  std::string user_, secret_;
  int64_t next_id_ = 400;
  std::size_t limit_ = 200;
  std::set<std::string> foreign_;
  std::map<int64_t, std::string> diffs_;
  std::map<int64_t, std::vector<Json>> comments_;
  std::vector<Json> statuses_, pull_requests_, commits_;
  std::map<std::string, std::string> repo_files_;
};

}  // namespace praxo::testing
