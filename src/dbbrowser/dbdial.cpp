/*
 * Opens a saved database connection. It builds the engine's driver settings, first setting up an
 * SSH tunnel when the connection asks for one, and it can test the connection. openUserDB works
 * out the port, calls newSSHTunnel when SSH is enabled (gather auth material, connect, check the
 * host key, log in, forward a port), then passes the tunnel's local port to engineSettings and
 * opens the pool with openWith. The sshTunnel is shared: dbOpened holds it, and so does its closer
 * lambda. testConnection runs the whole path, then closes the pool before running the closer.
 */
#include "dbbrowser/dbdial.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/module.h"
#include "base/process.h"
#include "base/text.h"
#include "dbbrowser/sshtunnel.h"

namespace vesk {


namespace {

// Deadline for testConnection, covering both the ping and the version query.
constexpr auto kTestTimeout = std::chrono::seconds(8);
// Passed to the ssh module's connect as its timeout in milliseconds.
constexpr int kSSHTimeoutMs = 10000;

// An unset HOME gives "", which callers join as-is when building ~/ paths and the known_hosts
// path.
std::string homeDir() { return getEnv("HOME").value_or(""); }

// Loads the module's entry symbol and calls it for the operation table; a null table or one whose
// abi differs from VSSH_ABI is refused before any of its functions are used.
Result<const vssh_ops*> sshOps() {
    void* sym = TRY(moduleSymbol("ssh", "vesk_ssh_ops"));
    const vssh_ops* ops = reinterpret_cast<vssh_ops_fn>(sym)();
    if (!ops || ops->abi != VSSH_ABI) return fail("the ssh module does not match this build");
    return ops;
}

// Every char* the module hands back (errors, listed keys, last errors) goes through here, so it is
// copied and then released exactly once through free_text; a null pointer gives "".
std::string takeText(const vssh_ops* ops, char* s) {
    std::string out = s ? s : "";
    if (s) ops->free_text(s);
    return out;
}

// Reads the CA file of a MySQL connection: it must hold at least one PEM certificate.
Result<void> checkCAFile(const std::string& path) {
    // Reads at most 16 MiB (16 << 20 bytes).
    auto pem = readFileCapped(path, 16u << 20);
    if (!pem) return fail(wrap(pem.error(), "read CA certificate"));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    int found = 0;
    // Reads PEM certificates one after another until a read fails or the buffer ends; only the
    // count matters, so each one is freed at once.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        found++;
        X509_free(cert);
    }
    BIO_free(bio);
    if (!found) return fail("no certificates found in " + path);
    return {};
}

// Connects to the agent socket and closes it straight away, so a stale SSH_AUTH_SOCK fails here
// with the errno text rather than later at login.
Result<void> checkAgent(std::string_view sock) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("connect to SSH agent: " + errnoMessage(errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the zeroed sockaddr supplies; with
    // Linux's 108-byte sun_path, the longest path allowed is 107 characters.
    if (sock.size() >= sizeof a.sun_path) {
        ::close(fd);
        return fail("connect to SSH agent: the socket path is too long");
    }
    std::memcpy(a.sun_path, sock.data(), sock.size());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // errno is saved before close, which could overwrite it.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail("connect to SSH agent: " + errnoMessage(err));
    return {};
}

Result<dbOpened> openWith(const DBConnMeta& meta, sqlSettings settings, std::shared_ptr<sshTunnel> tunnel) {
    auto driver = TRY(sqlDriverFor(meta.engine));
    auto db = sqlDB::open(driver, std::move(settings));
    if (!db) return fail(wrap(db.error(), "invalid connection settings"));
    dbOpened out;
    out.db = std::move(*db);
    out.tunnel = tunnel;
    // The closer holds its own copy of the tunnel pointer, so the tunnel lives at least as long as
    // the closer; without a tunnel the closer does nothing.
    out.closer = [tunnel] {
        if (tunnel) tunnel->close();
    };
    return out;
}

} // namespace

// ---- helpers ----

std::string expandHome(std::string_view path) {
    // Only a "~/" prefix is expanded; "~" alone or "~user/x" comes back unchanged.
    if (path.starts_with("~/")) return joinPath(homeDir(), path.substr(2));
    return std::string(path);
}

// Example: O'Brien becomes 'O\'Brien'. The value is always quoted, so empty values and spaces
// survive.
std::string pgConnValue(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// ---- per-engine settings ----

Result<sqlSettings> pgSettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort) {
    const DBTLSOptions& tls = meta.options.tls;
    std::string s = "host=" + pgConnValue(meta.host);
    // Through a tunnel libpq connects to its listener and still checks certificates against host.
    if (tunnelPort > 0) s += " hostaddr=" + pgConnValue("127.0.0.1");
    // A tunnel port greater than zero means a tunnel exists; then the tunnel's port replaces the
    // server's.
    s += " port=" + std::to_string(tunnelPort > 0 ? tunnelPort : port);
    // An empty mode falls back to prefer.
    s += " sslmode=" + pgConnValue(tls.mode.empty() ? "prefer" : tls.mode);
    // Empty values are left out of the string entirely.
    auto add = [&](const char* key, const std::string& v) {
        if (!v.empty()) s += std::string(" ") + key + "=" + pgConnValue(v);
    };
    add("user", meta.username);
    add("password", password);
    add("dbname", meta.database);
    add("sslrootcert", tls.caCertPath);
    add("sslcert", tls.clientCertPath);
    add("sslkey", tls.clientKeyPath);
    // A read-only connection is read-only in the server too.
    if (meta.options.readOnly) s += " options=" + pgConnValue("-c default_transaction_read_only=on");
    // The whole keyword/value string goes to the driver as a single setting.
    return sqlSettings{{"conninfo", s}};
}

Result<sqlSettings> mySettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort) {
    const DBTLSOptions& tls = meta.options.tls;
    std::string mode;
    std::string ca;
    // Maps the shared mode names to the driver's values: "" and prefer give preferred, disable
    // gives false, require gives skip-verify (no certificate check), and any unknown mode gives
    // false.
    if (tls.mode.empty() || tls.mode == "prefer") mode = "preferred";
    else if (tls.mode == "disable") mode = "false";
    else if (tls.mode == "require") mode = "skip-verify";
    else if (tls.mode == "verify-ca" || tls.mode == "verify-full") {
        if (tunnelPort > 0)
            return fail("TLS with certificate checks (" + tls.mode +
                        ") can't check the server's name through an SSH tunnel on MySQL and MariaDB; use require");
        if (!tls.caCertPath.empty()) {
            // The CA file must hold at least one certificate before custom mode uses it.
            TRY(checkCAFile(tls.caCertPath));
            mode = "custom";
            ca = tls.caCertPath;
        } else {
            mode = "true";
        }
    } else {
        mode = "false";
    }
    // read_only and multi always take opposite values.
    sqlSettings s{{"host", tunnelPort > 0 ? "127.0.0.1" : meta.host},
                  {"port", std::to_string(tunnelPort > 0 ? tunnelPort : port)},
                  {"user", meta.username},
                  {"password", password},
                  {"database", meta.database},
                  {"tls", mode},
                  {"read_only", meta.options.readOnly ? "1" : "0"},
                  {"multi", meta.options.readOnly ? "0" : "1"}};
    if (!ca.empty()) s.emplace_back("ca", ca);
    return s;
}

Result<sqlSettings> msSettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort) {
    const std::string& mode = meta.options.tls.mode;
    // FreeTDS's levels: "off" sends no TLS at all, "request" encrypts at least the log-in (all of
    // it when the server asks), "require" refuses a server without TLS.
    std::string encrypt = "request";
    // Any mode other than disable, require or the verify modes, including "" and prefer, stays at
    // request.
    if (mode == "disable") encrypt = "off";
    else if (mode == "require") encrypt = "require";
    else if (mode == "verify-ca" || mode == "verify-full")
        return fail("SQL Server connections here can't check the server's certificate (" + mode +
                    "); use require for an encrypted connection without the check");
    return sqlSettings{{"host", tunnelPort > 0 ? "127.0.0.1" : meta.host},
                       {"port", std::to_string(tunnelPort > 0 ? tunnelPort : port)},
                       {"user", meta.username},
                       {"password", password},
                       {"database", meta.database},
                       {"encrypt", encrypt}};
}

// ---- SSH ----

sshTunnel::~sshTunnel() { close(); }

// Nulling t_ makes close idempotent, so an explicit close followed by the destructor closes only
// once.
void sshTunnel::close() {
    if (t_) ops_->close(t_);
    t_ = nullptr;
}

std::string sshTunnel::lastError() const { return t_ ? takeText(ops_, ops_->last_error(t_)) : ""; }

// Order: all auth material is gathered and checked before any network connect; the host key is
// checked before any credentials are sent; forwarding comes only after login succeeds.
Result<std::shared_ptr<sshTunnel>> newSSHTunnel(const dbConnSecrets& secrets, const DBSSHOptions& ssh,
                                                const std::string& targetHost, int targetPort) {
    if (ssh.host.empty()) return fail("SSH host is missing");
    const std::string& auth = ssh.auth;
    std::string how;
    std::string agentSock;
    std::string keyText;
    // Any auth value other than agent, vault or password, including "", means a key file.
    if (auth == "agent") {
        agentSock = getEnv("SSH_AUTH_SOCK").value_or("");
        if (agentSock.empty()) return fail("no SSH agent running (SSH_AUTH_SOCK is empty)");
        TRY(checkAgent(agentSock));
        how = "through the SSH agent";
    } else if (auth == "vault") {
        if (secrets.sshKey.empty()) return fail("the connection's SSH key is missing");
        keyText = secrets.sshKey;
        how = "with the connection's saved key";
    } else if (auth == "password") {
        how = "with a password";
    } else {
        if (ssh.keyPath.empty()) return fail("SSH key file is missing");
        std::string path = expandHome(ssh.keyPath);
        // Key files are capped at 1 MiB.
        auto text = readFileCapped(path, 1u << 20);
        if (!text) return fail(wrap(text.error(), "read SSH key"));
        keyText = std::move(*text);
        how = "with the key " + ssh.keyPath;
    }
    const vssh_ops* ops = TRY(sshOps());
    // The parsed key is released through the module's free_key on every return; it stays null for
    // agent and password auth.
    std::unique_ptr<vssh_key, void (*)(vssh_key*)> key(nullptr, ops->free_key);
    if (!keyText.empty()) {
        vssh_key* k = nullptr;
        char* err = nullptr;
        // The first attempt runs without a passphrase.
        int rc = ops->parse_key(keyText.data(), keyText.size(), nullptr, &k, &err);
        // Only a key file is retried, once, with the saved passphrase; an encrypted vault key
        // falls through and fails below.
        if (rc == VSSH_NEED_PASSPHRASE && auth != "vault") {
            if (secrets.sshKeyPassphrase.empty()) return fail("parse SSH key: the key needs its passphrase");
            rc = ops->parse_key(keyText.data(), keyText.size(), secrets.sshKeyPassphrase.c_str(), &k, &err);
        }
        if (rc == VSSH_NEED_PASSPHRASE) return fail("parse SSH key: the key needs a passphrase");
        if (rc != VSSH_OK) return fail("parse SSH key: " + takeText(ops, err));
        key.reset(k);
    }

    std::string knownHosts = joinPath(homeDir(), ".ssh/known_hosts");
    vssh_tunnel* raw = nullptr;
    char* err = nullptr;
    if (ops->connect(ssh.host.c_str(), ssh.port, ssh.user.c_str(), kSSHTimeoutMs, knownHosts.c_str(), &raw, &err) !=
        VSSH_OK)
        return fail("SSH: " + takeText(ops, err));
    // The tunnel object exists from here on, so every early return below closes the SSH connection
    // through its destructor.
    auto tunnel = std::make_shared<sshTunnel>(ops, raw);

    // The host key: a pin decides; without one, the user's known_hosts may refuse it.
    std::string fp = ops->fingerprint(raw);
    // With a pin, a mismatch fails and a match leaves Fingerprint empty.
    if (!ssh.hostFingerprint.empty()) {
        if (fp != ssh.hostFingerprint)
            return fail("SSH: host key changed: got " + fp + ", pinned " + ssh.hostFingerprint +
                        " — remove and re-add the connection if the server was reinstalled");
    } else {
        char* listed = nullptr;
        // Only a different listed key refuses; a host missing from known_hosts is accepted, and
        // its fingerprint is kept for the caller.
        if (ops->known(raw, &listed) == VSSH_KNOWN_OTHER_KEY) {
            std::string other = takeText(ops, listed);
            return fail("SSH: host key changed: got " + fp + ", ~/.ssh/known_hosts lists " +
                        (other.empty() ? std::string("another key") : other) +
                        " for this server — check the server, then fix its entry in ~/.ssh/known_hosts");
        }
        // Frees the listed text even when it is not used.
        takeText(ops, listed);
        tunnel->Fingerprint = fp;
    }

    int rc;
    if (auth == "agent") rc = ops->auth_agent(raw, &err);
    else if (auth == "password") rc = ops->auth_password(raw, secrets.sshPassword.c_str(), &err);
    else rc = ops->auth_key(raw, key.get(), &err);
    std::string login = "login as " + ssh.user + " " + how;
    // A refusal and other failures give distinct messages.
    if (rc == VSSH_DENIED) return fail("SSH: " + login + " was refused (" + takeText(ops, err) + ")");
    if (rc != VSSH_OK) return fail("SSH: " + login + ": " + takeText(ops, err));

    int local = 0;
    // Forwards to the target as seen from the SSH server; local receives the loopback port that
    // engineSettings uses.
    if (ops->forward(raw, targetHost.c_str(), targetPort, &local, &err) != VSSH_OK)
        return fail("SSH: " + takeText(ops, err));
    tunnel->localPort = local;
    return tunnel;
}

// ---- opening ----

namespace {

// A tport of 0 means no tunnel. For sqlite, stat makes a missing file fail here with its errno
// text.
Result<sqlSettings> engineSettings(const DBConnMeta& meta, int port, const std::string& password, int tport) {
    if (meta.engine == "postgres") return pgSettings(meta, port, password, tport);
    if (meta.engine == "mysql" || meta.engine == "mariadb") return mySettings(meta, port, password, tport);
    if (meta.engine == "mssql") return msSettings(meta, port, password, tport);
    if (meta.engine == "sqlite") {
        std::string path = expandHome(meta.database);
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return fail("database file: " + path + ": " + errnoMessage(errno));
        return sqlSettings{{"path", path}, {"read_only", meta.options.readOnly ? "1" : "0"}};
    }
    return fail("unknown database engine " + goQuote(meta.engine));
}

} // namespace

Result<dbOpened> openUserDB(const DBConnMeta& meta, const dbConnSecrets& secrets) {
    const dbEngine* engine = findDBEngine(meta.engine);
    // Example: port 0 with an engine whose defaultPort is 5432 gives 5432; an unknown engine with
    // port 0 stays 0.
    int port = meta.port != 0 ? meta.port : (engine ? engine->defaultPort : 0);
    std::shared_ptr<sshTunnel> tunnel;
    if (meta.options.ssh.enabled) {
        // The sqlite check comes before the lookup, so that case gets its own message.
        if (meta.engine == "sqlite") return fail("a local sqlite file can't be reached over SSH");
        if (!engine) return fail("unknown database engine " + goQuote(meta.engine));
        tunnel = TRY(newSSHTunnel(secrets, meta.options.ssh, meta.host, port));
    }
    auto settings = engineSettings(meta, port, secrets.password, tunnel ? tunnel->localPort : 0);
    if (!settings) return std::unexpected(settings.error()); // the tunnel closes with its last holder
    return openWith(meta, std::move(*settings), tunnel);
}

// Uses one query per engine; an unknown engine, a failed query, no row, an empty row or a first
// column that is not text or bytes all give "".
std::string dbServerVersion(const Ctx& ctx, queryer& db, std::string_view engine) {
    const char* q = nullptr;
    if (engine == "postgres") q = "SELECT current_setting('server_version')";
    else if (engine == "mysql" || engine == "mariadb") q = "SELECT version()";
    else if (engine == "mssql") q = "SELECT CAST(SERVERPROPERTY('productversion') AS nvarchar(64))";
    else if (engine == "sqlite") q = "SELECT sqlite_version()";
    if (!q) return "";
    auto row = db.queryRow(ctx, q);
    // Three levels are checked: a query error, no row, and a row with no columns.
    if (!row || !*row || (*row)->empty()) return "";
    const sqlValue& v = (**row)[0];
    return v.kind == sqlKind::text || v.kind == sqlKind::bytes ? v.bytes : "";
}

DBTestResult testConnection(const DBConnMeta& meta, const dbConnSecrets& secrets) {
    DBTestResult out;
    auto opened = openUserDB(meta, secrets);
    if (!opened) {
        out.error = opened.error().message();
        return out;
    }
    // Limits the pool to one open connection; the ping and the version query share the 8-second
    // ctx.
    opened->db->setLimits({.maxOpen = 1, .maxIdle = 1});
    Ctx ctx = Ctx::withTimeout(Ctx::background(), kTestTimeout);
    if (auto ping = opened->db->ping(ctx); !ping) {
        out.error = ping.error().message();
        // A tunnel that could not reach the database says why.
        if (opened->tunnel)
            if (std::string why = opened->tunnel->lastError(); !why.empty()) out.error += " (SSH: " + why + ")";
    } else {
        out.ok = true;
        out.serverVersion = dbServerVersion(ctx, *opened->db, meta.engine);
    }
    // The pool is closed first, then the closer ends the tunnel, as the closer's contract in
    // dbOpened requires.
    opened->db->close();
    opened->closer();
    return out;
}

} // namespace vesk
