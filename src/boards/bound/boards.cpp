#include "boards/bound/boards.h"
#include "boards/backfill.h"

#include "boards/runtime.h"
#include "boards/summary.h"
#include "cloud/account.h"
#include "cloud/bound/cloud.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "terminal/term.h"

namespace vesk {

namespace {

std::mutex& boardsMu() {
    static std::mutex mu;
    return mu;
}

BoardHost hostOf(App& app) {
    BoardHost h;
    h.config = app.config.get();
    h.emit = [&app](std::string_view name, const Json& data) { app.emit(name, data); };
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    h.refreshWorkspace = [&app] {
        if (app.watcher) app.watcher->refresh();
    };
    h.refreshDeviceCaps = [&app] { refreshDeviceCaps(cloudOf(app)); };
    h.cardTabs = [&app] {
        std::map<std::string, std::string> tabs;
        if (!app.terms) return tabs;
        for (const auto& s : app.terms->list())
            if (!s.Exited && s.Card && !s.Card->cardId.empty()) tabs[s.Card->cardId] = s.ID;
        return tabs;
    };
    h.signedInAndUnlocked = [&app] {
        auto st = GetCloudStatus(cloudOf(app));
        return st.signedIn && st.unlocked;
    };
    h.cloud = &cloudOf(app);
    return h;
}

} // namespace

boardApp& boardsOf(App& app) {
    std::lock_guard lock(boardsMu());
    if (!app.boardRT) app.boardRT = std::make_shared<boardApp>(hostOf(app));
    return *app.boardRT;
}

void startBoards(App& app) {
    boardApp& b = boardsOf(app);
    cloudState& st = cloudOf(app);
    st.host.boardUpdated = [&b](const std::string& cloudID, int64_t version) { b.onBoardUpdated(cloudID, version); };
    st.host.pruneBoardCaches = [&b] { b.pruneBoardCaches(); };
    installBoardBackfill();
    st.asked.routeTo(
        [&b](const std::string& key, SysTime now) { return b.rt.noteOnce(boardRuntime::once::confirms, key, now); },
        [&b](const std::string& key) { b.rt.forgetOnce(boardRuntime::once::confirms, key); });
    app.spawnLoop([&b](std::stop_token stop) { b.boardLoop(stop); });
}

void bindBoards(BoundTable& t) {
    t.add("ProjectBoardSummary", [](App& app, std::string project) { return ProjectBoardSummary(boardsOf(app), project); });
    t.add("CreateDefaultBoard", [](App& app, std::string project) {
        return CreateDefaultBoard(boardsOf(app), cloudOf(app), project);
    });
    t.add("OpenBoard", [](App& app, std::string project) { return OpenBoard(cloudOf(app), project); });
    t.add("OpenCardRef", [](App&, std::string reference) { OpenCardRef(reference); });
    t.add("ProjectMembers", [](App& app, std::string project) { return ProjectMembers(cloudOf(app), project); });
    t.add("ListMyDevices", [](App& app) -> Result<std::vector<DeviceInfo>> {
        if (!app.config) return fail("the configuration is not loaded yet");
        return ListMyDevices(*app.config);
    });
}

} // namespace vesk
