// Progress bars as small JSON files: one file per bar in a progress folder, written whole by
// whoever reports (command line, MCP tool, Claude Code hook) and read by whoever shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct Worktree;

struct Progress {
    std::string session;  // terminal tab id the bar belongs to
    std::string path;     // top folder of the worktree the bar belongs to (also set for tab bars)
    std::string label;
    int percent = 0;      // 0..100, or -1 when unknown
    int step = 0;
    int total = 0;
    std::string state;    // "running", "waiting", "done" or "failed"
    int64_t startedAt = 0;
    int64_t updatedAt = 0;
    std::string agent;
    bool stalled = false; // only in lists from readProgress
    bool isAuto = false;  // kept by the hook from tool calls ("auto" in the file)
    int calls = 0;
    std::string tool;
};
inline auto recordFields(const Progress*) {
    using R = Progress;
    return rec::fields(rec::opt("session", &R::session), rec::opt("path", &R::path), rec::req("label", &R::label),
                       rec::req("percent", &R::percent), rec::opt("step", &R::step), rec::opt("total", &R::total),
                       rec::req("state", &R::state), rec::req("startedAt", &R::startedAt),
                       rec::req("updatedAt", &R::updatedAt), rec::opt("agent", &R::agent),
                       rec::opt("stalled", &R::stalled), rec::opt("auto", &R::isAuto), rec::opt("calls", &R::calls),
                       rec::opt("tool", &R::tool));
}


// The data folder's progress folder, and the one a reporter writes to (VESK_PROGRESS_DIR first).
std::string progressDir();
std::string reporterProgressDir();

// "s-<session>" or "w-<path>", with characters outside [A-Za-z0-9_.-] replaced by "-".
std::string progressKey(const Progress& bar);
std::string progressPath(const std::string& folder, const Progress& bar);

// The top folder of the worktree holding a folder; the absolute folder when it is in none.
std::string worktreeRoot(const std::string& folder);

// The target of a report: Session (trimmed, else VESK_TERMINAL_SESSION) and Path.
Progress resolveProgressTarget(std::string_view session, std::string_view folder);

// A bar from a file; false when it does not read, parse or has no state.
bool readProgressFile(const std::string& file, Progress& out);
Result<void> writeProgress(const std::string& folder, const Progress& bar);
// Validates, merges with the stored running bar and writes; returns the stored bar.
Result<Progress> reportProgress(const std::string& folder, bool percentGiven, Progress bar,
                                const Clock& clock = systemClock());

// Steps of the hook; failures are ignored.
void noteToolCall(const std::string& folder, const std::string& session, std::string_view tool,
                  const std::string& workDir, const Clock& clock = systemClock());
void setWaitingProgress(const std::string& folder, const std::string& session, const std::string& workDir,
                        std::string_view label, const Clock& clock = systemClock());
void finishAutoProgress(const std::string& folder, const std::string& session, const Clock& clock = systemClock());
void clearRunningProgress(const std::string& folder, const std::string& session);

std::string autoProgressLabel(std::string_view tool, int calls);
void clearProgress(const std::string& folder, const Progress& bar);
// The live bars, newest first; aged bars are removed on the way.
std::vector<Progress> readProgress(const std::string& folder, const Clock& clock = systemClock());
// Appends to each worktree's `progress` every bar whose path names that worktree.
void attachProgress(std::vector<Worktree>& worktrees, const std::vector<Progress>& bars);
std::string progressSummary(const Progress& bar);

// Helpers shared with the keep-awake holds and the hook's records.

// Every character (a UTF-8 sequence counts as one) outside [A-Za-z0-9_.-] becomes one "-".
std::string sanitizeFileKey(std::string_view s);
// Every character outside A-Z, a-z, 0-9 and the ASCII characters of `keep` becomes one "-".
std::string replaceOtherChars(std::string_view s, std::string_view keep);
// Trimmed; over 120 bytes: the first 120 bytes (a cut character's bytes as U+FFFD) and "…".
std::string clipLabel(std::string_view label);
// Over max bytes: the first max bytes (a cut character's bytes as U+FFFD) followed by "…".
std::string clipText(std::string_view text, size_t max);
// Writes data to "<path>.<pid>.tmp" with mode 0600 and renames it over path.
Result<void> replaceFile(const std::string& path, std::string_view data);
// A small file (at most 1 MiB) holding one JSON object; nullopt when it does not read or parse.
std::optional<Json> readJsonObjectFile(const std::string& file);
// The names of the non-folder entries of a folder ending in ".json", sorted; empty when unlistable.
std::vector<std::string> listJsonFiles(const std::string& folder);

} // namespace vesk
