/*
 * Talks to GitLab's REST API to post, answer, list and resolve merge request discussions, to read
 * templates, files and folders, and to propose a lessons file through a branch and a merge
 * request. Most JSON calls run through send, which seals what is written and unseals what is read
 * with the key of the shared account session. Requests where a failure status is an expected
 * answer go out directly instead and test the status themselves. Notes are flattened into records
 * that carry their discussion's id, and later replies and resolutions need that id. share_account
 * replaces the whole session, and the seal key with it.
 */
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/http.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::comments::wharf {

namespace hl = praxo::core::hostlink;
using core::switchboard::Log;

namespace {

using praxo::support::member;

}  // namespace

// base_url_ is the root of the server; the API path is added here, after trimming, so no double
// slash appears. The headers read the member token, so token has to be declared before them in the
// class.
Meridian::Meridian(std::string token_, const std::string& base_url_)
    : token(std::move(token_)),
      base_url(support::trim_slash(base_url_) + "/api/v4"),
      headers({{"PRIVATE-TOKEN", token}}) {}

Json Meridian::send(const std::string& method, const std::string& url,
                    const std::optional<Json>& body, support::HttpResponse* raw) const {
  // What this client writes makes the listings the run's other clients keep stale.
  if (method != "GET") account_->comments_changed();
  // Every comment the system writes carries its seal, and every answer is read by it: a new
  // token is a new account, and the seal is what tells the earlier one's comments.
  const std::string key = account_->seal_key.value_or("");
  std::optional<Json> sent = body;
  // The caller's body stays unsealed because the seal goes into the copy.
  if (sent && method != "GET") hl::seal_payload(key, *sent);
  support::HttpResponse res =
      hl::platform_send(hl::platform_request(method, url, headers, sent), run_budget());
  Json parsed = hl::json_reply(res, url);
  // Unsealing works on the parsed answer, so callers of send see comments already read by their
  // seal. The response handed out through raw is not changed by it.
  hl::unseal_comments(key, parsed);
  // The move comes last because the parsing above still needs the response.
  if (raw) *raw = std::move(res);
  return parsed;
}

// GitLab puts its paging details in response headers, so the response travels with the body. No
// unsealing is needed here, as send has done it.
hl::Page Meridian::get_page(const std::string& url) const {
  hl::Page page;
  page.body = send("GET", url, std::nullopt, &page.response);
  return page;
}

// A project in a subgroup ("group/sub/project") is one escaped path segment.
std::string Meridian::mr_root(const std::string& owner, const std::string& name, int64_t pr) const {
  // Owner and name are joined before escaping, so their slashes are escaped too and the project
  // stays a single path segment. The number is the one merge requests have within their project.
  return base_url + "/projects/" + hl::path_segment(owner + "/" + name) + "/merge_requests/" +
         std::to_string(pr);
}

// Takes two requests: one for the merge request's versions and one to open the discussion. The
// commit parameter is unused, because GitLab ties a position to three commits (base, head and
// start) and those come from the versions answer.
std::pair<std::string, std::optional<Json>> Meridian::post_comment(
    const std::string& repo_owner, const std::string& repo_name, int64_t pr_number,
    const std::string& file_path, int64_t line_number, const std::string& body,
    const std::string&) {
  const std::string root = mr_root(repo_owner, repo_name, pr_number);
  const auto shas = hl::extract_gitlab_version_shas(send("GET", root + "/versions", std::nullopt));
  const Json reply = send("POST", root + "/discussions",
                          Json{{"body", body},
                               {"position",
                                {{"base_sha", shas.base_sha},
                                 {"head_sha", shas.head_sha},
                                 {"start_sha", shas.start_sha},
                                 {"position_type", "text"},
                                 {"new_path", file_path},
                                 // GitLab refuses a text position without the path before the
                                 // change; this adapter knows no rename, so it is the same path.
                                 {"old_path", file_path},
                                 {"new_line", line_number}}}});
  // GitLab answers with the new discussion, and the comment itself is its first note. An answer
  // with no note, or with a note lacking an id, throws below.
  const Json& notes = member(reply, "notes");
  const auto note_id =
      notes.is_array() && !notes.empty() ? hl::id_text(member(notes[0], "id")) : std::nullopt;
  if (!note_id) throw std::invalid_argument("discussion answer without a note id");
  // The first value is the note's id, the second the discussion's. Keep the second: post_reply
  // cannot work without it, and resolve_comment needs a full listing to find it again.
  return {*note_id, member(reply, "id")};
}

// Sends the request itself instead of using send, so a refusal by status becomes false and not an
// exception. Only status 200 counts as resolved.
bool Meridian::resolve_discussion(const std::string& repo_owner, const std::string& repo_name,
                                  int64_t pr_number, const std::string& discussion_id) {
  const auto req = hl::platform_request(
      "PUT",
      mr_root(repo_owner, repo_name, pr_number) + "/discussions/" + hl::path_segment(discussion_id),
      headers, Json{{"resolved", true}});
  // send would have done this; as it is bypassed here, the kept listings have to be marked stale
  // by hand.
  account_->comments_changed();
  return hl::platform_send(req, run_budget()).status == 200;
}

bool Meridian::resolve_comment(const std::string& repo_owner, const std::string& repo_name,
                               int64_t pr_number, const std::string& comment_id,
                               const std::optional<std::string>& thread_id) {
  // A known discussion id saves reading all discussions, which may take many pages.
  if (thread_id && !thread_id->empty()) {
    return resolve_discussion(repo_owner, repo_name, pr_number, *thread_id);
  }
  // Without a thread id the discussion is found from the note.
  for (const Json& record : get_all_pr_comments(repo_owner, repo_name, pr_number)) {
    // The records hold replies as well as first notes, so the id of any listed note leads to its
    // discussion.
    if (hl::id_text(record["id"]) == comment_id) {
      return resolve_discussion(repo_owner, repo_name, pr_number,
                                hl::id_text(record["thread_id"]).value_or(""));
    }
  }
  return false;
}

// The reply is added to the discussion, so thread_id decides where it goes and comment_id appears
// only in the log line.
std::string Meridian::post_reply(const std::string& repo_owner, const std::string& repo_name,
                                 int64_t pr_number, const std::string& comment_id,
                                 const std::optional<std::string>& thread_id,
                                 const std::string& body) {
  // A missing thread id is logged and gives an empty string, whereas a reply answer without an id
  // throws. Callers therefore have to treat an empty result as nothing posted.
  if (!thread_id || thread_id->empty()) {
    Log::cli().error("post_reply: thread_id is None for comment %s — skipping", comment_id);
    return "";
  }
  const Json reply = send("POST",
                          mr_root(repo_owner, repo_name, pr_number) + "/discussions/" +
                              hl::path_segment(*thread_id) + "/notes",
                          Json{{"body", body}});
  const auto id = hl::id_text(member(reply, "id"));
  if (!id || id->empty()) throw std::invalid_argument("reply answer without id");
  return *id;
}

// Returns an empty string when the account is unknown. ensure_lessons_pr relies on that and then
// recognises no merge request as its own.
std::string Meridian::own_account() {
  const auto account = account_->decide([this] {
    return hl::gitlab_account_lookup(
        [this] { return send("GET", base_url + "/user", std::nullopt); });
  });
  if (!account) {
    Log::cli().warning("Could not learn the account this token posts as: %s",
                       account_->last_problem());
  }
  return account.value_or("");
}

// A null session is ignored, so account_ keeps pointing to the one in use; the other methods
// dereference it without a test.
void Meridian::share_account(std::shared_ptr<hl::AccountSession> session) {
  if (session) account_ = std::move(session);
}

std::vector<Json> Meridian::fetch_discussions(const std::string& repo_owner,
                                              const std::string& repo_name,
                                              int64_t pr_number) const {
  // The run's listing when another client of the run read it whole: the same notes.
  if (auto kept = account_->kept_listing(hl::gitlab_discussions_listing(pr_number))) {
    // The kept notes are turned back into discussions, so get_all_pr_comments reads the same shape
    // from either source.
    return hl::gitlab_discussions_of(*kept);
  }
  return hl::read_listing(
      // GitLab's default page holds 20 and the listing cap counts pages: at 20 a page a long
      // merge request's later discussions would never be read.
      hl::Paging::GITLAB,
      mr_root(repo_owner, repo_name, pr_number) +
          "/discussions?per_page=" + std::to_string(hl::LISTING_PAGE_SIZE),
      [this](const std::string& url) { return get_page(url); }, "discussion listing",
      [](std::size_t pages) {
        // A cut listing is logged here and raises nothing, so a caller may see part of the
        // discussions of a very long merge request.
        Log::cli().warning("fetch_discussions: stopped after %d pages",
                           static_cast<int64_t>(pages));
      });
}

// Flattens discussions into one record per note that a person or program wrote. The order of notes
// within a discussion matters, because the first one kept becomes the parent of the rest.
std::vector<Json> Meridian::get_all_pr_comments(const std::string& repo_owner,
                                                const std::string& repo_name, int64_t pr_number) {
  std::vector<Json> records;
  for (const Json& d : fetch_discussions(repo_owner, repo_name, pr_number)) {
    // Declared inside the loop so that it starts empty for each discussion; otherwise notes would
    // be tied to a parent from another thread.
    std::optional<Json> first;
    const Json& notes = member(d, "notes");
    for (const Json& note : notes.is_array() ? notes : Json::array()) {
      // GitLab's own activity notes are passed over before anything else is read, so one that
      // stands first cannot become the parent.
      if (member(note, "system") == Json(true)) continue;
      const Json& pos = member(note, "position");
      if (!support::has_member(note, "id")) throw std::invalid_argument("note without id");
      // The parent is taken before first is set, which leaves the opening note without one: notes
      // 11, 12 and 13 give parents null, 11 and 11.
      const Json parent = first ? Json{{"id", *first}} : Json(nullptr);
      if (!first) first = note["id"];
      const Json& new_line = member(pos, "new_line");
      records.push_back(
          Json{{"id", note["id"]},
               {"thread_id", member(d, "id")},
               {"content", {{"raw", support::has_member(note, "body") ? note["body"] : Json("")}}},
               {"parent", parent},
               {"inline",
                {{"path", member(pos, "new_path").is_string() ? pos["new_path"] : Json("")},
                 {"to", support::has_member(pos, "new_line") ? new_line : Json(0)}}},
               {"author", member(note, "author")},
               // The discussion's resolved state, as its resolvable notes show it, and who
               // resolved it.
               {"resolution", member(note, "resolved") == Json(true)
                                  ? Json{{"type", "discussion_resolution"}}
                                  : Json(nullptr)},
               {"resolved_by", member(note, "resolved_by")}});
      // The record is built afresh, so the seal mark has to be carried over by hand or it would be
      // lost. It is added only when true; other records lack the member altogether.
      if (member(note, hl::SEALED_MEMBER) == Json(true)) records.back()[hl::SEALED_MEMBER] = true;
    }
  }
  return records;
}

// Finds the notes whose parent is the given one. Parents are always the first note of a
// discussion, so asking with the id of a reply gives an empty list.
std::vector<Json> Meridian::get_comment_replies(const std::string& repo_owner,
                                                const std::string& repo_name, int64_t pr_number,
                                                const std::string& comment_id) {
  const std::vector<Json> all = get_all_pr_comments(repo_owner, repo_name, pr_number);
  const auto target = support::int_of(Json(comment_id));
  // Leaving early matters for the comparison below: records without a parent give an empty
  // optional, and an empty target would match them all.
  if (!target || comment_id.empty()) {
    Log::cli().warning("get_comment_replies: non-integer comment_id %r — returning []", comment_id);
    return {};
  }
  std::vector<Json> replies;
  for (const Json& record : all) {
    // Both sides are compared as integers, so an id held as a number matches the text the caller
    // passed.
    if (support::int_of(member(record["parent"], "id")) == target) replies.push_back(record);
  }
  return replies;
}

// Works in a fixed order: find the default branch, see whether the file is already there, commit,
// then look for an open merge request and create one if none fits. The commit comes first so that
// a merge request that is already open shows the new content and a new one has something to
// propose.
std::string Meridian::ensure_lessons_pr(const std::string& repo_owner, const std::string& repo_name,
                                        int64_t, const std::string& branch,
                                        const std::string& praxo_yml_content,
                                        const std::string& commit_message,
                                        const std::string& pr_title,
                                        const std::string& pr_description) {
  const std::string project =
      base_url + "/projects/" + hl::path_segment(repo_owner + "/" + repo_name);
  // The proposal starts from, and goes back into, the branch the project names as its default.
  const Json project_record = send("GET", project, std::nullopt);
  // This refers into project_record, which therefore has to outlive it; the name is copied into
  // target below for the later steps.
  const Json& default_branch = member(project_record, "default_branch");
  if (!default_branch.is_string() || default_branch.get_ref<const std::string&>().empty()) {
    throw std::runtime_error("GitLab names no default branch for " + repo_owner + "/" + repo_name);
  }
  const std::string target = default_branch.get<std::string>();
  // The branch is rewritten as one commit on the default branch's head (force), whatever it
  // held: commits someone else pushed to a branch of this name never ride along in the proposal.
  const std::string file_url = project + "/repository/files/" + hl::path_segment(".praxo.yml");
  const std::string on_target = file_url + "?ref=" + support::url_encode(target);
  // GitLab wants "create" for a new file and "update" for an existing one. The check is made on
  // the default branch because the commit starts from there, not from what the proposal branch
  // held.
  const auto file =
      hl::platform_send(hl::platform_request("GET", on_target, headers), run_budget());
  // A 404 is a normal answer here and selects "create". Any other failure stops the call before
  // something has been written.
  if (file.status != 404) hl::require_success(file, on_target);
  (void)send("POST", project + "/repository/commits",
             Json{{"branch", branch},
                  {"start_branch", target},
                  {"force", true},
                  {"commit_message", commit_message},
                  {"actions", Json::array({{{"action", file.status == 404 ? "create" : "update"},
                                            {"file_path", ".praxo.yml"},
                                            {"content", praxo_yml_content}}})}});
  // Closed and merged requests are left out of the search, so they do not prevent a new proposal
  // from being opened.
  const std::vector<Json> open = hl::read_listing(
      hl::Paging::GITLAB,
      project + "/merge_requests?source_branch=" + support::url_encode(branch) +
          "&state=opened&per_page=100",
      [this](const std::string& url) { return get_page(url); }, "lessons merge request search",
      [](std::size_t pages) {
        Log::cli().warning("lessons merge request search: stopped after %d pages",
                           static_cast<int64_t>(pages));
      });
  // Used for found and for newly created merge requests alike, so the returned address is always a
  // string that GitLab itself supplied.
  auto web_url = [](const Json& mr) {
    const Json& url = member(mr, "web_url");
    if (!url.is_string()) throw std::out_of_range("merge request without web_url");
    return url.get<std::string>();
  };
  // The listing holds merge requests from forks too, whose branch may bear the lessons name:
  // only one from this project, opened by the system's account, into the default branch is the
  // system's proposal.
  const Json& project_id = member(project_record, "id");
  // If the account or the project id is unknown, no entry can match and a new merge request is
  // asked for instead of adopting someone else's.
  const std::string account = own_account();
  for (const Json& mr : open) {
    const Json& author = member(member(mr, "author"), "username");
    if (!project_id.is_null() && member(mr, "source_project_id") == project_id &&
        member(mr, "target_branch") == Json(target) && !account.empty() &&
        author == Json(account)) {
      return web_url(mr);
    }
  }
  const Json created = send("POST", project + "/merge_requests",
                            Json{{"source_branch", branch},
                                 {"target_branch", target},
                                 {"title", pr_title},
                                 {"description", pr_description}});
  return web_url(created);
}

// An empty branch name is how branch_file is told to use the default branch.
std::optional<std::string> Meridian::default_branch_file(const std::string& repo_owner,
                                                         const std::string& repo_name,
                                                         const std::string& path) {
  return branch_file(repo_owner, repo_name, "", path);
}

// Returns nullopt only when the file request answers 404. A project that cannot be read, or one
// that names no default branch, throws instead.
std::optional<std::string> Meridian::branch_file(const std::string& repo_owner,
                                                 const std::string& repo_name,
                                                 const std::string& branch,
                                                 const std::string& path) {
  const std::string project =
      base_url + "/projects/" + hl::path_segment(repo_owner + "/" + repo_name);
  std::string ref = branch;
  if (ref.empty()) {
    // The value is copied on purpose: the answer of send is a temporary that ends with this
    // statement, and a reference into it would dangle.
    const Json named = member(send("GET", project, std::nullopt), "default_branch");
    if (!named.is_string() || named.get_ref<const std::string&>().empty()) {
      throw std::runtime_error("GitLab names no default branch for " + repo_owner + "/" +
                               repo_name);
    }
    ref = named.get<std::string>();
  }
  const std::string url =
      project + "/repository/files/" + hl::path_segment(path) + "?ref=" + support::url_encode(ref);
  // Sent directly so that 404 can be tested as a status before the answer is parsed as a file.
  const auto res = hl::platform_send(hl::platform_request("GET", url, headers), run_budget());
  if (res.status == 404) return std::nullopt;
  // The file API answers with the content in base64 (the only encoding it offers).
  const Json file = hl::json_reply(res, url);
  const Json& content = member(file, "content");
  if (member(file, "encoding") != Json("base64") || !content.is_string()) {
    throw std::invalid_argument("GitLab file answer without base64 content: " + path);
  }
  // The decoded bytes are returned as they are, with no test for UTF-8, so a caller that needs
  // text has to check that itself.
  auto text = support::base64_decode(content.get<std::string>());
  if (!text) throw std::invalid_argument("GitLab file content is not base64: " + path);
  return text;
}

// The repository tree API lists a folder's entries, 100 at most a page, with the next page in
// X-Next-Page; since GitLab 17.7 a path the branch lacks is 404 rather than an empty list
// (gitlab.com/gitlab-org/gitlab/-/issues/514756). A link is a "blob" of mode 120000, a
// submodule a "commit" (docs.gitlab.com/api/repositories/#list-repository-tree).
std::optional<std::vector<FolderEntry>> Meridian::branch_folder(const std::string& repo_owner,
                                                                const std::string& repo_name,
                                                                const std::string& branch,
                                                                const std::string& path) {
  const std::string project =
      base_url + "/projects/" + hl::path_segment(repo_owner + "/" + repo_name);
  std::string url =
      project + "/repository/tree?path=" + support::url_encode(path) + "&per_page=100";
  // Without a ref GitLab lists the default branch, so no project lookup is needed here, unlike in
  // branch_file.
  if (!branch.empty()) url += "&ref=" + support::url_encode(branch);
  std::vector<Json> items;
  // The callback only notes that the listing was cut. The call throws once reading has ended,
  // because a shortened folder would make existing files look absent.
  bool capped = false;
  try {
    items = hl::read_listing(
        hl::Paging::GITLAB, url, [this](const std::string& page) { return get_page(page); },
        "repository tree", [&capped](std::size_t) { capped = true; });
  } catch (const hl::HttpError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
  if (capped) throw std::invalid_argument("the folder " + path + " lists too many entries");
  std::vector<FolderEntry> entries;
  for (const Json& item : items) {
    const Json& name = member(item, "name");
    const Json& type = member(item, "type");
    const Json& at = member(item, "path");
    // All three members are required, and one faulty entry fails the whole folder instead of
    // quietly leaving a gap in it.
    if (!name.is_string() || !type.is_string() || !at.is_string()) {
      throw std::invalid_argument("GitLab tree entry without its name, type or path: " + path);
    }
    const std::string& t = type.get_ref<const std::string&>();
    // The cases are tried in order, so the link test has to stand before the plain "blob" one; a
    // blob of mode 120000 would otherwise be reported as a file.
    const std::string kind = t == "tree"                                             ? "folder"
                             : t == "commit"                                         ? "submodule"
                             : t == "blob" && member(item, "mode") == Json("120000") ? "link"
                             : t == "blob"                                           ? "file"
                                                                                     : "other";
    entries.push_back({name.get<std::string>(), at.get<std::string>(), kind});
  }
  return entries;
}

std::vector<core::models::FileChange> Meridian::get_diff(int64_t) { throw NotImplementedError(""); }
bool Meridian::set_pr_status(const std::string&, const std::string&, const std::string&) {
  throw NotImplementedError("");
}
bool Meridian::verify_webhook_signature(std::string_view, std::string_view) {
  throw NotImplementedError("");
}
std::optional<std::string> Meridian::post_summary_comment(int64_t, const std::string&) {
  throw NotImplementedError("");
}
bool Meridian::update_comment(int64_t, const std::string&, const std::string&) {
  throw NotImplementedError("");
}
std::vector<Json> Meridian::get_existing_comments(int64_t) { throw NotImplementedError(""); }
std::optional<Json> Meridian::parse_webhook_event(const support::Headers&, const Json&) {
  throw NotImplementedError("");
}

namespace {

// A null "content" means that there is no template, while another type that is not text throws.
// Both ways of finding a template in get_pr_template end here.
std::optional<std::string> template_content(const Json& answer) {
  const Json& content = member(answer, "content");
  if (content.is_null()) return std::nullopt;
  if (!content.is_string()) throw std::invalid_argument("merge request template without text");
  return content.get<std::string>();
}

}  // namespace

// Asks for the template named "Default" first and falls back to the first one in the project's
// list. This costs one request at best and three at worst.
std::optional<std::string> Meridian::get_pr_template(const std::string& repo_owner,
                                                     const std::string& repo_name) {
  const std::string root = base_url + "/projects/" +
                           hl::path_segment(repo_owner + "/" + repo_name) +
                           "/templates/merge_requests";
  // Gives back the response whatever its status, so that a failure can lead on to the next attempt
  // instead of throwing.
  const auto fetch = [this](const std::string& url) {
    return hl::platform_send(hl::platform_request("GET", url, headers), run_budget());
  };
  const auto failed = [](const support::HttpResponse& res) { return !hl::is_success(res.status); };
  auto res = fetch(root + "/Default");
  if (!failed(res)) return template_content(support::parse_json(res.body));
  // Any failure status leads here, not just 404. If the list cannot be had either, the result is
  // nullopt, the same as for a project without templates.
  res = fetch(root);
  if (failed(res)) return std::nullopt;
  const Json listing = support::parse_json(res.body);
  if (!listing.is_array())
    throw std::invalid_argument("merge request template listing is not a list");
  if (listing.empty()) return std::nullopt;
  // The list holds names and not texts, so the first name needs one more request to get its
  // content.
  const Json& name = member(listing[0], "name");
  if (!name.is_string()) throw std::invalid_argument("merge request template without a name");
  // The name comes from the server: one escaped segment, so it cannot reach another path.
  res = fetch(root + "/" + hl::path_segment(name.get_ref<const std::string&>()));
  if (failed(res)) return std::nullopt;
  return template_content(support::parse_json(res.body));
}

}  // namespace praxo::comments::wharf
