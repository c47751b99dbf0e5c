// Saved database connections: rows of the vault's db_connections table, their four secrets kept
// only sealed with the vault key. Every process that opens the vault uses these directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/error.h"

namespace vesk {

class Vault;

struct DBTLSOptions {
    std::string mode; // "", disable, prefer, require, verify-ca, verify-full (any text is kept)
    std::string caCertPath;
    std::string clientCertPath;
    std::string clientKeyPath;
};
inline auto recordFields(const DBTLSOptions*) {
    return rec::fields(rec::req("mode", &DBTLSOptions::mode), rec::req("caCertPath", &DBTLSOptions::caCertPath),
                           rec::req("clientCertPath", &DBTLSOptions::clientCertPath),
                           rec::req("clientKeyPath", &DBTLSOptions::clientKeyPath));
}

struct DBSSHOptions {
    bool enabled = false;
    std::string host;
    int port = 0; // 0: 22
    std::string user;
    std::string auth; // key ("" and anything else), agent, password, vault
    std::string keyPath;
    std::string hostFingerprint; // pinned by the first tunnelled session
};
inline auto recordFields(const DBSSHOptions*) {
    return rec::fields(rec::req("enabled", &DBSSHOptions::enabled), rec::req("host", &DBSSHOptions::host),
                           rec::req("port", &DBSSHOptions::port), rec::req("user", &DBSSHOptions::user),
                           rec::req("auth", &DBSSHOptions::auth), rec::req("keyPath", &DBSSHOptions::keyPath),
                           rec::req("hostFingerprint", &DBSSHOptions::hostFingerprint));
}

struct DBConnOptions {
    DBTLSOptions tls;
    DBSSHOptions ssh;
    std::string color;
    bool readOnly = false;
    std::map<std::string, std::string> params; // kept as given, left out when empty
};
inline auto recordFields(const DBConnOptions*) {
    return rec::fields(rec::req("tls", &DBConnOptions::tls), rec::req("ssh", &DBConnOptions::ssh),
                           rec::req("color", &DBConnOptions::color), rec::req("readOnly", &DBConnOptions::readOnly),
                           rec::opt("params", &DBConnOptions::params));
}

// A saved connection without its secrets.
struct DBConnMeta {
    std::string id; // empty: still to be inserted
    std::string projectId;
    std::string name;
    std::string engine;
    std::string host;
    int port = 0; // 0: the engine's default
    std::string database;
    std::string username;
    DBConnOptions options;
    bool hasPassword = false;
    int64_t updatedAt = 0;
    int64_t lastOpenedAt = 0;
};
inline auto recordFields(const DBConnMeta*) {
    return rec::fields(
        rec::req("id", &DBConnMeta::id), rec::req("projectId", &DBConnMeta::projectId),
        rec::req("name", &DBConnMeta::name), rec::req("engine", &DBConnMeta::engine),
        rec::req("host", &DBConnMeta::host), rec::req("port", &DBConnMeta::port),
        rec::req("database", &DBConnMeta::database), rec::req("username", &DBConnMeta::username),
        rec::req("options", &DBConnMeta::options), rec::req("hasPassword", &DBConnMeta::hasPassword),
        rec::req("updatedAt", &DBConnMeta::updatedAt), rec::req("lastOpenedAt", &DBConnMeta::lastOpenedAt));
}

// The four secrets, always in this order; an empty one is absent.
struct dbConnSecrets {
    std::string password;
    std::string sshPassword;
    std::string sshKeyPassphrase;
    std::string sshKey; // a private key in OpenSSH or PEM form (login kind "vault")
};
inline auto recordFields(const dbConnSecrets*) {
    return rec::fields(rec::opt("password", &dbConnSecrets::password),
                           rec::opt("sshPassword", &dbConnSecrets::sshPassword),
                           rec::opt("sshKeyPassphrase", &dbConnSecrets::sshKeyPassphrase),
                           rec::opt("sshKey", &dbConnSecrets::sshKey));
}

struct dbEngine {
    std::string_view name;
    int defaultPort; // 0: a local file
    std::string_view label;
};
// postgres, mysql, mariadb, sqlite, mssql; nullptr for any other name.
const dbEngine* findDBEngine(std::string_view name);

// The options column: every key written (params only when it has members); text that is not
// JSON of this shape reads as empty options.
std::string encodeDBConnOptions(const DBConnOptions& o);
DBConnOptions decodeDBConnOptions(std::string_view text);

struct DBConnWithSecrets {
    DBConnMeta meta;
    dbConnSecrets secrets;
};

extern const Error errNoSuchDBConn; // "no such database connection"

Result<std::vector<DBConnMeta>> listDBConns(Vault& v, std::string_view projectId);
Result<std::vector<DBConnMeta>> listAllDBConns(Vault& v);
// The first connection of the project whose name matches ignoring case; none when the listing
// fails.
std::optional<DBConnMeta> findDBConnByName(Vault& v, std::string_view projectId, std::string_view name);
Result<DBConnWithSecrets> getDBConn(Vault& v, std::string_view id);
// Inserts a record without an id, else saves over that row; an empty secret keeps the stored one
// unless keepStored is false (the given secrets then replace all four).
Result<DBConnMeta> putDBConn(Vault& v, DBConnMeta meta, const dbConnSecrets& secrets, bool keepStored = true);
// Whether saving `next` over `stored` points the connection at another server or login, or
// reaches it another way (engine, host, port, user; SSH host, port or user; TLS mode or any
// TLS file): the stored secrets do not belong there.
bool dbConnTargetChanged(const DBConnMeta& stored, const DBConnMeta& next);
// Removes a connection, leaving a tombstone; an id without a row succeeds.
Result<void> deleteDBConn(Vault& v, std::string_view id);
// Stamps last_opened_at; failures are ignored.
void touchDBConnOpened(Vault& v, std::string_view id);
// COUNT(*), MAX(updated_at), MAX(created_at) as "%d:%d:%d"; none when the query fails.
std::optional<std::string> dbConnsSignature(Vault& v);

} // namespace vesk
