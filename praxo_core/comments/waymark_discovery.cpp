// Discovery of earlier comments: the fingerprint store joined with a live scan of the platform.
// Only the system's own comments count: anyone can write its markers into a comment or a thread.
#include <set>
#include <stdexcept>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/trawl.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/waymark_detail.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/errors.hpp"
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
  if (praxo::support::has_member(comment, "content") && !content.is_object()) {
    throw std::invalid_argument("comment 'content' is not a mapping");
  }
  for (const Json* value : {&member(content, "raw"), &member(comment, "body")}) {
    if (!truthy(*value)) continue;
    if (!value->is_string()) throw std::invalid_argument("comment body is not text");
    return value->get<std::string>();
  }
  return "";
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : praxo::support::str_of(value);
}

// GitLab's discussion flag, GitHub's thread flag (the backend sets both under one key), and
// Bitbucket's resolution record.
bool thread_resolved(const Json& comment) {
  return truthy(member(comment, "_discussion_resolved")) || truthy(member(comment, "resolution"));
}

// Who closed the thread, shaped as a comment's author so that written_by reads it: GitLab's
// `resolved_by` on the discussion's note, GitHub's thread `resolvedBy` (as the backend keeps it
// on the thread's first comment), Bitbucket's `resolution.user`; null when not said.
Json closer_of(const Json& comment) {
  if (const Json& by = member(comment, "resolved_by"); by.is_object()) return {{"author", by}};
  if (const Json& by = member(comment, "_thread_resolved_by"); by.is_object()) {
    return {{"user", by}};
  }
  const Json& user = member(member(comment, "resolution"), "user");
  if (user.is_object()) return {{"user", user}};
  return nullptr;
}

}  // namespace

bool closed_by(const Json& comment, std::string_view account) {
  return comment.is_object() && thread_resolved(comment) &&
         praxo::core::hostlink::written_by(closer_of(comment), account);
}

std::string effective_comment_id(const Json& comment) {
  const Json& discussion = member(comment, "_discussion_id");
  if (truthy(discussion)) return text_of(discussion);
  const Json& id = member(comment, "id");
  if (truthy(id)) return text_of(id);
  return "";
}

std::optional<OwnFinding> own_finding(const Json& comment, std::string_view account) {
  if (!comment.is_object()) throw std::invalid_argument("comment is not a mapping");
  if (!praxo::core::hostlink::written_by(comment, account)) return std::nullopt;
  // A reply is never a finding comment, whatever it carries.
  if (truthy(member(comment, "in_reply_to_id")) || truthy(member(comment, "parent"))) {
    return std::nullopt;
  }
  const std::string body = comment_body(comment);
  auto marker = trawl::find_fp_marker(body);
  if (!marker) return std::nullopt;
  const auto [path, line] = trawl::extract_comment_location(comment);
  const bool resolved = thread_resolved(comment);
  Json entry = {{"platform_comment_id", effective_comment_id(comment)}, {"resolved", resolved}};
  // A thread the system closed itself still owes its closing reply when that reply is missing.
  if (closed_by(comment, account)) {
    entry["closed_by_system"] = true;
  }
  if (!path.empty()) entry["file_path"] = path;
  if (line != 0) entry["line_number"] = line;
  entry["comment_body"] = body;
  // GitHub shows the hunk a comment was written on, and moves the comment with its code: `line`
  // is where it sits now, null once its code is gone.
  if (const Json& hunk = member(comment, "diff_hunk"); hunk.is_string()) entry["snippet"] = hunk;
  if (praxo::support::has_member(comment, "original_line")) {
    const auto now = praxo::support::int_of(member(comment, "line"));
    if (now && *now > 0) {
      entry["current_line"] = *now;
    } else {
      entry["outdated"] = true;
    }
  }
  return OwnFinding{std::move(*marker), std::move(entry)};
}

Json Waymark::build_api_fingerprint_map(int64_t pr_num) {
  Json result = Json::object();
  // Without the listing the earlier findings are unknown, and "none" would post each again.
  auto listing = praxo::core::hostlink::read_comments(adapter_, pr_num);
  if (!listing.ok()) throw praxo::support::PlatformError(listing.why());
  const std::vector<Json> comments = std::move(listing).value();
  Log::pipeline().debug("[Waymark] scanning %d comments for fingerprints/sentinels",
                        comments.size());
  if (comments.empty()) return result;
  // An unknown account owns only what carries the system's seal: a new token's first run, before
  // its first write names the account, still knows what the earlier one wrote.
  const std::string account = adapter_.own_account_on(pr_num);
  if (account.empty()) {
    Log::pipeline().warning(
        "[Waymark] the account this system posts as is unknown: only earlier comments that "
        "carry its seal are taken as its own");
  }
  // A GitLab discussion is the system's only when its first note is.
  std::set<std::string> seen_discussions;
  for (const Json& comment : comments) {
    try {
      if (!comment.is_object()) throw std::invalid_argument("comment is not a mapping");
      const Json& discussion = member(comment, "_discussion_id");
      if (truthy(discussion) && !seen_discussions.insert(text_of(discussion)).second) continue;
      auto found = own_finding(comment, account);
      if (!found) continue;
      Json& entry = found->entry;
      const std::string eid = text_at(entry, "platform_comment_id");
      if (result.contains(found->fp)) {
        // A finding posted again after its thread was closed: the open thread is the live one.
        const bool held_open = !truthy(member(result[found->fp], "resolved"));
        if (held_open || truthy(member(entry, "resolved"))) continue;
      }
      std::set<std::string> own_fps{found->fp};
      if (entry.contains("file_path") && entry.contains("line_number")) {
        own_fps.insert(fingerprint::fingerprint(text_at(entry, "file_path"),
                                                detail::int_at(entry, "line_number")));
      }
      auto replies = adapter_.get_thread_replies(pr_num, eid);
      if (!replies.ok()) {
        // Without its replies a thread's state is unknown (a person may have re-opened what the
        // system closed): it is kept, marked, and left as it stands.
        Log::pipeline().warning("[Waymark] the replies of thread %s could not be read: %s", eid,
                                replies.why());
        entry[REPLIES_UNREAD] = true;
        result[found->fp] = std::move(entry);
        continue;
      }
      std::vector<Json> own_replies;
      for (Json reply : std::move(replies).value()) {
        if (praxo::core::hostlink::written_by(reply, account))
          own_replies.push_back(std::move(reply));
      }
      // A marker counts only in the thread of the finding it names.
      auto newest = most_recent_sentinel(own_replies, [&](const Sentinel& s) {
        if (own_fps.contains(s.fp)) return true;
        Log::pipeline().debug("[Waymark] ignoring sentinel for fp=%s in thread %s", s.fp, eid);
        return false;
      });
      if (newest) {
        entry["sentinel_state"] = newest->state;
        entry["sentinel_ts"] = newest->ts;
      }
      result[found->fp] = std::move(entry);
    } catch (const std::exception& e) {
      const Json& id = member(comment, "id");
      Log::pipeline().warning("_build_api_fingerprint_map: error processing comment %s: %s",
                              id.is_null() ? Json("?") : id, e.what());
    }
  }
  return result;
}

praxo::support::Read<ThreadNow> Waymark::look_at(int64_t pr_num, const std::string& comment_id,
                                                 const ReplyMatch& match) {
  using Now = praxo::support::Read<ThreadNow>;
  adapter_.forget_listings(pr_num);
  const auto comments = praxo::core::hostlink::read_comments(adapter_, pr_num);
  if (!comments.ok()) return Now::failed(comments.why());
  // A thread the listing no longer holds is not closed.
  bool closed = false;
  for (const Json& comment : comments.value()) {
    if (comment.is_object() && effective_comment_id(comment) == comment_id) {
      closed = thread_resolved(comment);
      break;
    }
  }
  const std::optional<bool> answered = reply_in_thread(pr_num, comment_id, match, false);
  if (!answered) return Now::failed("the replies of thread " + comment_id + " could not be read");
  return Now::of(ThreadNow{.closed = closed, .answered = *answered});
}

Json Waymark::build_prior(const std::string& platform_str, int64_t pr_num) {
  Json store_map = Json::object();
  try {
    store_map = dedup_store_.get_unresolved_fingerprints(platform_str, pr_num);
  } catch (const std::exception& e) {
    // The store sits in the pull request's own tree; one that cannot be read loses only the
    // memory of earlier runs, which the platform's comments carry too.
    Log::pipeline().warning(
        "[Waymark] the fingerprint store cannot be read (%s); going on without it", e.what());
  }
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
      // The store's entry wins; the thread's state marker, its resolved state and where it sits
      // now are the platform's.
      if (!api_ts.empty() && (local_ts.empty() || api_ts > local_ts)) {
        local["sentinel_state"] = text_at(api, "sentinel_state");
        local["sentinel_ts"] = api_ts;
      } else if (!local_ts.empty() && !local.contains("sentinel_state")) {
        local["sentinel_state"] = text_at(api, "sentinel_state");
      }
      local.erase("closed_by_system");
      local.erase(REPLIES_UNREAD);
      for (const char* key : {"resolved", "closed_by_system", "current_line", "outdated", "snippet",
                              REPLIES_UNREAD}) {
        if (api.contains(key)) local[key] = api[key];
      }
      if (!truthy(member(local, "comment_body")) && api.contains("comment_body")) {
        local["comment_body"] = api["comment_body"];
      }
      result[fp] = std::move(local);
    }
  }
  Log::pipeline().debug("[Waymark] build_prior: merged result has %d entries", result.size());
  return result;
}

}  // namespace praxo::comments::waymark
