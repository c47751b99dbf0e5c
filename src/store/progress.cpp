/*
 * Keeps progress bars as one JSON file per bar in a progress folder, named from the bar's session
 * or worktree path. Reporters go through reportProgress, which checks a report and merges it with
 * the stored running bar. The hook steps (noteToolCall, setWaitingProgress, finishAutoProgress,
 * clearRunningProgress) keep one automatic bar per terminal session. Every write replaces the
 * whole file through a temporary file and a rename, so a reader sees either the old bar or the new
 * one. readProgress lists the folder, deletes aged files as it goes, and hands bars newest first
 * to attachProgress and progressSummary.
 */
#include "store/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "store/datadir.h"
#include "store/gitflow.h"
#include "store/git.h"

namespace vesk {

std::string progressDir() { return joinPath(dataDir(), "progress"); }

std::string reporterProgressDir() {
    // An empty VESK_PROGRESS_DIR counts as unset, so the reporter falls back to the data folder's
    // progress folder.
    if (auto v = getEnv("VESK_PROGRESS_DIR"); v && !v->empty()) return *v;
    return progressDir();
}

std::string sanitizeFileKey(std::string_view s) { return replaceOtherChars(s, "_.-"); }

std::string replaceOtherChars(std::string_view s, std::string_view keep) {
    std::string out;
    out.reserve(s.size());
    // Walks byte by byte: allowed ASCII bytes are copied, and anything else writes one '-' and
    // skips either a whole valid UTF-8 sequence or a single byte. Example: "a é" becomes "a--",
    // because the space and the two-byte é each give one '-'.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '-';
        // A whole valid UTF-8 sequence is one character; a stray byte is one on its own.
        size_t n = 1;
        if (c >= 0x80) {
            // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives
            // 4. Continuation bytes and bytes from 0xF8 up give 1, so each is replaced on its own.
            size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            std::string_view seq = s.substr(i, want);
            // A sequence cut off by the end of the string, or one that validUtf8 rejects, falls
            // back to one byte, so each of its bytes gets its own '-'.
            if (want > 1 && seq.size() == want && validUtf8(seq)) n = want;
        }
        i += n;
    }
    return out;
}

std::string clipText(std::string_view text, size_t max) {
    // Text within max bytes is returned unchanged, with no ellipsis.
    if (text.size() <= max) return std::string(text);
    std::string_view whole = utf8Prefix(text, max);
    std::string out(whole);
    // Each byte between the prefix that utf8Prefix returns and max becomes a 3-byte U+FFFD, so the
    // result can exceed max. With max 120 and a 118-byte prefix it is 118 + 6 + 3 = 127 bytes.
    for (size_t i = whole.size(); i < max; ++i) out += "\xEF\xBF\xBD"; // bytes of a cut character
    out += "\xE2\x80\xA6";
    return out;
}

std::string clipLabel(std::string_view label) { return clipText(trimSpace(label), 120); }

Result<void> replaceFile(const std::string& path, std::string_view data) {
    // The pid in the temporary name keeps processes that write the same bar from sharing one
    // temporary file.
    std::string tmp = format("%s.%d.tmp", path.c_str(), static_cast<int>(::getpid()));
    // O_TRUNC empties a leftover temporary file from an earlier process with the same pid. The
    // following fchmod sets the mode exactly, because open's mode is narrowed by the umask and is
    // ignored for a file that already exists.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
    if (fd < 0) return fail(format("create %s: %s", tmp.c_str(), std::strerror(errno)));
    ::fchmod(fd, kPrivateFile);
    const char* p = data.data();
    size_t left = data.size();
    // write may store fewer bytes than asked, so the loop advances by what was written and retries
    // on EINTR. Any other error removes the temporary file.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = format("write %s: %s", tmp.c_str(), std::strerror(errno));
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close can report a delayed write error, so a failed close also discards the temporary file
    // instead of renaming an incomplete one.
    if (::close(fd) != 0) {
        auto err = format("write %s: %s", tmp.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return fail(err);
    }
    // rename over an existing file replaces it in one step within a file system. On failure the
    // old bar stays and the temporary file is removed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = format("rename %s: %s", tmp.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return {};
}

std::vector<std::string> listJsonFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Only names ending in ".json" count; the size check keeps substr in range for shorter
        // names.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        bool dir = e->d_type == DT_DIR;
        // On file systems that leave d_type as DT_UNKNOWN, fstatat decides whether the entry is a
        // folder. Folders found either way are skipped.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st;
            // A link counts as what it points to only for folders; lstat keeps it a file.
            dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!dir) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string progressKey(const Progress& bar) {
    // A session wins over the path, and the "s-" and "w-" prefixes keep the two kinds of key
    // apart. Session "tab 1" gives "s-tab-1"; path "/home/u/repo" gives "w--home-u-repo".
    if (!bar.session.empty()) return "s-" + sanitizeFileKey(bar.session);
    return "w-" + sanitizeFileKey(bar.path);
}

std::string progressPath(const std::string& folder, const Progress& bar) {
    return joinPath(folder, progressKey(bar) + ".json");
}

namespace {

// Lexically cleaned absolute path ("." and ".." resolved, duplicate slashes removed).
std::string absClean(std::string_view folder) {
    // A relative folder is joined to the current folder; if the current folder cannot be read, the
    // input comes back unchanged. Then "." and empty parts are dropped and ".." pops a part, never
    // going above the root: "/a/./b/../c//" gives "/a/c".
    std::string full;
    if (!folder.empty() && folder.front() == '/') {
        full = folder;
    } else {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return std::string(folder);
        full = joinPath(buf, folder);
    }
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    // When every part was dropped, as for "/..", the root is returned instead of an empty string.
    return out.empty() ? "/" : out;
}

// Only running and waiting bars are live; done and failed bars are finished, and readProgress ages
// them out.
bool isLive(const Progress& bar) { return bar.state == "running" || bar.state == "waiting"; }

// percent -1 means unknown, and calls starts at 0 so that the caller's first tool call makes it 1.
// The state stays empty for the caller to set.
Progress newAutoBar(const std::string& session, const std::string& workDir, int64_t now) {
    Progress bar;
    bar.session = session;
    bar.path = worktreeRoot(workDir);
    bar.percent = -1;
    bar.agent = "claude";
    bar.isAuto = true;
    bar.startedAt = now;
    return bar;
}

// A tab bar is keyed by session alone, so its file is "s-<session>.json" whatever the worktree.
bool readTabBar(const std::string& folder, const std::string& session, Progress& out) {
    Progress key;
    key.session = session;
    return readProgressFile(progressPath(folder, key), out);
}

void removeTabBar(const std::string& folder, const std::string& session) {
    Progress key;
    key.session = session;
    ::unlink(progressPath(folder, key).c_str());
}

// Exact matches only. These are the labels noteToolCall clears when a tool call resumes a waiting
// reported bar.
bool isWaitingLabel(std::string_view label) { return label == "Waiting for you" || label == "Waiting for permission"; }

} // namespace

std::string worktreeRoot(const std::string& folder) {
    if (folder.empty()) return "";
    std::string abs = absClean(folder);
    // The worktree's top folder is the nearest one holding a ".git" folder or file.
    for (std::string dir = abs;;) {
        struct stat st;
        // stat follows links and accepts both a ".git" folder and a ".git" file; git uses a ".git"
        // file for linked worktrees.
        if (::stat(joinPath(dir, ".git").c_str(), &st) == 0) {
            // git names the top folder by its real path.
            char real[PATH_MAX];
            // If realpath fails, the cleaned path is used as it is.
            return ::realpath(dir.c_str(), real) ? std::string(real) : dir;
        }
        if (dir == "/") break;
        dir = dirName(dir);
    }
    return abs;
}

Progress resolveProgressTarget(std::string_view session, std::string_view folder) {
    Progress bar;
    bar.session = std::string(trimSpace(session));
    // An empty or blank session falls back to VESK_TERMINAL_SESSION, and stays empty when that is
    // unset.
    if (bar.session.empty()) bar.session = getEnv("VESK_TERMINAL_SESSION").value_or("");
    std::string dir(folder);
    // Only a "~/" prefix is expanded with HOME; a bare "~" is kept as a relative name.
    if (dir.starts_with("~/")) dir = joinPath(getEnv("HOME").value_or(""), dir.substr(2));
    if (dir.empty()) {
        char buf[4096];
        dir = ::getcwd(buf, sizeof buf) ? buf : ".";
    }
    bar.path = worktreeRoot(dir);
    return bar;
}

std::optional<Json> readJsonObjectFile(const std::string& file) {
    // Files over 1 MiB are refused rather than read. JSON that is not an object, such as an array
    // or a number, counts as unreadable.
    auto text = readFileCapped(file, 1 << 20);
    if (!text) return std::nullopt;
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

bool readProgressFile(const std::string& file, Progress& out) {
    auto j = readJsonObjectFile(file);
    if (!j) return false;
    auto bar = j->get<Progress>();
    // A file without a state is not taken as a bar, so it is skipped like an unreadable one.
    if (bar.state.empty()) return false;
    out = std::move(bar);
    return true;
}

Result<void> writeProgress(const std::string& folder, const Progress& bar) {
    // The folder gets the kSharedDir mode, while each bar file gets replaceFile's private mode.
    TRY(ensureDir(folder, kSharedDir));
    return replaceFile(progressPath(folder, bar), dumpJson(Json(bar)));
}

Result<Progress> reportProgress(const std::string& folder, bool percentGiven, Progress bar, const Clock& clock) {
    int64_t now = nowUnix(clock);
    if (bar.state.empty()) bar.state = "running";
    // Only running, done and failed may be reported, and an empty state means running. waiting
    // comes only from setWaitingProgress.
    if (bar.state != "running" && bar.state != "done" && bar.state != "failed")
        return fail("state must be running, done or failed (got " + goQuote(bar.state) + ")");
    if (bar.step < 0 || bar.total < 0) return fail("step and total must not be negative");

    // Fields the reporter does not own are reset. Start and update times become now, the hook's
    // fields (auto, calls, tool) are cleared, and percent becomes -1 unless it was given.
    bar.label = clipLabel(bar.label);
    bar.startedAt = now;
    bar.updatedAt = now;
    // When no agent is named, CLAUDECODE=1 in the environment marks the report as coming from
    // Claude Code.
    if (bar.agent.empty() && getEnv("CLAUDECODE").value_or("") == "1") bar.agent = "claude";
    if (!percentGiven) bar.percent = -1;
    bar.stalled = false;
    bar.isAuto = false;
    bar.calls = 0;
    bar.tool.clear();
    // hasSteps means the report carries a step or a total; it decides which stored fields carry
    // over below.
    bool hasSteps = bar.step > 0 || bar.total > 0;

    Progress old;
    // Only a stored bar that is still running is merged. A waiting, done or failed bar, or no bar
    // at all, leaves the report standing alone and starting now.
    if (readProgressFile(progressPath(folder, bar), old) && old.state == "running") {
        bar.startedAt = old.startedAt;
        bar.calls = old.calls;
        if (old.isAuto) {
            // A report turns an automatic bar into a reported one: only its start and agent carry over.
            std::string agent = old.agent;
            int64_t started = old.startedAt;
            old = Progress{};
            old.agent = agent;
            old.startedAt = started;
            old.percent = -1;
        }
        if (bar.label.empty()) bar.label = old.label;
        if (bar.agent.empty()) bar.agent = old.agent;
        // A report with steps keeps the stored total when it gives none. A report with neither
        // steps nor a percent keeps the stored step and total. Example: stored 3/10 at 30%, then a
        // report of step 5 with no total and no percent, gives 5/10 and a computed percent of 50.
        if (hasSteps) {
            if (bar.total == 0) bar.total = old.total;
        } else if (!percentGiven) {
            bar.step = old.step;
            bar.total = old.total;
        }
        // The stored percent is kept when no percent was given and the steps cannot yield one, for
        // example step 4 with no total in either bar.
        if (!percentGiven && (!hasSteps || bar.total <= 0)) bar.percent = old.percent;
    }
    // The step times 100 is computed in 64 bits so that a large step cannot overflow int; step 5
    // of 10 gives 50.
    if (!percentGiven && hasSteps && bar.total > 0) bar.percent = static_cast<int>(int64_t(bar.step) * 100 / bar.total);
    // The step is cut to the total only after the percent was taken from it. So 12 of 10 first
    // gives 120, and the clamp below makes it 100.
    if (bar.step > bar.total) bar.step = bar.total;
    // A done bar always shows full: percent 100 and, when there is a total, the last step.
    if (bar.state == "done") {
        bar.percent = 100;
        if (bar.total > 0) bar.step = bar.total;
    }
    bar.percent = std::clamp(bar.percent, -1, 100);
    TRY(writeProgress(folder, bar));
    return bar;
}

void noteToolCall(const std::string& folder, const std::string& session, std::string_view tool,
                  const std::string& workDir, const Clock& clock) {
    int64_t now = nowUnix(clock);
    Progress bar;
    // A missing, unreadable or finished bar is replaced by a fresh automatic one. A live bar,
    // reported or automatic, is continued, so calls counts every tool call since that bar started.
    if (!readTabBar(folder, session, bar) || !isLive(bar)) bar = newAutoBar(session, workDir, now);
    bool wasWaiting = bar.state == "waiting";
    bar.calls += 1;
    bar.tool = std::string(trimSpace(tool));
    bar.updatedAt = now;
    bar.state = "running";
    // Automatic bars are relabelled on every call with the tool and the count; reported bars keep
    // their reporter's label.
    if (bar.isAuto) bar.label = autoProgressLabel(tool, bar.calls);
    // A reported bar that the hook put into waiting runs again without the waiting text.
    else if (wasWaiting && isWaitingLabel(bar.label)) bar.label.clear();
    (void)writeProgress(folder, bar);
}

void setWaitingProgress(const std::string& folder, const std::string& session, const std::string& workDir,
                        std::string_view label, const Clock& clock) {
    int64_t now = nowUnix(clock);
    Progress bar;
    // The same start rule as noteToolCall applies. The call count is left alone, and the given
    // label replaces any existing label.
    if (!readTabBar(folder, session, bar) || !isLive(bar)) bar = newAutoBar(session, workDir, now);
    bar.state = "waiting";
    bar.label = std::string(label);
    bar.updatedAt = now;
    (void)writeProgress(folder, bar);
}

void finishAutoProgress(const std::string& folder, const std::string& session, const Clock& clock) {
    Progress bar;
    if (!readTabBar(folder, session, bar) || !isLive(bar)) return;
    // An automatic bar that saw more than one call is kept as done, so readProgress still shows it
    // until it is 8 seconds old. A single-call automatic bar, and any live reported bar, is
    // removed at once.
    if (bar.isAuto && bar.calls > 1) {
        bar.state = "done";
        bar.percent = 100;
        bar.updatedAt = nowUnix(clock);
        (void)writeProgress(folder, bar);
        return;
    }
    removeTabBar(folder, session);
}

void clearRunningProgress(const std::string& folder, const std::string& session) {
    Progress bar;
    // Finished bars are left for readProgress to age out; only a live tab bar is removed.
    if (readTabBar(folder, session, bar) && isLive(bar)) removeTabBar(folder, session);
}

std::string autoProgressLabel(std::string_view tool, int calls) {
    std::string name(trimSpace(tool));
    // MCP tool names lose the "mcp__" prefix, and each "__" becomes a space.
    // "mcp__github__create_issue" at 3 calls gives "github create_issue (3 calls)" after the fixed
    // prefix.
    if (name.size() >= 5 && name.starts_with("mcp__")) {
        std::string rest = name.substr(5);
        name.clear();
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
                name += ' ';
                ++i;
            } else {
                name += rest[i];
            }
        }
    }
    // A blank name, or "mcp__" alone, reads as "tools".
    if (name.empty()) name = "tools";
    if (calls <= 1) return "Working \xC2\xB7 " + name;
    return format("Working \xC2\xB7 %s (%d calls)", name.c_str(), calls);
}

void clearProgress(const std::string& folder, const Progress& bar) { ::unlink(progressPath(folder, bar).c_str()); }

std::vector<Progress> readProgress(const std::string& folder, const Clock& clock) {
    int64_t now = nowUnix(clock);
    std::vector<Progress> out;
    // Files come in name order. Unreadable ones are skipped but left in place.
    for (const auto& name : listJsonFiles(folder)) {
        std::string file = joinPath(folder, name);
        Progress bar;
        if (!readProgressFile(file, bar)) continue;
        int64_t age = now - bar.updatedAt;
        // Finished bars stay listed until they are 8 seconds past their last update; then their
        // files are deleted.
        if (!isLive(bar) && age > 8) {
            ::unlink(file.c_str());
            continue;
        }
        // A running bar with no update for over an hour is deleted. Waiting bars are never aged
        // out here.
        if (bar.state == "running" && age > 3600) {
            ::unlink(file.c_str());
            continue;
        }
        // Automatic bars with at most one call are hidden but kept, so a session's first tool call
        // shows no bar; a waiting one is shown regardless.
        if (bar.isAuto && bar.calls <= 1 && bar.state != "waiting") continue;
        // A running bar with no update for over 10 minutes is flagged as stalled. At 700 s old it
        // is stalled; at 3,700 s it was already deleted above.
        bar.stalled = bar.state == "running" && age > 600;
        out.push_back(std::move(bar));
    }
    // Newest update first; the stable sort keeps name order among equal times.
    std::stable_sort(out.begin(), out.end(), [](const Progress& a, const Progress& b) { return a.updatedAt > b.updatedAt; });
    return out;
}

void attachProgress(std::vector<Worktree>& worktrees, const std::vector<Progress>& bars) {
    for (auto& wt : worktrees) {
        // Both sides are compared after cleanGitPath. A bar without a path never attaches, and a
        // bar attaches to every worktree that shares its path.
        std::string wtPath = cleanGitPath(wt.path);
        for (const auto& bar : bars) {
            if (bar.path.empty() || cleanGitPath(bar.path) != wtPath) continue;
            // progress becomes an array the first time a bar matches; worktrees with no matching
            // bar keep their previous value.
            if (!wt.progress.is_array()) wt.progress = Json::array();
            wt.progress.push_back(Json(bar));
        }
    }
}

std::string progressSummary(const Progress& bar) {
    std::string s;
    // Finished and waiting bars show their state, otherwise step/total when a total exists, then a
    // known percent, else "running". The label follows after a space, so a running bar at 3 of 10
    // with label "build" gives "3/10 build".
    if (bar.state == "done" || bar.state == "failed" || bar.state == "waiting") s = bar.state;
    else if (bar.total > 0) s = format("%d/%d", bar.step, bar.total);
    else if (bar.percent >= 0) s = format("%d%%", bar.percent);
    else s = "running";
    if (!bar.label.empty()) s += " " + bar.label;
    return s;
}

} // namespace vesk
