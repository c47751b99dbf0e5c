/*
 * Reads and writes saved connections in the vault's db_connections table. Every read selects
 * kConnColumns and decodes the row by position in scanDBConn; options are kept as JSON text, and
 * secrets as JSON sealed by the vault. putDBConn validates a record and then either updates an
 * existing row, merging blank secrets with the stored ones, or inserts a new row with a fresh id;
 * both paths mark the row dirty. Deletion records a tombstone first, and dbConnsSignature builds a
 * short text from the row count and the newest timestamps.
 */
#include "dbbrowser/dbstore.h"

#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/vault.h"

namespace vesk {

// getDBConn returns this both when its query fails and when no row has the id.
const Error errNoSuchDBConn = Error::make("no such database connection");


namespace {

// findDBEngine searches this array in order; mysql and mariadb share port 3306, and sqlite has 0
// because it opens a file.
constexpr dbEngine kEngines[] = {
    {"postgres", 5432, "PostgreSQL"}, {"mysql", 3306, "MySQL"}, {"mariadb", 3306, "MariaDB"},
    {"sqlite", 0, "SQLite"},          {"mssql", 1433, "SQL Server"},
};

// scanDBConn reads these columns by index 0 to 11, so the two must change together.
constexpr const char* kConnColumns =
    "id, project_id, name, engine, host, port, db_name, username, options, secrets, updated_at, last_opened_at";

// The sealed secrets text is kept beside the meta so each caller decides whether to open it.
struct scanned {
    DBConnMeta meta;
    std::string sealed;
};

scanned scanDBConn(const SqlRow& r) {
    scanned s;
    s.meta.id = r.text(0);
    s.meta.projectId = r.text(1);
    s.meta.name = r.text(2);
    s.meta.engine = r.text(3);
    s.meta.host = r.text(4);
    s.meta.port = static_cast<int>(r.integer(5));
    s.meta.database = r.text(6);
    s.meta.username = r.text(7);
    s.meta.options = decodeDBConnOptions(r.text(8));
    s.sealed = r.text(9);
    s.meta.updatedAt = r.integer(10);
    s.meta.lastOpenedAt = r.integer(11);
    return s;
}

// An empty column yields four empty secrets without touching the vault; a failure to open the
// sealed text or to parse it fails, as does JSON that is not an object, and errors from the
// lenient read are ignored.
Result<dbConnSecrets> openDBSecrets(Vault& v, const std::string& sealed) {
    dbConnSecrets out;
    if (sealed.empty()) return out;
    std::string plain = TRY(v.open(sealed));
    Json j = TRY(parseJson(plain));
    if (!j.is_object()) return fail("the stored secrets are damaged");
    (void)rec::read(j, out, rec::Mode::lenient);
    return out;
}

Result<std::string> sealDBConn(Vault& v, const dbConnSecrets& s) { return v.seal(dumpJson(rec::encode(s))); }

// where must be empty or start with a space. Secrets are opened only to set hasPassword, so a row
// whose secrets fail to open is still listed, with hasPassword false.
Result<std::vector<DBConnMeta>> listWhere(Vault& v, const std::string& where, const std::vector<SqlArg>& args) {
    std::vector<DBConnMeta> out;
    auto rows = TRY(v.db().query(std::string("SELECT ") + kConnColumns + " FROM db_connections" + where +
                                     " ORDER BY name COLLATE NOCASE",
                                 args));
    for (const auto& r : rows) {
        scanned s = scanDBConn(r);
        auto secrets = openDBSecrets(v, s.sealed);
        s.meta.hasPassword = secrets && !secrets->password.empty();
        out.push_back(std::move(s.meta));
    }
    return out;
}

} // namespace

const dbEngine* findDBEngine(std::string_view name) {
    for (const auto& e : kEngines)
        if (e.name == name) return &e;
    return nullptr;
}

std::string encodeDBConnOptions(const DBConnOptions& o) { return dumpJson(rec::encode(o)); }

DBConnOptions decodeDBConnOptions(std::string_view text) {
    DBConnOptions o;
    // Text that does not parse leaves the default options, and errors from the lenient read are
    // ignored.
    if (auto j = parseJson(text)) (void)rec::read(*j, o, rec::Mode::lenient);
    return o;
}

Result<std::vector<DBConnMeta>> listDBConns(Vault& v, std::string_view projectId) {
    return listWhere(v, " WHERE project_id = ?", {SqlArg(projectId)});
}

Result<std::vector<DBConnMeta>> listAllDBConns(Vault& v) { return listWhere(v, "", {}); }

// Lists the whole project and returns the first name that matches ignoring ASCII case, in the
// listing's name order.
std::optional<DBConnMeta> findDBConnByName(Vault& v, std::string_view projectId, std::string_view name) {
    auto list = listDBConns(v, projectId);
    if (!list) return std::nullopt;
    for (auto& c : *list)
        if (equalFoldAscii(c.name, name)) return c;
    return std::nullopt;
}

Result<DBConnWithSecrets> getDBConn(Vault& v, std::string_view id) {
    auto rows = v.db().query(std::string("SELECT ") + kConnColumns + " FROM db_connections WHERE id = ?", {SqlArg(id)});
    if (!rows || rows->empty()) return fail(errNoSuchDBConn);
    scanned s = scanDBConn(rows->front());
    DBConnWithSecrets out;
    // A failure to open the secrets fails the whole get.
    out.secrets = TRY(openDBSecrets(v, s.sealed));
    out.meta = std::move(s.meta);
    out.meta.hasPassword = !out.secrets.password.empty();
    return out;
}

bool dbConnTargetChanged(const DBConnMeta& a, const DBConnMeta& b) {
    const DBSSHOptions &sa = a.options.ssh, &sb = b.options.ssh;
    const DBTLSOptions &ta = a.options.tls, &tb = b.options.tls;
    // No mode means prefer.
    auto mode = [](const std::string& m) { return m.empty() ? std::string("prefer") : m; };
    // The database name, SSH enabled, auth, key path and fingerprint, color, readOnly and params
    // are not compared, so a change to these alone returns false.
    return a.engine != b.engine || a.host != b.host || a.port != b.port || a.username != b.username ||
           sa.host != sb.host || sa.port != sb.port || sa.user != sb.user || mode(ta.mode) != mode(tb.mode) ||
           ta.caCertPath != tb.caCertPath || ta.clientCertPath != tb.clientCertPath ||
           ta.clientKeyPath != tb.clientKeyPath;
}

Result<DBConnMeta> putDBConn(Vault& v, DBConnMeta meta, const dbConnSecrets& given, bool keepStored) {
    // The name is trimmed before the check, so a name made only of spaces is rejected.
    meta.name = std::string(trimSpace(meta.name));
    if (meta.name.empty()) return fail("connection name must not be empty");
    if (!findDBEngine(meta.engine)) return fail("unknown database engine " + goQuote(meta.engine));
    if (meta.engine == "sqlite" && trimSpace(meta.database).empty())
        return fail("sqlite connection needs a database file path");
    int64_t now = v.now();
    std::string options = encodeDBConnOptions(meta.options);
    if (!meta.id.empty()) {
        // An id that matches no row fails here and is not inserted.
        auto stored = TRY(getDBConn(v, meta.id));
        // With keepStored, an empty given secret takes the stored value and a non-empty one always
        // wins; with keepStored false, every given secret is used as it is, empty ones included.
        auto keep = [&](const std::string& g, const std::string& s) { return g.empty() && keepStored ? s : g; };
        dbConnSecrets s{keep(given.password, stored.secrets.password), keep(given.sshPassword, stored.secrets.sshPassword),
                        keep(given.sshKeyPassphrase, stored.secrets.sshKeyPassphrase),
                        keep(given.sshKey, stored.secrets.sshKey)};
        std::string sealed = TRY(sealDBConn(v, s));
        // project_id and last_opened_at are left as stored.
        TRY(v.db().exec("UPDATE db_connections SET name = ?, engine = ?, host = ?, port = ?, db_name = ?, username = ?, "
                        "options = ?, secrets = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                        {meta.name, meta.engine, meta.host, meta.port, meta.database, meta.username, options,
                         blob(sealed), now, meta.id}));
        // hasPassword follows the merged secrets, not the given ones.
        meta.hasPassword = !s.password.empty();
        meta.updatedAt = now;
        return meta;
    }
    // A new row seals the given secrets as they are; keepStored has no effect here.
    std::string sealed = TRY(sealDBConn(v, given));
    meta.id = vaultID();
    // created_at and updated_at are both set to now, and client_id is set to the new id.
    TRY(v.db().exec("INSERT INTO db_connections (id, project_id, name, engine, host, port, db_name, username, options, "
                    "secrets, created_at, updated_at, dirty, client_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                    {meta.id, meta.projectId, meta.name, meta.engine, meta.host, meta.port, meta.database,
                     meta.username, options, blob(sealed), now, now, meta.id}));
    meta.hasPassword = !given.password.empty();
    meta.updatedAt = now;
    return meta;
}

Result<void> deleteDBConn(Vault& v, std::string_view id) {
    // The tombstone is recorded before the delete, even for an id that has no row.
    v.recordTombstone("db_connections", "db_connection", id);
    TRY(v.db().exec("DELETE FROM db_connections WHERE id = ?", {SqlArg(id)}));
    return {};
}

void touchDBConnOpened(Vault& v, std::string_view id) {
    (void)v.db().exec("UPDATE db_connections SET last_opened_at = ? WHERE id = ?", {v.now(), SqlArg(id)});
}

// An insert raises the count and MAX(created_at), a delete lowers the count, and each update
// through putDBConn stamps updated_at with now.
std::optional<std::string> dbConnsSignature(Vault& v) {
    auto rows = v.db().query(
        "SELECT COUNT(*), COALESCE(MAX(updated_at), 0), COALESCE(MAX(created_at), 0) FROM db_connections");
    if (!rows || rows->empty()) return std::nullopt;
    const auto& r = rows->front();
    return format("%lld:%lld:%lld", static_cast<long long>(r.integer(0)), static_cast<long long>(r.integer(1)),
                  static_cast<long long>(r.integer(2)));
}

} // namespace vesk
