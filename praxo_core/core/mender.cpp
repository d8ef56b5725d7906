#include "praxo_core/core/mender.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/fixsmith.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/sorter.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/pool.hpp"

namespace praxo::core::mender {

namespace {

const support::Logger& log() {
  static const support::Logger& lg = support::logger("praxo_core.core.mender");
  return lg;
}

// The header path of a "+++ " line, without a trailing tab-separated time stamp.
std::string_view header_path(std::string_view line) {
  std::string_view path = line.substr(4);
  if (const std::size_t tab = path.find('\t'); tab != std::string_view::npos) {
    path = path.substr(0, tab);
  }
  if (!path.empty() && path.back() == '\r') path.remove_suffix(1);
  return path;
}

// While it lives, a backend that takes a run's budget sends under the part of it that ends by
// `deadline`; its own budget is given back after, pauses a server asked for kept.
class NarrowedBudget {
 public:
  NarrowedBudget(hostlink::Hostlink& link,
                 std::optional<std::chrono::steady_clock::time_point> deadline)
      : client_(deadline ? dynamic_cast<hostlink::BudgetedClient*>(&link) : nullptr) {
    if (client_ == nullptr) return;
    kept_ = client_->run_budget();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    client_->set_run_budget(kept_.within(std::max(left, std::chrono::milliseconds{0})));
  }
  ~NarrowedBudget() {
    if (client_ != nullptr) client_->set_run_budget(kept_);
  }
  NarrowedBudget(const NarrowedBudget&) = delete;
  NarrowedBudget& operator=(const NarrowedBudget&) = delete;

 private:
  hostlink::BudgetedClient* client_;
  support::RunBudget kept_;
};

bool names_file(std::string_view line, std::string_view file_path) {
  if (!line.starts_with("+++ ")) return false;
  const std::string_view path = header_path(line);
  return path == file_path || (path.starts_with("b/") && path.substr(2) == file_path);
}

bool post_apply(hostlink::Hostlink& link, int64_t pr_id, const hostlink::DiffPosition& position,
                const fixsmith::CodeFix& fix) {
  auto* poster = link.apply_suggestions();
  if (poster == nullptr) throw std::logic_error("the backend offers no apply suggestions");
  return poster->post_apply_suggestion(pr_id, position, fix);
}

// A suggestion waiting to be posted with the run's others, and what names it.
struct Pending {
  const models::AIReview* finding;
  std::string marker;
  int64_t findings = 1;  // the findings that brought this same fix
};

// GitHub takes the run's suggestions as one review, so the pull request gets one notification
// and one review for them, not one each. Whether each was posted, in order.
// A generator call that ran out of the run's time: counted as not done, not as unfixable.
// Why the model failed when `error` is its failure; none for any other error (a finding whose
// line is not in the file, say).
std::optional<std::string> model_failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const conduit::ProviderError& e) {
    return support::model_failure(e);
  } catch (...) {
    return std::nullopt;
  }
}

bool timed_out(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const conduit::ProviderTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<bool> post_together(hostlink::Hostlink& link, int64_t pr_id,
                                const std::vector<hostlink::SuggestedChange>& changes,
                                const std::vector<Pending>& pending) {
  try {
    auto* poster = link.suggested_changes();
    if (poster == nullptr) throw std::logic_error("the backend offers no suggested changes");
    std::vector<bool> posted = poster->post_suggested_changes(pr_id, changes);
    posted.resize(changes.size(), false);
    return posted;
  } catch (const std::exception& e) {
    for (const Pending& p : pending) {
      log().warning("Fix suggestion for %s:%d could not be posted: %s", p.finding->file_path,
                    p.finding->line_number, e.what());
    }
    return std::vector<bool>(changes.size(), false);
  }
}

// The fix markers of the comments the system's account wrote on the pull request, read once a
// run and only when there is a fix to post: a fix whose marker closes one of them was posted
// before. A listing (or the account) that could not be read is no empty listing: then nothing
// can be told apart, and nothing is posted.
class EarlierComments {
 public:
  EarlierComments(hostlink::Hostlink& link, int64_t pr_id) : link_(link), pr_id_(pr_id) {}

  // Whether the comments could be read; false after a failed read (it is not tried again).
  [[nodiscard]] bool readable() {
    read();
    return readable_;
  }
  [[nodiscard]] bool hold(const std::string& marker) {
    read();
    return markers_.contains(marker);
  }
  void add(std::string marker) { markers_.insert(std::move(marker)); }

 private:
  void read() {
    if (read_) return;
    read_ = true;
    link_.failed_listings.clear();
    const std::string account = link_.own_account_on(pr_id_);
    const auto comments = hostlink::read_comments(link_, pr_id_);
    if (account.empty() || !link_.failed_listings.empty() || !comments.ok()) {
      log().warning(
          "Fix suggestions not posted on PR %d: the comments already there could not "
          "be read",
          pr_id_);
      readable_ = false;
      return;
    }
    for (const support::Json& comment : comments.value()) {
      if (!hostlink::written_by(comment, account)) continue;
      const support::Json& body = support::member(comment, "body");
      if (!body.is_string()) continue;
      if (auto marker = fixsmith::closing_fix_marker(body.get_ref<const std::string&>())) {
        markers_.insert(std::move(*marker));
      }
    }
  }

  hostlink::Hostlink& link_;
  int64_t pr_id_;
  bool read_ = false;
  bool readable_ = true;
  std::set<std::string> markers_;
};

// A finding the generator is asked about, and what came back.
struct Attempt {
  const models::AIReview* finding;
  const std::string* content;
  std::optional<fixsmith::CodeFix> fix{};
};

}  // namespace

namespace detail {

std::string file_section(std::string_view file_path, std::string_view diff) {
  std::string out;
  bool in_file = false;
  bool in_hunks = false;
  std::size_t start = 0;
  while (start < diff.size()) {
    std::size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    const std::string_view line = diff.substr(start, end - start);
    const std::size_t next = end + 1;
    // A following file starts at its "diff --git" line, or at a "---"/"+++" pair without one.
    const bool next_header =
        line.starts_with("diff --git") ||
        (line.starts_with("--- ") && next < diff.size() && diff.substr(next).starts_with("+++ "));
    if (in_file && next_header) break;
    if (names_file(line, file_path)) {
      in_file = true;
    } else if (in_file && (in_hunks || line.starts_with("@@"))) {
      in_hunks = true;
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = next;
  }
  return in_file ? out : std::string(diff);
}

}  // namespace detail

RuvelSummary run_ruvel_analysis(const std::vector<models::AIReview>& findings,
                                const std::string& diff,
                                const std::map<std::string, std::string>& file_contents,
                                conduit::Conduit& conduit, hostlink::Hostlink& hostlink,
                                int64_t pr_id, const std::string& platform,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  RuvelSummary summary{0, 0, 0, 0, static_cast<int64_t>(findings.size())};
  static const std::string kNoContent;
  std::vector<Attempt> attempts;
  for (const models::AIReview& finding : findings) {
    const auto it = file_contents.find(finding.file_path);
    const std::string& content = it == file_contents.end() ? kNoContent : it->second;
    const sorter::FixabilityResult fixability = sorter::classify_finding(finding, diff, content);
    if (fixability.category == "unfixable") {
      ++summary.unfixable_count;
    } else if (fixability.category == "context-dependent" || !fixability.is_fixable) {
      ++summary.manual_review_count;
    } else {
      attempts.push_back({&finding, &content});
    }
  }
  // A few calls at a time under the one deadline: a fix not generated by then is counted, and
  // its finding keeps its comment.
  const std::optional<double> call_deadline =
      deadline ? std::optional(support::steady_seconds(*deadline)) : std::nullopt;
  const auto outcomes =
      support::run_in_rounds(attempts.size(), FIX_ROUND_SIZE, deadline, [&](std::size_t i) {
        Attempt& a = attempts[i];
        a.fix = fixsmith::generate_fix(*a.finding, *a.content, diff, conduit, 3, call_deadline);
      });
  // The platform requests that post the fixes end by the same deadline.
  const NarrowedBudget narrowed(hostlink, deadline);
  EarlierComments earlier(hostlink, pr_id);
  std::vector<hostlink::SuggestedChange> together;
  std::vector<Pending> pending;
  const auto post_pending = [&] {
    if (together.empty()) return;
    const std::vector<bool> posted = post_together(hostlink, pr_id, together, pending);
    together.clear();
    for (std::size_t i = 0; i < posted.size(); ++i) {
      (posted[i] ? summary.posted_suggestions_count : summary.unposted_count) +=
          pending[i].findings;
    }
  };
  try {
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const models::AIReview& finding = *attempts[i].finding;
      if (!outcomes[i].started || timed_out(outcomes[i].error)) {
        ++summary.not_in_time_count;
        continue;
      }
      // A model that failed gave no fix: that is no finding a person has to fix by hand.
      if (const auto failed =
              outcomes[i].error ? model_failure_of(outcomes[i].error) : std::nullopt) {
        if (summary.failed_count++ == 0) summary.failure = *failed;
        continue;
      }
      // Any other failure, or a reply without a usable fix, leaves it to a person.
      const std::optional<fixsmith::CodeFix>& fix = attempts[i].fix;
      if (outcomes[i].error || !fix) {
        ++summary.manual_review_count;
        continue;
      }
      // Only a reply that rewrites the lines it was given can be applied with one click; anything
      // else is left to the finding's own comment and a person.
      std::optional<fixsmith::CodeFix> suggestion = fixsmith::fitted(*fix);
      if (!suggestion) {
        ++summary.manual_review_count;
        if (fix->fixed_lines == fix->original_lines) {
          log().warning("Fix for %s:%d not suggested: it changes nothing", finding.file_path,
                        finding.line_number);
        } else {
          log().warning(
              "Fix for %s:%d not suggested: its %d line(s) do not rewrite lines %d-%d as "
              "asked",
              finding.file_path, finding.line_number, fix->fixed_lines.size(), fix->start_line,
              fix->end_line);
        }
        continue;
      }
      ++summary.auto_fixable_count;
      const std::string marker = fixsmith::suggestion_marker(finding.file_path, *suggestion);
      if (!earlier.readable()) {
        ++summary.unposted_count;
        continue;
      }
      if (earlier.hold(marker)) {
        ++summary.posted_suggestions_count;  // it stands on the pull request from an earlier run
        continue;
      }
      // The position counts within the finding's own file, not across the whole diff.
      const hostlink::DiffPosition position = hostlink.resolve_position(
          finding.file_path, finding.line_number, detail::file_section(finding.file_path, diff));
      if (platform != "gitlab") {
        // Two findings may bring the same fix: it goes out once.
        auto same = std::find_if(pending.begin(), pending.end(),
                                 [&](const Pending& p) { return p.marker == marker; });
        if (same != pending.end()) {
          ++same->findings;
        } else {
          together.push_back({position, *suggestion});
          pending.push_back({&finding, marker});
        }
        continue;
      }
      bool posted = false;
      try {
        posted = post_apply(hostlink, pr_id, position, *suggestion);
      } catch (const std::exception& e) {
        log().warning("Fix suggestion for %s:%d could not be posted: %s", finding.file_path,
                      finding.line_number, e.what());
      }
      if (posted) {
        ++summary.posted_suggestions_count;
        earlier.add(marker);
      } else {
        ++summary.unposted_count;
      }
    }
  } catch (...) {
    post_pending();  // an error that ends the run leaves the earlier findings' fixes posted
    throw;
  }
  post_pending();
  if (summary.not_in_time_count > 0) {
    log().warning("%d fix suggestion(s) not generated in time — their findings keep their comments",
                  summary.not_in_time_count);
  }
  return summary;
}

std::string RuvelSummary::to_markdown() const {
  if (total_findings == 0) return "🤖 **Ruvel Analysis:** No findings to review.";
  std::vector<std::string> lines;
  if (auto_fixable_count > 0) {
    lines.push_back("🔧 **Auto-fixable:** " + std::to_string(auto_fixable_count) + " issue(s) (" +
                    std::to_string(posted_suggestions_count) +
                    " suggestion(s) posted — click to apply)");
  }
  if (manual_review_count > 0) {
    lines.push_back("⚠️ **Needs manual review:** " + std::to_string(manual_review_count) +
                    " issue(s)");
  }
  if (unfixable_count > 0) {
    lines.push_back("❌ **Unfixable:** " + std::to_string(unfixable_count) +
                    " issue(s) (code not in diff or insufficient context)");
  }
  if (not_in_time_count > 0) {
    lines.push_back("⏱️ **Not done in time:** " + std::to_string(not_in_time_count) +
                    " issue(s) (no fix generated before the deadline)");
  }
  if (unposted_count > 0) {
    lines.push_back("❌ **Not posted:** " + std::to_string(unposted_count) +
                    " suggestion(s) (not on the pull request)");
  }
  if (failed_count > 0) {
    lines.push_back("❌ **Not generated:** " + std::to_string(failed_count) +
                    " issue(s) (the model failed: " + failure + ")");
  }
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace praxo::core::mender
