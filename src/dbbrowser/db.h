// Database sessions of the desktop process: each an open pool with its dialect, owned by the
// manager and named by a random id the page passes to every call. A session's base context is
// cancelled when it ends, which ends every call still running on it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "dbbrowser/dbdial.h"
#include "dbbrowser/dbdialect.h"

namespace vesk {

extern const Error errNoSuchDBSession; // "no such database session"

struct dbSession {
    std::string ID;
    std::string ConnID; // "" for a file session
    std::string Window;
    bool ReadOnly = false;
    std::string Engine;
    std::shared_ptr<sqlDB> db;
    const vesk::dialect* dialect = nullptr;
    std::shared_ptr<sshTunnel> tunnel;
    std::function<void()> closer;
    Ctx baseCtx; // every operation on the session derives its time-out from it
    std::mutex mu; // guards running
    std::map<std::string, Ctx> running; // query id -> the context of a running free query
    std::atomic<int> mariadbServer{-1}; // a MySQL-protocol server is MariaDB: 1, 0; -1: not asked yet

    // Cancels baseCtx, closes the pool, runs the closer.
    void shutdown();
};

// The session info the page gets when it opens one.
struct DBSessionInfo {
    std::string sessionId;
    std::string connId;
    std::string name;
    std::string engine;
    std::string serverVersion;
    std::string defaultSchema;
    bool readOnly = false;
    std::string color;
};
inline auto recordFields(const DBSessionInfo*) {
    return rec::fields(
        rec::req("sessionId", &DBSessionInfo::sessionId), rec::req("connId", &DBSessionInfo::connId),
        rec::req("name", &DBSessionInfo::name), rec::req("engine", &DBSessionInfo::engine),
        rec::req("serverVersion", &DBSessionInfo::serverVersion),
        rec::req("defaultSchema", &DBSessionInfo::defaultSchema), rec::req("readOnly", &DBSessionInfo::readOnly),
        rec::req("color", &DBSessionInfo::color));
}

class dbManager {
public:
    // emit sends an event to the page ("db:changed").
    explicit dbManager(std::function<void(const std::string& name)> emit) : emit(std::move(emit)) {}
    ~dbManager();

    Result<std::shared_ptr<dbSession>> get(std::string_view id);
    // Opens, limits the pool, pings within 8 s and keeps the session.
    Result<std::shared_ptr<dbSession>> connect(const std::string& window, const DBConnMeta& meta,
                                               const dbConnSecrets& secrets);
    void close(std::string_view id);
    void closeWindowSessions(std::string_view window);
    void closeAll();
    size_t count();

    const std::function<void(const std::string& name)> emit;

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<dbSession>, std::less<>> sessions_;
};

} // namespace vesk
