// The git state of one repository folder as the workspace shows it, read through a
// process-wide cache: fresh for 15 s, one read at a time per folder, dropped on change.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "store/gitflow.h"

namespace vesk {

struct RepoState {
    std::string path;  // the folder as the project records it
    std::string name;  // its last element
    bool isGit = false;
    std::string error; // why the state could not be read; "" otherwise
    std::vector<Worktree> worktrees; // null in JSON when none
    std::string base;                // left out when empty
    std::vector<Commit> baseCommits; // left out when empty
};
void to_json(Json& j, const RepoState& r);

struct repoStateEntry {
    SysTime at{};
    bool isGit = false;
    std::string err;
    std::vector<Worktree> worktrees;
    std::string base;
    std::vector<Commit> baseCommits;
};

// One repository from the cache, with a fresh copy of its worktrees and their Claude activity.
RepoState collectRepoState(const std::string& folder);
// The cache lookup; overlapping reads of one folder share one git read.
repoStateEntry repoStateOf(const std::string& folder);
// The uncached git read.
repoStateEntry readRepoState(const std::string& folder);
// Fills the cache for many folders, 8 at a time.
void warmRepoStates(const std::vector<std::string>& folders);
// Drops a folder's entry, or every entry for "".
void bustRepoState(const std::string& folder);

} // namespace vesk
