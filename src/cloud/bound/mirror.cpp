/*
 * Joins the cloud event stream and the terminal mirror to App. startCloudEvents fills the event
 * hooks on the shared cloudState, wires event-driven sync, forwards board, catch-up and
 * device-command events to host callbacks and runs the stream loop for App's life. startMirrorHost
 * builds a mirrorHost over the terminal manager, stores it in app.mirror, where wakeMirror and the
 * page's operations find it, and runs its loop. bindMirror registers pairing approval, the mirror
 * switch and viewer disconnects.
 */
#include "cloud/bound/mirror.h"

#include "cloud/account.h"
#include "cloud/bound/cloud.h"
#include "cloud/client.h"
#include "cloud/mirrorhost.h"
#include "cloud/pairing.h"
#include "cloud/sync.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"

namespace vesk {

void startCloudEvents(App& app) {
    cloudState& st = cloudOf(app);
    cloudEventHooks& h = st.events.hooks;
    // Events are handled only while a session token, the master key and an open vault are all
    // present.
    h.ready = [&app] {
        return !storedSessionToken().empty() && masterKey().has_value() && app.needVault().has_value();
    };
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    h.pairingRequest = [&st](const std::string& id) { handlePairingRequest(st, id); };
    h.handoffInvites = [&st] { handoffPendingInvites(st); };
    h.vaultChanged = [&app] {
        if (app.wakeWatcher) app.wakeWatcher();
        app.emit("vault:changed");
    };
    wireEventSync(st, h);
    // These forwarders read st.host at each event, so a host callback set after start-up still
    // receives events, and an unset one drops them.
    h.boardUpdated = [&st](const std::string& cloudID, int64_t version) {
        if (st.host.boardUpdated) st.host.boardUpdated(cloudID, version);
    };
    h.catchUp = [&st] {
        if (st.host.catchUp) st.host.catchUp();
    };
    h.deviceCommand = [&st] {
        if (st.host.deviceCommand) st.host.deviceCommand();
    };
    app.spawnLoop([&st](std::stop_token stop) { sseLoop(st, st.events, stop); });
}

void startMirrorHost(App& app) {
    // Without a terminal manager no host is made and app.mirror is left untouched, so the bound
    // operations below find nothing to act on.
    if (!app.terms) return;
    cloudState& st = cloudOf(app);
    auto host = std::make_shared<mirrorHost>(mirrorTerminalOf(app.terms));
    // The mirror counts as enabled while the settings are not open yet.
    host->enabled = [&app] { return app.config ? app.config->mirrorEnabled() : true; };
    host->ready = [&app] {
        return !storedSessionToken().empty() && masterKey().has_value() && app.needVault().has_value();
    };
    host->dial = [&st](std::stop_token stop) { return dialMirrorRelay(st, stop); };
    host->masterKey = [] { return masterKey(); };
    // Maps a terminal's folder to its project's cloud id; the result is empty when the settings
    // are closed or no project owns the folder.
    host->projectFor = [&app](const std::string& folder) {
        if (!app.config) return std::string();
        auto p = app.config->projectForDirectory(folder);
        return p ? p->cloudProjectId : std::string();
    };
    host->deviceID = [&app] { return app.config ? app.config->cloudDeviceID() : std::string(); };
    // Stored before the loop starts, so the page's operations can reach the host while it runs.
    app.mirror.store(host);
    app.spawnLoop([host](std::stop_token stop) { host->loop(stop); });
}

void wakeMirror(App& app) {
    if (auto m = app.mirror.load()) m->wake();
}

void bindMirror(BoundTable& t) {
    t.add("ApprovePairing", [](App& app, std::string code) { return ApprovePairing(cloudOf(app), code); });
    t.add("GetMirrorEnabled", [](App& app) { return app.config ? app.config->mirrorEnabled() : true; });
    // The setting is saved first; turning it off also stops the host, while turning it on only
    // saves the value that the host's enabled callback reads.
    t.add("SetMirrorEnabled", [](App& app, bool on) -> Result<void> {
        if (!app.config) return fail("the settings are not open yet");
        TRY(app.config->setMirrorEnabled(on));
        if (!on)
            if (auto m = app.mirror.load()) m->Stop();
        return {};
    });
    t.add("MirrorDisconnect", [](App& app, std::string tab, std::string viewer) {
        if (auto m = app.mirror.load()) m->Disconnect(tab, viewer);
    });
}

} // namespace vesk
