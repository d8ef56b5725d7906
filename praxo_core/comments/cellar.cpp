#include "praxo_core/comments/cellar.hpp"

#include <stdexcept>
#include <utility>

#include "praxo_core/comments/models_stored.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "praxo_core/support/iso_time.hpp"
#include "praxo_core/support/stored_json.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::comments::cellar {
namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using models::CommentState;
using sup::Json;

const fs::path kStateRelative = fs::path(".praxo") / "state";
constexpr const char* kStateName = "comments.json";

std::string platform_text(const PlatformArg& platform) {
  if (const auto* member = std::get_if<models::Platform>(&platform)) {
    return std::string(models::value_of(*member));
  }
  return std::get<std::string>(platform);
}

std::pair<std::string, std::string> split_full_name(const std::string& full_name) {
  const auto slash = full_name.find('/');
  if (slash == std::string::npos) return {full_name, ""};
  return {full_name.substr(0, slash), full_name.substr(slash + 1)};
}

models::TimePoint time_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return sup::parse_iso_time(it->get<std::string>());
}

int64_t count_member(const Json& summary, const char* key) {
  auto it = summary.find(key);
  return it == summary.end() ? 0 : sup::int_of(*it).value_or(0);
}

Json new_record(const std::string& platform, const std::string& repo_full_name, int64_t pr_number,
                const std::string& now) {
  return Json{{"platform", platform},   {"repo_full_name", repo_full_name},
              {"pr_number", pr_number}, {"created_at", now},
              {"updated_at", now},      {"inline_comments", Json::array()}};
}

}  // namespace

CommentCellar::CommentCellar(fs::path repo_path, std::shared_ptr<sup::Clock> clock)
    : repo_path_(std::move(repo_path)),
      state_dir_(repo_path_ / kStateRelative),
      state_file_(state_dir_ / kStateName),
      clock_(std::move(clock)) {}

std::string CommentCellar::pr_key(const std::string& platform, const std::string& repo_full_name,
                                  int64_t pr_number) {
  return platform + "/" + repo_full_name + "/" + std::to_string(pr_number);
}

Json CommentCellar::read_state() {
  const auto bytes =
      sup::GuardedDir::read_unlinked(repo_path_, kStateRelative, kStateName, "comment-state store");
  if (!bytes) return Json::object();
  Json data = sup::parse_json(*bytes);
  if (!data.is_object()) {
    throw sup::StoreError("comment-state store " + state_file_.string() +
                          ": the document is not a JSON object");
  }
  return data;
}

void CommentCellar::change_record(const std::string& platform, const std::string& repo_full_name,
                                  int64_t pr_number, const RecordChange& change) {
  const auto dir = sup::GuardedDir::open(repo_path_, kStateRelative, true);
  const auto lock = dir->lock(kStateName);
  Json data = read_state();
  const std::string key = pr_key(platform, repo_full_name, pr_number);
  const auto now_point = clock_->now();
  const std::string now = sup::iso_utc(now_point);
  if (!data.contains(key)) data[key] = new_record(platform, repo_full_name, pr_number, now);
  Json& record = data[key];
  change(record, now_point, now);
  record["updated_at"] = now;
  write_state(data);
}

void CommentCellar::write_state(const Json& data) {
  const auto dir = sup::GuardedDir::open(repo_path_, kStateRelative, true);
  dir->replace(kStateName, std::string(kStateName) + ".tmp",
               sup::dumps(data, {.indent = 2, .ensure_ascii = false}));
}

std::vector<models::PRComment> CommentCellar::get_comments_for_pr(const PlatformArg& platform,
                                                                  const std::string& repo_full_name,
                                                                  int64_t pr_number) {
  const std::string text = platform_text(platform);
  const Json data = read_state();
  std::vector<models::PRComment> out;
  auto record = data.find(pr_key(text, repo_full_name, pr_number));
  if (record == data.end() || !sup::truthy(*record)) return out;
  auto comments = record->find("inline_comments");
  if (comments == record->end()) return out;
  const auto [owner, name] = split_full_name(repo_full_name);
  for (const auto& entry : *comments) {
    out.push_back(
        models::stored_comment(entry, models::platform_from(text), owner, name, pr_number));
  }
  return out;
}

models::PRComment CommentCellar::save_comment(const PlatformArg& platform,
                                              const std::string& repo_full_name, int64_t pr_number,
                                              const std::string& fingerprint,
                                              const std::string& platform_comment_id,
                                              const std::string& /*comment_type*/,
                                              const std::string& file_path, int64_t line_number,
                                              const std::string& comment_body) {
  const std::string text = platform_text(platform);
  int64_t next_id = 1;
  models::TimePoint now_point{};
  change_record(text, repo_full_name, pr_number,
                [&](Json& record, models::TimePoint at, const std::string& now) {
                  now_point = at;
                  Json& comments = record["inline_comments"];
                  if (comments.is_null()) comments = Json::array();
                  for (const auto& entry : comments) {
                    auto id = entry.find("id");
                    if (id == entry.end()) continue;
                    next_id = std::max(next_id, sup::int_of(*id).value_or(0) + 1);
                  }
                  comments.push_back(Json{{"id", next_id},
                                          {"platform_comment_id", platform_comment_id},
                                          {"platform_thread_id", nullptr},
                                          {"file_path", file_path},
                                          {"line_number", line_number},
                                          {"comment_body", comment_body},
                                          {"finding_id", nullptr},
                                          {"finding_fingerprint", fingerprint},
                                          {"state", models::value_of(CommentState::ACTIVE)},
                                          {"created_at", now},
                                          {"updated_at", now},
                                          {"transitions", Json::array()}});
                });
  const auto [owner, name] = split_full_name(repo_full_name);
  models::PRComment c;
  c.id = next_id;
  c.platform = models::platform_from(text);
  c.platform_comment_id = platform_comment_id;
  c.pr_number = pr_number;
  c.repo_owner = owner;
  c.repo_name = name;
  c.file_path = file_path;
  c.line_number = line_number;
  c.comment_body = comment_body;
  c.state = CommentState::ACTIVE;
  c.created_at = now_point;
  c.updated_at = now_point;
  c.finding_fingerprint = fingerprint;
  return c;
}

bool CommentCellar::transition_state(const PlatformArg& platform, const std::string& repo_full_name,
                                     int64_t pr_number, const std::string& fingerprint,
                                     CommentState to_state,
                                     const std::optional<std::string>& reason,
                                     const std::optional<std::string>& developer_reply) {
  const std::string text = platform_text(platform);
  const auto dir = sup::GuardedDir::open(repo_path_, kStateRelative, false);
  if (!dir) return false;
  const auto lock = dir->lock(kStateName);
  Json data = read_state();
  auto record = data.find(pr_key(text, repo_full_name, pr_number));
  if (record == data.end()) return false;
  auto comments = record->find("inline_comments");
  if (comments == record->end()) return false;
  for (Json& entry : *comments) {
    auto fp = entry.find("finding_fingerprint");
    if (fp == entry.end() || *fp != Json(fingerprint)) continue;
    const std::string now = sup::iso_utc(clock_->now());
    (void)models::record_transition(entry, to_state, now, reason, developer_reply);
    (*record)["updated_at"] = now;
    write_state(data);
    return true;
  }
  return false;
}

std::optional<models::SummaryComment> CommentCellar::get_summary_for_pr(
    const PlatformArg& platform, const std::string& repo_full_name, int64_t pr_number) {
  const std::string text = platform_text(platform);
  const Json data = read_state();
  auto record = data.find(pr_key(text, repo_full_name, pr_number));
  if (record == data.end() || !sup::truthy(*record)) return std::nullopt;
  auto summary = record->find("summary");
  if (summary == record->end()) return std::nullopt;
  auto comment_id = summary->find("platform_comment_id");
  if (comment_id == summary->end()) return std::nullopt;
  const auto [owner, name] = split_full_name(repo_full_name);
  const auto now = clock_->now();
  models::SummaryComment s;
  s.platform = models::platform_from(text);
  s.platform_comment_id = comment_id->is_string() ? comment_id->get<std::string>() : "";
  s.pr_number = pr_number;
  s.repo_owner = owner;
  s.repo_name = name;
  s.total_issues = count_member(*summary, "total_issues");
  s.fixed_count = count_member(*summary, "fixed_count");
  s.discussed_count = count_member(*summary, "discussed_count");
  s.remaining_count = count_member(*summary, "remaining_count");
  const bool has_updated = record->contains("updated_at");
  const bool has_created = record->contains("created_at");
  s.last_updated_at = has_updated   ? time_member(*record, "updated_at")
                      : has_created ? time_member(*record, "created_at")
                                    : now;
  s.created_at = has_created ? time_member(*record, "created_at") : now;
  s.revision = summary->contains("revision") ? count_member(*summary, "revision") : 1;
  return s;
}

models::SummaryComment CommentCellar::create_or_update_summary(
    const PlatformArg& platform, const std::string& repo_full_name, int64_t pr_number,
    const std::optional<std::string>& platform_comment_id, int64_t total_issues,
    int64_t fixed_count, int64_t discussed_count, int64_t remaining_count, int64_t revision) {
  const std::string text = platform_text(platform);
  const int64_t progress = total_issues > 0
                               ? static_cast<int64_t>(static_cast<double>(fixed_count) /
                                                      static_cast<double>(total_issues) * 100.0)
                               : 0;
  models::TimePoint now_point{};
  models::TimePoint created_at{};
  change_record(
      text, repo_full_name, pr_number,
      [&](Json& record, models::TimePoint at, const std::string& /*now*/) {
        now_point = at;
        created_at = record.contains("created_at") ? time_member(record, "created_at") : at;
        record["summary"] = Json{{"platform_comment_id",
                                  platform_comment_id ? Json(*platform_comment_id) : Json(nullptr)},
                                 {"revision", revision},
                                 {"total_issues", total_issues},
                                 {"fixed_count", fixed_count},
                                 {"discussed_count", discussed_count},
                                 {"remaining_count", remaining_count},
                                 {"progress_percentage", progress}};
      });
  const auto [owner, name] = split_full_name(repo_full_name);
  models::SummaryComment s;
  s.platform = models::platform_from(text);
  s.platform_comment_id = platform_comment_id.value_or("");
  s.pr_number = pr_number;
  s.repo_owner = owner;
  s.repo_name = name;
  s.total_issues = total_issues;
  s.fixed_count = fixed_count;
  s.discussed_count = discussed_count;
  s.remaining_count = remaining_count;
  s.last_updated_at = now_point;
  s.created_at = created_at;
  s.revision = revision;
  return s;
}

}  // namespace praxo::comments::cellar
