// The hosting page's bound operations.
#include <unistd.h>

#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbstore.h"
#include "hosting/hostingapp.h"
#include "hosting/hostingbuckets.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingpage.h"
#include "hosting/hostingtools.h"
#include "hosting/hostingvars.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/projects.h"

namespace vesk {

namespace {

std::mutex& logsMu() {
    static std::mutex mu;
    return mu;
}

HostingLogStreams& logsOf(App& app) {
    std::lock_guard lock(logsMu());
    if (!app.hostingLogs)
        app.hostingLogs = std::make_shared<HostingLogStreams>(
            [&app](std::string_view name, const Json& data) { app.emit(name, data); });
    return *app.hostingLogs;
}

Vault* vaultOf(App& app) {
    auto v = app.needVault();
    return v ? *v : nullptr;
}

HostingToolHost pageHost(App& app) {
    HostingToolHost h;
    h.config = app.config.get();
    h.vault = vaultOf(app);
    h.resolveProject = [&app](const std::string& project, const std::string& directory) {
        return resolvePageProject(*app.config, project, directory);
    };
    h.projectAndGlobal = [&app](const std::string& project, const std::string& directory)
        -> Result<std::pair<Project, std::string>> {
        Project p = TRY(resolvePageProject(*app.config, project, directory));
        auto g = app.config->globalProject();
        return std::pair<Project, std::string>{p, g && g->id != p.id ? g->id : std::string()};
    };
    return h;
}

} // namespace

void bindHosting(BoundTable& t) {
    t.add("HostingAvailable", [](App&) { return HostingAvailable(); });
    t.add("HostingRequest", [](App&, std::string method, std::string path, std::string body) {
        return HostingRequest(method, path, body);
    });
    t.add("HostingLogsStart", [](App& app, std::string appName, std::string environment, int64_t tail) {
        return logsOf(app).start(appName, environment, tail);
    });
    t.add("HostingLogsStop", [](App& app, std::string id) { logsOf(app).stop(id); });
    t.add("HostingVars", [](App& app, std::string appName, std::string environment) {
        return HostingVars(vaultOf(app), appName, environment);
    });
    t.add("HostingVarsApply", [](App& app, std::string project, std::string appName, std::string environment,
                                 std::vector<HostingVarChange> changes, std::vector<std::string> remove) {
        return HostingVarsApply(*app.config, vaultOf(app), project, appName, environment, changes, remove);
    });
    t.add("HostingLinksTo", [](App& app, std::string project, std::string key) {
        return HostingLinksTo(*app.config, vaultOf(app), project, key);
    });
    t.add("HostingVarUnlink", [](App& app, std::string appName, std::string environment, std::string name) {
        return HostingVarUnlink(*app.config, vaultOf(app), appName, environment, name);
    });
    t.add("HostingChooseFolder", [](App& app) -> Result<std::string> {
        if (!app.shell()) return std::string();
        FileDialog d;
        d.kind = FileDialog::Kind::openFolder;
        d.title = "Choose the folder to deploy";
        d.createFolders = true;
        auto picked = app.shell()->fileDialog(d);
        return picked.empty() ? std::string() : picked.front();
    });
    t.add("HostingDeployFolder", [](App& app, std::string appName, std::string environment,
                                    std::string folder) -> Result<std::string> {
        HostingToolHost h = pageHost(app);
        hostingDeployOut out = TRY(hostingDeploy(h, hostingDeployIn{appName, environment, folder}));
        return dumpJson(rec::encode(out));
    });
    t.add("HostingCreateDatabase", [](App& app, std::string project, std::string appName, std::string environment,
                                      std::string engine, std::string size, int64_t storageGb, int64_t instances,
                                      std::string mode) -> Result<std::string> {
        HostingToolHost h = pageHost(app);
        hostingDatabaseCreateIn in;
        in.name = appName;
        in.environment = environment;
        in.engine = engine;
        in.size = size;
        in.storage_gb = storageGb;
        in.instances = instances;
        in.mode = mode;
        in.project = project;
        hostingDatabaseOut out = TRY(hostingDatabaseCreate(h, in));
        return dumpJson(rec::encode(out));
    });
    t.add("HostingCreateBucket", [](App& app, std::string project, std::string appName, std::string environment,
                                    std::string bucket, std::string prefix) -> Result<std::string> {
        HostingToolHost h = pageHost(app);
        hostingBucketCreateIn in;
        in.name = appName;
        in.environment = environment;
        in.bucket = bucket;
        in.prefix = prefix;
        in.project = project;
        hostingBucketOut out = TRY(hostingBucketCreate(h.vault, hostingBucketDeps(h), in));
        return dumpJson(rec::encode(out));
    });
    t.add("HostingProjectOf", [](App& app, std::string appName) {
        return HostingProjectOf(*app.config, vaultOf(app), appName);
    });
    t.add("HostingProjectForFolder", [](App& app, std::string folder) {
        app.config->reloadIfChanged();
        auto p = app.config->projectForDirectory(absolutePath(folder));
        return p ? p->id : std::string();
    });
}

} // namespace vesk
