// Files: atomic replacement, private folders, capped reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vesk {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kSharedFile = 0644;
constexpr mode_t kSharedDir = 0755;
constexpr mode_t kPrivateDir = 0700;

// Writes data to a temp file beside path, syncs it (unless told not to) and renames it over path.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync = true);
// Creates the folder and its parents (parents with 0755); the folder itself gets `mode`.
Result<void> ensureDir(const std::string& path, mode_t mode = kSharedDir);
// Reads a whole file, refusing files larger than maxBytes. A missing file is errFileMissing.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes = 64u << 20);

// A small regular file of at most maxBytes, never through a link; anything else (a link, folder,
// pipe, device, a larger file) is "not a file Vesk keeps". A missing or unreadable file gives
// the system's error.
Result<std::string> readSmallFile(const std::string& path, size_t maxBytes);

extern const Error errFileMissing;
extern const Error errFileTooLarge;

bool fileExists(const std::string& path);
// strerror(err) starting with a lower-case letter, as our messages do.
std::string errnoMessage(int err);
bool isDir(const std::string& path);
// The folder of a path ("/a/b" -> "/a"), and path joining with one slash.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// The path with ".", ".." and repeated or trailing slashes resolved as text ("." when empty).
std::string cleanPath(std::string_view path);

// An exclusive advisory lock (flock) on a lock file, created with `mode` when missing; held
// until the object is destroyed. Blocks until the lock is free.
class FileLock {
public:
    static Result<FileLock> acquire(const std::string& path, mode_t mode = kSharedFile);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Removes our own temp files left in `folder` by writers that died: names that begin with
// `prefix` and were last changed more than `olderThan` seconds ago. Failures are ignored.
void sweepStaleTemps(const std::string& folder, std::string_view prefix, int64_t olderThan = 3600);

// A name safe as one path component: not empty, no '/', no NUL, not "." or "..".
bool isSafeName(std::string_view name);

} // namespace vesk
