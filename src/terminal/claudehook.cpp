/*
 * Runs as the Claude Code hook program: it reads one JSON event from standard input and turns it
 * into progress bars, awake holds and per-tab session records, keyed by the tab id in
 * VESK_TERMINAL_SESSION. When VESK_DOC_EXPORT_DIR is set, it only captures exports from
 * PostToolUse events. Reading stops at the end of the first JSON value, at EOF, or after five
 * seconds. Input that is missing or cannot be parsed becomes an empty object, and every path
 * returns 0.
 */
#include "terminal/claudehook.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "claude/claudesession.h"
#include "library/dochook.h"
#include "store/awakehold.h"
#include "store/progress.h"

namespace vesk {

namespace {

// Caps one event at 16 MiB, which is 16 << 20 bytes.
constexpr size_t kMaxEvent = 16u << 20;
constexpr auto kInputDeadline = std::chrono::seconds(5);

// Finds where the first JSON object or array of a stream ends, byte by byte.
class ValueEnd {
public:
    // True once c closes the first top-level value.
    bool feed(char c) {
        // Inside a string only quotes and backslashes matter, so braces in text never change the
        // depth, and the character after a backslash is skipped.
        if (inString_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
            return false;
        }
        if (c == '"') inString_ = true;
        else if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && depth_ > 0) return --depth_ == 0;
        return false;
    }

private:
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

// Standard input up to the end of its first JSON value (the writer may keep the pipe open),
// to EOF, or to the deadline: a writer that keeps the pipe open without finishing an event
// never holds the hook (and Claude Code, which waits for it) for longer. An input larger than
// the cap is dropped.
std::string readInput() {
    std::string data;
    ValueEnd end;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + kInputDeadline;
    for (;;) {
        // The time left is recomputed each round, so the 5-second deadline covers the whole read
        // rather than each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, 1, int(left.count()));
        // Interrupted waits and reads are retried; a poll timeout, an error or end of input ends
        // the read with the bytes received so far.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Input over the cap is dropped whole and then parses as nothing.
        if (data.size() + static_cast<size_t>(n) > kMaxEvent) return "";
        for (ssize_t i = 0; i < n; ++i) {
            if (end.feed(buf[i])) {
                // Bytes after the end of the first value are discarded.
                data.append(buf, static_cast<size_t>(i + 1));
                return data;
            }
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

std::string textField(const Json& event, const char* key) {
    std::string out;
    // Non-object events and missing keys give an empty string.
    if (event.is_object()) getField(event, key, out);
    return out;
}

Json rawField(const Json& event, const char* key) {
    if (!event.is_object()) return nullptr;
    auto it = event.find(key);
    // A missing key gives JSON null, so the record still carries the key.
    return it == event.end() ? Json(nullptr) : *it;
}

std::string sessionsDir() {
    // The environment variable replaces the default folder only when it is non-empty.
    std::string folder = getEnv("VESK_CLAUDE_SESSIONS_DIR").value_or("");
    return folder.empty() ? veskClaudeSessionsDir() : folder;
}

void writeSessionRecord(const std::string& tab, const Json& event) {
    if (!isTabID(tab)) return; // the tab id names the file
    std::string folder = sessionsDir();
    if (!ensureDir(folder, kSharedDir)) return;
    Json rec = Json::object();
    // Stores the config folder the Claude process runs with; an empty value is what
    // ClaudeTabAccounts reports as "default".
    rec["config_dir"] = getEnv("CLAUDE_CONFIG_DIR").value_or("");
    rec["cwd"] = rawField(event, "cwd");
    rec["session_id"] = rawField(event, "session_id");
    rec["transcript_path"] = rawField(event, "transcript_path");
    (void)replaceFile(joinPath(folder, tab + ".json"), dumpJson(rec));
}

} // namespace

void handleClaudeHookEvent(const std::string& tab, const Json& event) {
    std::string name = textField(event, "hook_event_name");
    // A lambda, so the folder is looked up only on the branches that use it.
    auto progress = [] { return reporterProgressDir(); };
    if (name == "PreToolUse") {
        std::string tool = textField(event, "tool_name");
        std::string cwd = textField(event, "cwd");
        noteToolCall(progress(), tab, tool, cwd);
        auto key = resolveAwakeHoldKey(tab);
        (void)takeAwakeHold(reporterAwakeHoldDir(), key.key, key.session, "Claude Code working", std::chrono::seconds(0));
        // A question to the user marks the tab as waiting at once.
        if (tool == "AskUserQuestion") setWaitingProgress(progress(), tab, cwd, "Waiting for you");
    } else if (name == "PostToolUse") {
        noteDocumentCall(event);
    } else if (name == "Notification") {
        std::string type = textField(event, "notification_type");
        if (type == "idle_prompt") setWaitingProgress(progress(), tab, textField(event, "cwd"), "Waiting for you");
        else if (type == "permission_prompt")
            setWaitingProgress(progress(), tab, textField(event, "cwd"), "Waiting for permission");
    } else if (name == "UserPromptSubmit") {
        clearRunningProgress(progress(), tab);
    } else if (name == "Stop") {
        finishAutoProgress(progress(), tab);
        releaseTabAwakeHold(tab);
    } else if (name == "SessionEnd") {
        finishAutoProgress(progress(), tab);
        releaseTabAwakeHold(tab);
        // A session end also deletes the tab's record; isTabID guards this because the tab id
        // names the file.
        if (isTabID(tab)) ::unlink(joinPath(sessionsDir(), tab + ".json").c_str());
    } else {
        // SessionStart and any other event.
        if (textField(event, "source") != "compact") {
            clearRunningProgress(progress(), tab);
            releaseTabAwakeHold(tab);
        }
        writeSessionRecord(tab, event);
    }
}

int runClaudeHook() {
    std::string tab = getEnv("VESK_TERMINAL_SESSION").value_or("");
    std::string docExport = getEnv("VESK_DOC_EXPORT_DIR").value_or("");
    // With neither variable set there is no tab or export to report to, so the hook does nothing.
    if (tab.empty() && docExport.empty()) return 0;
    Json event = Json::object();
    // Input that cannot be parsed, or is not an object, leaves an empty object, so the handlers
    // see empty fields.
    if (auto parsed = parseJson(readInput()); parsed && parsed->is_object()) event = std::move(*parsed);
    // A document save's headless run: only its exports are caught.
    if (!docExport.empty()) {
        if (textField(event, "hook_event_name") == "PostToolUse") captureDocsExport(docExport, event);
        return 0;
    }
    handleClaudeHookEvent(tab, event);
    return 0;
}

} // namespace vesk
