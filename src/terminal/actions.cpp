/*
 * Turns a terminal tab's Claude Code transcript into terminal actions. It finds the transcript
 * through the tab's session file and reads the tail for the newest assistant replies. It takes
 * inline code spans and one-line fenced blocks from those replies and makes each span a "run" or
 * "copy" action. Results are cached per transcript path and reused while the file's size and
 * modification time are unchanged.
 */
#include "terminal/actions.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "claude/claudesession.h"
#include "store/progress.h"

namespace vesk {

namespace {

// Only the last 768 KiB (786432 bytes) of a transcript is read.
constexpr size_t kReplyWindow = 768 * 1024;
constexpr size_t kRepliesRead = 24;
constexpr size_t kMaxActions = 160;
constexpr size_t kMaxCopyBytes = 300;
// Once the cache holds more than 64 paths, the whole map is dropped before the next insert.
constexpr size_t kCacheBound = 64;

// ASCII white space only, so a non-ASCII space is not trimmed.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
    return s;
}

bool hasLetterOrDigit(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        char32_t c = 0;
        if (nextCodePoint(s, pos, c) && (isUnicodeLetter(c) || isUnicodeDecimal(c))) return true;
    }
    return false;
}

// A control character other than tab could make a typed command do more than it shows.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

struct cachedActions {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    std::vector<TerminalAction> actions;
};

std::mutex actionsCacheMu;
std::map<std::string, cachedActions>& cache() {
    static std::map<std::string, cachedActions> m;
    return m;
}

} // namespace

// The tab is checked with isTabID before it is used in a path. A missing file or field gives "".
std::string tabTranscript(const std::string& tab) {
    if (!isTabID(tab)) return "";
    auto j = readJsonObjectFile(joinPath(veskClaudeSessionsDir(), tab + ".json"));
    std::string path;
    if (j) getField(*j, "transcript_path", path);
    return path;
}

SessionActions terminalActions(const std::string& tab) {
    SessionActions out;
    std::string path = tabTranscript(tab);
    if (path.empty()) return out;
    // claude is true once a transcript path is recorded, even if the file cannot be stat'ed.
    out.claude = true;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lock(actionsCacheMu);
        auto it = cache().find(path);
        if (it != cache().end() && it->second.size == st.st_size && it->second.mtimeNs == mtime) {
            out.actions = it->second.actions;
            return out;
        }
    }
    // The replies are parsed without the lock held, so other tabs are not blocked. Two callers may
    // parse the same file, and the later store wins.
    out.actions = actionsFromReplies(latestReplies(path, kRepliesRead));
    std::lock_guard lock(actionsCacheMu);
    if (cache().size() > kCacheBound) cache().clear();
    cache()[path] = cachedActions{st.st_size, mtime, out.actions};
    return out;
}

// Walks the lines newest first and stops after count replies. The first line in the window may be
// cut off; it then fails to parse and is skipped. pread is retried on EINTR, and a zero-byte read
// ends the loop at end of file.
std::vector<std::string> latestReplies(const std::string& path, size_t count) {
    std::vector<std::string> replies;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return replies;
    struct stat st;
    std::string data;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        // For a 1,000,000-byte file, from is 1,000,000 - 786,432 = 213,568.
        off_t from = st.st_size > static_cast<off_t>(kReplyWindow) ? st.st_size - static_cast<off_t>(kReplyWindow) : 0;
        data.resize(static_cast<size_t>(st.st_size - from));
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        data.resize(got);
    }
    ::close(fd);
    if (!ok) return replies;

    std::string_view all = data;
    size_t end = all.size();
    while (end > 0 && replies.size() < count) {
        // A trailing newline yields an empty last line, which the filter below skips.
        size_t nl = all.rfind('\n', end - 1);
        size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = all.substr(start, end - start);
        end = nl == std::string_view::npos ? 0 : nl;
        // Most lines are not assistant text; they are never parsed.
        if (line.find("\"assistant\"") == std::string_view::npos || line.find("\"text\"") == std::string_view::npos)
            continue;
        auto j = parseJson(line);
        if (!j || !j->is_object() || j->value("type", Json()) != "assistant") continue;
        auto msg = j->find("message");
        if (msg == j->end() || !msg->is_object()) continue;
        auto content = msg->find("content");
        if (content == msg->end() || !content->is_array()) continue;
        std::string reply;
        // The text blocks of one message are joined by a blank line. Blocks that are only white
        // space are dropped.
        for (const auto& block : *content) {
            if (!block.is_object() || block.value("type", Json()) != "text") continue;
            auto text = block.find("text");
            if (text == block.end() || !text->is_string()) continue;
            const std::string& t = text->get_ref<const std::string&>();
            if (trimmed(t).empty()) continue;
            if (!reply.empty()) reply += "\n\n";
            reply += t;
        }
        if (!reply.empty()) replies.push_back(std::move(reply));
    }
    return replies;
}

// Replies come newest first, so a span seen twice keeps its first, newest, occurrence. A span goes
// into seen before actionFor runs, so a rejected duplicate is not retried. At most 160 actions are
// returned.
std::vector<TerminalAction> actionsFromReplies(const std::vector<std::string>& replies) {
    std::vector<TerminalAction> out;
    std::set<std::string> seen;
    for (const auto& reply : replies) {
        for (auto& span : codeSpans(reply)) {
            if (out.size() >= kMaxActions) return out;
            if (!seen.insert(span).second) continue;
            if (auto a = actionFor(span)) out.push_back(std::move(*a));
        }
    }
    return out;
}

// "! ls -la " becomes a run with command "ls -la". A span with control characters cannot be a run,
// but it can still be a copy if it is 2 to 300 bytes long and has a letter or digit. "!  " fails
// the run test and has no letter, so it gives nothing.
std::optional<TerminalAction> actionFor(std::string_view span) {
    // "^!\s+\S": the mark, white space, then the command.
    if (span.size() >= 3 && span[0] == '!' && isSpaceByte(span[1]) && !hasControl(span)) {
        size_t i = 1;
        while (i < span.size() && isSpaceByte(span[i])) ++i;
        if (i < span.size()) return TerminalAction{"run", std::string(span), std::string(trimmed(span.substr(1)))};
    }
    if (span.size() >= 2 && span.size() <= kMaxCopyBytes && hasLetterOrDigit(span))
        return TerminalAction{"copy", std::string(span), std::nullopt};
    return std::nullopt;
}

// The closing backtick run must have the same length as the opening one. A run right after a
// backslash is skipped whole, and an unclosed run is skipped too, with the scan going on after it.
// Newlines become spaces, and one space is stripped from each end when both ends have one: "`` a`b
// ``" gives "a`b".
std::vector<std::string> inlineCode(std::string_view text) {
    std::vector<std::string> spans;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '`') {
            ++i;
            continue;
        }
        size_t open = i;
        while (i < n && text[i] == '`') ++i;
        size_t len = i - open;
        if (open > 0 && text[open - 1] == '\\') continue;
        size_t close = std::string_view::npos;
        for (size_t j = i; j < n;) {
            if (text[j] != '`') {
                ++j;
                continue;
            }
            size_t r = j;
            while (j < n && text[j] == '`') ++j;
            if (j - r == len) {
                close = r;
                break;
            }
        }
        if (close == std::string_view::npos) continue;
        std::string content(text.substr(i, close - i));
        for (char& c : content)
            if (c == '\n') c = ' ';
        if (content.size() > 1 && content.front() == ' ' && content.back() == ' ' && !trimmed(content).empty())
            content = content.substr(1, content.size() - 2);
        if (!trimmed(content).empty()) spans.push_back(std::move(content));
        i = close + len;
    }
    return spans;
}

// CRLF becomes LF before the lines are split. A fence is up to three leading spaces followed by
// three or more backticks or tildes. It closes on a trimmed line made only of that mark and at
// least as long; an unclosed fence takes the rest of the reply. Other lines form paragraphs split
// at blank lines, so an inline span can cross a line break but not a blank line.
std::vector<std::string> codeSpans(std::string_view reply) {
    std::string text;
    text.reserve(reply.size());
    for (size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n') continue;
        text += reply[i];
    }
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    std::vector<std::string> spans;
    std::string paragraph;
    auto flush = [&] {
        if (paragraph.empty()) return;
        for (auto& s : inlineCode(paragraph)) spans.push_back(std::move(s));
        paragraph.clear();
    };
    for (size_t i = 0; i < lines.size();) {
        std::string_view line = lines[i];
        size_t indent = 0;
        while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
        size_t fence = 0;
        char mark = indent < 4 && indent < line.size() ? line[indent] : 0;
        if (mark == '`' || mark == '~')
            while (indent + fence < line.size() && line[indent + fence] == mark) ++fence;
        if (fence >= 3) {
            flush();
            std::vector<std::string_view> inside;
            for (++i; i < lines.size(); ++i) {
                std::string_view t = trimmed(lines[i]);
                if (t.size() >= fence && t.find_first_not_of(mark) == std::string_view::npos) {
                    ++i;
                    break;
                }
                if (!t.empty()) inside.push_back(t);
            }
            // Only a fence with exactly one non-blank line gives a span, and that line is trimmed:
            // "```sh", "  ls", "```" gives "ls". The text after the opening fence is ignored.
            if (inside.size() == 1) spans.emplace_back(inside[0]);
            continue;
        }
        if (trimmed(line).empty()) {
            flush();
        } else {
            if (!paragraph.empty()) paragraph += '\n';
            paragraph += line;
        }
        ++i;
    }
    flush();
    return spans;
}

} // namespace vesk
