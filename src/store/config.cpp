#include "store/config.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/datadir.h"
#include "store/projects.h"

namespace vesk {

const Error errProjectNotFound = Error::make("project not found");
static const Error errDetachedStore =
    Error::make("config.json could not be read when Vesk started; changes are kept until it restarts");

static constexpr const char* kGlobalName = "Global";
static constexpr const char* kGlobalDescription = "Secrets and context shared with every project";

std::string newID() { return newProjectID(); }

std::string defaultBranchPrefix(std::string_view name) {
    std::string lower = lowerName(trimSpace(name));
    std::string out;
    bool dash = false;
    for (size_t i = 0; i < lower.size();) {
        unsigned char c = static_cast<unsigned char>(lower[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
            dash = false;
            ++i;
            continue;
        }
        // Any other character, one whole UTF-8 sequence at a time, joins a run of dashes.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        i += n;
        if (!dash) out += '-';
        dash = true;
    }
    size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return "wip/";
    size_t e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1) + "/";
}

// ---------------------------------------------------------------------------------------------
// Encoding

// Characters that could be read as markup are escaped, as are the JavaScript line separators.
// In JSON text they can only stand inside strings, so the whole text is rewritten.
static std::string escapeForFile(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += c;
    }
    return out;
}

std::string encodeConfig(const Config& cfg) { return escapeForFile(dumpJson(rec::encode(cfg), 2)); }

// Decoding: tolerant of unknown keys and nulls, strict about value types.
Result<Config> decodeConfig(std::string_view text) {
    auto j = parseJson(text);
    if (!j) return fail(j.error());
    Config c;
    c.version = 0; // a missing version is the oldest format
    if (j->is_null()) return c;
    TRY(rec::read(*j, c, rec::Mode::strict));
    return c;
}

// ---------------------------------------------------------------------------------------------
// The file and its lock

namespace {

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.valid = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

Error sysError(const std::string& what) { return Error::make(what + ": " + std::strerror(errno)); }

// Reads the whole file and the stamp of what was read. A writer that does not take the lock
// may replace the file meanwhile: then the stamp of the first look is kept, so the next
// reloadIfChanged reads it again.
Result<std::pair<std::string, FileStamp>> readWithStamp(const std::string& path) {
    struct stat before, after;
    if (::stat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) return fail(wrap(errFileMissing, path));
        return fail(sysError("stat " + path));
    }
    auto data = TRY(readFileCapped(path));
    FileStamp stamp = stampOf(before);
    if (::stat(path.c_str(), &after) == 0 && stampOf(after) != stamp) stamp = FileStamp{};
    return std::pair{std::move(data), stamp};
}

} // namespace

configStore::configStore(std::string path) : path_(std::move(path)) {}

std::unique_ptr<configStore> configStore::detached() { return std::make_unique<configStore>(std::string()); }

Result<std::unique_ptr<configStore>> newConfigStore(const std::string& path) {
    // Writers killed between their temp file and the rename leave the temp file behind.
    sweepStaleTemps(dirName(path), "." + baseName(path) + ".tmp-");
    auto s = std::make_unique<configStore>(path);
    TRY(s->load());
    return s;
}

Result<std::unique_ptr<configStore>> newConfigStore() { return newConfigStore(joinPath(dataDir(), "config.json")); }

Result<void> configStore::load() {
    std::lock_guard lk(mu_);
    return loadLocked();
}

Result<void> configStore::loadLocked() {
    if (path_.empty()) return {};
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(sysError("stat " + path_));
        cfg_ = Config{};
        return {};
    }
    // The lock keeps two processes from migrating at once; a folder we cannot write to
    // still lets us read.
    auto lock = FileLock::acquire(path_ + ".lock");
    auto r = loadFileLocked();
    if (!r && r.error().is(errFileMissing)) {
        cfg_ = Config{};
        return {};
    }
    return r;
}

// Reads, migrates and heals; on failure cfg_ and stamp_ stay as they were.
Result<void> configStore::loadFileLocked() {
    auto [text, stamp] = TRY(readWithStamp(path_));
    auto cfg = decodeConfig(text);
    if (!cfg) return fail(wrap(cfg.error(), path_));
    cfg_ = std::move(*cfg);
    stamp_ = stamp;
    migrateLocked();
    healIconsLocked();
    return {};
}

// Brings cfg_ up to date with the file before a change.
Result<void> configStore::refreshLocked() {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return {}; // deleted: the change recreates it from memory
        return fail(sysError("stat " + path_));
    }
    if (stampOf(st) == stamp_) return {};
    auto r = loadFileLocked();
    if (!r && r.error().is(errFileMissing)) return {};
    return r;
}

Result<void> configStore::saveLocked() {
    if (path_.empty()) return fail(errDetachedStore);
    TRY(ensureDir(dirName(path_), kSharedDir));
    TRY(writeFileAtomic(path_, encodeConfig(cfg_), kSharedFile));
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) stamp_ = stampOf(st);
    return {};
}

bool configStore::reloadIfChanged() {
    std::lock_guard lk(mu_);
    if (path_.empty()) return false;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return false;
    if (stampOf(st) == stamp_) return false;
    auto lock = FileLock::acquire(path_ + ".lock");
    // A file that does not load keeps the old state and stamp, so the next call tries again.
    return loadFileLocked().has_value();
}

Result<void> configStore::change(const std::function<Result<bool>(Config&)>& fn) {
    std::lock_guard lk(mu_);
    if (path_.empty()) {
        if (!TRY(fn(cfg_))) return {};
        return fail(errDetachedStore);
    }
    TRY(ensureDir(dirName(path_), kSharedDir));
    auto lock = TRY(FileLock::acquire(path_ + ".lock"));
    TRY(refreshLocked());
    if (!TRY(fn(cfg_))) return {};
    return saveLocked();
}

void configStore::read(const std::function<void(const Config&)>& fn) const {
    std::lock_guard lk(mu_);
    fn(cfg_);
}

Config configStore::snapshot() const {
    std::lock_guard lk(mu_);
    return cfg_;
}

// ---------------------------------------------------------------------------------------------
// Migration and icon healing, run by every load

void configStore::migrateLocked() {
    const int64_t now = nowUnix();
    bool hasGlobal = false;
    for (const auto& p : cfg_.projects) hasGlobal = hasGlobal || p.global;
    if (!hasGlobal) {
        Project* named = nullptr;
        for (auto& p : cfg_.projects) {
            if (sameName(p.name, kGlobalName)) {
                named = &p;
                break;
            }
        }
        if (named) named->global = true;
        else {
            Project g;
            g.id = newID();
            g.name = kGlobalName;
            g.description = kGlobalDescription;
            g.reposNull = true;
            g.global = true;
            g.createdAt = g.updatedAt = now;
            cfg_.projects.push_back(std::move(g));
            cfg_.projectsNull = false;
        }
        (void)saveLocked();
    }

    bool prefixed = false;
    for (auto& p : cfg_.projects) {
        if (p.global || !p.branchPrefix.empty()) continue;
        p.branchPrefix = defaultBranchPrefix(p.name);
        prefixed = true;
    }
    if (prefixed) (void)saveLocked();

    if (!cfg_.repos.empty()) {
        for (const auto& folder : cfg_.repos) {
            Project p;
            p.id = newID();
            p.name = baseName(folder);
            p.repos = {folder};
            p.createdAt = p.updatedAt = now;
            cfg_.projects.push_back(std::move(p));
        }
        cfg_.projectsNull = false;
        cfg_.repos.clear();
        cfg_.version = 2;
        (void)saveLocked();
    } else if (cfg_.version == 0) {
        cfg_.version = 2;
    }
}

static bool iconFileOwned(const Config& cfg, std::string_view file) {
    std::string_view stem = file.substr(0, file.rfind('.'));
    for (const auto& p : cfg.projects)
        if (p.icon == file || p.id == stem) return true;
    return false;
}

void configStore::healIconsLocked() {
    const std::string dir = iconsDir();
    bool changed = false;
    for (auto& p : cfg_.projects) {
        if (p.icon.empty()) continue;
        struct stat st;
        // A name that is not a plain file name never points into the folder: treat it as gone.
        if (!isSafeName(p.icon) || (::stat(joinPath(dir, p.icon).c_str(), &st) != 0 && errno == ENOENT)) {
            p.icon.clear();
            changed = true;
        }
    }
    if (changed) (void)saveLocked();

    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        auto dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot, std::string::npos, ".png") != 0) continue;
        std::string full = joinPath(dir, name);
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!iconFileOwned(cfg_, name)) ::unlink(full.c_str());
    }
    ::closedir(d);
}

std::string configStore::iconsDir() const {
    std::string base = path_.empty() ? joinPath(dataDir(), "config.json") : path_;
    return joinPath(dirName(base), "icons");
}

} // namespace vesk
