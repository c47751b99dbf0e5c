// Hosting variables: plain settings and links to vault secrets, sealed to the cluster here and
// sent to the service; the vault's hosting_vars table remembers where each came from, so the page
// shows it, a secret's uses can be listed and a changed secret is sealed again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "store/config.h"

namespace vesk {

class Vault;

struct HostingVar {
    std::string name;
    std::string kind; // "setting" or "secret"
    std::string value;
    std::string secret;
    std::string projectId;
    int64_t updatedAt = 0;
    // A setting made from a secret's value when it was unlinked: agents are not shown its value.
    bool hidden = false;
};
inline auto recordFields(const HostingVar*) {
    using R = HostingVar;
    return rec::fields(rec::req("name", &R::name), rec::req("kind", &R::kind), rec::opt("value", &R::value),
                       rec::opt("secret", &R::secret), rec::req("projectId", &R::projectId),
                       rec::req("updatedAt", &R::updatedAt), rec::opt("hidden", &R::hidden));
}

struct hostingVarRow {
    HostingVar var;
    std::string app;
    std::string environment;
    std::string secretID;
    std::string secretMAC;
};

struct HostingVarChange {
    std::string name;
    std::optional<std::string> value;
    std::string secret;
};
inline auto recordFields(const HostingVarChange*) {
    using R = HostingVarChange;
    return rec::fields(rec::req("name", &R::name), rec::opt("value", &R::value), rec::opt("secret", &R::secret));
}

struct HostingSecretUse {
    std::string app;
    std::string environment;
    std::string name;
};
inline auto recordFields(const HostingSecretUse*) {
    using R = HostingSecretUse;
    return rec::fields(rec::req("app", &R::app), rec::req("environment", &R::environment), rec::req("name", &R::name));
}

struct varsRequest {
    Project project;
    std::vector<HostingVarChange> changes;
    std::vector<std::string> remove;
    bool hideSettings = false; // the settings written are kept from agents
};

struct appliedVars {
    std::vector<std::string> set;
    std::vector<std::string> vars;
    bool restarting = false;
    std::vector<std::string> secretIDs;
    std::vector<std::string> links;
};

// The table, made (or brought up to date) before every use.
Result<void> migrateHostingVars(Vault& v);
// HMAC-SHA256 of the value keyed with the vault key, lower-case hex.
std::string secretMAC(Vault& v, std::string_view value);
Result<std::vector<hostingVarRow>> hostingVarRows(Vault& v, std::string_view condition,
                                                  const std::vector<std::string>& args);
Result<std::vector<HostingVar>> hostingVarsOf(Vault& v, std::string_view app, std::string_view environment);
Result<void> putHostingVar(Vault& v, std::string_view app, std::string_view environment, const hostingVarRow& row);
Result<void> deleteHostingVars(Vault& v, std::string_view app, std::string_view environment,
                               const std::vector<std::string>& names);

Result<void> checkVarChanges(const std::vector<HostingVarChange>& changes);
// Seals and sends the changes and removals, then keeps the rows. The report is filled as far as
// it got, also on failure.
std::pair<appliedVars, Result<void>> applyHostingVars(Vault& v, std::string_view globalId, std::string_view app,
                                                      std::string_view environment, const varsRequest& req);

// The page's methods. vault may be null (not open).
Result<std::vector<HostingVar>> HostingVars(Vault* v, std::string_view app, std::string_view environment);
Result<std::vector<std::string>> HostingVarsApply(configStore& cfg, Vault* v, std::string_view projectId,
                                                  std::string_view app, std::string_view environment,
                                                  const std::vector<HostingVarChange>& changes,
                                                  const std::vector<std::string>& remove);
Result<std::vector<HostingSecretUse>> HostingLinksTo(configStore& cfg, Vault* v, std::string_view projectId,
                                                     std::string_view secretKey);
Result<void> HostingVarUnlink(configStore& cfg, Vault* v, std::string_view app, std::string_view environment,
                              std::string_view name);

// The watcher's check: starts a re-seal pass (through spawn) when the secrets or links changed or
// an environment waits for a retry. emit receives hosting:vars {app, environment, names}.
struct HostingResealHost {
    configStore* config = nullptr;
    std::function<void(std::function<void()>)> spawn;
    std::function<void(const std::string& app, const std::string& environment, const std::vector<std::string>& names)>
        emitted;
};
void checkHostingVars(Vault* v, const HostingResealHost& host);
// One pass on this thread (what checkHostingVars starts).
void resealChangedSecrets(Vault& v, const HostingResealHost& host);
// Forgets the signature, the failures and the running flag (tests).
void resetHostingResealState();

} // namespace vesk
