// The orchestrator's shared pre-analysis: one completion that classifies the whole diff, and the
// records every reviewer reads from it. The records are header-only plain data, usable without
// loading this module; the call falls back to "every reviewer runs" on a bad reply.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace praxo::core::prescan
