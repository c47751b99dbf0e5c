// `vesk db list | add | open`: a project's saved database connections, and opening one (or a
// SQLite file) in the running Vesk window through a vesk:// link.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "agent/cli_run.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdial.h"
#include "dbbrowser/dbstore.h"
#include "platform/desktop_services.h"

namespace vesk {

namespace {

constexpr std::string_view kAddUsage =
    "usage: vesk db add \"name\" -e engine [-host h] [-port n] [-db name] [-user u]\n"
    "  [--password-stdin] [-tls mode] [--read-only] [--test]\n"
    "  [-ssh-host h] [-ssh-port n] [-ssh-user u] [-ssh-auth key|agent|password] [-ssh-key path]\n"
    "engines: postgres mysql mariadb sqlite mssql; for sqlite -db is the file path";

// Empty text, trailing characters or a value out of int range all give 0. A missing -port or
// -ssh-port is therefore stored as 0.
int number(const std::string& s) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Expands a leading home marker, makes the path absolute and normalises it. If the filesystem call
// fails, the expanded but relative path is returned.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(expandHome(path), ec);
    return ec ? expandHome(path) : abs.lexically_normal().string();
}

// Reads standard input to end of file and retries reads interrupted by a signal. Any other read
// error fails the whole read.
Result<std::string> readPasswordStdin() {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A saved text as the terminal may show it: as it is when it needs no escape, else quoted with
// its control characters escaped, as the "Saved database" line writes a name.
std::string shown(const std::string& s) {
    std::string q = goQuote(s);
    // A quoted text exactly two characters longer than the input means only the surrounding quotes
    // were added, so the raw text is printed.
    return q.size() == s.size() + 2 ? s : q;
}

int dbList(CliRun& run) {
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto list = listDBConns(*run.vault, project->id);
    if (!list) return cliFail(list.error());
    if (list->empty()) {
        cliOut("No databases connected.\n");
        return 0;
    }
    std::string out;
    for (const auto& c : *list) {
        // SQLite connections show only the file in -db. Other engines print
        // user@host:port/database, each part passed through shown.
        std::string target = c.engine == "sqlite" ? shown(c.database)
                                                  : format("%s@%s:%d/%s", shown(c.username).c_str(), shown(c.host).c_str(),
                                                           c.port, shown(c.database).c_str());
        std::string marks = std::string(c.options.ssh.enabled ? " [ssh]" : "") + (c.options.readOnly ? " [read-only]" : "");
        out += format("  %-24s %-10s %s%s\n", shown(c.name).c_str(), shown(c.engine).c_str(), target.c_str(),
                      marks.c_str());
    }
    cliOut(out);
    return 0;
}

int dbAdd(CliRun& run) {
    const CliArgs& a = run.args;
    // Positional words are "db", "add" and the name, so the name is word 2.
    std::string name = a.word(2);
    std::string engine = a.flagValue({"e", "engine"});
    if (name.empty() || engine.empty()) return cliErr(kAddUsage);
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;

    DBConnMeta m;
    m.projectId = project->id;
    m.name = name;
    m.engine = engine;
    m.host = a.flagValue({"host"});
    m.port = number(a.flagValue({"port"}));
    m.database = a.flagValue({"db", "database"});
    m.username = a.flagValue({"user"});
    m.options.tls.mode = a.flagValue({"tls"});
    m.options.tls.caCertPath = a.flagValue({"tls-ca"});
    DBSSHOptions& ssh = m.options.ssh;
    ssh.host = a.flagValue({"ssh-host"});
    // SSH is on exactly when an -ssh-host was given. Without -ssh-auth, key authentication is
    // recorded.
    ssh.enabled = !ssh.host.empty();
    ssh.port = number(a.flagValue({"ssh-port"}));
    ssh.user = a.flagValue({"ssh-user"});
    ssh.auth = a.flagValue({"ssh-auth"});
    if (ssh.auth.empty()) ssh.auth = "key";
    ssh.keyPath = a.flagValue({"ssh-key"});
    m.options.readOnly = a.has("read-only");

    bool keepSecrets = true;
    // Re-adding an existing name updates that connection. Its id and colour carry over, and the
    // saved SSH host fingerprint is kept only when the SSH host and port are unchanged.
    if (auto existing = findDBConnByName(*run.vault, project->id, name)) {
        m.id = existing->id;
        m.options.color = existing->options.color;
        const DBSSHOptions& old = existing->options.ssh;
        if (old.host == ssh.host && old.port == ssh.port) ssh.hostFingerprint = old.hostFingerprint;
        // Secrets saved for one server are never sent to another.
        keepSecrets = !dbConnTargetChanged(*existing, m);
    }

    dbConnSecrets secrets;
    // The password is read before saving, so a failed read leaves the stored connection untouched.
    if (a.has("password-stdin")) {
        auto pw = readPasswordStdin();
        if (!pw) return cliErr("vesk: read password: " + pw.error().message());
        secrets.password = std::move(*pw);
    }
    auto saved = putDBConn(*run.vault, m, secrets, keepSecrets);
    if (!saved) return cliFail(saved.error());
    // keepSecrets false means putDBConn was told not to keep the old password and SSH secrets, and
    // the user is told why.
    if (!keepSecrets)
        cliOut("The connection now points at another server or login, or has other TLS settings, so its stored "
               "password and SSH secrets were dropped.\n");
    cliOut(format("Saved database %s in project %s.\n", goQuote(saved->name).c_str(), project->name.c_str()));
    if (!a.has("test")) return 0;

    // The test reads the connection back from the vault so that it runs with the secrets as
    // stored, including ones kept from before when no new password was given.
    auto stored = getDBConn(*run.vault, saved->id);
    if (!stored) return cliErr("vesk: re-read: " + stored.error().message());
    DBTestResult r = testConnection(stored->meta, stored->secrets);
    if (r.ok) {
        cliOut(format("Test: connected (server %s)\n", r.serverVersion.c_str()));
        return 0;
    }
    cliOut(format("Test: FAILED — %s\n", r.error.c_str()));
    return 1;
}

int dbOpen(CliRun& run) {
    std::string arg = run.args.word(2);
    if (arg.empty()) return cliErr("usage: vesk db open <connection-name | sqlite-file-path>");
    std::string path = absolute(arg);
    // An existing path is always treated as a SQLite file, even when a saved connection has the
    // same name. No project or vault is needed on that path.
    if (::access(path.c_str(), F_OK) == 0) {
        if (auto r = openDatabaseLink(dbLinkKind::file, path); !r) return cliFail(r.error());
        cliOut(format("Opening %s in %s.\n", path.c_str(), "Vesk"));
        return 0;
    }
    auto project = projectGlobalFirst(run);
    if (!project) return cliFail("no such file, and no project here to look up a connection name");
    if (!vaultReady(run)) return 1;
    std::optional<DBConnMeta> found = findDBConnByName(*run.vault, project->id, arg);
    // A name not found in the project is looked up in its global companion project, if there is
    // one.
    if (!found)
        if (auto g = globalCompanion(run, *project)) found = findDBConnByName(*run.vault, *g, arg);
    if (!found)
        return cliErr(format("vesk: no database connection named %s in project %s", goQuote(arg).c_str(),
                             project->name.c_str()));
    if (auto r = openDatabaseLink(dbLinkKind::conn, found->id); !r) return cliFail(r.error());
    cliOut(format("Opening %s in %s.\n", goQuote(found->name).c_str(), "Vesk"));
    return 0;
}

} // namespace

int cmdDb(CliRun& run) {
    std::string action = run.args.word(1);
    if (action == "list") return dbList(run);
    if (action == "add") return dbAdd(run);
    if (action == "open") return dbOpen(run);
    return cliErr("usage: vesk db list | add | open");
}

} // namespace vesk
