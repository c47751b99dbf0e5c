// The workspace snapshot over the desktop process: App's configuration, terminal tabs and
// project icons as the sources of agent/snapshot.h.
#pragma once

#include <vector>

#include "agent/snapshot.h"

namespace vesk {

class App;

SnapshotSources snapshotSources(App& app);
std::vector<ProjectState> collectState(App& app);
std::vector<Progress> sweepProgress(App& app);
// Brings the tabs' card bindings in line with the card-binding files and removes the files of
// tabs that no longer exist; nothing without a terminal manager.
void syncCardBindings(App& app);

} // namespace vesk
