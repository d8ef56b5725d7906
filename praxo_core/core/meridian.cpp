#include "praxo_core/core/meridian.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::meridian {

namespace hl = praxo::core::hostlink;
using support::Json;
using switchboard::Log;

namespace {

constexpr std::chrono::milliseconds kTimeout{30'000};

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
  if (discussion.contains("resolved")) return support::truthy(discussion["resolved"]);
  bool any = false;
  for (const Json& note : list_of(member(discussion, "notes"), "notes")) {
    if (!support::truthy(member(note, "resolvable"))) continue;
    if (!support::truthy(member(note, "resolved"))) return false;
    any = true;
  }
  return any;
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
  support::HttpRequest req{.method = method, .url = url, .headers = headers()};
  req.headers.emplace_back("Content-Type", "application/json");
  if (body) req.body = support::dumps(*body);
  req.connect_timeout = kTimeout;
  req.total_timeout = kTimeout;
  return support::http_send(req);  // redirects are not followed: the token stays on this origin
}

Json Meridian::read_reply(const support::HttpResponse& res, const std::string& url) {
  if (res.status >= 200 && res.status < 300) return support::parse_json(res.body);
  const std::string reason = hl::reason_phrase(res.status);
  const std::string code = std::to_string(res.status);
  if (res.status == 401 || res.status == 403) {
    throw std::invalid_argument("GitLab auth error " + code + ": " + reason);
  }
  if (res.status == 404) throw std::runtime_error("GitLab resource not found: " + url);
  if (res.status == 400) {
    throw std::runtime_error("GitLab 400 Bad Request — " + url +
                             "\n  Response: " + support::utf8::repair(res.body));
  }
  if (res.status >= 500) throw std::runtime_error("GitLab server error " + code + ": " + reason);
  throw hl::HttpError(res.status, reason, url, res.body);
}

Json Meridian::request(const std::string& method, const std::string& path,
                       const std::optional<Json>& body) const {
  const std::string url = api_base() + path;
  return read_reply(exchange(method, url, body), url);
}

std::pair<int64_t, int64_t> Meridian::count_diff_lines(std::string_view diff_text) {
  int64_t additions = 0;
  int64_t deletions = 0;
  std::size_t start = 0;
  while (start <= diff_text.size()) {
    std::size_t end = diff_text.find('\n', start);
    if (end == std::string_view::npos) end = diff_text.size();
    const std::string_view line = diff_text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("+") && !line.starts_with("+++")) {
      ++additions;
    } else if (line.starts_with("-") && !line.starts_with("---")) {
      ++deletions;
    }
  }
  return {additions, deletions};
}

// A failed fetch raises: an empty list would read as a merge request without changes and pass.
std::vector<models::FileChange> Meridian::get_diff(int64_t pr_id) {
  Json reply;
  try {
    reply = request("GET", mr_path(pr_id) + "/changes");
  } catch (const std::exception& e) {
    Log::cli().warning("get_diff failed for MR %s: %s", pr_id, e.what());
    throw;
  }
  std::vector<models::FileChange> files;
  for (const Json& change :
       list_of(member(object_of(reply, "changes reply"), "changes"), "changes")) {
    object_of(change, "change");
    models::FileChange file;
    file.diff = member(change, "diff").is_string() ? change["diff"].get<std::string>() : "";
    std::tie(file.additions, file.deletions) = count_diff_lines(file.diff);
    file.change_type = member(change, "new_file") == Json(true)       ? "added"
                       : member(change, "deleted_file") == Json(true) ? "deleted"
                                                                      : "modified";
    const Json& path =
        change.contains("new_path") ? change["new_path"] : member(change, "old_path");
    file.file_path = path.is_string() ? path.get<std::string>() : "";
    files.push_back(std::move(file));
  }
  return files;
}

hl::VersionShas Meridian::get_mr_version_shas(int64_t pr_id) {
  return hl::extract_gitlab_version_shas(request("GET", mr_path(pr_id) + "/versions"));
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
  try {
    const Json reply = request("POST", mr_path(pr_id) + "/discussions",
                               Json{{"body", body}, {"position", api_params}});
    auto id = hl::id_text(member(object_of(reply, "discussion reply"), "id"));
    switchboard::log_comment_posted(
        {.platform = "gitlab", .pr_id = pr_id, .comment_id = id, .api_params = api_params});
    return id;
  } catch (const std::exception& e) {
    Log::cli().warning("post_review_comment_with_params failed for MR %s: %s\n  position=%s", pr_id,
                       e.what(), api_params);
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
std::vector<Json> Meridian::get_existing_comments(int64_t pr_id) {
  try {
    std::vector<Json> notes;
    const std::string listing = api_base() + mr_path(pr_id) +
                                "/discussions?per_page=" + std::to_string(hl::LISTING_PAGE_SIZE);
    std::string url = listing;
    for (std::size_t page = 1;; ++page) {
      const support::HttpResponse res = exchange("GET", url, std::nullopt);
      const Json reply = read_reply(res, url);
      for (const Json& discussion : list_of(reply, "discussions")) {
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
      const std::string next = res.header("X-Next-Page").value_or("");
      const auto next_page = support::int_of(Json(next));
      if (next.empty() || !next_page || *next_page <= static_cast<int64_t>(page)) break;
      if (page >= hl::MAX_LISTING_PAGES) {
        Log::cli().warning("get_existing_comments: stopped after %d pages for MR %s",
                           static_cast<int64_t>(page), pr_id);
        break;
      }
      url = listing + "&page=" + std::to_string(*next_page);
    }
    return notes;
  } catch (const std::exception& e) {
    Log::cli().warning("get_existing_comments failed for MR %s: %s", pr_id, e.what());
    return {};
  }
}

std::vector<Json> Meridian::get_thread_replies(int64_t pr_id, const std::string& comment_id) {
  try {
    const Json discussion =
        request("GET", mr_path(pr_id) + "/discussions/" + hl::path_segment(comment_id));
    const Json& notes = list_of(member(object_of(discussion, "discussion"), "notes"), "notes");
    std::vector<Json> replies;
    for (std::size_t i = 1; i < notes.size(); ++i) {
      const Json& note = object_of(notes[i], "note");
      replies.push_back(
          Json{{"id", hl::id_text(member(note, "id")).value_or("")},
               {"body", note.contains("body") ? note["body"] : Json("")},
               {"created_at", note.contains("created_at") ? note["created_at"] : Json("")}});
    }
    return replies;
  } catch (const std::exception& e) {
    Log::cli().warning("get_thread_replies failed for MR %s discussion %s: %s", pr_id, comment_id,
                       e.what());
    return {};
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
  return code_fix.explanation + "\n\n```suggestion:-" + std::to_string(above) + "+" +
         std::to_string(below) + "\n" + hl::join_lines(code_fix.fixed_lines) +
         "\n```\n\n*🤖 Ruvel suggestion (confidence: " + hl::whole_percent(code_fix.confidence) +
         "%)*\n";
}

bool Meridian::post_apply_suggestion(int64_t pr_id, const hl::DiffPosition& position,
                                     const fixsmith::CodeFix& code_fix) {
  const int64_t anchor = suggestion_anchor(code_fix, position.line_number);
  const std::string body = suggestion_body(code_fix, position.line_number);
  // A moved anchor needs the line code of its own line.
  const std::string line_code =
      anchor == position.line_number || position.line_code.empty()
          ? position.line_code
          : hl::translate_gitlab_line_code("", "", position.file_path, anchor);
  try {
    const hl::VersionShas shas = get_mr_version_shas(pr_id);
    Json pos = {{"base_sha", shas.base_sha},      {"head_sha", shas.head_sha},
                {"start_sha", shas.start_sha},    {"position_type", "text"},
                {"new_path", position.file_path}, {"new_line", anchor}};
    pos = position_line_code(std::move(pos), line_code);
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
