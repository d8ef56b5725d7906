// A Hostlink whose every operation gives its failure value, for tests that need a backend but
// only exercise one or two of its operations (override those).
#pragma once

#include "praxo_core/core/hostlink.hpp"

namespace praxo::testing {

class StubHostlink : public core::hostlink::Hostlink {
 public:
  std::vector<core::models::FileChange> get_diff(int64_t) override { return {}; }
  std::optional<std::string> post_review_comment(int64_t, const core::hostlink::DiffPosition&,
                                                 const std::string&, int64_t = 1) override {
    return std::nullopt;
  }
  std::optional<std::string> post_review_comment_with_params(int64_t, const support::Json&,
                                                             const std::string&,
                                                             int64_t = 1) override {
    return std::nullopt;
  }
  std::optional<std::string> post_summary_comment(int64_t, const std::string&) override {
    return std::nullopt;
  }
  bool update_comment(int64_t, const std::string&, const std::string&) override { return false; }
  std::vector<support::Json> get_existing_comments(int64_t) override { return {}; }
  core::hostlink::DiffPosition resolve_position(const std::string& file_path, int64_t line_number,
                                                const std::string&) override {
    return {.file_path = file_path, .line_number = line_number};
  }
  bool verify_webhook_signature(std::string_view, std::string_view) override { return false; }
  support::Read<std::vector<support::Json>> get_thread_replies(int64_t,
                                                               const std::string&) override {
    return support::Read<std::vector<support::Json>>::of({});
  }
  std::optional<std::string> reply_to_comment(int64_t, const std::string&,
                                              const std::string&) override {
    return std::nullopt;
  }
  bool resolve_inline_comment(int64_t, const std::string&, const std::string&) override {
    return false;
  }
};

}  // namespace praxo::testing
