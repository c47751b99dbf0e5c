// The keep-awake operations the page calls on App, and the recomputation the watcher and the
// setters run.
#pragma once

#include <chrono>
#include <vector>

#include "agent/keepawake.h"
#include "base/error.h"
#include "store/awakehold.h"
#include "store/settings.h"

namespace vesk {

class App;

// The live holds of the data folder's hold folder; holds of tabs that exited or are gone are
// deleted (all stay without a terminal manager).
std::vector<AwakeHold> sweepAwakeHolds(App& app, std::chrono::seconds grace);
// Recomputes and applies the state; emits vesk:keepawake when it changed.
Result<void> refreshKeepAwake(App& app);
// Ends the power request (shutdown).
void releaseKeepAwake(App& app);

Result<void> SetKeepAwake(App& app, int64_t mode);
Result<void> SetKeepAwakeFor(App& app, int64_t mode, int64_t seconds);
Result<void> ClearAgentHolds(App& app);
KeepAwakePrefs GetKeepAwakePrefs(App& app);
Result<void> SetKeepAwakePrefs(App& app, int agentMode, int graceMinutes, bool askBeforeOff);
KeepAwakeState KeepAwake(App& app);

} // namespace vesk
