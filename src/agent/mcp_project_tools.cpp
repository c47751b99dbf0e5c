// The project and worktree tools: status, list_projects, create_project, add_repo,
// set_project_icon, create_worktree and remove_worktree.
#include "agent/mcp_server.h"
#include "store/progress.h"
#include "store/git.h"
#include "store/gitops.h"
#include "store/secrets.h"
#include "store/projects.h"


namespace vesk {

// Implements the project and worktree tool handlers on top of the shared config, vault and git
// store helpers. Handlers resolve a project, change it through config, re-read it with findProject
// so the answer shows what was stored, and shape it with projectRecord, which adds each
// repository's state and any progress bars read from the reporter folder. vaultHeaders gives only
// the names and descriptions of secrets and contexts. The worktree tools call bustRepoState for
// the repository after each successful change.
projectOut mcpServer::projectRecord(const Project& p) {
    projectOut out;
    out.id = p.id;
    out.name = p.name;
    out.description = p.description;
    out.hasIcon = !p.icon.empty();
    // A project without repos skips reading the progress folder and the repository state entirely.
    if (p.repos.empty()) return out;
    // Bars are read once per project and matched to each repo's worktrees by attachProgress.
    std::vector<Progress> bars = readProgress(reporterProgressDir());
    warmRepoStates(p.repos);
    for (const auto& repo : p.repos) {
        RepoState state = collectRepoState(repo);
        attachProgress(state.worktrees, bars);
        out.repos.push_back(std::move(state));
    }
    return out;
}

std::pair<std::vector<itemHeader>, std::vector<itemHeader>> mcpServer::vaultHeaders(const std::string& projectId) {
    std::pair<std::vector<itemHeader>, std::vector<itemHeader>> out;
    // Without a vault both lists come back empty rather than failing; a failing list call likewise
    // leaves only its own side empty.
    if (!vault) return out;
    if (auto secrets = listSecrets(*vault, projectId, false))
        for (const auto& s : *secrets) out.first.push_back({s.key, s.description});
    if (auto contexts = listContexts(*vault, projectId, false))
        for (const auto& c : *contexts) out.second.push_back({c.name, c.description});
    return out;
}

Result<statusOut> mcpServer::status(mcp::CallContext&, const statusIn& in) {
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    statusOut out;
    out.project = projectRecord(project);
    std::tie(out.secrets, out.context) = vaultHeaders(project.id);
    // globalId may be empty, and then the global lists stay unset.
    if (!globalId.empty()) std::tie(out.global_secrets, out.global_context) = vaultHeaders(globalId);
    return out;
}

Result<listProjectsOut> mcpServer::listProjects(mcp::CallContext&, const listProjectsIn&) {
    config->reloadIfChanged();
    listProjectsOut out;
    for (const auto& p : config->projects()) out.projects.push_back(projectRecord(p));
    return out;
}

Result<projectOut> mcpServer::createProject(mcp::CallContext&, const createProjectIn& in) {
    config->reloadIfChanged();
    Project p = TRY(config->createProject(in.name, in.description));
    // The branch prefix is set through updateProject after creation; a failed update is ignored
    // and the project is returned without the prefix.
    if (!in.branch_prefix.empty()) {
        auto set = config->updateProject(p.id, [&](Project& stored) -> Result<void> {
            stored.branchPrefix = in.branch_prefix;
            return {};
        });
        // p is refreshed only after a successful update, so the answer shows the stored prefix.
        if (set)
            if (auto again = config->findProject(p.id)) p = *again;
    }
    if (!in.repo.empty()) {
        // A failed repo add is reported while the project stays created, and the error text says
        // so.
        if (auto added = config->addRepo(p.id, cleanGitPath(in.repo)); !added)
            return fail(wrap(added.error(), "project created, but adding repo failed"));
        if (auto again = config->findProject(p.id)) p = *again;
    }
    return projectRecord(p);
}

Result<projectOut> mcpServer::addRepo(mcp::CallContext&, const addRepoIn& in) {
    Project p = TRY(resolveProject(in.project, in.directory));
    TRY(config->addRepo(p.id, cleanGitPath(in.path)));
    if (auto again = config->findProject(p.id)) p = *again;
    return projectRecord(p);
}

Result<okOut> mcpServer::setProjectIcon(mcp::CallContext&, const setIconIn& in) {
    Project p = TRY(resolveProject(in.project, in.directory));
    TRY(config->setIcon(p.id, in.path));
    // An empty path clears the icon, and the message wording follows that choice.
    return okOut{(in.path.empty() ? "cleared icon for " : "set icon for ") + p.name};
}

Result<worktreeOut> mcpServer::createWorktree(mcp::CallContext&, const createWorktreeIn& in) {
    // Without a repoPath the repository comes from the server's working directory; without a path,
    // defaultWorktreePath derives one from the repo and branch.
    std::string repo = in.repoPath.empty() ? TRY(repoFromDirectory(workingDir())) : in.repoPath;
    std::string path = in.path.empty() ? defaultWorktreePath(repo, in.branch) : in.path;
    TRY(vesk::createWorktree(repo, path, in.branch, in.newBranch, in.baseRef, in.copyEnv));
    // Reached only on success, since a failed create returns through TRY first.
    bustRepoState(repo);
    return worktreeOut{repo, path, in.branch};
}

Result<okOut> mcpServer::removeWorktree(mcp::CallContext&, const removeWorktreeIn& in) {
    // For removal the repository is found from the worktree path itself, not from the working
    // directory.
    std::string repo = in.repoPath.empty() ? TRY(repoFromDirectory(in.worktreePath)) : in.repoPath;
    TRY(vesk::removeWorktree(repo, in.worktreePath, in.force));
    bustRepoState(repo);
    return okOut{"removed worktree " + in.worktreePath};
}

} // namespace vesk
