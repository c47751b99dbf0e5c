// Per-tab Claude Code session records (written by the hook, read to resume a tab's session),
// and the activity of a worktree read from Claude Code's own transcripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

// The data folder's claude-sessions folder.
std::string veskClaudeSessionsDir();

// A tab id that may name a file: 16 lower-case hex characters.
bool isTabID(std::string_view tab);
// Session ids are typed into a shell command line, so only a plain form is accepted: 1 to 200
// letters, digits, '-' and '_'.
bool isSafeSessionID(std::string_view id);

struct ClaudeTabSession {
    std::string sessionID;
    std::string cwd;
    std::string configDir;
};
inline auto recordFields(const ClaudeTabSession*) {
    using R = ClaudeTabSession;
    return rec::fields(rec::req("session_id", &R::sessionID), rec::req("cwd", &R::cwd),
                       rec::req("config_dir", &R::configDir));
}
// The record of a tab; nullopt when missing, unreadable or without a session id.
std::optional<ClaudeTabSession> readClaudeTabSession(const std::string& tab);

// The Claude account command of a profile folder (empty when none); set by the desktop start-up.
extern std::function<std::string(const std::string& configDir)> accountForDirHook;

// "claude --resume '<id>'" (or the account's command) for a tab's recorded session; empty when none.
std::string resumeCommandFor(const std::string& tab);
void clearClaudeSession(const std::string& tab);
// Releases the tab's keep-awake hold with the user's grace period.
void releaseTabAwakeHold(const std::string& tab);
// Removes session records last changed more than 30 days ago.
void pruneStaleClaudeSessions(const Clock& clock = systemClock());

// ~/.claude/projects/<folder with every character outside [A-Za-z0-9] as "-">; empty without a home.
std::string claudeProjectDir(const std::string& folder);

// Claude Code activity in a folder.
struct Claude {
    bool active = false;
    int64_t lastActivity = 0;
    std::string lastAction;
};
inline auto recordFields(const Claude*) {
    using R = Claude;
    return rec::fields(rec::req("active", &R::active), rec::req("lastActivity", &R::lastActivity),
                       rec::req("lastAction", &R::lastAction));
}
std::optional<Claude> claudeStatus(const std::string& folder, const Clock& clock = systemClock());
// The last tool use of a transcript in words ("Edit main.go", "Bash: go test"); empty when none.
std::string lastTranscriptAction(const std::string& file);

} // namespace vesk
