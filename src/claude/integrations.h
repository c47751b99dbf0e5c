// Installing Vesk into the agents that use it: the `vesk` command-line link in a bin folder,
// the MCP registration and instruction block of Claude Code, and the instruction block of agent
// workspaces (~/.moltbot or ~/.openclaw). Also where the running executable and Claude Code are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

// The running executable ($APPIMAGE when run from an AppImage), links resolved; empty when unknown.
std::string appBinary();
// The places outside the home folder where Claude Code's installers put `claude`, looked at after
// the PATH (a test empties it to be independent of the machine).
extern std::vector<std::string> claudeSystemPlaces;
// Claude Code's program: PATH, the usual install places, then the user's login shell; empty when none.
std::string findClaude();
// The bin folders tried for the command-line link, in order.
std::vector<std::string> cliBinFolders();
// Where the link goes: the first writable bin folder joined with "vesk"; empty when none.
std::string cliLinkPath(const std::vector<std::string>& folders = cliBinFolders());

struct IntegrationState {
    bool installed = false;
    bool current = false;
    std::string detail;
    bool available = false;
};
inline auto recordFields(const IntegrationState*) {
    using R = IntegrationState;
    return rec::fields(rec::req("installed", &R::installed), rec::req("current", &R::current),
                       rec::req("detail", &R::detail), rec::req("available", &R::available));
}
struct IntegrationsStatus {
    IntegrationState cli;
    IntegrationState claude;
    IntegrationState moltbot;
};
inline auto recordFields(const IntegrationsStatus*) {
    using R = IntegrationsStatus;
    return rec::fields(rec::req("cli", &R::cli), rec::req("claude", &R::claude), rec::req("moltbot", &R::moltbot));
}

// Instruction blocks between the "<!-- VESK:START v…" and "<!-- VESK:END -->" markers.
Result<void> upsertBlock(const std::string& path, const std::string& block);
void removeBlock(const std::string& path);
std::string installedBlockVersion(const std::string& path);
std::string moltbotUserMD();
// The block written for "claude" or "moltbot"; empty for any other kind.
std::string integrationDoc(const std::string& kind);

std::string claudeInstructionFile(); // ~/.claude/CLAUDE.md

// Each takes the executable to install (appBinary() when empty) and the bin folders.
IntegrationsStatus getIntegrations(const std::string& binary = "",
                                   const std::vector<std::string>& folders = cliBinFolders());
Result<std::string> installCLIIntegration(const std::string& binary = "",
                                          const std::vector<std::string>& folders = cliBinFolders());
Result<std::string> installClaudeIntegration(const std::string& binary = "");
Result<std::string> installMoltbotIntegration();
// Installs again what is installed but outdated; never installs anything new.
void refreshIntegrations(const std::string& binary = "", const std::vector<std::string>& folders = cliBinFolders());

// The steps of an uninstall that belong to the desktop process.
struct UninstallHooks {
    std::function<void()> closeVault;             // before the data folder is deleted
    std::function<void()> deleteCredentialItems;  // the vault key and the cloud keys
};
// Removes the link (only one pointing to this executable), the MCP registration, the
// instruction blocks, the hook entries, the data folder and the credential items; the summary.
std::string uninstallVesk(const UninstallHooks& hooks, const std::string& binary = "",
                          const std::vector<std::string>& folders = cliBinFolders());

} // namespace vesk
