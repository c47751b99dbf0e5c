/*
 * Parks a card start under a random token in App's cardStarts map, asks the page to open a tab for
 * it, and waits on the parked entry until the tab side calls done or fail. The map is shared under
 * App's cardStartMu. stashCardStart purges expired entries, takeCardStart removes a token on first
 * use, and dropCardStart reports whether the token was still unclaimed. requestCardTab uses that
 * report to tell a missing window from a tab still on its way.
 */
#include "shell/cardstarts.h"

#include "base/ids.h"
#include "base/json.h"
#include "boards/runtime.h"
#include "shell/app.h"

namespace vesk {

using namespace std::chrono_literals;

void pendingCardEntry::done(const std::string& tabID) {
    std::lock_guard lock(mu_);
    // Only the first of done or fail sets the outcome; later calls are ignored.
    if (handed_) return;
    handed_ = true;
    outcome_ = Result<std::string>(tabID);
    cv_.notify_all();
}

void pendingCardEntry::fail(const Error& err) {
    std::lock_guard lock(mu_);
    if (handed_) return;
    handed_ = true;
    outcome_ = Result<std::string>(std::unexpected(err));
    cv_.notify_all();
}

std::optional<Result<std::string>> pendingCardEntry::wait(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    // The predicate absorbs spurious wakeups. On timeout the outcome is still empty, so nullopt is
    // returned.
    cv_.wait_for(lock, d, [this] { return outcome_.has_value(); });
    return outcome_;
}

std::string newToken() { return randomHex(16); }

std::pair<std::string, std::shared_ptr<pendingCardEntry>> stashCardStart(App& app,
                                                                          std::chrono::steady_clock::duration lifetime,
                                                                          pendingCardStart start) {
    auto entry = std::make_shared<pendingCardEntry>();
    entry->start = std::move(start);
    auto now = std::chrono::steady_clock::now();
    entry->expires = now + lifetime;
    std::string token = newToken();
    std::lock_guard lock(app.cardStartMu);
    // Each stash purges expired entries, so unclaimed tokens do not pile up in the map.
    std::erase_if(app.cardStarts, [now](const auto& e) { return e.second->expires <= now; });
    app.cardStarts[token] = entry;
    return {token, entry};
}

std::shared_ptr<pendingCardEntry> takeCardStart(App& app, const std::string& token) {
    std::lock_guard lock(app.cardStartMu);
    auto it = app.cardStarts.find(token);
    if (it == app.cardStarts.end()) return nullptr;
    auto entry = it->second;
    // The token is erased before the expiry check, so it is single-use even when stale.
    app.cardStarts.erase(it);
    if (entry->expires <= std::chrono::steady_clock::now()) return nullptr;
    return entry;
}

bool dropCardStart(App& app, const std::string& token) {
    std::lock_guard lock(app.cardStartMu);
    return app.cardStarts.erase(token) > 0;
}

Result<std::string> requestCardTab(App& app, const pendingCardStart& start) {
    if (start.CardID.empty() || start.Worktree.empty()) return fail("a card start needs the card and its worktree");
    // The entry lives for two waits, which is long enough for the second wait below.
    auto [token, entry] = stashCardStart(app, app.cardTabWait * 2, start);
    app.emit("vesk:open-card-tab", Json{{"token", token}, {"dir", start.Worktree}, {"cardRef", start.CardRef}});
    if (auto got = entry->wait(app.cardTabWait)) {
        // On an error the token is dropped, so a late take cannot find it.
        if (!*got) dropCardStart(app, token);
        return *got;
    }
    // Nobody took the token: no window answered. A taken one is a tab on its way.
    if (dropCardStart(app, token)) return fail(errWindowNotOpen);
    // The tab side already holds the entry, so a second wait gives it the rest of the lifetime.
    if (auto got = entry->wait(app.cardTabWait)) return *got;
    return fail(errWindowNotOpen);
}

} // namespace vesk
