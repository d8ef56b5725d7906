#include "praxo_core/core/sieve.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "praxo_core/core/patchreader.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::sieve {

namespace utf8 = praxo::support::utf8;
using praxo::support::Regex;
using praxo::support::RegexOptions;

NoiseFilter::~NoiseFilter() = default;

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The regex engine reads UTF-8 only; a finding's text from outside may hold stray bytes.
std::string valid_text(std::string_view text) {
  return utf8::is_valid(text) ? std::string(text) : utf8::repair(text);
}

// The issue and the suggestion as one text; a field the agent sent as null enters as "None".
std::string search_text(const models::AIReview& review) {
  return valid_text(review.issue.value_or("None") + " " + review.suggestion.value_or("None"));
}

std::vector<Regex> compile(std::initializer_list<std::string_view> patterns,
                           bool ignore_case = true) {
  std::vector<Regex> out;
  RegexOptions options;
  options.ignore_case = ignore_case;
  for (auto p : patterns) out.emplace_back(p, options);
  return out;
}

bool any_search(const std::vector<Regex>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const Regex& r) { return r.search(text).has_value(); });
}

// Pattern tables, compiled once for the process and only read afterwards.
const std::vector<Regex>& swift_patterns() {
  static const std::vector<Regex> patterns =
      compile({R"(container\.(register|resolve|registerSingleton)\s*[(<])", R"(Assembler\s*\()",
               R"(@\s*Injected\s*\()"});
  return patterns;
}

const std::vector<Regex>& kotlin_patterns() {
  static const std::vector<Regex> patterns =
      compile({R"(\bmodule\s*\{)", R"(\b(single|factory|viewModel|scoped)\s*\{)",
               R"(\bby\s+(inject|viewModel|get)\s*\()", R"(\bgetKoin\s*\(\s*\))"});
  return patterns;
}

const std::vector<Regex>& java_patterns() {
  static const std::vector<Regex> patterns = [] {
    auto out = compile({R"(@\s*(Inject|Module|Component|Provides|Binds|Subcomponent))"});
    out.emplace_back(R"(\bDaggerComponent\b)");  // letter case matters for this one
    return out;
  }();
  return patterns;
}

const std::vector<Regex>& typescript_patterns() {
  static const std::vector<Regex> patterns =
      compile({R"(@\s*(Injectable|Inject|Component|NgModule|Controller|Module)\s*[({(])",
               R"(\bproviders\s*:\s*\[)"});
  return patterns;
}

const std::vector<Regex>& suppression_patterns() {
  static const std::vector<Regex> patterns = compile({
      R"(swiftlint\s*:\s*(disable|ignore))",
      R"(detekt\s*:\s*disable)",
      R"(@Suppress\s*\()",
      R"(CHECKSTYLE\s*:\s*(OFF|SUPPRESS))",
      R"(@SuppressWarnings\s*\()",
      R"(eslint-disable(-next-line)?)",
      R"(#\s*noqa)",
      R"(#\s*type\s*:\s*ignore)",
  });
  return patterns;
}

// The language filters: the language gate first, then each pattern over the finding's text.
bool language_gate(const models::AIReview& review,
                   std::initializer_list<std::string_view> languages) {
  const std::string language = patchreader::detect_language(review.file_path);
  return std::find(languages.begin(), languages.end(), language) != languages.end();
}

}  // namespace

bool LowConfidenceFilter::should_suppress(const models::AIReview& review) const {
  return review.confidence < threshold_;
}

bool TestFileFilter::should_suppress(const models::AIReview& review) const {
  if (review.severity == "high") return false;
  return contains_any(utf8::lower(review.file_path),
                      {"test_", "_test.", "spec_", "_spec.", "/tests/", "/test/"});
}

bool GeneratedFileFilter::should_suppress(const models::AIReview& review) const {
  return contains_any(utf8::lower(review.file_path),
                      {".min.js", ".min.css", "package-lock.json", "yarn.lock", ".pb.go", "_pb2.py",
                       ".generated.", "/__generated__/"});
}

bool EmptyIssueFilter::should_suppress(const models::AIReview& review) const {
  if (!review.issue) throw std::invalid_argument("issue is None, not text");
  return utf8::strip(*review.issue).empty();
}

bool SwiftDIFilter::should_suppress(const models::AIReview& review) const {
  if (!language_gate(review, {"swift"})) return false;
  const std::string text = search_text(review);
  const std::string path = valid_text(review.file_path);
  return std::any_of(swift_patterns().begin(), swift_patterns().end(), [&](const Regex& r) {
    return r.search(text).has_value() || r.search(path).has_value();
  });
}

bool KotlinDIFilter::should_suppress(const models::AIReview& review) const {
  return language_gate(review, {"kotlin"}) && any_search(kotlin_patterns(), search_text(review));
}

bool JavaDIFilter::should_suppress(const models::AIReview& review) const {
  return language_gate(review, {"java"}) && any_search(java_patterns(), search_text(review));
}

bool TypeScriptDIFilter::should_suppress(const models::AIReview& review) const {
  return language_gate(review, {"typescript", "javascript"}) &&
         any_search(typescript_patterns(), search_text(review));
}

bool LinterSuppressionFilter::should_suppress(const models::AIReview& review) const {
  return any_search(suppression_patterns(), search_text(review));
}

FilterList build_filters(const std::optional<std::vector<std::string>>& disabled,
                         double low_confidence_threshold) {
  const std::set<std::string> off = disabled
                                        ? std::set<std::string>(disabled->begin(), disabled->end())
                                        : std::set<std::string>();
  const FilterList all = {
      std::make_shared<LowConfidenceFilter>(low_confidence_threshold),
      std::make_shared<TestFileFilter>(),
      std::make_shared<GeneratedFileFilter>(),
      std::make_shared<EmptyIssueFilter>(),
      std::make_shared<SwiftDIFilter>(),
      std::make_shared<KotlinDIFilter>(),
      std::make_shared<JavaDIFilter>(),
      std::make_shared<TypeScriptDIFilter>(),
      std::make_shared<LinterSuppressionFilter>(),
  };
  FilterList kept;
  std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
               [&](const auto& f) { return !off.contains(f->name()); });
  return kept;
}

const FilterList& default_filters() {
  static const FilterList filters = build_filters();
  return filters;
}

namespace {

// Whether the filter says the finding is noise; a filter that fails says no.
bool judges_noise(const NoiseFilter& filter, const models::AIReview& finding) {
  try {
    return filter.should_suppress(finding);
  } catch (...) {
    return false;
  }
}

}  // namespace

FilterResult apply_sieve(const std::vector<models::AIReview>& findings,
                         const std::optional<FilterList>& filters) {
  const FilterList& active = filters ? *filters : default_filters();
  FilterResult result;
  for (const auto& finding : findings) {
    std::string id;
    for (const auto& filter : active) {
      if (judges_noise(*filter, finding)) {
        id = filter->name();
        break;
      }
    }
    if (id.empty()) {
      result.kept.push_back(finding);
    } else {
      result.suppressed.emplace_back(finding, std::move(id));
    }
  }
  return result;
}

}  // namespace praxo::core::sieve
