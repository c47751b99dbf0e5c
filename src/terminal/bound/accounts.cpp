/*
 * Binds the Claude account operations the page calls to App: reading the configuration store,
 * checking and changing accounts, mapping tabs to accounts from their session records, and moving
 * a running tab to another account by typing into its terminal. Each operation gets the store
 * through storeOf, which fails while the configuration is closed. Operations that change accounts
 * emit the changed event only when they succeed. startClaudeAccounts installs a process-wide hook
 * that maps a folder to an account command, and stopClaudeAccounts clears it, so the two calls
 * bracket the store's use. Switching a tab relies on the terminal's foreground process name and on
 * the progress records to decide whether Claude is idle.
 */
#include "terminal/bound/accounts.h"

#include <dirent.h>

#include "store/progress.h"
#include "base/files.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "claude/accountprofile.h"
#include "terminal/accounts.h"
#include "claude/claudesession.h"
#include "terminal/term.h"
#include "terminal/bound/terminal.h"

namespace vesk {

namespace {

// Event name the page listens for; emitting sends it after each successful add, update, remove or
// log-out.
const char* const kChanged = "claude-accounts:changed";

// Returns an error instead of a null pointer, so callers can use TRY and stop early while the
// configuration is closed.
Result<configStore*> storeOf(App& app) {
    if (!app.config) return fail("the configuration is not open");
    return app.config.get();
}

// Linear search of the configured accounts that returns a copy, so the result stays valid after
// the store reloads; with duplicate ids the first match wins.
std::optional<ClaudeAccountConfig> accountByID(configStore& store, std::string_view id) {
    for (auto& a : store.claudeAccounts())
        if (a.id == id) return a;
    return std::nullopt;
}

// Passes a result through unchanged and emits kChanged only when it holds success, so a failed
// change never makes the page reload its list.
template <class R>
R emitting(App& app, R r) {
    if (r) app.emit(kChanged);
    return r;
}

} // namespace

void startClaudeAccounts(App& app) {
    configStore* store = app.config.get();
    if (!store) return;
    // The hook keeps the raw store pointer, so stopClaudeAccounts must clear it before the store
    // goes away. It returns an empty string when no account matches the folder or when the
    // account's command fails validAccountCommand, so a bad command is never handed on.
    accountForDirHook = [store](const std::string& dir) -> std::string {
        auto a = store->claudeAccountForDir(dir);
        return a && validAccountCommand(a->command) ? a->command : "";
    };
    // The account commands are refreshed on a background task, so start-up does not wait for them.
    app.spawn([store] { refreshAccountCommands(*store); });
}

void stopClaudeAccounts() { accountForDirHook = nullptr; }

Result<ClaudeAccountStatus> ClaudeAccountStatusOf(App& app, const std::string& id) {
    configStore* store = TRY(storeOf(app));
    ClaudeAccountStatus s;
    std::string dir, usage;
    // An empty id means the default account: its usage file comes from defaultClaudeJSON and dir
    // stays empty.
    if (id.empty()) {
        s = defaultAccountEntry();
        usage = defaultClaudeJSON();
    } else {
        auto a = accountByID(*store, id);
        if (!a) return fail("no such account");
        s = accountEntry(*a);
        dir = a->dir();
        // An empty dir() means the id does not have the form the app generates; the status is
        // returned with its error set rather than failing, so the page can still show the entry.
        if (dir.empty()) {
            s.error = "this account's id is not one Vesk made";
            return s;
        }
        usage = joinPath(dir, ".claude.json");
    }
    fillAccountStatus(s, dir, usage);
    // For a logged-in account, App's account cache entry for this folder is dropped.
    if (s.loggedIn) app.accountCache.forget(dir);
    return s;
}

std::map<std::string, std::string> ClaudeTabAccounts(App& app) {
    std::map<std::string, std::string> out;
    if (!app.config) return out;
    // Reloads first so that accounts added since the last read are matched.
    app.config->reloadIfChanged();
    // Without any configured accounts the map is left empty rather than listing every tab as
    // default.
    if (app.config->claudeAccounts().empty()) return out;
    DIR* d = ::opendir(veskClaudeSessionsDir().c_str());
    if (!d) return out;
    std::vector<std::string> tabs;
    // Each record is named "<tab>.json"; the length check skips a bare ".json" whose tab id would
    // be empty. Example: "abc.json" gives the tab "abc".
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() > 5 && name.ends_with(".json")) tabs.emplace_back(name.substr(0, name.size() - 5));
    }
    ::closedir(d);
    // Tabs whose record cannot be read, or whose folder matches no account, are left out of the
    // map.
    for (const auto& tab : tabs) {
        auto s = readClaudeTabSession(tab);
        if (!s) continue;
        if (s->configDir.empty()) {
            out[tab] = "default";
        } else if (auto a = app.config->claudeAccountForDir(s->configDir)) {
            out[tab] = a->alias;
        }
    }
    return out;
}

Result<void> ContinueClaudeOnAccount(App& app, const std::string& tab, const std::string& accountID, Clock& clock) {
    configStore* store = TRY(storeOf(app));
    auto session = readClaudeTabSession(tab);
    if (!session) return fail("Vesk has no Claude session on record for this tab");
    // Re-evaluated on each call, because the loop below polls it to see when claude leaves the
    // foreground.
    auto inFront = [&] { return app.terms ? app.terms->foregroundName(tab) : std::string(); };
    if (inFront() != "claude") return fail("Claude is not running in this tab");
    // A tab whose progress bar is running is mid-task, and exiting would cut it off, so the switch
    // is refused.
    for (const auto& bar : readProgress(progressDir()))
        if (bar.session == tab && bar.state == "running")
            return fail("Claude is working. Switch accounts once it is waiting for you");

    std::string command = "claude";
    if (!accountID.empty()) {
        auto a = accountByID(*store, accountID);
        if (!a) return fail("no such account");
        // Both folders go through cleanPath before they are compared, so moving a tab to the
        // account it already uses is refused.
        if (!session->configDir.empty() && !a->dir().empty() && cleanPath(session->configDir) == cleanPath(a->dir()))
            return fail(format("this tab is already on %s", a->alias.c_str()));
        // The command is typed into the tab's shell, so only a name that passes
        // validAccountCommand is used.
        if (!validAccountCommand(a->command))
            return fail("a command name is letters, digits, dots, dashes and underscores, starting with a letter or digit");
        command = a->command;
    } else if (session->configDir.empty()) {
        return fail("this tab is already on the default account");
    }
    // The session id is typed into the shell as well, so it must pass isSafeSessionID and is
    // shell-quoted below.
    if (!isSafeSessionID(session->sessionID))
        return fail("the session id on record for this tab is not one Vesk can type into the tab");

    TRY(WriteTerminal(app, tab, base64Encode("\x15/exit")));
    // The 600 ms pause lets the exit command land before Enter is sent.
    clock.sleepFor(std::chrono::milliseconds(600), {});
    TRY(WriteTerminal(app, tab, base64Encode("\r")));
    // Polls every 150 ms for up to 10 s. Once the foreground process is no longer claude, the
    // resume command is typed; an exit after 1.2 s takes about 8 polls.
    SysTime until = clock.now() + std::chrono::seconds(10);
    for (;;) {
        if (inFront() != "claude")
            return WriteTerminal(app, tab, base64Encode(command + " --resume " + shellQuote(session->sessionID) + "\r"));
        if (clock.now() >= until) break;
        clock.sleepFor(std::chrono::milliseconds(150), {});
    }
    // On timeout nothing is typed, and the message gives the exact command to run by hand.
    return fail(format("Claude did not exit in time. Type /exit in the tab and run %s --resume %s", command.c_str(),
                       session->sessionID.c_str()));
}

void bindClaudeAccounts(BoundTable& t) {
    t.add("ListClaudeAccounts", [](App& app) -> Result<std::vector<ClaudeAccountStatus>> {
        configStore* store = TRY(storeOf(app));
        // The list readers reload the store first, so they reflect edits made outside the app.
        store->reloadIfChanged();
        return claudeAccountStatuses(*store);
    });
    t.add("ClaudeAccountsConfigured", [](App& app) -> Result<std::vector<ClaudeAccountConfig>> {
        configStore* store = TRY(storeOf(app));
        store->reloadIfChanged();
        return store->claudeAccounts();
    });
    t.add("ClaudeAccountStatusOf", [](App& app, std::string id) { return ClaudeAccountStatusOf(app, id); });
    t.add("AddClaudeAccount", [](App& app, std::string alias, std::string command) -> Result<ClaudeAccountConfig> {
        configStore* store = TRY(storeOf(app));
        return emitting(app, addClaudeAccount(*store, alias, command));
    });
    t.add("UpdateClaudeAccount", [](App& app, std::string id, std::string alias, std::string command) -> Result<void> {
        configStore* store = TRY(storeOf(app));
        return emitting(app, updateClaudeAccount(*store, id, alias, command));
    });
    t.add("RemoveClaudeAccount", [](App& app, std::string id) -> Result<void> {
        // Refused before the store is touched, since an empty id stands for the default account.
        if (id.empty()) return fail("the default account is Claude Code itself and cannot be removed");
        configStore* store = TRY(storeOf(app));
        return emitting(app, removeClaudeAccount(*store, id));
    });
    t.add("LogOutClaudeAccount", [](App& app, std::string id) -> Result<void> {
        configStore* store = TRY(storeOf(app));
        std::string dir;
        // An empty id logs out the default account and is passed on as an empty dir.
        if (!id.empty()) {
            auto a = accountByID(*store, id);
            if (!a) return fail("no such account");
            dir = a->dir();
            if (dir.empty()) return fail("this account's id is not one Vesk made");
        }
        return emitting(app, logoutClaudeAccount(dir));
    });
    t.add("ReinstallClaudeAccountCommand", [](App& app, std::string id) -> Result<void> {
        configStore* store = TRY(storeOf(app));
        auto a = accountByID(*store, id);
        if (!a) return fail("no such account");
        return installAccountCommand(*a);
    });
    t.add("ClaudeAccountLoginCommand", [](App& app, std::string id) -> Result<std::string> {
        // The default account needs no store lookup.
        if (id.empty()) return std::string("claude auth login");
        configStore* store = TRY(storeOf(app));
        auto a = accountByID(*store, id);
        if (!a) return fail("no such account");
        return a->command + " auth login";
    });
    t.add("ClaudeTabAccounts", [](App& app) { return ClaudeTabAccounts(app); });
    t.add("ContinueClaudeOnAccount", [](App& app, std::string tab, std::string account) {
        // Uses the default system clock.
        return ContinueClaudeOnAccount(app, tab, account);
    });
}

} // namespace vesk
