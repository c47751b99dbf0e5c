/*
 * Reads the agents' hold files, deletes those whose tab has exited or is gone, and passes the rest
 * with the user's preferences to app.keepAwake's recompute, emitting vesk:keepawake when the state
 * changed. Each setter first changes the user mode, the preferences or the holds, then runs that
 * same refresh, so every change ends in one recomputation. bindKeepAwake publishes the setters and
 * readers to the page under their own names.
 */
#include "agent/bound/keepawake.h"

#include <set>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "terminal/term.h"

namespace vesk {

std::vector<AwakeHold> sweepAwakeHolds(App& app, std::chrono::seconds grace) {
    std::string folder = awakeHoldDir();
    std::vector<AwakeHold> holds = readAwakeHolds(folder, grace);
    // Without a terminal manager no tab can be judged gone, so every hold read is returned and no
    // file is deleted.
    if (!app.terms) return holds;
    std::set<std::string> live;
    for (const auto& s : app.terms->listWithoutBusy())
        if (!s.Exited) live.insert(s.ID);
    std::erase_if(holds, [&](const AwakeHold& h) {
        // A hold naming no session is not tied to a tab and stays. Example: holds for tab A (live)
        // and tab B (exited) leave only A's, and B's <key>.json is unlinked so later sweeps do not
        // read it again.
        if (h.session.empty() || live.count(h.session)) return false;
        ::unlink(joinPath(folder, h.key + ".json").c_str());
        return true;
    });
    return holds;
}

Result<void> refreshKeepAwake(App& app) {
    // Without a keep-awake controller there is nothing to recompute, and this counts as success.
    if (!app.keepAwake) return {};
    // Files and tabs are read before the keep-awake mutex is taken.
    KeepAwakePrefs prefs = app.config ? app.config->keepAwakePrefs() : KeepAwakePrefs{};
    // The grace is converted from minutes, so a graceMinutes of 10 becomes 600 seconds.
    auto holds = sweepAwakeHolds(app, std::chrono::minutes(prefs.graceMinutes));
    auto out = app.keepAwake->recompute(prefs.agentMode, std::move(holds));
    if (out.changed) app.emit("vesk:keepawake", Json(out.state));
    // The event depends only on whether the state changed; the caller gets the result of applying
    // it.
    return out.applied;
}

void releaseKeepAwake(App& app) {
    if (app.keepAwake) app.keepAwake->release();
}

Result<void> SetKeepAwake(App& app, int64_t mode) {
    // A failed mode change returns before any refresh runs.
    TRY(app.keepAwake->setUserMode(mode));
    return refreshKeepAwake(app);
}

Result<void> SetKeepAwakeFor(App& app, int64_t mode, int64_t seconds) {
    TRY(app.keepAwake->setUserModeFor(mode, seconds));
    return refreshKeepAwake(app);
}

Result<void> ClearAgentHolds(App& app) {
    // The refresh that follows recomputes from an emptied hold folder.
    clearAwakeHolds(awakeHoldDir());
    return refreshKeepAwake(app);
}

KeepAwakePrefs GetKeepAwakePrefs(App& app) { return app.config ? app.config->keepAwakePrefs() : KeepAwakePrefs{}; }

Result<void> SetKeepAwakePrefs(App& app, int agentMode, int graceMinutes, bool askBeforeOff) {
    // Preferences are stored in the configuration, so without one they cannot be saved.
    if (!app.config) return fail("no configuration");
    TRY(app.config->setKeepAwakePrefs(KeepAwakePrefs{agentMode, graceMinutes, askBeforeOff}));
    return refreshKeepAwake(app);
}

KeepAwakeState KeepAwake(App& app) { return app.keepAwake ? app.keepAwake->state() : KeepAwakeState{}; }

void bindKeepAwake(BoundTable& t) {
    t.add("SetKeepAwake", [](App& app, int64_t mode) { return SetKeepAwake(app, mode); });
    t.add("SetKeepAwakeFor", [](App& app, int64_t mode, int64_t seconds) {
        return SetKeepAwakeFor(app, mode, seconds);
    });
    t.add("ClearAgentHolds", [](App& app) { return ClearAgentHolds(app); });
    t.add("GetKeepAwakePrefs", [](App& app) { return GetKeepAwakePrefs(app); });
    // One record rather than three arguments: GCC 12 warns falsely about decoding (int, int, bool).
    t.add("SetKeepAwakePrefs", [](App& app, KeepAwakePrefs p) {
        return SetKeepAwakePrefs(app, p.agentMode, p.graceMinutes, p.askBeforeOff);
    });
    t.add("KeepAwake", [](App& app) { return KeepAwake(app); });
}

} // namespace vesk
