// Removes likely false positives from reviewer findings by fixed rules, without any AI call:
// nine built-in noise filters and the framework that runs any list of filters over findings.
// Nothing here throws to the caller: a filter that fails on a finding counts as not matching.
//
//   auto filters = build_filters(tuning.disabled_sieve, tuning.noise_filter_confidence_threshold);
//   FilterResult result = apply_sieve(findings, filters);   // result.kept, result.suppressed
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxo_core/core/models.hpp"

namespace praxo::core::sieve {

// A noise filter: its id, and whether a finding is noise. Callers may mix their own filters
// with the built-in ones; a filter may throw, which the framework treats as "not noise".
class NoiseFilter {
 public:
  virtual ~NoiseFilter();
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual bool should_suppress(const models::AIReview& review) const = 0;
};

using FilterList = std::vector<std::shared_ptr<const NoiseFilter>>;

struct FilterResult {
  std::vector<models::AIReview> kept;                                // input order
  std::vector<std::pair<models::AIReview, std::string>> suppressed;  // with the filter's id

  [[nodiscard]] std::size_t kept_count() const { return kept.size(); }
  [[nodiscard]] std::size_t suppressed_count() const { return suppressed.size(); }
};

// Findings whose confidence lies strictly below the threshold (stored as given, unchecked).
class LowConfidenceFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "low-confidence";
  explicit LowConfidenceFilter(double threshold = 0.5) : threshold_(threshold) {}
  [[nodiscard]] double threshold() const { return threshold_; }
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;

 private:
  double threshold_;
};

// Findings below "high" severity in test files.
class TestFileFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "test-file";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Every finding in a generated file (minified, lock files, protobuf output, …).
class GeneratedFileFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "generated-file";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Findings whose issue text is blank. Throws for an issue the agent sent as null.
class EmptyIssueFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "empty-issue";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Dependency-injection container noise in Swift files (the path is searched as well).
class SwiftDIFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "swift-di";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Dependency-injection module and definition noise in Kotlin files.
class KotlinDIFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "kotlin-di";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Dependency-injection annotation noise in Java files.
class JavaDIFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "java-di";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Dependency-injection decorator noise in TypeScript and JavaScript files.
class TypeScriptDIFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "typescript-di";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// Findings that talk about a linter-suppression comment, in any file.
class LinterSuppressionFilter final : public NoiseFilter {
 public:
  static constexpr std::string_view NAME = "linter-suppression";
  [[nodiscard]] std::string name() const override { return std::string(NAME); }
  [[nodiscard]] bool should_suppress(const models::AIReview& review) const override;
};

// The nine built-in filters in their default order, the low-confidence threshold 0.5; built
// once and shared (read-only) by every call that passes no list.
[[nodiscard]] const FilterList& default_filters();

// New instances of the built-in filters whose id is not in `disabled` (exact, case-sensitive
// ids; unknown ids ignored), in the default order.
[[nodiscard]] FilterList build_filters(
    const std::optional<std::vector<std::string>>& disabled = std::nullopt,
    double low_confidence_threshold = 0.5);

// Asks the filters (the default list when `filters` is absent; an empty list is used as it is)
// in order about each finding; the first that answers true labels it with its id.
[[nodiscard]] FilterResult apply_sieve(const std::vector<models::AIReview>& findings,
                                       const std::optional<FilterList>& filters = std::nullopt);

}  // namespace praxo::core::sieve
