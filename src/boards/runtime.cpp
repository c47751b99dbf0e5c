/*
 * Keeps a memory and disk cache of each cloud project's boards, columns and cards and keeps it
 * current by pulling change pages from the board API. boardRuntime owns one boardProject per cloud
 * id, plus the once-tables, card mirrors and pick slots, all guarded by its mutex.
 * boardApp::boardPull loads the cache from disk, pages from the stored cursor, opens sealed names
 * with the project key, then writes the cache file and saves the cursor in the config.
 * requestBoardPull limits how often pulls start, using per-project timers that the destructor
 * waits for.
 */
#include "boards/runtime.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/datadir.h"

namespace vesk {

using namespace std::chrono_literals;

// Message returned by boardRouteError once a project is found to be unshared.
const char* const kBoardNoLongerShared = "this board is no longer shared with you";
const Error errWindowNotOpen = Error::make("Vesk window is not open");

// ---- boardProject ----

void boardProject::ensureLoaded(int64_t cursor, bool anyVersion) {
    // Runs at most once per entry: loaded_ is set before the file is read, so a missing or
    // mismatched file is not tried again.
    std::lock_guard lock(mu_);
    if (loaded_) return;
    loaded_ = true;
    // A cursor of zero or less means nothing was pulled before, so the disk file is skipped unless
    // any version is accepted.
    if (cursor <= 0 && !anyVersion) return;
    auto file = readBoardCache(cloudID);
    if (!file) return;
    // Example: cursor 40 against a file at version 38 leaves the maps empty, and the next pull
    // starts from the entry's own version.
    if (!anyVersion && file->version != cursor) return;
    for (auto& b : file->boards) boards_[b.id] = std::move(b);
    for (auto& c : file->columns) columns_[c.id] = std::move(c);
    for (auto& c : file->cards) cards_[c.id] = std::move(c);
    version_ = file->version;
}

boardCacheFile boardProject::snapshot() const {
    boardCacheFile f;
    f.cloudProjectId = cloudID;
    // The timestamp is taken before the lock; the three maps are copied under it, so the snapshot
    // is consistent.
    f.updatedAt = iso(nowUnix());
    std::lock_guard lock(mu_);
    f.version = version_;
    f.boards.reserve(boards_.size());
    for (const auto& [_, b] : boards_) f.boards.push_back(b);
    f.columns.reserve(columns_.size());
    for (const auto& [_, c] : columns_) f.columns.push_back(c);
    f.cards.reserve(cards_.size());
    for (const auto& [_, c] : cards_) f.cards.push_back(c);
    return f;
}

void boardProject::read(const std::function<void(int64_t, const std::map<std::string, cachedBoard>&,
                                                 const std::map<std::string, cachedColumn>&,
                                                 const std::map<std::string, cachedCard>&)>& fn) const {
    std::lock_guard lock(mu_);
    // fn runs while mu_ is held, so it sees the version and all three maps from one moment.
    fn(version_, boards_, columns_, cards_);
}

std::optional<cachedCard> boardProject::card(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = cards_.find(id);
    if (it == cards_.end()) return std::nullopt;
    return it->second;
}

int64_t boardProject::version() const {
    std::lock_guard lock(mu_);
    return version_;
}

std::string boardProject::key() const {
    std::lock_guard lock(mu_);
    return pk_;
}

void boardProject::setKey(std::string key, int64_t epoch) {
    std::lock_guard lock(mu_);
    pk_ = std::move(key);
    // A missing or non-positive epoch is stored as 1.
    epoch_ = epoch > 0 ? epoch : 1;
}

void boardProject::setPulled(int64_t version, SysTime at) {
    std::lock_guard lock(mu_);
    version_ = version;
    lastPull_ = at;
    everPulled_ = true;
}

namespace {

template <class M, class V>
bool storeIfChanged(M& table, V v) {
    // Returns false, and leaves the table untouched, when an equal value is already stored under
    // the same id.
    auto it = table.find(v.id);
    if (it != table.end() && it->second == v) return false;
    table[v.id] = std::move(v);
    return true;
}

} // namespace

// A deletion counts as a change only if the id was present; boards and columns count only when
// they differ, while every live card row is rebuilt and counts as a change.
bool boardProject::apply(const keySource& keys, const changeSet& page) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (const auto& row : page.boards) {
        if (row.deleted_at) {
            changed |= boards_.erase(row.id) > 0;
            continue;
        }
        changed |= storeIfChanged(boards_, cachedBoard{row.id, rowName(row.name, row.name_ct, keys), row.color,
                                                       row.position, row.archived_at.has_value()});
    }
    for (const auto& row : page.columns) {
        if (row.deleted_at) {
            changed |= columns_.erase(row.id) > 0;
            continue;
        }
        changed |= storeIfChanged(columns_, cachedColumn{row.id, row.board_id, rowName(row.name, row.name_ct, keys),
                                                         row.kind, row.position, row.wip_limit.value_or(0)});
    }
    for (const auto& row : page.cards) {
        if (row.deleted_at) {
            changed |= cards_.erase(row.id) > 0;
            continue;
        }
        cards_[row.id] = cardFromRow(keys, row);
        changed = true;
    }
    return changed;
}

// Turns a wire card into its cache form, opening the sealed content, work and progress label
// through keys.
cachedCard cardFromRow(const keySource& keys, const cardRow& row) {
    cachedCard c;
    c.id = row.id;
    c.boardId = row.board_id;
    c.columnId = row.column_id;
    c.seq = row.seq;
    c.projectKey = row.project_key;
    c.position = row.position;
    c.workVersion = row.work_version;
    c.archived = row.archived_at.has_value();
    c.priority = row.priority.value_or("");
    if (auto content = cardContentOf(keys, row)) c.title = std::move(content->title);
    if (auto work = cardWorkOf(keys, row)) c.work = std::move(*work);
    if (row.claimed_by) {
        const auto& cb = *row.claimed_by;
        c.claim = cachedClaim{cb.user_id, cb.display_name, cb.device_id.value_or(""), cb.device_name, cb.agent,
                              cb.session};
    }
    // Example: state "running" with no percent gives progress {-2, "running", ...}; an empty state
    // and no percent leave progress unset.
    if (!row.progress_state.empty() || row.progress_percent) {
        c.progress = cachedProgress{row.progress_percent.value_or(-2), row.progress_state,
                                    rowLabel(row.progress_label, row.progress_label_ct, keys),
                                    row.progress_updated_at.value_or("")};
    }
    return c;
}

// ---- boardRuntime ----

std::shared_ptr<boardProject> boardRuntime::project(const std::string& cloudID) {
    std::lock_guard lock(mu_);
    // Creates the entry on first use, so callers always get a non-null project.
    auto& p = projects_[cloudID];
    if (!p) p = std::make_shared<boardProject>(cloudID);
    return p;
}

std::vector<std::string> boardRuntime::cached() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, _] : projects_) ids.push_back(id);
    return ids; // the map keeps them in byte order
}

void boardRuntime::forget(const std::string& cloudID) {
    {
        std::lock_guard lock(mu_);
        projects_.erase(cloudID);
    }
    std::error_code ec;
    // Removing a missing file is not an error here; the error code is ignored.
    std::filesystem::remove(boardCachePath(cloudID), ec);
}

// Test-and-set: only the caller that gets true may start, and it must later call startDone.
bool boardRuntime::startBusy() {
    std::lock_guard lock(mu_);
    if (starting_) return false;
    starting_ = true;
    return true;
}

void boardRuntime::startDone() {
    std::lock_guard lock(mu_);
    starting_ = false;
}

std::map<std::string, SysTime>& boardRuntime::table(once t) {
    switch (t) {
    case once::commands: return commands_;
    case once::pairings: return pairings_;
    // confirms falls through to the return below, so every enum value maps to a table.
    case once::confirms: break;
    }
    return confirms_;
}

bool boardRuntime::noteOnce(once t, const std::string& key, SysTime now) {
    // An empty key is never recorded and always returns false; otherwise only the first call for a
    // key returns true until it is swept or forgotten.
    if (key.empty()) return false;
    std::lock_guard lock(mu_);
    auto& m = table(t);
    if (m.contains(key)) return false;
    m[key] = now;
    return true;
}

void boardRuntime::forgetOnce(once t, const std::string& key) {
    std::lock_guard lock(mu_);
    table(t).erase(key);
}

void boardRuntime::sweepOnce(once t, Duration maxAge, SysTime now) {
    std::lock_guard lock(mu_);
    // Drops entries older than maxAge, measured from now.
    std::erase_if(table(t), [&](const auto& e) { return now - e.second > maxAge; });
}

void boardRuntime::noteCardMirror(const std::string& cardID, const std::string& tab, const std::string& session) {
    cardMirror m;
    m.tab = tab;
    // With no session given, the tab doubles as the session.
    m.session = session.empty() ? tab : session;
    std::lock_guard lock(mu_);
    mirrors_[cardID] = std::move(m);
}

void boardRuntime::dropCardMirror(const std::string& cardID) {
    std::lock_guard lock(mu_);
    mirrors_.erase(cardID);
}

void boardRuntime::pruneMirrors(const std::map<std::string, std::string>& cardTabs) {
    std::lock_guard lock(mu_);
    // A mirror is dropped when its card no longer has a tab or now has a different one.
    std::erase_if(mirrors_, [&](const auto& e) {
        auto it = cardTabs.find(e.first);
        return it == cardTabs.end() || it->second != e.second.tab;
    });
}

std::optional<cardMirror> boardRuntime::mirror(const std::string& cardID) const {
    std::lock_guard lock(mu_);
    auto it = mirrors_.find(cardID);
    if (it == mirrors_.end()) return std::nullopt;
    return it->second;
}

void boardRuntime::withMirrors(const std::function<void(std::map<std::string, cardMirror>&)>& fn) {
    std::lock_guard lock(mu_);
    fn(mirrors_);
}

std::shared_ptr<pickSlot> boardRuntime::addPick(const std::string& token, std::vector<std::string> offered) {
    auto slot = std::make_shared<pickSlot>();
    slot->offered = std::move(offered);
    std::lock_guard lock(mu_);
    picks_[token] = slot;
    return slot;
}

std::shared_ptr<pickSlot> boardRuntime::findPick(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = picks_.find(token);
    return it == picks_.end() ? nullptr : it->second;
}

// Removes the slot, so a second take with the same token returns null.
std::shared_ptr<pickSlot> boardRuntime::takePick(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = picks_.find(token);
    if (it == picks_.end()) return nullptr;
    auto slot = it->second;
    picks_.erase(it);
    return slot;
}

// ---- cache files ----

namespace {

// Replaces each character outside letters, digits, '_', '.' and '-' with '-', so "a/b:c" becomes
// "a-b-c"; readBoardCache's id check keeps a file written for another id that maps to the same
// name from being loaded.
std::string safeCacheName(std::string_view id) {
    std::string out(id);
    for (char& ch : out) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '.' || ch == '-';
        if (!ok) ch = '-';
    }
    return out;
}

} // namespace

std::string boardCacheDir() { return joinPath(dataDir(), "boards"); }

std::string boardCachePath(const std::string& cloudID) {
    return joinPath(boardCacheDir(), safeCacheName(cloudID) + ".json");
}

std::optional<boardCacheFile> readBoardCache(const std::string& cloudID) {
    // Reads at most 256 MiB.
    auto text = readFileCapped(boardCachePath(cloudID), 256u << 20);
    if (!text) return std::nullopt;
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return std::nullopt;
    boardCacheFile f;
    if (!rec::read(*j, f, rec::Mode::lenient)) return std::nullopt;
    if (f.cloudProjectId != cloudID) return std::nullopt;
    return f;
}

Result<void> writeBoardCache(const std::string& cloudID, int64_t version, const std::string& writtenAt,
                             const std::vector<cachedBoard>& boards, const std::vector<cachedColumn>& columns,
                             const std::vector<cachedCard>& cards) {
    // An empty id would name a file "json" path with no project, so it is refused.
    if (cloudID.empty()) return fail("a board cache needs its cloud project id");
    TRY(ensureDir(boardCacheDir(), 0755));
    Json j = {{"cloudProjectId", cloudID},
              {"version", version},
              {"updatedAt", writtenAt},
              {"boards", Json(boards)},
              {"columns", Json(columns)},
              {"cards", Json(cards)}};
    return writeFileAtomic(boardCachePath(cloudID), dumpJson(j), kPrivateFile, false);
}

// ---- boardApp ----

boardApp::boardApp(BoardHost h) : host(std::move(h)) {}

// Stops pending timers first, then blocks until each has finished, so none runs after the app is
// gone.
boardApp::~boardApp() {
    stop_.request_stop();
    waitTimers();
}

// Uses the host's clock when one is given, otherwise the system clock.
SysTime boardApp::now() const { return (host.clock ? *host.clock : systemClock()).now(); }

termManager* boardApp::terms() const { return host.terms ? host.terms() : nullptr; }

std::string boardApp::deviceID() const { return host.config ? host.config->cloudDeviceID() : ""; }

Result<std::string> boardApp::boardProjectKey(const std::string& cloudID) {
    auto entry = rt.project(cloudID);
    // A 32-byte key already held for the entry is reused without any network call.
    if (auto k = entry->key(); k.size() == 32) return k;
    cloudClient c = boardClient();
    auto mk = TRY(masterKey());
    std::string priv = privateKey().value_or("");
    auto detail = TRY(boardProjectDetail(c, cloudID));
    keyPins pins(host.cloud);
    if (!pins.config) pins.config = host.config;
    auto key = TRY(projectKey(c, mk, priv, detail, pins));
    int64_t epoch = 0;
    // A missing key_epoch leaves 0, which setKey stores as 1.
    getField(detail, "key_epoch", epoch);
    entry->setKey(key, epoch);
    return key;
}

keySource boardApp::boardKeyFunc(const std::string& cloudID) {
    // The returned function captures this, so it must not be called after the boardApp is
    // destroyed.
    return [this, cloudID] { return boardProjectKey(cloudID); };
}

namespace {

// Whether applying the page opens a sealed twin.
bool pageNeedsKey(const changeSet& page) {
    // Deleted rows are skipped, as are rows whose plain twin is present or whose sealed bytes are
    // empty.
    for (const auto& b : page.boards)
        if (!b.deleted_at && !b.name && !b.name_ct.empty()) return true;
    for (const auto& c : page.columns)
        if (!c.deleted_at && !c.name && !c.name_ct.empty()) return true;
    for (const auto& c : page.cards) {
        if (c.deleted_at) continue;
        if ((!c.title && !c.content_ct.empty()) || (!c.work && !c.work_ct.empty()) ||
            (!c.progress_label && !c.progress_label_ct.empty()))
            return true;
    }
    return false;
}

} // namespace

Result<void> boardApp::boardPull(const Project& p) {
    if (p.cloudProjectId.empty()) return fail(format("%s is not synced to Vesk Cloud", p.name.c_str()));
    auto entry = rt.project(p.cloudProjectId);
    // pullMu keeps two pulls of the same project from running at once.
    std::lock_guard pullLock(entry->pullMu);
    entry->ensureLoaded(p.boardVersion, false);
    const int64_t old = entry->version();
    int64_t cursor = old;
    bool changed = false;
    cloudClient c = boardClient();
    // Fetches at most kBoardPullPages pages per pull; if the limit is hit, the cursor reached so
    // far is still saved.
    for (int n = 1; n <= kBoardPullPages; n++) {
        auto page = boardChanges(c, p.cloudProjectId, cursor, 0);
        if (!page) return fail(boardRouteError(page.error(), p));
        // The key is fetched before the page is applied, never under the entry's lock.
        keySource keys;
        if (pageNeedsKey(*page)) {
            auto key = boardProjectKey(p.cloudProjectId);
            // The lookup result, failed or not, is captured as it is and handed to apply instead
            // of stopping the pull.
            keys = [key] { return key; };
        }
        changed |= entry->apply(keys, *page);
        if (page->next && *page->next > cursor) {
            cursor = *page->next;
            continue;
        }
        cursor = std::max(cursor, page->version);
        break;
    }
    entry->setPulled(cursor, now());
    // The cache file and the config cursor are written even when only the cursor moved, so a
    // restart resumes from it.
    if (changed || cursor != old) {
        auto snap = entry->snapshot();
        if (auto w = writeBoardCache(p.cloudProjectId, snap.version, snap.updatedAt, snap.boards, snap.columns,
                                     snap.cards);
            !w)
            logLine("boards", "board cache: " + w.error().message());
        if (host.config) {
            auto u = host.config->updateProject(p.id, [cursor](Project& q) -> Result<void> {
                q.boardVersion = cursor;
                return {};
            });
            if (!u) logLine("boards", "board cursor: " + u.error().message());
        }
    }
    // The view is told only when cached content changed, not for a cursor move alone.
    if (changed) emitBoard(p);
    return {};
}

Error boardApp::boardRouteError(const Error& err, const Project& p) {
    // NOT_FOUND counts as unsharing only for a project that has a role; other errors pass through
    // unchanged.
    if (hasCloudCode(err, "NOT_FOUND") && !p.role.empty()) {
        markProjectUnshared(p);
        return Error::make(kBoardNoLongerShared);
    }
    return err;
}

void boardApp::markProjectUnshared(const Project& p) {
    if (p.cloudProjectId.empty() || !host.config) return;
    std::string former = p.cloudProjectId;
    // The former id is kept in unsharedCloudProjectId so boardProjectFor still finds the project
    // and pruneBoardCaches keeps its cache.
    auto u = host.config->updateProject(p.id, [&former](Project& q) -> Result<void> {
        q.cloudSync = false;
        q.cloudProjectId.clear();
        q.boardVersion = 0;
        q.unsharedCloudProjectId = former;
        return {};
    });
    if (!u) {
        logLine("boards", "board unshared: " + u.error().message());
        return;
    }
    if (host.refreshWorkspace) host.refreshWorkspace();
    if (host.refreshDeviceCaps) host.refreshDeviceCaps();
    emitBoard(p);
}

void boardApp::emitBoard(const Project& p) {
    if (host.emit) host.emit("vesk:board", Json{{"projectId", p.id}, {"cloudProjectId", p.cloudProjectId}});
}

std::optional<Project> boardApp::boardProjectFor(const std::string& cloudID) {
    if (cloudID.empty() || !host.config) return std::nullopt;
    host.config->reloadIfChanged();
    auto all = host.config->projects();
    // A synced project with this id wins over one that merely used to have it.
    for (const auto& p : all)
        if (p.cloudSync && p.cloudProjectId == cloudID) return p;
    for (const auto& p : all)
        if (p.unsharedCloudProjectId == cloudID) return p;
    return std::nullopt;
}

void boardApp::onBoardUpdated(const std::string& cloudID, int64_t version) {
    auto p = boardProjectFor(cloudID);
    if (!p || !p->cloudSync) return;
    // A version of zero or less always asks for a pull; otherwise a pull is asked for only when
    // the saved cursor is behind.
    if (version <= 0 || p->boardVersion < version) requestBoardPull(cloudID);
}

void boardApp::requestBoardPull(const std::string& cloudID) {
    auto entry = rt.project(cloudID);
    Duration wait{};
    {
        std::lock_guard lock(entry->mu_);
        SysTime t = now();
        Duration since = t - entry->lastPull_;
        // Example: if the window were 10 s and the last pull was 4 s ago, one timer is armed for 6
        // s, and further requests in that time return at dirty_.
        if (!entry->everPulled_ || since >= kBoardPullWindow) {
            entry->lastPull_ = t;
            entry->everPulled_ = true;
        } else if (entry->dirty_) {
            return;
        } else {
            entry->dirty_ = true;
            wait = kBoardPullWindow - since;
        }
    }
    auto run = [this, cloudID] { pullBoardNow(cloudID); };
    if (wait == Duration{}) {
        if (host.spawn) host.spawn(run);
        else run();
        return;
    }
    {
        std::lock_guard lock(timerMu_);
        // Counted before the timer is spawned, so waitTimers cannot miss it.
        timers_++;
    }
    Clock& clock = host.clock ? *host.clock : systemClock();
    SysTime due = clock.now() + wait;
    auto timer = [this, entry, cloudID, due, &clock, token = stop_.get_token()] {
        Duration left = due - clock.now();
        // When time is already up, the timer fires unless a stop was requested; otherwise it fires
        // only if sleepFor returns true.
        bool fire = left <= Duration{} ? !token.stop_requested() : clock.sleepFor(left, token);
        {
            // dirty_ is cleared even when the timer does not fire, so later requests can arm a new
            // one.
            std::lock_guard lock(entry->mu_);
            entry->dirty_ = false;
            entry->lastPull_ = now();
            entry->everPulled_ = true;
        }
        if (fire) pullBoardNow(cloudID);
        std::lock_guard lock(timerMu_);
        timers_--;
        timerCv_.notify_all();
    };
    if (host.spawn) host.spawn(timer);
    else std::thread(timer).detach();
}

void boardApp::waitTimers() {
    std::unique_lock lock(timerMu_);
    timerCv_.wait(lock, [this] { return timers_ == 0; });
}

void boardApp::pullBoardNow(const std::string& cloudID) {
    auto p = boardProjectFor(cloudID);
    if (!p || !p->cloudSync) return;
    if (auto r = boardPull(*p); !r) logLine("boards", format("board pull %s: %s", p->name.c_str(), r.error().message().c_str()));
}

void boardApp::boardLoop(std::stop_token stop) {
    Clock& clock = host.clock ? *host.clock : systemClock();
    // Every 60 s until stopped: sweep, then request a pull of each cached project while signed in
    // and unlocked.
    while (clock.sleepFor(60s, stop)) {
        boardSweep();
        if (host.signedInAndUnlocked && host.signedInAndUnlocked())
            for (const auto& id : rt.cached()) requestBoardPull(id);
    }
}

void boardApp::boardSweep() {
    SysTime t = now();
    // Command and pairing marks expire after 15 minutes, confirm marks after 60.
    rt.sweepOnce(boardRuntime::once::commands, 15min, t);
    rt.sweepOnce(boardRuntime::once::pairings, 15min, t);
    rt.sweepOnce(boardRuntime::once::confirms, 60min, t);
    rt.pruneMirrors(cardTabs());
}

std::map<std::string, std::string> boardApp::cardTabs() {
    return host.cardTabs ? host.cardTabs() : std::map<std::string, std::string>{};
}

void boardApp::pruneBoardCaches() {
    if (!host.config) return;
    host.config->reloadIfChanged();
    std::set<std::string> kept;
    for (const auto& p : host.config->projects()) {
        if (!p.cloudProjectId.empty()) kept.insert(p.cloudProjectId);
        if (!p.unsharedCloudProjectId.empty()) kept.insert(p.unsharedCloudProjectId);
    }
    // Runtime entries for ids no project uses any more are dropped together with their cache
    // files.
    for (const auto& id : rt.cached())
        if (!kept.contains(id)) rt.forget(id);
    std::set<std::string> keptNames;
    for (const auto& id : kept) keptNames.insert(safeCacheName(id) + ".json");
    std::error_code ec;
    std::filesystem::directory_iterator it(boardCacheDir(), ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Directories, files not ending in .json and files of kept projects are left in place; any
        // iteration error ends the sweep.
        if (it->is_directory(ec) || !name.ends_with(".json") || keptNames.contains(name)) continue;
        std::filesystem::remove(it->path(), ec);
    }
}

} // namespace vesk
