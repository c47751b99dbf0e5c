/*
 * Plans and runs file transfers between local folders and an S3 bucket. uploadPlan and
 * downloadJobs turn local paths or listed objects into bucketJob lists. freeName picks local names
 * that do not collide, and within keeps downloads inside their target folder. transfer runs any
 * job list on four worker threads, with a ticker thread that emits progress. bucketUpload and
 * bucketDownload supply the per-job action: streaming a file into put, or downloadFile writing a
 * temporary file and renaming it into place. Cancellation flows through a stop_source registered
 * under the transfer id.
 */
#include "buckets/bucketxfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "library/documents.h"
#include "store/vault.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Four threads pull jobs from a shared index; progress is emitted every 250 ms while they run.
constexpr int kWorkers = 4;
constexpr auto kTick = std::chrono::milliseconds(250);

// Trailing slashes are stripped first, so "photos/trip/" gives "trip" and a bare name comes back
// whole.
std::string lastOf(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Entries of a folder by name, without "." and ".."; nullopt when it cannot be read.
std::optional<std::vector<std::string>> entriesOf(const std::string& dir, int* err = nullptr) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // Sorting makes plans come out in name order whatever order readdir returned.
    std::sort(out.begin(), out.end());
    return out;
}

// Recursive. An empty folder, or one holding only .DS_Store, becomes a marker key ending in a
// slash so the folder exists in the bucket. An unreadable folder is recorded as a failure and its
// contents are skipped.
void walkFolder(const std::string& dir, const std::string& key, UploadPlan& plan) {
    // key: the folder's key with its closing slash
    if (folderIsEmpty(dir)) plan.markers.push_back(key);
    int err = 0;
    auto entries = entriesOf(dir, &err);
    if (!entries) {
        plan.failed.push_back(key + ": " + errnoMessage(err));
        return;
    }
    for (const auto& name : *entries) {
        std::string path = joinPath(dir, name);
        std::string k = key + name;
        struct stat st;
        // lstat does not follow links, so symbolic links inside a folder are neither walked nor
        // uploaded. Anything but a directory or a regular file is skipped without a failure entry,
        // as is .DS_Store.
        if (::lstat(path.c_str(), &st) != 0) {
            plan.failed.push_back(k + ": " + errnoMessage(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            walkFolder(path, k + "/", plan);
        } else if (S_ISREG(st.st_mode) && name != ".DS_Store") {
            plan.jobs.push_back(bucketJob{path, k, int64_t(st.st_size)});
        }
    }
}

} // namespace

// When running is given, the copy shares its stop state and the caller handles registration.
// Otherwise a new source is registered under id for the length of the call. totalBytes is summed
// up front for the progress snapshots.
HostingBucketTransferred transfer(const std::string& id, const std::vector<bucketJob>& jobs, const JobAction& action,
                                  const TransferEmit& emit, std::stop_source* running) {
    std::stop_source stop = running ? *running : std::stop_source();
    if (!running) registerTransfer(id, stop);
    int64_t totalBytes = 0;
    for (const auto& j : jobs) totalBytes += j.size;
    // finished counts every attempted job, failed or not; moved counts bytes as the action reports
    // them.
    std::atomic<int> finished{0};
    progressCounter moved{0};
    std::mutex mu;
    HostingBucketTransferred result;
    auto snapshot = [&] {
        return HostingBucketTransfer{id, finished.load(), int(jobs.size()), moved.load(), totalBytes};
    };

    std::mutex tickMu;
    std::condition_variable tickCv;
    bool workersDone = false;
    // wait_for returns true only once workersDone is set, so the ticker emits a snapshot every
    // kTick until then. The lock is dropped around emit so the main thread can set the flag
    // meanwhile.
    std::thread ticker([&] {
        std::unique_lock lock(tickMu);
        while (!tickCv.wait_for(lock, kTick, [&] { return workersDone; })) {
            lock.unlock();
            if (emit) emit(snapshot());
            lock.lock();
        }
    });

    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            while (true) {
                if (stop.stop_requested()) return;
                // fetch_add hands each index to exactly one worker; an index past the end ends
                // that worker.
                size_t i = next.fetch_add(1);
                if (i >= jobs.size()) return;
                const auto& job = jobs[i];
                auto r = action(stop.get_token(), job, moved);
                {
                    std::lock_guard lock(mu);
                    if (r) {
                        result.Files += 1;
                        result.Bytes += job.size;
                    } else if (!stop.stop_requested()) {
                        result.Failed.push_back(job.key + ": " + bucketError(r.error()).message());
                    }
                }
                finished.fetch_add(1);
            }
        });
    }
    // Workers are joined before the flag is set, so the final snapshot after the ticker stops
    // reflects every job.
    for (auto& w : workers) w.join();
    {
        std::lock_guard lock(tickMu);
        workersDone = true;
    }
    tickCv.notify_all();
    ticker.join();
    // True if a stop was requested at any point, including from outside through the registered
    // source.
    result.Cancelled = stop.stop_requested();
    if (!running) unregisterTransfer(id, stop);
    if (emit) emit(snapshot());
    return result;
}

// A folder that cannot be read is not treated as empty; one holding only .DS_Store is.
bool folderIsEmpty(const std::string& dir) {
    auto entries = entriesOf(dir);
    if (!entries) return false;
    return std::all_of(entries->begin(), entries->end(), [](const std::string& n) { return n == ".DS_Store"; });
}

// Top-level paths use stat, which follows symbolic links, unlike walkFolder. With bucketFolder
// "docs/", a file /tmp/a.txt becomes key docs/a.txt and a folder /tmp/pics has its contents keyed
// under docs/pics/.
UploadPlan uploadPlan(const std::string& bucketFolder, const std::vector<std::string>& paths) {
    UploadPlan plan;
    for (const auto& p : paths) {
        std::string last = lastOf(p);
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) {
            plan.failed.push_back(last + ": " + errnoMessage(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            walkFolder(p, bucketFolder + last + "/", plan);
        } else if (S_ISREG(st.st_mode)) {
            plan.jobs.push_back(bucketJob{p, bucketFolder + last, int64_t(st.st_size)});
        } else {
            plan.failed.push_back(last + ": not a file or a folder");
        }
    }
    return plan;
}

// The extension is split at the last dot only when no slash or backslash follows it and it is not
// the first character. So "photo.jpg" tries "photo 2.jpg", then "photo 3.jpg", while ".env" and
// folders get " 2" appended to the whole name. A name is taken if it exists on disk or is in
// reserved, and the chosen name is added to reserved so one plan never hands it out twice.
std::string freeName(const std::string& folder, const std::string& name, bool isFolder,
                     std::set<std::string>* reserved) {
    std::string stem = name, ext;
    if (!isFolder) {
        auto dot = name.find_last_of("./\\");
        if (dot != std::string::npos && name[dot] == '.' && dot > 0) {
            stem = name.substr(0, dot);
            ext = name.substr(dot);
        }
    }
    auto taken = [&](const std::string& c) { return exists(c) || (reserved && reserved->count(c)); };
    std::string candidate = joinPath(folder, name);
    for (int n = 2; taken(candidate); ++n) candidate = joinPath(folder, stem + " " + std::to_string(n) + ext);
    if (reserved) reserved->insert(candidate);
    return candidate;
}

// Purely lexical: both paths are normalised and the relative path must not climb out. For folder
// /d, /d/a is inside and /d/../x gives ../x and is rejected. /d itself yields "." and counts as
// inside, which is why downloadJobs also compares against the folder.
bool within(const std::string& folder, const std::string& path) {
    std::error_code ec;
    fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    if (rel.empty()) return false;
    std::string r = rel.string();
    return !(r == ".." || r.starts_with("../") || rel.is_absolute());
}

DownloadPlan downloadJobs(const std::string& localFolder, const std::string& bucketFolder,
                          const std::vector<s3::Object>& objects) {
    DownloadPlan plan;
    // localFolder itself is always the first folder to create.
    plan.folders.push_back(localFolder);
    for (const auto& o : objects) {
        // The bucketFolder prefix is cut by length, and min keeps substr in range for shorter
        // keys. With bucketFolder "pics/", key "pics/trip/a.png" gives "trip/a.png", while the key
        // "pics/" itself gives an empty rest and is skipped.
        std::string rel = o.key.substr(std::min(bucketFolder.size(), o.key.size()));
        if (rel.empty()) continue;
        std::string trimmed = rel.ends_with('/') ? rel.substr(0, rel.size() - 1) : rel;
        // Every element becomes a safe name; "." and ".." stay for the outside check below.
        std::string safe;
        bool first = true;
        // Empty, "." and ".." elements pass unchanged so lexically_normal can resolve them and
        // within can reject any that escape, e.g. "../../x".
        for (const auto& part : splitString(trimmed, '/')) {
            if (!first) safe += '/';
            first = false;
            safe += part.empty() || part == "." || part == ".." ? part : bucketFileName(part);
        }
        trimmed = safe;
        // Joined as text: a relative name that starts with a slash must not replace the base.
        std::string local = fs::path(localFolder + "/" + trimmed).lexically_normal().string();
        while (local.size() > 1 && local.ends_with('/')) local.pop_back();
        // Rejected when the name is empty, escapes the folder or collapses onto the folder itself,
        // as "a/.." does.
        if (trimmed.empty() || !within(localFolder, local) || local == fs::path(localFolder).lexically_normal().string()) {
            plan.failed.push_back(o.key + ": its name would put it outside the folder it is saved in");
            continue;
        }
        // Keys ending in a slash are folder markers and only add a folder to create.
        if (rel.ends_with('/')) plan.folders.push_back(local);
        else plan.jobs.push_back(bucketJob{local, o.key, int64_t(o.size)});
    }
    return plan;
}

// Streams the object into a hidden temporary file in the target directory. A partial download
// never appears under the final name, and the final rename stays within one file system.
Result<void> downloadFile(std::stop_token stop, s3::Client& c, const std::string& store, progressCounter& progress,
                          const bucketJob& job) {
    std::string dir = dirName(job.local);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(format("making %s: %s", dir.c_str(), ec.message().c_str()));
    std::string tmp = joinPath(dir, ".vesk-download-XXXXXX");
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(format("creating a file in %s: %s", dir.c_str(), errnoMessage(errno).c_str()));
    std::optional<Error> writeErr;
    auto got = c.get(store, job.key, [&](std::string_view d) {
        // Loops until the chunk is fully written, retrying on EINTR and counting each write's
        // bytes. On a write error it records the error and returns false to the get.
        while (!d.empty()) {
            ssize_t n = ::write(fd, d.data(), d.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                writeErr = Error::make(format("writing %s: %s", job.local.c_str(), errnoMessage(errno).c_str()));
                return false;
            }
            progress.fetch_add(n);
            d.remove_prefix(size_t(n));
        }
        return true;
    }, stop);
    auto cleanup = [&](Error e) -> Result<void> {
        ::unlink(tmp.c_str());
        return fail(e);
    };
    // The write error is checked first, so it is reported instead of whatever the get returned
    // after the callback gave up.
    if (writeErr) {
        ::close(fd);
        return cleanup(*writeErr);
    }
    if (!got) {
        ::close(fd);
        return cleanup(got.error());
    }
    // mkostemp creates the file readable only by its owner; 0644 gives the usual file mode.
    if (::fchmod(fd, 0644) != 0) {
        int e = errno;
        ::close(fd);
        return cleanup(Error::make(format("setting the mode of %s: %s", job.local.c_str(), errnoMessage(e).c_str())));
    }
    if (::close(fd) != 0) return cleanup(Error::make(format("closing %s: %s", job.local.c_str(), errnoMessage(errno).c_str())));
    // Replace jobs, which target the user's chosen file, overwrite it with rename; the others use
    // RENAME_NOREPLACE.
    if (job.replace) {
        if (::rename(tmp.c_str(), job.local.c_str()) != 0)
            return cleanup(Error::make(format("saving %s: %s", job.local.c_str(), errnoMessage(errno).c_str())));
    } else {
        // Never over a file: one that appeared meanwhile (another download chose the same free
        // name) sends this one to the next free name.
        std::string target = job.local;
        // On EEXIST a new free name is picked, without the plan's reserved set, for up to 1000
        // retries. Any other error gives up and removes the temporary file.
        for (int tries = 0; ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0; ++tries) {
            int e = errno;
            if (e != EEXIST || tries >= 1000)
                return cleanup(Error::make(format("saving %s: %s", target.c_str(), errnoMessage(e).c_str())));
            target = freeName(dir, baseName(job.local), false);
        }
    }
    return {};
}

// Marker objects for empty folders are written first as empty puts, then the files go through
// transfer. Failures from planning and markers are listed before those from the transfer.
Result<HostingBucketTransferred> bucketUpload(Vault& v, const std::string& id, const std::string& bucketFolder,
                                              const std::vector<std::string>& paths, const std::string& transferId,
                                              const TransferEmit& emit) {
    TRY(checkFolder(bucketFolder));
    auto bs = TRY(bucketStore(v, id));
    auto plan = uploadPlan(bucketFolder, paths);
    auto& c = *bs.client;
    const std::string store = bs.bucket.storeName;
    for (const auto& m : plan.markers) {
        auto r = c.putBytes(store, m, "");
        if (!r) plan.failed.push_back(m + ": " + bucketError(r.error()).message());
    }
    auto result = transfer(transferId, plan.jobs, [&](std::stop_token stop, const bucketJob& job, progressCounter& progress) -> Result<void> {
        int fd = ::open(job.local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(format("opening %s: %s", job.local.c_str(), errnoMessage(errno).c_str()));
        auto r = c.put(store, job.key, uint64_t(job.size), {{"Content-Type", mimeFor(job.local)}},
                       [&](char* buf, size_t cap) -> int64_t {
                           ssize_t n;
                           do n = ::read(fd, buf, cap);
                           while (n < 0 && errno == EINTR);
                           if (n > 0) progress.fetch_add(n);
                           return n;
                       }, stop);
        ::close(fd);
        return r;
    }, emit);
    plan.failed.insert(plan.failed.end(), result.Failed.begin(), result.Failed.end());
    result.Failed = std::move(plan.failed);
    return result;
}

HostingBucketTransferred bucketDownload(BucketStore& bs, const std::vector<std::string>& keys,
                                        const std::string& localFolder, const std::string& chosenFile,
                                        const std::string& transferId, const TransferEmit& emit) {
    auto& c = *bs.client;
    const std::string store = bs.bucket.storeName;
    // Registered before the plan: listing a folder may take long, and Cancel stops it too.
    std::stop_source stop;
    registerTransfer(transferId, stop);
    // The Unregister guard removes the registration on every return path. The same source is
    // passed to transfer, which therefore does not register it again.
    struct Unregister {
        const std::string& id;
        const std::stop_source& stop;
        ~Unregister() { unregisterTransfer(id, stop); }
    } unregister{transferId, stop};
    std::vector<bucketJob> jobs;
    std::vector<std::string> folders, failed;
    std::set<std::string> reserved; // names given out by this plan
    for (const auto& key : keys) {
        // Planning stops at a cancel; keys not reached are neither planned nor listed as failed.
        if (stop.stop_requested()) break;
        if (key.ends_with('/')) {
            auto objects = keysUnder(c, store, key, stop.get_token());
            if (!objects) {
                if (!stop.stop_requested()) failed.push_back(key + ": " + objects.error().message());
                continue;
            }
            // The folder is made here, exclusively, so that two downloads never share one.
            std::string local;
            // mkdir fails with EEXIST when the name appeared meanwhile, and a new name is tried.
            // Any other error, or 1000 attempts, gives up on this key.
            for (int tries = 0; tries < 1000 && local.empty(); ++tries) {
                std::string candidate = freeName(localFolder, bucketFileName(lastOf(key)), true, &reserved);
                if (::mkdir(candidate.c_str(), 0755) == 0) local = candidate;
                else if (errno != EEXIST) break;
            }
            if (local.empty()) {
                failed.push_back(key + ": no folder could be made for it in " + localFolder);
                continue;
            }
            // Objects under the key land inside the new folder, and its planned subfolders and
            // rejected names are merged in.
            auto plan = downloadJobs(local, key, *objects);
            for (auto& j : plan.jobs) jobs.push_back(std::move(j));
            for (auto& f : plan.folders) folders.push_back(std::move(f));
            for (auto& f : plan.failed) failed.push_back(std::move(f));
            continue;
        }
        // A single file is stat'ed for its size, which feeds the progress total.
        auto st = c.stat(store, key, stop.get_token());
        if (!st) {
            if (!stop.stop_requested()) failed.push_back(key + ": " + bucketError(st.error()).message());
            continue;
        }
        // With chosenFile, every file key targets that path with replace set. Otherwise each gets
        // a free name in localFolder, reserved against the rest of this plan.
        if (!chosenFile.empty()) {
            jobs.push_back(bucketJob{chosenFile, key, int64_t(st->size), true});
        } else {
            jobs.push_back(bucketJob{freeName(localFolder, bucketFileName(lastOf(key)), false, &reserved), key,
                                     int64_t(st->size)});
        }
    }
    // All folders are made before any file is fetched; a failure is listed but the files still
    // run.
    for (const auto& f : folders) {
        std::error_code ec;
        fs::create_directories(f, ec);
        if (ec) failed.push_back(f + ": " + ec.message());
    }
    auto result = transfer(transferId, jobs, [&](std::stop_token stop, const bucketJob& job, progressCounter& progress) {
        return downloadFile(stop, c, store, progress, job);
    }, emit, &stop);
    // Path reports where the files went: the chosen file or the folder.
    result.Path = chosenFile.empty() ? localFolder : chosenFile;
    // Planning failures come first, then those from the transfer.
    failed.insert(failed.end(), result.Failed.begin(), result.Failed.end());
    result.Failed = std::move(failed);
    return result;
}

} // namespace vesk
