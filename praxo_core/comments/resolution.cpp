// The comment-resolution service: earlier findings, and their fate, from the platform alone (its
// threads and the system's own markers there), and the resolution of the fixed.
#include "praxo_core/comments/resolution.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "praxo_core/comments/fingerprint.hpp"
#include "praxo_core/comments/ledger.hpp"
#include "praxo_core/comments/trawl.hpp"
#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/hostlink.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/core/winnow.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::resolution {

namespace {

namespace hl = praxo::core::hostlink;
using models::CommentState;
using models::Platform;
using praxo::core::switchboard::Log;

// How much of the commit and of its author a reply shows.
constexpr std::ptrdiff_t kShaChars = 12;
constexpr std::ptrdiff_t kAuthorChars = 80;

using praxo::support::member;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string id_of(const Json& value) { return hl::id_text(value).value_or(""); }

// Outside text on one line of a comment, cut to size first so no escape is cut in half.
std::string one_line(std::string_view text, std::ptrdiff_t max_chars) {
  return support::markdown::safe_text(
      support::utf8::slice(support::utf8::strip(std::string(text)), 0, max_chars));
}

// One earlier finding of the system as the platform shows it.
struct Earlier {
  std::string comment_id;
  std::optional<std::string> thread_id;
  std::string fingerprint;
  std::string file_path;
  std::string body;
  bool resolved_on_platform = false;  // closed on the platform now
  bool closer_is_system = false;      // closed, and the platform names the system as who closed it
  bool closed_by_system = false;      // an earlier run closed it (its own marker says so)
  bool acknowledged = false;          // the system answered a reply in the thread (reply tracking)
};

// The top comment above a comment; a cycle ends the walk where it stands.
std::string root_of(std::string id, const std::map<std::string, std::string>& parent_of) {
  for (std::size_t steps = 0; steps <= parent_of.size(); ++steps) {
    const auto it = parent_of.find(id);
    if (it == parent_of.end()) return id;
    id = it->second;
  }
  return "";
}

// The system's finding comments (a top comment `account` wrote with a fingerprint marker), one
// per finding: an open thread before a closed one, else the first.
std::vector<Earlier> earlier_findings(const std::vector<Json>& records,
                                      const std::string& account) {
  std::map<std::string, std::string> parent_of;
  for (const Json& r : records) {
    const Json& parent = member(member(r, "parent"), "id");
    if (!parent.is_null()) parent_of[id_of(member(r, "id"))] = id_of(parent);
  }
  std::vector<Earlier> found;
  std::map<std::string, std::size_t> by_fp;
  for (const Json& r : records) {
    const std::string id = id_of(member(r, "id"));
    if (parent_of.count(id) != 0 || member(r, "deleted") == Json(true)) continue;
    if (!hl::written_by(r, account)) continue;
    const auto fp = trawl::find_fp_marker(text_of(member(member(r, "content"), "raw")));
    if (!fp) continue;
    const std::string thread = id_of(member(r, "thread_id"));
    Earlier e{.comment_id = id,
              .thread_id = thread.empty() ? std::nullopt : std::optional(thread),
              .fingerprint = *fp,
              .file_path = text_of(member(member(r, "inline"), "path")),
              .body = text_of(member(member(r, "content"), "raw")),
              .resolved_on_platform = !member(r, "resolution").is_null(),
              .closer_is_system = waymark::closed_by(r, account)};
    const auto [it, added] = by_fp.emplace(*fp, found.size());
    if (added) {
      found.push_back(std::move(e));
    } else if (found[it->second].resolved_on_platform && !e.resolved_on_platform) {
      found[it->second] = std::move(e);  // posted again after its old thread was closed
    }
  }
  // The system's closing marker stands for a close the platform confirmed: a thread that carries
  // one and is open was re-opened by a person. Only the system's own markers are read, and only
  // in the thread of their finding.
  std::map<std::string, std::size_t> by_comment;
  for (std::size_t i = 0; i < found.size(); ++i) by_comment[found[i].comment_id] = i;
  for (const Json& r : records) {
    if (!hl::written_by(r, account)) continue;
    const auto it = by_comment.find(root_of(id_of(member(r, "id")), parent_of));
    if (it == by_comment.end()) continue;
    const std::string text = text_of(member(member(r, "content"), "raw"));
    if (id_of(member(r, "id")) != found[it->second].comment_id &&
        text.find(core::winnow::ACK_MARKER) != std::string::npos) {
      found[it->second].acknowledged = true;
    }
    const auto marker = waymark::parse_sentinel(text);
    if (marker && marker->fp == found[it->second].fingerprint &&
        (marker->state == "auto_resolved" || marker->state == "platform_resolved")) {
      found[it->second].closed_by_system = true;
    }
  }
  return found;
}

// An account lookup that failed is asked this many times in all.
constexpr int kTries = 2;

// The account these credentials post as; "" where the platform holds none of the system's
// comments yet. A lookup that failed is asked again, and one that stays unknown throws: taking
// "unknown" for "none" would leave every fixed thread open and say nothing was to be done.
std::string account_of(wharf::Wharf& adapter, const hl::AccountSession* session,
                       const std::string& repo_owner, const std::string& repo_name,
                       int64_t pr_number) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string account = adapter.own_account_on(repo_owner, repo_name, pr_number);
    // On an account every workflow shares, the system's comments are those its key sealed:
    // without that key none can be told, and "none of the system's" would be a guess.
    if (account.empty() && session != nullptr && session->decided() && session->shared()) {
      throw support::PlatformError(std::string(hl::UNSEALED_SHARED_ACCOUNT) +
                                   "; no thread was resolved");
    }
    if (!account.empty() || session == nullptr || session->decided()) return account;
    if (adapter.run_budget().passed()) break;
  }
  const std::string why = session->last_problem();
  throw support::PlatformError("the account these credentials post as could not be learnt" +
                               (why.empty() ? std::string() : " (" + why + ")") +
                               "; no thread was resolved");
}

struct Thread {
  const std::string& repo_owner;
  const std::string& repo_name;
  int64_t pr_number;
};

// The run's budget, and the part of it the closes and replies may use: a write whose answer
// hangs leaves the rest for looking whether it landed, so the run never calls missing what is on
// the pull request.
struct Budgets {
  support::RunBudget full;
  support::RunBudget writes;
};
constexpr int kLookShare = 4;  // of what is left when the writes start

Budgets budgets_of(const support::RunBudget& full) {
  if (!full.bounded()) return {full, full};
  return {full, full.keeping(full.left() / kLookShare)};
}

// The finding `comment_id` as the platform shows it now; nullopt when that cannot be read.
std::optional<Earlier> reread(wharf::Wharf& adapter, const Budgets& budgets, const Thread& at,
                              const std::string& account, const std::string& comment_id) {
  adapter.set_run_budget(budgets.full);
  std::optional<Earlier> found;
  try {
    for (Earlier& now : earlier_findings(
             adapter.get_all_pr_comments(at.repo_owner, at.repo_name, at.pr_number), account)) {
      if (now.comment_id == comment_id) found = std::move(now);
    }
  } catch (const std::exception& error) {
    Log::cli().warning("Comments of PR #%d could not be read again: %s", at.pr_number,
                       error.what());
  }
  adapter.set_run_budget(budgets.writes);
  return found;
}

// One finding's thread as the one door of every close and closing reply reaches it through the
// adapter: closed, answered with `reply`, and read afresh from the whole listing (under the full
// budget) where a write's answer was lost. The platform's reason for a refused close lands in
// `refusal`.
waymark::ThreadHands hands_for(wharf::Wharf& adapter, const Budgets& budgets, const Thread& at,
                               const Earlier& e, const std::string& account,
                               const std::string& reply, std::string& refusal) {
  waymark::ThreadHands out;
  out.thread = e.comment_id;
  out.close = [&adapter, &at, &e, &refusal] {
    adapter.resolve_refusal.clear();
    const bool closed = adapter.resolve_comment(at.repo_owner, at.repo_name, at.pr_number,
                                                e.comment_id, e.thread_id);
    refusal = adapter.resolve_refusal;
    return closed;
  };
  out.reply = [&adapter, &at, &e, reply] {
    // A reply that did not land throws.
    (void)adapter.post_reply(at.repo_owner, at.repo_name, at.pr_number, e.comment_id, e.thread_id,
                             reply);
    return true;
  };
  out.look = [&adapter, &budgets, &at, &account, &e] {
    using Now = support::Read<waymark::ThreadNow>;
    const auto now = reread(adapter, budgets, at, account, e.comment_id);
    if (!now) return Now::failed("the thread of comment " + e.comment_id + " could not be read");
    // The system's closing marker in the thread is its reply.
    return Now::of({.closed = now->resolved_on_platform, .answered = now->closed_by_system});
  };
  out.out_of_time = [&budgets] { return budgets.writes.passed(); };
  return out;
}

enum class Fate { FIXED, DISCUSSED, OPEN };

// What became of an earlier finding, as its thread shows it: closed after the system answered a
// reply in it (reply tracking settles a won't-fix or a deferral so) is dismissed in discussion;
// otherwise closed is fixed and open is open.
Fate platform_fate(const Earlier& e) {
  if (!e.resolved_on_platform) return Fate::OPEN;
  return e.acknowledged && !e.closed_by_system ? Fate::DISCUSSED : Fate::FIXED;
}

void count(ResolutionSummary& summary, Fate fate) {
  if (fate == Fate::FIXED) ++summary.fixed_count;
  if (fate == Fate::DISCUSSED) ++summary.discussed_count;
  if (fate == Fate::OPEN) ++summary.remaining_count;
}

}  // namespace

struct CommentResolutionService::Fresh {
  detail::NewReview review;
  std::string commit_sha;
  std::string commit_author;
};

namespace detail {

namespace {

// Every fingerprint under which one finding may match an earlier comment.
void add_fingerprints(std::set<std::string>& out, const Json& f, const std::string& fallback_path,
                      std::size_t index) {
  const std::string fp = text_of(member(f, "fingerprint"));
  std::string path = text_of(member(f, "file_path"));
  if (path.empty()) path = fallback_path;
  const Json& line_value =
      member(f, "line_number").is_null() ? member(f, "line") : member(f, "line_number");
  const auto line = support::int_of(line_value);
  if (!fp.empty()) {
    out.insert(fp);
  } else if (!path.empty() && line && *line >= 0) {
    for (auto& c : fingerprint::candidate_fingerprints(path, *line)) out.insert(std::move(c));
  } else {
    throw std::invalid_argument("new findings: entry " + std::to_string(index) +
                                " has neither a fingerprint nor a file_path with a line_number");
  }
}

// The report of `praxo review --format json`: its findings, the files it could not review and
// the reviewers that failed. A review refused for its size reviewed nothing at all.
NewReview read_review_report(const Json& report) {
  NewReview out;
  const Json& results = member(report, "results");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& r = results[i];
    const std::string path = text_of(member(r, "file_path"));
    if (path == DIFF_LIMIT_PATH) {
      throw std::invalid_argument(
          "new findings: the review refused the diff for its size and reports nothing to "
          "compare");
    }
    const Json& finding = member(r, "finding");
    if (finding.is_object()) {
      add_fingerprints(out.fingerprints, finding, path, i);
    } else if (!path.empty()) {
      // A failed file, or a reply without findings records: nothing there can be compared.
      out.unreviewed_files.insert(path);
    }
  }
  // What the noise filters set aside was still reported: its comment is not "no longer reported".
  const Json& suppressed = member(report, "suppressed");
  for (std::size_t i = 0; suppressed.is_array() && i < suppressed.size(); ++i) {
    const Json& finding = member(suppressed[i], "finding");
    if (finding.is_object()) {
      add_fingerprints(out.fingerprints, finding, text_of(member(suppressed[i], "file_path")), i);
    }
  }
  for (const Json& agent : member(report, "failed_agents")) {
    const std::string name =
        agent.is_string() ? agent.get<std::string>() : text_of(member(agent, "name"));
    if (!name.empty()) out.failed_agents.insert(support::utf8::lower(name));
  }
  return out;
}

}  // namespace

NewReview read_new_review(const Json& new_findings) {
  // The report of a review that failed holds no findings to compare: every earlier finding
  // would read as fixed.
  if (const Json& error = member(new_findings, "error");
      new_findings.is_object() && !error.is_null()) {
    throw std::invalid_argument(
        "new findings: the report is of a review that failed (" +
        one_line(error.is_string() ? error.get<std::string>() : error.dump(), 200) +
        "): it has no findings to compare");
  }
  if (new_findings.is_object() && member(new_findings, "results").is_array()) {
    return read_review_report(new_findings);
  }
  const Json& list = new_findings.is_object() ? member(new_findings, "findings") : new_findings;
  if (!list.is_array()) {
    throw std::invalid_argument(
        "new findings must be a JSON list of findings or the report of 'praxo review --format "
        "json', got " +
        support::type_name(new_findings));
  }
  NewReview out;
  for (std::size_t i = 0; i < list.size(); ++i) add_fingerprints(out.fingerprints, list[i], "", i);
  return out;
}

bool left_alone(const NewReview& review, std::string_view file_path, std::string_view body) {
  if (review.unreviewed_files.count(std::string(file_path)) != 0) return true;
  // The comment body credits each reviewer on a line of its own: "*Elvy · Security*".
  for (const std::string& agent : review.failed_agents) {
    const std::string credit = "*" + support::utf8::title_case(agent) + " \u00B7 ";
    if (body.starts_with(credit) || body.find("\n" + credit) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string resolved_message(std::string_view commit_sha, std::string_view commit_author) {
  std::string text = "\u2705 Resolved: this finding is no longer reported";
  const std::string sha = one_line(commit_sha, kShaChars);
  const std::string author = one_line(commit_author, kAuthorChars);
  if (!sha.empty()) text += " as of commit " + sha;
  if (!author.empty()) text += " (" + author + ")";
  return text + ".";
}

}  // namespace detail

std::shared_ptr<wharf::Wharf> platform_adapter(Platform platform) {
  return wharf::get_wharf(platform);
}

CommentResolutionService::CommentResolutionService(std::string repo_path, AdapterFactory adapters,
                                                   std::shared_ptr<support::Clock> clock)
    : repo_path_(repo_path.empty() ? "." : std::move(repo_path)),
      adapters_(std::move(adapters)),
      clock_(std::move(clock)) {}

CommentResolutionService::~CommentResolutionService() = default;

ResolutionSummary CommentResolutionService::process_new_review(
    Platform platform, const std::string& repo_owner, const std::string& repo_name,
    int64_t pr_number, const Json& new_findings, const std::string& commit_sha,
    const std::string& commit_author) {
  const Fresh fresh{.review = detail::read_new_review(new_findings),
                    .commit_sha = commit_sha,
                    .commit_author = commit_author};
  return process(platform, repo_owner, repo_name, pr_number, &fresh);
}

ResolutionSummary CommentResolutionService::process_pr_scan(Platform platform,
                                                            const std::string& repo_owner,
                                                            const std::string& repo_name,
                                                            int64_t pr_number) {
  return process(platform, repo_owner, repo_name, pr_number, nullptr);
}

ResolutionSummary CommentResolutionService::process(Platform platform,
                                                    const std::string& repo_owner,
                                                    const std::string& repo_name, int64_t pr_number,
                                                    const Fresh* fresh) {
  const std::string platform_text(models::value_of(platform));
  const std::string full_name = repo_owner + "/" + repo_name;
  const auto adapter = adapters_(platform);
  // The checkout is the pull request's own tree: its stores are written, never read.
  ledger::CheckoutLedger ledger(repo_path_, clock_);
  ResolutionSummary summary;
  if (account_) adapter->share_account(account_);
  const std::string account =
      account_of(*adapter, account_.get(), repo_owner, repo_name, pr_number);
  const std::vector<Earlier> found =
      earlier_findings(adapter->get_all_pr_comments(repo_owner, repo_name, pr_number), account);
  const Budgets budgets = budgets_of(adapter->run_budget());
  adapter->set_run_budget(budgets.writes);
  // The reply that closes a fixed finding, its state marker last.
  const auto closing_reply = [&](const Earlier& e) {
    return detail::resolved_message(fresh->commit_sha, fresh->commit_author) + "\n\n" +
           waymark::make_sentinel("auto_resolved", e.fingerprint, clock_->now());
  };
  for (const Earlier& e : found) {
    Fate fate = platform_fate(e);
    const bool reopened = e.closed_by_system && !e.resolved_on_platform;
    const Thread at{repo_owner, repo_name, pr_number};
    if (fresh != nullptr && e.closer_is_system && !e.closed_by_system && !e.acknowledged) {
      // An earlier run closed the thread and its reply never came (refused, or its answer lost):
      // the reply is owed, and given now, once. A thread a person closed gets no word, nor one
      // reply tracking closed with its answer.
      std::string refusal;
      if (!waymark::answer_in_thread(
              hands_for(*adapter, budgets, at, e, account, closing_reply(e), refusal))) {
        summary.unanswered_comment_ids.push_back(e.comment_id);
      }
    }
    if (fate == Fate::OPEN && !reopened && fresh != nullptr &&
        fresh->review.fingerprints.count(e.fingerprint) == 0 &&
        !detail::left_alone(fresh->review, e.file_path, e.body)) {
      std::string refusal;
      const waymark::ThreadDone done = waymark::close_then_answer(
          hands_for(*adapter, budgets, at, e, account, closing_reply(e), refusal));
      if (!done.closed) {
        summary.unresolved_comment_ids.push_back(e.comment_id);
        summary.unresolved_reasons.push_back(refusal);
      } else {
        fate = Fate::FIXED;
        if (!done.answered) summary.unanswered_comment_ids.push_back(e.comment_id);
      }
      if (fate == Fate::FIXED) {
        const std::string reason =
            "no longer reported" +
            (fresh->commit_sha.empty() ? std::string() : " as of " + fresh->commit_sha);
        ledger.record_state(platform_text, full_name, pr_number, e.fingerprint, e.comment_id,
                            e.file_path, 0, CommentState::AUTO_RESOLVED, reason);
      }
    }
    count(summary, fate);
  }
  adapter->set_run_budget(budgets.full);
  ledger.record_counts(platform_text, full_name, pr_number, summary.fixed_count,
                       summary.discussed_count, summary.remaining_count);
  return summary;
}

}  // namespace praxo::comments::resolution
