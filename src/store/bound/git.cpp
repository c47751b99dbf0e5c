/*
 * Carries out the git operations the page calls on App. Each call that changes something runs the
 * store's git step and then refreshWorkspace, so the cached repository state is cleared and the
 * watcher is woken for the next snapshot. bindGit registers every call under its page name. The
 * read-only ones (GitInfo, ListBranches, DefaultBranch, DefaultWorktreePath) go straight to the
 * store without touching App. RecordCommand and SearchCommandHistory use the vault when it is
 * open; otherwise they do nothing or return null.
 */
#include "store/bound/git.h"

#include "base/json_record.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/projects.h"
#include "store/bound/projects.h"
#include "store/vault.h"

namespace vesk {

std::string SuggestBranch(App& app, const std::string& folder) {
    std::string prefix;
    // Without a configuration the prefix stays empty. reloadIfChanged runs first so a prefix just
    // edited on disk is seen. suggestBranchName chooses the fallback for an empty prefix.
    if (app.config) {
        app.config->reloadIfChanged();
        if (auto p = app.config->projectForDirectory(folder)) prefix = p->branchPrefix;
    }
    return suggestBranchName(prefix);
}

Result<void> SetBranchPrefix(App& app, const std::string& id, const std::string& prefix) {
    auto* cfg = TRY(needConfig(app));
    TRY(cfg->updateProject(id, [&](Project& p) -> Result<void> {
        // The prefix is stored trimmed, so an all-space prefix becomes empty.
        p.branchPrefix = std::string(trimSpace(prefix));
        return {};
    }));
    // The refresh runs only after the update succeeded, since TRY returns the error first. The
    // same holds for the worktree and fetch calls below.
    refreshWorkspace(app);
    return {};
}

Result<void> CreateWorktree(App& app, const CreateWorktreeRequest& r) {
    TRY(createWorktree(r.repoPath, r.path, r.branch, r.newBranch, r.baseRef, r.copyEnv));
    refreshWorkspace(app);
    return {};
}

Result<void> RemoveWorktree(App& app, const std::string& repo, const std::string& folder, bool force) {
    TRY(removeWorktree(repo, folder, force));
    refreshWorkspace(app);
    return {};
}

Result<void> PruneWorktrees(App& app, const std::string& repo) {
    TRY(pruneWorktrees(repo));
    refreshWorkspace(app);
    return {};
}

Result<void> FetchRepo(App& app, const std::string& repo) {
    TRY(fetchRepo(repo));
    refreshWorkspace(app);
    return {};
}

void RecordCommand(App& app, const std::string& command, const std::string& folder, int64_t exitCode,
                   int64_t durationMs) {
    // A closed vault skips recording silently, and the repository refresh below still runs.
    if (auto vault = app.needVault()) recordCommand(**vault, command, folder, exitCode, durationMs);
    // Only this one repository's cached state is cleared, not the whole cache. That happens only
    // when a watcher exists and the folder lies inside a repository.
    if (!app.wakeWatcher || folder.empty()) return;
    // A commit or a checkout in a tab shows at once.
    if (auto repo = repoFromDirectory(folder)) refreshRepoState(app, *repo);
}

Json SearchCommandHistory(App& app, const std::string& query, int limit) {
    auto vault = app.needVault();
    // Returning null rather than an empty list lets the page tell a closed vault from a search
    // with no hits.
    if (!vault) return nullptr;
    return searchCommands(**vault, query, limit);
}

void bindGit(BoundTable& t) {
    t.add("GitInfo", [](App&, std::string folder) { return gitInfo(folder); });
    t.add("ListBranches", [](App&, std::string repo) { return listBranches(repo); });
    t.add("DefaultBranch", [](App&, std::string repo) { return repoDefaultBranch(repo); });
    t.add("DefaultWorktreePath", [](App&, std::string repo, std::string branch) { return defaultWorktreePath(repo, branch); });
    t.add("SuggestBranch", [](App& app, std::string folder) { return SuggestBranch(app, folder); });
    t.add("SetBranchPrefix", [](App& app, std::string id, std::string prefix) { return SetBranchPrefix(app, id, prefix); });
    t.add("CreateWorktree", [](App& app, CreateWorktreeRequest req) { return CreateWorktree(app, req); });
    t.add("RemoveWorktree", [](App& app, std::string repo, std::string folder, bool force) { return RemoveWorktree(app, repo, folder, force); });
    t.add("PruneWorktrees", [](App& app, std::string repo) { return PruneWorktrees(app, repo); });
    t.add("FetchRepo", [](App& app, std::string repo) { return FetchRepo(app, repo); });
    t.add("RecordCommand", [](App& app, std::string command, std::string folder, int64_t exitCode, int64_t durationMs) { RecordCommand(app, command, folder, exitCode, durationMs); });
    t.add("SearchCommandHistory", [](App& app, std::string query, int limit) { return SearchCommandHistory(app, query, limit); });
}

} // namespace vesk
