// Worktrees with their status, last commit and flow against the repository's default branch,
// branch lists and the default branch itself, as the workspace shows them.
#pragma once

#include <nlohmann/json.hpp> // Worktree holds JSON values
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "store/gitrefs.h"

namespace vesk {

// One git worktree as the front end sees it.
struct Worktree {
    std::string path; // as git prints it in the worktree list
    std::string branch;
    std::string head;
    bool isMain = false;
    bool detached = false;
    bool locked = false;
    bool prunable = false;
    int dirty = 0;
    int untracked = 0;
    int ahead = 0;  // against the branch's upstream
    int behind = 0;
    std::optional<Commit> lastCommit; // written as null when unknown
    Json claude;                      // Claude Code activity in the folder, or null
    Json progress;                    // list of progress bars; left out when empty
    Json card;                        // card bound to a tab in the folder; left out when null
    std::string base;                 // left out when empty
    bool merged = false;
    std::optional<Commit> forkPoint;  // left out when unknown
    int aheadOfBase = 0;
    int behindBase = 0;
    std::vector<Commit> commits;      // newest first, at most 3; left out when empty
    int added = 0;
    int deleted = 0;
};
inline auto recordFields(const Worktree*) {
    using R = Worktree;
    return rec::fields(rec::req("path", &R::path), rec::req("branch", &R::branch), rec::req("head", &R::head),
                       rec::req("isMain", &R::isMain), rec::req("detached", &R::detached),
                       rec::req("locked", &R::locked), rec::req("prunable", &R::prunable),
                       rec::req("dirty", &R::dirty), rec::req("untracked", &R::untracked),
                       rec::req("ahead", &R::ahead), rec::req("behind", &R::behind),
                       rec::req("lastCommit", &R::lastCommit), rec::req("claude", &R::claude),
                       rec::opt("progress", &R::progress), rec::opt("card", &R::card).as<rec::JsonUnlessNull>(),
                       rec::opt("base", &R::base), rec::req("merged", &R::merged),
                       rec::opt("forkPoint", &R::forkPoint), rec::req("aheadOfBase", &R::aheadOfBase),
                       rec::req("behindBase", &R::behindBase), rec::opt("commits", &R::commits),
                       rec::req("added", &R::added), rec::req("deleted", &R::deleted));
}

struct Branch {
    std::string name;
    bool isRemote = false;
    bool isCurrent = false;
    bool operator==(const Branch&) const = default;
};
inline auto recordFields(const Branch*) {
    using R = Branch;
    return rec::fields(rec::req("name", &R::name), rec::req("isRemote", &R::isRemote),
                       rec::req("isCurrent", &R::isCurrent));
}

// The flow of a worktree's branch against the base, cached per worktree path.
struct FlowEntry {
    std::string head;
    std::string baseCommit;
    bool merged = false;
    std::optional<Commit> forkPoint;
    int ahead = 0;
    int behind = 0;
    std::vector<Commit> commits;
};

// The worktrees of a repository, each not prunable one with status and last commit.
Result<std::vector<Worktree>> listWorktrees(const std::string& repo);
// The same list as git gives it (path, head, branch, flags): one git run, whatever the count.
Result<std::vector<Worktree>> listWorktreeEntries(const std::string& repo);
void fillStatus(Worktree& wt);
void fillLastCommit(Worktree& wt);
// Lines added and deleted by uncommitted changes against HEAD.
std::pair<int, int> numstatTotals(const std::string& folder);
Result<std::vector<Branch>> listBranches(const std::string& repo);
// The default branch: the remote's HEAD, else main or master, else the current branch ("HEAD"
// when detached, empty without commits).
std::string repoDefaultBranch(const std::string& repo);
// The same question asked of git only (what the reference files answer must match it).
std::string defaultBranchFromGit(const std::string& repo);
Result<std::string> mainWorktreePath(const std::string& repo);
// <parent of repo>/<repo name>-worktrees/<branch with "/" as "-">.
std::string defaultWorktreePath(const std::string& repo, const std::string& branch);

struct Annotation {
    std::string base;
    std::vector<Commit> baseCommits; // newest commits of the base, at most 12
};
// Adds base, flow and uncommitted line counts to the worktrees of listWorktrees.
Annotation annotateWorktrees(const std::string& repo, std::vector<Worktree>& worktrees);
// The commit of the base branch, empty when it cannot be resolved.
std::string resolveBase(const std::string& repo, const std::string& base);
std::string resolveBaseFromGit(const std::string& repo, const std::string& base);
FlowEntry flowFor(const std::string& repo, const Worktree& wt, const std::string& base, const std::string& baseCommit);
bool branchLanded(const std::string& repo, const Worktree& wt, const std::string& base, const std::string& baseCommit,
                  int ahead);
std::vector<Commit> trunkFor(const std::string& repo, const std::string& baseCommit);

std::vector<Commit> parseCommitLines(std::string_view text);
std::pair<int, int> parseLeftRight(std::string_view text);
bool cherryAllLanded(std::string_view text);
bool reflogHadCommits(std::string_view text);

} // namespace vesk
