// Bucket transfers: uploads of local files and folders into a bucket folder and downloads of
// bucket files and folders, planned as single-file jobs run on four workers, with progress every
// 250 ms and cancellation by the page's transfer id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "buckets/bucketbrowser.h"

namespace vesk {

struct bucketJob {
    std::string local;
    std::string key;
    int64_t size = 0;
    // Downloads: the target may be replaced (the user chose it in a save dialog); otherwise it
    // is created only when nothing is there.
    bool replace = false;
};

struct HostingBucketTransfer {
    std::string ID;
    int Files = 0;
    int TotalFiles = 0;
    int64_t Bytes = 0;
    int64_t TotalBytes = 0;
};
inline auto recordFields(const HostingBucketTransfer*) {
    using R = HostingBucketTransfer;
    return rec::fields(rec::req("id", &R::ID), rec::req("files", &R::Files), rec::req("totalFiles", &R::TotalFiles),
                       rec::req("bytes", &R::Bytes), rec::req("totalBytes", &R::TotalBytes));
}

struct HostingBucketTransferred {
    std::string Path;
    int Files = 0;
    int64_t Bytes = 0;
    std::vector<std::string> Failed;
    bool Cancelled = false;
};
inline auto recordFields(const HostingBucketTransferred*) {
    using R = HostingBucketTransferred;
    return rec::fields(rec::req("path", &R::Path), rec::req("files", &R::Files), rec::req("bytes", &R::Bytes),
                       rec::req("failed", &R::Failed).nullWhenEmpty(), rec::req("cancelled", &R::Cancelled));
}

using progressCounter = std::atomic<int64_t>;
using JobAction = std::function<Result<void>(std::stop_token, const bucketJob&, progressCounter&)>;
using TransferEmit = std::function<void(const HostingBucketTransfer&)>;

// Runs the jobs on four workers under the transfer id (cancelTransfer stops it); emits progress
// every 250 ms and once at the end. running: the stop of a transfer its caller registered
// already (while it planned), which then stays the caller's to unregister.
HostingBucketTransferred transfer(const std::string& id, const std::vector<bucketJob>& jobs, const JobAction& action,
                                  const TransferEmit& emit, std::stop_source* running = nullptr);

struct UploadPlan {
    std::vector<bucketJob> jobs;
    std::vector<std::string> markers;
    std::vector<std::string> failed;
};
UploadPlan uploadPlan(const std::string& bucketFolder, const std::vector<std::string>& paths);
bool folderIsEmpty(const std::string& dir);

// A path in the folder that does not exist and is not among `reserved`; the result is added to
// `reserved` when given.
std::string freeName(const std::string& folder, const std::string& name, bool isFolder,
                     std::set<std::string>* reserved = nullptr);
bool within(const std::string& folder, const std::string& path);

struct DownloadPlan {
    std::vector<bucketJob> jobs;
    std::vector<std::string> folders;
    std::vector<std::string> failed;
};
DownloadPlan downloadJobs(const std::string& localFolder, const std::string& bucketFolder,
                          const std::vector<s3::Object>& objects);

Result<void> downloadFile(std::stop_token stop, s3::Client& c, const std::string& store, progressCounter& progress,
                          const bucketJob& job);

Result<HostingBucketTransferred> bucketUpload(Vault& v, const std::string& id, const std::string& bucketFolder,
                                              const std::vector<std::string>& paths, const std::string& transferId,
                                              const TransferEmit& emit);
// keys to the local folder (or the one key to chosenFile).
HostingBucketTransferred bucketDownload(BucketStore& bs, const std::vector<std::string>& keys,
                                        const std::string& localFolder, const std::string& chosenFile,
                                        const std::string& transferId, const TransferEmit& emit);

} // namespace vesk
