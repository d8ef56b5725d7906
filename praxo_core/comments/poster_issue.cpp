// The per-issue flow: earlier comments, grouping by file and line, deduplication, anchoring,
// posting, automatic resolution of earlier comments and the summary writes in platform order.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/models_marks.hpp"
#include "praxo_core/comments/pinpoint.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/poster_detail.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::poster {

namespace {

namespace sup = praxo::support;
namespace fpr = praxo::comments::fingerprint;
namespace pin = praxo::comments::pinpoint;
using core::switchboard::Log;
using models::CommentState;
using models::HunkState;

bool contains(const auto& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

using Run = Poster::IssueRun;

void add_group_item(Run& run, const std::string& file_path, int64_t line, GroupItem item) {
  for (auto& [key, items] : run.groups) {
    if (key.first == file_path && key.second == line) {
      items.push_back(std::move(item));
      return;
    }
  }
  run.groups.push_back({{file_path, line}, {std::move(item)}});
}

void group_findings(Run& run, const std::vector<ReviewResult>& results,
                    const Poster::DiffByFile& diffs) {
  for (const ReviewResult& result : results) {
    if (!result.error.empty() || result.response.empty()) continue;
    std::vector<Json> findings;
    try {
      findings = recap::read_findings(result.response).findings;
    } catch (const std::exception&) {
      continue;
    }
    auto diff = diffs.find(result.file_path);
    const std::string& diff_content = diff == diffs.end() ? detail::EMPTY : diff->second;
    for (const Json& finding : findings) {
      FindingFields f;
      try {
        f = extract_finding_fields(finding);
      } catch (const std::exception& e) {
        Log::position().warning("[pos] ✗ skipping an unreadable finding of %s: %s",
                                result.file_path, e.what());
        continue;
      }
      if (f.issue.empty() && f.details.empty()) continue;
      for (auto& fp : fpr::candidate_fingerprints(result.file_path, f.line, diff_content)) {
        run.seen_hunk_fps.insert(std::move(fp));
      }
      add_group_item(
          run, result.file_path, f.line,
          GroupItem{f.severity, f.issue, f.recommendation, f.details, f.category, finding});
    }
  }
}

void count_items(SeverityTotals& totals, const std::vector<GroupItem>& items,
                 const std::string& prior_sev = "") {
  for (const GroupItem& item : items) {
    const std::string& sev = totals.contains(prior_sev) ? prior_sev : item.severity;
    if (auto it = totals.find(sev); it != totals.end()) ++it->second;
  }
}

void log_group(const std::string& file_path, int64_t line, const std::vector<GroupItem>& items,
               const std::string& fp, const std::string& diff_content) {
  Log::position().info(
      "[pos] ─── GROUP %s:%d ───  findings=%d  fp=%s  diff_available=%s  diff_chars=%d", file_path,
      line, items.size(), fp, !diff_content.empty(), sup::utf8::length(diff_content));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& f = items[i].finding;
    const Json& replacement = detail::member(f, "code_replacement");
    Log::position().info(
        "[pos]   finding[%d]  sev=%s  issue=%r  rlc=%d  has_code_replacement=%s", i,
        items[i].severity, items[i].issue,
        f.contains("replacement_line_count") ? f["replacement_line_count"] : Json(1),
        !replacement.is_null());
    if (!sup::truthy(replacement)) continue;
    Log::position().info("[pos]   finding[%d]  code_replacement (%d line(s)):", i,
                         replacement.is_array() ? replacement.size() : 0);
    if (!replacement.is_array()) continue;
    for (std::size_t k = 0; k < replacement.size(); ++k) {
      Log::position().info("[pos]     replacement[%d]: %r", k, replacement[k]);
    }
  }
}

// The sink's record of one item: its own agent ("unknown" only when the key is missing).
models::ConsolidatedFinding sink_finding(const std::string& file_path, int64_t line,
                                         const GroupItem& item) {
  const Json& f = item.finding;
  const std::string category = item.category.empty() ? "general" : item.category;
  const Json& agent = detail::member(f, "agent_name");
  models::ConsolidatedFindingFields fields;
  fields.file_path = file_path;
  fields.line_number = line;
  fields.severity = item.severity;
  fields.issue = item.issue.empty() ? "Issue found" : item.issue;
  fields.suggestion = item.recommendation;
  fields.confidence = detail::finding_confidence(f);
  fields.category = category;
  fields.attribution = {models::Attribution(
      f.contains("agent_name") ? detail::text_of(agent) : std::string("unknown"), category)};
  fields.code_replacement =
      core::roster::filter_code_replacement(detail::member(f, "code_replacement"));
  fields.replacement_line_count = detail::finding_rlc(f);
  fields.snippet = "";
  return models::ConsolidatedFinding(std::move(fields));
}

void route_to_sink(Run& run, const std::string& file_path, int64_t line,
                   const std::vector<GroupItem>& items) {
  Log::position().info("[pos]   routing %d finding(s) at %s:%d to summary_sink", items.size(),
                       file_path, line);
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      run.summary_sink.push_back(sink_finding(file_path, line, items[i]));
    } catch (const std::exception& e) {
      Log::position().warning("[pos] ✗ skipping finding[%d] at %s:%d — %s", i, file_path, line,
                              e.what());
    }
  }
  run.skipped = sup::saturating_add(run.skipped, static_cast<int64_t>(items.size()));
}

bool within_window(int64_t a, int64_t b) {
  const int64_t gap = a > b ? a - b : b - a;
  return gap <= fpr::DRIFT_TOLERANCE;
}

// Where the platform reports where an earlier comment sits now (GitHub moves a comment with its
// code), that position decides: a comment whose code moved away, or is gone, no longer stands for
// a finding at its first line.
bool sits_near(const Json& entry, int64_t line) {
  if (sup::truthy(detail::member(entry, "outdated"))) return false;
  const auto now = sup::int_of(detail::member(entry, "current_line"));
  return !now || within_window(*now, line);
}

}  // namespace

namespace detail {

bool closed_by_system(const Json& entry) {
  return sup::truthy(member(entry, "resolved")) &&
         member(entry, "sentinel_state") == Json(models::AUTO_RESOLVED_STATE);
}

}  // namespace detail

std::pair<std::string, const Json*> Poster::match_own_prior(const Json& prior,
                                                            const std::string& file_path,
                                                            int64_t line,
                                                            const std::string& diff_content) const {
  // First by where the platform shows the system's comments now, nearest first.
  std::pair<std::string, const Json*> best{"", nullptr};
  int64_t best_gap = 0;
  for (const auto& [fp, entry] : prior.items()) {
    if (!entry.is_object() || detail::text_of(detail::member(entry, "file_path")) != file_path) {
      continue;
    }
    const auto now = sup::int_of(detail::member(entry, "current_line"));
    if (!now || !within_window(*now, line)) continue;
    const int64_t gap = *now > line ? *now - line : line - *now;
    if (best.second == nullptr || gap < best_gap) {
      best = {fp, &entry};
      best_gap = gap;
    }
  }
  if (best.second != nullptr) return best;
  // Then by fingerprint, among the comments that still sit near the line.
  Json near = Json::object();
  for (const auto& [fp, entry] : prior.items()) {
    if (!entry.is_object() || sits_near(entry, line)) near[fp] = entry;
  }
  const Json* found = fpr::match_prior_fingerprint(near, file_path, line, diff_content);
  if (found == nullptr) return best;
  for (const auto& [fp, entry] : near.items()) {
    if (&entry == found) return {fp, &prior[fp]};
  }
  return best;
}

Json Poster::own_prior(Json prior, int64_t pr_num) {
  Json out = Json::object();
  if (!prior.is_object()) return out;
  for (auto& [fp, entry] : prior.items()) {
    const Json& id = detail::member(entry, "platform_comment_id");
    // Store entries come from the pull request's own tree, scan entries from anyone's comments:
    // only the system's own comment of that finding on the platform stands for it.
    if (!sup::truthy(id)) continue;
    if (!carries_fingerprint(pr_num, detail::text_of(id), fp)) {
      Log::pipeline().warning(
          "Ignoring earlier comment %s (fp=%s): the platform's comment of that id is not the "
          "system's comment of this finding",
          detail::text_of(id), fp);
      continue;
    }
    out[fp] = std::move(entry);
  }
  return out;
}

PostCounts Poster::post_per_issue(FlowArgs args) {
  Run run;
  run.merged_prior = own_prior(waymark_.build_prior(platform_str_, args.pr_num), args.pr_num);
  if (!contains(NEWEST_FIRST_PLATFORMS, platform_str_)) early_summary(args);

  if (contains(PINPOINT_PLATFORMS, platform_str_)) {
    const core::models::Briefing briefing{.platform = platform_str_,
                                          .pr_number = args.pr_num,
                                          .repo_owner = args.repo_owner,
                                          .repo_name = args.repo_name,
                                          .repo_path = ""};
    try {
      run.pinpoint = pin::get_pinpoint(platform_str_, &briefing, &adapter_);
    } catch (const std::exception& e) {
      Log::pipeline().warning("Pinpoint set-up failed for platform %s on PR %d: %s", platform_str_,
                              args.pr_num, e.what());
    }
  }

  group_findings(run, args.review_results, diff_by_file_);
  hold_set_aside(run);
  for (auto& [key, group_items] : run.groups) {
    post_group(run, args.pr_num, key.first, key.second, std::move(group_items));
  }
  flush_review(run, args.pr_num);
  settle_lost(run, args.pr_num);
  const int64_t not_judged = auto_resolve(run, args.pr_num, args.review_results);
  int64_t judge_failed = 0;
  std::string judge_failure;
  for (const auto& [fp, why] : waymark_.unjudged()) {
    if (why == waymark::NOT_JUDGED_IN_TIME) continue;
    if (judge_failed++ == 0) judge_failure = why;
  }

  recap::SummaryArgs summary =
      detail::summary_args(args, run.total_findings, run.previously_tracked, run.summary_sink);
  summary.unresolved = run.unresolved;
  const std::string body = build_summary_body(summary);
  run.summary_posted = write_summary(args, body, run.total_findings);
  print_result_lines(run, args.pr_num, args.pr_label);
  std::vector<std::string> lost;
  for (auto& [where, fp] : run.lost) lost.push_back(std::move(where));
  return {.posted = run.posted,
          .failed = run.failed,
          .summary_posted = run.summary_posted,
          .lost = std::move(lost),
          .summary_not_updated = summary_not_updated_,
          .not_judged = not_judged,
          .judge_failed = judge_failed,
          .judge_failure = std::move(judge_failure),
          .unfinished = std::move(run.unfinished),
          .follow_ups_missing = std::move(run.follow_ups_missing),
          .unread_threads = std::move(run.unread_threads),
          .summary_shows_first_draft = summary_shows_first_draft_};
}

// A comment whose post failed may have landed all the same (an answer lost, an error status
// after the write): one look at the pull request tells, and what is there counts as posted.
void Poster::settle_lost(IssueRun& run, int64_t pr_num) {
  if (run.lost.empty() || !look_again(pr_num)) return;
  std::vector<std::pair<std::string, std::string>> still_lost;
  for (auto& entry : run.lost) {
    if (const auto id = landed(entry.second)) {
      Log::position().info("[pos]   %s landed after all (comment %s)", entry.first, *id);
      --run.failed;
      ++run.posted;
      continue;
    }
    still_lost.push_back(std::move(entry));
  }
  run.lost = std::move(still_lost);
}

// Where the newest comment is listed last, the summary goes up first and is edited at the end.
void Poster::early_summary(FlowArgs& args) {
  SeverityTotals totals = zero_totals();
  (void)detail::count_severities(args.review_results, totals);
  const std::string body = build_summary_body(detail::summary_args(args, totals));
  write_summary(args, body, totals);
  // The record just written, so that the final write edits the same comment.
  args.existing_summary = summary_store_.get_summary_for_pr(platform_enum_, args.repo_owner,
                                                            args.repo_name, args.pr_num);
}

std::optional<std::pair<std::string, int64_t>> Poster::render_group(
    const std::string& file_path, int64_t line, std::vector<GroupItem>& group_items,
    const std::string& fp) const {
  try {
    return build_comment_body(file_path, line, group_items, fp);
  } catch (const std::exception& e) {
    if (group_items.size() == 1) {
      Log::position().warning("[pos] ✗ skipping finding[0] at %s:%d — %s", file_path, line,
                              e.what());
      group_items.clear();
      return std::nullopt;
    }
  }
  // Find the findings whose records cannot be built and leave them out.
  std::vector<GroupItem> kept;
  for (std::size_t i = 0; i < group_items.size(); ++i) {
    try {
      (void)detail::group_item_finding(file_path, line, group_items[i]);
      kept.push_back(std::move(group_items[i]));
    } catch (const std::exception& e) {
      Log::position().warning("[pos] ✗ skipping finding[%d] at %s:%d — %s", i, file_path, line,
                              e.what());
    }
  }
  group_items = std::move(kept);
  if (group_items.empty()) return std::nullopt;
  try {
    return build_comment_body(file_path, line, group_items, fp);
  } catch (const std::exception& e) {
    Log::position().warning("[pos] ✗ skipping %d finding(s) at %s:%d — %s", group_items.size(),
                            file_path, line, e.what());
    group_items.clear();
    return std::nullopt;
  }
}

void Poster::post_group(IssueRun& run, int64_t pr_num, const std::string& file_path, int64_t line,
                        std::vector<GroupItem> group_items) {
  auto diff = diff_by_file_.find(file_path);
  const std::string& diff_content = diff == diff_by_file_.end() ? detail::EMPTY : diff->second;
  const std::string fp = fpr::fingerprint(file_path, line, diff_content);
  log_group(file_path, line, group_items, fp, diff_content);
  const auto items_count = static_cast<int64_t>(group_items.size());

  const auto [matched_fp, matched] =
      match_own_prior(run.merged_prior, file_path, line, diff_content);
  // A thread the system itself closed that is closed still: the finding is back, so it is
  // posted again (and counted as new).
  const bool returned = matched != nullptr && detail::closed_by_system(*matched);
  if (matched != nullptr) run.seen_hunk_fps.insert(matched_fp);
  if (matched != nullptr && !returned) {
    const bool resolved = sup::truthy(detail::member(*matched, "resolved"));
    const Json& comment_id = detail::member(*matched, "platform_comment_id");
    Log::position().info("[pos]   DEDUP HIT  fp=%s  resolved=%s  comment_id=%s — skipping post", fp,
                         resolved, comment_id.is_null() ? Json("?") : comment_id);
    if (resolved) {
      run.previously_tracked = sup::saturating_add(run.previously_tracked, items_count);
    }
    // This run reports the finding, so it is open in the summary and its verdict, whatever
    // became of the earlier thread (its author resolved it, or a reply settled it).
    std::string prior_sev = detail::text_of(detail::member(*matched, "severity"));
    if (!sup::truthy(detail::member(*matched, "severity"))) {
      prior_sev.clear();
      const Json& body = detail::member(*matched, "comment_body");
      if (body.is_string()) {
        const std::string& text = body.get_ref<const std::string&>();
        if (auto m = finding_sev_re().search(text)) {
          prior_sev = sup::utf8::lower(m->group(1));
        }
      }
    }
    count_items(run.total_findings, group_items, prior_sev);
    run.skipped = sup::saturating_add(run.skipped, items_count);
    return;
  }

  auto rendered = render_group(file_path, line, group_items, fp);
  if (!rendered) return;
  count_items(run.total_findings, group_items);
  auto [body, replacement_line_count] = std::move(*rendered);
  Log::position().info("[pos]   body built  rlc=%d  body_chars=%d", replacement_line_count,
                       sup::utf8::length(body));

  const core::hostlink::DiffPosition position{.file_path = file_path, .line_number = line};
  std::optional<Json> api_params;
  bool unanchored = false;
  if (!run.pinpoint) {
    Log::position().warning(
        "[pos] ✗ FALLBACK: pinpoint not initialized for %s platform — routing %s:%d to "
        "summary_sink",
        platform_str_, file_path, line);
    unanchored = true;
  } else {
    Log::position().info("[pos]   calling Pinpoint.resolve  platform=%s  line=%d  rlc=%d",
                         platform_str_, line, replacement_line_count);
    const pin::PlatformPosition pp =
        run.pinpoint->resolve(line, diff_content, file_path, nullptr, replacement_line_count);
    if (pp.status != pin::PositionStatus::ANCHORED) {
      Log::position().info("[pos]   resolve → %s  UNANCHORED  %s:%d → summary_sink",
                           std::string(pin::status_value(pp.status)), file_path, line);
      unanchored = true;
    } else {
      replacement_line_count = *pp.end_line - *pp.start_line + 1;
      api_params = run.pinpoint->to_api_params(pp);
      Log::position().info("[pos]   resolve → ANCHORED  start=%d  end=%d  rlc=%d  api_params=%s",
                           *pp.start_line, *pp.end_line, replacement_line_count, *api_params);
    }
  }
  if (unanchored) {
    route_to_sink(run, file_path, line, group_items);
    return;
  }

  if (api_params) {
    Log::position().info("[pos]   PRE-POST  %s:%d  platform=%s  pr=%d  api_params=%s  rlc=%d",
                         file_path, line, platform_str_, pr_num, *api_params,
                         replacement_line_count);
  } else {
    Log::position().info(
        "[pos]   PRE-POST  %s:%d  platform=%s  pr=%d  position.line_number=%d  "
        "position.new_line=%s  rlc=%d",
        file_path, line, platform_str_, pr_num, position.line_number, position.new_line,
        replacement_line_count);
  }
  Log::position().info("[pos]   comment body (first 400 chars):\n%s",
                       sup::utf8::slice(body, 0, 400));
  if (api_params && adapter_.review_batches() != nullptr) {
    run.pending.push_back(
        {*api_params, std::move(body), file_path, line, fp, replacement_line_count});
    return;
  }
  const std::optional<std::string> comment_id =
      api_params ? post_with_params_or_evict_and_retry(pr_num, *api_params, body,
                                                       run.eviction_spent, replacement_line_count)
                 : post_or_evict_and_retry(pr_num, position, body, run.eviction_spent,
                                           replacement_line_count);
  Log::position().info("[pos]   POST RESULT  %s:%d  comment_id=%s  success=%s", file_path, line,
                       comment_id, comment_id.has_value());
  if (!comment_id) {
    ++run.failed;
    run.lost.emplace_back(file_path + ":" + std::to_string(line), fp);
    return;
  }
  record_posted(run, pr_num, file_path, line, fp, *comment_id, body);
}

void Poster::record_posted(IssueRun& run, int64_t pr_num, const std::string& file_path,
                           int64_t line, const std::string& fp, const std::string& comment_id,
                           const std::string& body) {
  ++run.posted;
  if (comment_id.empty()) {
    // Landed, but its id is unknown: the next run still knows it by its marker.
    Log::position().warning("[pos]   posted %s:%d without learning its comment id", file_path,
                            line);
    return;
  }
  own_.marker_fps[comment_id].push_back(fp);
  store_write("the posted comment", [&] {
    dedup_store_.save_finding(platform_str_, pr_num, file_path, fp, comment_id, line, body);
  });
}

void Poster::store_write(const char* what, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    if (store_warned_) return;
    store_warned_ = true;
    Log::pipeline().warning(
        "Could not record %s in the review store (%s); posting goes on, and the next run "
        "finds the system's comments on the platform.",
        what, e.what());
  }
}

void Poster::flush_review(IssueRun& run, int64_t pr_num) {
  if (run.pending.empty()) return;
  std::vector<Json> comments;
  for (const auto& p : run.pending) {
    Json comment = p.api_params;
    comment["body"] = p.body;
    comments.push_back(std::move(comment));
  }
  const auto ids = adapter_.review_batches()->post_review_batch(pr_num, comments);
  // A review that failed may have landed all the same: before any comment of it is sent again,
  // the pull request is looked at. When even the look fails, nothing is sent again.
  const bool looked = ids || look_again(pr_num);
  for (std::size_t i = 0; i < run.pending.size(); ++i) {
    const auto& p = run.pending[i];
    std::optional<std::string> comment_id;
    if (!ids && looked) comment_id = landed(p.fp);
    if (comment_id) {
      Log::position().info("[pos]   %s:%d landed with the review after all (comment %s)",
                           p.file_path, p.line, *comment_id);
    } else if (!ids && !looked) {
      // Unknown whether it is there: reported lost, never posted a second time.
    } else if (ids) {
      comment_id = (*ids)[i];
      if (!comment_id) {
        // Posted, but its id is unknown: the next run still knows it by its marker.
        ++run.posted;
        Log::position().warning("[pos]   posted %s:%d without learning its comment id", p.file_path,
                                p.line);
        continue;
      }
    } else {
      comment_id = post_with_params_or_evict_and_retry(
          pr_num, p.api_params, p.body, run.eviction_spent, p.replacement_line_count);
    }
    Log::position().info("[pos]   POST RESULT  %s:%d  comment_id=%s  success=%s", p.file_path,
                         p.line, comment_id, comment_id.has_value());
    if (!comment_id) {
      ++run.failed;
      run.lost.emplace_back(p.file_path + ":" + std::to_string(p.line), p.fp);
      continue;
    }
    record_posted(run, pr_num, p.file_path, p.line, p.fp, *comment_id, p.body);
  }
  run.pending.clear();
}

void Poster::hold_set_aside(IssueRun& run) const {
  Run held;
  group_findings(held, set_aside_, diff_by_file_);
  run.seen_hunk_fps.insert(held.seen_hunk_fps.begin(), held.seen_hunk_fps.end());
  for (const auto& [key, items] : held.groups) {
    auto diff = diff_by_file_.find(key.first);
    const std::string& diff_content = diff == diff_by_file_.end() ? detail::EMPTY : diff->second;
    const auto [fp, matched] =
        match_own_prior(run.merged_prior, key.first, key.second, diff_content);
    if (matched != nullptr) run.seen_hunk_fps.insert(fp);
  }
}

int64_t Poster::auto_resolve(IssueRun& run, int64_t pr_num,
                             const std::vector<ReviewResult>& results) {
  std::set<std::string> touched;
  for (const auto& [path, diff] : diff_by_file_) touched.insert(path);
  for (const ReviewResult& result : results) {
    if (result.error.empty()) touched.insert(result.file_path);
  }
  std::vector<waymark::Judgement> gone;
  for (const auto& [fp, entry] : run.merged_prior.items()) {
    if (run.seen_hunk_fps.contains(fp) || !entry.is_object()) continue;
    const Json& path = detail::member(entry, "file_path");
    const std::string file_path = path.is_null() ? "" : detail::text_of(path);
    if (!file_path.empty() && !touched.contains(file_path)) continue;
    const Json& comment_id = detail::member(entry, "platform_comment_id");
    if (!sup::truthy(comment_id)) continue;
    if (sup::truthy(detail::member(entry, waymark::REPLIES_UNREAD))) {
      // Its state could not be read: closing or answering it would be a guess.
      const int64_t line = sup::int_of(detail::member(entry, "line_number")).value_or(0);
      run.unread_threads.push_back(file_path + ":" + std::to_string(line));
      continue;
    }
    auto diff = diff_by_file_.find(file_path);
    Json prior_entry = entry;
    prior_entry["pr_num"] = pr_num;
    gone.push_back(
        {fp, std::move(prior_entry), diff == diff_by_file_.end() ? detail::EMPTY : diff->second});
  }
  // The model's judgements are made a few at a time under their own deadline, so that the
  // summary after them still has its time; a finding not judged by then keeps its thread open.
  const int64_t not_judged = waymark_.judge_ahead(gone, judgement_deadline_);
  for (const waymark::Judgement& item : gone) {
    adapter_.resolve_refusal.clear();
    const HunkState state =
        waymark_.resolution_status(item.fingerprint, item.prior_entry, item.new_diff);
    const Json& at = detail::member(item.prior_entry, "file_path");
    const std::string where = at.is_null() ? "" : detail::text_of(at);
    const int64_t line = sup::int_of(detail::member(item.prior_entry, "line_number")).value_or(0);
    // A refused resolve is said where the user looks: the fixed finding's thread stays open.
    const bool refused = !adapter_.resolve_refusal.empty() &&
                         state != HunkState::RESOLVE_REPLY_POSTED &&
                         state != HunkState::AUTO_RESOLVED;
    if (refused) run.unresolved.push_back({where, line, adapter_.resolve_refusal});
    // A finding the model did not judge keeps its thread open; the summary says why.
    if (const auto unjudged = waymark_.unjudged().find(item.fingerprint);
        unjudged != waymark_.unjudged().end()) {
      const std::string& why = unjudged->second;
      run.unresolved.push_back(
          {where, line, why == waymark::NOT_JUDGED_IN_TIME ? why : "not judged: " + why});
    }
    if (!refused && waymark_.unfinished().contains(item.fingerprint)) {
      run.unfinished.push_back(where + ":" + std::to_string(line));
    }
    if (waymark_.follow_ups_missing().contains(item.fingerprint)) {
      run.follow_ups_missing.push_back(where + ":" + std::to_string(line));
    }
    if (state == HunkState::RESOLVE_REPLY_POSTED || state == HunkState::AUTO_RESOLVED) {
      const Json& path = detail::member(item.prior_entry, "file_path");
      const std::string file_path = path.is_null() ? "" : detail::text_of(path);
      store_write("a resolved finding", [&] {
        (void)dedup_store_.mark_resolved(platform_str_, pr_num, file_path, item.fingerprint,
                                         CommentState::AUTO_RESOLVED, "auto-resolved-waymark");
      });
    }
  }
  return not_judged;
}

void Poster::print_result_lines(const IssueRun& run, int64_t pr_num, const std::string& pr_label) {
  auto* limit = adapter_.comment_limit();
  if (run.failed != 0) {
    if (limit != nullptr && limit->comment_limit_reached) {
      result_log().warning(
          "[praxo] ❌ %s #%d has reached Bitbucket's %d-comment limit — resolve or delete old "
          "Praxo comments to make room for new ones",
          pr_label, pr_num, BITBUCKET_COMMENT_LIMIT);
    } else {
      result_log().warning("[praxo] ❌ %d comment(s) could not be posted to %s #%d", run.failed,
                           pr_label, pr_num);
    }
  }
  if (!run.summary_posted) {
    result_log().warning("[praxo] ❌ The summary comment could not be posted to %s #%d", pr_label,
                         pr_num);
  }
  // Only what this run put on the pull request is called posted.
  if (!run.summary_posted && run.posted == 0) return;
  const char* what = run.summary_posted ? "Review posted" : "Inline comments posted";
  if (run.skipped > 0) {
    result_log().info("[praxo] %s to %s #%d — %d new, %d preserved inline comment(s)", what,
                      pr_label, pr_num, run.posted, run.skipped);
  } else {
    result_log().info("[praxo] %s to %s #%d — %d inline comment(s)", what, pr_label, pr_num,
                      run.posted);
  }
}

}  // namespace praxo::comments::poster
