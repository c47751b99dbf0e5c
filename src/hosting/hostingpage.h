// What the hosting page asks of this computer beyond the service: which project an app's saved
// things belong to, and the project a page call names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/config.h"

namespace vesk {

class Vault;

// The project named by name (any case) or id; else the project holding the directory.
Result<Project> resolvePageProject(configStore& cfg, const std::string& project, const std::string& directory);
// The id of the project whose saved connections (named "<app> …") or buckets belong to the
// app, in project order; empty when none or without a vault.
Result<std::string> HostingProjectOf(configStore& cfg, Vault* v, std::string_view app);

} // namespace vesk
