// The one door to the log channels: using Log from here guarantees that the five standard
// channels (pipeline, agent, ilbra, cli, position) are registered before the first line, and it
// holds the logging functions that several platform adapters share. Lookup of an unknown channel
// throws log::NoChannelError; the rest never fails except through a failing proxy hook.
//
//   Log::pipeline().warning("could not read %s", path);
//   Log::get("cli").info("done");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::core::switchboard {

using log::Channel;
using log::DEBUG;
using log::ERROR;
using log::INFO;
using log::OFF;
using log::PraxoLogger;
using log::VERBOSE;
using log::WARNING;

// The channel registry of the log module (the same registry, not a copy); every access first
// registers the standard channels, once per process.
class Log : public log::Log {
 public:
  [[nodiscard]] static Channel& pipeline();
  [[nodiscard]] static Channel& agent();
  [[nodiscard]] static Channel& ilbra();
  [[nodiscard]] static Channel& cli();
  [[nodiscard]] static Channel& position();

  [[nodiscard]] static Channel& get(std::string_view name);
  [[nodiscard]] static std::shared_ptr<Channel> share(std::string_view name);
  [[nodiscard]] static bool contains(std::string_view name);
  [[nodiscard]] static std::vector<std::string> names();
  static Channel& register_channel(const std::string& name, const std::string& emoji, int level);
};

// Registers the five standard channels, in order, the first time it is called in the process.
void ensure_standard_channels();

// The parameters of the comment-posted line, passed by name:
//   log_comment_posted({.platform = "github", .pr_id = 7, .comment_id = id, .api_params = p});
struct CommentPosted {
  std::string platform{};                   // "github", "gitlab", "bitbucket"
  std::int64_t pr_id = 0;                   // pull-request (merge-request) number
  std::optional<std::string> comment_id{};  // the new comment's id; none shows as None
  support::Json api_params{};               // the position parameters sent with the comment
};

// The one cli line every platform writes after posting an inline comment from position
// parameters: "✅ post_review_comment_with_params: platform=… pr_id=… comment_id=… api_params=…".
void log_comment_posted(const CommentPosted& posted);

namespace detail {
// Tests only: registers the five standard channels again (after log::detail::reset_for_tests).
void register_standard_channels();
}  // namespace detail

}  // namespace praxo::core::switchboard
