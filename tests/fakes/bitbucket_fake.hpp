// A loopback Bitbucket Cloud (REST 2.0) for one or more repositories: pull-request diffs (plain
// text, reached through the platform's redirect to the repository diff), comments with "next"
// paging (pagelen), inline anchors, parents, 400 for a comment of 32,768 characters or more,
// resolve (409 when already resolved, 400 for a general comment), deletion (403 for another
// author's comment), the 200-comment limit, build statuses, the repository's main branch, and
// each kind of credential in the one form the platform takes it: an access token ("ATCT…") as a
// bearer token, an API token ("ATATT…") as basic auth with the account's e-mail, an app password
// as basic auth with the user name.
//
//   BitbucketFake bitbucket("dev@example.com", "ATATT-token");
//   BitbucketAdapter adapter("dev@example.com", "ATATT-token", "ws", "repo", "",
//                            bitbucket.base_url() + "/2.0");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/platform_fake.hpp"

namespace praxo::testing {

class BitbucketFake : public PlatformFake {
 public:
  // `account` is the e-mail for an API token, the user name for an app password, and unused
  // for an access token.
  BitbucketFake(std::string account, std::string secret);
  // Everything `other` holds (pull requests, comments, statuses, files, the credential's grants)
  // taken over, its faults and recorded requests not: a walk starts each case from one state.
  void copy_state_from(const BitbucketFake& other);

  [[nodiscard]] ScriptedResponse error(int status) const override;

  void set_diff(int64_t pr, std::string diff);
  // Stores a comment as the platform would (id, created_on, user filled in when absent).
  int64_t add_comment(int64_t pr, Json comment, const std::string& author = "bot");
  [[nodiscard]] std::vector<Json> comments(int64_t pr) const;
  // Test control: a person re-opens a resolved comment's thread (DELETE .../comments/<id>/resolve,
  // developer.atlassian.com/cloud/bitbucket/rest/api-group-pullrequests/: "Reopen a comment
  // thread"): its resolution is gone. False when there is no such comment.
  bool reopen(int64_t pr, int64_t id);
  // Test control: whether the comments it serves carry the members they have no value for as
  // null ("parent", "inline", "resolution", "deleted") rather than leaving them out. The
  // platform's reference examples leave them out; JSON gives null the meaning of no value, and
  // nothing documented binds the live service to one form, so a reader must take either for the
  // other. Off by default; on, every reader is held to it.
  void set_null_members(bool on) { null_members_ = on; }
  // Every build status received, in order; the commit's current one of `key` (a later status
  // of the same key overwrites it), nullopt when there is none.
  [[nodiscard]] std::vector<Json> statuses() const { return statuses_; }
  [[nodiscard]] std::optional<Json> build_status(const std::string& commit,
                                                 const std::string& key) const;
  // A commit of the repository: build statuses name one, or are refused with 404.
  void add_commit_hash(std::string hash);
  // Pull requests of the repository ({"id", "source", "destination", "state", "links"}) and
  // the commits to its source ({"message", "branch", "files"}).
  [[nodiscard]] std::vector<Json> pull_requests() const { return pull_requests_; }
  // A pull request someone else opened into the repository, from a fork too.
  void add_pull_request(Json pr) { pull_requests_.push_back(std::move(pr)); }
  [[nodiscard]] std::vector<Json> commits() const { return commits_; }
  // Comments by these authors cannot be deleted with the fake's credentials (403).
  void set_foreign(const std::string& author) { foreign_.insert(author); }
  void set_limit(std::size_t limit) { limit_ = limit; }
  // The credentials post as "bot" (uuid "{bot}") and may edit only what "bot" wrote. A repository
  // access token is a user of its own, made with the token, which cannot be changed after
  // creation (support.atlassian.com/bitbucket-cloud/docs/repository-access-tokens/): a new token
  // posts as a new user, named here.
  void set_poster(std::string nickname) { poster_ = std::move(nickname); }
  // GET /user
  // is refused unless the account scope is granted (not by default: the README's set-up asks
  // for none), and always for an access token.
  void set_account_scope(bool granted) { account_scope_ = granted; }
  // Committing (POST /src) and deleting a branch need Repositories: Write, which the README's
  // tokens do not carry (Read and Pull requests: Write): refused unless granted.
  // support.atlassian.com/bitbucket-cloud/docs/repository-access-token-permissions/ ("Read ...
  // does not include" changes; "Write ... Provides access to modify repositories, including
  // the source code").
  void set_repository_write(bool granted) { repository_write_ = granted; }
  // A file at the head of the main branch, downloadable raw from /src/<revision>/<path> (HEAD,
  // the branch's name or its head commit).
  void set_repo_file(const std::string& path, std::string content);
  // A symbolic link of the main branch at `path` to `target` (git keeps the target as its text).
  void set_repo_link(const std::string& path, std::string target);
  // A submodule of the main branch at `path`.
  void set_repo_submodule(const std::string& path);
  // The pull request's title and description, served at its own address.
  void set_description(int64_t pr, std::string title, Json description);
  // The author the pull request (set_description's) names, in the form its comments name theirs
  // (developer.atlassian.com/cloud/bitbucket/rest/api-group-pullrequests/: "author", an account).
  void set_pull_author(int64_t pr, const std::string& author);
  // The repository's main branch ("main" unless set); pull requests target existing branches.
  void set_main_branch(std::string name) { main_branch_ = std::move(name); }
  // Where the platform shows an inline comment: the first and last new-file lines it covers,
  // read as the platform documents the anchor ("to" and "start_to" are lines of the new file,
  // "from" and "start_from" lines of the old file, mapped through the pull request's diff);
  // nullopt for a general comment or an old-file line the new file no longer has.
  [[nodiscard]] std::optional<std::pair<int64_t, int64_t>> new_file_span(int64_t pr,
                                                                         const Json& comment) const;
  // A branch someone pushed: the main branch's files with `files` on top, in a commit of its own.
  void set_branch(const std::string& name, const std::map<std::string, std::string>& files);
  // The files at the head of a branch (the main branch's are those of set_repo_file); nullopt
  // for a branch the repository lacks.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> branch_files(
      const std::string& name) const;

 private:
  Json* find(int64_t pr, int64_t id);
  [[nodiscard]] ScriptedResponse post_build_status(const std::string& commit, const Json& body);
  [[nodiscard]] bool authorised(const RecordedRequest& request);
  [[nodiscard]] ScriptedResponse lacks_scope(const std::string& required) const;
  // GET and DELETE of /refs/branches/<name>.
  void add_branch_routes();
  // Moves the branch a POST /src names; the refusal when the platform would refuse it.
  [[nodiscard]] std::optional<ScriptedResponse> commit_to_branch(const RecordedRequest& form);
  [[nodiscard]] std::string main_head() const;
  // The entries of the folder `path` at `revision`, as /src lists a folder.
  [[nodiscard]] ScriptedResponse folder_listing(const RecordedRequest& r,
                                                const std::string& revision,
                                                const std::string& path) const;
  [[nodiscard]] std::optional<std::map<std::string, std::string>> files_at(
      const std::string& revision) const;
  std::string account_, secret_;
  std::string poster_ = "bot";
  ScriptedResponse refusal_;
  std::string main_branch_ = "main";
  int64_t next_id_ = 400;
  std::size_t limit_ = 200;
  std::set<std::string> foreign_;
  std::map<int64_t, std::string> diffs_;
  std::map<int64_t, Json> descriptions_;
  std::map<int64_t, std::vector<Json>> comments_;
  std::vector<Json> statuses_, pull_requests_, commits_;
  std::map<std::string, std::string> repo_files_;
  // The "attributes" /src lists for a path of the main branch that is no plain file: "link"
  // or "subrepository".
  std::map<std::string, std::string> repo_attributes_;
  std::set<std::string> commit_hashes_;
  std::map<std::pair<std::string, std::string>, Json> build_statuses_;
  // Branches other than the main one: {"hash", "files"}.
  std::map<std::string, Json> branches_;
  bool account_scope_ = false;
  bool repository_write_ = false;
  bool null_members_ = false;
  // A comment as served: with null for the members it lacks when null_members_ is on.
  [[nodiscard]] Json served(Json comment) const;
};

}  // namespace praxo::testing
