/*
 * Keeps the desktop's open database sessions in one id-keyed table. connect opens the pool and
 * pings it before storing the session under a fresh id. Lookups, inserts and removals hold mu_,
 * but the removal paths call shutdown only after the lock is released, so a slow close does not
 * block other calls.
 */
#include "dbbrowser/db.h"

#include <vector>

#include "base/ids.h"
#include "base/json_record.h"

namespace vesk {

const Error errNoSuchDBSession = Error::make("no such database session");


namespace {

constexpr auto kPingTimeout = std::chrono::seconds(8);

} // namespace

void dbSession::shutdown() {
    // The context is cancelled first so calls still running end before the pool closes; the closer
    // runs last.
    baseCtx.cancel();
    if (db) db->close();
    if (closer) closer();
}

// Every remaining session is shut down when the manager is destroyed.
dbManager::~dbManager() { closeAll(); }

Result<std::shared_ptr<dbSession>> dbManager::get(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail(errNoSuchDBSession);
    return it->second;
}

Result<std::shared_ptr<dbSession>> dbManager::connect(const std::string& window, const DBConnMeta& meta,
                                                      const dbConnSecrets& secrets) {
    auto opened = TRY(openUserDB(meta, secrets));
    // At most 3 open connections and 1 idle one per session; idle connections close after 120
    // seconds.
    opened.db->setLimits({.maxOpen = 3, .maxIdle = 1, .idleTime = std::chrono::seconds(120)});
    auto s = std::make_shared<dbSession>();
    s->baseCtx = Ctx::withCancel(Ctx::background());
    // A failed ping tears down the pool and its closer in the same order as shutdown and returns
    // the driver's message.
    if (auto ping = opened.db->ping(Ctx::withTimeout(s->baseCtx, kPingTimeout)); !ping) {
        std::string msg = ping.error().message();
        if (opened.tunnel)
            if (std::string why = opened.tunnel->lastError(); !why.empty()) msg += " (SSH: " + why + ")";
        s->baseCtx.cancel();
        opened.db->close();
        opened.closer();
        return fail(msg);
    }
    s->ID = vaultID();
    s->ConnID = meta.id;
    s->Window = window;
    s->ReadOnly = meta.options.readOnly;
    s->Engine = meta.engine;
    s->db = std::move(opened.db);
    s->dialect = dialectFor(meta.engine);
    s->tunnel = std::move(opened.tunnel);
    s->closer = std::move(opened.closer);
    // The lock is taken only for the insert; a session is stored only after its ping succeeded.
    std::lock_guard lock(mu_);
    sessions_[s->ID] = s;
    return s;
}

void dbManager::close(std::string_view id) {
    std::shared_ptr<dbSession> s;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        // An unknown id is a no-op.
        if (it == sessions_.end()) return;
        s = std::move(it->second);
        sessions_.erase(it);
    }
    s->shutdown();
}

void dbManager::closeWindowSessions(std::string_view window) {
    std::vector<std::shared_ptr<dbSession>> ending;
    {
        std::lock_guard lock(mu_);
        // Erasing returns the next iterator, so matching sessions are removed without skipping
        // entries.
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->Window == window) {
                ending.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : ending) s->shutdown();
}

void dbManager::closeAll() {
    std::map<std::string, std::shared_ptr<dbSession>, std::less<>> ending;
    {
        std::lock_guard lock(mu_);
        // Swapping empties the table under the lock; the shutdowns run after it is released.
        ending.swap(sessions_);
    }
    for (auto& [id, s] : ending) s->shutdown();
}

size_t dbManager::count() {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

} // namespace vesk
