/*
 * Carries out the project operations the page calls, on top of the configuration store. Each call
 * gets the store through needConfig, changes the configuration, then refreshes the workspace.
 * Calls that change which projects or repositories exist also start refreshDeviceCaps. Calls that
 * change a synced project's name, description or icon start pushMetadataIfSynced. Cloud work goes
 * through the one static ProjectCloudHooks, runs on tasks spawned by App, and is skipped while a
 * slot is empty. DeleteProject also purges the project's vault rows after the configuration
 * change.
 */
#include "store/bound/projects.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/snapshot.h"
#include "store/git.h"
#include "store/icon.h"
#include "store/projects.h"
#include "store/vault.h"

namespace vesk {

namespace {

// One shared error value returned by needConfig while App has no configuration store.
const Error errProjectsNotLoaded = Error::make("the projects configuration is not loaded yet");

// Starts a cloud step on its own task when the cloud subsystem set it.
void refreshDeviceCaps(App& app) {
    // The hook is copied into the task, so replacing the slot later does not affect a task already
    // started. App is captured by reference and must outlive the task.
    if (auto fn = projectCloudHooks().refreshDeviceCaps) app.spawn([&app, fn] { fn(app); });
}

// The native dialog of the main window; none without a window (nothing chosen).
std::string chooseOne(App& app, const FileDialog& d) {
    if (!app.shell()) return "";
    auto picked = app.shell()->fileDialog(d);
    return picked.empty() ? "" : picked.front();
}

} // namespace

ProjectCloudHooks& projectCloudHooks() {
    // A function-local static, built on first use; all callers share this one instance.
    static ProjectCloudHooks hooks;
    return hooks;
}

void refreshWorkspace(App& app) {
    // An empty repository name clears the whole repository-state cache, as opposed to
    // refreshRepoState's single repository.
    bustRepoState("");
    if (app.wakeWatcher) app.wakeWatcher();
}

void refreshRepoState(App& app, const std::string& repo) {
    bustRepoState(repo);
    if (app.wakeWatcher) app.wakeWatcher();
}

Result<configStore*> needConfig(App& app) {
    if (!app.config) return fail(errProjectsNotLoaded);
    return app.config.get();
}

void pushMetadataIfSynced(App& app, const std::string& id) {
    auto push = projectCloudHooks().pushCloudMetadata;
    if (!push || !app.config) return;
    auto p = app.config->findProject(id);
    if (!p || !p->cloudSync) return;
    // The project is copied into the task, so the push sees it as it was now even if the
    // configuration changes before the task runs.
    app.spawn([&app, push, project = *p] { push(app, project); });
}

Result<Project> CreateProject(App& app, const std::string& name, const std::string& description) {
    auto* cfg = TRY(needConfig(app));
    auto made = TRY(cfg->createProject(name, description));
    refreshWorkspace(app);
    refreshDeviceCaps(app);
    return made;
}

Result<void> UpdateProject(App& app, const std::string& id, const std::string& name, const std::string& description) {
    auto* cfg = TRY(needConfig(app));
    TRY(cfg->updateProject(id, [&](Project& p) -> Result<void> {
        // An empty name keeps the old one, but the description is always overwritten, so an empty
        // description clears it.
        if (!name.empty()) p.name = name;
        p.description = description;
        return {};
    }));
    pushMetadataIfSynced(app, id);
    refreshWorkspace(app);
    return {};
}

Result<void> DeleteProject(App& app, const std::string& id) {
    auto* cfg = TRY(needConfig(app));
    auto p = cfg->findProject(id);
    if (!p) return fail(errProjectNotFound);
    if (p->global) return fail("the Global project can't be removed");
    // Kept out of the cloud adoption, so the project does not come back to this device.
    if (!p->cloudProjectId.empty()) TRY(cfg->setCloudExcluded(p->cloudProjectId, true));
    // The configuration goes first: a project whose removal fails keeps its vault rows.
    TRY(cfg->deleteProject(id));
    // purged starts out as success, so a closed vault counts as having nothing to clear.
    Result<void> purged;
    if (auto vault = app.needVault()) {
        purged = (*vault)->purgeProject(id);
        app.emit("db:changed");
    }
    refreshWorkspace(app);
    refreshDeviceCaps(app);
    // The refresh and the capability update above ran even if the purge failed, because the
    // configuration had already changed. The error tells the page the removal was only partial.
    if (!purged) {
        logLine("projects", "purge " + id + ": " + purged.error().message());
        return fail(wrap(purged.error(), "the project was removed, but clearing its vault data failed"));
    }
    return {};
}

Result<void> ChooseProjectIcon(App& app, const std::string& id) {
    auto* cfg = TRY(needConfig(app));
    FileDialog d;
    d.kind = FileDialog::Kind::openFile;
    d.title = "Choose a project logo";
    d.filters = {FileFilter{"Images", splitString(kIconPickerPattern, ';')}};
    std::string file = chooseOne(app, d);
    // A cancelled dialog, or no window, returns success and changes nothing.
    if (file.empty()) return {};
    TRY(cfg->setIcon(id, file));
    pushMetadataIfSynced(app, id);
    refreshWorkspace(app);
    return {};
}

Result<void> ClearProjectIcon(App& app, const std::string& id) {
    auto* cfg = TRY(needConfig(app));
    TRY(cfg->setIcon(id, ""));
    pushMetadataIfSynced(app, id);
    refreshWorkspace(app);
    return {};
}

Result<std::string> AddRepoToProject(App& app, const std::string& id) {
    auto* cfg = TRY(needConfig(app));
    FileDialog d;
    d.kind = FileDialog::Kind::openFolder;
    d.title = "Choose a folder";
    std::string folder = chooseOne(app, d);
    // Cancelling returns an empty string rather than an error, so the page can tell it apart from
    // a failure.
    if (folder.empty()) return std::string();
    folder = absolutePath(folder);
    // The page adds repositories: a folder git does not see as a work tree would only show
    // "Not a git repository" on its card. A repository's .git folder points at its parent.
    if (cfg->findProject(id) && isDir(folder) && !isGitRepo(folder)) {
        std::string name = baseName(folder), parent = dirName(folder);
        if (name == ".git" && isGitRepo(parent))
            return fail(folder + " is the inside of a git repository. Choose the repository's own folder, " + parent +
                        ", instead.");
        return fail(folder + " is not a git repository. Choose a repository's folder, or run git init in this one first.");
    }
    TRY(cfg->addRepo(id, folder));
    refreshWorkspace(app);
    refreshDeviceCaps(app);
    return folder;
}

Result<void> RemoveRepoFromProject(App& app, const std::string& id, const std::string& folder) {
    auto* cfg = TRY(needConfig(app));
    TRY(cfg->removeRepo(id, folder));
    refreshWorkspace(app);
    refreshDeviceCaps(app);
    return {};
}

// Ignores App and passes the store's repository lookup straight through.
Result<std::string> RepoRoot(App&, const std::string& dir) { return repoFromDirectory(dir); }

void bindProjects(BoundTable& t) {
    t.add("CreateProject", [](App& app, std::string name, std::string description) { return CreateProject(app, name, description); });
    t.add("UpdateProject", [](App& app, std::string id, std::string name, std::string description) { return UpdateProject(app, id, name, description); });
    t.add("DeleteProject", [](App& app, std::string id) { return DeleteProject(app, id); });
    t.add("ChooseProjectIcon", [](App& app, std::string id) { return ChooseProjectIcon(app, id); });
    t.add("ClearProjectIcon", [](App& app, std::string id) { return ClearProjectIcon(app, id); });
    t.add("AddRepoToProject", [](App& app, std::string id) { return AddRepoToProject(app, id); });
    t.add("RemoveRepoFromProject", [](App& app, std::string id, std::string folder) { return RemoveRepoFromProject(app, id, folder); });
    t.add("RepoRoot", [](App& app, std::string dir) { return RepoRoot(app, dir); });
}

} // namespace vesk
