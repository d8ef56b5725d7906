// What the tools folder offers the rest of the package: the whole-file tool and the tool result
// (the consolidation side reads files through PeekTool; the tool-use loop returns ToolResult).
#pragma once

#include "praxo_core/core/tools/peek.hpp"

namespace praxo::core::tools {

using peek::PeekTool;
using peek::ToolResult;

}  // namespace praxo::core::tools
