/*
 * Wires the cloud account into the desktop process. cloudOf builds App's shared cloudState on
 * first call under a process-wide mutex, with a CloudHost whose callbacks reach back into App for
 * events, tasks, terminal tabs, the vault, project deletion and the main window. hostOf reads
 * app.config's pointer once, when the state is made, so a state made before the configuration
 * opens keeps a null config. startCloud installs the rejected-session hook, the sign-in route and
 * two project hooks, then starts the sync loop, the sign-in finisher, the event stream and the
 * mirror host. bindCloud registers the page's cloud operations by name, each resolving the state
 * through cloudOf when called.
 */
#include "cloud/bound/cloud.h"
#include "cloud/bound/mirror.h"

#include "base/log.h"
#include "base/version.h"
#include "cloud/account.h"
#include "cloud/adopt.h"
#include "cloud/sync.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/bound/projects.h"
#include "terminal/term.h"

namespace vesk {

namespace {

// A single mutex for the whole process guards the check-and-create in cloudOf, so two first
// callers never each build a state.
std::mutex& cloudMu() {
    static std::mutex mu;
    return mu;
}

// Every callback captures App by reference, so the host must not outlive App; config is copied
// here once and is not refreshed later.
CloudHost hostOf(App& app) {
    CloudHost h;
    h.config = app.config.get();
    h.emit = [&app](std::string_view name, const Json* data) {
        if (data) app.emit(name, *data);
        else app.emit(name);
    };
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    // Lists the card ids of live terminal tabs: a tab that has exited, has no card or has an empty
    // card id is left out, and with no terminal manager the list is empty.
    h.cardTabs = [&app] {
        std::vector<std::string> ids;
        if (!app.terms) return ids;
        for (const auto& s : app.terms->listWithoutBusy())
            if (!s.Exited && s.Card && !s.Card->cardId.empty()) ids.push_back(s.Card->cardId);
        return ids;
    };
    h.appVersion = kAppVersion;
    h.vault = [&app] { return app.needVault(); };
    h.wake = [&app] { refreshWorkspace(app); };
    h.deleteProject = [&app](const std::string& id) { return DeleteProject(app, id); };
    h.pushMetadata = [&app](const std::string& id) { pushMetadataIfSynced(app, id); };
    h.focusMain = [&app] { app.focusMainWindow(); };
    return h;
}

} // namespace

// The lock covers only creation, not later use of the state; the returned reference stays valid
// while App holds its shared pointer.
cloudState& cloudOf(App& app) {
    std::lock_guard lock(cloudMu());
    if (!app.cloud) app.cloud = std::make_shared<cloudState>(hostOf(app));
    return *app.cloud;
}

void startCloud(App& app) {
    cloudState& st = cloudOf(app);
    // The hook holds a weak pointer, so the process-wide hook neither keeps the state alive nor
    // touches it after App drops it; once the state is gone, a rejected token is ignored.
    std::weak_ptr<cloudState> weak = app.cloud;
    setSessionRejectedHook([weak](const std::string& token) {
        if (auto s = weak.lock()) onCloudSessionRejected(*s, token);
    });
    // A route set before start-up (tests) is kept.
    if (!app.links.verifySignIn)
        app.links.verifySignIn = [&st](const std::string& token) { verifySignInLink(st, token); };
    // These hooks look the state up through cloudOf on each call rather than capturing st, so they
    // act on whichever App they are given.
    projectCloudHooks().refreshDeviceCaps = [](App& a) { refreshDeviceCaps(cloudOf(a)); };
    // A failed metadata push is only logged; the caller gets no error back.
    projectCloudHooks().pushCloudMetadata = [](App& a, const Project& p) {
        if (auto r = pushCloudMetadata(syncClient(), *a.config, p); !r)
            logf("cloud", "pushing the metadata of %s: %s", p.name.c_str(), r.error().message().c_str());
    };
    // The interval is read once and the loop keeps it until App's stop token is requested.
    auto interval = syncLoopInterval();
    app.spawnLoop([&st, interval](std::stop_token stop) { syncLoop(st, stop, interval); });
    // Finishing an interrupted sign-in runs on a task of its own, so startCloud does not wait on
    // the network.
    app.spawn([&st] { finishInterruptedSignIn(st); });
    // The event stream and mirror host start last, once the state and its hooks are in place; both
    // reach the same state through cloudOf.
    startCloudEvents(app);
    startMirrorHost(app);
}

// Each entry pairs a name the page calls with a lambda taking App and the call's arguments;
// cloudOf runs on every call, so the state is made on demand even before startCloud.
void bindCloud(BoundTable& t) {
    t.add("CloudRequestLink", [](App& app, std::string email) { return CloudRequestLink(cloudOf(app), email); });
    t.add("CloudVerify", [](App& app, std::string token) { return CloudVerify(cloudOf(app), token); });
    t.add("CloudVerifyTOTP", [](App& app, std::string ticket, std::string code) {
        return CloudVerifyTOTP(cloudOf(app), ticket, code);
    });
    t.add("CloudSignOut", [](App& app) { CloudSignOut(cloudOf(app)); });
    t.add("CloudEmail", [](App& app) { return CloudEmail(cloudOf(app)); });
    t.add("CloudAccountInfo", [](App& app) { return accountInfo(cloudOf(app), true); });
    t.add("CloudTOTPStatus", [](App& app) { return CloudTOTPStatus(cloudOf(app)); });
    t.add("CloudTOTPEnrol", [](App& app) { return CloudTOTPEnrol(cloudOf(app)); });
    t.add("CloudTOTPConfirm", [](App& app, std::string code) { return CloudTOTPConfirm(cloudOf(app), code); });
    t.add("CloudTOTPRecoveryCodes", [](App& app, std::string code) { return CloudTOTPRecoveryCodes(cloudOf(app), code); });
    t.add("CloudTOTPDisable", [](App& app, std::string code) { return CloudTOTPDisable(cloudOf(app), code); });
    t.add("CloudSessions", [](App& app) { return CloudSessions(cloudOf(app)); });
    t.add("CloudRevokeSession", [](App& app, std::string id) { return CloudRevokeSession(cloudOf(app), id); });
    t.add("ListAgentTokens", [](App& app, std::string project) { return ListAgentTokens(cloudOf(app), project); });
    t.add("CreateAgentToken", [](App& app, std::string project, std::string name, int64_t days) {
        return CreateAgentToken(cloudOf(app), project, name, days);
    });
    t.add("RevokeAgentToken", [](App& app, std::string id) { return RevokeAgentToken(cloudOf(app), id); });
    t.add("CloudSetupEncryption", [](App& app, std::string pass) { return CloudSetupEncryption(cloudOf(app), pass); });
    t.add("CloudUnlock", [](App& app, std::string pass) { return CloudUnlock(cloudOf(app), pass); });
    t.add("ConfirmPinnedKey", [](App& app, std::string email, std::string fingerprint) {
        return ConfirmPinnedKey(cloudOf(app), email, fingerprint);
    });
    t.add("SetDeviceName", [](App& app, std::string name) { return SetDeviceName(cloudOf(app), name); });
    t.add("GetCloudStatus", [](App& app) { return GetCloudStatus(cloudOf(app)); });
    t.add("SetProjectCloudSync", [](App& app, std::string project, bool on) {
        return SetProjectCloudSync(cloudOf(app), project, on);
    });
    t.add("CloudSyncNow", [](App& app) { return CloudSyncNow(cloudOf(app)); });
    t.add("CloudStorageInfo", [](App& app) { return cloudStorageInfo(cloudOf(app)); });
    t.add("CloudSetOnThisComputer", [](App& app, std::string id, bool on) {
        return CloudSetOnThisComputer(cloudOf(app), id, on);
    });
    t.add("CloudDeleteProject", [](App& app, std::string id) { return CloudDeleteProject(cloudOf(app), id); });
    t.add("CloudLocalLoss", [](App& app, std::string id) { return cloudLocalLoss(cloudOf(app), id); });
    t.add("CloudSharedProject", [](App& app, std::string id) { return cloudSharedProject(cloudOf(app), id); });
}

} // namespace vesk
