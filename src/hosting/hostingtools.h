// The hosting tools' handlers, shared by the MCP server (which registers them) and the hosting
// page (which runs the deploy and the creations through them). Each takes what the calling
// process gives: its configuration, its vault (null when it did not open), how it resolves
// projects, and a stop token that ends its waits.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hosting/hostingrecords.h"
#include "store/config.h"

namespace vesk {

class Vault;
struct cloudClient;

struct HostingToolHost {
    configStore* config = nullptr;
    Vault* vault = nullptr;
    // The project named (name or id), else the one holding the directory (the current folder
    // when empty).
    std::function<Result<Project>(const std::string& project, const std::string& directory)> resolveProject;
    // resolveProject with the Global project's id beside it when that is another project.
    std::function<Result<std::pair<Project, std::string>>(const std::string& project, const std::string& directory)>
        projectAndGlobal;
    std::stop_token stop;
};

extern const Error errHostingVaultUnavailable; // "vault unavailable (keychain access failed)"

Result<Json> hostingPrices(HostingToolHost&, const hostingNoIn&);
Result<Json> hostingQuote(HostingToolHost&, const hostingQuoteIn&);
Result<Json> hostingApps(HostingToolHost&, const hostingNoIn&);
Result<Json> hostingAppCreate(HostingToolHost&, const hostingAppCreateIn&);
Result<Json> hostingEnvironmentCreate(HostingToolHost&, const hostingEnvironmentCreateIn&);
Result<Json> hostingAppUpdate(HostingToolHost&, const hostingAppUpdateIn&);
Result<hostingDeployOut> hostingDeploy(HostingToolHost&, const hostingDeployIn&);
Result<hostingRollout> hostingDeployImage(HostingToolHost&, const hostingDeployImageIn&);
Result<hostingRollout> hostingPromote(HostingToolHost&, const hostingPromoteIn&);
Result<Json> hostingStatus(HostingToolHost&, const hostingNameIn&);
Result<Json> hostingLogs(HostingToolHost&, const hostingLogsIn&);
Result<Json> hostingEnvList(HostingToolHost&, const hostingEnvIn&);
Result<hostingEnvSetOut> hostingEnvSet(HostingToolHost&, const hostingEnvSetIn&);
Result<Json> hostingEnvUnset(HostingToolHost&, const hostingEnvUnsetIn&);
Result<hostingDatabaseOut> hostingDatabaseCreate(HostingToolHost&, const hostingDatabaseCreateIn&);
Result<Json> hostingDatabaseUpdate(HostingToolHost&, const hostingDatabaseUpdateIn&);
Result<hostingDatabaseTunnelOut> hostingDatabaseTunnel(HostingToolHost&, const hostingDatabaseTunnelIn&);

// Where the service's tunnel answers.
struct hostingTunnel {
    std::string host;
    int64_t port = 0;
    std::string user;
    std::string host_key_fingerprint;
};
Result<hostingTunnel> fetchHostingTunnel(const cloudClient& client);
// A fresh Ed25519 key pair: the authorized-keys line and the OpenSSH private-key block.
Result<std::pair<std::string, std::string>> hostingTunnelKey();
// 32 characters from a-z, A-Z and 0-9, uniformly.
Result<std::string> hostingPassword();
// Waits for a changed database to settle (ready with every instance up, or sleeping).
Result<Json> followDatabase(std::stop_token stop, const std::string& path, Json first);

// Waits for an environment to settle after a rollout (180 s at most); the record as it stands
// comes back with any error.
std::pair<hostingRollout, Result<void>> followRollout(std::stop_token stop, const cloudClient& client,
                                                      const std::string& app, const std::string& environment);

// The paths a deploy sends, relative to the folder, and the ones it leaves out on purpose.
struct sourceListing {
    std::vector<std::string> files;
    std::vector<std::string> leftOut;
};
Result<sourceListing> sourceFiles(const std::string& folder);
struct packedSource {
    std::string archive; // tar.gz
    int64_t entries = 0;
    std::vector<std::string> leftOut;
};
Result<packedSource> packSource(const std::string& folder);
inline constexpr uint64_t kPackLimit = 200ull << 20;

} // namespace vesk
