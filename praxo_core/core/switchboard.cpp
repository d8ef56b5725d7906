#include "praxo_core/core/switchboard.hpp"

#include <atomic>
#include <mutex>

#include "praxo_core/core/display.hpp"

namespace praxo::core::switchboard {

namespace {

// Constant-initialised, so safe whatever order the libraries are loaded in. Holds the log
// module's generation at which the channels were registered (0: not yet); the generation
// changes only when tests reset the registry.
std::atomic<unsigned> g_registered{0};
std::mutex g_register_lock;

}  // namespace

namespace detail {

void register_standard_channels() {
  using Registry = log::Log;
  Registry::register_channel("pipeline", "\U0001F527", INFO);
  Registry::register_channel("agent", "\U0001F916", INFO);
  Registry::register_channel("ilbra", display::AGENT_EMOJIS.at("ilbra"), INFO);
  Registry::register_channel("cli", "\U0001F4BB", INFO);
  Registry::register_channel("position", "\U0001F4CD", INFO);
}

}  // namespace detail

void ensure_standard_channels() {
  const unsigned current = log::detail::generation();
  if (g_registered.load(std::memory_order_acquire) == current) return;
  std::lock_guard lk(g_register_lock);
  if (g_registered.load(std::memory_order_relaxed) == current) return;
  detail::register_standard_channels();
  g_registered.store(current, std::memory_order_release);
}

Channel& Log::pipeline() { return get("pipeline"); }
Channel& Log::agent() { return get("agent"); }
Channel& Log::ilbra() { return get("ilbra"); }
Channel& Log::cli() { return get("cli"); }
Channel& Log::position() { return get("position"); }

Channel& Log::get(std::string_view name) {
  ensure_standard_channels();
  return log::Log::get(name);
}

std::shared_ptr<Channel> Log::share(std::string_view name) {
  ensure_standard_channels();
  return log::Log::share(name);
}

bool Log::contains(std::string_view name) {
  ensure_standard_channels();
  return log::Log::contains(name);
}

std::vector<std::string> Log::names() {
  ensure_standard_channels();
  return log::Log::names();
}

Channel& Log::register_channel(const std::string& name, const std::string& emoji, int level) {
  ensure_standard_channels();
  return log::Log::register_channel(name, emoji, level);
}

void log_comment_posted(const CommentPosted& posted) {
  Log::cli().info(
      "\u2705 post_review_comment_with_params: platform=%s pr_id=%s comment_id=%s api_params=%s",
      posted.platform, posted.pr_id, posted.comment_id, posted.api_params);
}

}  // namespace praxo::core::switchboard
