// Construction of the pipeline and the road of one run: parse, size check, filter, drift pass,
// review, verdict, reply phases and the metrics flush.
#include "praxo_core/core/pipeline.hpp"

#include <mutex>
#include <set>

#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/infrastructure/jotter.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::pipeline {

namespace {

const praxo::support::Logger& log() {
  static const praxo::support::Logger& lg = praxo::support::logger("praxo_core.core.pipeline");
  return lg;
}

std::mutex& reply_mutex() {
  static std::mutex m;
  return m;
}
ReplyServiceFactory& reply_factory() {
  static ReplyServiceFactory factory;
  return factory;
}

std::shared_ptr<ReplyService> find_reply_service(const models::Briefing& briefing,
                                                 const ConduitPtr& client, tuning::Tuning& config) {
  ReplyServiceFactory factory;
  {
    const std::lock_guard<std::mutex> lock(reply_mutex());
    factory = reply_factory();
  }
  return factory ? factory(briefing, client, config) : nullptr;
}

std::string confidence_text(const std::optional<double>& confidence) {
  if (!confidence) return "?";
  return praxo::support::percent_format("%.2f", {Json(*confidence)});
}

}  // namespace

void register_reply_service_factory(ReplyServiceFactory factory) {
  const std::lock_guard<std::mutex> lock(reply_mutex());
  reply_factory() = std::move(factory);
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

RunOutcome ReviewPipeline::run(const std::filesystem::path& diff_path,
                               const std::optional<blurb::PRDescription>& pr_description,
                               const std::optional<models::Briefing>& briefing) {
  last_fallback_mode = std::string(FB_NORMAL);
  last_failed_agent_details.clear();
  last_agent_statuses.clear();
  last_ruling.reset();
  last_drift_result.reset();
  last_run_note.clear();
  std::shared_ptr<ReplyService> reply;
  if (briefing) {
    reply = find_reply_service(*briefing, client, config);
    if (reply) reply->classify_and_apply(config);
  }
  log().info("[praxo] \u2500\u2500 Step 1/4: Parsing diff");
  return run_parsed(patchreader::parse_diff_file(diff_path), pr_description, std::move(reply));
}

RunOutcome ReviewPipeline::run_changes(std::vector<FileChange> changes,
                                       const std::optional<blurb::PRDescription>& pr_description,
                                       const std::optional<models::Briefing>& briefing) {
  last_fallback_mode = std::string(FB_NORMAL);
  last_failed_agent_details.clear();
  last_agent_statuses.clear();
  last_ruling.reset();
  last_drift_result.reset();
  last_run_note.clear();
  std::shared_ptr<ReplyService> reply;
  if (briefing) {
    reply = find_reply_service(*briefing, client, config);
    if (reply) reply->classify_and_apply(config);
  }
  log().info("[praxo] \u2500\u2500 Step 1/4: Parsing diff");
  return run_parsed(std::move(changes), pr_description, std::move(reply));
}

RunOutcome ReviewPipeline::run_parsed(std::vector<FileChange> changes,
                                      const std::optional<blurb::PRDescription>& pr_description,
                                      std::shared_ptr<ReplyService> reply) {
  log().info("[praxo]   %d file(s) found in diff", static_cast<int64_t>(changes.size()));
  const DiffLimitResult limit = check_diff_limit(changes, config.max_diff_lines);
  if (limit.exceeded) {
    log().warning("[praxo]   \u26A0 Diff too large \u2014 %s", limit.suggestion);
    last_run_note = "diff too large: " + limit.suggestion;
    return {{ReviewResult{std::string(DIFF_LIMIT_PATH), limit.suggestion}}, {}, 0, {}};
  }
  auto [included, excluded] = patchreader::filter_changes(
      std::move(changes), config.ignore_patterns, config.max_diff_lines);
  if (!excluded.empty()) {
    log().info("[praxo]   %d file(s) skipped (ignored patterns)",
               static_cast<int64_t>(excluded.size()));
  }
  if (included.empty()) {
    log().info("[praxo]   No files to review after filtering.");
    last_run_note = "no files to review after filtering";
    return {{}, std::move(excluded), 0, {}};
  }
  if (pr_description) run_compass(included, *pr_description);

  auto [results, failed_agents] = run_orchestration(included, pr_description);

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
  if (reply) {
    try {
      reply->respond();
    } catch (const std::exception& error) {
      log().warning("[praxo]   \u26A0 Won't-fix replies not answered (%s)", error.what());
    }
  }
  try {
    metrics->flush(praxo::support::uuid4());
  } catch (const std::exception& error) {
    // The review has been paid for; losing its metrics is no reason to lose its results.
    log().warning("[praxo]   \u26A0 Metrics flush failed (%s); results kept.", error.what());
  }
  return {std::move(results), std::move(excluded), static_cast<int64_t>(included.size()),
          std::move(failed_agents)};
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
