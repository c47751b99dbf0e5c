/*
 * Keeps per-tab records of Claude Code sessions under the data folder and reads Claude Code's own
 * transcripts. A tab's record gives resumeCommandFor a shell command, which runs under a named
 * account when accountForDirHook maps the record's configuration folder. claudeStatus finds a
 * project's newest transcript and, when it changed within 90 seconds, lastTranscriptAction
 * describes the last tool call in it. pruneStaleClaudeSessions deletes records older than 30 days.
 */
#include "claude/claudesession.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "store/awakehold.h"
#include "store/datadir.h"
#include "store/progress.h"

namespace vesk {

// Maps a configuration folder to the command for its account; when unset or returning empty,
// resume runs plain claude.
std::function<std::string(const std::string& configDir)> accountForDirHook;

std::string veskClaudeSessionsDir() { return joinPath(dataDir(), "claude-sessions"); }

// The tab check keeps recordPath from taking any path separator or dot.
bool isTabID(std::string_view tab) { return isLowerHex(tab, 16); }

bool isSafeSessionID(std::string_view id) {
    // Accepts 1 to 200 letters, digits, '-' and '_', so the id cannot carry shell syntax.
    if (id.empty() || id.size() > 200) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

namespace {

std::string recordPath(const std::string& tab) { return joinPath(veskClaudeSessionsDir(), tab + ".json"); }

} // namespace

std::optional<ClaudeTabSession> readClaudeTabSession(const std::string& tab) {
    if (!isTabID(tab)) return std::nullopt;
    auto j = readJsonObjectFile(recordPath(tab));
    if (!j) return std::nullopt;
    auto s = j->get<ClaudeTabSession>();
    // A record without a session id counts as none.
    if (s.sessionID.empty()) return std::nullopt;
    return s;
}

std::string resumeCommandFor(const std::string& tab) {
    auto s = readClaudeTabSession(tab);
    if (!s || !isSafeSessionID(s->sessionID)) return "";
    std::string command = "claude";
    if (!s->configDir.empty() && accountForDirHook) {
        if (std::string account = accountForDirHook(s->configDir); !account.empty()) command = account;
    }
    return command + " --resume " + shellQuote(s->sessionID);
}

void clearClaudeSession(const std::string& tab) {
    if (isTabID(tab)) ::unlink(recordPath(tab).c_str());
}

void releaseTabAwakeHold(const std::string& tab) {
    auto key = resolveAwakeHoldKey(tab);
    (void)releaseAwakeHold(reporterAwakeHoldDir(), key.key, std::chrono::seconds(-1));
}

void pruneStaleClaudeSessions(const Clock& clock) {
    std::string folder = veskClaudeSessionsDir();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    // Entries older than 30 days (2,592,000 seconds) before now are removed.
    int64_t cutoff = nowUnix(clock) - 30 * 24 * 3600;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW uses a link's own time, and unlinkat then removes the link rather
        // than what it points to.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Folders are removed with AT_REMOVEDIR, which only succeeds when they are empty.
        if (st.st_mtim.tv_sec >= cutoff) continue;
        ::unlinkat(::dirfd(d), e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    ::closedir(d);
}

std::string claudeProjectDir(const std::string& folder) {
    std::string home = getEnv("HOME").value_or("");
    if (home.empty()) return "";
    // HOME empty yields "", which claudeStatus treats as no status.
    return joinPath(joinPath(home, ".claude/projects"), replaceOtherChars(folder, ""));
}

std::optional<Claude> claudeStatus(const std::string& folder, const Clock& clock) {
    std::string dir = claudeProjectDir(folder);
    if (dir.empty()) return std::nullopt;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() > 6 && name.ends_with(".jsonl")) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string best;
    struct timespec bestTime {};
    for (const auto& name : names) {
        struct stat st;
        std::string path = joinPath(dir, name);
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        const auto& t = st.st_mtim;
        // Ties on seconds fall to nanoseconds; on a full tie the alphabetically first name, sorted
        // above, stays best.
        if (best.empty() || t.tv_sec > bestTime.tv_sec || (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec)) {
            best = path;
            bestTime = t;
        }
    }
    if (best.empty()) return std::nullopt;
    auto modified = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(bestTime.tv_sec) +
                                                                          std::chrono::nanoseconds(bestTime.tv_nsec)));
    Claude c;
    // Active means the transcript changed less than 90 seconds ago; only then is its last action
    // read.
    c.active = clock.now() - modified < std::chrono::seconds(90);
    c.lastActivity = bestTime.tv_sec;
    if (c.active) c.lastAction = lastTranscriptAction(best);
    return c;
}

namespace {

std::string describeToolUse(const Json& block) {
    std::string name, filePath, description, command, pattern;
    getField(block, "name", name);
    if (auto it = block.find("input"); it != block.end() && it->is_object()) {
        getField(*it, "file_path", filePath);
        getField(*it, "description", description);
        getField(*it, "command", command);
        getField(*it, "pattern", pattern);
    }
    // Precedence runs file path, description, command, pattern; a Read of "/a/b.txt" gives "Read
    // b.txt".
    if (!filePath.empty()) return name + " " + baseName(filePath);
    if (!description.empty()) return name + ": " + description;
    if (!command.empty()) return name + ": " + clipText(command, 60);
    if (!pattern.empty()) return name + " " + clipText(pattern, 40);
    return name;
}

} // namespace

std::string lastTranscriptAction(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return "";
    }
    constexpr off_t kTail = 262144;
    // Only the last 256 KiB is read: a 1,000,000-byte file starts at offset 737,856.
    off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string text;
    char buf[65536];
    for (off_t at = start;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        // A read cut short by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return "";
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);

    std::string_view rest = text;
    while (!rest.empty()) {
        // Lines are taken from the end backwards, so the newest assistant line holding a tool_use
        // decides the result.
        size_t nl = rest.rfind('\n', rest.size() - 1);
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
        line = trimSpace(line);
        // The window can start mid-line; that fragment is kept only if it still parses as an
        // object.
        if (line.empty() || line.front() != '{') continue;
        auto j = parseJson(line);
        if (!j || !j->is_object()) continue;
        std::string type;
        if (!getField(*j, "type", type) || type != "assistant") continue;
        auto msg = j->find("message");
        if (msg == j->end() || !msg->is_object()) continue;
        auto content = msg->find("content");
        if (content == msg->end() || !content->is_array()) continue;
        // Blocks are scanned last first; a message without tool_use lets the loop move on to
        // earlier lines.
        for (auto it = content->rbegin(); it != content->rend(); ++it) {
            std::string blockType;
            if (it->is_object() && getField(*it, "type", blockType) && blockType == "tool_use") return describeToolUse(*it);
        }
    }
    return "";
}

} // namespace vesk
