// Saved buckets: the vault table hosting_buckets (one row per bucket made from this machine), its
// keys sealed with the vault key, and the fingerprint the watcher compares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class Vault;

// A saved bucket without its key.
struct HostingSavedBucket {
    std::string id;
    std::string projectId;
    std::string name; // app, environment and bucket joined by single blanks
    std::string app;
    std::string environment;
    std::string bucket;    // the name within the app
    std::string storeName; // the name on the object store
    std::string endpoint;
    std::string region;
    int64_t createdAt = 0;
};
inline auto recordFields(const HostingSavedBucket*) {
    using R = HostingSavedBucket;
    return rec::fields(rec::req("id", &R::id), rec::req("projectId", &R::projectId), rec::req("name", &R::name),
                       rec::req("app", &R::app), rec::req("environment", &R::environment),
                       rec::req("bucket", &R::bucket), rec::req("storeName", &R::storeName),
                       rec::req("endpoint", &R::endpoint), rec::req("region", &R::region),
                       rec::req("createdAt", &R::createdAt));
}

struct HostingBucketKey {
    std::string AccessKeyID;
    std::string SecretAccessKey;
};
inline auto recordFields(const HostingBucketKey*) {
    using R = HostingBucketKey;
    return rec::fields(rec::req("accessKeyId", &R::AccessKeyID), rec::req("secretAccessKey", &R::SecretAccessKey));
}

struct SavedBucketWithKey {
    HostingSavedBucket bucket;
    HostingBucketKey key;
};

extern const Error errNoSuchBucket; // "no such bucket"

// Creates the table when it does not exist; a failure is ignored.
void migrateBuckets(Vault& v);
// Upsert by (project, name): a bucket saved again keeps its id and takes everything else anew.
Result<HostingSavedBucket> saveBucket(Vault& v, const std::string& accessKeyId, const std::string& secretAccessKey,
                                      const HostingSavedBucket& b);
// The project's saved buckets by name (byte order); empty, never missing.
Result<std::vector<HostingSavedBucket>> listBuckets(Vault& v, const std::string& projectId);
Result<SavedBucketWithKey> bucketKey(Vault& v, const std::string& id);
// Deletes every row of that saved name, in all projects.
Result<void> forgetBucket(Vault& v, const std::string& name);
// "count:largest created_at:sum of created_at", or "none" when the table cannot be read. Does not
// create the table.
std::string bucketsFingerprint(Vault& v);

} // namespace vesk
