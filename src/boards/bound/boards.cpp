/*
 * Connects the board runtime to the desktop App. A boardApp is made on first use under one shared
 * mutex, from a BoardHost whose callbacks reach back into App and its cloud state. startBoards
 * points the cloud sync's hooks, the card-link handler and the tab-close handler at that runtime.
 * It also installs the board backfill step, routes key-confirmation bookkeeping to the runtime and
 * starts the board loop. bindBoards registers the page's operations, and each one looks up App's
 * boards or cloud state only when it is called.
 */
#include "boards/bound/boards.h"
#include "boards/backfill.h"

#include "base/json_record.h"
#include "boards/cardbind.h"
#include "boards/cardstart.h"
#include "boards/devicecmds.h"
#include "boards/runtime.h"
#include "boards/summary.h"
#include "cloud/account.h"
#include "cloud/bound/cloud.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/cardstarts.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "terminal/bound/terminal.h"
#include "terminal/term.h"

namespace vesk {

using namespace std::chrono_literals;

namespace {

// A function-local static, so the mutex exists on first use. boardsOf and boardsIfMade both take
// it, so a reader never sees app.boardRT while it is being assigned.
std::mutex& boardsMu() {
    static std::mutex mu;
    return mu;
}

// Every callback captures app by reference, so the host is only usable while App lives. Members
// that may be null (watcher, terms) are checked on each call rather than when the host is built.
BoardHost hostOf(App& app) {
    BoardHost h;
    // Read once, when the host is built; terms below is fetched again on every call instead.
    h.config = app.config.get();
    h.emit = [&app](std::string_view name, const Json& data) { app.emit(name, data); };
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    h.refreshWorkspace = [&app] {
        if (app.watcher) app.watcher->refresh();
    };
    h.refreshDeviceCaps = [&app] { refreshDeviceCaps(cloudOf(app)); };
    // Inverts liveCards' tab-to-card pairs into card ID to tab ID, skipping tabs bound to no card.
    // If two tabs carry the same card, the one met last in the iteration wins.
    h.cardTabs = [&app] {
        std::map<std::string, std::string> tabs;
        if (!app.terms) return tabs;
        for (const auto& [tab, card] : app.terms->liveCards())
            if (!card.cardId.empty()) tabs[card.cardId] = tab;
        return tabs;
    };
    h.signedInAndUnlocked = [&app] {
        auto st = GetCloudStatus(cloudOf(app));
        return st.signedIn && st.unlocked;
    };
    h.cloud = &cloudOf(app);
    h.terms = [&app] { return app.terms.get(); };
    h.focusMainWindow = [&app] { app.focusMainWindow(); };
    h.focusSession = [&app](const std::string& tab) { FocusSession(app, tab); };
    h.notify = [&app](const std::string& title, const std::string& body) { app.Notify(title, body); };
    h.requestCardTab = [&app](const cardTabAsk& a) {
        return requestCardTab(app, pendingCardStart{a.cardID, a.cardRef, a.cloudProjectID, a.folder, a.brief,
                                                    a.commandID});
    };
    h.handoffInvites = [&app] { handoffPendingInvites(cloudOf(app)); };
    // Builds a fresh client with a 30 s timeout on each call and gives back an empty string when
    // the request fails or the reply has no "id".
    h.userID = [] {
        cloudClient c;
        c.timeout = 30s;
        Json me;
        std::string id;
        if (c.doWith("GET", "/v1/me", nullptr, &me)) getField(me, "id", id);
        return id;
    };
    return h;
}

} // namespace

// The reference stays valid after the lock is released because app.boardRT keeps owning the
// runtime.
boardApp& boardsOf(App& app) {
    std::lock_guard lock(boardsMu());
    if (!app.boardRT) app.boardRT = std::make_shared<boardApp>(hostOf(app));
    return *app.boardRT;
}

// Never creates anything. The copied shared_ptr keeps the runtime alive for the caller even if it
// is used on another thread.
std::shared_ptr<boardApp> boardsIfMade(App& app) {
    std::lock_guard lock(boardsMu());
    return app.boardRT;
}

void startBoards(App& app) {
    boardApp& b = boardsOf(app);
    cloudState& st = cloudOf(app);
    // These hooks capture b by reference and rely on app.boardRT holding the runtime for the rest
    // of App's life.
    st.host.boardUpdated = [&b](const std::string& cloudID, int64_t version) { b.onBoardUpdated(cloudID, version); };
    st.host.pruneBoardCaches = [&b] { b.pruneBoardCaches(); };
    st.host.catchUp = [&b] { catchUpAfterReconnect(b); };
    st.host.deviceCommand = [&b] { fetchQueuedCommands(b); };
    // Only filled when no card-link handler is set yet, so a handler installed earlier is kept.
    if (!app.links.card) app.links.card = [&b](const std::string& link) { openCardFromURL(b, link); };
    // card and tab are copied into the spawned task because reportAgentGone makes cloud calls and
    // must not run on the closing path.
    app.cardTabClosed = [&app, &b](const cardBinding& card, const std::string& tab) {
        app.spawn([&b, card, tab] { reportAgentGone(b, card.cardId, card.cardRef, card.cloudProjectId, card.brief, tab); });
    };
    // Installed before the board loop starts, so the loop's first sync already has the board step.
    installBoardBackfill();
    // The first callback records a confirmation key once with its time and returns the runtime's
    // answer; the second removes the key again.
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
    t.add("StartCardLocally", [](App& app, std::string project, std::string card) {
        return StartCardLocally(boardsOf(app), cloudOf(app), project, card);
    });
    t.add("PickCardRepo", [](App& app, std::string token, std::string path) {
        return PickCardRepo(boardsOf(app), token, path);
    });
    t.add("OpenCardURL", [](App& app, std::string link) { return OpenCardURL(boardsOf(app), link); });
    t.add("ReleaseCard", [](App& app, std::string card, std::string outcome) {
        return ReleaseCard(boardsOf(app), card, outcome);
    });
    t.add("BindTabToCard", [](App& app, std::string tab, std::string card) {
        return BindTabToCard(boardsOf(app), tab, card);
    });
    // The only binding that checks the configuration; it returns an error instead of dereferencing
    // a null config.
    t.add("ListMyDevices", [](App& app) -> Result<std::vector<DeviceInfo>> {
        if (!app.config) return fail("the configuration is not loaded yet");
        return ListMyDevices(*app.config);
    });
}

} // namespace vesk
