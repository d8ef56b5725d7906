// The orchestrated review: shared pre-analysis, reviewer tools, agent loading and priming,
// routing, the reviewer runs with the rate-limit cascade, and consolidation; and the single-pass
// review it falls back to when no agent definition loads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "praxo_core/comments/recap.hpp"
#include "praxo_core/core/doctrine.hpp"
#include "praxo_core/core/formatting.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/core/primer.hpp"
#include "praxo_core/core/switchyard.hpp"
#include "praxo_core/core/toolbox.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::pipeline {

namespace {

namespace utf8 = praxo::support::utf8;
using launcher::AgentRunResult;
using launcher::ParallelRunResult;

// These lower-case names must match what agent->name() returns: consolidate compares them to find
// the two prompts, and ILBRA and QUARN are also the keys used to look up AGENT_EMOJIS.
constexpr std::string_view ORCHESTRATOR = "orvan";
constexpr std::string_view ILBRA = "ilbra";
constexpr std::string_view QUARN = "quarn";

// The function-local static looks the logger up on the first call rather than at program start,
// and later calls reuse the same reference.
const praxo::support::Logger& log() {
  static const praxo::support::Logger& lg = praxo::support::logger("praxo_core.core.pipeline");
  return lg;
}

// Renders a client's identity for the mismatch error in build_consolidator. With a 64-bit address
// printed as 0x and up to 16 digits, the text takes 12 + 18 + 1 characters plus the terminator,
// which just fits the 32 bytes; snprintf cuts anything longer instead of overrunning.
std::string address_text(const void* address) {
  if (address == nullptr) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "<Conduit at %p>", address);
  return text;
}

// Builds the name shown in log lines, using the part of the role before the first spaced em dash.
// A display name "Ann" with the role "Security — injection and secrets" gives "Ann [Security]".
// Without a definition or a role the label is the bare name.
std::string agent_label(const roster::LoadedAgent& agent) {
  const roster::AgentDefinition* def = agent.definition();
  const std::string role = def != nullptr ? def->role : std::string();
  const std::string display =
      def != nullptr && !def->display_name.empty() ? def->display_name : agent.name();
  const std::size_t dash = role.find(" \u2014 ");
  // When the role has no dash, find returns npos and substr(0, npos) keeps the whole role.
  const std::string short_role = utf8::strip(role.substr(0, dash));
  return short_role.empty() ? display : display + " [" + short_role + "]";
}

std::string labels(const roster::AgentList& agents) {
  std::string out;
  for (const auto& agent : agents) out += (out.empty() ? "" : ", ") + agent_label(*agent);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Text after the last dot, without the dot: "src/a.tar.gz" gives "gz". A path with no dot comes
// back whole, so "Makefile" gives "Makefile" and the fallback still has a token for that file.
std::string extension_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Runs the pre-analysis without letting its failure stop the review. A result that reports failure
// is logged and returned as it is, while a std::exception is replaced by a fallback result built
// from the file extensions. Callers must therefore expect a result whose orchestrator_response is
// empty.
prescan::PrescanResult shared_analysis(const OrchestrationModules& modules,
                                       const std::vector<FileChange>& included,
                                       conduit::Conduit& client, const std::string& provider) {
  log().info("[praxo]   Running shared diff analysis...");
  try {
    prescan::PrescanResult shared = modules.run_prescan(included, client, provider);
    if (shared.success()) {
      const auto& response = shared.orchestrator_response;
      // A response that names neither areas nor agents has nothing to format, so it is logged like
      // an absent one, by the start of its summary.
      if (response && (!response->detected_areas.empty() || !response->selected_agents.empty())) {
        for (const std::string& line :
             utf8::splitlines(modules.format_selection_message(*response))) {
          log().info("[praxo]   %s", line);
        }
      } else {
        log().info("[praxo]   Shared analysis: %s...", utf8::slice(shared.summary, 0, 80));
      }
    } else {
      log().warning(
          "[praxo]   Shared analysis unavailable (%s) \u2014 running all agents as fallback.",
          shared.error);
    }
    return shared;
  } catch (const std::exception& error) {
    log().warning("[praxo]   Shared analysis failed (%s) \u2014 using fallback.", error.what());
    std::vector<std::string> languages;
    // One entry per file, repeats included: a.py, b.py and c.ts give py, py, ts. run_orchestration
    // later hands the languages of the returned result to the primer.
    for (const FileChange& change : included) languages.push_back(extension_of(change.file_path));
    return prescan::PrescanResult::fallback(std::move(languages));
  }
}

// The three tools are passed by position, so their order here has to follow the members of
// roster::ReviewerTools.
roster::ReviewerTools reviewer_tools(const toolbox::ReviewerToolset& set) {
  return {roster::reviewer_tool(set.peek), roster::reviewer_tool(set.excerpt),
          roster::reviewer_tool(set.hunt)};
}

// Reduces a loaded agent to the name and trigger patterns the router works with. An agent without
// a definition passes a null pattern pointer and still gets a view, so it is not dropped here.
switchyard::AgentView view_of(const std::shared_ptr<roster::LoadedAgent>& agent) {
  const roster::AgentDefinition* def = agent->definition();
  return {agent->name(), switchyard::agent_def_from(def ? &def->trigger_patterns : nullptr)};
}

}  // namespace

// Fills every callable with the real implementation; a member left empty would throw
// std::bad_function_call when the review reaches it. The lambdas also pin arguments the
// orchestration does not choose, such as the summary line limit of the prescan. repo_root stays
// unset, which makes run_orchestration use the working directory.
OrchestrationModules import_orchestration() {
  OrchestrationModules modules;
  modules.load_all_agents = [](const tuning::Tuning& config, const ConduitPtr& client,
                               const roster::ReviewerTools& tools) {
    return roster::load_all_agents(config, client, std::nullopt, tools);
  };
  modules.run_agents_parallel =
      [](const std::vector<launcher::AgentPtr>& agents, const std::vector<FileChange>& changes,
         const prescan::PrescanResult* shared, const launcher::RunOptions& options) {
        return launcher::run_agents_parallel(agents, changes, shared, options);
      };
  modules.run_prescan = [](const std::vector<FileChange>& changes, conduit::Conduit& client,
                           std::string_view provider) {
    return prescan::run_prescan(changes, client, prescan::DEFAULT_MAX_DIFF_SUMMARY_LINES, provider);
  };
  modules.route = [](const std::vector<FileChange>& changes, const roster::AgentList& loaded,
                     const prescan::PrescanResult* shared, const tuning::Tuning* config) {
    // view_of is supplied here, which keeps the router's adapter out of the signature that a
    // replacement has to implement.
    return switchyard::route(changes, loaded, view_of, shared, config);
  };
  modules.format_selection_message = [](const prescan::OrchestratorResponse& response) {
    return formatting::format_selection_message(response);
  };
  return modules;
}

// Returns the consolidated results together with the names of the reviewers that failed. The
// prompts are primed before routing and running, because the reviewers are taken from the loaded
// agents that the injections work on. Both the pre-analysis and routing have a fallback, but
// AllAgentsFailedError and the wiring error of build_consolidator leave this method.
std::pair<std::vector<ReviewResult>, std::vector<std::string>> ReviewPipeline::run_orchestration(
    const std::vector<FileChange>& included,
    const std::optional<blurb::PRDescription>& pr_description) {
  log().info(
      "[praxo] \u2500\u2500 Step 2/4: AI review (orchestrated) \u2014 %d file(s), %d agent(s) "
      "available",
      static_cast<int64_t>(included.size()),
      static_cast<int64_t>(std::size(roster::REVIEWER_NAMES)));
  // The client is dereferenced here, so it must be set before the orchestration starts.
  const prescan::PrescanResult shared =
      shared_analysis(modules, included, *client, config.provider);
  // The same root is given to the reviewer tools and later to consolidation, so both resolve paths
  // against one directory.
  const std::filesystem::path repo_root =
      modules.repo_root ? *modules.repo_root : std::filesystem::current_path();
  const toolbox::ReviewerToolset toolset =
      toolbox::build_reviewer_toolset(config, included, repo_root);

  log().info("[praxo]   Loading agents...");
  const roster::AgentList loaded = modules.load_all_agents(config, client, reviewer_tools(toolset));
  // With no agents there is nothing to prime or route. The single-pass review takes over with the
  // same files, and the pre-analysis result is not used further.
  if (loaded.empty()) {
    log().warning(
        "[praxo]   \u26A0 No agent definition could be loaded \u2014 falling back to the "
        "single-pass review.");
    return run_simplified(included);
  }
  log().info("[praxo]   Agents loaded (%d): %s", static_cast<int64_t>(loaded.size()),
             labels(loaded));

  if (pr_description) {
    inject_briefing(loaded, briefing::BriefingExtractor(*pr_description));
    log().info("[praxo]   PR context injected \u2014 smart filtering active.");
  }
  // One non-empty list is enough; both are passed along, so the other may be empty.
  if (!config.allowed_patterns.empty() || !config.disallowed_patterns.empty()) {
    doctrine::inject_patterns(loaded, config.allowed_patterns, config.disallowed_patterns);
    log().info("[praxo]   Pattern guidance injected \u2014 %d allowed, %d disallowed.",
               static_cast<int64_t>(config.allowed_patterns.size()),
               static_cast<int64_t>(config.disallowed_patterns.size()));
  }
  // An empty primary_language is turned into nullopt, which lets the primer tell "not configured"
  // from a language name. The languages found by the pre-analysis go along in either case, and the
  // log line appears only when the primer returns a language.
  const std::optional<std::string> language = primer::inject_language_context(
      loaded,
      config.primary_language.empty() ? std::nullopt
                                      : std::optional<std::string>(config.primary_language),
      std::optional<std::vector<std::string>>(shared.languages));
  if (language) log().info("[praxo]   Language priming injected \u2014 %s", *language);

  log().info("[praxo]   Routing files to agents (Orvan)...");
  roster::AgentList routed;
  try {
    auto [selection, chosen] = modules.route(included, loaded, &shared, &config);
    // An empty choice means the whole loaded list, so a router that matches nothing does not leave
    // the review without agents.
    routed = chosen.empty() ? loaded : std::move(chosen);
    log().info("[praxo]   Routed to: %s", labels(routed));
    metrics::RoutingMetricsData data;
    if (shared.orchestrator_response) {
      for (const auto& agent : shared.orchestrator_response->selected_agents) {
        data.ai_suggested_agents.push_back(agent.name);
      }
    }
    data.algorithm_selected_agents = selection.algorithm_filtered_agents;
    for (const auto& agent : routed) data.final_agents.push_back(agent->name());
    // The source describes whether the pre-analysis suggested at least one agent, not whether its
    // suggestions were followed. Without a response the list stays empty and the value is
    // "algorithm_fallback".
    data.routing_source = data.ai_suggested_agents.empty() ? "algorithm_fallback" : "ai_assisted";
    data.model_used = config.model;
    metrics->record_routing(data);
  } catch (const std::exception& error) {
    log().warning("[praxo]   Orvan routing failed (%s) \u2014 running all allowed agents.",
                  error.what());
    // Assigned again because the exception may come after routed was already filled, for example
    // from the metrics call at the end of the block.
    routed = loaded;
  }

  std::vector<launcher::AgentPtr> reviewers;
  std::vector<std::string> removed;
  for (const auto& agent : routed) {
    // Infrastructure agents leave the pool that reviews files but stay in routed, which
    // consolidate searches for the Ilbra and Quarn prompts. Filtering routed itself would lose
    // those prompts.
    if (switchyard::is_infrastructure_agent(agent->name())) {
      removed.push_back(agent->name());
    } else {
      reviewers.push_back(agent);
    }
  }
  if (!removed.empty()) {
    log().info("[praxo]   (Infrastructure agents excluded from review pool: %s)", join(removed));
  }

  const ParallelRunResult batch = run_reviewers(reviewers, included, shared);
  std::vector<std::string> failed_names;
  for (const AgentRunResult& result : batch.agent_results) {
    if (!result.success()) failed_names.push_back(result.agent_name);
  }
  // Three failures out of three abort the run, while two out of three continue with the remaining
  // findings. If reviewers were started but the batch holds no result, 0 == 0 also aborts; no
  // failure can then be found, which is why the message falls back to "unknown". An empty pool is
  // excluded and only leaves a note.
  if (!reviewers.empty() && failed_names.size() == batch.agent_results.size()) {
    const auto first = std::find_if(batch.agent_results.begin(), batch.agent_results.end(),
                                    [](const AgentRunResult& r) { return !r.success(); });
    throw AllAgentsFailedError(first == batch.agent_results.end() ? std::string("unknown")
                                                                  : first->error);
  }
  // Must be set before consolidate runs, because consolidate appends to last_run_note and this
  // plain assignment would overwrite its text.
  if (reviewers.empty()) last_run_note = "no reviewer agent was routed to this diff";
  return {consolidate(batch, routed, included, repo_root), std::move(failed_names)};
}

// Runs the pool in one of two ways, then derives the failure details and agent statuses from the
// batch in the same manner for both. With n above 1 a single call handles all reviewers; otherwise
// they run one at a time, and only that road steps down to a reduced context after a rate limit.
// The parallel road leaves last_fallback_mode as it was.
ParallelRunResult ReviewPipeline::run_reviewers(const std::vector<launcher::AgentPtr>& reviewers,
                                                const std::vector<FileChange>& included,
                                                const prescan::PrescanResult& shared) {
  const int64_t n = config.max_parallel_agents;
  const std::string mode_label =
      n == 1 ? std::string("sequentially") : "in parallel (max " + std::to_string(n) + ")";
  log().info("[praxo]   Running %d reviewer(s) %s...", static_cast<int64_t>(reviewers.size()),
             mode_label);
  launcher::RunOptions options;
  options.timeout_seconds = static_cast<double>(config.agent_timeout_seconds);
  options.retry_on_schema_fail = config.retry_on_schema_fail;
  ParallelRunResult batch;
  if (n > 1) {
    options.max_workers = n;
    batch = modules.run_agents_parallel(reviewers, included, &shared, options);
  } else {
    options.max_workers = 1;
    std::string mode(FB_NORMAL);
    std::vector<std::string> names;
    for (const auto& agent : reviewers) names.push_back(agent->name());
    // Computed once, since the assignments depend on the pre-analysis and the file list and not on
    // the current mode. A null pointer stands for a pre-analysis without a response.
    const FileAssignments assignments = extract_orvan_file_assignments(
        shared.orchestrator_response ? &*shared.orchestrator_response : nullptr, names, included);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& agent : reviewers) {
      // Captures mode by reference, so calling it again after a mode change rebuilds the agent's
      // file list for the new mode. The agent runs as a batch of one, and none is returned when
      // the launcher hands back no result.
      const auto run_one = [&]() -> std::optional<AgentRunResult> {
        const ParallelRunResult one = modules.run_agents_parallel(
            {agent}, build_agent_changes(agent->name(), mode, included, assignments), &shared,
            options);
        if (one.agent_results.empty()) return std::nullopt;
        return one.agent_results.front();
      };
      std::optional<AgentRunResult> result = run_one();
      // An agent without a result is left out of the batch and so counts neither as succeeded nor
      // as failed.
      if (!result) continue;
      if (is_rate_limit_error(*result)) {
        // Each agent gets at most one step down and one retry. The new mode stays in force for the
        // agents after it, which avoids hitting the limit again with full context. When no further
        // mode exists, the rate-limit failure is kept as the agent's result.
        if (const std::optional<std::string> next = next_fallback(mode)) {
          mode = *next;
          std::string shown = mode;
          // Changes the logged copy only: "file_assigned" is shown as "file-assigned", while mode
          // keeps the underscore spelling that build_agent_changes and next_fallback receive.
          std::replace(shown.begin(), shown.end(), '_', '-');
          log().warning(
              "[praxo]   \u26A0 Rate limit hit on %s \u2014 switching to %s mode (reduced "
              "context)",
              agent->name(), shown);
          // The retry replaces the failed attempt, so the batch holds one result for this agent
          // and a successful retry does not count as a failure.
          result = run_one();
          if (!result) continue;
        }
      }
      batch.agent_results.push_back(std::move(*result));
    }
    last_fallback_mode = mode;
    // Measured here because each launcher call in this branch covers just one agent; it includes
    // the retries.
    batch.total_elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  int64_t succeeded = 0;
  int64_t failed = 0;
  for (const AgentRunResult& result : batch.agent_results) {
    if (result.success()) {
      ++succeeded;
      continue;
    }
    ++failed;
    // A timeout takes precedence over whatever error text the result carries. Its type and call
    // site are left blank in the details below, so the reason "timed out" stands alone.
    const std::string reason = result.timed_out
                                   ? std::string("timed out")
                                   : short_error(result.error, result.error_type, result.call_site);
    log().warning("[praxo]   \u26A0 Agent %s failed: %s", result.agent_name, reason);
    last_failed_agent_details.push_back({result.agent_name,
                                         result.timed_out ? std::string() : result.error_type,
                                         result.timed_out ? std::string() : result.call_site,
                                         reason, result.timed_out ? "true" : "false"});
  }
  // Cleared first so that the statuses describe this batch alone. Failed agents get an entry too,
  // which lets the verdict see them.
  last_agent_statuses.clear();
  for (const AgentRunResult& result : batch.agent_results) {
    ruling::AgentStatus status;
    status.agent_name = result.agent_name;
    if (result.timed_out) {
      status.status = "error";
      status.error_code = "internal_error";
    } else {
      // A result without a status is recorded as "findings", even when its finding list is empty.
      status.status = result.status.empty() ? std::string("findings") : result.status;
      // Counts what the agent returned, before consolidate applies its cap: a reply with 70
      // findings is recorded as 70 here, although 50 go on.
      status.finding_count = static_cast<int64_t>(result.findings.size());
      status.error_code = result.error_code;
      status.summary = result.summary;
      status.confidence = result.confidence;
    }
    last_agent_statuses.push_back(std::move(status));
  }
  for (const AgentRunResult& result : batch.agent_results) {
    if (!result.success()) continue;
    log().info("[praxo]   [%s] \u2192 %d finding(s)", result.agent_name,
               static_cast<int64_t>(result.findings.size()));
  }
  log().info("[praxo]   %d agent(s) succeeded, %d failed.", succeeded, failed);
  return batch;
}

// Turns the successful reviewers' findings into one result per merged finding. Findings are capped
// per reviewer, converted, then grouped, synthesised and post-processed by the consolidator. It
// also runs with an empty batch, as when no reviewer was routed.
std::vector<ReviewResult> ReviewPipeline::consolidate(const ParallelRunResult& batch,
                                                      const roster::AgentList& routed,
                                                      const std::vector<FileChange>& included,
                                                      const std::filesystem::path& repo_root) {
  log().info("[praxo]   %s Ilbra is consolidating findings...",
             comments::recap::AGENT_EMOJIS.at(ILBRA));
  std::vector<comments::models::AgentFinding> raw;
  int64_t raw_count = 0;
  const auto warn = [](const std::string& text) {
    log().warning("[praxo]   \u26A0 Finding repaired: %s", text);
  };
  for (const AgentRunResult& result : batch.agent_results) {
    if (!result.success()) continue;
    const std::vector<AIReview> kept = capped_findings(result.findings);
    // For a reply of 70 findings the note reads "reported 70 findings; only the 50 most severe
    // were consolidated". Several such notes are joined by "; ", after any note already present.
    if (kept.size() < result.findings.size()) {
      log().warning(
          "[praxo]   \u26A0 %s reported %d findings; only the %d most severe are consolidated",
          result.agent_name, static_cast<int64_t>(result.findings.size()),
          static_cast<int64_t>(kept.size()));
      // The report says it too: standard error is gone once the job's log is.
      last_run_note += (last_run_note.empty() ? "" : "; ") + result.agent_name + " reported " +
                       std::to_string(result.findings.size()) + " findings; only the " +
                       std::to_string(kept.size()) + " most severe were consolidated";
    }
    for (const AIReview& finding : kept) {
      // Counted before conversion, so a finding that cannot be converted is in the logged total
      // but not in raw. With 10 kept findings and one without a usable path, raw holds 9 and the
      // log starts from 10.
      ++raw_count;
      if (auto converted = air_to_agent_finding(finding, warn))
        raw.push_back(std::move(*converted));
    }
  }
  // None means that the agent was not in the routed list or had no definition, which differs from
  // a definition whose prompt is empty.
  std::optional<std::string> ilbra_prompt;
  std::optional<std::string> quarn_prompt;
  for (const auto& agent : routed) {
    const roster::AgentDefinition* def = agent->definition();
    if (def == nullptr) continue;
    if (agent->name() == ILBRA) ilbra_prompt = def->system_prompt;
    if (agent->name() == QUARN) quarn_prompt = def->system_prompt;
  }
  if (!quarn_prompt) {
    log().warning(
        "[praxo]   Quarn system prompt not found in routed_agents (quarn.yaml may be missing or "
        "unparseable). Falling back to the built-in default prompt \u2014 verification quality "
        "will be degraded.");
  }
  std::map<std::string, std::string> diff_by_file;
  // Keyed by path: should a path occur twice, the later diff replaces the earlier one.
  for (const FileChange& change : included) diff_by_file[change.file_path] = change.diff;
  // Declared before parts so that it is destroyed after them, because the last post-processor in
  // the chain holds a reference to it.
  std::vector<comments::models::ConsolidatedFinding> summary_sink;
  const ConsolidatorParts parts =
      build_consolidator(ilbra_prompt, quarn_prompt, diff_by_file, repo_root, summary_sink);
  const std::vector<comments::models::ConsolidatedFinding> merged =
      parts.consolidator->consolidate(raw);
  log().info("[praxo]   %d findings \u2192 %d after consolidation", raw_count,
             static_cast<int64_t>(merged.size()));
  // Comes after consolidate, since the verifier and the guard gather their counts while the chain
  // runs.
  log_quarn_summary(*parts.quarn, *parts.tether);
  metrics::SynthesisMetricsData data;
  data.total_findings = static_cast<int64_t>(merged.size());
  // Findings outside singleton groups count as synthesised: of 5 merged findings with 3
  // singletons, the count is 2.
  data.synthesised_count = std::count_if(merged.begin(), merged.end(),
                                         [](const auto& f) { return f.group_type != "singleton"; });
  metrics->record_synthesis(data);

  std::vector<ReviewResult> results;
  results.reserve(merged.size());
  for (const auto& finding : merged) {
    Json response = Json::object();
    // Each finding is wrapped in its own "findings" array, the form count_findings reads from a
    // response. Two findings in one file therefore give two results with the same path.
    response["findings"] = Json::array({consolidated_to_dict(finding)});
    results.push_back({finding.file_path, praxo::support::dumps(response)});
  }
  return results;
}

// The verifier and guard processors are shared with the caller, not copied, so the caller's
// pointers can read the counts after the chain has run.
std::vector<PostProcessorPtr> build_consolidation_postprocessors(
    const QuarnPostProcessorPtr& quarn_post_processor,
    const TetherPostProcessorPtr& orphan_guard_post_processor,
    std::vector<comments::models::ConsolidatedFinding>& summary_sink) {
  return {std::make_shared<comments::consolidator::NoOpSuggestionDropper>(), quarn_post_processor,
          orphan_guard_post_processor,
          std::make_shared<comments::consolidator::UnanchoredFindingExtractor>(summary_sink)};
}

// Wires grouping, synthesis and post-processing around synthesis_client, which must not be null
// because the verifier takes it by dereference. The same diffs, repository root and commit go to
// synthesis, verifier and guard, so all three judge a finding against one state of the code.
ConsolidatorParts ReviewPipeline::build_consolidator(
    const std::optional<std::string>& ilbra_system_prompt,
    const std::optional<std::string>& quarn_system_prompt,
    const std::map<std::string, std::string>& diff_by_file, const std::filesystem::path& repo_root,
    std::vector<comments::models::ConsolidatedFinding>& summary_sink) {
  namespace cons = comments::consolidator;
  const ConduitPtr reasoning = synthesis_client;
  std::optional<std::string> synthesis_prompt = ilbra_system_prompt;
  // Without earlier findings the routed prompt is passed on unchanged, even when it is none. With
  // them, an absent or empty prompt is first replaced by the built-in one; otherwise the appended
  // section would be the entire prompt. The extra newline keeps the closing fence on its own line
  // when the TOML does not end with one.
  if (!prior_findings_toml.empty()) {
    synthesis_prompt =
        (ilbra_system_prompt && !ilbra_system_prompt->empty() ? *ilbra_system_prompt
                                                              : cons::synthesis_system_prompt()) +
        "\n\n## Findings already posted on this pull request\n\nEarlier reviews "
        "posted these findings, each with its state. Do not report them again as "
        "new.\n\n```toml\n" +
        prior_findings_toml + (prior_findings_toml.ends_with('\n') ? "" : "\n") + "```\n";
  }
  ConsolidatorParts parts;
  parts.verifier =
      std::make_shared<comments::_verifier::QuarnVerifier>(*reasoning, quarn_system_prompt);
  // The larger of the two numbers is used, so max_parallel_agents can raise the verifier's figure
  // but not push it below QUARN_ROUND_SIZE: a setting of 1 meant for sequential reviewers still
  // leaves a full round here.
  parts.quarn = std::make_shared<comments::_verifier::QuarnVerifyPostProcessor>(
      *parts.verifier, repo_root, diff_by_file,
      std::max(config.max_parallel_agents, comments::_verifier::QUARN_ROUND_SIZE), reviewed_commit,
      static_cast<double>(config.agent_timeout_seconds));
  parts.tether = std::make_shared<comments::_tether::TetherPostProcessor>(repo_root, diff_by_file,
                                                                          reviewed_commit);
  auto synthesis = std::make_shared<cons::IlbraSingleShotStrategy>(
      reasoning, synthesis_prompt, diff_by_file, repo_root,
      static_cast<double>(config.agent_timeout_seconds));
  // Set on the concrete strategy before it is handed to the consolidator.
  synthesis->read_at_commit(reviewed_commit);
  parts.consolidator = std::make_shared<cons::Consolidator>(
      std::make_shared<cons::ProximityAndCountGroupingStrategy>(
          config.consolidation_proximity_lines, config.consolidation_max_group_size),
      synthesis, build_consolidation_postprocessors(parts.quarn, parts.tether, summary_sink),
      cons::MAX_SYNTHESIS_WORKERS, static_cast<double>(config.agent_timeout_seconds));
  // Both model roles must bill and throttle on one client; a wiring that splits them is a bug.
  const auto* held =
      dynamic_cast<const cons::IlbraSingleShotStrategy*>(parts.consolidator->synthesis().get());
  // A strategy of another type makes the cast null and leaves this pointer null. It then differs
  // from the verifier's address, so the check below throws instead of passing unnoticed.
  const conduit::Conduit* synthesis_held = held != nullptr ? held->client().get() : nullptr;
  const conduit::Conduit* verifier_held = &parts.quarn->verifier().client();
  // Compares identity, not configuration: two separate clients with the same settings are refused
  // as well.
  if (synthesis_held != verifier_held) {
    throw std::logic_error(std::string(SHARED_CLIENT_MESSAGE) +
                           " (synthesis: " + address_text(synthesis_held) +
                           ", verifier: " + address_text(verifier_held) + ")");
  }
  // The verifier lives on the heap behind a shared pointer, so the reference held by parts.quarn
  // stays valid when parts is returned. The caller has to keep parts until consolidation is over.
  return parts;
}

// Reads the counters that the two post-processors gathered during consolidation, so it has to run
// afterwards.
void ReviewPipeline::log_quarn_summary(
    const comments::_verifier::QuarnVerifyPostProcessor& quarn_post_processor,
    const comments::_tether::TetherPostProcessor& orphan_guard_post_processor) {
  const comments::_verifier::Counts verdicts = quarn_post_processor.verdict_counts();
  const comments::_verifier::Counts failures = quarn_post_processor.failure_counts();
  const int64_t downgrades = orphan_guard_post_processor.guard_downgrade();
  // Tests the values rather than the size, because a map may list kinds whose count is zero.
  const auto any = [](const comments::_verifier::Counts& counts) {
    return std::any_of(counts.begin(), counts.end(), [](const auto& kv) { return kv.second != 0; });
  };
  if (!any(verdicts) && !any(failures) && downgrades == 0) return;
  // Looks a kind up without inserting it; one that did not occur prints as 0.
  const auto count = [](const comments::_verifier::Counts& counts, std::string_view key) {
    const auto it = counts.find(key);
    return it == counts.end() ? int64_t{0} : it->second;
  };
  log().info(
      "[praxo]   %s Quarn: apply=%d drop_cr=%d reject=%d | no_cr=%d read_err=%d timeout=%d "
      "bad_json=%d 5xx=%d 4xx=%d other=%d | orphan_guard=%d",
      comments::recap::AGENT_EMOJIS.at(QUARN), count(verdicts, "apply"),
      count(verdicts, "drop_cr_keep_prose"), count(verdicts, "reject_finding"),
      count(failures, "no_code_replacement"), count(failures, "read_error"),
      count(failures, "timeout"), count(failures, "malformed_json"), count(failures, "http_5xx"),
      count(failures, "http_4xx"), count(failures, "other"), downgrades);
  metrics::QuarnMetricsData data;
  // Copies all entries, including a kind the log line above does not name, so the metrics can hold
  // more than the printed tally.
  for (const auto& [key, value] : verdicts) data.verdict_counts[key] = value;
  for (const auto& [key, value] : failures) data.failure_counts[key] = value;
  data.guard_downgrade = downgrades;
  data.quarn_reasoning_missing = quarn_post_processor.reasoning_missing_count();
  metrics->record_quarn(data);
}

// Sends one completion request per file, in order, on the main client. A failed file becomes a
// result with an empty response and an error text, so the results match the input files one to
// one. The second member of the pair is empty because no individual reviewers run here; failures
// are visible through the results and last_run_note.
std::pair<std::vector<ReviewResult>, std::vector<std::string>> ReviewPipeline::run_simplified(
    const std::vector<FileChange>& included) {
  const auto total = static_cast<int64_t>(included.size());
  log().info("[praxo] \u2500\u2500 Step 2/4: AI review (simplified) \u2014 %d file(s)", total);
  std::vector<ReviewResult> results;
  int64_t failures = 0;
  int64_t index = 0;
  for (const FileChange& change : included) {
    ++index;
    log().info("[praxo]   [%d/%d] %s...", index, total, change.file_path);
    // The try block sits inside the loop so that one failed request does not cost the files after
    // it.
    try {
      const std::string prompt = "Review this code diff for " + change.file_path + ":\n\n" +
                                 change.diff + "\n\nProvide findings as JSON.";
      conduit::CompleteOptions options;
      options.max_tokens = config.ai_max_tokens;
      options.temperature = config.ai_temp;
      options.agent_name = std::string(ORCHESTRATOR);
      const Json messages = Json::array({Json{{"role", "user"}, {"content", prompt}}});
      // The reply is stored as text and not parsed here, so a reply that is not valid JSON does
      // not count as a failure at this point.
      results.push_back({change.file_path, client->complete(messages, options).text});
      log().info("[praxo]   \u2713 %s", change.file_path);
    } catch (const std::exception& error) {
      // An error without a message still failed: its kind stands in for the text.
      std::string text = error.what();
      // Because the exception is caught by reference and is polymorphic, typeid yields the class
      // actually thrown, not std::exception.
      if (text.empty()) text = roster::detail::class_name(typeid(error));
      log().warning("[praxo]   \u2717 %s: %s", change.file_path, text);
      results.push_back({change.file_path, "", text});
      ++failures;
    }
  }
  // The check on total keeps an empty file list, where 0 == 0, from being reported as a failure.
  // Three failures out of three set the note, two out of three do not; unlike the orchestrated
  // review, a complete failure does not throw.
  if (total > 0 && failures == total) last_run_note = "every file's review completion failed";
  return {std::move(results), {}};
}

}  // namespace praxo::core::pipeline
