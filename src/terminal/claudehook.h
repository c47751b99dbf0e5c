// Claude Code's hook program: `vesk claude-hook`, the event JSON on standard input.
// Turns the events of a terminal tab into its progress bar, keep-awake hold and session record.
#pragma once

#include <string>

#include "base/json.h"

namespace vesk {

// Always 0; outside a Vesk tab it returns at once without reading its input.
int runClaudeHook();

// Acts on one event of a tab (the work of runClaudeHook once the input is read).
void handleClaudeHookEvent(const std::string& tab, const Json& event);

} // namespace vesk
