// The git operations the page calls on App: a folder's git summary, branches, the default
// branch and worktree folder, branch names and the project's prefix, worktree changes, and the
// command history of terminal tabs. Changes refresh the workspace snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/gitflow.h"
#include "store/gitops.h"
#include "store/secrets.h"

namespace vesk {

class App;

// The project's branch prefix when the folder belongs to one that has it, else "wip/", and 4
// random hex digits.
std::string SuggestBranch(App& app, const std::string& folder);
Result<void> SetBranchPrefix(App& app, const std::string& id, const std::string& prefix);
Result<void> CreateWorktree(App& app, const CreateWorktreeRequest& req);
Result<void> RemoveWorktree(App& app, const std::string& repo, const std::string& folder, bool force);
Result<void> PruneWorktrees(App& app, const std::string& repo);
Result<void> FetchRepo(App& app, const std::string& repo);
// Stores a command run in a tab (when the vault is open) and refreshes its repository's state.
void RecordCommand(App& app, const std::string& command, const std::string& folder, int64_t exitCode,
                   int64_t durationMs);
// Null without a vault.
Json SearchCommandHistory(App& app, const std::string& query, int limit);

} // namespace vesk
