// The agent display tables for comment-side modules: the very same BADGES_NAMES and
// AGENT_EMOJIS objects as the display module (no copy), and nothing else. Nothing here fails.
//
//   const std::string name = _badges::BADGES_NAMES.get(agent, agent);
#pragma once

#include "praxo_core/core/display.hpp"

namespace praxo::comments::_badges {

using praxo::core::display::AGENT_EMOJIS;
using praxo::core::display::BADGES_NAMES;

}  // namespace praxo::comments::_badges
