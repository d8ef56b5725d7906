// Resolution of earlier comments: the roads from INITIAL (or a thread's follow-up marker) to the
// state returned, each change through the guard, each reply ending in a state marker.
#include <chrono>
#include <stdexcept>
#include <utility>

#include "praxo_core/comments/waymark.hpp"
#include "praxo_core/comments/waymark_detail.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/snapper.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/pool.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::waymark {

namespace {

using detail::int_at;
using detail::member;
using detail::text_at;
using models::ResolutionVerdict;
using models::value_of;
using praxo::core::snapper::Snapper;
using praxo::core::switchboard::Log;
using H = HunkState;

constexpr std::string_view kAutoResolved = "auto_resolved";
constexpr std::string_view kFollowUpPosted = "follow_up_posted";

std::string judge_failure(const std::exception& error) {
  return "the model failed (" + praxo::support::model_failure(error) + ")";
}

std::string resolve_reply(std::string_view message, const std::string& sentinel) {
  return "✅ " + std::string(message) + "\n\n" + sentinel;
}

std::string follow_up_reply(const std::string& guidance, const std::string& sentinel) {
  return std::string(FOLLOW_UP_HEADLINE) + "\n\n" + praxo::support::markdown::safe_text(guidance) +
         "\n\n" + sentinel;
}

// Whether resolution_status would ask the model about this earlier finding: its thread is open,
// no close of the system's is recorded, and its line is among the file's changed lines.
bool needs_judgement(const Json& prior_entry, const std::string& new_diff) {
  if (praxo::support::truthy(member(prior_entry, "resolved"))) return false;
  const Json& marker = member(prior_entry, "sentinel_state");
  if (marker.is_string() && marker.get<std::string>() == kAutoResolved) return false;
  const int64_t line_number = int_at(prior_entry, "line_number");
  return !new_diff.empty() && line_number != 0 && Snapper::line_in_diff(line_number, new_diff);
}

// The state marker closing one reply record; nullopt for a body that is not text or a timestamp
// not of the system's form.
std::optional<Sentinel> marker_of(const Json& reply) {
  const Json& body = member(reply, "body");
  if (!body.is_string()) return std::nullopt;
  auto record = parse_sentinel(body.get_ref<const std::string&>());
  if (!record || !is_sentinel_timestamp(record->ts)) return std::nullopt;
  return record;
}

// What the model is shown of an earlier finding, and the guidance its thread was given before.
std::pair<models::OriginalFinding, std::optional<std::string>> judgement_inputs(
    const Json& prior_entry) {
  const Json& prior_body = member(prior_entry, "prior_follow_up_body");
  std::optional<std::string> prior_follow_up =
      prior_body.is_null() ? std::nullopt
                           : std::optional(text_at(prior_entry, "prior_follow_up_body"));
  models::OriginalFinding finding = {{"issue", text_at(prior_entry, "comment_body")},
                                     {"code", text_at(prior_entry, "snippet")}};
  return {std::move(finding), std::move(prior_follow_up)};
}

}  // namespace

HunkState Waymark::resolution_status(const std::string& fingerprint, const Json& prior_entry,
                                     const std::string& new_diff) {
  const std::string comment_id = text_at(prior_entry, "platform_comment_id");
  const int64_t line_number = int_at(prior_entry, "line_number");
  const int64_t pr_num = int_at(prior_entry, "pr_num");
  Log::pipeline().debug("[Waymark] resolution_status: fp=%s comment_id=%s line_number=%s",
                        fingerprint, comment_id, line_number);

  const Json& marker = member(prior_entry, "sentinel_state");
  const std::string sentinel_state = marker.is_string() ? marker.get<std::string>() : "";
  if (praxo::support::truthy(member(prior_entry, "resolved"))) {
    transition(H::INITIAL, H::PLATFORM_RESOLVED);
    Log::pipeline().debug("[Waymark] fp=%s → PLATFORM_RESOLVED (thread resolved on platform)",
                          fingerprint);
    // Closed by this system in an earlier run whose closing reply never came (its answer lost,
    // or the reply refused): the reply is owed, and given now, once.
    if (praxo::support::truthy(member(prior_entry, "closed_by_system")) &&
        sentinel_state != kAutoResolved && !comment_id.empty()) {
      const bool removed =
          new_diff.empty() || line_number == 0 || !Snapper::line_in_diff(line_number, new_diff);
      if (const auto sentinel = reply_sentinel(kAutoResolved, fingerprint, comment_id)) {
        finish_close(
            comment_id, pr_num, fingerprint,
            resolve_reply(removed ? CODE_REMOVED_MESSAGE : FULLY_ADDRESSED_MESSAGE, *sentinel));
      }
    }
    return H::PLATFORM_RESOLVED;
  }
  if (sentinel_state == kAutoResolved) return settled_marker(fingerprint, comment_id, pr_num);

  const HunkState prior_state =
      sentinel_state == kFollowUpPosted ? H::FOLLOW_UP_POSTED : H::INITIAL;
  if (new_diff.empty()) {
    transition(prior_state, H::UNTOUCHED);
    Log::pipeline().debug("[Waymark] fp=%s file not in diff → UNTOUCHED", fingerprint);
    return H::UNTOUCHED;
  }
  if (line_number == 0) {
    transition(prior_state, H::UNTOUCHED);
    Log::pipeline().debug("[Waymark] fp=%s line=0 unknown location → UNTOUCHED", fingerprint);
    return H::UNTOUCHED;
  }
  if (!Snapper::line_in_diff(line_number, new_diff)) {
    transition(prior_state, H::CODE_REMOVED);
    Log::pipeline().debug("[Waymark] fp=%s line=%s not in new diff → CODE_REMOVED", fingerprint,
                          line_number);
    return auto_resolve(comment_id, pr_num, fingerprint, CODE_REMOVED_MESSAGE);
  }
  transition(prior_state, H::CHANGED);
  Log::pipeline().debug("[Waymark] fp=%s line=%s present in diff → CHANGED, calling Ilbra",
                        fingerprint, line_number);
  return call_ilbra(comment_id, pr_num, fingerprint, prior_entry, new_diff, H::CHANGED);
}

// The system writes its "auto_resolved" marker only after the platform confirmed the thread
// closed: a thread that carries one and is open again was re-opened by a person, and stays open.
HunkState Waymark::settled_marker(const std::string& fingerprint, const std::string& comment_id,
                                  int64_t /*pr_num*/) {
  transition(H::INITIAL, H::AUTO_RESOLVED);
  Log::pipeline().debug(
      "[Waymark] fp=%s → AUTO_RESOLVED (prior sentinel; thread %s left as people left it)",
      fingerprint, comment_id);
  return H::AUTO_RESOLVED;
}

std::optional<std::string> Waymark::reply_sentinel(std::string_view state,
                                                   const std::string& fingerprint,
                                                   const std::string& comment_id) {
  try {
    return make_sentinel(state, fingerprint, clock_->now());
  } catch (const std::invalid_argument& e) {
    Log::pipeline().warning("[Waymark] no state marker for comment %s: %s — reply not posted",
                            comment_id, e.what());
    return std::nullopt;
  }
}

void Waymark::finish_close(const std::string& comment_id, int64_t pr_num,
                           const std::string& fingerprint, const std::string& reply) {
  if (comment_id.empty()) return;
  const ReplyMatch closes = closing_reply(fingerprint);
  const std::optional<bool> there = reply_in_thread(pr_num, comment_id, closes, false);
  if (there == true) return;
  if (!there) {
    // Whether the reply is there is unknown: sending it could show it twice.
    Log::pipeline().warning(
        "[Waymark] thread %s is resolved; its replies could not be read, so "
        "its closing reply is not sent",
        comment_id);
    unfinished_.insert(fingerprint);
    return;
  }
  if (!answer_in_thread(hands(pr_num, comment_id, reply, closes))) {
    Log::pipeline().warning("[Waymark] thread %s is resolved but its reply could not be posted",
                            comment_id);
    unfinished_.insert(fingerprint);
  }
}

bool Waymark::close_with_reply(int64_t pr_num, const std::string& comment_id,
                               const std::string& fingerprint, const std::string& reply) {
  const ThreadDone done =
      close_then_answer(hands(pr_num, comment_id, reply, closing_reply(fingerprint)));
  if (done.closed && !done.answered) {
    Log::pipeline().warning("[Waymark] thread %s is resolved but its reply could not be posted",
                            comment_id);
  }
  if (!done.closed || !done.answered) unfinished_.insert(fingerprint);
  return done.closed;
}

ThreadHands Waymark::hands(int64_t pr_num, const std::string& comment_id, const std::string& body,
                           const ReplyMatch& match) {
  ThreadHands out;
  out.thread = comment_id;
  out.close = [this, pr_num, comment_id] {
    // The platform's reason for a close it would not make stays for the poster to show.
    adapter_.resolve_refusal.clear();
    return adapter_.resolve_inline_comment(pr_num, comment_id, "");
  };
  out.reply = [this, pr_num, comment_id, body] {
    const auto reply_id = adapter_.reply_to_comment(pr_num, comment_id, body);
    Log::pipeline().debug("[Waymark] reply in thread %s: reply_id=%s", comment_id, reply_id);
    return reply_id && !reply_id->empty();
  };
  out.look = [this, pr_num, comment_id, match] { return look_at(pr_num, comment_id, match); };
  out.out_of_time = [this] {
    const auto* client = dynamic_cast<const praxo::core::hostlink::BudgetedClient*>(&adapter_);
    return client != nullptr && client->run_budget().passed();
  };
  return out;
}

std::optional<bool> Waymark::reply_in_thread(int64_t pr_num, const std::string& comment_id,
                                             const ReplyMatch& match, bool fresh) {
  try {
    if (fresh) adapter_.forget_listings(pr_num);
    // An unknown account ("") owns only sealed replies.
    const std::string account = adapter_.own_account_on(pr_num);
    const auto replies = adapter_.get_thread_replies(pr_num, comment_id);
    if (!replies.ok()) {
      Log::pipeline().warning("[Waymark] the replies of thread %s could not be read: %s",
                              comment_id, replies.why());
      return std::nullopt;
    }
    for (const Json& reply : replies.value()) {
      if (praxo::core::hostlink::written_by(reply, account) && match(reply)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    Log::pipeline().warning("[Waymark] the replies of thread %s could not be read: %s", comment_id,
                            e.what());
  }
  return std::nullopt;
}

Waymark::ReplyMatch Waymark::closing_reply(const std::string& fingerprint) {
  return [fingerprint](const Json& reply) {
    if (const auto marker = marker_of(reply)) {
      return marker->fp == fingerprint && marker->state == kAutoResolved;
    }
    const Json& body = member(reply, "body");
    return body.is_string() &&
           praxo::support::utf8::strip(body.get<std::string>()) == NULL_WAYMARK_REPLY;
  };
}

HunkState Waymark::auto_resolve(const std::string& comment_id, int64_t pr_num,
                                const std::string& fingerprint, std::string_view message) {
  return resolve_with_reply(H::CODE_REMOVED, "_auto_resolve", comment_id, pr_num, fingerprint,
                            message);
}

HunkState Waymark::post_full_resolution(const std::string& comment_id, int64_t pr_num,
                                        const std::string& fingerprint) {
  return resolve_with_reply(H::FULLY_ADDRESSED, "_post_full_resolution", comment_id, pr_num,
                            fingerprint, FULLY_ADDRESSED_MESSAGE);
}

HunkState Waymark::resolve_with_reply(HunkState from_state, const char* step,
                                      const std::string& comment_id, int64_t pr_num,
                                      const std::string& fingerprint, std::string_view message) {
  const std::string prefix = std::string("[Waymark] ") + step;
  Log::pipeline().debug(prefix + ": comment_id=%s fp=%s", comment_id, fingerprint);
  if (comment_id.empty()) {
    transition(from_state, H::REPLY_FAILED);
    return H::REPLY_FAILED;
  }
  const auto sentinel = reply_sentinel(kAutoResolved, fingerprint, comment_id);
  if (!sentinel) {
    transition(from_state, H::REPLY_FAILED);
    return H::REPLY_FAILED;
  }
  const bool ok =
      close_with_reply(pr_num, comment_id, fingerprint, resolve_reply(message, *sentinel));
  const HunkState result = ok ? H::RESOLVE_REPLY_POSTED : H::REPLY_FAILED;
  transition(from_state, result);
  return result;
}

int64_t Waymark::judge_ahead(const std::vector<Judgement>& items,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<const Judgement*> asked;
  for (const Judgement& item : items) {
    if (needs_judgement(item.prior_entry, item.new_diff)) asked.push_back(&item);
  }
  if (asked.empty() || !resolution_strategy_) return 0;
  const std::optional<double> call_deadline =
      deadline ? std::optional(praxo::support::steady_seconds(*deadline)) : std::nullopt;
  std::vector<std::optional<models::ResolutionResult>> answers(asked.size());
  const auto outcomes =
      praxo::support::run_in_rounds(asked.size(), JUDGE_ROUND_SIZE, deadline, [&](std::size_t i) {
        const auto [finding, prior_follow_up] = judgement_inputs(asked[i]->prior_entry);
        answers[i] = resolution_strategy_->resolve_by(finding, asked[i]->new_diff, prior_follow_up,
                                                      call_deadline);
      });
  const bool past = deadline && std::chrono::steady_clock::now() >= *deadline;
  int64_t late = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::string& fp = asked[i]->fingerprint;
    // A call that failed once the deadline had passed ran out of time: not judged, not an error.
    if (!outcomes[i].started || (outcomes[i].error && past)) {
      not_judged_.insert(fp);
      unjudged_.insert_or_assign(fp, std::string(NOT_JUDGED_IN_TIME));
      ++late;
      continue;
    }
    if (outcomes[i].error) {
      try {
        std::rethrow_exception(outcomes[i].error);
      } catch (const std::exception& e) {
        Log::pipeline().warning("ResolutionStrategy.resolve failed (fp=%s): %s", fp, e.what());
        unjudged_.insert_or_assign(fp, judge_failure(e));
      } catch (...) {
        Log::pipeline().warning("ResolutionStrategy.resolve failed (fp=%s): %s", fp,
                                "unknown error");
        unjudged_.insert_or_assign(fp, "the model failed (an unknown error)");
      }
    }
    judged_.insert_or_assign(fp, std::move(answers[i]));
  }
  if (late > 0) {
    Log::pipeline().warning(
        "[Waymark] %d of %d earlier finding(s) not judged in time — their threads stay open", late,
        static_cast<int64_t>(asked.size()));
  }
  return late;
}

int64_t NullWaymark::judge_ahead(const std::vector<Judgement>&,
                                 std::optional<std::chrono::steady_clock::time_point>) {
  return 0;
}

HunkState Waymark::call_ilbra(const std::string& comment_id, int64_t pr_num,
                              const std::string& fingerprint, const Json& prior_entry,
                              const std::string& new_diff, HunkState prior_state) {
  Log::pipeline().debug("[Waymark] _call_ilbra: fp=%s", fingerprint);
  transition(prior_state, H::ILBRA_CALLED);
  std::optional<models::ResolutionResult> result;
  if (const auto judged = judged_.find(fingerprint); judged != judged_.end()) {
    result = judged->second;  // judged ahead; a failure was logged then
  } else if (not_judged_.contains(fingerprint)) {
    Log::pipeline().debug("[Waymark] fp=%s not judged in time — thread left as it is", fingerprint);
  } else {
    const auto [finding, prior_follow_up] = judgement_inputs(prior_entry);
    try {
      if (!resolution_strategy_) throw std::runtime_error("no resolution strategy");
      result = resolution_strategy_->resolve(finding, new_diff, prior_follow_up);
    } catch (const std::exception& e) {
      Log::pipeline().warning("ResolutionStrategy.resolve failed (fp=%s): %s", fingerprint,
                              e.what());
      unjudged_.insert_or_assign(fingerprint, judge_failure(e));
    } catch (...) {
      Log::pipeline().warning("ResolutionStrategy.resolve failed (fp=%s): %s", fingerprint,
                              "unknown error");
      unjudged_.insert_or_assign(fingerprint, "the model failed (an unknown error)");
    }
  }
  if (!result) {
    transition(H::ILBRA_CALLED, H::ILBRA_ERROR);
    return H::ILBRA_ERROR;
  }
  Log::pipeline().debug("[Waymark] ilbra verdict: %s guidance=%r", value_of(result->verdict()),
                        praxo::support::utf8::slice(result->guidance(), 0, 60));
  if (result->verdict() == ResolutionVerdict::FULLY) {
    transition(H::ILBRA_CALLED, H::FULLY_ADDRESSED);
    return post_full_resolution(comment_id, pr_num, fingerprint);
  }
  transition(H::ILBRA_CALLED, H::NOT_FULLY_ADDRESSED);
  return post_follow_up(comment_id, pr_num, fingerprint, result->guidance());
}

HunkState Waymark::post_follow_up(const std::string& comment_id, int64_t pr_num,
                                  const std::string& fingerprint, const std::string& guidance) {
  Log::pipeline().debug("[Waymark] _post_follow_up: comment_id=%s fp=%s", comment_id, fingerprint);
  const auto sentinel =
      comment_id.empty() ? std::nullopt : reply_sentinel(kFollowUpPosted, fingerprint, comment_id);
  if (sentinel) {
    const std::string body = follow_up_reply(guidance, *sentinel);
    // Only this reply's own marker, timestamp and all, tells it landed: the thread may hold the
    // follow-up of an earlier run.
    const auto sent = parse_sentinel(body);
    if (answer_in_thread(hands(pr_num, comment_id, body, [sent](const Json& reply) {
          const auto marker = marker_of(reply);
          return marker && sent && *marker == *sent;
        }))) {
      transition(H::NOT_FULLY_ADDRESSED, H::FOLLOW_UP_POSTED);
      return H::FOLLOW_UP_POSTED;
    }
    Log::pipeline().warning("[Waymark] the follow-up reply in thread %s could not be posted",
                            comment_id);
    follow_ups_missing_.insert(fingerprint);
  }
  transition(H::NOT_FULLY_ADDRESSED, H::REPLY_FAILED);
  return H::REPLY_FAILED;
}

HunkState NullWaymark::resolution_status(const std::string& fingerprint, const Json& prior_entry,
                                         const std::string&) {
  const Json& id = member(prior_entry, "platform_comment_id");
  const std::string comment_id = text_at(prior_entry, "platform_comment_id");
  const auto pr_num = praxo::support::int_of(member(prior_entry, "pr_num"));
  if (id.is_null() || comment_id.empty() || !pr_num || *pr_num == 0) return H::UNTOUCHED;
  const std::string reply(NULL_WAYMARK_REPLY);
  if (praxo::support::truthy(member(prior_entry, "resolved"))) {
    // Closed by this system in an earlier run whose reply never came: it is owed, and given now.
    // A thread a person closed gets no further word.
    if (praxo::support::truthy(member(prior_entry, "closed_by_system"))) {
      finish_close(comment_id, *pr_num, fingerprint, reply);
    }
    return H::PLATFORM_RESOLVED;
  }
  return close_with_reply(*pr_num, comment_id, fingerprint, reply) ? H::RESOLVE_REPLY_POSTED
                                                                   : H::UNTOUCHED;
}

}  // namespace praxo::comments::waymark
