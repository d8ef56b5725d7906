// The summary comment: finding it on the platform, rendering it, writing it in place or anew,
// recording it, and the summary-only flow.
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include "praxo_core/comments/models_marks.hpp"
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/poster_detail.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/numbers.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::poster {

namespace {

namespace sup = praxo::support;
using core::switchboard::Log;

// The decimal digits of a revision; a number beyond the integer range saturates.
int64_t revision_of(const std::string& digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
      return std::numeric_limits<int64_t>::max();
    }
  }
  return value;
}

// The system's own summary: a comment it wrote that opens with the summary heading; one its
// present account wrote before one of an earlier account's.
std::optional<ScannedSummary> find_summary(const std::vector<Json>& comments,
                                           const std::string& account) {
  std::optional<ScannedSummary> present, earlier;
  for (const Json& comment : comments) {
    if (!praxo::core::hostlink::written_by(comment, account)) continue;
    const std::string body = detail::comment_body(comment);
    if (!detail::is_summary_body(body)) continue;
    int64_t revision = 1;
    if (auto m = revision_re().search(body)) revision = revision_of(m->group(1));
    const Json& id = detail::member(comment, "id");
    ScannedSummary found{id.is_null() ? "" : detail::text_of(id), revision};
    if (!praxo::core::hostlink::written_by_earlier_account(comment, account)) {
      if (!present) present = std::move(found);
    } else if (!earlier) {
      found.earlier_id = found.comment_id;
      earlier = std::move(found);
    }
  }
  if (!present) return earlier;
  if (earlier) present->earlier_id = earlier->comment_id;
  return present;
}

// The longest comment body a platform takes, in characters, where one applies.
std::optional<std::size_t> body_limit(std::string_view platform) {
  // Room is left for the seal the backend adds after the body.
  const std::size_t seal = core::hostlink::seal_body("key", "").size();
  if (platform == "github") return core::hostlink::GITHUB_MAX_BODY - seal;
  if (platform == "bitbucket") return core::hostlink::BITBUCKET_MAX_BODY - seal;
  return std::nullopt;
}

// The text `fitted` gives for the largest count up to `all` - 1 that fits, found by halving;
// nullopt when not even a count of 0 fits. A larger count never gives a shorter text.
std::optional<std::string> most_that_fit(
    std::size_t all, const std::function<std::optional<std::string>(std::size_t)>& fitted) {
  std::optional<std::string> best = fitted(0);
  std::size_t lo = 1, hi = all == 0 ? 0 : all - 1;
  while (best && lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto text = fitted(mid)) {
      best = std::move(text);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

// The last line of a cut summary; every finding is in the job's own report.
std::string left_out_line(std::size_t left_out) {
  if (left_out == 0) {
    return "\n\n> ⚠️ This comment was cut to fit the platform's size limit; the job's output "
           "lists every finding.";
  }
  return "\n\n> ⚠️ " + std::to_string(left_out) +
         " finding(s) left out of this comment to fit the platform's size limit; the job's "
         "output lists them all.";
}

std::vector<Json> issue_comments_of(core::hostlink::Hostlink& adapter, int64_t pr_num) {
  auto* source = adapter.issue_comments();
  return source == nullptr ? std::vector<Json>{} : source->get_issue_comments(pr_num);
}

}  // namespace

sup::Read<std::optional<ScannedSummary>> Poster::scan_for_existing_summary(int64_t pr_num) {
  using Scan = sup::Read<std::optional<ScannedSummary>>;
  // An account lookup that failed is named in failed_listings, as a listing is: the system's
  // summary would be missed.
  const std::size_t before = adapter_.failed_listings.size();
  const std::string own = adapter_.own_account_on(pr_num);
  if (adapter_.failed_listings.size() != before) {
    adapter_.failed_listings.resize(before);
    return Scan::failed("the account these credentials post as could not be learnt");
  }
  const auto issue = core::hostlink::read_issue_comments(adapter_, pr_num);
  if (!issue.ok()) return Scan::failed(issue.why());
  if (auto found = find_summary(issue.value(), own)) return Scan::of(std::move(found));
  const auto listing = core::hostlink::read_comments(adapter_, pr_num);
  if (!listing.ok()) return Scan::failed(listing.why());
  return Scan::of(find_summary(listing.value(), own));
}

recap::SummaryArgs detail::summary_args(
    const Poster::FlowArgs& args, const SeverityTotals& totals, int64_t previously_tracked,
    const std::vector<models::ConsolidatedFinding>& summary_sink) {
  recap::SummaryArgs out;
  out.review_results = recap::reviewed_files(args.review_results);
  out.total_findings = totals;
  out.revision = args.revision;
  out.last_updated_at = "just now";
  out.fallback_mode = args.fallback_mode;
  out.show_reviewed_files = args.show_reviewed_files;
  out.rating_cfg = args.rating_cfg == nullptr ? Json(nullptr) : *args.rating_cfg;
  out.previously_tracked = previously_tracked;
  out.summary_sink = summary_sink;
  if (args.drift_result != nullptr) out.drift_result = *args.drift_result;
  if (args.left_out != nullptr) out.left_out = *args.left_out;
  return out;
}

SummaryRenderer default_summary_renderer() { return &recap::build_enhanced_summary; }

std::string Poster::render_summary(const recap::SummaryArgs& request) {
  try {
    return renderer_(request);
  } catch (const std::exception& e) {
    Log::cli().warning("build_enhanced_summary failed: %s", e.what());
  }
  return std::string(PRAXO_SUMMARY_MARKER) + "\n\nReview #" + std::to_string(request.revision) +
         " — " + std::to_string(sum_totals(request.total_findings)) + " finding(s) found.";
}

std::string Poster::build_summary_body(const recap::SummaryArgs& request) {
  std::string body = render_summary(request);
  const auto limit = body_limit(platform_str_);
  if (!limit || sup::utf8::length(body) <= *limit) return body;
  // The most unanchored findings that fit with the closing line; without any, the most files
  // not reviewed that the list can name.
  const std::size_t all = request.summary_sink.size();
  recap::SummaryArgs fewer = request;
  auto fits = [&](std::string text) -> std::optional<std::string> {
    text += left_out_line(all - fewer.summary_sink.size());
    if (sup::utf8::length(text) > *limit) return std::nullopt;
    return text;
  };
  std::optional<std::string> best = most_that_fit(all, [&](std::size_t kept) {
    fewer.summary_sink.assign(request.summary_sink.begin(),
                              request.summary_sink.begin() + static_cast<std::ptrdiff_t>(kept));
    return fits(render_summary(fewer));
  });
  if (!best) {
    fewer.summary_sink.clear();
    best = most_that_fit(request.left_out.size(), [&](std::size_t named) {
      fewer.left_out_shown = named;
      return fits(render_summary(fewer));
    });
  }
  Log::cli().warning("The summary of %d character(s) is over the platform's limit of %d: cut",
                     static_cast<int64_t>(sup::utf8::length(body)), static_cast<int64_t>(*limit));
  if (best) return *best;
  // Too long even without them: cut at the last line that fits.
  const std::string closing = left_out_line(all);
  std::string cut =
      sup::utf8::slice(body, 0, static_cast<std::ptrdiff_t>(*limit - sup::utf8::length(closing)));
  if (const auto end = cut.rfind('\n'); end != std::string::npos) cut.resize(end);
  return cut + closing;
}

bool Poster::post_or_update_summary(const SummaryWrite& write) {
  const auto now = clock_->now();
  std::string body = write.body;
  int64_t revision = write.revision;
  const int64_t total = sum_totals(write.total_findings);
  auto record = [&](const std::string& comment_id, std::chrono::system_clock::time_point created) {
    models::SummaryComment summary{.id = std::nullopt,
                                   .platform = platform_enum_,
                                   .platform_comment_id = comment_id,
                                   .pr_number = write.pr_num,
                                   .repo_owner = write.repo_owner,
                                   .repo_name = write.repo_name,
                                   .total_issues = total,
                                   .fixed_count = 0,
                                   .discussed_count = 0,
                                   .remaining_count = total,
                                   .last_updated_at = now,
                                   .created_at = created,
                                   .revision = revision};
    store_write("the summary comment",
                [&] { (void)summary_store_.create_or_update_summary(summary); });
    run_summary_body_ = body;
  };

  // The summary this run already wrote comes first; then the stored one, trusted only when the
  // platform's comment of that id is a summary comment of the system (the store lives in the
  // pull request's own tree); then the one found on the platform by its heading.
  std::string existing_id = run_summary_id_.value_or("");
  if (existing_id.empty() && write.existing_summary) {
    existing_id = write.existing_summary->platform_comment_id;
    if (!existing_id.empty() && !is_own_summary(write.pr_num, existing_id)) {
      Log::pipeline().warning(
          "Ignoring stored summary comment id %s: the platform's comment of that id is not a "
          "summary comment of this system",
          existing_id);
      existing_id.clear();
    }
  }
  if (existing_id.empty() && write.scanned) existing_id = write.scanned->comment_id;
  if (existing_id.empty()) {
    const auto scanned = scan_for_existing_summary(write.pr_num);
    if (!scanned.ok()) {
      // Whether a summary stands is unknown: a new one could be the second.
      result_log().warning(
          "Warning: the summary comment was not posted: the pull request's comments could not be "
          "read to find the earlier one (%s)",
          scanned.why());
      return false;
    }
    if (scanned.value()) existing_id = scanned.value()->comment_id;
  }
  // A summary the system wrote under an earlier token's account is known by its seal, but only
  // its author may edit it: it stays as it was, and the summary the present account writes (the
  // one it wrote before, or else a new one) says so. Never a third beside them.
  if (const std::string earlier = write.scanned ? write.scanned->earlier_id : "";
      !earlier.empty()) {
    if (existing_id == earlier) {
      result_log().warning(
          "Warning: the summary comment %s was posted under an earlier token's account, which "
          "these credentials cannot edit: a new summary takes its place",
          earlier);
      existing_id.clear();
    }
    body += "\n\n> \u2139\uFE0F The earlier summary of this pull request (comment " + earlier +
            ") was posted under an earlier token's account, and only its author can edit it: "
            "this comment takes its place.";
  }
  const auto created_at = [&] {
    return write.existing_summary && write.existing_summary->platform_comment_id == existing_id
               ? write.existing_summary->created_at
               : now;
  };

  if (!existing_id.empty()) {
    // This run's own summary already says it: an edit would change nothing.
    if (existing_id == run_summary_id_ && body == run_summary_body_) {
      Log::pipeline().debug("Summary comment %s already shows this review", existing_id);
      return true;
    }
    if (adapter_.update_comment(write.pr_num, existing_id, body)) {
      run_summary_id_ = existing_id;
      record(existing_id, created_at());
      result_log().info("[praxo] Summary comment updated in-place (Review #%d)", revision);
      return true;
    }
    // The update failed, perhaps after it landed. A second summary is never posted beside the
    // first: the summary is looked for again and, where it stands, updated once more (an update
    // says the same whether it lands once or twice).
    std::optional<std::string> standing;
    const bool looked = look_again(write.pr_num);
    if (looked) {
      if (is_own_summary(write.pr_num, existing_id)) {
        standing = existing_id;
      } else {
        // Never one an earlier token's account wrote, which these credentials cannot edit.
        for (const std::string& id : own_.summary_ids) {
          if (own_.earlier_account_ids.contains(id)) continue;
          standing = id;
          break;
        }
      }
    }
    // The update that failed may have landed: the summary already says what it was to say.
    const auto shows = [&](const std::string& id) {
      const auto said = own_.summary_bodies.find(id);
      return said != own_.summary_bodies.end() && said->second == body;
    };
    if (standing && (shows(*standing) || adapter_.update_comment(write.pr_num, *standing, body))) {
      run_summary_id_ = *standing;
      record(*standing, created_at());
      result_log().info("[praxo] Summary comment updated in-place (Review #%d)", revision);
      return true;
    }
    if (!looked || standing) {
      summary_not_updated_ = true;
      summary_shows_first_draft_ =
          existing_id == run_summary_id_ && !known_before_.contains(existing_id);
      result_log().warning("Warning: The summary comment %s could not be updated",
                           standing.value_or(existing_id));
      return false;
    }
    // Gone from the pull request (deleted): a new one takes its place.
    revision = sup::saturating_add(revision, 1);
  }
  const std::optional<std::string> comment_id = adapter_.post_summary_comment(write.pr_num, body);
  if (comment_id && !comment_id->empty()) {
    own_.summary_ids.push_back(*comment_id);
    run_summary_id_ = *comment_id;
    record(*comment_id, now);
    return true;
  }
  // The post failed, perhaps after it landed: what the pull request shows decides, so that a
  // later write of the run edits that comment instead of posting another.
  if (look_again(write.pr_num)) {
    for (const std::string& id : own_.summary_ids) {
      if (known_before_.contains(id)) continue;
      run_summary_id_ = id;
      record(id, now);
      result_log().info("[praxo] Summary comment posted (its answer was lost)");
      return true;
    }
  }
  result_log().warning("Warning: Failed to post review summary");
  return false;
}

bool Poster::write_summary(const FlowArgs& args, std::string body, const SeverityTotals& totals) {
  return post_or_update_summary(SummaryWrite{.pr_num = args.pr_num,
                                             .body = std::move(body),
                                             .existing_summary = args.existing_summary,
                                             .scanned = args.scanned,
                                             .revision = args.revision,
                                             .total_findings = totals,
                                             .repo_owner = args.repo_owner,
                                             .repo_name = args.repo_name});
}

PostCounts Poster::post_summary_mode(const FlowArgs& args) {
  SeverityTotals totals = zero_totals();
  const auto [posted, failed] = detail::count_severities(args.review_results, totals);
  const std::string body = build_summary_body(detail::summary_args(args, totals));
  if (!write_summary(args, body, totals)) {
    result_log().warning("[praxo] ❌ The summary comment could not be posted to %s #%d",
                         args.pr_label, args.pr_num);
    return {.posted = posted,
            .failed = failed,
            .summary_posted = false,
            .summary_not_updated = summary_not_updated_,
            .summary_shows_first_draft = summary_shows_first_draft_};
  }
  result_log().info("[praxo] Review posted to %s #%d — %d file(s) in summary comment",
                    args.pr_label, args.pr_num, posted);
  return {posted, failed};
}

// ---- the system's own comments on the platform ----------------------------------------------

const Poster::OwnComments& Poster::own_comments(int64_t pr_num) {
  if (own_.loaded) return own_;
  own_.loaded = true;
  const std::string account = adapter_.own_account_on(pr_num);
  std::set<std::string> seen_discussions;
  auto scan = [&](const std::vector<Json>& comments) {
    for (const Json& comment : comments) {
      // A GitLab discussion is the system's only when its first note is.
      const Json& discussion = detail::member(comment, "_discussion_id");
      const bool opens_discussion =
          sup::truthy(discussion) && seen_discussions.insert(detail::text_of(discussion)).second;
      if (!praxo::core::hostlink::written_by(comment, account)) continue;
      const bool earlier = praxo::core::hostlink::written_by_earlier_account(comment, account);
      std::string body;
      try {
        body = detail::comment_body(comment);
      } catch (const std::exception&) {
        continue;
      }
      std::vector<std::string> ids;
      if (const Json& id = detail::member(comment, "id"); sup::truthy(id)) {
        ids.push_back(detail::text_of(id));
      }
      if (opens_discussion) ids.push_back(detail::text_of(discussion));
      for (const auto& id : ids) own_.thread_ids[id] = ids.back();
      if (earlier) own_.earlier_account_ids.insert(ids.begin(), ids.end());
      if (detail::is_summary_body(body)) {
        own_.summary_ids.insert(own_.summary_ids.end(), ids.begin(), ids.end());
        for (const auto& id : ids) own_.summary_bodies[id] = body;
      }
      if (const auto fp = models::footer_fingerprint(body)) {
        for (const auto& id : ids) own_.marker_fps[id].push_back(*fp);
      }
    }
  };
  for (const auto& listing : {core::hostlink::read_issue_comments(adapter_, pr_num),
                              core::hostlink::read_comments(adapter_, pr_num)}) {
    if (!listing.ok()) {
      // What the system wrote is unknown, not "nothing": nothing is taken as landed or as its own.
      Log::pipeline().warning("Listing the comments of PR %d failed: %s", pr_num, listing.why());
      own_ = OwnComments{};
      own_.loaded = true;
      own_.unread = listing.why();
      return own_;
    }
    scan(listing.value());
  }
  return own_;
}

std::vector<std::string> Poster::read_listings(int64_t pr_num) {
  auto pause = LISTING_RETRY_PAUSE;
  for (int attempt = 1;; ++attempt) {
    adapter_.failed_listings.clear();
    try {
      (void)adapter_.own_account_on(pr_num);  // whose comments are the system's is read as well
      (void)issue_comments_of(adapter_, pr_num);
      (void)adapter_.get_existing_comments(pr_num);
    } catch (const std::exception& e) {
      // A backend whose listing throws has not read it either.
      adapter_.failed_listings.push_back(std::string("comments (") + e.what() + ")");
    }
    // Where positions name the merge request's version, it is read here with the listings: a
    // version that could not be read is not "no version", and would leave every finding
    // unplaced. The backend names the failed read itself.
    if (auto* versions = adapter_.mr_version_shas()) {
      try {
        (void)versions->get_mr_version_shas(pr_num);
      } catch (const std::exception&) {
      }
    }
    std::vector<std::string> failed = std::move(adapter_.failed_listings);
    adapter_.failed_listings.clear();
    if (failed.empty() || attempt == LISTING_ATTEMPTS) return failed;
    // No pause runs past the budget the adapter's requests are sent under.
    if (const auto* client = dynamic_cast<const core::hostlink::BudgetedClient*>(&adapter_);
        client != nullptr && !client->run_budget().fits(pause)) {
      return failed;
    }
    Log::pipeline().warning("Reading the comments of PR %d failed (%s); trying again", pr_num,
                            failed.front());
    adapter_.forget_listings(pr_num);
    clock_->sleep_for(pause);
    pause *= 2;
  }
}

bool Poster::out_of_time() const {
  const auto* client = dynamic_cast<const core::hostlink::BudgetedClient*>(&adapter_);
  return client != nullptr && client->run_budget().passed();
}

bool Poster::look_again(int64_t pr_num) {
  // The look has the time kept back from the writes (its account probe writes a comment's own
  // text back, which changes nothing).
  const core::hostlink::WritesEnd lifted(std::nullopt);
  adapter_.forget_listings(pr_num);
  own_ = OwnComments{};
  if (!read_listings(pr_num).empty()) return false;
  return own_comments(pr_num).unread.empty();
}

std::optional<std::string> Poster::landed(const std::string& fp) const {
  for (const auto& [id, fps] : own_.marker_fps) {
    if (known_before_.contains(id)) continue;
    if (std::find(fps.begin(), fps.end(), fp) == fps.end()) continue;
    const auto thread = own_.thread_ids.find(id);
    return thread == own_.thread_ids.end() ? id : thread->second;
  }
  return std::nullopt;
}

bool Poster::carries_fingerprint(int64_t pr_num, const std::string& comment_id,
                                 const std::string& fp) {
  const auto& own = own_comments(pr_num);
  auto it = own.marker_fps.find(comment_id);
  if (it == own.marker_fps.end()) return false;
  return std::find(it->second.begin(), it->second.end(), fp) != it->second.end();
}

bool Poster::is_own_summary(int64_t pr_num, const std::string& comment_id) {
  const auto& ids = own_comments(pr_num).summary_ids;
  return std::find(ids.begin(), ids.end(), comment_id) != ids.end();
}

}  // namespace praxo::comments::poster
