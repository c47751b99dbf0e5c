/*
 * Keeps the program's hook entries in the user's ~/.claude/settings.json. ensureClaudeHook reads
 * the settings, with a missing or blank file counting as an empty object. It runs installHookEntry
 * on each event of kHookEvents to refresh or append an entry that runs the executable with the
 * single argument "claude-hook", and writes only when the object differs from what was read.
 * removeClaudeHook runs stripHookCommand on those events instead and erases events left without
 * groups. isVeskHook is the one test both directions use to recognise the program's entries, and
 * writeIfChanged does every write.
 */
#include "claude/claudesettings.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "claude/claudesession.h"
#include "claude/integrations.h"

namespace vesk {

namespace {

// An event name under the settings' hooks object, and the matcher its group gets; an empty matcher
// leaves a group's matcher unset or as it was.
struct HookEvent {
    const char* name;
    const char* matcher;
};
// Each event listed here gets an entry on install and is stripped on removal; only PostToolUse is
// limited by a matcher pattern.
const HookEvent kHookEvents[] = {
    {"SessionStart", ""}, {"UserPromptSubmit", ""},
    {"PreToolUse", ""},   {"PostToolUse", "Artifact|mcp__claude_ai_Claude_Docs__.*"},
    {"Notification", ""}, {"Stop", ""},
    {"SessionEnd", ""},
};

std::string claudeFolder() { return joinPath(getEnv("HOME").value_or(""), ".claude"); }
std::string settingsPath() { return joinPath(claudeFolder(), "settings.json"); }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The settings object, or nullopt when the file must be left alone.
std::optional<Json> readSettings(bool missingIsEmpty) {
    // The read is capped at 16 << 20 bytes (16 MiB).
    auto text = readFileCapped(settingsPath(), 16u << 20);
    if (!text) {
        // Only a missing file may become an empty object, and only when installing; any other read
        // error leaves the file alone.
        if (missingIsEmpty && text.error().is(errFileMissing)) return Json::object();
        return std::nullopt;
    }
    // A blank file is an empty object for install but is left alone for removal, where there is
    // nothing to strip.
    if (isBlank(*text)) return missingIsEmpty ? std::optional<Json>(Json::object()) : std::nullopt;
    auto j = parseJson(*text);
    // Unparsable text, or valid JSON that is not an object (an array, say), is never overwritten.
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

// Two-space indentation and a final newline; the write result is discarded, so neither install nor
// removal reports an error.
void writeSettings(const Json& settings) { (void)writeIfChanged(settingsPath(), dumpJson(settings, 2) + "\n", 0644); }

} // namespace

Result<void> writeIfChanged(const std::string& path, std::string_view text, unsigned newMode) {
    std::string target = path;
    char real[PATH_MAX];
    // When the path resolves, the write goes to the resolved file so a symbolic link stays a link;
    // when it does not resolve (a new file), the path is used as given.
    if (::realpath(path.c_str(), real)) target = real; // keep a linked file a link
    mode_t mode = newMode;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        // An existing file keeps its permission bits (mask 07777) and newMode applies only to a
        // new file; identical content, compared after a read capped at 64 MiB, returns without
        // writing.
        mode = st.st_mode & 07777;
        if (auto old = readFileCapped(target, 64u << 20); old && *old == text) return {};
    }
    // The parent folder is created when missing, before the atomic write.
    TRY(ensureDir(dirName(target), kSharedDir));
    return writeFileAtomic(target, text, mode);
}

// The command may be any string: only the args array identifies an entry, so an entry naming an
// older executable path is still recognised and rewritten.
bool isVeskHook(const Json& entry) {
    if (!entry.is_object()) return false;
    auto cmd = entry.find("command");
    auto args = entry.find("args");
    return cmd != entry.end() && cmd->is_string() && args != entry.end() && args->is_array() && args->size() == 1 &&
           (*args)[0].is_string() && (*args)[0].get<std::string>() == "claude-hook";
}

Json installHookEntry(const Json& value, const std::string& binary, const std::string& matcher) {
    // A missing or non-array event value starts from an empty group list, so a non-array value is
    // replaced.
    Json groups = value.is_array() ? value : Json::array();
    bool found = false;
    for (auto& group : groups) {
        if (!group.is_object()) continue;
        auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array()) continue;
        bool here = false;
        for (auto& entry : *hooks) {
            if (!isVeskHook(entry)) continue;
            entry["command"] = binary;
            entry["args"] = Json::array({"claude-hook"});
            here = true;
        }
        // The matcher is set only on groups that already hold the program's entry; other entries
        // in such a group share it.
        if (here && !matcher.empty()) group["matcher"] = matcher;
        found = found || here;
    }
    // With no existing entry, one new group is appended after the user's groups: {"matcher": m,
    // "hooks": [{"type": "command", "command": binary, "args": ["claude-hook"]}]}.
    if (!found) {
        Json group = Json::object();
        if (!matcher.empty()) group["matcher"] = matcher;
        Json entry = Json::object();
        entry["type"] = "command";
        entry["command"] = binary;
        entry["args"] = Json::array({"claude-hook"});
        group["hooks"] = Json::array({entry});
        groups.push_back(std::move(group));
    }
    return groups;
}

Json stripHookCommand(const Json& value) {
    Json out = Json::array();
    // A non-array value yields an empty array, which removeClaudeHook takes as nothing left and
    // erases the event.
    if (!value.is_array()) return out;
    for (const auto& group : value) {
        auto hooks = group.is_object() ? group.find("hooks") : group.end();
        // Groups that are not objects or lack a hooks array are kept unchanged.
        if (!group.is_object() || hooks == group.end() || !hooks->is_array()) {
            out.push_back(group);
            continue;
        }
        Json kept = Json::array();
        for (const auto& entry : *hooks)
            if (!isVeskHook(entry)) kept.push_back(entry);
        // A group whose only entries were the program's is dropped whole, matcher included.
        if (kept.empty()) continue;
        Json g = group;
        g["hooks"] = std::move(kept);
        out.push_back(std::move(g));
    }
    return out;
}

void ensureClaudeHook(const std::string& binary) {
    // Pruning runs even when ~/.claude is absent, since the session records live in the program's
    // data folder.
    pruneStaleClaudeSessions();
    if (!isDir(claudeFolder())) return;
    std::string path = binary.empty() ? appBinary() : binary;
    // Without an executable path there is no command to write, so the settings stay untouched.
    if (path.empty()) return;
    auto settings = readSettings(true);
    if (!settings) return;
    // Kept for comparison after the edit, so an up-to-date file is not rewritten.
    const Json original = *settings;
    Json hooks = Json::object();
    // A hooks value that is not an object is replaced by a fresh object.
    if (auto it = settings->find("hooks"); it != settings->end() && it->is_object()) hooks = *it;
    for (const auto& ev : kHookEvents) {
        Json current = hooks.contains(ev.name) ? hooks[ev.name] : Json(nullptr);
        hooks[ev.name] = installHookEntry(current, path, ev.matcher);
    }
    (*settings)["hooks"] = std::move(hooks);
    if (*settings != original) writeSettings(*settings);
}

void removeClaudeHook() {
    // Unlike install, a missing or blank file returns nullopt here, so removal never creates a
    // settings file.
    auto settings = readSettings(false);
    if (!settings) return;
    auto it = settings->find("hooks");
    if (it == settings->end() || !it->is_object()) return;
    const Json original = *settings;
    Json& hooks = *it;
    for (const auto& ev : kHookEvents) {
        if (!hooks.contains(ev.name)) continue;
        Json kept = stripHookCommand(hooks[ev.name]);
        // An event whose groups all went away is erased rather than left as an empty array.
        if (kept.empty()) hooks.erase(ev.name);
        else hooks[ev.name] = std::move(kept);
    }
    if (*settings != original) writeSettings(*settings);
}

} // namespace vesk
