#include "praxo_core/infrastructure/jotter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "praxo_core/support/files.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/numbers.hpp"

namespace praxo::infrastructure::jotter {

namespace support = praxo::support;
namespace fs = std::filesystem;
using support::Json;

namespace {

constexpr const char* kFolder = ".praxo";
constexpr const char* kFile = "metrics.jsonl";

const support::Logger& plain_logger() {
  static const support::Logger& lg = support::logger("praxo_core.infrastructure.jotter");
  return lg;
}

// The four token counts, in the order they are written.
using Counts = std::array<std::int64_t, 4>;

Json counts_object(const Counts& c) {
  Json out = Json::object();
  out["cache_creation_tokens"] = c[0];
  out["cache_read_tokens"] = c[1];
  out["input_tokens"] = c[2];
  out["output_tokens"] = c[3];
  return out;
}

// Counts come from providers: a sum holds at the largest number instead of wrapping.
void add(Counts& into, const MetricsEvent& e) {
  into[0] = support::saturating_add(into[0], e.cache_creation_tokens);
  into[1] = support::saturating_add(into[1], e.cache_read_tokens);
  into[2] = support::saturating_add(into[2], e.input_tokens);
  into[3] = support::saturating_add(into[3], e.output_tokens);
}

[[noreturn]] void throw_errno(int error, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write metrics", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void refuse_link(const fs::path& path) {
  plain_logger().warning("Refusing to write metrics through a symbolic link: %s", path.string());
}

}  // namespace

Json build_metrics_record(const std::string& run_id, const std::string& timestamp,
                          const std::vector<MetricsEvent>& events,
                          const std::optional<RoutingMetricsData>& routing,
                          const std::optional<SynthesisMetricsData>& synthesis,
                          const std::optional<QuarnMetricsData>& quarn,
                          const std::optional<RulingMetricsData>& ruling) {
  std::map<std::string, Counts> per_agent;  // ordered by key, byte order = code-point order
  Counts totals{};
  std::string provider;
  std::string model;
  for (const MetricsEvent& e : events) {
    const std::string key =
        e.agent_name && !e.agent_name->empty() ? *e.agent_name : std::string(DEFAULT_AGENT_KEY);
    add(per_agent[key], e);
    add(totals, e);
    if (provider.empty()) provider = e.provider;
    if (model.empty()) model = e.model;
  }

  Json agents = Json::array();
  for (const auto& [key, counts] : per_agent) {
    Json element = counts_object(counts);
    if (key != DEFAULT_AGENT_KEY) element["name"] = key;
    agents.push_back(std::move(element));
  }

  Json record = Json::object();
  record["run_id"] = run_id;
  record["timestamp"] = timestamp;
  record["provider"] = provider.empty() ? "unknown" : provider;
  record["model"] = model.empty() ? "unknown" : model;
  record["agents"] = std::move(agents);
  record["totals"] = counts_object(totals);
  if (routing) {
    record["routing"] = {{"ai_suggested_agents", routing->ai_suggested_agents},
                         {"algorithm_selected_agents", routing->algorithm_selected_agents},
                         {"final_agents", routing->final_agents},
                         {"routing_source", routing->routing_source},
                         {"model_used", routing->model_used}};
  }
  if (synthesis) {
    record["findings"] = {{"total", synthesis->total_findings},
                          {"synthesised", synthesis->synthesised_count},
                          {"synthesis_events", synthesis->synthesis_events}};
  }
  if (quarn) {
    record["quarn"] = {{"verdict_counts", quarn->verdict_counts},
                       {"failure_counts", quarn->failure_counts},
                       {"guard_downgrade", quarn->guard_downgrade},
                       {"quarn_reasoning_missing", quarn->quarn_reasoning_missing}};
  }
  if (ruling) {
    record["ruling"] = {{"verdict", ruling->verdict},
                        {"clean_count", ruling->clean_count},
                        {"finding_count", ruling->finding_count},
                        {"error_count", ruling->error_count},
                        {"errors_by_code", ruling->errors_by_code}};
  }
  return record;
}

JsonlMetricsCollector::JsonlMetricsCollector(fs::path base_dir,
                                             std::shared_ptr<support::Clock> clock)
    : base_dir_(std::move(base_dir)), clock_(clock ? std::move(clock) : support::system_clock()) {}

JsonlMetricsCollector::~JsonlMetricsCollector() = default;

fs::path JsonlMetricsCollector::metrics_path() const { return base_dir_ / kFolder / kFile; }

void JsonlMetricsCollector::record(const MetricsEvent& event) {
  std::lock_guard lk(lock_);
  events_.push_back(event);
}

std::vector<MetricsEvent> JsonlMetricsCollector::events() const {
  std::lock_guard lk(lock_);
  return events_;
}

void JsonlMetricsCollector::record_routing(const RoutingMetricsData& data) { routing_ = data; }
void JsonlMetricsCollector::record_synthesis(const SynthesisMetricsData& data) {
  synthesis_ = data;
}
void JsonlMetricsCollector::record_quarn(const QuarnMetricsData& data) { quarn_ = data; }
void JsonlMetricsCollector::record_ruling(const RulingMetricsData& data) { ruling_ = data; }

std::optional<Json> JsonlMetricsCollector::verbose_summary() { return last_totals_; }

void JsonlMetricsCollector::flush(const std::string& run_id) {
  const auto routing = std::exchange(routing_, std::nullopt);
  const auto synthesis = std::exchange(synthesis_, std::nullopt);
  const auto quarn = std::exchange(quarn_, std::nullopt);
  const auto ruling = std::exchange(ruling_, std::nullopt);
  const std::vector<MetricsEvent> events = this->events();
  if (events.empty()) return;

  // The working directory is the reviewed repository, so .praxo and the file may be links
  // committed by the pull request: never follow one.
  const fs::path folder = base_dir_ / kFolder;
  const auto forget_events = [&] {
    std::lock_guard lk(lock_);
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events.size()));
  };
  if (fs::is_symlink(fs::symlink_status(folder))) {
    refuse_link(folder);
    forget_events();
    return;
  }
  fs::create_directories(folder);

  const Json record = build_metrics_record(run_id, support::iso_utc(clock_->now()), events, routing,
                                           synthesis, quarn, ruling);
  last_totals_ = record["totals"];
  const std::string line = support::dumps(record) + "\n";

  const support::UniqueFd dir(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ELOOP) {
      refuse_link(folder);
      forget_events();
      return;
    }
    throw_errno(errno, "cannot open metrics folder", folder);
  }
  const fs::path path = folder / kFile;
  const support::UniqueFd file(
      ::openat(dir.get(), kFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    if (errno == ELOOP) {
      refuse_link(path);
      forget_events();
      return;
    }
    throw_errno(errno, "cannot open metrics file", path);
  }
  write_all(file.get(), line, path);
  forget_events();
}

}  // namespace praxo::infrastructure::jotter
