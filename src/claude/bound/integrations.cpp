/*
 * Registers the integration operations the page calls by name in a BoundTable, most forwarding
 * straight to the claude/integrations functions. UninstallVesk wraps uninstallVesk with hooks that
 * close App's vault and delete the stored credential items.
 */
#include "claude/bound/integrations.h"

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
    // The vault is dropped through App so it is closed before its folder is deleted.
    hooks.closeVault = [&app] { app.dropVault(); };
    hooks.deleteCredentialItems = [] {
        // Each item is deleted in turn and no result is checked.
        for (const char* item : kUninstalledItems) keychainDelete(item);
    };
    return uninstallVesk(hooks, "", folders);
}

void bindIntegrations(BoundTable& t) {
    t.add("GetIntegrations", [](App&) { return getIntegrations(); });
    t.add("InstallCLIIntegration", [](App&) { return installCLIIntegration(); });
    t.add("InstallClaudeIntegration", [](App&) { return installClaudeIntegration(); });
    t.add("InstallMoltbotIntegration", [](App&) { return installMoltbotIntegration(); });
    // Uses the header's default folders, cliBinFolders.
    t.add("UninstallVesk", [](App& app) { return UninstallVesk(app); });
    t.add("GetIntegrationDoc", [](App&, std::string kind) { return integrationDoc(kind); });
}

} // namespace vesk
