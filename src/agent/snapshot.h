// The workspace snapshot: every project with its repositories and each repository's worktrees.
// Git state is cached per repository for 15 s; overlapping reads of one repository share one
// git read, and an invalidation makes later calls read again instead of joining a stale read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/record.h"
#include "store/gitflow.h"
#include "store/progress.h"

namespace vesk {

class configStore;
struct Project;

struct RepoState {
    std::string path;  // the folder as the project records it
    std::string name;  // its last element
    bool isGit = false;
    std::string error; // "folder not found", the listing's error, or ""
    std::vector<Worktree> worktrees; // written as null when empty
    std::string base;                // left out when empty
    std::vector<Commit> baseCommits; // left out when empty
};
inline auto recordFields(const RepoState*) {
    using R = RepoState;
    return rec::fields(rec::req("path", &R::path), rec::req("name", &R::name), rec::req("isGit", &R::isGit),
                       rec::req("error", &R::error), rec::req("worktrees", &R::worktrees).nullWhenEmpty(),
                       rec::opt("base", &R::base), rec::opt("baseCommits", &R::baseCommits));
}

struct ProjectState {
    std::string id;
    std::string name;
    std::string description;
    std::string icon; // page address of the icon, "" without one
    bool global = false;
    bool cloudSync = false;
    std::string cloudProjectId;
    std::string role; // "owner" when the project records none
    std::string branchPrefix;
    std::vector<RepoState> repos;
};
inline auto recordFields(const ProjectState*) {
    using R = ProjectState;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("description", &R::description),
                       rec::req("icon", &R::icon), rec::req("global", &R::global),
                       rec::req("cloudSync", &R::cloudSync), rec::req("cloudProjectId", &R::cloudProjectId),
                       rec::req("role", &R::role), rec::req("branchPrefix", &R::branchPrefix),
                       rec::req("repos", &R::repos));
}

// One cached git read of a repository.
struct RepoStateEntry {
    SysTime at;
    bool isGit = false;
    std::string err;
    std::vector<Worktree> worktrees;
    std::string base;
    std::vector<Commit> baseCommits;
};

// The uncached git read.
RepoStateEntry readRepoState(const std::string& folder);
// The read the cache makes (readRepoState; tests count and hold reads through it).
extern std::function<RepoStateEntry(const std::string& folder)> repoStateReader;
// The cached read, shared with overlapping callers; fresh for 15 s.
RepoStateEntry repoStateOf(const std::string& folder);
// Fills the cache for many folders, 8 reads at a time; returns when all are done.
void warmRepoStates(const std::vector<std::string>& folders);
// Drops one folder's entry, or every entry when folder is empty.
void bustRepoState(const std::string& folder);
// The clock the cache ages entries by (tests).
void setRepoStateClock(Clock* clock);

// A live tab as the snapshot needs it.
struct TabRef {
    std::string id;
    std::string path;
    bool exited = false;
    Json card; // {cardId, cardRef} of the tab's card binding, or null
};

// What the snapshot reads beside the configuration and git.
struct SnapshotSources {
    configStore* config = nullptr;
    std::string progressFolder;                         // empty: the default progress folder
    std::function<std::vector<TabRef>()> tabs;          // empty: no terminal manager
    std::function<Json(const std::string& folder)> claudeStatus; // empty: the hook's session records
    std::function<std::string(const Project&)> iconURL; // empty: ""
};

// One repository from the cache with a fresh copy of its worktrees and their Claude activity.
RepoState collectRepoState(const std::string& folder, const SnapshotSources& src = {});
// The whole snapshot, projects in configuration order.
std::vector<ProjectState> collectState(const SnapshotSources& src);
// The live bars; deletes the files of bars whose tab has exited or is gone.
std::vector<Progress> sweepProgress(const SnapshotSources& src);

} // namespace vesk
