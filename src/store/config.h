// The configuration store: config.json in the data folder, with the projects and the small
// settings sections. One store per process; every change is a read-modify-write under the
// store's mutex and an advisory lock on config.json.lock, so changes made by other processes
// (the command line, the MCP server, the desktop) are reloaded first and never overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/settings.h"

namespace vesk {

// One project of the configuration.
struct Project {
    std::string id;          // 16 lower-case hex characters
    std::string name;
    std::string description;
    std::vector<std::string> repos; // repository folders, in the order added
    bool reposNull = false;         // written as null rather than [] (the migrated Global project)
    std::string icon;               // file name in the icons folder, empty without an icon
    int64_t iconAt = 0;             // Unix ms of the last icon change
    bool global = false;
    bool cloudSync = false;
    std::string cloudProjectId;
    int64_t cloudVersion = 0;
    std::string role;               // empty means owner
    std::string unsharedCloudProjectId;
    int64_t boardVersion = 0;
    int64_t vaultSplitBackfilledAt = 0;
    std::string branchPrefix;       // ends in "/"
    int64_t createdAt = 0;          // Unix seconds
    int64_t updatedAt = 0;
};

// The project as config.json holds it (the page reads the same record).
inline auto recordFields(const Project*) {
    using R = Project;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::opt("description", &R::description),
                       rec::req("repos", &R::repos).nullIf(&R::reposNull), rec::opt("icon", &R::icon),
                       rec::opt("iconAt", &R::iconAt), rec::opt("global", &R::global),
                       rec::opt("cloudSync", &R::cloudSync), rec::opt("cloudProjectId", &R::cloudProjectId),
                       rec::opt("cloudVersion", &R::cloudVersion), rec::opt("role", &R::role),
                       rec::opt("unsharedCloudProjectId", &R::unsharedCloudProjectId),
                       rec::opt("boardVersion", &R::boardVersion),
                       rec::opt("vaultSplitBackfilledAt", &R::vaultSplitBackfilledAt),
                       rec::opt("branchPrefix", &R::branchPrefix), rec::req("createdAt", &R::createdAt),
                       rec::req("updatedAt", &R::updatedAt));
}

// One configured Claude Code account (`claudeAccounts`).
struct ClaudeAccountConfig {
    std::string id;      // 12 lower-case hex characters
    std::string alias;
    std::string command;
    int64_t createdAt = 0;
    // The profile folder: claudeAccountsDir joined with the id; empty when the id is not of
    // that form, so a hand-edited id never names a folder elsewhere.
    std::string dir() const;
};
inline auto recordFields(const ClaudeAccountConfig*) {
    using R = ClaudeAccountConfig;
    return rec::fields(rec::req("id", &R::id), rec::req("alias", &R::alias), rec::req("command", &R::command),
                       rec::req("createdAt", &R::createdAt));
}

// The data folder's claude-accounts folder, holding one profile folder per account.
std::string claudeAccountsDir();

// The root object of config.json.
struct Config {
    int64_t version = 2;
    std::vector<Project> projects;
    bool projectsNull = true; // never set: written as null
    std::optional<WindowPrefs> window;
    std::optional<ChatPrefsStored> chat;
    std::optional<KeepAwakePrefs> keepAwake;
    std::optional<bool> mirror;
    std::string providers; // the provider catalogue's section as compact JSON text (typed in ai/providers.h); empty when absent
    std::vector<ChatModel> chatServedModels;
    std::string cloudDeviceId;
    std::string cloudEmail;
    std::optional<CloudSignInLost> cloudSignInLost;
    std::optional<CloudSignInPending> cloudSignInPending;
    std::map<std::string, std::string> pinnedKeys; // cloud user id -> standard base64 public key
    std::map<std::string, std::string> pinnedAddresses; // lower-case e-mail address -> the cloud user id pinned for it
    std::vector<std::string> cloudExcluded;
    std::vector<ClaudeAccountConfig> claudeAccounts;
    std::optional<bool> secretScan;
    std::vector<std::string> repos; // legacy top-level list, emptied by the migration
};
inline auto recordFields(const Config*) {
    using R = Config;
    return rec::fields(rec::req("version", &R::version), rec::req("projects", &R::projects).nullIf(&R::projectsNull),
                       rec::opt("window", &R::window), rec::opt("chat", &R::chat),
                       rec::opt("keepAwake", &R::keepAwake), rec::opt("mirror", &R::mirror),
                       rec::opt("providers", &R::providers).as<rec::JsonObjectText>(),
                       rec::opt("chatServedModels", &R::chatServedModels),
                       rec::opt("cloudDeviceId", &R::cloudDeviceId), rec::opt("cloudEmail", &R::cloudEmail),
                       rec::opt("cloudSignInLost", &R::cloudSignInLost),
                       rec::opt("cloudSignInPending", &R::cloudSignInPending), rec::opt("pinnedKeys", &R::pinnedKeys),
                       rec::opt("pinnedAddresses", &R::pinnedAddresses),
                       rec::opt("cloudExcluded", &R::cloudExcluded), rec::opt("claudeAccounts", &R::claudeAccounts),
                       rec::opt("secretScan", &R::secretScan), rec::opt("repos", &R::repos));
}

// The file's text: two-space indent, no trailing newline, <, >, & and U+2028/2029 escaped.
std::string encodeConfig(const Config& cfg);
// Decodes the file's text; a syntax error or a value of the wrong type is an error.
Result<Config> decodeConfig(std::string_view text);

// The default branch prefix of a project name: "Acme API" -> "acme-api/", "+++" -> "wip/".
std::string defaultBranchPrefix(std::string_view name);
// A new local id: 16 lower-case hex characters.
std::string newID();

// Identity of the file as last read or written: a change of any part means another writer.
struct FileStamp {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

extern const Error errProjectNotFound; // "project not found"

class configStore {
public:
    // A store over `path`; nothing is read until load().
    explicit configStore(std::string path);
    configStore(const configStore&) = delete;
    configStore& operator=(const configStore&) = delete;

    // ---- file ----
    const std::string& path() const { return path_; }
    // Reads the file (migrating and healing it); a missing file gives the defaults.
    Result<void> load();
    // True when the file changed on disk since this store last read or wrote it, and reloaded.
    bool reloadIfChanged();
    // Runs fn on the freshly reloaded configuration under both locks and saves when fn
    // reports a change. fn must not call back into the store.
    Result<void> change(const std::function<Result<bool>(Config&)>& fn);
    // Runs fn on the configuration under the mutex (no reload).
    void read(const std::function<void(const Config&)>& fn) const;
    // A copy of the whole configuration.
    Config snapshot() const;

    // ---- projects ----
    // All projects sorted by lower-cased name, equal names in file order.
    std::vector<Project> projects() const;
    std::optional<Project> globalProject() const;
    std::optional<Project> findProject(std::string_view id) const;
    // The first project in file order holding the folder (equal or below), without git.
    std::optional<Project> projectForDirectoryExact(std::string_view dir) const;
    // As above, then the project of the folder's main repository root (linked worktrees).
    std::optional<Project> projectForDirectory(std::string_view dir) const;
    Result<Project> createProject(std::string_view name, std::string_view description);
    // Runs fn on the stored project, stamps updatedAt and saves. An error of fn is returned
    // and nothing is saved.
    Result<void> updateProject(std::string_view id, const std::function<Result<void>(Project&)>& fn);
    Result<void> deleteProject(std::string_view id);
    Result<void> addRepo(std::string_view id, std::string_view folder);
    Result<void> removeRepo(std::string_view id, std::string_view folder);

    // ---- settings sections ----
    WindowPrefs windowPrefs() const;
    Result<void> setWindowPrefs(const WindowPrefs& prefs);
    KeepAwakePrefs keepAwakePrefs() const;
    Result<void> setKeepAwakePrefs(const KeepAwakePrefs& prefs);
    bool secretScanEnabled() const;
    Result<void> setSecretScanEnabled(bool on);
    bool mirrorEnabled() const;
    Result<void> setMirrorEnabled(bool on);
    ChatPrefsStored chatPrefs() const;
    Result<void> setChatPrefs(std::string_view ownKeyProvider, std::string_view defaultModel);
    std::vector<ChatModel> chatServedModels() const;
    Result<void> setChatServedModels(const std::vector<ChatModel>& models);
    std::string cloudDeviceID() const;
    Result<void> setCloudDeviceID(std::string_view id);
    std::string cloudEmail() const;
    Result<void> setCloudEmail(std::string_view email);
    std::optional<CloudSignInLost> cloudSignInLost() const;
    Result<void> setCloudSignInLost(const std::optional<CloudSignInLost>& marker);
    std::optional<CloudSignInPending> cloudSignInPending() const;
    Result<void> setCloudSignInPending(const std::optional<CloudSignInPending>& pending);
    // The pinned public key (raw bytes) of a cloud user, none when absent or not valid base64.
    std::optional<std::string> pinnedKey(std::string_view userID) const;
    Result<void> setPinnedKey(std::string_view userID, std::string_view key);
    // The user id pinned for an e-mail address (compared without case or surrounding blanks).
    std::optional<std::string> pinnedAddress(std::string_view email) const;
    Result<void> setPinnedAddress(std::string_view email, std::string_view userID);
    bool isCloudExcluded(std::string_view cloudProjectID) const;
    Result<void> setCloudExcluded(std::string_view cloudProjectID, bool excluded);
    std::vector<ClaudeAccountConfig> claudeAccounts() const;
    Result<void> setClaudeAccounts(const std::vector<ClaudeAccountConfig>& accounts);
    // The account whose profile folder is the folder (both cleaned); none for an empty folder.
    std::optional<ClaudeAccountConfig> claudeAccountForDir(std::string_view folder) const;

    // ---- icons ----
    // The icons folder, beside config.json.
    std::string iconsDir() const;
    // Makes a thumbnail of the image at source and records it; an empty source clears the icon.
    Result<void> setIcon(std::string_view id, std::string_view source);
    // Stores PNG bytes received from elsewhere unchanged as the icon, with their time (Unix ms).
    Result<void> setIconBytes(std::string_view id, std::string_view png, int64_t iconAt);
    // Full path of the project's icon file; empty when it has none.
    std::string iconPath(const Project& p) const;
    // iconAt when positive, else the icon file's modification time in Unix ms, else 0.
    int64_t iconAge(const Project& p) const;

    // A store tied to no file (config.json could not be read at start-up): changes stay in
    // memory and every save fails without writing.
    static std::unique_ptr<configStore> detached();

private:
    Result<void> loadLocked();
    Result<void> loadFileLocked();
    Result<void> refreshLocked();
    Result<void> saveLocked();
    void migrateLocked();
    void healIconsLocked();
    std::optional<Project> exactLocked(const std::string& cleanDir) const;

    mutable std::mutex mu_;
    std::string path_; // empty for a detached store
    Config cfg_;
    FileStamp stamp_;
};

// A store for config.json in the data folder, loaded at once.
Result<std::unique_ptr<configStore>> newConfigStore();
// The same for a given file (tests, short-lived readers).
Result<std::unique_ptr<configStore>> newConfigStore(const std::string& path);

} // namespace vesk
