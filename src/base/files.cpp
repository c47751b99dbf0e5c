/*
 * File-system helpers: atomic writes through a temporary and rename, recursive folder creation,
 * capped reads, path string handling, an exclusive flock held for an object's life, and removal of
 * old temporaries. Failures return Results whose text joins the action and path with strerror. A
 * missing file and an oversized read wrap the fixed errFileMissing and errFileTooLarge, so callers
 * can test for them with is().
 */
#include "base/files.h"

#include <filesystem>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ids.h"

namespace vesk {

const Error errFileMissing = Error::make("file does not exist");
const Error errFileTooLarge = Error::make("file is too large");

static Error sysError(const std::string& what) { return Error::make(what + ": " + std::strerror(errno)); }

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
    // The temporary sits in the target's folder, so rename replaces the target in one step. It has
    // a hidden name ending in random hex, and O_EXCL makes the open fail rather than reuse an
    // existing file.
    std::string tmp = joinPath(dirName(path), "." + baseName(path) + ".tmp-" + randomHex(6));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("create " + tmp));
    ::fchmod(fd, mode); // umask must not widen or narrow the mode
    const char* p = data.data();
    size_t left = data.size();
    // write may take only part of the data, so the loop advances by what was written and retries
    // on EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = sysError("write " + tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close is checked too, since write errors can surface there. On any failure the temporary is
    // removed and the target is left as it was.
    if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
        auto err = sysError("sync " + tmp);
        ::unlink(tmp.c_str());
        return fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = sysError("rename " + tmp);
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return {};
}

Result<void> ensureDir(const std::string& path, mode_t mode) {
    if (path.empty()) return fail("empty folder path");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder");
        return {};
    }
    std::string parent = dirName(path);
    // Missing parents are made first, with kSharedDir rather than the requested mode. The
    // recursion stops once dirName returns the path itself, as it does for "/" and ".".
    if (!parent.empty() && parent != path) TRY(ensureDir(parent, kSharedDir));
    // EEXIST is tolerated in case the folder was made meanwhile. chmod then sets the mode exactly,
    // since umask may narrow mkdir's.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("create folder " + path));
    ::chmod(path.c_str(), mode);
    return {};
}

namespace {

// Reads an open descriptor to its end, refusing more than maxBytes; closes it.
Result<std::string> readAll(int fd, const std::string& path, size_t maxBytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = sysError("read " + path);
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        // The cap is checked before appending, so a file of exactly maxBytes is accepted and one
        // byte more is refused.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return fail(wrap(errFileTooLarge, path));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail(wrap(errFileMissing, path));
        return fail(sysError("open " + path));
    }
    return readAll(fd, path, maxBytes);
}

Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
    // The link itself is refused, and what is opened is what is checked: a name swapped for a
    // link or a pipe between a check and the read is never followed or waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return fail("not a file Vesk keeps");
        return fail(sysError("open " + path));
    }
    struct stat st;
    // Only regular files within maxBytes are read. The cap is checked again while reading in case
    // the file has grown.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return fail("not a file Vesk keeps");
    }
    auto data = readAll(fd, path, maxBytes);
    // Growth past the cap during the read gets the same message as the other refusals.
    if (!data && data.error().is(errFileTooLarge)) return fail("not a file Vesk keeps");
    return data;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    // lexically_normal keeps a trailing slash: "a/b/../c/" becomes "a/c/", and the loop trims it
    // to "a/c".
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

std::string errnoMessage(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open " + path));
    // flock blocks until any other holder releases the lock; an interrupted wait retries.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        auto err = sysError("lock " + path);
        ::close(fd);
        return fail(err);
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

void sweepStaleTemps(const std::string& folder, std::string_view prefix, int64_t olderThan) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    time_t cutoff = ::time(nullptr) - static_cast<time_t>(olderThan);
    while (auto* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        struct stat st;
        // Links are not followed and anything but a regular file is skipped. A match is removed
        // when modified more than olderThan seconds ago.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dirName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto p = path.rfind('/');
    if (p == std::string_view::npos) return ".";
    // Keeps the root: "/a" gives "/", and "a/b//" gives "a".
    if (p == 0) return "/";
    return std::string(path.substr(0, p));
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    // Exactly one slash joins the parts, so "a/" and "/b" give "a/b".
    if (out.back() != '/') out += '/';
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    out += b;
    return out;
}

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

} // namespace vesk
