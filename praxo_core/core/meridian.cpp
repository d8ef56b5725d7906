#include "praxo_core/core/meridian.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/unified_diff.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::meridian {

namespace hl = praxo::core::hostlink;
using support::Json;
using switchboard::Log;

namespace {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

using praxo::support::member;

// A member of a record that must be an object, for the listings' shape checks.
const Json& object_of(const Json& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
  return value;
}

const Json& list_of(const Json& value, const char* what) {
  static const Json kEmpty = Json::array();
  if (value.is_null()) return kEmpty;
  if (!value.is_array()) throw std::invalid_argument(std::string(what) + " is not a list");
  return value;
}

// The platform marks resolution on the resolvable notes; a discussion-level flag, where a
// server sends one, wins.
bool discussion_resolved(const Json& discussion) {
  if (support::has_member(discussion, "resolved")) return support::truthy(discussion["resolved"]);
  bool any = false;
  for (const Json& note : list_of(member(discussion, "notes"), "notes")) {
    if (!support::truthy(member(note, "resolvable"))) continue;
    if (!support::truthy(member(note, "resolved"))) return false;
    any = true;
  }
  return any;
}

// GitLab pages the merge request's diff at no more than 30 files on servers before 17.11: a
// larger per_page answered 500 there (https://gitlab.com/gitlab-org/gitlab/-/issues/427168).
constexpr int kDiffPageSize = 30;

enum class LineKind { ADDED, REMOVED, UNCHANGED };

// Walks one file's diff text as GitLab sends it (its hunks, no file header), calling
// visit(kind, old line, new line) for each line inside a hunk's declared ranges, with the two
// files' line numbers where the line sits (a removed line sits before the new file's next line,
// an added one before the old file's next line). Inside the ranges the first character alone
// says what a line is, so content beginning with "++" or "--" is an added or removed line like
// any other. Lines outside every hunk go to outside(line).
template <class Visit, class Outside>
void walk_hunks(std::string_view diff, Visit&& visit, Outside&& outside) {
  int64_t old_no = 0, new_no = 0, old_left = 0, new_left = 0;
  support::LineCursor cursor(diff);
  std::string_view line;
  std::size_t offset = 0;
  while (cursor.next(line, offset)) {
    if (old_left <= 0 && new_left <= 0) {
      if (const auto header = support::parse_hunk_header(line)) {
        old_no = header->old_start;
        new_no = header->new_start;
        old_left = header->old_count;
        new_left = header->new_count;
      } else {
        outside(line);
      }
      continue;
    }
    const char first = line.empty() ? ' ' : line.front();
    if (first == '\\') continue;  // "\ No newline at end of file"
    if (first == '+') {
      visit(LineKind::ADDED, old_no, new_no++);
      --new_left;
    } else if (first == '-') {
      visit(LineKind::REMOVED, old_no++, new_no);
      --old_left;
    } else {
      visit(LineKind::UNCHANGED, old_no++, new_no++);
      --old_left;
      --new_left;
    }
  }
}

// The old-file line GitLab needs beside new-file line `new_line`: none for an added line, the
// paired line for an unchanged one, inside a hunk or between hunks (where the changes above it
// have shifted the numbering).
std::optional<int64_t> old_line_beside(std::string_view diff, int64_t new_line) {
  std::optional<int64_t> paired;
  bool added = false;
  int64_t shift = 0;  // added minus removed lines above `new_line`
  walk_hunks(
      diff,
      [&](LineKind kind, int64_t old_no, int64_t new_no) {
        if (kind == LineKind::ADDED) {
          added = added || new_no == new_line;
          if (new_no < new_line) ++shift;
        } else if (kind == LineKind::REMOVED) {
          if (new_no <= new_line) --shift;
        } else if (new_no == new_line) {
          paired = old_no;
        }
      },
      [](std::string_view) {});
  if (added) return std::nullopt;
  return paired ? paired : std::optional<int64_t>(new_line - shift);
}

Json position_line_code(Json position, const std::string& line_code) {
  if (!line_code.empty()) position["line_code"] = line_code;
  return position;
}

}  // namespace

Meridian::Meridian(std::string token, std::string project_id, std::string base_url,
                   std::string token_type, std::string webhook_secret)
    : token_(std::move(token)),
      project_id_(std::move(project_id)),
      base_url_(strip_trailing_slashes(std::move(base_url))),
      token_type_(std::move(token_type)),
      webhook_secret_(std::move(webhook_secret)) {}

support::Headers Meridian::headers() const {
  if (token_type_ == "pat") return {{"PRIVATE-TOKEN", token_}};
  return {{"Authorization", "Bearer " + token_}};
}

std::string Meridian::api_base() const {
  return base_url_ + "/api/v4/projects/" + hl::path_segment(project_id_);
}

std::string Meridian::mr_path(int64_t pr_id) const {
  return "/merge_requests/" + std::to_string(pr_id);
}

support::HttpResponse Meridian::exchange(const std::string& method, const std::string& url,
                                         const std::optional<Json>& body) const {
  // Whatever this backend writes makes the run's kept listings stale.
  if (method != "GET") account_->comments_changed();
  // Every comment the system writes carries its seal (read back by `unsealed`): a new token is a
  // new account, and the seal is what tells the earlier one's comments.
  std::optional<Json> sent = body;
  if (sent && method != "GET") hl::seal_payload(account_->seal_key.value_or(""), *sent);
  auto req = hl::platform_request(method, url, headers(), sent, hl::GITLAB_REVIEW_TIMEOUT);
  // Every request of this backend says it speaks JSON, a bodiless one too.
  if (!body) req.headers.emplace_back("Content-Type", "application/json");
  return hl::platform_send(req, run_budget());
}

Json Meridian::read_reply(const support::HttpResponse& res, const std::string& url) {
  if (hl::is_success(res.status)) return support::parse_json(res.body);
  const std::string reason = hl::reason_phrase(res.status);
  const std::string code = std::to_string(res.status);
  if (res.status == 401 || res.status == 403) {
    throw std::invalid_argument("GitLab auth error " + code + ": " + reason);
  }
  if (res.status == 404) throw std::runtime_error("GitLab resource not found: " + url);
  if (res.status == 400) {
    throw std::runtime_error("GitLab 400 Bad Request — " + url + "\n  Response: " +
                             support::without_remembered_secrets(support::utf8::repair(res.body)));
  }
  if (res.status >= 500) throw std::runtime_error("GitLab server error " + code + ": " + reason);
  throw hl::status_error(res, url);
}

Json Meridian::request(const std::string& method, const std::string& path,
                       const std::optional<Json>& body) const {
  const std::string url = api_base() + path;
  return unsealed(read_reply(exchange(method, url, body), url));
}

Json Meridian::unsealed(Json answer) const {
  hl::unseal_comments(account_->seal_key.value_or(""), answer);
  return answer;
}

// Inside a hunk a line's first character says what it is; outside every hunk (text without a
// header) a "+++" or "---" line is a file header and counts as neither.
std::pair<int64_t, int64_t> Meridian::count_diff_lines(std::string_view diff_text) {
  int64_t additions = 0;
  int64_t deletions = 0;
  walk_hunks(
      diff_text,
      [&](LineKind kind, int64_t, int64_t) {
        if (kind == LineKind::ADDED) ++additions;
        if (kind == LineKind::REMOVED) ++deletions;
      },
      [&](std::string_view line) {
        if (line.starts_with("+") && !line.starts_with("+++")) {
          ++additions;
        } else if (line.starts_with("-") && !line.starts_with("---")) {
          ++deletions;
        }
      });
  return {additions, deletions};
}

// Every page of a listing, following X-Next-Page up to the listing cap (with a warning);
// throws what the requests throw.
std::vector<Json> Meridian::read_pages(const std::string& path, int per_page,
                                       const char* what) const {
  const std::string listing = api_base() + path;
  return hl::read_listing(
      hl::Paging::GITLAB,
      listing + (path.find('?') == std::string::npos ? "?" : "&") +
          "per_page=" + std::to_string(per_page),
      [this](const std::string& url) {
        hl::Page page{.response = exchange("GET", url, std::nullopt)};
        page.body = unsealed(read_reply(page.response, url));
        return page;
      },
      what,
      [&](std::size_t pages) {
        Log::cli().warning("GitLab listing of %s stopped after %d pages: %s", what,
                           static_cast<int64_t>(pages), listing);
      });
}

// The merge request's diff as GitLab keeps it, one entry per file. GitLab lists the diff only
// up to the instance's diff limits, and its pages carry no sign of a cut; the merge request's
// "changes_count" does: a string that counts the changed files, or ends in "+" ("1000+") once
// the limits cut the diff (gitlab.com/gitlab-org/gitlab/-/issues/36398). Either way, fewer
// files listed than counted is a cut listing: the part is reviewed and the cut is said.
Meridian::DiffListing Meridian::fetch_diff_files(int64_t pr_id) const {
  const Json mr = request("GET", mr_path(pr_id));
  const Json& count = member(object_of(mr, "merge request"), "changes_count");
  DiffListing listing{.files = read_pages(mr_path(pr_id) + "/diffs", kDiffPageSize, "diffs")};
  for (const Json& file : listing.files) object_of(file, "diff entry");
  const auto listed = static_cast<int64_t>(listing.files.size());
  const std::string listed_text =
      "GitLab listed " + std::to_string(listed) + " of the merge request's ";
  if (count.is_string() && count.get_ref<const std::string&>().ends_with("+")) {
    listing.cut = listed_text + count.get<std::string>() +
                  " changed files (its diff limits cut the rest); the others were not reviewed";
  } else if (const auto counted = support::int_of(count); counted && *counted > listed) {
    listing.cut = listed_text + std::to_string(*counted) + " changed files; the other " +
                  std::to_string(*counted - listed) + " were not reviewed";
  }
  return listing;
}

std::shared_ptr<const Meridian::DiffListing> Meridian::diff_files(int64_t pr_id) {
  {
    std::lock_guard lock(diff_mutex_);
    if (auto it = diff_files_.find(pr_id); it != diff_files_.end()) return it->second;
  }
  auto listing = std::make_shared<const DiffListing>(fetch_diff_files(pr_id));
  std::lock_guard lock(diff_mutex_);
  return diff_files_.try_emplace(pr_id, std::move(listing)).first->second;
}

// A failed fetch raises: an empty list would read as a merge request without changes and pass.
std::vector<models::FileChange> Meridian::get_diff(int64_t pr_id) {
  std::shared_ptr<const DiffListing> listing;
  listing_cut.clear();
  try {
    listing = diff_files(pr_id);
  } catch (const std::exception& e) {
    Log::cli().warning("get_diff failed for MR %s: %s", pr_id, e.what());
    throw;
  }
  listing_cut = listing->cut;
  if (!listing_cut.empty()) Log::cli().warning("\u26A0 %s", listing_cut);
  std::vector<models::FileChange> files;
  std::optional<hl::VersionShas> shas;
  bool shas_tried = false;
  std::string missing_commit;  // once one withheld file finds a commit missing, all do
  for (const Json& change : listing->files) {
    models::FileChange file;
    file.diff = member(change, "diff").is_string() ? change["diff"].get<std::string>() : "";
    const Json& path =
        change.contains("new_path") ? change["new_path"] : member(change, "old_path");
    file.file_path = path.is_string() ? path.get<std::string>() : "";
    if (const Json& before = member(change, "old_path");
        before.is_string() && before.get<std::string>() != file.file_path) {
      file.previous_path = before.get<std::string>();
    }
    file.change_type = member(change, "new_file") == Json(true)       ? "added"
                       : member(change, "deleted_file") == Json(true) ? "deleted"
                                                                      : "modified";
    // GitLab leaves out the diff of a file it flags too_large or collapsed; reviewed as it
    // comes, a changed file would pass as an empty change. The job's checkout may still hold it.
    if (file.diff.empty()) {
      const char* withheld = member(change, "too_large") == Json(true)   ? "too_large"
                             : member(change, "collapsed") == Json(true) ? "collapsed"
                                                                         : nullptr;
      if (withheld && withheld_diff) {
        if (!shas_tried) {
          shas_tried = true;
          try {
            shas = get_mr_version_shas(pr_id);
          } catch (const std::exception& e) {
            Log::cli().warning("cannot read the version SHAs of MR %s: %s", pr_id, e.what());
          }
        }
        const Json& old_path = member(change, "old_path");
        if (shas) {
          file.diff =
              withheld_diff(*shas,
                            old_path.is_string() ? old_path.get<std::string>() : file.file_path,
                            file.file_path, missing_commit)
                  .value_or("");
        }
      }
      if (withheld && file.diff.empty()) {
        // A checkout too shallow to hold the change is the user's to fix, not GitLab's doing.
        if (!missing_commit.empty()) {
          Log::cli().warning("\u26A0 %s not reviewed: GitLab sends no diff for it (%s) and %s",
                             file.file_path, withheld, missing_commit);
          file.left_out_reason = missing_commit;
        } else {
          Log::cli().warning("\u26A0 %s not reviewed: GitLab sends no diff for it (%s)",
                             file.file_path, withheld);
          file.left_out_reason =
              std::string("no diff from GitLab (") +
              (withheld == std::string_view("too_large") ? "too large" : "collapsed") + ")";
        }
        files.push_back(std::move(file));
        continue;
      }
    }
    // git writes this line in place of the hunks of a binary file.
    if (std::string_view(file.diff).starts_with("Binary files ")) {
      file.change_type = "binary";
      file.left_out_reason = "binary";
      files.push_back(std::move(file));
      continue;
    }
    std::tie(file.additions, file.deletions) = count_diff_lines(file.diff);
    files.push_back(std::move(file));
  }
  return files;
}

// GitLab places a text position on its own diff: `old_path` must be the file's path before the
// change (a renamed file is refused under its new path), an added line takes `new_line` alone and
// an unchanged line both lines. The path comes from the merge request's diff (read once per
// merge request), the lines from the diff the review read where one is given, else from GitLab's;
// when neither can be had the position goes as it is.
Json Meridian::placed(int64_t pr_id, Json position) {
  if (!position.is_object() || member(position, "position_type") != Json("text") ||
      !member(position, "new_path").is_string()) {
    return position;
  }
  // The lines come from the diff the review read, whichever source gave it: for a file GitLab
  // withholds, its own diff is empty and would pair every line with itself.
  const auto reviewed = reviewed_diffs_.find(position["new_path"].get<std::string>());
  std::optional<std::string> diff;
  if (reviewed != reviewed_diffs_.end()) diff = reviewed->second;
  std::shared_ptr<const DiffListing> files;
  bool unreadable = false;
  {
    std::lock_guard lock(diff_mutex_);
    unreadable = unreadable_diffs_.contains(pr_id);
  }
  if (!unreadable) {
    try {
      files = diff_files(pr_id);
    } catch (const std::exception& e) {
      // One warning per merge request, not one per comment.
      Log::cli().warning("cannot read the diff of MR %s to place a comment: %s", pr_id, e.what());
      std::lock_guard lock(diff_mutex_);
      unreadable_diffs_.insert(pr_id);
    }
  }
  static const std::vector<Json> kNone;
  bool listed = false;
  for (const Json& file : files ? files->files : kNone) {
    if (member(file, "new_path") != position["new_path"]) continue;
    listed = true;
    if (member(file, "old_path").is_string()) position["old_path"] = file["old_path"];
    if (!diff && member(file, "diff").is_string()) diff = file["diff"].get<std::string>();
    break;
  }
  const auto new_line = support::int_of(member(position, "new_line"));
  if (!new_line || !diff || (!listed && reviewed == reviewed_diffs_.end())) return position;
  if (const auto old_line = old_line_beside(*diff, *new_line)) {
    position["old_line"] = *old_line;
  } else {
    position.erase("old_line");
  }
  return position;
}

// Every position of a run names the same version, and a failed read is not "no versions": it
// is named with the listings that could not be read, so the caller can try again or fail.
hl::VersionShas Meridian::get_mr_version_shas(int64_t pr_id) {
  {
    std::lock_guard lock(diff_mutex_);
    if (auto kept = version_shas_.find(pr_id); kept != version_shas_.end()) return kept->second;
  }
  Json listing;
  try {
    listing = request("GET", mr_path(pr_id) + "/versions");
  } catch (const std::exception&) {
    std::lock_guard lock(diff_mutex_);
    failed_listings.push_back("merge_requests/" + std::to_string(pr_id) + "/versions");
    throw;
  }
  auto shas = hl::extract_gitlab_version_shas(listing);
  std::lock_guard lock(diff_mutex_);
  return version_shas_.try_emplace(pr_id, std::move(shas)).first->second;
}

void Meridian::forget_listings(int64_t pr_id) {
  account_->comments_changed();
  std::lock_guard lock(diff_mutex_);
  version_shas_.erase(pr_id);
}

std::optional<std::string> Meridian::post_review_comment(int64_t pr_id,
                                                         const hl::DiffPosition& position,
                                                         const std::string& body,
                                                         int64_t /*replacement_line_count*/) {
  hl::VersionShas shas;
  try {
    shas = get_mr_version_shas(pr_id);
  } catch (const std::exception& e) {
    // Any failure of the lookup means no post: the caller expects none, not an error.
    Log::cli().warning("post_review_comment: failed to get MR version SHAs for MR %s: %s", pr_id,
                       e.what());
    return std::nullopt;
  }
  const int64_t line =
      position.new_line && *position.new_line != 0 ? *position.new_line : position.line_number;
  Json pos = {{"base_sha", shas.base_sha},
              {"start_sha", shas.start_sha},
              {"head_sha", shas.head_sha},
              {"position_type", "text"},
              {"old_path", position.file_path},
              {"new_path", position.file_path},
              {"new_line", line}};
  pos = position_line_code(std::move(pos), position.line_code);
  if (position.old_line && *position.old_line > 0) pos["old_line"] = *position.old_line;
  pos = placed(pr_id, std::move(pos));
  try {
    const Json reply =
        request("POST", mr_path(pr_id) + "/discussions", Json{{"body", body}, {"position", pos}});
    return hl::id_text(member(object_of(reply, "discussion reply"), "id"));
  } catch (const std::exception& e) {
    Log::cli().warning("post_review_comment failed for MR %s file=%s line=%s — %s\n  position=%s",
                       pr_id, position.file_path, line, e.what(), pos);
    return std::nullopt;
  }
}

std::optional<std::string> Meridian::post_review_comment_with_params(
    int64_t pr_id, const Json& api_params, const std::string& body,
    int64_t /*replacement_line_count*/) {
  const Json position = placed(pr_id, api_params);
  try {
    const Json reply = request("POST", mr_path(pr_id) + "/discussions",
                               Json{{"body", body}, {"position", position}});
    auto id = hl::id_text(member(object_of(reply, "discussion reply"), "id"));
    switchboard::log_comment_posted(
        {.platform = "gitlab", .pr_id = pr_id, .comment_id = id, .api_params = position});
    return id;
  } catch (const std::exception& e) {
    Log::cli().warning("post_review_comment_with_params failed for MR %s: %s\n  position=%s", pr_id,
                       e.what(), position);
    return std::nullopt;
  }
}

std::optional<std::string> Meridian::post_summary_comment(int64_t pr_id, const std::string& body) {
  try {
    const Json reply = request("POST", mr_path(pr_id) + "/notes", Json{{"body", body}});
    return hl::id_text(member(object_of(reply, "note reply"), "id"));
  } catch (const std::exception& e) {
    Log::cli().warning("post_summary_comment failed for MR %s: %s", pr_id, e.what());
    return std::nullopt;
  }
}

bool Meridian::update_comment(int64_t pr_id, const std::string& comment_id,
                              const std::string& body) {
  try {
    (void)request("PUT", mr_path(pr_id) + "/notes/" + hl::path_segment(comment_id),
                  Json{{"body", body}});
    return true;
  } catch (const std::exception& e) {
    Log::cli().warning("update_comment failed for MR %s note %s: %s", pr_id, comment_id, e.what());
    return false;
  }
}

// Reads every page (X-Next-Page), so earlier findings are never missed and posted twice.
std::string Meridian::own_account() {
  const auto account = account_->decide([this] {
    return hl::gitlab_account_lookup([this] {
      const std::string url = base_url_ + "/api/v4/user";
      return read_reply(exchange("GET", url, std::nullopt), url);
    });
  });
  if (account) return *account;
  // Not learnt is not "no account": the next call asks again, and the caller hears of it.
  Log::cli().warning("Could not learn the account this token posts as: %s",
                     account_->last_problem());
  failed_listings.push_back("user");
  return "";
}

void Meridian::share_account(std::shared_ptr<hl::AccountSession> session) {
  if (session) account_ = std::move(session);
}

std::vector<Json> Meridian::get_existing_comments(int64_t pr_id) {
  // Kept in the shape every reader of the run takes it in (hostlink::gitlab_discussions_of).
  const std::string name = hl::gitlab_discussions_listing(pr_id);
  if (auto kept = account_->kept_listing(name)) return std::move(*kept);
  try {
    std::vector<Json> notes;
    for (const Json& discussion :
         read_pages(mr_path(pr_id) + "/discussions", hl::LISTING_PAGE_SIZE, "discussions")) {
      object_of(discussion, "discussion");
      const bool resolved = discussion_resolved(discussion);
      const std::string id = hl::id_text(member(discussion, "id")).value_or("");
      for (const Json& note : list_of(member(discussion, "notes"), "notes")) {
        Json copy = object_of(note, "note");
        copy["_discussion_resolved"] = resolved;
        copy["_discussion_id"] = id;
        notes.push_back(std::move(copy));
      }
    }
    account_->keep_listing(name, notes);
    return notes;
  } catch (const std::exception& e) {
    Log::cli().warning("get_existing_comments failed for MR %s: %s", pr_id, e.what());
    failed_listings.push_back("merge_requests/" + std::to_string(pr_id) + "/discussions");
    return {};
  }
}

support::Read<std::vector<Json>> Meridian::get_thread_replies(int64_t pr_id,
                                                              const std::string& comment_id) {
  try {
    const Json discussion =
        request("GET", mr_path(pr_id) + "/discussions/" + hl::path_segment(comment_id));
    const Json& notes = list_of(member(object_of(discussion, "discussion"), "notes"), "notes");
    std::vector<Json> replies;
    for (std::size_t i = 1; i < notes.size(); ++i) {
      const Json& note = object_of(notes[i], "note");
      replies.push_back(Json{
          {"id", hl::id_text(member(note, "id")).value_or("")},
          {"body", support::has_member(note, "body") ? note["body"] : Json("")},
          {"created_at", support::has_member(note, "created_at") ? note["created_at"] : Json("")},
          {"author", member(note, "author")}});
      if (member(note, hl::SEALED_MEMBER) == Json(true)) replies.back()[hl::SEALED_MEMBER] = true;
    }
    return support::Read<std::vector<Json>>::of(std::move(replies));
  } catch (const std::exception& e) {
    Log::cli().warning("get_thread_replies failed for MR %s discussion %s: %s", pr_id, comment_id,
                       e.what());
    return support::Read<std::vector<Json>>::failed(e.what());
  }
}

std::optional<std::string> Meridian::reply_to_comment(int64_t pr_id, const std::string& comment_id,
                                                      const std::string& body) {
  try {
    const Json reply =
        request("POST", mr_path(pr_id) + "/discussions/" + hl::path_segment(comment_id) + "/notes",
                Json{{"body", body}});
    return hl::id_text(member(object_of(reply, "note reply"), "id")).value_or("");
  } catch (const std::exception& e) {
    Log::cli().warning("reply_to_comment failed for MR %s discussion %s: %s", pr_id, comment_id,
                       e.what());
    return std::nullopt;
  }
}

bool Meridian::resolve_inline_comment(int64_t pr_id, const std::string& comment_id,
                                      const std::string& reply_body) {
  if (!reply_body.empty()) {
    try {
      (void)request("POST",
                    mr_path(pr_id) + "/discussions/" + hl::path_segment(comment_id) + "/notes",
                    Json{{"body", reply_body}});
    } catch (const std::exception& e) {
      Log::cli().warning("resolve_inline_comment: reply failed for MR %d discussion %s: %s", pr_id,
                         comment_id, e.what());
      return false;
    }
  }
  try {
    (void)request("PUT", mr_path(pr_id) + "/discussions/" + hl::path_segment(comment_id),
                  Json{{"resolved", true}});
  } catch (const std::exception& e) {
    Log::cli().warning("resolve_inline_comment failed for MR %d discussion %s: %s", pr_id,
                       comment_id, e.what());
    return false;
  }
  Log::cli().info("Resolved discussion %s on MR %d", comment_id, pr_id);
  return true;
}

hl::DiffPosition Meridian::resolve_position(const std::string& file_path, int64_t line_number,
                                            const std::string& /*diff*/) {
  hl::DiffPosition position{.file_path = file_path, .line_number = line_number};
  position.line_code = hl::translate_gitlab_line_code("", "", file_path, line_number);
  position.new_line = line_number;
  return position;
}

bool Meridian::set_review_status(int64_t pr_id, const std::string& status) {
  if (status != "approved" && status != "unapproved") {
    Log::cli().warning("set_review_status: unknown status %r — skipping", status);
    return false;
  }
  try {
    (void)request("POST", mr_path(pr_id) + (status == "approved" ? "/approve" : "/unapprove"));
    return true;
  } catch (const std::exception& e) {
    Log::cli().warning("set_review_status(%r) failed for MR %s: %s", status, pr_id, e.what());
    return false;
  }
}

int64_t suggestion_anchor(const fixsmith::CodeFix& code_fix, int64_t line) {
  if (code_fix.start_line < 1 || code_fix.end_line < code_fix.start_line) return line;
  if (line >= code_fix.start_line && line <= code_fix.end_line) return line;
  return code_fix.start_line;
}

std::string suggestion_body(const fixsmith::CodeFix& code_fix, int64_t line) {
  int64_t above = 0;
  int64_t below = 0;
  if (code_fix.start_line >= 1 && code_fix.end_line >= code_fix.start_line) {
    const int64_t anchor = suggestion_anchor(code_fix, line);
    above = anchor - code_fix.start_line;
    below = code_fix.end_line - anchor;
  } else if (!code_fix.original_lines.empty()) {
    // Without a range the replaced lines start at the commented line.
    below = static_cast<int64_t>(code_fix.original_lines.size()) - 1;
  }
  // The model's text and code: a fence no fixed line can close, prose that mentions no one.
  const std::string fence = praxo::support::markdown::fence_for(code_fix.fixed_lines);
  return praxo::support::markdown::safe_text(code_fix.explanation) + "\n\n" + fence +
         "suggestion:-" + std::to_string(above) + "+" + std::to_string(below) + "\n" +
         hl::join_lines(code_fix.fixed_lines) + "\n" + fence +
         "\n\n*🤖 Ruvel suggestion (confidence: " + hl::whole_percent(code_fix.confidence) +
         "%)*\n";
}

bool Meridian::post_apply_suggestion(int64_t pr_id, const hl::DiffPosition& position,
                                     const fixsmith::CodeFix& code_fix) {
  const int64_t anchor = suggestion_anchor(code_fix, position.line_number);
  const std::string body = suggestion_body(code_fix, position.line_number) + "\n" +
                           fixsmith::suggestion_marker(position.file_path, code_fix) + "\n";
  // A moved anchor needs the line code of its own line.
  const std::string line_code =
      anchor == position.line_number || position.line_code.empty()
          ? position.line_code
          : hl::translate_gitlab_line_code("", "", position.file_path, anchor);
  try {
    const hl::VersionShas shas = get_mr_version_shas(pr_id);
    Json pos = {{"base_sha", shas.base_sha},      {"head_sha", shas.head_sha},
                {"start_sha", shas.start_sha},    {"position_type", "text"},
                {"new_path", position.file_path}, {"new_line", anchor},
                {"old_path", position.file_path}};
    pos = placed(pr_id, position_line_code(std::move(pos), line_code));
    (void)request("POST", mr_path(pr_id) + "/discussions", Json{{"body", body}, {"position", pos}});
    return true;
  } catch (const std::exception& e) {
    Log::cli().warning("post_apply_suggestion failed for MR %s: %s", pr_id, e.what());
    return false;
  }
}

bool Meridian::verify_webhook_token(std::string_view token_header,
                                    std::string_view expected_token) {
  if (expected_token.empty()) return false;
  return support::constant_time_equals(token_header, expected_token);
}

bool Meridian::verify_webhook_signature(std::string_view /*payload*/, std::string_view signature) {
  return verify_webhook_token(signature, webhook_secret_);
}

std::optional<Json> Meridian::parse_webhook_event(const support::Headers& headers,
                                                  const Json& payload) {
  if (hl::find_header(headers, "X-Gitlab-Event") != "Merge Request Hook") return std::nullopt;
  const Json& attributes = member(payload, "object_attributes");
  if (!support::truthy(attributes)) return std::nullopt;
  object_of(attributes, "webhook object_attributes");
  const Json& action_value = member(attributes, "action");
  const std::string action = action_value.is_string() ? action_value.get<std::string>() : "";
  if (action != "open" && action != "update" && action != "reopen") return std::nullopt;
  const Json& project = member(payload, "project");
  if (!project.is_null()) object_of(project, "webhook project");
  Json event = Json::object();
  event["event_type"] = "merge_request";
  event["pr_id"] = member(attributes, "iid");
  event["project_id"] = member(project, "id");
  event["action"] = action;
  return event;
}

}  // namespace praxo::core::meridian
