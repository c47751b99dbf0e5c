/*
 * Builds per-account Claude Code configuration folders that share the default ~/.claude setup.
 * prepareProfile creates the profile folder, links each shared folder and file into it through
 * linkShared, then calls syncProfileClaudeJSON, which merges chosen keys of ~/.claude.json into
 * the profile's own .claude.json. removeProfileDir deletes only folders directly inside
 * claudeAccountsDir, and claudeEnv builds the environment that points Claude Code at one folder.
 */
#include "claude/accountprofile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "store/config.h"

// The process environment, walked by claudeEnv.
extern char** environ;

namespace vesk {

namespace {

// Folders every profile links to ~/.claude; each is created there first, so these links always
// have a target.
constexpr const char* kSharedFolders[] = {"projects", "skills",       "plugins", "agents",
                                          "commands", "output-styles", "plans",  "file-history"};
// Files are linked only when ~/.claude has one or the profile can give up its own.
constexpr const char* kSharedFiles[] = {"settings.json", "settings.local.json", "CLAUDE.md", "history.jsonl",
                                        "keybindings.json"};
// Top-level .claude.json keys copied from the default file, overwriting the profile's values.
constexpr const char* kTopKeys[] = {"mcpServers", "hasCompletedOnboarding", "theme"};
// Keys copied into each project entry; the profile's other keys in that entry stay.
constexpr const char* kProjectKeys[] = {"mcpServers",
                                        "enabledMcpjsonServers",
                                        "disabledMcpjsonServers",
                                        "disabledMcpServers",
                                        "hasTrustDialogAccepted",
                                        "hasTrustDialogHooksAccepted",
                                        "allowedTools",
                                        "hasClaudeMdExternalIncludesApproved",
                                        "hasClaudeMdExternalIncludesWarningShown"};

// .claude.json files are the user's: read them whole, but not without bound.
constexpr size_t kClaudeJSONLimit = 64u << 20;

std::string home() { return getEnv("HOME").value_or(""); }

bool lstatOf(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The object held by a JSON file; nullopt when it is missing, unreadable or not an object.
std::optional<Json> readObject(const std::string& path, bool& missing) {
    missing = false;
    // Only errFileMissing counts as missing, so a file over 64 MiB or unreadable is treated as
    // present but unusable.
    auto text = readFileCapped(path, kClaudeJSONLimit);
    if (!text) {
        missing = text.error().is(errFileMissing);
        return std::nullopt;
    }
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

const Json* objectAt(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

// Equal JSON values regardless of key order.
bool sameValues(const Json& a, const Json& b) {
    // Both sides are dumped and reparsed into nlohmann::json, whose objects keep keys sorted, so
    // the comparison ignores the order they were written in.
    return nlohmann::json::parse(dumpJson(a)) == nlohmann::json::parse(dumpJson(b));
}

} // namespace

std::string defaultClaudeDir() { return joinPath(home(), ".claude"); }
std::string defaultClaudeJSON() { return joinPath(home(), ".claude.json"); }

void linkShared(const std::string& link, const std::string& target) {
    struct stat st;
    if (lstatOf(link, st)) {
        if (!S_ISLNK(st.st_mode)) return; // the profile's own file or folder stays
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        // readlink does not end buf with NUL, so only n bytes are compared; a link already naming
        // target is kept, any other link is replaced, and a failing symlink goes unreported.
        if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == target) return;
        ::unlink(link.c_str());
    }
    (void)::symlink(target.c_str(), link.c_str());
}

Result<void> prepareProfile(const std::string& profile) {
    std::string parent = dirName(profile);
    // The accounts folder is made private only when it is this profile's parent and does not exist
    // yet.
    if (parent == claudeAccountsDir() && !isDir(parent)) TRY(ensureDir(parent, kPrivateDir));
    TRY(ensureDir(profile, kPrivateDir));
    std::string shared = defaultClaudeDir();
    TRY(ensureDir(shared, kSharedDir));
    for (const char* name : kSharedFolders) {
        std::string target = joinPath(shared, name);
        TRY(ensureDir(target, kSharedDir));
        linkShared(joinPath(profile, name), target);
    }
    for (const char* name : kSharedFiles) {
        std::string target = joinPath(shared, name);
        std::string own = joinPath(profile, name);
        struct stat st;
        if (!lstatOf(target, st)) {
            // A file only the profile has becomes the shared one; with nothing to share, no link.
            if (!lstatOf(own, st) || !S_ISREG(st.st_mode)) continue;
            // A failed rename leaves the profile's file where it is and unlinked.
            if (::rename(own.c_str(), target.c_str()) != 0) continue;
        }
        // After a rename, own is gone and becomes the link; an own regular file beside an existing
        // shared one is left alone by linkShared.
        linkShared(own, target);
    }
    return syncProfileClaudeJSON(profile);
}

Result<void> syncProfileClaudeJSON(const std::string& profile) {
    bool missing = false;
    auto base = readObject(defaultClaudeJSON(), missing);
    // With no usable ~/.claude.json there is nothing to copy, which counts as success.
    if (!base) return {};
    std::string path = joinPath(profile, ".claude.json");
    auto own = readObject(path, missing);
    // A present but unreadable or non-object profile file fails rather than being overwritten; a
    // missing one starts as an empty object.
    if (!own && !missing) return fail(format("%s is not valid JSON; Vesk left it as it is", path.c_str()));
    bool existed = own.has_value();
    Json before = existed ? *own : Json::object();
    Json out = before;

    for (const char* key : kTopKeys)
        if (auto it = base->find(key); it != base->end()) out[key] = *it;

    Json projects = Json::object();
    if (const Json* p = objectAt(out, "projects")) projects = *p;
    if (const Json* from = objectAt(*base, "projects")) {
        for (auto it = from->begin(); it != from->end(); ++it) {
            if (!it->is_object()) continue;
            Json entry = Json::object();
            // For base project "/a" holding allowedTools and the profile's "/a" holding theme, the
            // entry keeps theme and takes allowedTools.
            if (auto have = projects.find(it.key()); have != projects.end() && have->is_object()) entry = *have;
            for (const char* key : kProjectKeys)
                if (auto v = it->find(key); v != it->end()) entry[key] = *v;
            // A base project with none of the keys and no profile entry adds nothing.
            if (!entry.empty()) projects[it.key()] = std::move(entry);
        }
    }
    if (!projects.empty()) out["projects"] = std::move(projects);

    // An unchanged existing file is not rewritten; a new file is always written, even as an empty
    // object.
    if (existed && sameValues(before, out)) return {};
    return writeFileAtomic(path, dumpJson(out, 2), kPrivateFile);
}

Result<void> removeProfileDir(const std::string& folder) {
    // Only a direct child of claudeAccountsDir with a name isSafeName accepts can be removed.
    if (!isSafeName(baseName(folder)) || dirName(folder) != claudeAccountsDir())
        return fail(format("refusing to remove %s", folder.c_str()));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec); // removes links themselves, never what they point to
    if (ec) return fail(format("remove %s: %s", folder.c_str(), ec.message().c_str()));
    return {};
}

std::vector<std::string> claudeEnv(const std::string& configDir) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        // Inherited CLAUDE_CONFIG_DIR and VESK_ variables are dropped, so an empty configDir
        // leaves Claude Code on its default folder.
        if (entry.starts_with("CLAUDE_CONFIG_DIR=") || entry.starts_with("VESK_")) continue;
        env.emplace_back(entry);
    }
    if (!configDir.empty()) env.push_back("CLAUDE_CONFIG_DIR=" + configDir);
    return env;
}

} // namespace vesk
