/*
 * Stores saved buckets in the vault database table hosting_buckets, with each bucket's access key
 * pair kept as JSON sealed by the vault. Every function except bucketsFingerprint first runs
 * migrateBuckets so the table exists. Rows are read back through the shared column list and
 * rowBucket, and only bucketKey opens the sealed key.
 */
#include "buckets/bucketvault.h"

#include "base/ids.h"
#include "base/json.h"
#include "base/json_record.h"
#include "store/vault.h"

namespace vesk {

// Returned by bucketKey when no row has the given id, so callers can compare against it.
const Error errNoSuchBucket = Error::make("no such bucket");

namespace {

// Order matters: rowBucket reads these ten columns by index 0 to 9, and bucketKey appends key as
// index 10.
constexpr const char* kBucketColumns =
    "id, project_id, name, app, environment, bucket, store_name, endpoint, region, created_at";

HostingSavedBucket rowBucket(const SqlRow& r) {
    return HostingSavedBucket{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                              r.text(5), r.text(6), r.text(7), r.text(8), r.integer(9)};
}

} // namespace

void migrateBuckets(Vault& v) {
    (void)v.db().exec(R"(CREATE TABLE IF NOT EXISTS hosting_buckets (
        id TEXT PRIMARY KEY,
        project_id TEXT NOT NULL,
        name TEXT NOT NULL,
        app TEXT NOT NULL,
        environment TEXT NOT NULL,
        bucket TEXT NOT NULL,
        store_name TEXT NOT NULL,
        endpoint TEXT NOT NULL,
        region TEXT NOT NULL,
        key BLOB NOT NULL,
        created_at INTEGER NOT NULL,
        UNIQUE (project_id, name)
    ))");
}

// A fresh id and timestamp are made on every call, but the conflict clause never updates id, so a
// bucket saved again keeps its old id. The row is read back so the returned id is the stored one.
Result<HostingSavedBucket> saveBucket(Vault& v, const std::string& accessKeyId, const std::string& secretAccessKey,
                                      const HostingSavedBucket& b) {
    migrateBuckets(v);
    // Both key halves are serialised as JSON and sealed with the vault before they reach the
    // table.
    std::string keyJson = dumpJson(Json(HostingBucketKey{accessKeyId, secretAccessKey}));
    auto sealed = TRY(v.seal(keyJson));
    HostingSavedBucket out = b;
    out.id = vaultID();
    out.createdAt = v.now();
    auto ins = v.db().exec(
        "INSERT INTO hosting_buckets (id, project_id, name, app, environment, bucket, store_name, endpoint, region, "
        "created_at, key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (project_id, name) DO UPDATE SET app = excluded.app, environment = excluded.environment, "
        "bucket = excluded.bucket, store_name = excluded.store_name, endpoint = excluded.endpoint, "
        "region = excluded.region, key = excluded.key, created_at = excluded.created_at",
        {out.id, out.projectId, out.name, out.app, out.environment, out.bucket, out.storeName, out.endpoint,
         out.region, out.createdAt, blob(sealed)});
    if (!ins) return fail(ins.error());
    auto rows = TRY(v.db().query(std::string("SELECT ") + kBucketColumns +
                                     " FROM hosting_buckets WHERE project_id = ? AND name = ?",
                                 {out.projectId, out.name}));
    // If the reread finds nothing, the values just written are returned as they are.
    if (rows.empty()) return out;
    return rowBucket(rows[0]);
}

Result<std::vector<HostingSavedBucket>> listBuckets(Vault& v, const std::string& projectId) {
    migrateBuckets(v);
    std::vector<HostingSavedBucket> out;
    auto rows = TRY(v.db().query(std::string("SELECT ") + kBucketColumns +
                                     " FROM hosting_buckets WHERE project_id = ? ORDER BY name COLLATE BINARY",
                                 {projectId}));
    for (const auto& r : rows) out.push_back(rowBucket(r));
    return out;
}

Result<SavedBucketWithKey> bucketKey(Vault& v, const std::string& id) {
    migrateBuckets(v);
    // key is selected as column 10, after the shared list.
    auto rows = TRY(v.db().query(std::string("SELECT ") + kBucketColumns + ", key FROM hosting_buckets WHERE id = ?", {id}));
    if (rows.empty()) return fail(errNoSuchBucket);
    SavedBucketWithKey out{rowBucket(rows[0]), {}};
    auto plain = TRY(v.open(rows[0].text(10)));
    auto j = TRY(parseJson(plain));
    // Converting the JSON to HostingBucketKey can throw on missing or mistyped members; the
    // exception becomes an error result.
    try {
        out.key = j.get<HostingBucketKey>();
    } catch (const std::exception& e) {
        return fail(format("reading the bucket's key: %s", e.what()));
    }
    return out;
}

Result<void> forgetBucket(Vault& v, const std::string& name) {
    migrateBuckets(v);
    TRY(v.db().exec("DELETE FROM hosting_buckets WHERE name = ?", {name}));
    return {};
}

std::string bucketsFingerprint(Vault& v) {
    // Adding, removing or re-saving a row changes the count, the maximum or the sum of created_at.
    // For example, rows created at 10 and 20 give "2:20:30". A missing table makes the query fail,
    // giving "none".
    auto rows = v.db().query(
        "SELECT COUNT(*), COALESCE(MAX(created_at), 0), COALESCE(SUM(created_at), 0) FROM hosting_buckets");
    if (!rows || rows->empty()) return "none";
    const auto& r = (*rows)[0];
    return format("%lld:%lld:%lld", (long long)r.integer(0), (long long)r.integer(1), (long long)r.integer(2));
}

} // namespace vesk
