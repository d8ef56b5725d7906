// The orchestrator's shared pre-analysis: one completion that classifies the whole diff, and the
// records every reviewer reads from it. The records are header-only plain data, usable without
// loading this module; the call falls back to "every reviewer runs" on a bad reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/models.hpp"

namespace praxo::core::conduit {
class Conduit;
}  // namespace praxo::core::conduit

namespace praxo::core::prescan {

// One area of the change that the orchestrator detected.
struct DetectedArea {
  std::string emoji{};
  std::string description{};
  bool operator==(const DetectedArea&) const = default;
};

// One agent the orchestrator brings in, named and marked as the orchestrator wrote it.
struct SelectedAgent {
  std::string emoji{};
  std::string name{};
  std::string reason{};
  std::vector<std::string> files{};
  bool operator==(const SelectedAgent&) const = default;
};

// The orchestrator's parsed reply, items in the reply's order.
struct OrchestratorResponse {
  std::vector<DetectedArea> detected_areas{};
  std::vector<SelectedAgent> selected_agents{};
  std::vector<std::string> languages{};
  std::vector<std::string> risk_areas{};
  std::string summary{};
  bool operator==(const OrchestratorResponse&) const = default;
};

// The language vocabulary of routing and the pre-analysis: file extension (dot included, case
// as written) to language name. Header-only, so the router shares it without loading this module.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> EXT_TO_LANG{{
    {".py", "python"},      {".js", "javascript"}, {".ts", "typescript"}, {".tsx", "typescript"},
    {".jsx", "javascript"}, {".rb", "ruby"},       {".go", "go"},         {".rs", "rust"},
    {".java", "java"},      {".kt", "kotlin"},     {".swift", "swift"},   {".cs", "csharp"},
    {".cpp", "cpp"},        {".c", "c"},           {".h", "c"},           {".hpp", "cpp"},
    {".php", "php"},        {".scala", "scala"},   {".sh", "shell"},      {".bash", "shell"},
}};

// "." and everything after the last dot of the whole path (directories included, so
// "lib.old/README" gives ".old/README"); empty when the path holds no dot.
[[nodiscard]] inline std::string_view get_extension(std::string_view file_path) {
  const std::size_t dot = file_path.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : file_path.substr(dot);
}

// The language of a path's extension by exact lookup; empty when the table has none.
[[nodiscard]] inline std::string_view language_of(std::string_view file_path) {
  const std::string_view extension = get_extension(file_path);
  for (const auto& [ext, language] : EXT_TO_LANG) {
    if (ext == extension) return language;
  }
  return {};
}

// The distinct languages of the changed paths, in ascending order.
[[nodiscard]] inline std::set<std::string> detect_languages(
    const std::vector<models::FileChange>& changes) {
  std::set<std::string> languages;
  for (const models::FileChange& change : changes) {
    const std::string_view language = language_of(change.file_path);
    if (!language.empty()) languages.emplace(language);
  }
  return languages;
}

// Reviewers suggested whenever the orchestrator named none: security, performance, code quality,
// architecture.
inline constexpr std::array<std::string_view, 4> DEFAULT_SUGGESTED_AGENTS{"elvy", "jorv", "tovi",
                                                                          "fesk"};

inline constexpr std::string_view FALLBACK_SUMMARY =
    "Shared analysis unavailable — all agents will run.";
inline constexpr std::string_view FALLBACK_ERROR = "fallback";

// The pre-analysis shared with every reviewer; built once per review and only read afterwards.
struct PrescanResult {
  std::vector<std::string> languages{};
  std::vector<std::string> risk_areas{};
  std::vector<std::string> suggested_agents{};
  std::string summary{};
  std::string raw_response{};
  std::string error{};
  std::optional<OrchestratorResponse> orchestrator_response{};

  [[nodiscard]] bool success() const { return error.empty(); }

  // The result under which every reviewer runs.
  [[nodiscard]] static PrescanResult fallback(std::vector<std::string> languages) {
    PrescanResult result;
    result.languages = std::move(languages);
    result.suggested_agents.assign(DEFAULT_SUGGESTED_AGENTS.begin(),
                                   DEFAULT_SUGGESTED_AGENTS.end());
    result.summary = std::string(FALLBACK_SUMMARY);
    result.error = std::string(FALLBACK_ERROR);
    return result;
  }

  bool operator==(const PrescanResult&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The pre-analysis call; these need the prescan library loaded.
// ---------------------------------------------------------------------------------------------

// The label of the orchestrator's pre-analysis call in logs and metrics.
inline constexpr std::string_view PRESCAN = "orvan-prescan";
inline constexpr int64_t DEFAULT_MAX_DIFF_SUMMARY_LINES = 100;

// The orchestrator's instructions: the reply's JSON template and a worked example.
extern const std::string PRESCAN_PROMPT_INSTRUCTIONS;
// Appended for providers that are not asked for JSON through the request format.
inline constexpr std::string_view ANTHROPIC_JSON_SUFFIX =
    "\n\nRespond with raw JSON only. No markdown formatting. No code fences.";

// One completion that classifies the changes. A reply that cannot be used gives the fallback
// (logged on the ilbra channel); the client's own errors, and errors outside the guarded call,
// reach the caller. `provider` empty: derived from the client's class.
[[nodiscard]] PrescanResult run_prescan(
    const std::vector<models::FileChange>& changes, conduit::Conduit& client,
    int64_t max_diff_summary_lines = DEFAULT_MAX_DIFF_SUMMARY_LINES,
    std::string_view provider = {});

// The debug form of a result; the parsed reply is left out.
[[nodiscard]] std::string debug_string(const PrescanResult& result);

namespace detail {
// The strict parse. Throws support::JsonError, std::invalid_argument ("Expected JSON object",
// "Missing required field: <name>") or PrescanTypeError (a member that cannot be walked).
[[nodiscard]] OrchestratorResponse parse_orchestrator_response(std::string_view raw);
[[nodiscard]] std::string build_diff_summary(const std::vector<models::FileChange>& changes,
                                             int64_t max_lines_per_file);
// "anthropic", "azure", "openrouter", "openai" from the client's class name; else empty.
[[nodiscard]] std::string detect_provider(const conduit::Conduit& client);
// The reply without a json code fence around it, trimmed.
[[nodiscard]] std::string strip_fences(std::string_view reply);
}  // namespace detail

// A reply member that cannot be walked as a sequence (a number, true, false, null).
class PrescanTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~PrescanTypeError() override;
};

}  // namespace praxo::core::prescan
