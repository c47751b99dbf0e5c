// The choice of mode from the first argument, and desktop mode's hand-over to its module.
#pragma once

#include <string>
#include <vector>

namespace vesk {

enum class Mode { desktop, claudeHook, accountRun, mcp, cli };

// Exact, case-sensitive tests in order: none or "vesk://…" is the desktop application.
Mode chooseMode(const std::vector<std::string>& args);
// Loads the desktop module and runs it; 1 when the module is missing.
int runDesktop(int argc, char** argv);

} // namespace vesk
