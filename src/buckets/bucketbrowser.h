// The bucket browser: one saved bucket seen as folders and files, with the store's error replies
// put in sentences. Every call builds its own client from the vault; only transports are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "buckets/bucketvault.h"
#include "buckets/s3.h"

namespace vesk {

class Vault;

struct HostingBucketEntry {
    std::string Key;
    std::string Name;
    bool Folder = false;
    int64_t Size = 0;
    int64_t Modified = 0;
};
inline auto recordFields(const HostingBucketEntry*) {
    using R = HostingBucketEntry;
    return rec::fields(rec::req("key", &R::Key), rec::req("name", &R::Name), rec::req("folder", &R::Folder),
                       rec::req("size", &R::Size), rec::req("modified", &R::Modified));
}

struct HostingBucketListing {
    std::string Folder;
    std::vector<HostingBucketEntry> Entries;
    std::string Next;
};
inline auto recordFields(const HostingBucketListing*) {
    using R = HostingBucketListing;
    return rec::fields(rec::req("folder", &R::Folder), rec::req("entries", &R::Entries), rec::req("next", &R::Next));
}

// Sizes the client works with; tests set them low.
struct BucketTuning {
    uint64_t multipartAbove = 64ull << 20; // a put larger than this goes in parts
    uint64_t partSize = 16ull << 20;
    uint64_t composeAbove = 5ull << 30;    // a copy larger than this is a compose
    uint64_t copyPartSize = 5ull << 30;    // one part of a compose
    s3::ListLimits listLimits;             // a listing of every object under a folder
    long lowSpeedSeconds = 0;              // see s3::Config; 0: the client's
};
BucketTuning& bucketTuning();

struct BucketStore {
    std::unique_ptr<s3::Client> client;
    HostingSavedBucket bucket;
};

// The client for a saved bucket: "no such bucket", or the endpoint sentence.
Result<BucketStore> bucketStore(Vault& v, const std::string& id);
// A store error reply as a user sentence; any other error unchanged.
Error bucketError(const Error& err);
Result<void> checkFolder(const std::string& folder);
// One element of a key as a local file name: safeFileName, and no DEL, C1 control or
// bidirectional control character (a right-to-left override would disguise the name).
std::string bucketFileName(std::string_view element);
Result<void> validName(const std::string& name);
Result<std::string> moveTarget(const std::string& from, const std::string& to);

Result<std::vector<s3::Object>> keysUnder(s3::Client& c, const std::string& store, const std::string& prefix,
                                          std::stop_token stop = {});
Result<bool> bucketHas(s3::Client& c, const std::string& store, const std::string& key);
Result<void> copyKey(s3::Client& c, const std::string& store, const std::string& from, const std::string& to);
// The number removed, and the error when some could not be removed.
struct Removed {
    int64_t count = 0;
    std::optional<Error> err;
};
Removed removeKeys(s3::Client& c, const std::string& store, const std::vector<std::string>& keys,
                   std::stop_token stop = {});

Result<HostingBucketListing> bucketList(Vault& v, const std::string& id, const std::string& folder,
                                        const std::string& token);
Result<std::string> bucketNewFolder(Vault& v, const std::string& id, const std::string& folder,
                                    const std::string& name);
Result<int64_t> bucketMove(Vault& v, const std::string& id, const std::string& from, const std::string& to);
Result<int64_t> bucketDelete(Vault& v, const std::string& id, const std::vector<std::string>& keys);
Result<std::string> bucketLink(Vault& v, const std::string& id, const std::string& key, int64_t seconds);
// Fetches the file into a new folder of opened copies under openDir; the local path.
Result<std::string> bucketFetchForOpen(Vault& v, const std::string& id, const std::string& key,
                                       const std::string& openDir);

// Running transfers: id -> cancel.
void registerTransfer(const std::string& id, std::stop_source stop);
void unregisterTransfer(const std::string& id, const std::stop_source& stop);
void cancelTransfer(const std::string& id);

} // namespace vesk
