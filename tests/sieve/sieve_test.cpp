/*
 * Checks the noise filters one at a time, then the code that assembles them into a list and runs
 * findings through it. The filter tests share one path: a finding is built with harmless defaults,
 * put in a table with the expected answer, and passed to should_suppress. The framework tests
 * cover the order of the list, which filter gets to label a finding, and what happens when a
 * filter throws or has an empty name.
 */
#include "praxo_core/core/sieve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace sv = praxo::core::sieve;
using praxo::core::models::AIReview;
using ::testing::ElementsAre;

// The defaults keep a finding clear of the confidence rule, since 0.9 is above the default
// threshold of 0.5. Medium severity leaves it open to the test-file rule, which spares high
// severity.
AIReview finding(std::string path, std::string issue = "x is wrong", std::string suggestion = "",
                 std::string severity = "medium", double confidence = 0.9) {
  AIReview r;
  r.file_path = std::move(path);
  r.issue = std::move(issue);
  r.suggestion = std::move(suggestion);
  r.severity = std::move(severity);
  r.confidence = confidence;
  return r;
}

// Names come out in list order, so comparing them also checks the order in which filters are
// tried.
std::vector<std::string> names(const sv::FilterList& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f->name());
  return out;
}

// Every built-in filter on its own: which findings it calls noise.
struct Case {
  std::string note;
  AIReview review;
  bool noise;
};

// The note is printed on a mismatch, because the cases of one filter share a single assertion
// line.
void check(const sv::NoiseFilter& filter, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(filter.should_suppress(c.review), c.noise) << filter.name() << ": " << c.note;
  }
}

TEST(SieveFilters, LowConfidence) {
  // The comparison is strictly "less than": 0.5 is kept and 0.49 is suppressed. NaN compares false
  // with any number, so it is kept too.
  check(sv::LowConfidenceFilter(),
        {
            {"at the threshold", finding("a.py", "i", "", "low", 0.5), false},
            {"below it", finding("a.py", "i", "", "low", 0.49), true},
            {"not a number", finding("a.py", "i", "", "low", std::nan("")), false},
        });
  check(sv::LowConfidenceFilter(0.0),
        {{"zero threshold", finding("a.py", "i", "", "low", 0.0), false}});
  EXPECT_EQ(sv::LowConfidenceFilter(0.8).threshold(), 0.8);
}

TEST(SieveFilters, TestAndGeneratedFiles) {
  // Matching is by substring of the lower-cased path, so "latest_release" is caught through the
  // "test_" inside it. A folder named tests needs a slash before it, which is why "app/tests/"
  // matches and a leading "tests/" does not.
  check(sv::TestFileFilter(),
        {
            {"go test file", finding("pkg/parser_test.go"), true},
            {"high severity is kept", finding("pkg/parser_test.go", "i", "", "high"), false},
            {"path lower-cased", finding("src/Test_Utils.go"), true},
            {"inside a word", finding("src/latest_release.go"), true},
            {"conftest has no slash before tests", finding("tests/conftest.py"), false},
            {"tests folder", finding("app/tests/models.rb"), true},
            {"plain source", finding("src/main.rs"), false},
        });
  // Unlike the test-file rule, severity gives no exemption here. The generated folder also needs a
  // slash before it, so it is missed at the top of the path.
  check(sv::GeneratedFileFilter(),
        {
            {"minified, any severity", finding("dist/app.min.js", "i", "", "high"), true},
            {"lock file, case folded", finding("Package-Lock.json"), true},
            {"protobuf stub", finding("api/user_pb2.pyi"), true},
            {"top-level generated folder", finding("__generated__/schema.ts"), false},
            {"nested generated folder", finding("src/__generated__/schema.ts"), true},
            {"plain source", finding("src/schema.ts"), false},
        });
}

TEST(SieveFilters, EmptyIssue) {
  AIReview null_issue = finding("a.py");
  null_issue.issue = std::nullopt;
  // The three escaped bytes are U+3000, the ideographic space, so blankness covers more than ASCII
  // whitespace.
  check(sv::EmptyIssueFilter(),
        {
            {"blanks, tabs and line breaks", finding("a.py", " \t\n\r "), true},
            {"empty", finding("a.py", ""), true},
            {"unicode space", finding("a.py", "\xe3\x80\x80"), true},
            {"text", finding("a.py", " x "), false},
        });
  // A null issue is an error for this filter, not an empty text. apply_sieve has to cope with the
  // exception, which a later test relies on.
  EXPECT_THAT(
      [&] { (void)sv::EmptyIssueFilter().should_suppress(null_issue); },
      ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("issue is None, not text")));
}

TEST(SieveFilters, LanguageFilters) {
  // The Assembler case has the same issue text as the "other text" case that is kept, so the match
  // can come from its path alone. The extension is compared without regard to case.
  check(sv::SwiftDIFilter(),
        {
            {"container registration", finding("App/DI.swift", "uses container.register( here"),
             true},
            {"extension in capitals", finding("App/DI.SWIFT", "container.resolve<Service>"), true},
            {"path searched too", finding("App/Assembler(Main).swift", "force unwrap"), true},
            {"injected property", finding("a.swift", "", "@ Injected (\\.x)"), true},
            {"other text", finding("a.swift", "force unwrap"), false},
            {"not a Swift file", finding("a.kt", "container.register("), false},
        });
  // Here the path picks the language but is not searched: "module {" in the file name does not
  // count. The ".kts" extension is not taken for Kotlin.
  check(sv::KotlinDIFilter(),
        {
            {"module block", finding("di/AppModule.kt", "unused val in module {"), true},
            {"by inject", finding("a.kt", "", "val repo by inject()"), true},
            {"getKoin", finding("a.kt", "getKoin( ) leaks"), true},
            {"single", finding("a.kt", "SINGLE { Repo() }"), true},
            {"script file is unknown", finding("build.gradle.kts", "module {"), false},
            {"path not searched", finding("module {.kt", "x"), false},
        });
  // The annotation sits in the suggestion, so the match shows that a null issue does not stop the
  // other text from being searched.
  AIReview null_java = finding("Svc.java", "", "field needs @Inject");
  null_java.issue = std::nullopt;
  // Two matching styles meet in one filter: the annotation ignores case, while the component name
  // needs exact case and word boundaries, so "MyDaggerComponentImpl" is kept.
  check(sv::JavaDIFilter(),
        {
            {"lower-case annotation", finding("Svc.java", "@inject field unused"), true},
            {"component name", finding("Svc.java", "DaggerComponent is not referenced"), true},
            {"component name, other case", finding("Svc.java", "daggercomponent"), false},
            {"component name inside a word", finding("Svc.java", "MyDaggerComponentImpl"), false},
            {"null issue enters as None", null_java, true},
        });
  check(sv::TypeScriptDIFilter(),
        {
            {"ts decorator", finding("app.component.ts", "@Component({ unused"), true},
            {"jsx providers", finding("a.jsx", "providers : [Foo]"), true},
            {"tsx injectable", finding("a.tsx", "@Injectable()"), true},
            {"mjs is unknown", finding("a.mjs", "@Injectable()"), false},
        });
  // No file type is required, as the README case shows; issue and suggestion are both searched.
  check(sv::LinterSuppressionFilter(),
        {
            {"any file", finding("README.md", "", "use eslint-disable-next-line"), true},
            {"noqa", finding("a.py", "remove # noqa"), true},
            {"type ignore", finding("a.py", "# type: ignore hides it"), true},
            {"checkstyle", finding("A.java", "checkstyle:off"), true},
            {"swiftlint", finding("a.swift", "SwiftLint : disable force_cast"), true},
            {"plain", finding("a.py", "unused import"), false},
        });
}

TEST(SieveFilters, InvalidUtf8TextIsSearchedNotFatal) {
  // The byte 0xFF cannot occur in valid UTF-8. The marker after it must still be found, and no
  // exception may escape.
  EXPECT_TRUE(sv::LinterSuppressionFilter().should_suppress(finding("a.py", "\xff # noqa")));
}

TEST(SieveFramework, DefaultListAndBuildFilters) {
  // The order matters beyond display: the first filter that matches supplies the label in
  // apply_sieve.
  const std::vector<std::string> all = {"low-confidence", "test-file",     "generated-file",
                                        "empty-issue",    "swift-di",      "kotlin-di",
                                        "java-di",        "typescript-di", "linter-suppression"};
  EXPECT_EQ(names(sv::default_filters()), all);
  EXPECT_EQ(names(sv::build_filters()), all);
  EXPECT_NE(sv::build_filters()[0], sv::default_filters()[0]);  // new instances
  // The argument lists filters to leave out; the rest keep their relative order.
  EXPECT_EQ(
      names(sv::build_filters(std::vector<std::string>{"test-file", "swift-di"})),
      (std::vector<std::string>{"low-confidence", "generated-file", "empty-issue", "kotlin-di",
                                "java-di", "typescript-di", "linter-suppression"}));
  // Names must match exactly, so the upper-case one disables nothing. Unknown and repeated names
  // are ignored without an error.
  EXPECT_EQ(names(sv::build_filters(std::vector<std::string>{"TEST-FILE", "nope", "nope"})), all);
  EXPECT_TRUE(sv::build_filters(all).empty());
  const auto strict = sv::build_filters(std::nullopt, 0.8);
  // The cast to a reference throws std::bad_cast if the first filter has another type, so this
  // line also pins its place in the list.
  EXPECT_EQ(dynamic_cast<const sv::LowConfidenceFilter&>(*strict[0]).threshold(), 0.8);
  EXPECT_EQ(dynamic_cast<const sv::LowConfidenceFilter&>(*sv::default_filters()[0]).threshold(),
            0.5);
}

TEST(SieveFramework, EarliestFilterLabelsAndOrderIsKept) {
  const std::vector<AIReview> findings = {
      finding("src/a.py"),                            // kept
      finding("pkg/x_test.go", "i", "", "low", 0.1),  // low confidence and test file
      finding("dist/b.min.js"),                       // generated
      finding("src/c.py", " "),                       // empty issue
      finding("src/a.py"),                            // the same finding again
  };
  const auto result = sv::apply_sieve(findings);
  EXPECT_THAT(result.kept, ElementsAre(findings[0], findings[4]));
  // An assertion that stops the test, because the lines below index into the suppressed list.
  ASSERT_EQ(result.suppressed_count(), 3u);
  // This finding has confidence 0.1 and a test path, so two filters would match; the earlier one
  // gives the label.
  EXPECT_EQ(result.suppressed[0], std::make_pair(findings[1], std::string("low-confidence")));
  EXPECT_EQ(result.suppressed[1].second, "generated-file");
  EXPECT_EQ(result.suppressed[2].second, "empty-issue");
  // Each finding lands in one of the two lists: 2 kept plus 3 suppressed make 5.
  EXPECT_EQ(result.kept_count() + result.suppressed_count(), findings.size());

  const auto without_low =
      sv::apply_sieve(findings, sv::build_filters(std::vector<std::string>{"low-confidence"}));
  // With the confidence filter left out, the same finding falls to the next match in the list.
  EXPECT_EQ(without_low.suppressed[0].second, "test-file");

  // Passing an empty list differs from passing no list, which selects the default filters.
  const auto nothing = sv::apply_sieve(findings, sv::FilterList{});
  EXPECT_EQ(nothing.kept, findings);  // an empty list is used as it is
  EXPECT_TRUE(sv::apply_sieve({}).kept.empty());
}

// A caller's own filter, built from a name and a rule.
class Custom : public sv::NoiseFilter {
 public:
  Custom(std::string name, std::function<bool(const AIReview&)> rule)
      : name_(std::move(name)), rule_(std::move(rule)) {}
  std::string name() const override { return name_; }
  // Whatever the rule throws passes straight through, which lets a test simulate a failing filter.
  bool should_suppress(const AIReview& r) const override { return rule_(r); }

 private:
  std::string name_;
  std::function<bool(const AIReview&)> rule_;
};

// A filter that throws, even something not derived from std::exception, counts as no match and the
// next one is tried. A match by a filter with an empty name ends the search and keeps the finding.
TEST(SieveFramework, FailingFiltersAreSwallowedAndEmptyIdsKeep) {
  AIReview null_issue = finding("src/a.py", "", "", "medium", 0.9);
  null_issue.issue = std::nullopt;
  const sv::FilterList filters = {
      std::make_shared<Custom>("throws",
                               [](const AIReview&) -> bool { throw std::runtime_error("x"); }),
      std::make_shared<Custom>("throws-other", [](const AIReview&) -> bool { throw 42; }),
      std::make_shared<sv::EmptyIssueFilter>(),  // fails on a null issue
      std::make_shared<Custom>("", [](const AIReview& r) { return r.file_path == "quiet.py"; }),
      std::make_shared<Custom>("late", [](const AIReview& r) { return r.file_path != "src/a.py"; }),
  };
  // The null issue gets past three throwing filters and matches neither of the last two.
  // "quiet.py" matches the unnamed filter and stops there, otherwise "late" would have taken it.
  // "other.py" reaches "late" and is suppressed.
  const std::vector<AIReview> findings = {null_issue, finding("quiet.py"), finding("other.py")};
  const auto result = sv::apply_sieve(findings, filters);
  EXPECT_THAT(result.kept, ElementsAre(findings[0], findings[1]));
  ASSERT_EQ(result.suppressed_count(), 1u);
  EXPECT_EQ(result.suppressed[0].second, "late");
}

}  // namespace
