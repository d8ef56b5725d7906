#include "praxo_core/comments/models_stored.hpp"

#include <utility>

#include "praxo_core/support/iso_time.hpp"
#include "praxo_core/support/stored_json.hpp"

namespace praxo::comments::models {

namespace {

namespace sup = praxo::support;
using sup::Json;

std::optional<std::string> optional_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

TimePoint time_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return sup::parse_iso_time(it->get<std::string>());
}

std::string required_text(const Json& entry, const char* key) {
  return sup::required_member(entry, key).get<std::string>();
}

}  // namespace

PRComment stored_comment(const Json& entry, Platform platform, const std::string& repo_owner,
                         const std::string& repo_name, int64_t pr_number) {
  PRComment c;
  c.id = sup::optional_int(entry, "id");
  c.platform = platform;
  c.platform_comment_id = required_text(entry, "platform_comment_id");
  c.platform_thread_id = optional_text(entry, "platform_thread_id");
  c.pr_number = pr_number;
  c.repo_owner = repo_owner;
  c.repo_name = repo_name;
  c.file_path = required_text(entry, "file_path");
  c.line_number = sup::stored_int(sup::required_member(entry, "line_number"), "line_number");
  c.comment_body = required_text(entry, "comment_body");
  c.finding_id = sup::optional_int(entry, "finding_id");
  c.state = comment_state_from(required_text(entry, "state"));
  c.created_at = time_member(entry, "created_at");
  c.updated_at = time_member(entry, "updated_at");
  c.finding_fingerprint = optional_text(entry, "finding_fingerprint");
  return c;
}

CommentState record_transition(Json& entry, CommentState to_state, const std::string& now,
                               const std::optional<std::string>& reason,
                               const std::optional<std::string>& developer_reply) {
  const CommentState from = comment_state_from(required_text(entry, "state"));
  entry["state"] = value_of(to_state);
  entry["updated_at"] = now;
  Json transition = {
      {"from_state", value_of(from)}, {"to_state", value_of(to_state)}, {"timestamp", now}};
  if (reason && !reason->empty()) transition["reason"] = *reason;
  if (developer_reply && !developer_reply->empty())
    transition["developer_reply"] = *developer_reply;
  Json& transitions = entry["transitions"];
  if (transitions.is_null()) transitions = Json::array();
  transitions.push_back(std::move(transition));
  return from;
}

}  // namespace praxo::comments::models
