#include "praxo_core/comments/shelf.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "praxo_core/comments/models_stored.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "praxo_core/support/iso_time.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/toml.hpp"

namespace praxo::comments::shelf {
namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using models::CommentState;
using sup::Json;

const fs::path kCommentsRelative = fs::path(".praxo") / "comments";

bool is_none(models::TimePoint t) { return t == models::TimePoint{}; }

models::TimePoint str_to_dt(const Json& value) {
  return sup::parse_iso_time(value.is_string() ? value.get<std::string>() : sup::str_of(value));
}

int64_t count_member(const Json& table, const char* key, int64_t fallback) {
  auto it = table.find(key);
  return it == table.end() ? fallback : sup::int_of(*it).value_or(fallback);
}

Json comment_to_dict(const models::PRComment& c) {
  Json d = {{"id", c.id ? Json(*c.id) : Json(nullptr)},
            {"platform_comment_id", c.platform_comment_id},
            {"file_path", c.file_path},
            {"line_number", c.line_number},
            {"comment_body", c.comment_body},
            {"state", models::value_of(c.state)},
            {"created_at", sup::iso_utc(c.created_at)},
            {"updated_at", sup::iso_utc(c.updated_at)}};
  if (c.platform_thread_id && !c.platform_thread_id->empty()) {
    d["platform_thread_id"] = *c.platform_thread_id;
  }
  if (c.finding_id) d["finding_id"] = *c.finding_id;
  if (c.finding_fingerprint && !c.finding_fingerprint->empty()) {
    d["finding_fingerprint"] = *c.finding_fingerprint;
  }
  return d;
}

Json new_document(int64_t pr_number, models::Platform platform, const std::string& owner,
                  const std::string& name, const std::string& now) {
  return Json{{"pr_number", pr_number}, {"platform", models::value_of(platform)},
              {"repo_owner", owner},    {"repo_name", name},
              {"created_at", now},      {"updated_at", now}};
}

// The comment table with `comment_id` in a document, or null.
Json* comment_with_id(Json& document, int64_t comment_id) {
  auto comments = document.find("comments");
  if (comments == document.end() || !comments->is_array()) return nullptr;
  for (Json& table : *comments) {
    auto id = table.find("id");
    if (id != table.end() && id->is_number_integer() && id->get<int64_t>() == comment_id) {
      return &table;
    }
  }
  return nullptr;
}

}  // namespace

CommentShelf::CommentShelf(fs::path repo_path, std::shared_ptr<sup::Clock> clock)
    : repo_path_(std::move(repo_path)),
      comments_dir_(repo_path_ / kCommentsRelative),
      clock_(std::move(clock)) {}

std::string CommentShelf::file_name(int64_t pr_number) {
  return "PR-" + std::to_string(pr_number) + ".toml";
}

Json CommentShelf::read_toml(int64_t pr_number) {
  const auto bytes = sup::GuardedDir::read_unlinked(repo_path_, kCommentsRelative,
                                                    file_name(pr_number), "TOML store");
  return bytes ? sup::parse_toml(*bytes) : Json::object();
}

void CommentShelf::write_toml(int64_t pr_number, const Json& data) {
  const std::string text = sup::dump_toml(data);  // fails before anything is touched
  const auto dir = sup::GuardedDir::open(repo_path_, kCommentsRelative, true);
  const std::string name = file_name(pr_number);
  dir->replace(name, name + ".tmp", text);
}

std::vector<models::PRComment> CommentShelf::get_comments_for_pr(models::Platform platform,
                                                                 const std::string& repo_owner,
                                                                 const std::string& repo_name,
                                                                 int64_t pr_number) {
  const Json document = read_toml(pr_number);
  std::vector<models::PRComment> out;
  auto comments = document.find("comments");
  if (comments == document.end()) return out;
  for (const auto& table : *comments) {
    out.push_back(models::stored_comment(table, platform, repo_owner, repo_name, pr_number));
  }
  return out;
}

models::PRComment& CommentShelf::create_comment(models::PRComment& comment) {
  const auto dir = sup::GuardedDir::open(repo_path_, kCommentsRelative, true);
  const auto lock = dir->lock(file_name(comment.pr_number));
  Json document = read_toml(comment.pr_number);
  const auto now_point = clock_->now();
  const std::string now = sup::iso_utc(now_point);
  if (document.empty()) {
    document = new_document(comment.pr_number, comment.platform, comment.repo_owner,
                            comment.repo_name, now);
    document["summary"] = Json{{"total_issues", 0},
                               {"fixed_count", 0},
                               {"discussed_count", 0},
                               {"remaining_count", 0},
                               {"progress_percentage", 0}};
    document["comments"] = Json::array();
  }
  Json& comments = document["comments"];
  if (comments.is_null()) comments = Json::array();
  int64_t next_id = 1;
  for (const auto& table : comments) next_id = std::max(next_id, count_member(table, "id", 0) + 1);
  comment.id = next_id;
  if (is_none(comment.created_at)) comment.created_at = now_point;
  if (is_none(comment.updated_at)) comment.updated_at = now_point;
  comments.push_back(comment_to_dict(comment));
  document["updated_at"] = now;
  write_toml(comment.pr_number, document);
  return comment;
}

std::optional<int64_t> CommentShelf::find_comment_file(int64_t comment_id) {
  static const sup::Regex kName(R"(PR-(\d{1,18})\.toml)");
  const auto dir = sup::GuardedDir::open(repo_path_, kCommentsRelative, false);
  if (!dir) return std::nullopt;
  std::vector<int64_t> numbers;
  for (const auto& name : dir->names()) {
    if (auto m = kName.fullmatch(name)) numbers.push_back(std::stoll(m->group(1)));
  }
  std::sort(numbers.begin(), numbers.end());
  for (int64_t number : numbers) {
    Json document = read_toml(number);
    if (comment_with_id(document, comment_id) != nullptr) return number;
  }
  return std::nullopt;
}

models::CommentStateTransition CommentShelf::transition_state(
    int64_t comment_id, CommentState to_state, const std::optional<std::string>& reason,
    const std::optional<std::string>& developer_reply) {
  const auto not_found = [comment_id] {
    return std::invalid_argument("Comment " + std::to_string(comment_id) + " not found");
  };
  const auto pr_number = find_comment_file(comment_id);
  if (!pr_number) throw not_found();
  const auto dir = sup::GuardedDir::open(repo_path_, kCommentsRelative, false);
  if (!dir) throw not_found();
  const auto lock = dir->lock(file_name(*pr_number));
  Json document = read_toml(*pr_number);  // again, under the lock
  Json* table = comment_with_id(document, comment_id);
  if (table == nullptr) throw not_found();
  const auto now_point = clock_->now();
  const std::string now = sup::iso_utc(now_point);
  const CommentState from =
      models::record_transition(*table, to_state, now, reason, developer_reply);
  document["updated_at"] = now;
  write_toml(*pr_number, document);
  models::CommentStateTransition out;
  out.comment_id = comment_id;
  out.from_state = from;
  out.to_state = to_state;
  out.reason = reason;
  out.developer_reply = developer_reply;
  out.transition_at = now_point;
  return out;
}

std::optional<models::SummaryComment> CommentShelf::get_summary_for_pr(
    models::Platform platform, const std::string& repo_owner, const std::string& repo_name,
    int64_t pr_number) {
  const Json document = read_toml(pr_number);
  auto summary = document.find("summary");
  if (summary == document.end()) return std::nullopt;
  auto comment_id = summary->find("platform_comment_id");
  if (comment_id == summary->end()) return std::nullopt;
  const auto now = clock_->now();
  models::SummaryComment s;
  s.platform = platform;
  s.platform_comment_id =
      comment_id->is_string() ? comment_id->get<std::string>() : sup::str_of(*comment_id);
  s.pr_number = pr_number;
  s.repo_owner = repo_owner;
  s.repo_name = repo_name;
  s.total_issues = count_member(*summary, "total_issues", 0);
  s.fixed_count = count_member(*summary, "fixed_count", 0);
  s.discussed_count = count_member(*summary, "discussed_count", 0);
  s.remaining_count = count_member(*summary, "remaining_count", 0);
  auto updated = document.find("updated_at");
  auto created = document.find("created_at");
  s.last_updated_at = updated != document.end()   ? str_to_dt(*updated)
                      : created != document.end() ? str_to_dt(*created)
                                                  : now;
  s.created_at = created != document.end() ? str_to_dt(*created) : now;
  s.revision = count_member(*summary, "revision", 1);
  return s;
}

models::SummaryComment& CommentShelf::create_or_update_summary(models::SummaryComment& summary) {
  const auto dir = sup::GuardedDir::open(repo_path_, kCommentsRelative, true);
  const auto lock = dir->lock(file_name(summary.pr_number));
  Json document = read_toml(summary.pr_number);
  const auto now_point = clock_->now();
  const std::string now = sup::iso_utc(now_point);
  if (document.empty()) {
    document = new_document(summary.pr_number, summary.platform, summary.repo_owner,
                            summary.repo_name, now);
    document["comments"] = Json::array();
  }
  document["summary"] = Json{{"platform_comment_id", summary.platform_comment_id},
                             {"revision", summary.revision},
                             {"total_issues", summary.total_issues},
                             {"fixed_count", summary.fixed_count},
                             {"discussed_count", summary.discussed_count},
                             {"remaining_count", summary.remaining_count},
                             {"progress_percentage", summary.progress_percentage()}};
  document["updated_at"] = now;
  summary.last_updated_at = now_point;
  if (is_none(summary.created_at)) summary.created_at = now_point;
  write_toml(summary.pr_number, document);
  return summary;
}

}  // namespace praxo::comments::shelf
