// Construction of the pipeline and the road of one run: parse, size check, filter, drift pass,
// review, verdict, reply phases and the metrics flush.
#include "praxo_core/core/pipeline.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/infrastructure/jotter.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::pipeline {

namespace {

const praxo::support::Logger& log() {
  static const praxo::support::Logger& lg = praxo::support::logger("praxo_core.core.pipeline");
  return lg;
}

// Any object of this library: its address tells dladdr which file we were loaded from.
const char module_anchor = 0;

strategies::GetStrategyFn load_strategy_entry() {
  std::filesystem::path library;
  try {
    library =
        praxo::support::module_dir(&module_anchor) / "reply_tracking" / "libpraxo_strategies.so";
  } catch (const std::exception& error) {
    log().warning("Reply tracking is off: %s", error.what());
    return nullptr;
  }
  // The handle is never closed: the strategies stay in use for the life of the process.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    // Loud: a missing library would otherwise switch the feature off unseen.
    log().warning("Reply tracking is off: cannot load %s: %s", library.string(),
                  reason != nullptr ? reason : "unknown reason");
    return nullptr;
  }
  void* entry = dlsym(handle, strategies::GET_STRATEGY_SYMBOL);
  if (entry == nullptr) log().warning("Reply tracking is off: %s has no entry", library.string());
  return reinterpret_cast<strategies::GetStrategyFn>(entry);
}

std::string confidence_text(const std::optional<double>& confidence) {
  if (!confidence) return "?";
  return praxo::support::percent_format("%.2f", {Json(*confidence)});
}

}  // namespace

const strategies::ReplyTrackingStrategy* find_reply_strategy(std::string_view platform) {
  static const strategies::GetStrategyFn entry = load_strategy_entry();
  if (entry == nullptr) return nullptr;
  return entry(std::string(platform).c_str());
}

MetricsPtr build_metrics_collector() {
  if (praxo::support::env_nonempty("PRAXO_METRICS_ENABLED")) {
    return std::make_shared<infrastructure::jotter::JsonlMetricsCollector>();
  }
  return std::make_shared<metrics::NullMetricsCollector>();
}

ConduitPtr resolve_synthesis_client(const tuning::Tuning& config, const ConduitPtr& main_client,
                                    const MetricsPtr& metrics) {
  if (config.synthesis_model.empty() || config.synthesis_model == config.model) return main_client;
  tuning::Tuning copy = config;
  copy.model = config.synthesis_model;
  return conduit::create_conduit(copy, metrics);
}

ReviewPipeline::ReviewPipeline(tuning::Tuning& config, ConduitPtr client, MetricsPtr metrics,
                               ConduitPtr synthesis_client)
    : config(config),
      metrics(metrics ? std::move(metrics) : build_metrics_collector()),
      client(client ? std::move(client) : conduit::create_conduit(config, this->metrics)),
      synthesis_client(synthesis_client
                           ? std::move(synthesis_client)
                           : resolve_synthesis_client(config, this->client, this->metrics)) {}

void ReviewPipeline::start_run() {
  for (const ConduitPtr& held : {client, synthesis_client}) {
    if (held) conduit::hand_budget(*held, budget);
  }
  last_fallback_mode = std::string(FB_NORMAL);
  last_failed_agent_details.clear();
  last_agent_statuses.clear();
  last_ruling.reset();
  last_drift_result.reset();
  last_run_note.clear();
  last_replies_undone.clear();
}

RunOutcome ReviewPipeline::run(const std::filesystem::path& diff_path,
                               const std::optional<blurb::PRDescription>& pr_description,
                               const std::optional<models::Briefing>& briefing) {
  start_run();
  ReplyPhase reply = classify_replies(briefing);
  log().info("[praxo] \u2500\u2500 Step 1/4: Parsing diff");
  return run_parsed(patchreader::parse_diff_file(diff_path), pr_description, reply);
}

RunOutcome ReviewPipeline::run_changes(std::vector<FileChange> changes,
                                       const std::optional<blurb::PRDescription>& pr_description,
                                       const std::optional<models::Briefing>& briefing) {
  start_run();
  ReplyPhase reply = classify_replies(briefing);
  log().info("[praxo] \u2500\u2500 Step 1/4: Parsing diff");
  return run_parsed(std::move(changes), pr_description, reply);
}

ReplyPhase ReviewPipeline::classify_replies(const std::optional<models::Briefing>& briefing) {
  ReplyPhase reply;
  if (!briefing) return reply;
  const strategies::ReplyTrackingStrategy* strategy = get_strategy(briefing->platform);
  if (strategy == nullptr) {
    log().warning(
        "[praxo]   \U0001F4AC Won't-fix reply tracking: platform '%s' not yet supported \u2014 "
        "skipping classify/respond.",
        briefing->platform);
    return reply;
  }
  // Learning from replies is optional: a platform or model failure here warns and the review
  // goes on without it, never throwing the review away.
  try {
    reply.service = strategy->build_wont_fix_svc(*briefing, client);
    if (!reply.service) return reply;
    reply.pr_number = briefing->pr_number;
    log().info("[praxo]   \U0001F4AC Won't-fix classify: PR #%d (%s/%s)", briefing->pr_number,
               briefing->repo_owner, briefing->repo_name);
    reply.classification = reply.service->classify(briefing->pr_number);
  } catch (const std::exception& error) {
    log().warning("[praxo]   \u26A0 Won't-fix reply tracking skipped: %s",
                  praxo::support::utf8::strip(error.what()));
    return ReplyPhase{};
  }
  const strategies::WontFixClassification& found = *reply.classification;
  log().info(
      "[praxo]   \U0001F4AC Won't-fix classify result: %d decision(s), %d state update(s), %d "
      "pattern(s) to allow.",
      static_cast<int64_t>(found.decisions.size()),
      static_cast<int64_t>(found.state_updates.size()),
      static_cast<int64_t>(found.patterns_to_allow.size()));
  // The taught patterns join the caller's configuration, so this run's reviewers see them.
  const auto extended = [](const std::vector<Json>& have, const std::vector<Json>& taught) {
    std::vector<Json> out = have;
    out.insert(out.end(), taught.begin(), taught.end());
    return out;
  };
  if (!found.patterns_to_allow.empty()) {
    config.allowed_patterns = extended(config.allowed_patterns, found.patterns_to_allow);
  }
  if (!found.patterns_to_disallow.empty()) {
    config.disallowed_patterns = extended(config.disallowed_patterns, found.patterns_to_disallow);
  }
  if (!found.state_updates.empty()) {
    try {
      reply.service->apply_state_updates(found, briefing->pr_number);
    } catch (const std::exception& error) {
      log().warning("[praxo]   \u26A0 Won't-fix state updates not applied: %s",
                    praxo::support::utf8::strip(error.what()));
    }
  }
  return reply;
}

void ReviewPipeline::answer_replies(ReplyPhase& reply) {
  if (!reply.service || !reply.classification) return;
  const strategies::WontFixClassification& found = *reply.classification;
  const auto total_threads = static_cast<int64_t>(found.decisions.size());
  if (total_threads == 0) {
    log().info("[praxo]   \U0001F4AC Won't-fix reply tracking: no developer replies found.");
    return;
  }
  log().info(
      "[praxo]   \U0001F4AC Won't-fix reply tracking: %d thread(s) with replies \u2014 "
      "responding...",
      total_threads);
  strategies::WontFixAnswers done;
  try {
    done = reply.service->respond(found, reply.pr_number);
  } catch (const std::exception& error) {
    log().warning("[praxo]   \u26A0 Won't-fix reply tracking failed: %s", error.what());
    log().error("respond() failed for PR #%d: %s", reply.pr_number,
                praxo::support::utf8::strip(error.what()));
    done.undone.emplace_back("the threads not yet answered (answering stopped on an error)");
  }
  last_replies_undone = done.undone;
  const auto decided = [&](std::string_view value) {
    return static_cast<int64_t>(
        std::count_if(found.decisions.begin(), found.decisions.end(), [&](const Json& decision) {
          if (!decision.is_object()) return false;
          const auto it = decision.find("decision");
          return it != decision.end() && it->is_string() && it->get<std::string>() == value;
        }));
  };
  // What was done on the pull request, not what was meant: a reply or close that did not land
  // counts as not done.
  const std::pair<int64_t, std::string_view> counts[] = {
      {done.answered, " answered"},
      {done.closed, " resolved (won't-fix)"},
      {decided("reason_missing"), " awaiting reason"},
      {decided("not_acknowledged"), " reaffirmed"},
      {static_cast<int64_t>(done.undone.size()), " not done"}};
  std::string summary;
  for (const auto& [count, label] : counts) {
    if (count == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += std::to_string(count) + std::string(label);
  }
  if (summary.empty()) summary = "no state changes";
  if (done.undone.empty()) {
    log().info("[praxo]   \U0001F4AC Won't-fix reply tracking complete \u2014 %s.", summary);
  } else {
    log().warning("[praxo]   \u26A0 Won't-fix reply tracking incomplete \u2014 %s.", summary);
  }
}

RunOutcome ReviewPipeline::run_parsed(std::vector<FileChange> changes,
                                      const std::optional<blurb::PRDescription>& pr_description,
                                      ReplyPhase& reply) {
  log().info("[praxo]   %d file(s) found in diff", static_cast<int64_t>(changes.size()));
  // The size gate weighs what would be reviewed: ignored files and files over the per-file caps
  // cost nothing, so a lock-file bump beside a small change must not refuse the change.
  auto [included, excluded] = patchreader::filter_changes(
      std::move(changes), config.ignore_patterns, config.max_diff_lines, config.max_file_bytes);
  // Files left out only for their size were not reviewed: named on standard error, and when
  // nothing else is left the diff is refused for its size instead of passing as clean.
  std::vector<FileChange> oversized;
  int64_t ignored = 0;
  for (const FileChange& change : excluded) {
    if (patchreader::left_out_for_size(change)) oversized.push_back(change);
    if (change.left_out_reason == patchreader::LEFT_OUT_IGNORED) ++ignored;
    // No reviewer can read a binary file: it is named, whichever source sent the diff.
    if (change.left_out_reason == patchreader::LEFT_OUT_BINARY) {
      log().warning("[praxo]   \u26A0 %s not reviewed: %s", change.file_path,
                    change.left_out_reason);
    }
  }
  DiffLimitResult limit = check_diff_limit(included, config.max_diff_lines);
  if (!limit.exceeded) limit = check_diff_bytes(included, config.max_diff_bytes);
  if (included.empty() && !oversized.empty()) {
    limit = check_diff_limit(oversized, config.max_diff_lines);
    if (!limit.exceeded) limit = check_diff_bytes(oversized, config.max_file_bytes, true);
  } else {
    for (const FileChange& change : oversized) {
      log().warning("[praxo]   \u26A0 %s not reviewed: %s", change.file_path,
                    change.left_out_reason);
    }
  }
  if (limit.exceeded) {
    log().warning("[praxo]   \u26A0 Diff too large \u2014 %s", limit.suggestion);
    last_run_note = "diff too large: " + limit.suggestion;
    return {{ReviewResult{std::string(DIFF_LIMIT_PATH), limit.suggestion}}, {}, 0, {}};
  }
  if (ignored > 0) log().info("[praxo]   %d file(s) skipped (ignored patterns)", ignored);
  if (included.empty()) {
    log().info("[praxo]   No files to review after filtering.");
    last_run_note = "no files to review after filtering";
    return {{}, std::move(excluded), 0, {}};
  }
  if (pr_description) run_compass(included, *pr_description);

  auto [orchestrated, failed_agents] = run_orchestration(included, pr_description);
  // A single-pass reply may hold many findings; each is judged as a consolidated one would be,
  // so a weak first finding never takes a strong second one down with it.
  std::vector<ReviewResult> results = one_finding_each(std::move(orchestrated));
  if (report_filter) apply_report_filter(results);

  int64_t total_findings = 0;
  std::set<std::string> files_with_findings;
  for (const ReviewResult& result : results) {
    if (!result.error.empty()) continue;
    const auto found = static_cast<int64_t>(count_findings(result.response).size());
    total_findings += found;
    if (found > 0) files_with_findings.insert(result.file_path);
  }
  log().info("[praxo] \u2500\u2500 Step 3/4: Consolidation \u2014 %d finding(s) across %d file(s)",
             total_findings, static_cast<int64_t>(files_with_findings.size()));
  log().info("[praxo] \u2500\u2500 Step 4/4: Verdict");
  log_verdict();
  const int64_t high_med = count_severity(results, {"high", "medium"});
  const int64_t low = count_severity(results, {"low", "info"});
  if (high_med > 0) {
    log().warning(
        "[praxo]   \u26A0\uFE0F Escalate to human \u2014 %d high/medium finding(s) require "
        "attention",
        high_med);
  } else if (low > 0) {
    log().info("[praxo]   \u2713 Accept with notes \u2014 %d low-severity finding(s) only", low);
  } else if (!last_run_note.empty()) {
    // Nothing was found because nothing could look: never call that a clean review.
    log().warning("[praxo]   \u26A0 No findings, but %s", last_run_note);
  } else {
    log().info("[praxo]   \u2713 Looks good \u2014 no findings");
  }
  answer_replies(reply);
  try {
    metrics->flush(praxo::support::uuid4());
  } catch (const std::exception& error) {
    // The review has been paid for; losing its metrics is no reason to lose its results.
    log().warning("[praxo]   \u26A0 Metrics flush failed (%s); results kept.", error.what());
  }
  // What the reviewers that finished cover; a reviewer that failed covered nothing.
  std::set<std::string> covered;
  for (const ruling::AgentStatus& status : last_agent_statuses) {
    if (status.status == ruling::VERDICT_CLEAN || status.status == ruling::VERDICT_FINDINGS) {
      covered.insert(roster::normalise_category("", status.agent_name));
    }
  }
  const auto reviewed = static_cast<int64_t>(covered.empty() ? 0 : included.size());
  return {std::move(results),
          std::move(excluded),
          reviewed,
          std::move(failed_agents),
          {covered.begin(), covered.end()}};
}

namespace {

// The reviewers a consolidated result's finding is attributed to (each once).
std::set<std::string> attributed_agents(const ReviewResult& result) {
  std::set<std::string> agents;
  for (const Json& finding : count_findings(result.response)) {
    const Json& attribution = praxo::support::member(finding, "attribution");
    if (attribution.is_array()) {
      for (const Json& a : attribution) {
        const Json& name = praxo::support::member(a, "agent_name");
        if (name.is_string()) agents.insert(name.get<std::string>());
      }
    }
    const Json& name = praxo::support::member(finding, "agent_name");
    if (name.is_string() && !name.get<std::string>().empty())
      agents.insert(name.get<std::string>());
  }
  return agents;
}

}  // namespace

void ReviewPipeline::apply_report_filter(std::vector<ReviewResult>& results) {
  std::map<std::string, int64_t> reported;  // per agent, before the filter
  std::map<std::string, int64_t> left_out;
  std::vector<ReviewResult> kept;
  for (ReviewResult& result : results) {
    const bool keep = report_filter(result);
    if (result.error.empty()) {
      for (const std::string& agent : attributed_agents(result)) {
        ++reported[agent];
        if (!keep) ++left_out[agent];
      }
    }
    if (keep) kept.push_back(std::move(result));
  }
  results = std::move(kept);
  for (ruling::AgentStatus& status : last_agent_statuses) {
    if (status.status != ruling::VERDICT_FINDINGS) continue;
    const auto out = left_out.find(status.agent_name);
    if (out == left_out.end()) continue;
    status.finding_count = std::max<int64_t>(0, status.finding_count - out->second);
    if (out->second == reported[status.agent_name]) {
      status.status = ruling::VERDICT_CLEAN;
      status.finding_count = 0;
    }
  }
}

void ReviewPipeline::log_verdict() {
  if (last_agent_statuses.empty()) return;
  const ruling::Ruling ruling = ruling::compute_ruling(last_agent_statuses);
  last_ruling = ruling;
  metrics::RulingMetricsData data;
  data.verdict = ruling.verdict;
  data.clean_count = ruling.clean_count;
  data.finding_count = ruling.finding_count;
  data.error_count = ruling.error_count;
  for (const auto& [code, count] : ruling.errors_by_code) data.errors_by_code[code] = count;
  metrics->record_ruling(data);
  log().info("[praxo]   Verdict: %s  (%d clean, %d findings, %d error)",
             praxo::support::utf8::upper(ruling.verdict), ruling.clean_count, ruling.finding_count,
             ruling.error_count);
  for (const ruling::AgentStatus& status : ruling.breakdown) {
    if (status.status == "error") {
      const std::string code =
          status.error_code && !status.error_code->empty() ? *status.error_code : "?";
      log().warning("[praxo]     \u2022 %s \u2192 error(%s)", status.agent_name, code);
    } else if (status.status == "clean") {
      log().info("[praxo]     \u2022 %s \u2192 clean (confidence %s)", status.agent_name,
                 confidence_text(status.confidence));
    } else {
      log().info("[praxo]     \u2022 %s \u2192 %d finding(s)", status.agent_name,
                 status.finding_count);
    }
  }
}

void ReviewPipeline::run_compass(const std::vector<FileChange>& included,
                                 const blurb::PRDescription& pr_description) {
  try {
    const compass::Compass pass(client);
    last_drift_result = pass.analyze(included, pr_description.acceptance_criteria);
  } catch (const std::exception& error) {
    log().warning("[praxo]   \u26A0 Drift pass failed (%s); skipping drift signal.", error.what());
    last_drift_result.reset();
  }
}

}  // namespace praxo::core::pipeline
