// Opening a saved connection: the engine's driver settings (TLS by mode), an SSH tunnel when the
// connection asks for one, the connection test and the server's version. Drivers never dial
// through the tunnel themselves: they connect to the tunnel's loopback listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "dbbrowser/dbstore.h"
#include "dbbrowser/sql.h"

struct vssh_tunnel;
struct vssh_ops;

namespace vesk {

// One open SSH connection forwarding a loopback port to the database server; closed with the
// object.
class sshTunnel {
public:
    sshTunnel(const vssh_ops* ops, vssh_tunnel* t) : ops_(ops), t_(t) {}
    ~sshTunnel();
    sshTunnel(const sshTunnel&) = delete;
    sshTunnel& operator=(const sshTunnel&) = delete;

    // The server's host key fingerprint when it was accepted on first use (no pin); empty
    // when a pinned fingerprint matched.
    std::string Fingerprint;
    int localPort = 0;
    // Why the last forwarded connection failed, or "".
    std::string lastError() const;
    void close();

private:
    const vssh_ops* ops_;
    vssh_tunnel* t_;
};

struct dbOpened {
    std::shared_ptr<sqlDB> db;
    std::function<void()> closer; // after closing the pool: ends the tunnel
    std::shared_ptr<sshTunnel> tunnel;
};

struct DBTestResult {
    bool ok = false;
    std::string serverVersion;
    std::string error;
};
inline auto recordFields(const DBTestResult*) {
    return rec::fields(rec::req("ok", &DBTestResult::ok), rec::req("serverVersion", &DBTestResult::serverVersion),
                           rec::req("error", &DBTestResult::error));
}

// The pool (connecting lazily), its closer and the tunnel.
Result<dbOpened> openUserDB(const DBConnMeta& meta, const dbConnSecrets& secrets);
// Opens, pings within 8 s, reads the version and closes everything; never fails otherwise.
DBTestResult testConnection(const DBConnMeta& meta, const dbConnSecrets& secrets);
// The server's version; "" on any failure.
std::string dbServerVersion(const Ctx& ctx, queryer& db, std::string_view engine);
// Opens the SSH connection of `ssh`, checks its host key, logs in and forwards to target.
Result<std::shared_ptr<sshTunnel>> newSSHTunnel(const dbConnSecrets& secrets, const DBSSHOptions& ssh,
                                                const std::string& targetHost, int targetPort);

// A leading "~/" replaced by the home folder.
std::string expandHome(std::string_view path);
// A value of a PostgreSQL keyword/value connection string: quoted, with \ and ' escaped.
std::string pgConnValue(std::string_view v);

// The driver settings of each engine (the tunnel's local port, or 0 without one).
Result<sqlSettings> pgSettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort);
Result<sqlSettings> mySettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort);
Result<sqlSettings> msSettings(const DBConnMeta& meta, int port, const std::string& password, int tunnelPort);

} // namespace vesk
