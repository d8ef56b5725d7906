// The shared guard rails of the four reviewers, and the built-in agent folder they live in.
#include <filesystem>
#include <system_error>

#include "praxo_core/core/roster.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/regex.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::roster {

namespace {

namespace fs = std::filesystem;
namespace sup = praxo::support;
using switchboard::Log;

// Its address lies inside this library, which is how the agent folder beside core/ is found.
const char kModuleAnchor = 0;

constexpr std::string_view kAntiPatternsHeading = "## Anti-patterns";

const sup::Regex& agent_block_re() {
  static const sup::Regex re(R"(<!--\s*ANTI-PATTERNS.*?-->)", {.dotall = true});
  return re;
}

const sup::Regex& next_top_section_re() {
  static const sup::Regex re(R"(^## )", {.multiline = true});
  return re;
}

const sup::Regex& block_header_re() {
  static const sup::Regex re(R"(^\s*ANTI-PATTERNS[-_A-Z]*\s*\n)");
  return re;
}

// The comment's content without its markers and its header line.
std::string block_content(std::string_view agent_block) {
  std::string content = sup::utf8::strip(agent_block);
  if (content.starts_with("<!--")) content.erase(0, 4);
  if (content.ends_with("-->")) content.erase(content.size() - 3);
  content = sup::utf8::strip(content);
  if (const auto header = block_header_re().match(content)) content.erase(0, header->end());
  return content;
}

// The guard text with `content` at the end of its anti-pattern section.
std::string merged_guard_rails(const std::string& guard, const std::string& content) {
  const std::size_t heading = guard.find(kAntiPatternsHeading);
  if (heading == std::string::npos) {
    Log::agent().warning(
        "[praxo]     guard_rails.md missing '## Anti-patterns' section; appending per-agent block "
        "at end of guard-rails");
    return guard + "\n\n## Anti-patterns\n\n" + content;
  }
  const auto next = next_top_section_re().search(guard, heading + kAntiPatternsHeading.size());
  const std::size_t insert_at = next ? next->start() : guard.size();
  return guard.substr(0, insert_at) + "\n" + content + "\n\n" + guard.substr(insert_at);
}

// The file as UTF-8 text with line ends normalised; none after the read-failure warning.
std::optional<std::string> read_guard_text(const fs::path& path) {
  std::string bytes;
  try {
    bytes = sup::read_file(path);
  } catch (const std::system_error& e) {
    Log::agent().warning("[praxo]     failed to read guard_rails.md (%s): %s", "OSError", e.what());
    return std::nullopt;
  }
  if (!sup::utf8::is_valid(bytes)) {
    Log::agent().warning("[praxo]     failed to read guard_rails.md (%s): %s", "UnicodeDecodeError",
                         "not valid UTF-8: " + path.string());
    return std::nullopt;
  }
  return detail::normalise_line_ends(bytes);
}

}  // namespace

const fs::path& agents_dir() {
  static const fs::path dir = [] {
    const fs::path candidate = sup::module_dir(&kModuleAnchor).parent_path() / "agents";
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    return ec ? candidate : resolved;
  }();
  return dir;
}

fs::path shared_guard_rails_path() { return agents_dir() / "_shared" / "guard_rails.md"; }

std::string prepend_guard_rails(const std::string& system_prompt) {
  return detail::prepend_guard_rails(system_prompt, shared_guard_rails_path());
}

namespace detail {

std::string prepend_guard_rails(const std::string& system_prompt,
                                const fs::path& guard_rails_path) {
  if (system_prompt.find(GUARD_RAILS_SENTINEL) != std::string::npos) return system_prompt;
  std::error_code ec;
  if (!fs::exists(guard_rails_path, ec)) {
    Log::agent().warning(
        "[praxo]     guard_rails.md missing at %s \u2014 reviewer prompts will not include guard "
        "rails",
        guard_rails_path.string());
    return system_prompt;
  }
  const std::optional<std::string> guard = read_guard_text(guard_rails_path);
  if (!guard) return system_prompt;
  const auto block = agent_block_re().search(system_prompt);
  if (!block) return *guard + "\n\n" + system_prompt;
  const std::string without_block =
      system_prompt.substr(0, block->start()) + system_prompt.substr(block->end());
  return merged_guard_rails(*guard, block_content(block->group())) + "\n\n" + without_block;
}

}  // namespace detail

}  // namespace praxo::core::roster
