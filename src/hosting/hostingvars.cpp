/*
 * Keeps hosting variables in step between the vault and the hosting service, and keeps the vault's
 * record of where each came from. applyHostingVars is the one path that seals and sends: it checks
 * the changes, resolves linked secrets, seals every plain value with the environment's
 * certificate, PATCHes the environment, and only then writes the local rows. The page methods and
 * the unlink route through it. The re-seal pass compares each link's recorded secret id and MAC
 * with the vault's current secret and resends the links that changed, one call per environment. A
 * process-wide state under a mutex keeps one pass at a time and remembers the last signature and
 * recent failures.
 */
#include "hosting/hostingvars.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/json_record.h"
#include "base/text.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingseal.h"
#include "store/crypto.h"
#include "store/secretactivity.h"
#include "store/vault.h"

namespace vesk {

namespace {

// The column order here is the order of the INSERT's values in putHostingVar and of the indexes 0
// to 10 read in hostingVarRows, so a column moved here must move in both.
constexpr const char* kVarColumns =
    "app, environment, name, project_id, kind, value, secret_key, secret_id, secret_mac, updated_at, hidden";

// Shared re-seal state, read and written only under mu: running stops a second pass from starting,
// lastSig is the signature the last pass began on, and failures keeps, per environment, the time
// of its last failed re-seal, which both forces new passes and holds that environment back for 60
// seconds.
struct resealState {
    std::mutex mu;
    bool running = false;
    std::string lastSig;
    std::map<std::string, SysTime> failures; // "<app> <environment>" -> last failed re-seal
};
// A function-local static, so every caller in the process shares one state, made on first use.
resealState& reseal() {
    static resealState s;
    return s;
}

// Empty when there is no Global project or when projectId is Global itself, so the same project's
// secrets are not looked up twice.
std::string globalIdFor(configStore& cfg, std::string_view projectId) {
    auto g = cfg.globalProject();
    return g && g->id != projectId ? g->id : std::string();
}

} // namespace

// The primary key (app, environment, name) makes a name unique per environment, which
// putHostingVar's INSERT OR REPLACE relies on.
Result<void> migrateHostingVars(Vault& v) {
    TRY(v.db().exec("CREATE TABLE IF NOT EXISTS hosting_vars ("
                    " app TEXT NOT NULL, environment TEXT NOT NULL, name TEXT NOT NULL, project_id TEXT NOT NULL,"
                    " kind TEXT NOT NULL, value BLOB, secret_key TEXT NOT NULL DEFAULT '',"
                    " secret_id TEXT NOT NULL DEFAULT '', secret_mac TEXT NOT NULL DEFAULT '',"
                    " updated_at INTEGER NOT NULL, hidden INTEGER NOT NULL DEFAULT 0,"
                    " PRIMARY KEY (app, environment, name))"));
    // Tables of an older layout gain the columns; the failure when they exist is expected.
    (void)v.db().exec("ALTER TABLE hosting_vars ADD COLUMN secret_mac TEXT NOT NULL DEFAULT ''");
    (void)v.db().exec("ALTER TABLE hosting_vars ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0");
    return {};
}

std::string secretMAC(Vault& v, std::string_view value) { return hexEncode(hmacSha256(v.key(), value)); }

// condition is pasted as raw SQL after WHERE, with args bound to its ? placeholders in order; an
// empty condition reads every row. A setting's value is stored sealed and opened here, so one that
// fails to open fails the whole read; a secret row carries no value, only the key, id and MAC of
// the secret it was sent from.
Result<std::vector<hostingVarRow>> hostingVarRows(Vault& v, std::string_view condition,
                                                  const std::vector<std::string>& args) {
    TRY(migrateHostingVars(v));
    std::string sql = std::string("SELECT ") + kVarColumns + " FROM hosting_vars";
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    sql += " ORDER BY app, environment, name";
    std::vector<SqlArg> a(args.begin(), args.end());
    auto rows = TRY(v.db().query(sql, a));
    std::vector<hostingVarRow> out;
    for (const auto& r : rows) {
        hostingVarRow row;
        row.app = r.text(0);
        row.environment = r.text(1);
        row.var.name = r.text(2);
        row.var.projectId = r.text(3);
        row.var.kind = r.text(4);
        if (row.var.kind == "setting" && !r.text(5).empty())
            row.var.value = TRY_CTX(v.open(r.text(5)), "opening the setting " + row.var.name);
        row.var.secret = r.text(6);
        row.secretID = r.text(7);
        row.secretMAC = r.text(8);
        row.var.updatedAt = r.integer(9);
        row.var.hidden = r.integer(10) != 0;
        out.push_back(std::move(row));
    }
    return out;
}

// Only the variables themselves: the app, environment, secret id and MAC of each row are dropped.
Result<std::vector<HostingVar>> hostingVarsOf(Vault& v, std::string_view app, std::string_view environment) {
    auto rows = TRY(hostingVarRows(v, "app = ? AND environment = ?", {std::string(app), std::string(environment)}));
    std::vector<HostingVar> out;
    for (auto& r : rows) out.push_back(std::move(r.var));
    return out;
}

// INSERT OR REPLACE on (app, environment, name), so a name that turns from secret to setting or
// back keeps one row. A setting stores its sealed value and clears the secret key, id and MAC; a
// secret stores an empty value and is never hidden; updated_at is the vault's clock.
Result<void> putHostingVar(Vault& v, std::string_view app, std::string_view environment, const hostingVarRow& row) {
    TRY(migrateHostingVars(v));
    std::string sealed;
    bool setting = row.var.kind == "setting";
    if (setting) sealed = TRY(v.seal(row.var.value));
    TRY(v.db().exec(std::string("INSERT OR REPLACE INTO hosting_vars (") + kVarColumns +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {app, environment, row.var.name, row.var.projectId, row.var.kind, blob(sealed),
                     setting ? std::string() : row.var.secret, setting ? std::string() : row.secretID,
                     setting ? std::string() : row.secretMAC, v.now(), setting && row.var.hidden}));
    return {};
}

// One DELETE per name, not in a transaction: a failure stops at that name and the ones before it
// stay deleted. A name with no row deletes nothing.
Result<void> deleteHostingVars(Vault& v, std::string_view app, std::string_view environment,
                               const std::vector<std::string>& names) {
    TRY(migrateHostingVars(v));
    for (const auto& n : names)
        TRY(v.db().exec("DELETE FROM hosting_vars WHERE app = ? AND environment = ? AND name = ?",
                        {app, environment, n}));
    return {};
}

Result<void> checkVarChanges(const std::vector<HostingVarChange>& changes) {
    std::set<std::string> seen;
    for (const auto& c : changes) {
        if (c.name.empty()) return fail("every variable needs a name");
        // Exactly one of value and secret must be given: a value with secret "K" gives true ==
        // true and fails, and neither given gives false == false and fails. A present but empty
        // value with no secret passes as an empty setting.
        if (c.value.has_value() == !c.secret.empty())
            return fail(c.name + " needs either secret, the key of a Vesk secret, or value, a plain value that is not "
                                 "secret");
        // Duplicate names are refused before anything is resolved or sent.
        if (!seen.insert(c.name).second) return fail(c.name + " is given twice");
    }
    return {};
}

std::pair<appliedVars, Result<void>> applyHostingVars(Vault& v, std::string_view globalId, std::string_view app,
                                                      std::string_view environment, const varsRequest& req) {
    appliedVars out;
    // A lambda, so each TRY's early return still leaves out filled as far as it got, and the pair
    // hands it back beside the error.
    auto run = [&]() -> Result<void> {
        TRY(checkVarChanges(req.changes));
        std::map<std::string, std::string> plain;
        std::vector<hostingVarRow> rows;
        // Loaded at the first secret change only, so a request of plain values alone never reads
        // the vault's secrets.
        std::optional<std::map<std::string, hostingSecret>> secrets;
        for (const auto& c : req.changes) {
            hostingVarRow row;
            row.var.name = c.name;
            row.var.projectId = req.project.id;
            if (c.value) {
                // plain gathers settings and the values of linked secrets alike: all are sealed
                // and sent the same way, and the two kinds differ only in the rows kept here.
                plain[c.name] = *c.value;
                row.var.kind = "setting";
                row.var.value = *c.value;
                row.var.hidden = req.hideSettings;
            } else {
                if (!secrets) secrets = TRY(hostingSecrets(v, req.project.id, globalId));
                auto it = secrets->find(c.secret);
                if (it == secrets->end()) {
                    std::string have;
                    for (const auto& [k, _] : *secrets) have += (have.empty() ? "" : ", ") + k;
                    // The message lists the keys that do exist, so the caller can pick the right
                    // one.
                    return fail("no secret " + c.secret + " in " + req.project.name + " or Global (they have: " +
                                have + "). Store it with add_secret; an empty value with a description makes a "
                                       "placeholder for the user to fill");
                }
                // A secret with an empty value counts as a placeholder and is refused rather than
                // sent empty.
                if (it->second.value.empty())
                    return fail("the secret " + c.secret +
                                " is a placeholder the user has not filled in yet; ask them to fill it in the Vesk app");
                plain[c.name] = it->second.value;
                row.var.kind = "secret";
                row.var.secret = c.secret;
                row.secretID = it->second.id;
                // The id and a MAC of the value sent let the re-seal pass tell later whether the
                // secret changed since.
                row.secretMAC = secretMAC(v, it->second.value);
                // Filled while resolving, before any network call, so the secrets used are
                // reported even when sending fails.
                out.secretIDs.push_back(it->second.id);
                out.links.push_back(c.name + "=$" + c.secret);
            }
            rows.push_back(std::move(row));
        }
        cloudClient client = TRY(hostingClient());
        std::string address = envPath(app, environment);
        Json body = Json::object();
        // The sealing certificate and scope are fetched only when there is something to seal; a
        // request that only removes sends just remove.
        if (!plain.empty()) {
            Json sealing = TRY(hostingCallWith(client, "GET", address + "/sealing"));
            auto sealed = TRY(hostingSeal(sealing.value("certificate", ""), sealing.value("scope", ""), plain));
            Json set = Json::object();
            for (auto& [k, s] : sealed) set[k] = std::move(s);
            body["set"] = std::move(set);
        }
        if (!req.remove.empty()) body["remove"] = req.remove;
        // Local rows are written only after the service accepted the PATCH, so a failure up to
        // here leaves both sides as they were, and a failure after it says the service already
        // changed.
        Json reply = TRY(hostingCallWith(client, "PATCH", address + "/vars", &body));
        for (const auto& row : rows) {
            if (auto ok = putHostingVar(v, app, environment, row); !ok)
                return fail(wrap(ok.error(), "the variables are set, but keeping " + row.var.name +
                                                 " on this computer failed"));
            out.set.push_back(row.var.name);
        }
        if (auto ok = deleteHostingVars(v, app, environment, req.remove); !ok)
            return fail(wrap(ok.error(), "the variables are removed, but forgetting them on this computer failed"));
        std::sort(out.set.begin(), out.set.end());
        // vars lists every name the reply reports for the environment, not only those set here;
        // entries that are not objects with a string name are skipped.
        if (auto it = reply.find("vars"); it != reply.end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_object() && e.contains("name") && e["name"].is_string()) out.vars.push_back(e["name"]);
        // restarting is true only when the reply's environment object carries a non-empty image
        // string.
        if (auto it = reply.find("environment"); it != reply.end() && it->is_object()) {
            auto img = it->find("image");
            out.restarting = img != it->end() && img->is_string() && !img->get<std::string>().empty();
        }
        return {};
    };
    Result<void> r = run();
    return {std::move(out), std::move(r)};
}

Result<std::vector<HostingVar>> HostingVars(Vault* v, std::string_view app, std::string_view environment) {
    if (!v) return fail("the vault is locked");
    return hostingVarsOf(*v, app, environment);
}

// Reloads the configuration first so a project made since is found. When any secret was linked,
// the use is recorded against those secret ids, with exit code 0 or 1 from the result and the time
// the whole apply took, also on failure; the folder is the current directory, or "." when getcwd
// fails. Returns the names the service reported.
Result<std::vector<std::string>> HostingVarsApply(configStore& cfg, Vault* v, std::string_view projectId,
                                                  std::string_view app, std::string_view environment,
                                                  const std::vector<HostingVarChange>& changes,
                                                  const std::vector<std::string>& remove) {
    if (!v) return fail("the vault is locked");
    cfg.reloadIfChanged();
    auto project = cfg.findProject(projectId);
    if (!project) return fail("no project " + std::string(projectId));
    varsRequest req{*project, changes, remove};
    auto started = std::chrono::steady_clock::now();
    auto [applied, result] = applyHostingVars(*v, globalIdFor(cfg, project->id), app, environment, req);
    if (!applied.secretIDs.empty()) {
        std::string links;
        for (const auto& l : applied.links) links += (links.empty() ? "" : " ") + l;
        char cwd[4096];
        std::string folder = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
        recordExec(*v, project->id, applied.secretIDs,
                   "hosting page: " + std::string(app) + " " + std::string(environment) + " " + links, result ? 0 : 1,
                   folder, "app", std::chrono::steady_clock::now() - started);
    }
    if (!result) return fail(result.error());
    return applied.vars;
}

// With no vault open this returns an empty list, not an error. A link counts when it was made from
// projectId; asked about Global, a link from another project counts too when that project has no
// enabled secret of that key, since the link then took Global's.
Result<std::vector<HostingSecretUse>> HostingLinksTo(configStore& cfg, Vault* v, std::string_view projectId,
                                                     std::string_view secretKey) {
    std::vector<HostingSecretUse> out;
    if (!v) return out;
    cfg.reloadIfChanged();
    auto rows = TRY(hostingVarRows(*v, "kind = 'secret' AND secret_key = ?", {std::string(secretKey)}));
    auto global = cfg.globalProject();
    bool isGlobal = global && global->id == projectId;
    for (const auto& r : rows) {
        bool use = r.var.projectId == projectId;
        if (!use && isGlobal) {
            auto n = TRY(v->db().query("SELECT COUNT(*) FROM secrets WHERE project_id = ? AND key = ? AND disabled = 0",
                                       {r.var.projectId, secretKey}));
            // An empty count result is taken as no such secret in that project.
            use = n.empty() || n[0].integer(0) == 0;
        }
        if (use) out.push_back({r.app, r.environment, r.var.name});
    }
    return out;
}

// Turns a secret link into a hidden setting holding the secret's current value; the secret must
// still exist with a value.
Result<void> HostingVarUnlink(configStore& cfg, Vault* v, std::string_view app, std::string_view environment,
                              std::string_view name) {
    if (!v) return fail("the vault is locked");
    auto rows = TRY(hostingVarRows(*v, "app = ? AND environment = ? AND name = ? AND kind = 'secret'",
                                   {std::string(app), std::string(environment), std::string(name)}));
    if (rows.empty()) return fail(std::string(name) + " is not linked to a secret");
    const hostingVarRow& row = rows[0];
    cfg.reloadIfChanged();
    auto project = cfg.findProject(row.var.projectId);
    if (!project) return fail("the Vesk project that keeps " + std::string(name) + " no longer exists");
    auto secrets = TRY(hostingSecrets(*v, project->id, globalIdFor(cfg, project->id)));
    auto it = secrets.find(row.var.secret);
    if (it == secrets.end() || it->second.value.empty())
        return fail(row.var.secret + " is gone or empty, so the value " + std::string(name) +
                    " has cannot be read here: give " + std::string(name) + " a value instead");
    // Same id and MAC means the service already holds this exact value, so only the local row
    // turns into a hidden setting and nothing is sent.
    if (it->second.id == row.secretID && secretMAC(*v, it->second.value) == row.secretMAC) {
        hostingVarRow setting;
        setting.var.name = row.var.name;
        setting.var.kind = "setting";
        setting.var.value = it->second.value;
        setting.var.projectId = row.var.projectId;
        setting.var.hidden = true;
        return putHostingVar(*v, app, environment, setting);
    }
    // Otherwise the value is resent as a setting with hideSettings, the fourth field, set; a
    // present value with an empty secret passes checkVarChanges.
    varsRequest req{*project, {HostingVarChange{std::string(name), it->second.value, ""}}, {}, true};
    auto [applied, result] = applyHostingVars(*v, globalIdFor(cfg, project->id), app, environment, req);
    (void)applied;
    return result;
}

namespace {

// A fingerprint of what a re-seal depends on: the count and the hex of the first 12 bytes of each
// stored secret value in rowid order, then the count and the MACs of the secret links in key
// order. A query that fails leaves its half empty.
std::string resealSignature(Vault& v) {
    std::string sig;
    if (auto r = v.db().query("SELECT COUNT(*), COALESCE(group_concat(h, ''), '') FROM"
                              " (SELECT hex(substr(value, 1, 12)) AS h FROM secrets ORDER BY rowid)");
        r && !r->empty())
        sig += std::to_string((*r)[0].integer(0)) + ":" + (*r)[0].text(1);
    sig += "/";
    if (auto r = v.db().query("SELECT COUNT(*), COALESCE(group_concat(m, ''), '') FROM"
                              " (SELECT secret_mac AS m FROM hosting_vars WHERE kind = 'secret'"
                              "  ORDER BY app, environment, name)");
        r && !r->empty())
        sig += std::to_string((*r)[0].integer(0)) + ":" + (*r)[0].text(1);
    return sig;
}

} // namespace

// Returns quietly with no vault or when the table cannot be made. A pass starts only when none
// runs and either the signature moved or an environment has a recorded failure; lastSig is taken
// before the pass, so a pass that fails part-way is retried through failures, not through the
// signature.
void checkHostingVars(Vault* v, const HostingResealHost& host) {
    if (!v) return;
    if (!migrateHostingVars(*v)) return;
    std::string sig = resealSignature(*v);
    resealState& st = reseal();
    {
        std::lock_guard lock(st.mu);
        if (st.running || (sig == st.lastSig && st.failures.empty())) return;
        st.running = true;
        st.lastSig = sig;
    }
    // host is copied into the closure, so the caller need not keep it alive; v must stay valid
    // until the pass ends, and running is cleared under the lock once it does.
    host.spawn([v, host] {
        resealChangedSecrets(*v, host);
        std::lock_guard lock(reseal().mu);
        reseal().running = false;
    });
}

// Secrets are loaded once per project, with Global's beside them, and a load that fails stops the
// whole pass. A link is resent only when its secret still has a value and its id or MAC differs
// from what was recorded.
void resealChangedSecrets(Vault& v, const HostingResealHost& host) {
    auto rows = hostingVarRows(v, "kind = 'secret'", {});
    if (!rows || rows->empty()) return;
    host.config->reloadIfChanged();
    auto global = host.config->globalProject();
    std::string globalId = global ? global->id : std::string();
    struct group {
        std::string app, environment, project;
        std::vector<HostingVarChange> changes;
    };
    // Grouped by (app, environment, project), so each applyHostingVars call sends one
    // environment's changes under one project; the map orders the calls by that key.
    std::map<std::tuple<std::string, std::string, std::string>, group> groups;
    std::map<std::string, std::map<std::string, hostingSecret>> byProject;
    for (const auto& r : *rows) {
        auto p = byProject.find(r.var.projectId);
        if (p == byProject.end()) {
            auto s = hostingSecrets(v, r.var.projectId, globalId);
            if (!s) return;
            p = byProject.emplace(r.var.projectId, std::move(*s)).first;
        }
        auto it = p->second.find(r.var.secret);
        if (it == p->second.end() || it->second.value.empty()) continue;
        if (it->second.id == r.secretID && secretMAC(v, it->second.value) == r.secretMAC) continue;
        auto& g = groups[{r.app, r.environment, r.var.projectId}];
        g.app = r.app;
        g.environment = r.environment;
        g.project = r.var.projectId;
        // The change names the secret, not its value, so applyHostingVars reads the current value
        // and records the new id and MAC.
        g.changes.push_back(HostingVarChange{r.var.name, std::nullopt, r.var.secret});
    }
    resealState& st = reseal();
    for (auto& [_, g] : groups) {
        std::string envKey = g.app + " " + g.environment;
        {
            std::lock_guard lock(st.mu);
            auto f = st.failures.find(envKey);
            // An environment that failed less than 60 seconds ago is skipped this pass; its entry
            // stays, so checkHostingVars keeps starting passes until it succeeds.
            if (f != st.failures.end() && hostingNow() - f->second < std::chrono::seconds(60)) continue;
        }
        auto project = host.config->findProject(g.project);
        if (!project) continue;
        varsRequest req{*project, g.changes, {}};
        auto [applied, result] =
            applyHostingVars(v, project->id == globalId ? std::string() : globalId, g.app, g.environment, req);
        {
            std::lock_guard lock(st.mu);
            // A success clears the environment's failure; a failure stamps the time later passes
            // wait from.
            if (result) st.failures.erase(envKey);
            else st.failures[envKey] = hostingNow();
        }
        if (!result)
            logf("hosting", "sealing %s %s again after its secrets changed: %s", g.app.c_str(), g.environment.c_str(),
                 result.error().message().c_str());
        else if (host.emitted)
            host.emitted(g.app, g.environment, applied.set);
    }
}

// Returns the watcher to its first state, so the next check starts a pass whatever the signature.
void resetHostingResealState() {
    resealState& st = reseal();
    std::lock_guard lock(st.mu);
    st.running = false;
    st.lastSig.clear();
    st.failures.clear();
}

} // namespace vesk
