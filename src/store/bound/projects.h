// The projects operations the page calls on App: create, rename and describe, delete, the icon,
// repository folders and a folder's repository root, with what the desktop process does around
// them (dialogs, purging a deleted project's vault rows, the cloud steps, a fresh snapshot).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "store/config.h"

namespace vesk {

class App;

// Cloud steps around project changes, set by the cloud subsystem; empty slots do nothing.
// Each runs on a background task of App and its failures stay there.
struct ProjectCloudHooks {
    // Republishes this device's capabilities (they include its projects).
    std::function<void(App&)> refreshDeviceCaps;
    // Pushes a synced project's name, description and icon to the cloud.
    std::function<void(App&, const Project&)> pushCloudMetadata;
};
ProjectCloudHooks& projectCloudHooks();

// Clears the whole repository-state cache and wakes the watcher, so the next snapshot shows
// the change.
void refreshWorkspace(App& app);
// The same for one repository's cached state.
void refreshRepoState(App& app, const std::string& repo);

// The configuration store of App (null until start-up made it).
Result<configStore*> needConfig(App& app);

Result<Project> CreateProject(App& app, const std::string& name, const std::string& description);
Result<void> UpdateProject(App& app, const std::string& id, const std::string& name, const std::string& description);
Result<void> DeleteProject(App& app, const std::string& id);
Result<void> ChooseProjectIcon(App& app, const std::string& id);
Result<void> ClearProjectIcon(App& app, const std::string& id);
Result<std::string> AddRepoToProject(App& app, const std::string& id);
Result<void> RemoveRepoFromProject(App& app, const std::string& id, const std::string& folder);
Result<std::string> RepoRoot(App& app, const std::string& dir);

// Starts the cloud metadata push for a project that syncs; nothing otherwise.
void pushMetadataIfSynced(App& app, const std::string& id);

} // namespace vesk
