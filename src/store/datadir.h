// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) joined with "Vesk".
#pragma once

#include <string>

namespace vesk {

// Only computes the path; whoever writes into it creates the folders it needs.
// Stops the process when no home folder can be found.
std::string dataDir();

} // namespace vesk
