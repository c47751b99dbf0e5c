/*
 * Builds the workspace snapshot on top of a process-wide cache of per-folder git reads.
 * repoStateOf serves an entry younger than kFresh, otherwise joins a running read of the same key
 * begun under the same generations, otherwise runs repoStateReader itself outside the lock and
 * publishes the result. bustRepoState raises a per-path or global generation, so reads already
 * running neither reach the cache nor take new joiners. collectState warms every configured folder
 * in parallel, then copies each repository's cached state and attaches status, progress bars and
 * tab cards to the copy.
 */
#include "agent/snapshot.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesession.h"
#include "store/config.h"
#include "store/git.h"

namespace vesk {

namespace {

// Entries at most this old are served; the check uses <=, so an entry exactly 15 s old still
// counts as fresh.
constexpr auto kFresh = std::chrono::seconds(15);
constexpr size_t kWarmParallel = 8;

// One git read in progress. global and path are the generations when it began; waiters sleep on cv
// under its own mu until done, so they never hold the cache mutex while waiting.
struct Read {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint64_t global = 0, path = 0;
    RepoStateEntry entry;
};

// Guarded by mu. Keys are cleanGitPath forms, inflight holds one Read per key, gens counts per-key
// busts, global counts whole-cache busts.
struct Cache {
    std::mutex mu;
    std::map<std::string, RepoStateEntry> entries;
    std::map<std::string, std::shared_ptr<Read>> inflight;
    std::map<std::string, uint64_t> gens;
    uint64_t global = 0;
    Clock* clock = nullptr;
};

Cache& cache() {
    static Cache c;
    return c;
}

SysTime cacheNow() {
    Clock* c = cache().clock;
    return c ? c->now() : systemClock().now();
}

} // namespace

void setRepoStateClock(Clock* clock) {
    std::lock_guard lock(cache().mu);
    cache().clock = clock;
}

// The time is taken before any git call, so an entry ages from when its read began. An existing
// folder that is not a repository yields isGit false and an empty err.
RepoStateEntry readRepoState(const std::string& folder) {
    RepoStateEntry e;
    e.at = cacheNow();
    if (isGitRepo(folder)) {
        e.isGit = true;
        auto wts = listWorktrees(folder);
        if (!wts) {
            e.err = wts.error().message();
        } else {
            auto ann = annotateWorktrees(folder, *wts);
            e.worktrees = std::move(*wts);
            e.base = ann.base;
            e.baseCommits = ann.baseCommits;
        }
        return e;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) e.err = "folder not found";
    return e;
}

std::function<RepoStateEntry(const std::string&)> repoStateReader = readRepoState;

RepoStateEntry repoStateOf(const std::string& folder) {
    Cache& c = cache();
    // Normalised so spellings of one folder share an entry; the reader still receives folder as
    // passed.
    std::string key = cleanGitPath(folder);
    std::shared_ptr<Read> read;
    {
        std::unique_lock lock(c.mu);
        if (auto it = c.entries.find(key); it != c.entries.end() && cacheNow() - it->second.at <= kFresh)
            return it->second;
        uint64_t g = c.global, p = c.gens.count(key) ? c.gens[key] : 0;
        // A read begun before a bust no longer matches g and p, so it is not joined; a new read
        // replaces it in inflight.
        if (auto it = c.inflight.find(key); it != c.inflight.end() && it->second->global == g && it->second->path == p) {
            auto shared = it->second;
            // Released before waiting so the reading thread can take c.mu to publish.
            lock.unlock();
            std::unique_lock rl(shared->mu);
            shared->cv.wait(rl, [&] { return shared->done; });
            return shared->entry;
        }
        read = std::make_shared<Read>();
        read->global = g;
        read->path = p;
        c.inflight[key] = read;
    }
    // Git runs outside every lock, so a slow repository does not stall other folders.
    RepoStateEntry entry = repoStateReader(folder);
    {
        std::lock_guard lock(c.mu);
        uint64_t p = c.gens.count(key) ? c.gens[key] : 0;
        // Example: a read starts at global 0, path 0; a bust of this folder raises gens[key] to 1,
        // so p is 1 here and the result is not cached, though this caller and its waiters still
        // get it.
        if (c.global == read->global && p == read->path) c.entries[key] = entry;
        // Removes only its own Read; a newer one registered after a bust stays.
        if (auto it = c.inflight.find(key); it != c.inflight.end() && it->second == read) c.inflight.erase(it);
    }
    {
        std::lock_guard rl(read->mu);
        read->entry = entry;
        read->done = true;
    }
    read->cv.notify_all();
    return entry;
}

namespace {

bool isFresh(const std::string& folder) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(cleanGitPath(folder));
    return it != c.entries.end() && cacheNow() - it->second.at <= kFresh;
}

} // namespace

// mu, cv and running form a counting gate; the threads capture them by reference, which holds
// because every thread is joined before return.
void warmRepoStates(const std::vector<std::string>& folders) {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    std::vector<std::jthread> tasks;
    tasks.reserve(folders.size());
    for (const auto& f : folders) {
        if (isFresh(f)) continue; // a task would only find it in the cache
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return running < kWarmParallel; });
            ++running;
        }
        tasks.emplace_back([&, f] {
            repoStateOf(f);
            {
                std::lock_guard lock(mu);
                --running;
            }
            cv.notify_all();
        });
    }
    tasks.clear(); // joins
}

void bustRepoState(const std::string& folder) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (!folder.empty()) {
        std::string key = cleanGitPath(folder);
        c.entries.erase(key);
        c.gens[key]++;
    } else {
        // Clearing gens while raising global still makes every running read fail both the publish
        // test and the join test.
        c.entries.clear();
        c.gens.clear();
        c.global++;
    }
}

RepoState collectRepoState(const std::string& folder, const SnapshotSources& src) {
    RepoStateEntry e = repoStateOf(folder);
    RepoState r;
    r.path = folder;
    r.name = baseName(folder);
    r.isGit = e.isGit;
    r.error = e.err;
    r.worktrees = e.worktrees; // a copy: what is attached later never reaches the cache
    r.base = e.base;
    r.baseCommits = e.baseCommits;
    for (auto& wt : r.worktrees) {
        // Status comes from src.claudeStatus when set, else from claudeStatus, null when that
        // yields nothing.
        if (src.claudeStatus) {
            wt.claude = src.claudeStatus(wt.path);
        } else {
            auto claude = claudeStatus(wt.path);
            wt.claude = claude ? Json(*claude) : Json(nullptr);
        }
    }
    return r;
}

namespace {

std::string progressFolderOf(const SnapshotSources& src) {
    return src.progressFolder.empty() ? progressDir() : src.progressFolder;
}

// Containment on whole path elements: with root /a/b, /a/b and /a/b/c are inside but /a/bc is not;
// root / holds every other absolute path.
bool inside(const std::string& folder, const std::string& root) {
    std::string f = cleanGitPath(folder), r = cleanGitPath(root);
    if (f == r) return true;
    if (r == "/") return f.size() > 1 && f[0] == '/';
    return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/';
}

// Each worktree takes the first live tab with a card inside it, in tabs order; a missing cardId or
// cardRef becomes an empty string.
void attachCards(std::vector<Worktree>& worktrees, const std::vector<TabRef>& tabs) {
    for (auto& wt : worktrees) {
        for (const auto& tab : tabs) {
            if (tab.exited || tab.card.is_null() || !inside(tab.path, wt.path)) continue;
            Json card = Json::object();
            card["cardId"] = tab.card.value("cardId", "");
            card["cardRef"] = tab.card.value("cardRef", "");
            card["tab"] = tab.id;
            wt.card = std::move(card);
            break;
        }
    }
}

} // namespace

std::vector<ProjectState> collectState(const SnapshotSources& src) {
    std::vector<Project> projects;
    if (src.config) {
        src.config->reloadIfChanged();
        projects = src.config->projects();
    }
    std::vector<std::string> folders;
    for (const auto& p : projects) folders.insert(folders.end(), p.repos.begin(), p.repos.end());
    // Reading in parallel first lets the per-repository loop below mostly hit the cache.
    warmRepoStates(folders);
    std::vector<Progress> bars = readProgress(progressFolderOf(src));
    std::vector<TabRef> tabs = src.tabs ? src.tabs() : std::vector<TabRef>{};

    std::vector<ProjectState> out;
    out.reserve(projects.size());
    for (const auto& p : projects) {
        ProjectState ps;
        ps.id = p.id;
        ps.name = p.name;
        ps.description = p.description;
        ps.icon = src.iconURL ? src.iconURL(p) : "";
        ps.global = p.global;
        ps.cloudSync = p.cloudSync;
        ps.cloudProjectId = p.cloudProjectId;
        ps.role = p.role.empty() ? "owner" : p.role;
        ps.branchPrefix = p.branchPrefix;
        for (const auto& folder : p.repos) {
            RepoState rs = collectRepoState(folder, src);
            attachProgress(rs.worktrees, bars);
            attachCards(rs.worktrees, tabs);
            ps.repos.push_back(std::move(rs));
        }
        out.push_back(std::move(ps));
    }
    return out;
}

// Without a tabs source every bar is kept and no file is deleted. Bars with an empty session are
// always kept.
std::vector<Progress> sweepProgress(const SnapshotSources& src) {
    std::string folder = progressFolderOf(src);
    std::vector<Progress> bars = readProgress(folder);
    if (!src.tabs) return bars;
    std::set<std::string> live;
    for (const auto& t : src.tabs())
        if (!t.exited) live.insert(t.id);
    std::vector<Progress> kept;
    for (auto& bar : bars) {
        if (!bar.session.empty() && !live.count(bar.session)) {
            clearProgress(folder, bar);
            continue;
        }
        kept.push_back(std::move(bar));
    }
    return kept;
}

} // namespace vesk
