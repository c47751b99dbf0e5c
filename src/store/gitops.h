// Operations that change a repository's worktrees (create, remove, prune, fetch) and the git
// facts the page asks about a folder.
#pragma once

#include <string>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

struct CreateWorktreeRequest {
    std::string repoPath;
    std::string path;
    std::string branch;
    bool newBranch = false;
    std::string baseRef; // start of a new branch; empty: the current HEAD
    bool copyEnv = false;
};
inline auto recordFields(const CreateWorktreeRequest*) {
    using R = CreateWorktreeRequest;
    return rec::fields(rec::req("repoPath", &R::repoPath), rec::req("path", &R::path), rec::req("branch", &R::branch),
                       rec::req("newBranch", &R::newBranch), rec::req("baseRef", &R::baseRef),
                       rec::req("copyEnv", &R::copyEnv));
}

// The git summary of a folder.
struct CwdGit {
    bool isRepo = false;
    std::string branch;
    int dirty = 0; // changed tracked entries plus untracked entries
    int added = 0;
    int deleted = 0;
    int ahead = 0; // against the branch's upstream
    int behind = 0;
};
inline auto recordFields(const CwdGit*) {
    using R = CwdGit;
    return rec::fields(rec::req("isRepo", &R::isRepo), rec::req("branch", &R::branch), rec::req("dirty", &R::dirty),
                       rec::req("added", &R::added), rec::req("deleted", &R::deleted), rec::req("ahead", &R::ahead),
                       rec::req("behind", &R::behind));
}

// Adds a worktree at folder: a new branch from base (empty: HEAD), or an existing branch.
// With copyEnv the main worktree's .env is copied in; a failed copy leaves the worktree.
Result<void> createWorktree(const std::string& repo, const std::string& folder, const std::string& branch,
                            bool newBranch, const std::string& base, bool copyEnv);
// Removes a worktree (git refuses one with changes unless forced); its branch stays.
Result<void> removeWorktree(const std::string& repo, const std::string& folder, bool force);
Result<void> pruneWorktrees(const std::string& repo);
// "git fetch --prune", ended after a time limit so a silent remote cannot hang the caller.
Result<void> fetchRepo(const std::string& repo);
// Copies the main worktree's .env into folder/.env (0600). Links are never followed.
Result<void> copyEnvFromMain(const std::string& repo, const std::string& folder);

// Branch and change counts of a folder; the zero record outside a repository.
CwdGit gitInfo(const std::string& folder);
// A fresh branch name: the prefix ("wip/" when empty) and 4 random hex digits.
std::string suggestBranchName(const std::string& prefix);

} // namespace vesk
