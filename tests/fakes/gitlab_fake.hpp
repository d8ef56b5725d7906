// A loopback GitLab (REST v4) for one project: merge-request diffs (/diffs and the older
// /changes), versions, discussions (paged by X-Next-Page, resolvable notes as the platform marks
// them, diff positions refused as the platform refuses them), notes, approvals, the project's
// default branch, with PRIVATE-TOKEN or bearer checks, GitLab's error bodies and injectable
// faults.
//
//   GitLabFake gitlab("tok", "group/sub/project");
//   gitlab.add_version(7, {{"base_commit_sha", "b"}, {"start_commit_sha", "s"}, ...});
//   Meridian lab("tok", "group/sub/project", gitlab.base_url(), "pat");
#pragma once

#include <cstdint>
#include <map>
#include <set>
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
  [[nodiscard]] ScriptedResponse missing(const std::string& attribute) const;
  // Everything `other` holds (merge requests, discussions, notes, files, the account) taken over,
  // its faults and recorded requests not: a walk starts each case from one state.
  void copy_state_from(const GitLabFake& other);

  // The merge request's diff: {"changes": [{"old_path", "new_path", "diff", flags}...]}, served
  // by /changes and page by page by /diffs (where an entry flagged "too_large" or "collapsed"
  // comes without its diff). A "changes_count" member ("1000+") makes it a diff GitLab cut at
  // its limits: the count goes to the merge request's record and /changes says "overflow".
  // Diff positions on this merge request are then checked against these files and lines.
  void set_changes(int64_t mr, Json changes_reply);
  // The project's default branch ("main" unless set), where the repository's files start.
  void set_default_branch(const std::string& name);
  void add_version(int64_t mr, Json version);  // newest last added first in listings
  // A discussion as the platform stores it (its notes carry ids when given); returns its id.
  std::string add_discussion(int64_t mr, Json discussion);
  [[nodiscard]] std::vector<Json> discussions(int64_t mr) const;
  // Test control: a person sets the discussion's resolved state, as the PUT does for the token's
  // user: resolved by `person`, or re-opened (resolved_by null, the shape of
  // docs.gitlab.com/api/discussions/#list-project-merge-request-discussion-items). False when
  // there is no such discussion.
  bool set_resolved_by_person(int64_t mr, const std::string& id, bool resolved,
                              const std::string& person);
  [[nodiscard]] std::vector<Json> notes(int64_t mr) const;  // top-level notes
  [[nodiscard]] std::vector<std::string> approvals(int64_t mr) const;
  void set_default_page_size(std::size_t size) { default_page_size_ = size; }
  // The user the token posts as (GET /user); notes posted through the fake, and notes a test adds
  // without an "author", are that user's.
  void set_account(std::string username) { account_ = std::move(username); }
  [[nodiscard]] const std::string& account() const { return account_; }
  // Repository state for the lessons merge request: branches, files per branch, merge requests.
  [[nodiscard]] std::vector<std::string> branches() const;
  [[nodiscard]] std::map<std::string, std::string> files(const std::string& branch) const;
  void set_file(const std::string& branch, const std::string& path, std::string content);
  // A symbolic link of `branch` at `path` to `target`. Git keeps the target as the blob's text
  // and the files endpoint serves it as the link's content: no GitLab page says what that
  // endpoint answers for a link, so this is the blob as git stores it.
  void set_link(const std::string& branch, const std::string& path, std::string target);
  // A submodule of `branch` at `path`, cloned from `git_url`.
  void set_submodule(const std::string& branch, const std::string& path, std::string git_url);
  // Merge requests into the project (its id is 4242), from forks too: those the fake opens come
  // from the project itself, by the token's user.
  [[nodiscard]] std::vector<Json> merge_requests() const { return merge_requests_; }
  void add_merge_request(Json mr) { merge_requests_.push_back(std::move(mr)); }
  // A project merge-request template; `content` may be null, as the platform can send it.
  void add_mr_template(const std::string& name, Json content);

 private:
  [[nodiscard]] Json* find_discussion(int64_t mr, const std::string& id);
  [[nodiscard]] ScriptedResponse paged(const RecordedRequest& request,
                                       const std::vector<Json>& items) const;
  [[nodiscard]] bool placeable(int64_t mr, const Json& position) const;
  Json new_note(const Json& body, bool resolvable);
  // POST /repository/commits: one commit of file actions onto a branch, made or overwritten.
  void add_commit_route();
  int64_t next_id_ = 5000;
  std::string token_, project_;
  std::size_t default_page_size_ = 20;
  std::map<int64_t, Json> changes_;
  std::map<int64_t, std::vector<Json>> versions_, discussions_, notes_;
  std::map<int64_t, std::vector<std::string>> approvals_;
  std::string default_branch_ = "main";
  std::map<std::string, std::map<std::string, std::string>> repo_files_{{"main", {}}};
  // Per branch: the paths of repo_files_ that are links, and the submodules (path to address).
  std::map<std::string, std::set<std::string>> links_;
  std::map<std::string, std::map<std::string, std::string>> submodules_;
  std::vector<Json> merge_requests_;
  std::vector<std::pair<std::string, Json>> mr_templates_;
  std::string account_ = "praxo-bot";
};

}  // namespace praxo::testing
