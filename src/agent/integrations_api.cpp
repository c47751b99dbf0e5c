/*
 * Exposes the integration functions to the app through VESK_BOUND and wraps uninstall for the
 * running app. The wrapper hands uninstallVesk two hooks: one drops the app's open vault, the
 * other deletes the vault key and the cloud items from the keychain, on top of its work on the
 * given folders.
 */
#include "agent/integrations_api.h"

#include "shell/app.h"
#include "shell/bound.h"
#include "store/keyring.h"

namespace vesk {

namespace {

// The credential items an uninstall removes: the vault key and the cloud keys.
constexpr const char* kUninstalledItems[] = {kVaultKeyItem,        "cloud-session",         "cloud-master-key",
                                             "cloud-private-key", "cloud-master-key-kept", "cloud-private-key-kept"};

} // namespace

std::string UninstallVesk(App& app, const std::vector<std::string>& folders) {
    UninstallHooks hooks;
    hooks.closeVault = [&app] { app.dropVault(); };
    // Deletes the items one after another; keychainDelete's result is not checked, so the loop
    // goes on to the next item whatever each call returns.
    hooks.deleteCredentialItems = [] {
        for (const char* item : kUninstalledItems) keychainDelete(item);
    };
    return uninstallVesk(hooks, "", folders);
}

VESK_BOUND(GetIntegrations, [](App&) { return getIntegrations(); });
VESK_BOUND(InstallCLIIntegration, [](App&) { return installCLIIntegration(); });
VESK_BOUND(InstallClaudeIntegration, [](App&) { return installClaudeIntegration(); });
VESK_BOUND(InstallMoltbotIntegration, [](App&) { return installMoltbotIntegration(); });
VESK_BOUND(UninstallVesk, [](App& app) { return UninstallVesk(app); });
VESK_BOUND(GetIntegrationDoc, [](App&, std::string kind) { return integrationDoc(kind); });

} // namespace vesk
