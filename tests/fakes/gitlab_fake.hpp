// A loopback GitLab (REST v4) for one project: merge-request changes, versions, discussions
// (paged by X-Next-Page, resolvable notes as the platform marks them), notes, approvals, with
// PRIVATE-TOKEN or bearer checks, GitLab's error bodies and injectable faults.
//
//   GitLabFake gitlab("tok", "group/sub/project");
//   gitlab.add_version(7, {{"base_commit_sha", "b"}, {"start_commit_sha", "s"}, ...});
//   Meridian lab("tok", "group/sub/project", gitlab.base_url(), "pat");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing {

class GitLabFake : public PlatformFake {
 public:
  // `project` is the id or full path the client addresses (sent as one escaped segment).
  GitLabFake(std::string token, std::string project);

  [[nodiscard]] ScriptedResponse error(int status) const override;

  void set_changes(int64_t mr, Json changes_reply);
  void add_version(int64_t mr, Json version);  // newest last added first in listings
  // A discussion as the platform stores it (its notes carry ids when given); returns its id.
  std::string add_discussion(int64_t mr, Json discussion);
  [[nodiscard]] std::vector<Json> discussions(int64_t mr) const;
  [[nodiscard]] std::vector<Json> notes(int64_t mr) const;  // top-level notes
  [[nodiscard]] std::vector<std::string> approvals(int64_t mr) const;
  void set_default_page_size(std::size_t size) { default_page_size_ = size; }
  // Repository state for the lessons merge request: branches, files per branch, merge requests.
  [[nodiscard]] std::vector<std::string> branches() const;
  [[nodiscard]] std::map<std::string, std::string> files(const std::string& branch) const;
  [[nodiscard]] std::vector<Json> merge_requests() const { return merge_requests_; }
  void add_merge_request(Json mr) { merge_requests_.push_back(std::move(mr)); }
  // A project merge-request template; `content` may be null, as the platform can send it.
  void add_mr_template(const std::string& name, Json content);

 private:
  [[nodiscard]] Json* find_discussion(int64_t mr, const std::string& id);
  Json new_note(const Json& body, bool resolvable);
  int64_t next_id_ = 5000;
  std::string token_, project_;
  std::size_t default_page_size_ = 20;
  std::map<int64_t, Json> changes_;
  std::map<int64_t, std::vector<Json>> versions_, discussions_, notes_;
  std::map<int64_t, std::vector<std::string>> approvals_;
  std::map<std::string, std::map<std::string, std::string>> repo_files_{{"main", {}}};
  std::vector<Json> merge_requests_;
  std::vector<std::pair<std::string, Json>> mr_templates_;
};

}  // namespace praxo::testing
