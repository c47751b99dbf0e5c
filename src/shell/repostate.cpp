/*
 * Reads a folder's git state (worktrees, base and base commits) and caches it per cleaned path in
 * one process-wide Cache. repoStateOf serves entries up to 15 s old and lets concurrent callers
 * for one path share one Read. It stores a result only when no bust happened while the read ran;
 * bustRepoState marks changes by raising a per-path or global generation. warmRepoStates fills the
 * cache on up to eight threads, and collectRepoState copies an entry into a RepoState with Claude
 * activity attached.
 */
#include "shell/repostate.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "store/git.h"
#include "terminal/claudesession.h"

namespace vesk {

void to_json(Json& j, const RepoState& r) {
    j = Json::object();
    j["path"] = r.path;
    j["name"] = r.name;
    j["isGit"] = r.isGit;
    j["error"] = r.error;
    if (r.worktrees.empty()) {
        j["worktrees"] = nullptr;
    } else {
        j["worktrees"] = Json::array();
        for (const auto& w : r.worktrees) j["worktrees"].push_back(w);
    }
    // An empty base or empty commit list leaves the key out of the JSON entirely.
    if (!r.base.empty()) j["base"] = r.base;
    if (!r.baseCommits.empty()) j["baseCommits"] = r.baseCommits;
}

namespace {

constexpr auto kFresh = std::chrono::seconds(15);
constexpr size_t kWarmSlots = 8;

// The generations seen when a read starts. Equal stamps mean no bust touched the path since then.
struct Stamp {
    uint64_t global = 0;
    uint64_t path = 0;
    bool operator==(const Stamp&) const = default;
};

// Shared by the reader and any waiters. done and entry are guarded by Cache::mu, which the waiters
// sleep on.
struct Read {
    Stamp stamp;
    repoStateEntry entry;
    bool done = false;
    std::condition_variable cv;
};

struct Cache {
    std::mutex mu;
    std::map<std::string, repoStateEntry> entries;
    std::map<std::string, std::shared_ptr<Read>> reads;
    std::map<std::string, uint64_t> generations;
    uint64_t global = 0;
};

Cache& cache() {
    static Cache c;
    return c;
}

std::string lastElement(const std::string& folder) {
    std::string clean = cleanGitPath(folder);
    // The root folder keeps "/" as its name.
    return clean == "/" ? clean : baseName(clean);
}

} // namespace

repoStateEntry readRepoState(const std::string& folder) {
    repoStateEntry e;
    e.at = systemClock().now();
    e.isGit = isGitRepo(folder);
    if (e.isGit) {
        auto wts = listWorktrees(folder);
        if (!wts) {
            e.err = wts.error().message();
        } else {
            Annotation a = annotateWorktrees(folder, *wts);
            e.worktrees = std::move(*wts);
            e.base = std::move(a.base);
            e.baseCommits = std::move(a.baseCommits);
        }
    } else {
        struct stat st;
        // A plain folder that exists gets no error and no worktrees.
        if (::stat(folder.c_str(), &st) != 0) e.err = "folder not found";
    }
    return e;
}

repoStateEntry repoStateOf(const std::string& folder) {
    Cache& c = cache();
    std::string key = cleanGitPath(folder);
    std::shared_ptr<Read> read;
    Stamp stamp;
    {
        std::unique_lock lock(c.mu);
        // An entry read 15 s ago is still served; at 16 s it is read again.
        if (auto it = c.entries.find(key); it != c.entries.end() && systemClock().now() - it->second.at <= kFresh)
            return it->second;
        // count avoids inserting a generation for a path that was never busted.
        stamp = {c.global, c.generations.count(key) ? c.generations[key] : 0};
        // A read started before a bust carries an older stamp and is not joined.
        if (auto it = c.reads.find(key); it != c.reads.end() && it->second->stamp == stamp) {
            auto shared = it->second;
            shared->cv.wait(lock, [&] { return shared->done; });
            return shared->entry;
        }
        read = std::make_shared<Read>();
        read->stamp = stamp;
        c.reads[key] = read;
    }
    // The git read runs unlocked, so lookups of other paths are not held up.
    repoStateEntry entry = readRepoState(folder);
    {
        std::lock_guard lock(c.mu);
        Stamp now{c.global, c.generations.count(key) ? c.generations[key] : 0};
        // A bust during the read leaves the result uncached, though this caller and its waiters
        // still get it.
        if (now == stamp) c.entries[key] = entry;
        // A newer read may have replaced this one under the key, so only this read's own record is
        // removed.
        if (auto it = c.reads.find(key); it != c.reads.end() && it->second == read) c.reads.erase(it);
        read->entry = entry;
        read->done = true;
    }
    read->cv.notify_all();
    return entry;
}

void warmRepoStates(const std::vector<std::string>& folders) {
    std::mutex mu;
    std::condition_variable cv;
    size_t busy = 0;
    std::vector<std::jthread> tasks;
    for (const auto& f : folders) {
        {
            std::unique_lock lock(mu);
            // At most kWarmSlots threads run at once; the loop blocks until one of them finishes.
            cv.wait(lock, [&] { return busy < kWarmSlots; });
            busy++;
        }
        tasks.emplace_back([&, f] {
            repoStateOf(f);
            {
                std::lock_guard lock(mu);
                busy--;
            }
            cv.notify_all();
        });
    }
    // Destroying the jthreads joins them. This must happen before mu, cv and busy, which are
    // captured by reference, go out of scope.
    tasks.clear(); // joins
}

void bustRepoState(const std::string& folder) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (!folder.empty()) {
        std::string key = cleanGitPath(folder);
        c.entries.erase(key);
        c.generations[key]++;
    } else {
        // Clearing generations resets every path to 0, but the raised global still makes all older
        // stamps differ.
        c.entries.clear();
        c.generations.clear();
        c.global++;
    }
}

RepoState collectRepoState(const std::string& folder) {
    repoStateEntry e = repoStateOf(folder);
    RepoState r;
    r.path = folder;
    r.name = lastElement(folder);
    r.isGit = e.isGit;
    r.error = e.err;
    r.worktrees = e.worktrees; // a copy: what callers attach never reaches the cache
    for (auto& w : r.worktrees) {
        // Claude status is looked up per worktree on every call and is not stored in the cache.
        // When there is none, it becomes JSON null.
        auto claude = claudeStatus(w.path);
        w.claude = claude ? Json(*claude) : Json(nullptr);
    }
    r.base = e.base;
    r.baseCommits = e.baseCommits;
    return r;
}

} // namespace vesk
