// The poster's entry, its shared patterns, the reading of review responses and the inline
// comment bodies.
#include "praxo_core/comments/poster.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "praxo_core/comments/poster_detail.hpp"
#include "praxo_core/core/display.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::poster {

namespace {

namespace sup = praxo::support;
namespace utf8 = praxo::support::utf8;
using models::Attribution;
using models::ConsolidatedFinding;
using models::ConsolidatedFindingFields;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The member when present and non-empty by the system's truth rule, else nullptr.
const Json* first_non_empty(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && sup::truthy(*it)) return &*it;
  }
  return nullptr;
}

std::string text_field(const Json& finding, std::initializer_list<const char*> keys,
                       const char* fallback) {
  const Json* value = first_non_empty(finding, keys);
  if (value == nullptr) return fallback;
  if (!value->is_string()) {
    throw std::invalid_argument(std::string("finding field '") + *keys.begin() + "' is not text");
  }
  return value->get<std::string>();
}

// A number, or text that reads wholly as one ("0.6", " 1e-1 ", "nan"); anything else throws.
double to_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = utf8::strip(value.get<std::string>());
    if (!text.empty()) {
      errno = 0;
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) return parsed;
    }
    throw std::invalid_argument("could not convert string to float: " + sup::repr_of(value));
  }
  throw std::invalid_argument("float() argument must be a string or a real number, not '" +
                              sup::type_name(value) + "'");
}

std::vector<Attribution> synthesised_attribution(const Json& pairs) {
  if (!pairs.is_array()) throw std::invalid_argument("synthesised_from is not a list");
  std::vector<Attribution> out;
  for (const Json& pair : pairs) {
    if (!pair.is_array() || pair.size() < 2) {
      throw std::invalid_argument("synthesised_from entry needs an agent name and a category");
    }
    out.emplace_back(detail::text_of(pair[0]), detail::text_of(pair[1]));
  }
  return out;
}

std::string agent_name_of(const Json& finding) {
  const Json& agent = detail::member(finding, "agent_name");
  return sup::truthy(agent) ? detail::text_of(agent) : "unknown";
}

ConsolidatedFinding item_finding(const std::string& file_path, int64_t line, const GroupItem& item,
                                 std::vector<Attribution> attribution,
                                 const std::string& group_type) {
  ConsolidatedFindingFields f;
  f.file_path = file_path;
  f.line_number = line;
  f.severity = item.severity;
  f.issue = item.issue.empty() ? "Issue found" : item.issue;
  f.suggestion = item.recommendation;
  f.confidence = detail::finding_confidence(item.finding);
  f.category = item.category.empty() ? "general" : item.category;
  f.attribution = std::move(attribution);
  f.code_replacement =
      core::roster::filter_code_replacement(detail::member(item.finding, "code_replacement"));
  f.replacement_line_count = detail::finding_rlc(item.finding);
  f.snippet = "";
  f.group_type = group_type;
  return ConsolidatedFinding(std::move(f));
}

}  // namespace

namespace detail {

const std::string EMPTY;

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : sup::str_of(value);
}

double finding_confidence(const Json& finding) {
  auto it = finding.find("confidence");
  return it == finding.end() ? 0.8 : to_float(*it);
}

int64_t finding_rlc(const Json& finding) {
  auto it = finding.find("replacement_line_count");
  if (it == finding.end()) return 1;
  return sup::int_of(*it).value_or(1);
}

std::string comment_body(const Json& comment) {
  if (!comment.is_object()) throw std::invalid_argument("comment is not a mapping");
  const Json& content = member(comment, "content");
  if (sup::has_member(comment, "content") && !content.is_object()) {
    throw std::invalid_argument("comment 'content' is not a mapping");
  }
  for (const Json* value : {&member(content, "raw"), &member(comment, "body")}) {
    if (sup::truthy(*value)) return text_of(*value);
  }
  return "";
}

ConsolidatedFinding group_item_finding(const std::string& file_path, int64_t line,
                                       const GroupItem& item) {
  std::vector<Attribution> attribution{
      Attribution(agent_name_of(item.finding), item.category.empty() ? "general" : item.category)};
  return item_finding(file_path, line, item, std::move(attribution), "same_line");
}

bool is_summary_body(std::string_view body) {
  return starts_with(utf8::lstrip(body), PRAXO_SUMMARY_MARKER);
}

std::pair<int64_t, int64_t> count_severities(const std::vector<ReviewResult>& results,
                                             SeverityTotals& totals) {
  int64_t counted = 0;
  int64_t failed = 0;
  for (const ReviewResult& result : results) {
    if (!result.error.empty() || result.response.empty()) continue;
    try {
      for (const Json& finding : recap::read_findings(result.response).findings) {
        if (!finding.is_object()) throw std::invalid_argument("finding is not a mapping");
        const Json& severity = member(finding, "severity");
        std::string sev = "info";
        if (sup::truthy(severity)) {
          if (!severity.is_string()) throw std::invalid_argument("severity is not text");
          sev = utf8::lower(severity.get<std::string>());
        }
        if (auto it = totals.find(sev); it != totals.end()) ++it->second;
      }
      ++counted;
    } catch (const std::exception&) {
      ++failed;
    }
  }
  return {counted, failed};
}

}  // namespace detail

const support::Regex& revision_re() {
  static const support::Regex re{std::string(REVISION_PATTERN)};
  return re;
}

const support::Regex& finding_sev_re() {
  static const support::Regex re{R"(\*\*(?:)" + core::display::SEVERITY_EMOJI_ALT +
                                 R"()\s*\[(HIGH|MEDIUM|LOW|INFO)\])"};
  return re;
}

SeverityTotals zero_totals() { return {{"high", 0}, {"medium", 0}, {"low", 0}, {"info", 0}}; }

int64_t sum_totals(const SeverityTotals& totals) {
  int64_t sum = 0;
  for (const auto& [key, value] : totals) sum = sup::saturating_add(sum, value);
  return sum;
}

FindingFields extract_finding_fields(const Json& finding) {
  if (!finding.is_object()) throw std::invalid_argument("finding is not a mapping");
  FindingFields out;
  out.severity = utf8::lower(text_field(finding, {"severity"}, "info"));
  out.issue = utf8::strip(text_field(finding, {"issue", "message", "title"}, ""));
  out.details = utf8::strip(text_field(finding, {"details", "description", "detail"}, ""));
  out.recommendation =
      utf8::strip(text_field(finding, {"recommendation", "suggestion", "fix"}, ""));
  out.category = utf8::strip(text_field(finding, {"category", "type"}, ""));
  const Json* line = first_non_empty(finding, {"line", "lines", "line_number"});
  out.line = line == nullptr ? 1 : sup::int_of(*line).value_or(1);
  return out;
}

Poster::Poster(core::hostlink::Hostlink& adapter, std::string platform_str,
               models::Platform platform_enum, archive::FingerprintStore& dedup_store,
               shelf::SummaryStore& summary_store, DiffByFile diff_by_file,
               waymark::PriorTracker& waymark, std::shared_ptr<support::Clock> clock)
    : adapter_(adapter),
      platform_str_(std::move(platform_str)),
      platform_enum_(platform_enum),
      dedup_store_(dedup_store),
      summary_store_(summary_store),
      diff_by_file_(std::move(diff_by_file)),
      waymark_(waymark),
      clock_(std::move(clock)),
      renderer_(default_summary_renderer()) {}

PostCounts Poster::post(int64_t pr_id, const std::vector<ReviewResult>& review_results,
                        const std::string& comment_style, const std::string& repo_owner,
                        const std::string& repo_name, const std::string& pr_label,
                        const std::string& fallback_mode, bool show_reviewed_files,
                        const Json* rating_cfg, const DriftResult* drift_result) {
  // A limit flag left set by an earlier run on the same adapter must not make an unrelated
  // failure of this run delete comments.
  if (auto* limit = adapter_.comment_limit()) limit->comment_limit_reached = false;
  own_ = OwnComments{};
  known_before_.clear();
  run_summary_id_.reset();
  run_summary_body_.reset();
  summary_not_updated_ = false;
  summary_shows_first_draft_ = false;

  const int64_t pr_num = pr_id;
  // What is on the pull request decides what is posted: a listing that could not be read is
  // not an empty one, and nothing is posted on it.
  const auto nothing_posted = [&](std::vector<std::string> unread) -> PostCounts {
    std::string names;
    for (const auto& name : unread) names += (names.empty() ? "" : ", ") + name;
    // A read cut by the deadline was not refused: the line names the time, not the platform.
    const bool cut = out_of_time();
    result_log().warning("[praxo] ❌ Nothing was posted to %s #%d: %s (%s)", pr_label, pr_num,
                         cut ? "posting reached its deadline before the comments already there "
                               "were read"
                             : "the comments already there could not be read",
                         names);
    return {
        .summary_posted = false, .unread_listings = std::move(unread), .unread_by_deadline = cut};
  };
  auto unread = read_listings(pr_num);
  if (unread.empty() && !own_comments(pr_num).unread.empty()) unread.push_back(own_.unread);
  if (!unread.empty()) return nothing_posted(std::move(unread));
  for (const auto& [id, fps] : own_comments(pr_num).marker_fps) known_before_.insert(id);
  known_before_.insert(own_.summary_ids.begin(), own_.summary_ids.end());
  FlowArgs args{.pr_num = pr_num,
                .review_results = review_results,
                .repo_owner = repo_owner,
                .repo_name = repo_name,
                .pr_label = pr_label,
                .fallback_mode = fallback_mode,
                .show_reviewed_files = show_reviewed_files,
                .rating_cfg = rating_cfg,
                .drift_result = drift_result,
                .left_out = &left_out_files};
  args.existing_summary =
      summary_store_.get_summary_for_pr(platform_enum_, repo_owner, repo_name, pr_num);
  args.revision =
      args.existing_summary ? sup::saturating_add(args.existing_summary->revision, 1) : 1;
  if (!args.existing_summary) {
    auto scanned = scan_for_existing_summary(pr_num);
    if (!scanned.ok()) return nothing_posted({scanned.why()});
    args.scanned = std::move(scanned).value();
    if (args.scanned) args.revision = sup::saturating_add(args.scanned->revision, 1);
  }
  if (comment_style == "per-issue") return post_per_issue(std::move(args));
  return post_summary_mode(args);
}

PostCounts Poster::post(int64_t pr_id, const std::vector<ReviewResult>& review_results,
                        const PostOptions& options) {
  return post(pr_id, review_results, options.comment_style, options.repo_owner, options.repo_name,
              options.pr_label, options.fallback_mode, options.show_reviewed_files,
              options.rating_cfg ? &*options.rating_cfg : nullptr, options.drift_result);
}

std::pair<std::string, int64_t> Poster::build_comment_body(
    const std::string& file_path, int64_t line, const std::vector<GroupItem>& group_items,
    const std::string& fp) const {
  if (group_items.size() == 1) {
    const GroupItem& item = group_items.front();
    const Json& synthesised = detail::member(item.finding, "synthesised_from");
    std::vector<Attribution> attribution;
    if (sup::truthy(synthesised)) {
      attribution = synthesised_attribution(synthesised);
    } else {
      attribution.emplace_back(agent_name_of(item.finding),
                               item.category.empty() ? "general" : item.category);
    }
    const ConsolidatedFinding finding =
        item_finding(file_path, line, item, std::move(attribution), "singleton");
    return {builder_.build(finding, fp, platform_str_), finding.replacement_line_count};
  }
  std::vector<ConsolidatedFinding> findings;
  findings.reserve(group_items.size());
  for (const GroupItem& item : group_items) {
    findings.push_back(detail::group_item_finding(file_path, line, item));
  }
  return {builder_.build_grouped(findings, fp, platform_str_), 1};
}

}  // namespace praxo::comments::poster
