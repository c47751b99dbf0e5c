// Claude Code's hook program: `vesk claude-hook`, the event JSON on standard input.
#pragma once

namespace vesk {

int runClaudeHook();

} // namespace vesk
