#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "praxo_core/core/blurb.hpp"
#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/log.hpp"
#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/core/pipeline.hpp"
#include "praxo_core/core/reply_tracking/strategies.hpp"
#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/setfile.hpp"
#include "praxo_core/core/tuning.hpp"
#include "praxo_core/support/budget.hpp"
#include "praxo_core/support/clock.hpp"
#include "praxo_core/support/guarded_dir.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/markdown.hpp"
#include "praxo_core/support/utf8.hpp"
#include "tools/praxo/cli.hpp"
#include "tools/praxo/post_command.hpp"
#include "tools/praxo/review_signals.hpp"
#include "tools/praxo/target_config.hpp"

namespace praxo::cli {

namespace {

namespace setfile = praxo::core::setfile;
using praxo::core::tuning::Tuning;

// The configuration of a review: `.praxo.yml` of the working directory (or --config FILE)
// with the command line's overrides on top, range-checked before anything is spent. In a
// pull-request job the project file and .aiignore are the target branch's.
Tuning load_review_config(const Options& opts, TargetConfig& target, std::ostream& err) {
  support::Json overrides = support::Json::object();
  if (auto p = opts.value("--provider")) overrides["provider"] = *p;
  if (auto m = opts.value("--model")) overrides["model"] = *m;
  const std::string path = opts.value("--config").value_or(".praxo.yml");
  const auto project =
      target.version(path, opts.value("--config") ? "the configuration file " + path : path);
  const bool from_target = project.from_target;
  const std::optional<std::string>& target_text = project.text;
  if (!from_target && opts.value("--config") && !std::filesystem::exists(path)) {
    throw CommandError("configuration file not found: " + path);
  }
  if (from_target && opts.value("--config") && !target_text) {
    throw CommandError("configuration file not found on the target branch: " + path);
  }
  // The project file is the checkout's: a link would read whatever it points at.
  if (!from_target && !opts.value("--config") &&
      std::filesystem::is_symlink(std::filesystem::symlink_status(path))) {
    throw CommandError(std::string("cannot load the configuration: ") +
                       support::LinkRefused(path).what());
  }
  const bool has_file = from_target ? target_text.has_value() : std::filesystem::exists(path);
  Tuning config;
  const std::string name = from_target ? path + " (target branch)" : path;
  std::vector<std::string> unknown;
  try {
    config = from_target ? setfile::load_config_text(target_text, name, overrides, &unknown)
                         : setfile::load_config(path, overrides, &unknown);
  } catch (const praxo::core::catalog::ModelRegistryError& e) {
    throw CommandError(std::string(e.what()) +
                       " (choose a model of the catalog with --model or "
                       "ai.model in .praxo.yml)");
  } catch (const std::exception& e) {
    throw CommandError(std::string("cannot load the configuration: ") + e.what());
  }
  // A key the system does not read changes nothing: the user hears which key it took it for.
  for (const std::string& line : unknown) {
    err << support::markdown::log_line("[praxo] \u26A0 " + name + ": " + line) << "\n";
  }
  // --provider alone names no model, and the model still in effect may be another provider's
  // (the built-in default is OpenRouter's), which this provider would refuse: it runs its own
  // default of the catalog instead.
  if (opts.value("--provider") && !opts.value("--model") &&
      setfile::detail::VALID_PROVIDERS.count(config.provider) != 0) {
    const auto registry = praxo::core::catalog::load_builtin_registry();
    const auto entry = registry.find(config.model);
    if (entry != registry.end() && entry->second->provider() != config.provider) {
      const auto model = praxo::core::catalog::provider_default(registry, config.provider);
      if (!model) {
        throw UsageError("--provider " + config.provider +
                         " needs --model: the catalog has no default model for " + config.provider +
                         " (name the model its deployment serves)");
      }
      config.model = *model;
    }
  }
  // Without a project file the loader runs no catalog gate; a mistyped --model is still a
  // mistake the user should hear about before anything is spent.
  if (!has_file) {
    try {
      const auto registry = praxo::core::catalog::load_builtin_registry();
      (void)praxo::core::catalog::validate_selected_model(registry, config.model);
      if (!config.synthesis_model.empty()) {
        (void)praxo::core::catalog::validate_selected_model(registry, config.synthesis_model);
      }
    } catch (const praxo::core::catalog::ModelRegistryError& e) {
      throw CommandError(std::string(e.what()) +
                         " (choose a model of the catalog with --model or ai.model in .praxo.yml)");
    }
  }
  // The project's own ignore patterns, else .aiignore, else the built-in list.
  if (config.ignore_patterns.empty()) {
    const auto ignore = target.version(".aiignore", ".aiignore");
    config.ignore_patterns = ignore.from_target
                                 ? praxo::core::tuning::ignore_patterns_of(ignore.text.value_or(""))
                                 : praxo::core::tuning::load_ignore_patterns();
  }
  const auto problems = setfile::validate_config(config);
  if (!problems.empty()) {
    std::string text = "the configuration is not valid: ";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; ") + problems[i];
    throw CommandError(text + " (fix .praxo.yml or the command line)");
  }
  return config;
}

namespace pipeline = praxo::core::pipeline;
using support::Json;

// Errors of other layers can carry advice blocks; the command's error stays one line.
std::string first_line(std::string_view text) {
  return support::utf8::strip(text.substr(0, text.find('\n')));
}

std::string read_text(const std::string& path, const std::string& what) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError("cannot read the " + what + " " + path + " (check the path)");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw CommandError("cannot read the " + what + " " + path);
  return buffer.str();
}

// The changes of the diff at `path` ("-": standard input). Text that holds no file section is
// no diff at all (a wrong file, a folder): reviewing it would report a clean review of nothing.
// Only an empty diff is a review with nothing to read.
std::vector<praxo::core::models::FileChange> read_diff(const std::string& path) {
  const std::string name = path == "-" ? "on standard input" : path;
  std::error_code ec;
  if (path != "-" && std::filesystem::is_directory(path, ec)) {
    throw CommandError("cannot read the diff " + path + ": it is a folder, not a file");
  }
  const std::string text = read_text(path, "diff");
  auto changes = praxo::core::patchreader::parse_diff(text);
  if (changes.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos) {
    throw CommandError("the diff " + name +
                       " holds no diff: no file section (a \"diff --git\" line or a "
                       "\"---\"/\"+++\" header pair) was found; give the output of git diff");
  }
  return changes;
}

std::optional<praxo::core::blurb::PRDescription> read_description(const Options& opts) {
  const auto path = opts.value("--description");
  if (!path) return std::nullopt;
  const std::string text = read_text(*path, "description file");
  // The first non-empty line is the title, as a pull request shows it.
  std::istringstream lines(text);
  std::string title;
  while (std::getline(lines, title) && title.find_first_not_of(" \t\r#") == std::string::npos) {
  }
  const std::size_t start = title.find_first_not_of(" \t#");
  title = start == std::string::npos ? std::string() : title.substr(start);
  return praxo::core::blurb::PRDescription::parse(title, text);
}

// Progress lines on standard error while a review runs: the pipeline's and the poster's plain
// loggers at INFO, every record shown as written, and the channels' warnings and errors, which
// otherwise reach only the daily log file that a CI runner throws away. Standard output stays
// the report's alone. The previous sink, levels and hook come back when the review ends.
class ProgressLines {
 public:
  explicit ProgressLines(std::ostream& err) {
    for (const char* name : PROGRESS_LOGGERS) support::logger(name).set_level(support::level::INFO);
    support::set_log_sink([&err](const support::LogRecord& record) {
      if (record.level >= support::level::INFO) err << record.message << "\n" << std::flush;
    });
    praxo::core::log::PraxoLogger::shared().setup([&err, this](const std::string& line) {
      if (!is_warning(line)) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      err << line << "\n" << std::flush;
    });
  }
  ~ProgressLines() {
    praxo::core::log::PraxoLogger::shared().setup({});
    support::set_log_sink({});
    for (const char* name : PROGRESS_LOGGERS) {
      support::logger(name).set_level(support::level::NOTSET);
    }
  }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  // A channel line reads "<emoji> [<channel>] <LEVEL> (<where>) <message>".
  static bool is_warning(std::string_view line) {
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos) return false;
    const std::string_view level = line.substr(close + 2);
    return level.starts_with("WARNING ") || level.starts_with("ERROR ");
  }

 private:
  static constexpr std::array<const char*, 2> PROGRESS_LOGGERS = {"praxo_core.core.pipeline",
                                                                  "praxo_core.comments.poster"};
  std::mutex mutex_;
};

std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The categories no reviewer covered, as the text report names them; "" when every one was, or
// when no reviewer ran at all (the report says so otherwise).
std::string uncovered_line(const pipeline::RunOutcome& outcome) {
  if (outcome.reviewed_categories.empty()) return "";
  std::string missing;
  for (const auto& row : praxo::comments::recap::CATEGORY_MAP) {
    const auto& covered = outcome.reviewed_categories;
    if (std::find(covered.begin(), covered.end(), row.key) != covered.end()) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(row.key);
  }
  return missing.empty() ? "" : "not reviewed (no reviewer of the category ran): " + missing;
}

void print_text(std::ostream& out, const pipeline::RunOutcome& outcome,
                const pipeline::ReviewPipeline& pipe, const SiftedResults& sifted,
                const DriftGate& gate) {
  std::map<std::string, std::vector<const praxo::core::models::ReviewResult*>> by_file;
  std::vector<std::string> order;
  for (const auto& result : sifted.kept) {
    if (by_file.find(result.file_path) == by_file.end()) order.push_back(result.file_path);
    by_file[result.file_path].push_back(&result);
  }
  for (const std::string& file : order) {
    out << file << "\n";
    for (const auto* result : by_file[file]) {
      if (!result->success()) {
        out << "  review failed: " << result->error << "\n";
        continue;
      }
      const Json finding = finding_of(*result);
      if (finding.is_null()) {
        // A single-pass reply or the size refusal: shown as it came.
        out << "  " << result->response << "\n";
        continue;
      }
      out << "  line " << text_of(finding, "line_number") << " [" << text_of(finding, "severity")
          << "] " << text_of(finding, "agent_name") << ": " << text_of(finding, "issue") << "\n";
      const std::string suggestion = text_of(finding, "suggestion");
      if (!suggestion.empty()) out << "    suggestion: " << suggestion << "\n";
    }
  }
  if (const std::string line = suppressed_line(sifted.suppressed); !line.empty()) {
    out << line << "\n";
  }
  if (pipe.last_ruling) out << "verdict: " << pipe.last_ruling->verdict << "\n";
  if (const std::string line = uncovered_line(outcome); !line.empty()) out << line << "\n";
  if (const std::string line = drift_gate_line(gate); !line.empty()) out << line << "\n";
  if (sifted.kept.empty()) {
    out << (pipe.last_run_note.empty() ? "no findings" : "no findings: " + pipe.last_run_note)
        << "\n";
  } else if (!pipe.last_run_note.empty() &&
             sifted.kept.front().file_path != pipeline::DIFF_LIMIT_PATH) {
    // The refusal for size is shown as its own result; any other note is said here.
    out << "note: " << pipe.last_run_note << "\n";
  }
  if (!outcome.excluded.empty()) {
    out << "excluded files:\n";
    for (const auto& file : left_out_files(outcome.excluded)) {
      out << "  " << file.file_path << ": " << file.reason << "\n";
    }
  }
  for (const auto& detail : pipe.last_failed_agent_details) {
    out << "agent " << detail.name << " failed: " << detail.reason << "\n";
  }
}

// `failure`: why a review that ran did not succeed; empty when it did.
void print_json(std::ostream& out, const pipeline::RunOutcome& outcome,
                const pipeline::ReviewPipeline& pipe, const SiftedResults& sifted,
                const DriftGate& gate, const std::string& failure) {
  Json results = Json::array();
  for (const auto& r : sifted.kept) {
    Json finding = finding_of(r);
    results.push_back(Json{{"file_path", r.file_path},
                           {"response", r.response},
                           {"error", r.error},
                           {"finding", finding}});
  }
  Json excluded = Json::array();
  Json left_out = Json::array();
  for (const auto& file : left_out_files(outcome.excluded)) {
    excluded.push_back(file.file_path);
    left_out.push_back(Json{{"file_path", file.file_path}, {"reason", file.reason}});
  }
  Json failed = Json::array();
  for (const auto& d : pipe.last_failed_agent_details) {
    failed.push_back(Json{{"name", d.name},
                          {"error_type", d.error_type},
                          {"call_site", d.call_site},
                          {"reason", d.reason},
                          {"timed_out", d.timed_out}});
  }
  Json verdict;
  if (pipe.last_ruling) verdict = pipe.last_ruling->verdict;
  const Json doc{{"results", results},
                 {"verdict", verdict},
                 {"drift", drift_json(pipe.last_drift_result)},
                 {"drift_gate", drift_gate_json(gate)},
                 {"suppressed", suppressed_json(sifted.suppressed)},
                 {"excluded_files", excluded},
                 {"left_out", left_out},
                 {"files_reviewed", outcome.files_reviewed},
                 {"reviewed_categories", outcome.reviewed_categories},
                 {"fallback_mode", pipe.last_fallback_mode},
                 {"failed_agents", failed},
                 {"note", pipe.last_run_note},
                 {"error", failure.empty() ? Json() : Json(failure)}};
  out << support::dumps(doc, {.indent = 2}) << "\n";
}

int64_t checkout_timeout(const Options& opts) {
  return praxo::cli::checkout_timeout(opts.value("--config").value_or(".praxo.yml"));
}

namespace strategies = praxo::core::reply_tracking::strategies;

// Reply tracking under the run's budget: its reads of the threads (and their judgement) have
// one reviewer time-out of their own, counted when they start; its answers, which come after
// the review, what is left of the run but posting's share, so that answers that hang cannot
// keep the review itself off the pull request. Both are parts of the run's one budget, so a
// rate limit met here holds posting's writes too.
class BudgetedReplies : public strategies::WontFixReplyService {
 public:
  BudgetedReplies(std::shared_ptr<strategies::WontFixReplyService> inner, support::RunBudget work,
                  std::chrono::seconds share, std::chrono::seconds posting)
      : inner_(std::move(inner)), work_(std::move(work)), share_(share), posting_(posting) {}
  strategies::WontFixClassification classify(int64_t pr_number) override {
    inner_->set_run_budget(work_.within(share_));
    return inner_->classify(pr_number);
  }
  void apply_state_updates(const strategies::WontFixClassification& classification,
                           int64_t pr_number) override {
    inner_->set_run_budget(work_.keeping(posting_));
    inner_->apply_state_updates(classification, pr_number);
  }
  strategies::WontFixAnswers respond(const strategies::WontFixClassification& classification,
                                     int64_t pr_number) override {
    inner_->set_run_budget(work_.keeping(posting_));
    return inner_->respond(classification, pr_number);
  }

 private:
  std::shared_ptr<strategies::WontFixReplyService> inner_;
  support::RunBudget work_;
  std::chrono::seconds share_;
  std::chrono::seconds posting_;
};

class BudgetedStrategy : public strategies::ReplyTrackingStrategy {
 public:
  BudgetedStrategy(const strategies::ReplyTrackingStrategy& inner, support::RunBudget work,
                   std::chrono::seconds share, std::chrono::seconds posting)
      : inner_(inner), work_(std::move(work)), share_(share), posting_(posting) {}
  std::shared_ptr<strategies::WontFixReplyService> build_wont_fix_svc(
      const praxo::core::models::Briefing& briefing,
      std::shared_ptr<praxo::core::conduit::Conduit> conduit) const override {
    auto service = inner_.build_wont_fix_svc(briefing, std::move(conduit));
    if (!service) return nullptr;
    return std::make_shared<BudgetedReplies>(std::move(service), work_, share_, posting_);
  }

 private:
  const strategies::ReplyTrackingStrategy& inner_;
  support::RunBudget work_;
  std::chrono::seconds share_;
  std::chrono::seconds posting_;
};

// The review once its command line is understood; `reported` is set once the report is out.
int run_review(const Options& opts, const std::string& format, std::ostream& out, std::ostream& err,
               bool& reported) {
  // The run's clock starts here: every phase's share is counted from this instant, and every
  // share is a part of one budget, so what a platform asks of the run (a rate-limit pause) holds
  // for all of them.
  const auto clock = support::system_clock();
  const auto started = clock->monotonic();
  const auto origin = support::RunBudget::unbounded(clock);
  const std::chrono::seconds checkout_t(checkout_timeout(opts));
  // On Bitbucket the pull request shows the review as a build of its head commit. Its first
  // status has a time-out of its own, apart from the reads: a status endpoint that hangs costs
  // the run that time-out, never the diff. A run that fails before its configuration is known
  // still says so on the build, within one more time-out.
  const std::unique_ptr<BuildStatus> build_status =
      BuildStatus::start(opts, err, origin, checkout_t);
  const auto reads = origin.within(checkout_t);
  const auto diff = opts.value("--diff");
  const bool posting = opts.flag("--post");
  const auto briefing = post_briefing(opts);
  const auto job = review_job(opts);
  // Without --diff, --post reviews the pull request's diff as the platform has it.
  // What the platform left out of a listing it cut: the review is then incomplete.
  std::string cut;
  auto read_changes = [&] { return diff ? read_diff(*diff) : fetch_post_diff(opts, reads, &cut); };
  std::optional<ProgressLines> progress;
  // A pull request's changes come first: what it changes of its own review's configuration is
  // read from its target. A local review checks its configuration before anything is read.
  const bool pull_request = !job.platform.empty() && job.pr_number.has_value();
  std::vector<praxo::core::models::FileChange> changes;
  if (pull_request) {
    progress.emplace(err);
    changes = read_changes();
  }
  TargetConfig target(job, changes, reads);
  Tuning config = load_review_config(opts, target, err);
  // The system's comments are sealed with the provider key as the provider takes it.
  if (briefing && briefing->account) {
    briefing->account->seal_key = config.find_api_key().value_or("");
  }
  if (!progress) progress.emplace(err);
  if (!pull_request) changes = read_changes();
  // In a pull-request job the custom agents are the target's texts; the checkout's folder is
  // never read.
  std::optional<std::vector<praxo::core::roster::AgentText>> target_agents =
      target.agents(config.custom_agents_dir);
  // Every reviewer the run may start has its part of the run, the target's agents included.
  const int64_t reviewers = reviewer_bound(config.custom_agents_dir, target_agents);
  if (target_agents) config.custom_agents_dir.clear();
  if (const std::string note = target.note(); !note.empty()) err << "[praxo] " << note << "\n";
  // The run's budget, now that its configuration is known, counted from the run's start. The
  // build status's last word keeps one reviewer time-out at its end.
  const std::chrono::seconds timeout(clamped_agent_timeout(config.agent_timeout_seconds));
  const auto run = origin.earlier(support::RunBudget::until(
      started +
          run_budget_span(config.agent_timeout_seconds, reviewers, config.max_parallel_agents > 1),
      clock));
  const support::RunBudget work = run.keeping(timeout);
  if (build_status) {
    build_status->set_run_budget(run);
    build_status->set_status_timeout(timeout);
  }
  auto description = read_description(opts);
  // In a pull-request job the description comes from the platform, for the drift pass and the
  // reviewers' context, whether or not the review is posted.
  if (!description) description = fetch_description(job, reads.earlier(work), err);
  const std::vector<praxo::core::models::FileChange> posted_changes =
      posting ? changes : std::vector<praxo::core::models::FileChange>{};
  // The reply-tracking strategy the pipeline is handed, under the run's budget; it outlives the
  // pipeline that points at it.
  std::optional<BudgetedStrategy> replies;
  std::unique_ptr<pipeline::ReviewPipeline> pipe;
  try {
    pipe = std::make_unique<pipeline::ReviewPipeline>(config);
  } catch (const std::exception& e) {
    throw CommandError("cannot reach the AI provider: " + first_line(e.what()) +
                       " (set the provider's API key variable, or choose --provider)");
  }
  // Every model call ends with the run's work, as its platform requests do.
  pipe->budget = work;
  if (target_agents) {
    pipe->modules.load_all_agents =
        [custom = praxo::core::roster::custom_agents_from_texts(std::move(*target_agents))](
            const Tuning& tuning, const pipeline::ConduitPtr& client,
            const praxo::core::roster::ReviewerTools& tools) {
          return praxo::core::roster::load_agents_with(custom, tuning.ai_max_tokens, client,
                                                       std::nullopt, tools);
        };
  }
  // The noise filters judge the consolidated findings inside the run, so its counts and verdict
  // are those of what is reported; what they suppress is reported apart, never posted.
  SiftedResults sifted;
  const auto filters = report_filters(config);
  pipe->report_filter = [&](const praxo::core::models::ReviewResult& result) {
    auto filter = suppressing_filter(filters, result);
    if (filter) sifted.suppressed.push_back({result, std::move(*filter)});
    return !filter;
  };
  pipe->get_strategy = [&replies, work, timeout,
                        posting_share = posting_budget(config.agent_timeout_seconds),
                        lookup = pipe->get_strategy](
                           std::string_view platform) -> const strategies::ReplyTrackingStrategy* {
    const strategies::ReplyTrackingStrategy* inner = lookup(platform);
    if (inner == nullptr) return nullptr;
    replies.emplace(*inner, work, timeout, posting_share);
    return &*replies;
  };
  pipe->reviewed_commit = reviewed_commit(opts, err);
  pipe->prior_findings_toml =
      prior_findings_toml(opts, err, work.within(timeout), briefing ? briefing->account : nullptr);
  pipeline::RunOutcome outcome;
  try {
    outcome = pipe->run_changes(std::move(changes), description, briefing);
  } catch (const pipeline::AllAgentsFailedError& e) {
    // The line names the first failure; only a refused key (401, 403) is a matter of
    // credentials, never a time-out, a rate limit or a request the provider refused.
    const std::string cause = e.first_error.empty() ? std::string("timed out")
                                                    : pipeline::classify_error_body(e.first_error);
    throw CommandError("All agents failed \u2014 review aborted. First error: " + cause +
                       (cause.starts_with("authentication error")
                            ? " (check the provider's API key and that it may use the model)"
                            : ""));
  } catch (const std::exception& e) {
    throw CommandError("the review failed: " + first_line(e.what()));
  }
  sifted.kept = outcome.results;
  const DriftGate gate = evaluate_drift_gate(config, pipe->last_drift_result);
  // A diff refused for its size was not reviewed, and a review whose every completion failed
  // did not succeed either.
  const bool refused =
      outcome.results.size() == 1 && outcome.results.front().file_path == pipeline::DIFF_LIMIT_PATH;
  const bool nothing_worked =
      !outcome.results.empty() &&
      std::none_of(outcome.results.begin(), outcome.results.end(),
                   [](const praxo::core::models::ReviewResult& r) { return r.success(); });
  const std::string incomplete = cut.empty() ? "" : "incomplete review: " + cut;
  // A failed review is not posted; a posting with failed comments fails the command.
  // With a JSON report, standard output holds that one document and nothing after it, written
  // once the posting is done so that it carries the posting's failure.
  const bool json = format == "json";
  if (!json) {
    reported = true;
    print_text(out, outcome, *pipe, sifted, gate);
    if (!incomplete.empty()) out << incomplete << "\n";
  }
  std::ostream& extra = json ? err : out;
  int status = EXIT_OK;
  std::string failure = refused          ? pipe->last_run_note
                        : nothing_worked ? "every review completion failed"
                                         : "";
  if (posting && failure.empty()) {
    std::vector<praxo::core::models::ReviewResult> set_aside;
    for (const auto& s : sifted.suppressed) set_aside.push_back(s.result);
    try {
      status = post_review(opts, config, posted_changes, outcome, *pipe, std::move(set_aside),
                           extra, err, target.note(), cut, work, &failure,
                           briefing ? briefing->account : nullptr);
    } catch (const std::exception& e) {
      // The report still goes out, carrying why the posting stopped.
      if (json) {
        reported = true;
        print_json(out, outcome, *pipe, sifted, gate, e.what());
      }
      throw;
    }
  }
  // Answers to developers' replies that did not land are work left undone, named where each
  // belongs; the next run gives them.
  if (!pipe->last_replies_undone.empty()) {
    std::string line = std::to_string(pipe->last_replies_undone.size()) +
                       " answer(s) to developers' replies were not given on " + job.platform +
                       " pull request #" + std::to_string(job.pr_number.value_or(0)) + ":";
    for (const std::string& where : pipe->last_replies_undone) line += " " + where;
    line += " (the next run gives them)";
    err << "praxo review: " << line << "\n";
    failure = failure.empty() ? line : failure + " " + line;
    status = EXIT_FAILED;
  }
  // The review is posted first: the gate fails the job, it does not hide the findings.
  const bool gate_fails = praxo::core::turnstile::fails_build(gate.outcome);
  if (gate_fails && failure.empty()) failure = drift_gate_failure(gate);
  if (failure.empty()) failure = incomplete;
  if (json) {
    reported = true;
    print_json(out, outcome, *pipe, sifted, gate, failure);
  }
  if (refused || nothing_worked) return EXIT_FAILED;
  if (build_status) {
    const std::string verdict = pipe->last_ruling ? pipe->last_ruling->verdict : "none";
    build_status->finish(status == EXIT_OK && !gate_fails && cut.empty(),
                         status != EXIT_OK ? "Praxo review: not every comment was posted"
                         : gate_fails      ? "Praxo review: intent drift above the gate"
                         : !cut.empty()    ? "Praxo review: incomplete, not every file was listed"
                                           : "Praxo review posted, verdict: " + verdict);
  }
  if (gate_fails) {
    err << "praxo review: " << drift_gate_failure(gate) << "\n";
    return EXIT_FAILED;
  }
  // A review that did not see every changed file is no passed review, whatever it found.
  if (!incomplete.empty()) {
    err << "praxo review: " << incomplete << "\n";
    return EXIT_FAILED;
  }
  return status;
}

int review(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> valued = {"--diff",   "--description", "--format",
                                     "--config", "--provider",    "--model"};
  for (auto& name : post_valued_options()) valued.push_back(std::move(name));
  const Options opts(args, valued, post_flags());
  if (!opts.value("--diff") && !opts.flag("--post")) {
    throw UsageError("--diff FILE (or - for standard input) is required");
  }
  const std::string format = opts.value("--format").value_or("text");
  if (format != "text" && format != "json") throw UsageError("--format is text or json");
  bool reported = false;
  try {
    return run_review(opts, format, out, err, reported);
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& e) {
    // A script reading the JSON report gets one document even from a review that failed; the
    // reason still goes to standard error and the status stays 1.
    if (format == "json" && !reported) {
      out << support::dumps(Json{{"error", e.what()}}, {.indent = 2}) << "\n";
    }
    throw;
  }
}

}  // namespace

Command review_entry() {
  return Command{
      "review a diff with the AI reviewer agents",
      "usage: praxo review --diff FILE|- [--description FILE] [--format text|json]\n"
      "                    [--config FILE] [--provider NAME] [--model ID]\n"
      "                    [--post [--platform NAME] [--pr N] [--repo OWNER/NAME]\n"
      "                     [--api-url URL] [--fix-suggestions]]\n\n"
      "Reviews the unified diff FILE (- reads standard input) in the current repository.\n"
      "  --description FILE  the pull request's description, for intent drift and context;\n"
      "                      when not given, read from the platform whenever the CI job\n"
      "                      (or --platform and --pr) names a pull request and its token\n"
      "                      is set\n"
      "  --format text|json  findings grouped by file (default), or one JSON document\n"
      "  --config FILE       the project configuration (default: .praxo.yml, when present)\n"
      "  --provider NAME     AI provider: openrouter, anthropic, openai, azure or custom\n"
      "  --model ID          model id from the catalog\n" +
          post_usage() +
          "\nExit status: 0 review done (and posted), 1 review or posting failed, 2 usage "
          "error.\n",
      review};
}

}  // namespace praxo::cli
