// The integration operations the page calls on App (GetIntegrations, the installs, the
// instruction texts and the uninstall).
#pragma once

#include <string>
#include <vector>

#include "claude/integrations.h"

namespace vesk {

class App;

// Uninstalls everything, closing App's vault before the data folder goes; the summary.
std::string UninstallVesk(App& app, const std::vector<std::string>& folders = cliBinFolders());

} // namespace vesk
