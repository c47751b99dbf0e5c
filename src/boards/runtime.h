// The desktop process's boards: a copy of every board it has shown or pulled, in memory and in
// a cache file per cloud project (boards/<cloud id>.json in the data folder), kept current by
// reading the board change feed from a stored cursor; merged pull requests; the board loop; and
// the small once-tables other parts share under the runtime's one mutex.
//
// Lock order: an entry's pullMu, then its mu, then the runtime's mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "boards/client.h"
#include "boards/records.h"
#include "store/config.h"

namespace vesk {

class cloudState;

// One card's progress mirror (kept here, sent by the progress mirroring).
struct cardMirror {
    std::string tab, session, state;
    int64_t percent = -2; // nothing sent yet
    std::string label;
    SysTime at{};
    bool sending = false;
    int64_t failures = 0;
    bool stopped = false;
};

// A one-slot queue on which a card start's chosen repository arrives.
struct pickSlot {
    std::vector<std::string> offered; // the repository paths the question offers
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> value;
};

// The in-memory board of one cloud project.
class boardProject {
public:
    explicit boardProject(std::string cloudID) : cloudID(std::move(cloudID)) {}
    const std::string cloudID;
    std::mutex pullMu; // held for a whole pull

    // Fills the tables from the cache file, once: only a file at the configured cursor, or any
    // version when anyVersion.
    void ensureLoaded(int64_t cursor, bool anyVersion);
    boardCacheFile snapshot() const;
    // Runs fn on the tables under the entry's lock: a consistent view without copying them.
    void read(const std::function<void(int64_t version, const std::map<std::string, cachedBoard>& boards,
                                       const std::map<std::string, cachedColumn>& columns,
                                       const std::map<std::string, cachedCard>& cards)>& fn) const;
    std::optional<cachedCard> card(const std::string& id) const;
    // Applies one change page; true when it changed anything.
    bool apply(const keySource& keys, const changeSet& page);
    int64_t version() const;

    // Key and pull state.
    std::string key() const;
    void setKey(std::string key, int64_t epoch);
    void setPulled(int64_t version, SysTime at);

private:
    friend class boardApp;
    mutable std::mutex mu_;
    bool loaded_ = false;
    std::string pk_;
    int64_t epoch_ = 1;
    int64_t version_ = 0;
    std::map<std::string, cachedBoard> boards_;
    std::map<std::string, cachedColumn> columns_;
    std::map<std::string, cachedCard> cards_;
    SysTime lastPull_{};
    bool everPulled_ = false;
    bool dirty_ = false;
};

cachedCard cardFromRow(const keySource& keys, const cardRow& row);

// The runtime's tables, under one mutex.
class boardRuntime {
public:
    enum class once { commands, pairings, confirms };

    std::shared_ptr<boardProject> project(const std::string& cloudID);
    std::vector<std::string> cached() const;
    void forget(const std::string& cloudID);
    bool startBusy();
    void startDone();
    bool noteOnce(once table, const std::string& key, SysTime now);
    void forgetOnce(once table, const std::string& key);
    void sweepOnce(once table, Duration maxAge, SysTime now);

    void noteCardMirror(const std::string& cardID, const std::string& tab, const std::string& session);
    void dropCardMirror(const std::string& cardID);
    // Removes mirrors whose card has no live tab or another tab than the mirror's.
    void pruneMirrors(const std::map<std::string, std::string>& cardTabs);
    std::optional<cardMirror> mirror(const std::string& cardID) const;
    // Runs fn on the mirrors table under the runtime's mutex; fn must not call back in.
    void withMirrors(const std::function<void(std::map<std::string, cardMirror>& mirrors)>& fn);

    // Pending repository questions of card starts.
    std::shared_ptr<pickSlot> addPick(const std::string& token, std::vector<std::string> offered = {});
    std::shared_ptr<pickSlot> findPick(const std::string& token) const;
    std::shared_ptr<pickSlot> takePick(const std::string& token);

private:
    std::map<std::string, SysTime>& table(once t);
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<boardProject>> projects_;
    std::map<std::string, std::shared_ptr<pickSlot>> picks_;
    std::map<std::string, cardMirror> mirrors_;
    std::map<std::string, SysTime> commands_, pairings_, confirms_;
    bool starting_ = false;
};

// The board cache files.
std::string boardCacheDir();
std::string boardCachePath(const std::string& cloudID);
std::optional<boardCacheFile> readBoardCache(const std::string& cloudID);
Result<void> writeBoardCache(const std::string& cloudID, int64_t version, const std::string& writtenAt,
                             const std::vector<cachedBoard>& boards, const std::vector<cachedColumn>& columns,
                             const std::vector<cachedCard>& cards);

extern const Error errWindowNotOpen; // "Vesk window is not open"

// A terminal tab asked of the page for a card (the tab side binds it to the card).
struct cardTabAsk {
    std::string cardID, cardRef, cloudProjectID, folder, brief, commandID;
};

class termManager;

// What the boards need of the desktop process.
struct BoardHost {
    configStore* config = nullptr;
    std::function<void(std::string_view name, const Json& data)> emit;
    // Runs fn on a thread of its own.
    std::function<void(std::function<void()> fn)> spawn;
    // Clears the repository-state cache and wakes the watcher.
    std::function<void()> refreshWorkspace;
    std::function<void()> refreshDeviceCaps;
    // Card id -> id of the live terminal tab bound to it.
    std::function<std::map<std::string, std::string>()> cardTabs;
    // Signed in and unlocked.
    std::function<bool()> signedInAndUnlocked;
    Clock* clock = nullptr; // the system clock when null
    // The terminal tabs; null while there are none.
    std::function<termManager*()> terms;
    std::function<void()> focusMainWindow;
    std::function<void(const std::string& tabID)> focusSession;
    // A desktop notification.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Asks the page for a tab in the card's folder and waits for it: the tab id, the tab side's
    // error, or errWindowNotOpen.
    std::function<Result<std::string>(const cardTabAsk& ask)> requestCardTab;
    // Hands pending invite keys over (the reconnect catch-up).
    std::function<void()> handoffInvites;
    // The signed-in user's cloud id; empty when it cannot be read.
    std::function<std::string()> userID;
    // The cloud state whose pins check shared projects' keys; none in tests without one.
    cloudState* cloud = nullptr;
};

extern const char* const kBoardNoLongerShared; // "this board is no longer shared with you"
inline constexpr int kBoardPullPages = 64;
inline constexpr std::chrono::seconds kBoardPullWindow{3};

class boardApp {
public:
    explicit boardApp(BoardHost host);
    ~boardApp();
    BoardHost host;
    boardRuntime rt;

    SysTime now() const;
    // The terminal tabs; null while there are none.
    termManager* terms() const;
    // This computer's cloud device id; empty when none is stored.
    std::string deviceID() const;
    Result<std::string> boardProjectKey(const std::string& cloudID);
    keySource boardKeyFunc(const std::string& cloudID);
    Result<void> boardPull(const Project& p);
    Error boardRouteError(const Error& err, const Project& p);
    void markProjectUnshared(const Project& p);
    void emitBoard(const Project& p);
    std::optional<Project> boardProjectFor(const std::string& cloudID);
    void onBoardUpdated(const std::string& cloudID, int64_t version);
    void requestBoardPull(const std::string& cloudID);
    void pullBoardNow(const std::string& cloudID);
    // The board loop: every 60 s a sweep and, when signed in and unlocked, a pull request for
    // every cached board; until stopped.
    void boardLoop(std::stop_token stop);
    void boardSweep();
    std::map<std::string, std::string> cardTabs();
    void pruneBoardCaches();
    // Waits for the delayed pulls scheduled so far (tests, shutdown).
    void waitTimers();
    // Cancels the delayed pulls that have not started.
    void stop() { stop_.request_stop(); }

    // How long a card start waits for the repository choice.
    Duration repoPickWait = std::chrono::seconds(120);
    // The last reconnect catch-up (guarded by catchUpMu).
    std::mutex catchUpMu;
    std::optional<SysTime> lastCatchUp;

private:
    std::mutex timerMu_;
    std::condition_variable timerCv_;
    int timers_ = 0;
    std::stop_source stop_;
};

} // namespace vesk
