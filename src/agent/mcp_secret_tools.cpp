// The secret, context and exec tools. Agents see that secrets exist and their masked previews,
// use them only through exec (whose output comes back scrubbed), report leaks, and may disable
// but never enable or delete.
#include <optional>

#include "agent/exec.h"
#include "agent/mcp_server.h"
#include "base/bytebuffer.h"
#include "base/text.h"
#include "store/crypto.h"
#include "store/projects.h"
#include "store/secretactivity.h"
#include "store/secretexposure.h"
#include "store/secrets.h"

namespace vesk {

namespace {

// The project's id, then the global id when there is one.
std::vector<std::string> searchOrder(const Project& p, const std::string& globalId) {
    std::vector<std::string> ids{p.id};
    if (!globalId.empty()) ids.push_back(globalId);
    return ids;
}

using DisableByName = Result<void> (*)(Vault&, std::string_view project, std::string_view name, bool disabled);

// Disables a secret or context file by name in the project, else in the global project; the
// project's failure when both fail.
Result<okOut> disableInProjectOrGlobal(mcpServer& srv, const disableIn& in, DisableByName disable, const char* what) {
    Vault* v = TRY(srv.needVault());
    auto [project, globalId] = TRY(srv.projectAndGlobal(in.project, in.directory));
    auto done = disable(*v, project.id, in.key, true);
    if (!done && !globalId.empty() && disable(*v, globalId, in.key, true)) done = {};
    if (!done) return fail(done.error());
    return okOut{std::string(what) + " " + in.key + " disabled — the user can re-enable or delete it in Vesk"};
}

std::string folderOr(const std::string& directory) { return directory.empty() ? workingDir() : directory; }

} // namespace

Result<secretOut> mcpServer::getSecret(mcp::CallContext&, const getSecretIn& in) {
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    for (const auto& id : searchOrder(project, globalId)) {
        auto secrets = TRY(listSecrets(*v, id, true));
        for (const auto& s : secrets) {
            if (!sameName(s.key, in.key)) continue;
            recordSecretRead(*v, "lookup", "mcp", callerAgent(), s.id);
            return secretOut{s.key, true, s.preview, s.description, s.disabled};
        }
    }
    return secretOut{in.key, false, "", "", false};
}

Result<okOut> mcpServer::addSecret(mcp::CallContext&, const addSecretIn& in) {
    Vault* v = TRY(needVault());
    Project p = TRY(targetProject(in.global, in.project, in.directory));
    TRY(putSecret(*v, p.id, in.key, in.value, in.description));
    return okOut{"secret " + in.key + ": " +
                 (in.value.empty() ? "placeholder created — ask the user to fill it in the Vesk app" : "stored")};
}

Result<execOut> mcpServer::execWithSecrets(mcp::CallContext& ctx, const execIn& in) {
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    ExecSecrets set = TRY(execSecrets(*v, project.id, globalId, execCommandLineBytes(in.command)));

    ExecRequest req;
    req.command = in.command;
    req.secrets = set.values;
    req.dir = folderOr(in.directory);
    req.stop = ctx.stop; // a cancelled call kills the child's process group
    // Secrets left out are named where the agent reads, ahead of the command's own output. The
    // output has no size limit, so it is held once: gathered without copies while it grows,
    // then given up into the answer, which is written from it.
    ByteBuffer output;
    for (const auto& line : set.leftOut) output.append("vesk: " + line + "\n");
    req.onOutput = [&output](std::string_view chunk) { output.append(chunk); };
    ExecResult res = runWithSecrets(req);
    // A child ended by a signal has no exit code of its own.
    int code = res.startError || res.signal != 0 ? -1 : res.exitCode;

    recordExec(*v, project.id, set.ids, in.command, code, req.dir, "mcp", res.duration, &set.values);
    if (res.startError) return fail(*res.startError);
    return execOut{output.take(), code};
}

Result<okOut> mcpServer::disableSecret(mcp::CallContext&, const disableIn& in) {
    return disableInProjectOrGlobal(*this, in, setSecretDisabledByKey, "secret");
}

Result<okOut> mcpServer::reportExposedSecret(mcp::CallContext&, const reportExposedIn& in) {
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    SecretMeta s = TRY(reportExposure(*v, project.id, globalId, in.key, in.how, folderOr(in.directory)));
    return okOut{"Vesk now warns that " + s.key +
                 " was exposed, on its Secrets page, on its project and in the sidebar, until the user dismisses it. "
                 "Tell the user to rotate it: a new value where it was issued, the old one revoked, the new one saved "
                 "in Vesk."};
}

Result<okOut> mcpServer::disableContext(mcp::CallContext&, const disableIn& in) {
    return disableInProjectOrGlobal(*this, in, setContextDisabledByName, "context");
}

Result<okOut> mcpServer::addContext(mcp::CallContext&, const addContextIn& in) {
    Vault* v = TRY(needVault());
    Project p = TRY(targetProject(in.global, in.project, in.directory));
    ContextPut put = TRY(putContext(*v, p.id, in.name, in.content, in.description, "mcp"));
    if (put.added) return okOut{"stored context " + in.name};
    if (!in.description.empty() && in.description != put.meta.description)
        (void)updateContextMeta(*v, put.meta.id, put.meta.name, in.description);
    return okOut{"updated context " + in.name + " (previous version kept)"};
}

Result<contextOut> mcpServer::getContext(mcp::CallContext&, const getContextIn& in) {
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    std::optional<Error> last;
    for (const auto& id : searchOrder(project, globalId)) {
        auto found = contextByName(*v, id, in.name);
        if (!found) {
            // A file that does not open is reported over one missing from the global project.
            if (!last || !last->is(errMessageAuthentication)) last = found.error();
            continue;
        }
        if (found->meta.disabled) return fail("context file " + goQuote(found->meta.name) + " is disabled");
        return contextOut{found->meta.name, found->meta.description, std::move(found->content)};
    }
    return fail(*last);
}

} // namespace vesk
