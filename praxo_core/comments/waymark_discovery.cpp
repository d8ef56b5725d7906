// Discovery of earlier comments: the fingerprint store joined with a live scan of the platform.
#include <set>
#include <stdexcept>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/trawl.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/waymark_detail.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::comments::waymark {

namespace {

using detail::member;
using detail::text_at;
using praxo::core::switchboard::Log;
using praxo::support::truthy;

// Bitbucket keeps the body under content.raw, GitHub and GitLab under body.
std::string comment_body(const Json& comment) {
  const Json& content = member(comment, "content");
  if (comment.contains("content") && !content.is_object()) {
    throw std::invalid_argument("comment 'content' is not a mapping");
  }
  for (const Json* value : {&member(content, "raw"), &member(comment, "body")}) {
    if (!truthy(*value)) continue;
    if (!value->is_string()) throw std::invalid_argument("comment body is not text");
    return value->get<std::string>();
  }
  return "";
}

// The fingerprints a comment's own thread stands for: its marker's, and its location's.
std::set<std::string> own_fingerprints(const Json& comment, std::string_view body) {
  std::set<std::string> own;
  if (auto marker = trawl::find_fp_marker(body)) own.insert(*marker);
  const auto [path, line] = trawl::extract_comment_location(comment);
  if (!path.empty() && line != 0) own.insert(fingerprint::fingerprint(path, line));
  return own;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : praxo::support::str_of(value);
}

}  // namespace

std::string effective_comment_id(const Json& comment) {
  const Json& discussion = member(comment, "_discussion_id");
  if (truthy(discussion)) return text_of(discussion);
  const Json& id = member(comment, "id");
  if (truthy(id)) return text_of(id);
  return "";
}

void apply_location_entry(const Json& comment, std::string_view body,
                          const std::string& effective_id, Json& result, bool resolved) {
  const auto [path, line] = trawl::extract_comment_location(comment);
  if (auto marker = trawl::find_fp_marker(body); marker && !result.contains(*marker)) {
    Json entry = {{"platform_comment_id", effective_id}, {"resolved", resolved}};
    if (!path.empty()) entry["file_path"] = path;
    if (line != 0) entry["line_number"] = line;
    result[*marker] = std::move(entry);
    return;
  }
  // Top-level comments (the summary among them) have no location and add nothing.
  if (path.empty() || line == 0) return;
  const std::string fp = fingerprint::fingerprint(path, line);
  if (result.contains(fp)) return;
  result[fp] = {{"platform_comment_id", effective_id},
                {"file_path", path},
                {"line_number", line},
                {"resolved", resolved}};
}

Json Waymark::build_api_fingerprint_map(int64_t pr_num) {
  Json result = Json::object();
  std::vector<Json> comments;
  try {
    comments = adapter_.get_existing_comments(pr_num);
  } catch (const std::exception& e) {
    Log::pipeline().warning("_build_api_fingerprint_map: get_existing_comments failed: %s",
                            e.what());
    return result;
  }
  Log::pipeline().debug("[Waymark] scanning %d comments for fingerprints/sentinels",
                        comments.size());
  for (const Json& comment : comments) {
    try {
      if (!comment.is_object()) throw std::invalid_argument("comment is not a mapping");
      const std::string body = comment_body(comment);
      const std::string eid = effective_comment_id(comment);
      const bool resolved = truthy(member(comment, "_discussion_resolved"));
      apply_location_entry(comment, body, eid, result, resolved);
      const std::vector<Json> replies = adapter_.get_thread_replies(pr_num, eid);
      // A marker counts only in the thread of the finding it names: anyone can write one, and a
      // marker copied into another thread must not settle that finding.
      const std::set<std::string> own = own_fingerprints(comment, body);
      auto newest = most_recent_sentinel(replies, [&](const Sentinel& s) {
        if (own.contains(s.fp)) return true;
        Log::pipeline().debug("[Waymark] ignoring sentinel for fp=%s in thread %s", s.fp, eid);
        return false;
      });
      if (!newest) continue;
      if (!result.contains(newest->fp)) {
        result[newest->fp] = {{"platform_comment_id", eid}, {"resolved", resolved}};
      }
      Json& entry = result[newest->fp];
      if (newest->ts >= text_at(entry, "sentinel_ts")) {
        entry["sentinel_state"] = newest->state;
        entry["sentinel_ts"] = newest->ts;
      }
    } catch (const std::exception& e) {
      const Json& id = member(comment, "id");
      Log::pipeline().warning("_build_api_fingerprint_map: error processing comment %s: %s",
                              id.is_null() && !comment.contains("id") ? Json("?") : id, e.what());
    }
  }
  return result;
}

Json Waymark::build_prior(const std::string& platform_str, int64_t pr_num) {
  const Json store_map = dedup_store_.get_unresolved_fingerprints(platform_str, pr_num);
  Log::pipeline().debug("[Waymark] build_prior: platform=%s pr_num=%s dedup_store has %d entries",
                        platform_str, pr_num, store_map.is_object() ? store_map.size() : 0);
  Json result = build_api_fingerprint_map(pr_num);
  Log::pipeline().debug("[Waymark] build_prior: api_fingerprint_map returned %d fingerprints",
                        result.size());
  if (store_map.is_object()) {
    for (const auto& [fp, stored] : store_map.items()) {
      Json local = stored;
      if (!result.contains(fp) || !local.is_object()) {
        result[fp] = std::move(local);
        continue;
      }
      const Json api = result[fp];
      const std::string api_ts = text_at(api, "sentinel_ts");
      const std::string local_ts = text_at(local, "sentinel_ts");
      // The store's entry wins; only the thread's state marker is carried over.
      if (!api_ts.empty() && (local_ts.empty() || api_ts > local_ts)) {
        local["sentinel_state"] = text_at(api, "sentinel_state");
        local["sentinel_ts"] = api_ts;
      } else if (!local_ts.empty() && !local.contains("sentinel_state")) {
        local["sentinel_state"] = text_at(api, "sentinel_state");
      }
      result[fp] = std::move(local);
    }
  }
  Log::pipeline().debug("[Waymark] build_prior: merged result has %d entries", result.size());
  return result;
}

}  // namespace praxo::comments::waymark
