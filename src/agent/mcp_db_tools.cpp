// The database tools: list the saved connections (never their secrets), save or update one and
// test it, and open one (or a SQLite file) in the running Vesk window through a vesk:// link.
#include <filesystem>
#include <sys/stat.h>

#include "agent/mcp_server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdial.h"
#include "dbbrowser/dbstore.h"
#include "platform/desktop_services.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Each table starts with an empty entry, so a field the caller leaves empty passes `oneOf`. For
// `ssh_auth` that empty value is then replaced with "key" when the connection is built.
const char* const kTLSModes[] = {"", "disable", "prefer", "require", "verify-ca", "verify-full"};
const char* const kSSHAuthKinds[] = {"", "key", "agent", "password"};

// `N` is deduced from the array passed in, so adding a mode to a table needs no other change. The
// compare is a plain linear scan.
template <size_t N>
bool oneOf(const std::string& v, const char* const (&set)[N]) {
    for (const char* s : set)
        if (v == s) return true;
    return false;
}

} // namespace

// The loop visits the project's connections first, then the Global project's, and skips an empty
// id. Each entry is labelled "Global" when it came from the global id, and with the project's name
// otherwise. Only descriptive fields and two flags are copied, so the reply carries no stored
// secret.
Result<listDatabasesOut> mcpServer::listDatabases(mcp::CallContext&, const listDatabasesIn& in) {
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    listDatabasesOut out;
    for (const std::string& id : {project.id, globalId}) {
        if (id.empty()) continue;
        auto list = TRY(listDBConns(*v, id));
        for (const auto& c : list) {
            databaseOut d;
            d.project = id == globalId ? "Global" : project.name;
            d.name = c.name;
            d.engine = c.engine;
            d.host = c.host;
            d.port = c.port;
            d.database = c.database;
            d.username = c.username;
            d.ssh = c.options.ssh.enabled;
            d.readOnly = c.options.readOnly;
            out.databases.push_back(std::move(d));
        }
    }
    return out;
}

// A non-empty `file` wins over `name`: the file branch returns before the name is even checked.
Result<openDatabaseOut> mcpServer::openDatabase(mcp::CallContext&, const openDatabaseIn& in) {
    if (!in.file.empty()) {
        std::string path = expandHome(in.file);
        std::error_code ec;
        // `~` is expanded first, then the path is made absolute and normalised, so
        // "~/data/../app.db" becomes the home directory's app.db. If `absolute` fails, the
        // expanded path is used as it stands.
        auto abs = std::filesystem::absolute(path, ec);
        if (!ec) path = abs.lexically_normal().string();
        struct stat st{};
        // `stat` only proves the path exists before the link is sent. A missing file fails with
        // the system's errno text and the path that was tried.
        if (::stat(path.c_str(), &st) != 0) return fail("database file: " + path + ": " + errnoMessage(errno));
        if (auto r = openDatabaseLink(dbLinkKind::file, path); !r) return fail(wrap(r.error(), "open Vesk"));
        return openDatabaseOut{path};
    }
    if (in.name.empty()) return fail("pass a connection name or a sqlite file path");
    Vault* v = TRY(needVault());
    auto [project, globalId] = TRY(projectAndGlobal(in.project, in.directory));
    std::optional<DBConnMeta> found = findDBConnByName(*v, project.id, in.name);
    // The project is searched before Global, so a project connection shadows a Global one with the
    // same name.
    if (!found && !globalId.empty()) found = findDBConnByName(*v, globalId, in.name);
    if (!found)
        return fail("no database connection named " + goQuote(in.name) + " in project " + project.name +
                    " (list with list_databases)");
    // The link carries the connection's id, while the reply names the connection.
    if (auto r = openDatabaseLink(dbLinkKind::conn, found->id); !r) return fail(wrap(r.error(), "open Vesk"));
    return openDatabaseOut{found->name};
}

// The TLS mode and SSH auth are checked against their tables before anything is built or written,
// so an unknown value saves nothing.
Result<addDatabaseOut> mcpServer::addDatabase(mcp::CallContext&, const addDatabaseIn& in) {
    Vault* v = TRY(needVault());
    Project project = TRY(resolveProject(in.project, in.directory));
    if (!oneOf(in.tls_mode, kTLSModes)) return fail("unknown tls_mode " + goQuote(in.tls_mode));
    if (!oneOf(in.ssh_auth, kSSHAuthKinds)) return fail("unknown ssh_auth " + goQuote(in.ssh_auth));

    DBConnMeta m;
    m.projectId = project.id;
    // The name is trimmed before the lookup below, so " prod " updates an existing "prod".
    m.name = std::string(trimSpace(in.name));
    m.engine = in.engine;
    m.host = in.host;
    m.port = in.port;
    m.database = in.database;
    m.username = in.username;
    m.options.readOnly = in.read_only;
    m.options.tls.mode = in.tls_mode;
    m.options.tls.caCertPath = in.ca_cert_path;
    DBSSHOptions& ssh = m.options.ssh;
    // SSH counts as enabled exactly when an SSH host is given; the port, user and key fields are
    // copied either way.
    ssh.enabled = !in.ssh_host.empty();
    ssh.host = in.ssh_host;
    ssh.port = in.ssh_port;
    ssh.user = in.ssh_user;
    ssh.auth = in.ssh_auth.empty() ? "key" : in.ssh_auth;
    ssh.keyPath = in.ssh_key_path;

    addDatabaseOut out;
    bool keepSecrets = true;
    // The name is looked up in this project only, never in Global. A match turns the call into an
    // update that keeps the existing id and colour.
    if (auto existing = findDBConnByName(*v, project.id, m.name)) {
        m.id = existing->id;
        m.options.color = existing->options.color;
        const DBSSHOptions& old = existing->options.ssh;
        // The saved host fingerprint survives only when neither the SSH host nor the SSH port
        // changed.
        if (old.host == ssh.host && old.port == ssh.port) ssh.hostFingerprint = old.hostFingerprint;
        // Secrets saved for one server are never sent to another.
        keepSecrets = !dbConnTargetChanged(*existing, m);
        if (!keepSecrets)
            out.note = "The connection now points at another server or login, or has other TLS settings, so its stored "
                       "password and SSH secrets were dropped; pass them again.";
    }
    // This is read before `putDBConn`, because an empty id means no existing connection matched.
    out.created = m.id.empty();
    DBConnMeta saved =
        TRY(putDBConn(*v, m, dbConnSecrets{in.password, in.ssh_password, in.ssh_key_passphrase, ""}, keepSecrets));
    out.saved = true;
    out.name = saved.name;
    out.project = project.name;
    if (in.skip_test) {
        out.test = "skipped";
        return out;
    }
    // The test uses the copy read back from the vault rather than the call's input, so it runs
    // with the secrets as stored.
    auto stored = getDBConn(*v, saved.id);
    if (!stored) {
        // A failed re-read, like a failed test, does not fail the call: the connection is already
        // saved and `saved` stays true.
        out.test = "could not re-read connection: " + stored.error().message();
        return out;
    }
    DBTestResult r = testConnection(stored->meta, stored->secrets);
    if (r.ok) {
        out.test = "connected";
        if (!r.serverVersion.empty()) out.test += " · server " + r.serverVersion;
    } else {
        // A failed test still returns a successful result, with the failure text in `test`.
        out.test = "FAILED: " + r.error + " (the connection is saved; fix it in the Vesk app or with another add_database call)";
    }
    return out;
}

} // namespace vesk
