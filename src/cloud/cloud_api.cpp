/*
 * Makes App's shared cloudState on demand and registers the account, sign-in, TOTP, session,
 * agent-token, encryption, device and status operations through VESK_BOUND. cloudOf creates the
 * state once under a process-wide mutex, with a CloudHost that emits page events, spawns tasks and
 * lists the card ids of live terminal tabs. startCloud installs the rejected-session hook through
 * a weak pointer, the sign-in link route unless one is already set, and the device-capability
 * hook. It then finishes an interrupted sign-in on a task of its own.
 */
#include "cloud/cloud_api.h"

#include "base/version.h"
#include "cloud/account.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/projects_api.h"
#include "terminal/term.h"

namespace vesk {

namespace {

std::mutex& cloudMu() {
    static std::mutex mu;
    return mu;
}

// config is the pointer App holds when the state is made; a state made before the configuration
// opens keeps it null.
CloudHost hostOf(App& app) {
    CloudHost h;
    h.config = app.config.get();
    h.emit = [&app](std::string_view name, const Json* data) {
        if (data) app.emit(name, *data);
        else app.emit(name);
    };
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    // A terminal that has exited, has no card or has an empty card id is skipped; with no terminal
    // manager the list is empty.
    h.cardTabs = [&app] {
        std::vector<std::string> ids;
        if (!app.terms) return ids;
        for (const auto& s : app.terms->list())
            if (!s.Exited && s.Card && !s.Card->cardId.empty()) ids.push_back(s.Card->cardId);
        return ids;
    };
    h.appVersion = kAppVersion;
    return h;
}

} // namespace

// Creation is serialised by the lock; later callers get the same state for as long as App keeps
// its shared pointer.
cloudState& cloudOf(App& app) {
    std::lock_guard lock(cloudMu());
    if (!app.cloud) app.cloud = std::make_shared<cloudState>(hostOf(app));
    return *app.cloud;
}

void startCloud(App& app) {
    cloudState& st = cloudOf(app);
    std::weak_ptr<cloudState> weak = app.cloud;
    // A weak pointer keeps the process-wide hook from holding the state alive; once the state is
    // gone, a rejected token is ignored.
    setSessionRejectedHook([weak](const std::string& token) {
        if (auto s = weak.lock()) onCloudSessionRejected(*s, token);
    });
    // A route set before start-up (tests) is kept.
    if (!app.links.verifySignIn)
        app.links.verifySignIn = [&st](const std::string& token) { verifySignInLink(st, token); };
    // The hook looks the state up from the App it is given each time it is called.
    projectCloudHooks().refreshDeviceCaps = [](App& a) { refreshDeviceCaps(cloudOf(a)); };
    // Runs on a task of its own, so start-up does not wait on the network.
    app.spawn([&st] { finishInterruptedSignIn(st); });
}

// Every bound lambda calls cloudOf when invoked, so the state is made on demand even if startCloud
// has not run yet.
VESK_BOUND(CloudRequestLink, [](App& app, std::string email) { return CloudRequestLink(cloudOf(app), email); });
VESK_BOUND(CloudVerify, [](App& app, std::string token) { return CloudVerify(cloudOf(app), token); });
VESK_BOUND(CloudVerifyTOTP, [](App& app, std::string ticket, std::string code) {
    return CloudVerifyTOTP(cloudOf(app), ticket, code);
});
VESK_BOUND(CloudSignOut, [](App& app) { CloudSignOut(cloudOf(app)); });
VESK_BOUND(CloudEmail, [](App& app) { return CloudEmail(cloudOf(app)); });
VESK_BOUND(CloudAccountInfo, [](App& app) { return accountInfo(cloudOf(app), true); });
VESK_BOUND(CloudTOTPStatus, [](App& app) { return CloudTOTPStatus(cloudOf(app)); });
VESK_BOUND(CloudTOTPEnrol, [](App& app) { return CloudTOTPEnrol(cloudOf(app)); });
VESK_BOUND(CloudTOTPConfirm, [](App& app, std::string code) { return CloudTOTPConfirm(cloudOf(app), code); });
VESK_BOUND(CloudTOTPRecoveryCodes, [](App& app, std::string code) { return CloudTOTPRecoveryCodes(cloudOf(app), code); });
VESK_BOUND(CloudTOTPDisable, [](App& app, std::string code) { return CloudTOTPDisable(cloudOf(app), code); });
VESK_BOUND(CloudSessions, [](App& app) { return CloudSessions(cloudOf(app)); });
VESK_BOUND(CloudRevokeSession, [](App& app, std::string id) { return CloudRevokeSession(cloudOf(app), id); });
VESK_BOUND(ListAgentTokens, [](App& app, std::string project) { return ListAgentTokens(cloudOf(app), project); });
VESK_BOUND(CreateAgentToken, [](App& app, std::string project, std::string name, int64_t days) {
    return CreateAgentToken(cloudOf(app), project, name, days);
});
VESK_BOUND(RevokeAgentToken, [](App& app, std::string id) { return RevokeAgentToken(cloudOf(app), id); });
VESK_BOUND(CloudSetupEncryption, [](App& app, std::string pass) { return CloudSetupEncryption(cloudOf(app), pass); });
VESK_BOUND(CloudUnlock, [](App& app, std::string pass) { return CloudUnlock(cloudOf(app), pass); });
VESK_BOUND(ConfirmPinnedKey, [](App& app, std::string email, std::string fingerprint) {
    return ConfirmPinnedKey(cloudOf(app), email, fingerprint);
});
VESK_BOUND(SetDeviceName, [](App& app, std::string name) { return SetDeviceName(cloudOf(app), name); });
VESK_BOUND(GetCloudStatus, [](App& app) { return GetCloudStatus(cloudOf(app)); });

} // namespace vesk
