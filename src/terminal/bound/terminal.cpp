/*
 * Connects App to the terminal manager. startTerminals builds the manager with hooks back into App
 * for events, vault sealing, Claude session cleanup and card hand-back, sets the busy-tab counter
 * and registers the term stream. The page-callable functions below check app.terms first and turn
 * a missing manager into an error or a no-op. Card-bound tabs pass through a parked card start:
 * ReadRestoreState stashes one for each restored card tab, and CreateTerminalSession claims it by
 * token and reports the outcome to it. The exposure scan runs one pass at a time, guarded by an
 * atomic flag.
 */
#include "terminal/bound/terminal.h"

#include "shell/app.h"
#include "shell/bound.h"
#include "shell/cardstarts.h"
#include "store/bound/projects.h"
#include "store/vault.h"
#include "store/config.h"
#include "terminal/actions.h"
#include "claude/claudesession.h"
#include "terminal/termlog.h"
#include "terminal/termstream.h"

namespace vesk {

namespace {

// One shared error for every call made without a terminal manager.
const Error errNoManager = Error::make("terminal manager unavailable");

// The window shell's connection seen through the stream's own interface.
class connAdapter final : public termStreamConn {
public:
    explicit connAdapter(StreamConn& c) : c_(c) {}
    Result<std::string> receive() override { return c_.receive(); }
    Result<void> send(std::string_view m) override { return c_.send(m); }
    void close() override { c_.close(); }

private:
    // A borrowed reference, so the StreamConn must outlive the adapter; serveTermStream keeps both
    // alive for the whole connection.
    StreamConn& c_;
};

} // namespace

void startTerminals(App& app) {
    termManagerHooks hooks;
    hooks.emit = [&app](const std::string& name) {
        app.emit(name);
        // This machine's capabilities list its card tabs.
        if (name == "term:sessions")
            if (auto fn = projectCloudHooks().refreshDeviceCaps) fn(app);
    };
    hooks.seal = [&app](std::string_view plain) -> Result<std::string> {
        // Fails through TRY while the vault is not open, so nothing is sealed without it.
        auto vault = TRY(app.needVault());
        return vault->seal(plain);
    };
    // A closed tab's Claude session record goes with it; a saved tab offers to resume its session.
    hooks.clearClaudeSession = clearClaudeSession;
    // A closed tab's card is handed back (the boards set the callback).
    hooks.onCardTabClosed = [&app](const cardBinding& card, const std::string& tabID) {
        // Checked at call time because the boards set cardTabClosed separately from this start-up.
        if (app.cardTabClosed) app.cardTabClosed(card, tabID);
    };
    hooks.resumeCommandFor = resumeCommandFor;
    app.terms = std::make_shared<termManager>(std::move(hooks));
    app.busyTabs = [&app]() -> std::optional<int> {
        // nullopt tells the caller there is no manager, which is distinct from zero busy tabs.
        if (!app.terms) return std::nullopt;
        return app.terms->busyCount();
    };
    app.registerStream("term", [&app](StreamConn& conn) { serveTermStream(app, conn); });
}

void serveTermStream(App& app, StreamConn& conn) {
    std::shared_ptr<termWaker> waker;
    {
        // One waker is shared by every term connection; it is made lazily under termWakeMu, so two
        // connections opening at once never create two.
        std::lock_guard lock(app.termWakeMu);
        if (!app.termWake) app.termWake = std::make_shared<termWaker>([&app] { app.emit("term:wake"); });
        waker = app.termWake;
    }
    // opened and closed bracket this connection, and the local shared_ptr keeps the waker alive
    // until closed runs.
    waker->opened();
    // The page's request resolves only once the response has its first bytes, and the page
    // sends its attach messages after that: an empty message opens the way (pages skip it).
    (void)conn.send({});
    connAdapter adapter(conn);
    // Blocks until the connection ends; activity on it pokes the shared waker.
    serveTermConn(app.terms.get(), adapter, [waker] { waker->poke(); });
    waker->closed();
}

std::vector<restoreEntry> ReadRestoreState(App& app) {
    // The vault opens each sealed part of the saved state, so restoring needs the vault open.
    auto entries = consumeRestoreState([&app](std::string_view sealed) -> Result<std::string> {
        auto vault = TRY(app.needVault());
        return vault->open(sealed);
    });
    // A tab that was bound to a card comes back through a parked start, so it gets its binding.
    for (auto& e : entries) {
        // Tabs without a card, or with an empty card id, are restored as plain tabs.
        if (!e.Card || e.Card->cardId.empty()) continue;
        pendingCardStart start{e.Card->cardId, e.Card->cardRef, e.Card->cloudProjectId, e.Dir, e.Card->brief, ""};
        // Parked for 120 seconds; the token goes back to the page, which passes it to
        // CreateTerminalSession to claim the start.
        e.CardToken = stashCardStart(app, std::chrono::seconds(120), std::move(start)).first;
    }
    return entries;
}

Result<termSession> CreateTerminalSession(App& app, const std::string& folder, int cols, int rows,
                                          const std::string& window, const std::string& cardToken) {
    if (!app.terms) return fail(errNoManager);
    std::shared_ptr<pendingCardEntry> pending;
    std::optional<cardBinding> card;
    if (!cardToken.empty()) {
        pending = takeCardStart(app, cardToken);
        // When takeCardStart yields nothing, the call fails before any tab is made.
        if (!pending) return fail("that card start is no longer waiting for a tab. Start the card again");
        const auto& st = pending->start;
        card = cardBinding{st.CardID, st.CardRef, st.CloudProjectID, st.Brief};
    }
    auto made = app.terms->createSession(folder, cols, rows, window, card);
    if (!made) {
        // The parked start is told the outcome either way: fail here, or done with the new tab id
        // below.
        if (pending) pending->fail(made.error());
        return fail(made.error());
    }
    auto& s = *made;
    if (pending) pending->done(s.ID);
    // Copies the manager's session into the page's termSession field by field.
    termSession out;
    out.ID = s.ID;
    out.Path = s.Path;
    out.Title = s.Title;
    out.Cols = s.Cols;
    out.Rows = s.Rows;
    out.CreatedAt = s.CreatedAt;
    out.Window = s.Window;
    out.Card = s.Card;
    return out;
}

Result<void> RestoreCardBinding(App& app, const std::string& id, const cardBinding& card) {
    if (!app.terms) return fail(errNoManager);
    if (card.cardId.empty()) return fail("a card binding needs the card id");
    auto [found, err] = app.terms->setCard(id, card);
    // setCard reports a missing session apart from a failed update, so the two give different
    // errors.
    if (!found) return fail(errNoSuchSession);
    return err;
}

void SeedRestoredHistory(App& app, const std::string& id, const std::string& history) {
    if (!app.terms || history.empty()) return;
    auto bytes = base64Decode(history);
    // Bad base64 is ignored just like empty history, and the tab then starts without seeded
    // history.
    if (!bytes) return;
    app.terms->seedRestored(id, *bytes);
}

Result<void> WriteTerminal(App& app, const std::string& id, const std::string& data) {
    if (!app.terms) return fail(errNoManager);
    return app.terms->write(id, data);
}

void FocusSession(App& app, const std::string& id) {
    if (!app.terms) return;
    auto [window, found] = app.terms->windowOf(id);
    if (!found) return;
    // Tabs in the main window focus it through App; tabs in other windows go through the shell.
    if (window == "main") app.focusMainWindow();
    else if (app.shell()) app.shell()->focusWindow(window); // nothing when that window was closed
}

void TerminalLog(App&, const std::string& id, const std::string& message) {
    termLog("session %s: %s", id.c_str(), message.c_str());
}

std::vector<scanTab> scanTabs(App& app) {
    std::vector<scanTab> tabs;
    if (app.terms)
        for (const auto& s : app.terms->listWithoutBusy()) tabs.push_back({s.ID, s.Exited});
    return tabs;
}

void scanExposuresAsync(App& app) {
    auto vault = app.needVault();
    if (!vault || !app.config || !app.config->secretScanEnabled() || !app.exposureScan) return;
    bool idle = false;
    // Only one pass at a time: the flag goes from false to true here, and a call made while it is
    // true returns at once.
    if (!app.exposureScan->running.compare_exchange_strong(idle, true)) return;
    // The vault value is captured by copy, so the task does not depend on this call's locals.
    app.spawn([&app, v = *vault] {
        struct done {
            std::atomic<bool>& flag;
            // The guard clears the flag however the scan returns, including by an exception that
            // unwinds it, so a failed pass never blocks later ones.
            ~done() { flag = false; }
        } guard{app.exposureScan->running};
        app.exposureScan->scan(*v, scanTabs(app));
    });
}

void bindTerminal(BoundTable& t) {
    // Takes only the tab id, so it works with or without a terminal manager.
    t.add("TerminalActions", [](App&, std::string id) { return terminalActions(id); });
    t.add("ReadRestoreState", [](App& app) { return ReadRestoreState(app); });
    t.add("SetSessionColor", [](App& app, std::string id, std::string v) {
        if (app.terms) app.terms->setColor(id, v);
    });
    t.add("SetSessionGroup", [](App& app, std::string id, std::string v) {
        if (app.terms) app.terms->setGroup(id, v);
    });
    t.add("SetSessionTitle", [](App& app, std::string id, std::string v) {
        if (app.terms) app.terms->setCustomTitle(id, v);
    });
    t.add("CreateTerminalSession",
          [](App& app, std::string folder, int cols, int rows, std::string window, std::string cardToken) {
              return CreateTerminalSession(app, folder, cols, rows, window, cardToken);
          });
    t.add("RestoreCardBinding",
          [](App& app, std::string id, cardBinding card) { return RestoreCardBinding(app, id, card); });
    t.add("SeedRestoredHistory", [](App& app, std::string id, std::string h) { SeedRestoredHistory(app, id, h); });
    t.add("WriteTerminal", [](App& app, std::string id, std::string data) { return WriteTerminal(app, id, data); });
    t.add("ResizeTerminal", [](App& app, std::string id, int cols, int rows) {
        if (app.terms) app.terms->resize(id, cols, rows);
    });
    t.add("ListTerminalSessions", [](App& app) {
        return app.terms ? app.terms->list() : std::vector<termSession>{};
    });
    t.add("FocusSession", [](App& app, std::string id) { FocusSession(app, id); });
    t.add("CloseTerminalSession", [](App& app, std::string id) {
        if (app.terms) app.terms->closeSession(id);
    });
    // Reports false when there is no manager.
    t.add("SessionBusy", [](App& app, std::string id) { return app.terms ? app.terms->sessionBusy(id) : false; });
    t.add("TerminalLog", [](App& app, std::string id, std::string m) { TerminalLog(app, id, m); });
}

} // namespace vesk
