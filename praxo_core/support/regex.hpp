// Regular expressions on PCRE2 (UTF + UCP, JIT when available), compiled once and reusable from
// many threads. A bad pattern throws RegexError at construction (a bad replacement template
// throws it from sub); matching never throws: invalid UTF-8 in the subject matches nothing while
// the valid text around it matches as usual, and a match that hits an engine limit is no match.
//
//   static const Regex kHunk(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
//   if (auto m = kHunk.match(line)) use(m->group(3));
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace praxo::support {

class RegexError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~RegexError() override;
};

struct RegexOptions {
  bool ignore_case = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // . matches \n
  bool verbose = false;    // extended: whitespace and # comments in the pattern
};

// One match. Offsets are byte offsets into the subject; a group that did not take part is
// absent (empty text, and std::string::npos from start / end). An unknown group index or name
// throws std::out_of_range.
class RegexMatch {
 public:
  [[nodiscard]] std::string group(std::size_t index = 0) const;
  [[nodiscard]] std::string group(std::string_view name) const;
  [[nodiscard]] bool has_group(std::size_t index) const;  // took part in the match
  [[nodiscard]] std::size_t start(std::size_t index = 0) const;
  [[nodiscard]] std::size_t end(std::size_t index = 0) const;
  [[nodiscard]] std::size_t group_count() const;  // not counting group 0

  // Internal: built by Regex.
  RegexMatch(std::string_view subject,
             std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans,
             std::vector<std::pair<std::string, std::size_t>> names);

 private:
  std::string_view subject_;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_;
  std::vector<std::pair<std::string, std::size_t>> names_;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The subject must outlive the returned match (it holds a view).
  [[nodiscard]] std::optional<RegexMatch> search(std::string_view subject,
                                                 std::size_t pos = 0) const;
  // Anchored at pos; the match may end anywhere.
  [[nodiscard]] std::optional<RegexMatch> match(std::string_view subject,
                                                std::size_t pos = 0) const;
  // Anchored at both ends: the match must cover the whole subject.
  [[nodiscard]] std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // Every non-overlapping match, left to right (empty matches advance by one character).
  [[nodiscard]] std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match (count = 0) or the first `count`; the replacement may use \1, \g<1>,
  // \g<name> for a group's text, and \a \b \f \n \r \t \v \\ for those characters.
  [[nodiscard]] std::string sub(std::string_view replacement, std::string_view subject,
                                std::size_t count = 0) const;
  // Replaces every match with what `fn` returns.
  [[nodiscard]] std::string sub(const std::function<std::string(const RegexMatch&)>& fn,
                                std::string_view subject, std::size_t count = 0) const;
  // Splits around matches; the texts of capturing groups are put
  // between the pieces, empty for a group that did not take part.
  [[nodiscard]] std::vector<std::string> split(std::string_view subject) const;

  [[nodiscard]] const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// Escapes every character of `text` that has a meaning in a pattern (brackets, quantifiers,
// anchors, `\`, `.`, `|`, `&`, `~`, `#` and whitespace), so the result matches `text` literally.
[[nodiscard]] std::string regex_escape(std::string_view text);

}  // namespace praxo::support
