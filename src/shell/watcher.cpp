/*
 * Keeps the page in step with what other processes write, using two threads that share only the
 * kick flag and the watched-folder set. The loop thread runs a pass of checks at once, then every
 * period and sooner whenever kicked. The listener thread turns file-system events into kicks once
 * a quiet delay has passed since the last event. Each check keeps its last signature in a member
 * that only the loop's passes touch, and it emits only when that signature changes. The
 * constructor prepares and registers the folders, start launches the threads, close stops both,
 * and the destructor joins them.
 */
#include "shell/watcher.h"

#include <optional>
#include <sys/stat.h>

#include "store/awakehold.h"
#include "agent/bound/keepawake.h"
#include "boards/bound/boards.h"
#include "boards/cardprogress.h"
#include "store/progress.h"
#include "library/documents.h"
#include "library/bound/documents.h"
#include "base/files.h"
#include "base/log.h"
#include "base/json_record.h"
#include "buckets/bound/buckets.h"
#include "dbbrowser/dbstore.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingvars.h"
#include "platform/fswatch.h"
#include "shell/app.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "store/crypto.h"
#include "store/datadir.h"
#include "store/secretexposure.h"
#include "terminal/actions.h"
#include "store/vault.h"
#include "claude/claudesession.h"
#include "terminal/bound/terminal.h"
#include "terminal/termcards.h"

namespace vesk {

namespace {

using steady = std::chrono::steady_clock;

// What the desktop process itself keeps writing in the data folder; changes to these never
// wake a pass (a pass that reads the vault touches its shared-memory file, for one).
constexpr const char* kOwnFiles[] = {"vault.db-wal", "vault.db-shm", "vault.db-journal", "terminal.log", "backups",
                                     "restore"};

// stat follows links, so a link to a folder counts as a folder; any stat failure counts as not a
// folder.
bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

watcher::watcher(App& app, WatcherOptions opts) : app_(app), opts_(opts) {
    // With a loaded config that has a path, the data folder is the one holding that file;
    // otherwise it is the default data directory. ownWrite compares event parents with this exact
    // string.
    dataFolder_ = app_.config && !app_.config->path().empty() ? dirName(app_.config->path()) : dataDir();
    sessionsFolder_ = veskClaudeSessionsDir();
    auto fsw = FsNotifier::create();
    // fsw_ stays null here, so hasNotifier reports false, start launches no listener and
    // syncClaudeWatches adds nothing.
    if (!fsw) return; // the timed pass alone
    fsw_ = std::move(*fsw);
    struct Watched {
        std::string dir;
        mode_t mode;
    };
    // Only the documents drop folder is created private; every other folder is created shared.
    const Watched folders[] = {{dataFolder_, kSharedDir},  {progressDir(), kSharedDir},
                               {awakeHoldDir(), kSharedDir}, {cardsDir(), kSharedDir},
                               {documentsDropDir(dataFolder_), kPrivateDir}, {sessionsFolder_, kSharedDir}};
    // Every folder exists before any is watched, so making them wakes nothing.
    for (const auto& f : folders) (void)ensureDir(f.dir, f.mode);
    // A failed add is ignored; changes in that folder are then noticed only by the timed pass.
    for (const auto& f : folders) (void)fsw_->add(f.dir);
}

watcher::~watcher() {
    // close wakes the listener's blocking wait on the notifier and requests the loop's stop, so
    // the joins below can return.
    close();
    if (listener_.joinable()) listener_.join();
    if (loop_.joinable()) loop_.join();
}

void watcher::start() {
    // The loop gets the jthread's stop token, which close requests; the listener has no token and
    // ends only when the notifier reports closed.
    if (fsw_) listener_ = std::jthread([this] { listenFS(); });
    loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

std::unique_ptr<watcher> newWatcher(App& app, WatcherOptions opts) {
    // Construction alone starts no thread, so start must follow before any pass runs.
    auto w = std::make_unique<watcher>(app, opts);
    w->start();
    return w;
}

void watcher::close() {
    // call_once lets both an explicit close and the destructor call this, while the body runs only
    // once.
    std::call_once(once_, [this] {
        loop_.request_stop();
        {
            std::lock_guard lock(mu_);
            // syncClaudeWatches takes the same lock, so no folder is added to the notifier once it
            // is being closed.
            closed_ = true;
        }
        if (fsw_) fsw_->close();
    });
}

// The flag is set under kickMu_ before the notify, so the loop's wait predicate sees it even when
// the loop is still busy in a pass. Several kicks before it wakes collapse into one pass.
void watcher::kickCheap() {
    {
        std::lock_guard lock(kickMu_);
        kicked_ = true;
    }
    kickCv_.notify_all();
}

void watcher::refresh() {
    // An empty path busts every repository entry; the pass the kick starts then rebuilds the
    // state.
    bustRepoState("");
    kickCheap();
}

void watcher::refreshRepo(const std::string& path) {
    bustRepoState(path);
    kickCheap();
}

bool watcher::ownWrite(const std::string& path) const {
    // Only direct children of the data folder count as own writes; the same names in a subfolder
    // still wake a pass.
    if (dirName(path) != dataFolder_) return false;
    std::string name = baseName(path);
    for (const char* own : kOwnFiles) {
        // Atomic writes go through ".<name>.tmp-…" beside the file.
        if (name == own || name.starts_with("." + std::string(own) + ".tmp-")) return true;
    }
    return false;
}

void watcher::listenFS() {
    // Each burst of events restarts its timer; the timer fires after opts_.quiet of calm.
    constexpr auto never = steady::time_point::max();
    // kickAt answers any outside event; accountsAt answers only events in the sessions folder.
    steady::time_point kickAt = never, accountsAt = never;
    while (true) {
        steady::time_point due = std::min(kickAt, accountsAt);
        // With no deadline the wait has no limit. Otherwise it lasts until the nearer deadline,
        // rounded up to whole milliseconds so it does not wake just before and loop again; for
        // example 250.4 ms becomes 251 ms. A deadline already past gives a zero wait.
        std::optional<FsEvent> ev =
            due == never ? fsw_->next()
                         : fsw_->next(std::chrono::ceil<std::chrono::milliseconds>(
                               std::max(due - steady::now(), steady::duration::zero())));
        // After close the listener returns at once; pending deadlines never fire.
        if (fsw_->closed()) return;
        auto now = steady::now();
        if (ev && !ownWrite(ev->path)) {
            // Counts events, not passes: ten events in a burst add ten but lead to one kick.
            wakes_++;
            if (dirName(ev->path) == sessionsFolder_) accountsAt = now + opts_.quiet;
            // Every outside event pushes the deadline back: with quiet at 300 ms, events at 0, 100
            // and 200 ms give one kick at about 500 ms.
            kickAt = now + opts_.quiet;
        }
        // Checked after every return of next, whether it returned an event or timed out.
        if (now >= kickAt) {
            kickAt = never;
            kickCheap();
        }
        if (now >= accountsAt) {
            accountsAt = never;
            app_.emit("claude-accounts:changed");
        }
    }
}

void watcher::loop(std::stop_token st) {
    // The first pass runs at once; the first timed tick comes one period after start.
    auto nextTick = steady::now() + opts_.period;
    while (!st.stop_requested()) {
        poll();
        std::unique_lock lock(kickMu_);
        // A kick during the pass is kept and starts the next one at once; ticks missed during a
        // long pass count as one.
        kickCv_.wait_until(lock, st, nextTick, [&] { return kicked_; });
        // A stop during the wait returns without a final pass.
        if (st.stop_requested()) return;
        kicked_ = false;
        auto now = steady::now();
        // Keeps ticks on a fixed grid. With a 2500 ms period, nextTick at 10000 and now at 16000,
        // (6000/2500 + 1) = 3 periods move it to 17500. A wake from a kick before the tick leaves
        // the deadline unchanged.
        if (now >= nextTick) nextTick += ((now - nextTick) / opts_.period + 1) * opts_.period;
    }
}

void watcher::poll() {
    // The snapshot is taken first because both the Claude watches and the state event are built
    // from it.
    std::vector<ProjectState> snapshot = collectState(app_);
    syncClaudeWatches(snapshot);
    emitState(snapshot);
    checkDBConnsChanged();
    checkHosting();
    // Buckets are checked only while hosting is on.
    if (hostingOn().load()) checkBucketsChanged();
    checkDocumentsChanged();
    scanExposuresAsync(app_);
    checkExposuresChanged();
    checkTranscripts();
    ingestDocumentDropsAsync(app_);
    emitProgress();
    (void)refreshKeepAwake(app_); // a refused request is tried again on the next pass
    // Counted only after every step has returned, so a rising count means a full pass has ended.
    passes_++;
}

void watcher::syncClaudeWatches(const std::vector<ProjectState>& snapshot) {
    if (!fsw_) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& p : snapshot)
        for (const auto& r : p.repos)
            for (const auto& wt : r.worktrees) {
                std::string dir = claudeProjectDir(wt.path);
                // Skips worktrees without a Claude project folder, folders already watched and
                // folders that do not exist yet. A folder made later is picked up on a later pass,
                // and a failed add is not recorded, so it is tried again next pass. dirs_ only
                // grows.
                if (dir.empty() || dirs_.count(dir) || !isFolder(dir)) continue;
                if (fsw_->add(dir)) dirs_.insert(dir);
            }
}

void watcher::emitState(const std::vector<ProjectState>& snapshot) {
    // The event carries the full state with its activity times; only the signature uses the copy
    // with those times set to zero.
    Json state = snapshot;
    // Claude activity times alone do not make a change worth sending.
    Json unstamped = state;
    for (auto& p : unstamped)
        for (auto& r : p["repos"]) {
            // Repositories without a worktrees array are left unchanged.
            if (!r["worktrees"].is_array()) continue;
            for (auto& wt : r["worktrees"])
                if (auto it = wt.find("claude"); it != wt.end() && it->is_object() && it->contains("lastActivity"))
                    (*it)["lastActivity"] = 0;
        }
    std::string sig = sha256(dumpJson(unstamped));
    // When only lastActivity values differ from the last pass, the hash matches and nothing is
    // sent.
    if (sig == stateSig_) return;
    stateSig_ = std::move(sig);
    app_.emit("vesk:state", state);
}

// Saved connections written by other processes (the command line, the MCP server).
void watcher::checkDBConnsChanged() {
    // Without a vault the check is skipped and the old signature kept.
    auto vault = app_.needVault();
    if (!vault) return;
    auto sig = dbConnsSignature(**vault);
    // A failed signature leaves the stored one untouched.
    if (!sig || *sig == dbConnsSig_) return;
    // The first signature is recorded without an event, so starting up announces nothing.
    bool first = dbConnsSig_.empty();
    dbConnsSig_ = std::move(*sig);
    if (!first) app_.emit("db:changed");
}

void watcher::checkBucketsChanged() { vesk::checkBucketsChanged(app_, bucketSig_); }

// Hosting variables whose linked secrets changed are sealed again, only while hosting is on.
void watcher::checkHosting() {
    if (!hostingOn().load()) return;
    auto vault = app_.needVault();
    if (!vault) return;
    HostingResealHost host;
    host.config = app_.config.get();
    // Resealing work goes through the app's spawn; each reseal reports its app, environment and
    // variable names as a hosting:vars event.
    host.spawn = [this](std::function<void()> fn) { app_.spawn(std::move(fn)); };
    host.emitted = [this](const std::string& app, const std::string& env, const std::vector<std::string>& names) {
        app_.emit("hosting:vars", Json{{"app", app}, {"environment", env}, {"names", names}});
    };
    checkHostingVars(*vault, host);
}

void watcher::checkDocumentsChanged() {
    auto vault = app_.needVault();
    if (!vault) return;
    // One aggregate row: row count, newest update, newest sighting and number disabled, joined as
    // for example "3:500:480:1".
    auto rows = (*vault)->db().query("SELECT COUNT(*), COALESCE(MAX(updated_at), 0), COALESCE(MAX(seen_at), 0), "
                                     "COALESCE(SUM(disabled), 0) FROM documents");
    // A failed query or an empty result keeps the old signature.
    if (!rows || rows->empty()) return;
    const auto& r = rows->front();
    std::string sig = format("%lld:%lld:%lld:%lld", static_cast<long long>(r.integer(0)),
                             static_cast<long long>(r.integer(1)), static_cast<long long>(r.integer(2)),
                             static_cast<long long>(r.integer(3)));
    if (sig == documentsSig_) return;
    bool first = documentsSig_.empty();
    documentsSig_ = std::move(sig);
    if (!first) app_.emit("documents:changed");
}

void watcher::checkExposuresChanged() {
    auto vault = app_.needVault();
    if (!vault) return;
    std::string sig = exposuresSignature(**vault);
    // An empty signature is neither stored nor compared.
    if (!sig.empty() && sig != exposuresSig_) {
        bool first = exposuresSig_.empty();
        exposuresSig_ = sig;
        if (!first) app_.emit("secrets:exposed");
    }
    // Runs even when the signature did not change. Each exposure is marked before its notice, so
    // it is announced once.
    for (const auto& e : unnotifiedExposures(**vault)) {
        markExposureNotified(**vault, e.id);
        app_.Notify("Secret exposed: " + e.key,
                    "Its value showed up where it should not have. Rotate it, then dismiss the warning in Vesk.");
    }
}

void watcher::checkTranscripts() {
    if (!app_.terms) return;
    std::map<std::string, std::string> seen;
    for (const auto& s : app_.terms->listWithoutBusy()) {
        // Exited tabs are skipped, so their entries drop out of the map below.
        if (s.Exited) continue;
        std::string path = tabTranscript(s.ID);
        struct stat st;
        if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
        // Size plus nanosecond modification time, so a rewrite within the same second still
        // changes the signature.
        int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        std::string sig = format("%s:%lld:%lld", path.c_str(), static_cast<long long>(st.st_size),
                                 static_cast<long long>(ns));
        // Emits only for a tab seen on an earlier pass whose signature changed; a first sighting
        // is recorded silently.
        if (auto it = transcriptSigs_.find(s.ID); it != transcriptSigs_.end() && it->second != sig)
            app_.emit("terminal:actions", Json(s.ID));
#ifdef VESK_AUTOMATION
        // Said in test builds: a real-window check changes a transcript only once it was seen.
        else if (it == transcriptSigs_.end())
            logLine("watcher", "tab " + s.ID + ": first sight of its transcript");
#endif
        seen[s.ID] = std::move(sig);
    }
    // Tabs gone or without a transcript are forgotten: their next first sight sends nothing.
    transcriptSigs_ = std::move(seen);
}

void watcher::emitProgress() {
    std::vector<Progress> bars = sweepProgress(app_);
    // Bars of tabs bound to cards go to their cards, every pass, on a task of its own.
    if (auto boards = boardsIfMade(app_); boards && !bars.empty())
        app_.spawn([boards, bars] { mirrorProgressToCard(*boards, bars); });
    Json list = bars;
    std::string text = dumpJson(list);
    // The whole JSON text serves as the signature.
    if (text == progressSig_) return;
    progressSig_ = std::move(text);
    app_.emit("vesk:progress", list);
}

} // namespace vesk
