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

static Json encodeProject(const Project& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    if (!p.description.empty()) j["description"] = p.description;
    if (p.reposNull && p.repos.empty()) j["repos"] = nullptr;
    else j["repos"] = p.repos;
    if (!p.icon.empty()) j["icon"] = p.icon;
    if (p.iconAt != 0) j["iconAt"] = p.iconAt;
    if (p.global) j["global"] = true;
    if (p.cloudSync) j["cloudSync"] = true;
    if (!p.cloudProjectId.empty()) j["cloudProjectId"] = p.cloudProjectId;
    if (p.cloudVersion != 0) j["cloudVersion"] = p.cloudVersion;
    if (!p.role.empty()) j["role"] = p.role;
    if (!p.unsharedCloudProjectId.empty()) j["unsharedCloudProjectId"] = p.unsharedCloudProjectId;
    if (p.boardVersion != 0) j["boardVersion"] = p.boardVersion;
    if (p.vaultSplitBackfilledAt != 0) j["vaultSplitBackfilledAt"] = p.vaultSplitBackfilledAt;
    if (!p.branchPrefix.empty()) j["branchPrefix"] = p.branchPrefix;
    j["createdAt"] = p.createdAt;
    j["updatedAt"] = p.updatedAt;
    return j;
}

void to_json(Json& j, const Project& p) { j = encodeProject(p); }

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

std::string encodeConfig(const Config& cfg) {
    Json j = Json::object();
    j["version"] = cfg.version;
    if (cfg.projectsNull && cfg.projects.empty()) j["projects"] = nullptr;
    else {
        Json list = Json::array();
        for (const auto& p : cfg.projects) list.push_back(encodeProject(p));
        j["projects"] = std::move(list);
    }
    if (cfg.window) {
        const auto& w = *cfg.window;
        j["window"] = {{"opacity", w.opacity}, {"blur", w.blur}, {"customSize", w.customSize},
                       {"width", w.width}, {"height", w.height}};
    }
    if (cfg.chat) {
        Json c = Json::object();
        if (!cfg.chat->ownKeyProvider.empty()) c["ownKeyProvider"] = cfg.chat->ownKeyProvider;
        if (!cfg.chat->defaultModel.empty()) c["defaultModel"] = cfg.chat->defaultModel;
        j["chat"] = std::move(c);
    }
    if (cfg.keepAwake) {
        const auto& k = *cfg.keepAwake;
        j["keepAwake"] = {{"agentMode", k.agentMode}, {"graceMinutes", k.graceMinutes},
                          {"askBeforeOff", k.askBeforeOff}};
    }
    if (cfg.mirror) j["mirror"] = *cfg.mirror;
    if (!cfg.providers.empty()) {
        if (auto p = parseJson(cfg.providers); p && p->is_object()) j["providers"] = std::move(*p);
    }
    if (!cfg.chatServedModels.empty()) {
        Json list = Json::array();
        for (const auto& m : cfg.chatServedModels) list.push_back({{"id", m.id}, {"name", m.name}});
        j["chatServedModels"] = std::move(list);
    }
    if (!cfg.cloudDeviceId.empty()) j["cloudDeviceId"] = cfg.cloudDeviceId;
    if (!cfg.cloudEmail.empty()) j["cloudEmail"] = cfg.cloudEmail;
    if (cfg.cloudSignInLost) {
        Json m = {{"at", cfg.cloudSignInLost->at}};
        if (!cfg.cloudSignInLost->email.empty()) m["email"] = cfg.cloudSignInLost->email;
        j["cloudSignInLost"] = std::move(m);
    }
    if (cfg.cloudSignInPending) {
        j["cloudSignInPending"] = {{"email", cfg.cloudSignInPending->email}, {"at", cfg.cloudSignInPending->at}};
    }
    if (!cfg.pinnedKeys.empty()) {
        Json m = Json::object();
        for (const auto& [k, v] : cfg.pinnedKeys) m[k] = v; // std::map: sorted keys
        j["pinnedKeys"] = std::move(m);
    }
    if (!cfg.cloudExcluded.empty()) j["cloudExcluded"] = cfg.cloudExcluded;
    if (!cfg.claudeAccounts.empty()) {
        Json list = Json::array();
        for (const auto& a : cfg.claudeAccounts)
            list.push_back({{"id", a.id}, {"alias", a.alias}, {"command", a.command}, {"createdAt", a.createdAt}});
        j["claudeAccounts"] = std::move(list);
    }
    if (cfg.secretScan) j["secretScan"] = *cfg.secretScan;
    if (!cfg.repos.empty()) j["repos"] = cfg.repos;
    return escapeForFile(dumpJson(j, 2));
}

// ---------------------------------------------------------------------------------------------
// Decoding: tolerant of unknown keys and nulls, strict about value types.

namespace {

struct DecodeError {
    std::string message;
};

[[noreturn]] void badType(const std::string& where, const char* want) {
    throw DecodeError{where + ": expected " + want};
}

// The member, or nullptr when absent or null.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string at(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }

void readString(const Json& obj, const char* key, std::string& out, const std::string& where) {
    if (auto v = member(obj, key)) {
        if (!v->is_string()) badType(at(where, key), "a string");
        out = v->get<std::string>();
    }
}

void readInt64(const Json& obj, const char* key, int64_t& out, const std::string& where) {
    if (auto v = member(obj, key)) {
        if (v->is_number_unsigned()) {
            if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) badType(at(where, key), "a 64-bit integer");
            out = static_cast<int64_t>(v->get<uint64_t>());
        } else if (v->is_number_integer()) out = v->get<int64_t>();
        else badType(at(where, key), "an integer");
    }
}

void readInt(const Json& obj, const char* key, int& out, const std::string& where) {
    int64_t v = out;
    readInt64(obj, key, v, where);
    if (v < INT_MIN || v > INT_MAX) badType(at(where, key), "a smaller integer");
    out = static_cast<int>(v);
}

void readBool(const Json& obj, const char* key, bool& out, const std::string& where) {
    if (auto v = member(obj, key)) {
        if (!v->is_boolean()) badType(at(where, key), "true or false");
        out = v->get<bool>();
    }
}

void readStrings(const Json& obj, const char* key, std::vector<std::string>& out, const std::string& where,
                 bool* wasNull = nullptr) {
    auto v = member(obj, key);
    if (wasNull) *wasNull = v == nullptr;
    if (!v) return;
    if (!v->is_array()) badType(at(where, key), "a list");
    out.clear();
    for (const auto& e : *v) {
        if (e.is_null()) out.emplace_back();
        else if (e.is_string()) out.push_back(e.get<std::string>());
        else badType(at(where, key), "a list of strings");
    }
}

const Json* object(const Json& obj, const char* key, const std::string& where) {
    auto v = member(obj, key);
    if (v && !v->is_object()) badType(at(where, key), "an object");
    return v;
}

// Calls fn on every element that is an object; null elements give an empty record.
template <class Fn>
void eachObject(const Json& obj, const char* key, const std::string& where, Fn fn) {
    auto v = member(obj, key);
    if (!v) return;
    if (!v->is_array()) badType(at(where, key), "a list");
    static const Json empty = Json::object();
    size_t i = 0;
    for (const auto& e : *v) {
        std::string here = at(where, key) + "[" + std::to_string(i++) + "]";
        if (e.is_null()) fn(empty, here);
        else if (e.is_object()) fn(e, here);
        else badType(here, "an object");
    }
}

Project decodeProject(const Json& o, const std::string& w) {
    Project p;
    readString(o, "id", p.id, w);
    readString(o, "name", p.name, w);
    readString(o, "description", p.description, w);
    readStrings(o, "repos", p.repos, w, &p.reposNull);
    readString(o, "icon", p.icon, w);
    readInt64(o, "iconAt", p.iconAt, w);
    readBool(o, "global", p.global, w);
    readBool(o, "cloudSync", p.cloudSync, w);
    readString(o, "cloudProjectId", p.cloudProjectId, w);
    readInt64(o, "cloudVersion", p.cloudVersion, w);
    readString(o, "role", p.role, w);
    readString(o, "unsharedCloudProjectId", p.unsharedCloudProjectId, w);
    readInt64(o, "boardVersion", p.boardVersion, w);
    readInt64(o, "vaultSplitBackfilledAt", p.vaultSplitBackfilledAt, w);
    readString(o, "branchPrefix", p.branchPrefix, w);
    readInt64(o, "createdAt", p.createdAt, w);
    readInt64(o, "updatedAt", p.updatedAt, w);
    return p;
}

Config decodeRoot(const Json& j) {
    Config c;
    c.version = 0; // a missing version is the oldest format
    if (j.is_null()) return c;
    if (!j.is_object()) throw DecodeError{"expected an object"};
    const std::string w;
    readInt64(j, "version", c.version, w);
    if (member(j, "projects")) c.projectsNull = false;
    eachObject(j, "projects", w, [&](const Json& o, const std::string& here) { c.projects.push_back(decodeProject(o, here)); });
    if (auto o = object(j, "window", w)) {
        WindowPrefs p; // keys left out keep their defaults
        readInt(*o, "opacity", p.opacity, "window");
        readInt(*o, "blur", p.blur, "window");
        readBool(*o, "customSize", p.customSize, "window");
        readInt(*o, "width", p.width, "window");
        readInt(*o, "height", p.height, "window");
        c.window = p;
    }
    if (auto o = object(j, "chat", w)) {
        ChatPrefsStored p;
        readString(*o, "ownKeyProvider", p.ownKeyProvider, "chat");
        readString(*o, "defaultModel", p.defaultModel, "chat");
        c.chat = p;
    }
    if (auto o = object(j, "keepAwake", w)) {
        KeepAwakePrefs p;
        readInt(*o, "agentMode", p.agentMode, "keepAwake");
        readInt(*o, "graceMinutes", p.graceMinutes, "keepAwake");
        readBool(*o, "askBeforeOff", p.askBeforeOff, "keepAwake");
        c.keepAwake = p;
    }
    if (member(j, "mirror")) {
        bool b = true;
        readBool(j, "mirror", b, w);
        c.mirror = b;
    }
    if (auto o = object(j, "providers", w)) c.providers = dumpJson(*o);
    eachObject(j, "chatServedModels", w, [&](const Json& o, const std::string& here) {
        ChatModel m;
        readString(o, "id", m.id, here);
        readString(o, "name", m.name, here);
        c.chatServedModels.push_back(std::move(m));
    });
    readString(j, "cloudDeviceId", c.cloudDeviceId, w);
    readString(j, "cloudEmail", c.cloudEmail, w);
    if (auto o = object(j, "cloudSignInLost", w)) {
        CloudSignInLost m;
        readInt64(*o, "at", m.at, "cloudSignInLost");
        readString(*o, "email", m.email, "cloudSignInLost");
        c.cloudSignInLost = m;
    }
    if (auto o = object(j, "cloudSignInPending", w)) {
        CloudSignInPending m;
        readString(*o, "email", m.email, "cloudSignInPending");
        readInt64(*o, "at", m.at, "cloudSignInPending");
        c.cloudSignInPending = m;
    }
    if (auto o = object(j, "pinnedKeys", w)) {
        for (auto it = o->begin(); it != o->end(); ++it) {
            if (it->is_null()) c.pinnedKeys[it.key()] = "";
            else if (it->is_string()) c.pinnedKeys[it.key()] = it->get<std::string>();
            else badType("pinnedKeys." + it.key(), "a string");
        }
    }
    readStrings(j, "cloudExcluded", c.cloudExcluded, w);
    eachObject(j, "claudeAccounts", w, [&](const Json& o, const std::string& here) {
        ClaudeAccountConfig a;
        readString(o, "id", a.id, here);
        readString(o, "alias", a.alias, here);
        readString(o, "command", a.command, here);
        readInt64(o, "createdAt", a.createdAt, here);
        c.claudeAccounts.push_back(std::move(a));
    });
    if (member(j, "secretScan")) {
        bool b = true;
        readBool(j, "secretScan", b, w);
        c.secretScan = b;
    }
    readStrings(j, "repos", c.repos, w);
    return c;
}

} // namespace

Result<Config> decodeConfig(std::string_view text) {
    auto j = parseJson(text);
    if (!j) return fail(j.error());
    try {
        return decodeRoot(*j);
    } catch (const DecodeError& e) {
        return fail(e.message);
    }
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
