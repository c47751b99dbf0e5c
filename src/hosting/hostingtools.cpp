/*
 * Tool handlers for app hosting. Each takes the tool host and a typed input, checks the required
 * fields, and turns the input into a request against the hosting API. Deploy and promote start a
 * rollout and then poll the environment through followRollout, using the same client, until the
 * status settles, the wait runs out or a stop is requested. The variable tools join the server's
 * view with records in the local vault. When a change touches secrets, setting variables also
 * writes an activity record.
 */
#include "hosting/hostingtools.h"

#include <chrono>
#include <unistd.h>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingvars.h"
#include "store/secretactivity.h"
#include "store/vault.h"

namespace vesk {

// hostingEnvSet returns this when the host has no vault.
const Error errHostingVaultUnavailable = Error::make("vault unavailable (keychain access failed)");

namespace {

// Each app, build and environment name passes through here before it goes into a request path.
std::string seg(std::string_view s) { return escapePathSegment(s); }

// Gives an empty string when the key is missing or its value is not a string, so absent reply
// fields come out as "".
std::string argText(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Falls back to "." when getcwd fails, for example when the path does not fit in 4096 bytes.
std::string currentDir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

} // namespace

Result<Json> hostingPrices(HostingToolHost&, const hostingNoIn&) { return hostingCall("GET", "/prices"); }

Result<Json> hostingQuote(HostingToolHost&, const hostingQuoteIn& in) {
    Json body = rec::encode(in);
    return hostingCall("POST", "/quote", &body);
}

Result<Json> hostingApps(HostingToolHost&, const hostingNoIn&) { return hostingCall("GET", "/apps"); }

Result<Json> hostingAppCreate(HostingToolHost& h, const hostingAppCreateIn& in) {
    auto project = h.resolveProject(in.project, in.directory);
    if (!project) return fail(wrap(project.error(), "an app belongs to a Vesk project"));
    // The server gets only the resolved project id; the directory was needed just to find it.
    hostingAppCreateIn body = in;
    body.project = project->id;
    body.directory.clear();
    Json j = rec::encode(body);
    return hostingCall("POST", "/apps", &j);
}

Result<Json> hostingEnvironmentCreate(HostingToolHost&, const hostingEnvironmentCreateIn& in) {
    Json body = Json::object();
    if (in.mode) body["mode"] = *in.mode;
    if (in.size) body["size"] = *in.size;
    if (in.instances) body["instances"] = *in.instances;
    if (in.port) body["port"] = *in.port;
    // The new environment is always named staging. in.name names the app in the path.
    body["name"] = "staging";
    return hostingCall("POST", "/apps/" + seg(in.name) + "/environments", &body);
}

Result<Json> hostingAppUpdate(HostingToolHost&, const hostingAppUpdateIn& in) {
    if (in.environment.empty()) return fail("say which environment to change: production or staging");
    // Only the fields the caller gave go into the body.
    Json body = Json::object();
    if (in.mode) body["mode"] = *in.mode;
    if (in.size) body["size"] = *in.size;
    if (in.instances) body["instances"] = *in.instances;
    if (in.port) body["port"] = *in.port;
    if (in.disk_gb) body["disk_gb"] = *in.disk_gb;
    if (in.disk_path) body["disk_path"] = *in.disk_path;
    if (in.public_ports) body["public_ports"] = rec::encode(*in.public_ports);
    return hostingCall("PATCH", envPath(in.name, in.environment), &body);
}

// Returns the last state it saw together with any error, so a caller can still show how far the
// rollout got.
std::pair<hostingRollout, Result<void>> followRollout(std::stop_token stop, const cloudClient& client,
                                                      const std::string& app, const std::string& environment) {
    hostingRollout out{.app = app, .environment = environment};
    // The deadline is fixed once, so slow replies count against the same wait.
    SysTime deadline = hostingNow() + hostingTimings().rolloutWait;
    for (;;) {
        auto reply = hostingCallWith(client, "GET", envPath(app, environment));
        if (!reply) return {std::move(out), fail(reply.error())};
        out.status = argText(*reply, "status");
        out.url = argText(*reply, "url");
        out.image = argText(*reply, "image");
        out.message = argText(*reply, "message");
        out.public_address = argText(*reply, "public_address");
        // Cleared on every poll so that ports from earlier replies do not pile up.
        out.public_ports.clear();
        if (auto it = reply->find("public_ports"); it != reply->end() && it->is_array())
            for (const auto& p : *it) out.public_ports.push_back(p);
        if (out.status == "running" || out.status == "sleeping" || out.status == "failed") return {std::move(out), {}};
        // When the wait runs out, the result is not an error; it carries whatever status was seen
        // last.
        if (hostingNow() >= deadline) return {std::move(out), {}};
        // If sleepCtx reports a failure, its error ends the loop with the state gathered so far.
        if (auto ok = sleepCtx(stop, hostingTimings().pause); !ok) return {std::move(out), ok};
    }
}

Result<hostingRollout> hostingDeployImage(HostingToolHost& h, const hostingDeployImageIn& in) {
    if (in.environment.empty()) return fail("say which environment to deploy to: production or staging");
    cloudClient client = TRY(hostingClient());
    Json body{{"image", in.image}};
    // Posts directly on the client with the full /v1/hosting prefix, so the same client can be
    // reused for polling.
    TRY(client.doWith("POST", "/v1/hosting" + envPath(in.name, in.environment) + "/deploys", &body, nullptr));
    auto [out, err] = followRollout(h.stop, client, in.name, in.environment);
    // On error the rollout state is dropped and only the error is returned.
    if (!err) return fail(err.error());
    return out;
}

Result<hostingRollout> hostingPromote(HostingToolHost& h, const hostingPromoteIn& in) {
    if (in.from.empty() || in.to.empty())
        return fail("say which environment to promote from and which to: from staging to production");
    cloudClient client = TRY(hostingClient());
    Json body{{"from", in.from}};
    TRY(client.doWith("POST", "/v1/hosting" + envPath(in.name, in.to) + "/promote", &body, nullptr));
    // Polls the target environment, because that is the one the promotion changes.
    auto [out, err] = followRollout(h.stop, client, in.name, in.to);
    if (!err) return fail(err.error());
    return out;
}

Result<Json> hostingStatus(HostingToolHost&, const hostingNameIn& in) {
    cloudClient client = TRY(hostingClient());
    Json app = TRY(hostingCallWith(client, "GET", "/apps/" + seg(in.name)));
    Json builds = TRY(hostingCallWith(client, "GET", "/apps/" + seg(in.name) + "/builds"));
    auto it = builds.find("builds");
    // If the builds reply has no builds key, the field is set to null.
    app["builds"] = it != builds.end() ? *it : Json(nullptr);
    return app;
}

Result<Json> hostingLogs(HostingToolHost&, const hostingLogsIn& in) {
    std::string path;
    // A build takes precedence: when one is given, the environment is ignored.
    if (!in.build.empty()) path = "/apps/" + seg(in.name) + "/builds/" + seg(in.build) + "/logs";
    else if (in.environment.empty())
        return fail("say which environment's logs to read, production or staging, or give a build");
    else path = envPath(in.name, in.environment) + "/logs";
    // The tail parameter is added only when it is positive; for example, 50 adds ?tail=50.
    if (in.tail > 0) path += format("?tail=%lld", static_cast<long long>(in.tail));
    return hostingCall("GET", path);
}

Result<Json> hostingEnvList(HostingToolHost& h, const hostingEnvIn& in) {
    if (in.environment.empty()) return fail("say which environment: production or staging");
    Json reply = TRY(hostingCall("GET", envPath(in.name, in.environment) + "/vars"));
    // Without a vault, the server's reply is returned as it is, with no sources.
    if (!h.vault) return reply;
    auto vars = TRY(hostingVarsOf(*h.vault, in.name, in.environment));
    Json sources = Json::object();
    for (const auto& v : vars) {
        // Anything not marked as a setting is listed by the secret it came from.
        if (v.kind != "setting") sources[v.name] = Json{{"secret", v.secret}};
        // A setting made from a secret's value stays out of the conversation.
        else if (v.hidden) sources[v.name] = Json{{"hidden", true}};
        else sources[v.name] = Json{{"setting", v.value}};
    }
    reply["sources"] = std::move(sources);
    return reply;
}

Result<hostingEnvSetOut> hostingEnvSet(HostingToolHost& h, const hostingEnvSetIn& in) {
    if (in.environment.empty()) return fail("say which environment: production or staging");
    if (in.vars.empty()) return fail("give at least one variable");
    std::vector<HostingVarChange> changes;
    for (const auto& v : in.vars) changes.push_back(HostingVarChange{v.name, v.value, v.secret});
    // Checked before the vault, so bad input is reported even when the keychain is unavailable.
    TRY(checkVarChanges(changes));
    if (!h.vault) return fail(errHostingVaultUnavailable);
    auto [project, globalId] = TRY(h.projectAndGlobal(in.project, in.directory));
    auto started = std::chrono::steady_clock::now();
    varsRequest req{project, std::move(changes), {}};
    auto [applied, result] = applyHostingVars(*h.vault, globalId, in.name, in.environment, req);
    // Secret use is recorded even when applying fails, with exit code 1. The links are joined by
    // spaces into the recorded command.
    if (!applied.secretIDs.empty()) {
        std::string links;
        for (const auto& l : applied.links) links += (links.empty() ? "" : " ") + l;
        recordExec(*h.vault, project.id, applied.secretIDs,
                   "hosting_env_set " + in.name + " " + in.environment + " " + links, result ? 0 : 1,
                   in.directory.empty() ? currentDir() : in.directory, "mcp",
                   std::chrono::steady_clock::now() - started);
    }
    if (!result) return fail(result.error());
    return hostingEnvSetOut{in.name, in.environment, applied.set, applied.vars, applied.restarting};
}

Result<Json> hostingEnvUnset(HostingToolHost& h, const hostingEnvUnsetIn& in) {
    if (in.environment.empty()) return fail("say which environment: production or staging");
    if (in.names.empty()) return fail("name at least one variable to remove");
    Json body{{"remove", in.names}};
    Json reply = TRY(hostingCall("PATCH", envPath(in.name, in.environment) + "/vars", &body));
    // The server removes the variables first; if forgetting them locally then fails, the error
    // says the remote part already happened.
    if (h.vault)
        if (auto ok = deleteHostingVars(*h.vault, in.name, in.environment, in.names); !ok)
            return fail(wrap(ok.error(), "the variables are removed, but forgetting them on this computer failed"));
    return reply;
}

} // namespace vesk
