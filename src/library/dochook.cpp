/*
 * Hook-side parsing of Claude Code PostToolUse events, matched by hand: it finds UUIDs and
 * artifact links in text and reads the Docs tool's JSON answer into a flat record.
 * noteDocumentCall turns a call into drops through documentsFromCall, then writes one JSON record
 * per drop into the drop folder; for a published Artifact it also writes a snapshot of the source
 * file, under names sharing one nanosecond stamp. captureDocsExport takes the export tool's
 * answer, or the tool-results file that answer points to (read, then removed), and decodes the
 * bytes into <id>.bin. It always writes an exportedFile record to <id>.json and, on success,
 * prints a replacement tool output. File writes are atomic, private, and their failures are
 * ignored.
 */
#include "library/dochook.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"

#ifndef VESK_CLAUDE_WEB_HOST
// The host is fixed at build time; artifactLinks and artifactAddressPrefix are built from it.
#define VESK_CLAUDE_WEB_HOST "claude.ai"
#endif

namespace vesk {

namespace {

// The patterns are matched by hand: the hook is part of the lean executable, which carries no
// regular-expression engine and must start in a few milliseconds.

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12} at text[i].
bool uuidAt(std::string_view text, size_t i) {
    // Callers keep i within the text, which this unsigned subtraction relies on; fewer than 36
    // characters left means no match.
    if (text.size() - i < 36) return false;
    for (size_t k = 0; k < 36; k++) {
        // Dashes at offsets 8, 13, 18 and 23 give the 8-4-4-4-12 groups; every other position must
        // be a hex digit of either case.
        bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        if (dash ? text[i + k] != '-' : !isHex(text[i + k])) return false;
    }
    return true;
}

// Every non-overlapping UUID, leftmost first.
std::vector<std::string_view> uuids(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i + 36 <= text.size();) {
        if (uuidAt(text, i)) {
            out.push_back(text.substr(i, 36));
            // Jumping past the whole match keeps results non-overlapping, so a UUID beginning
            // inside one already found is never reported.
            i += 36;
        } else {
            i++;
        }
    }
    return out;
}

// Returns only the first UUID, lower-cased, or "" when the text holds none.
std::string firstUUID(std::string_view text) {
    for (size_t i = 0; i + 36 <= text.size(); i++)
        if (uuidAt(text, i)) return toLowerAscii(text.substr(i, 36));
    return "";
}

bool isLinkChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '%' || c == '-';
}

// Every match of https://<host>/artifact/<chars>+ and https://<host>/code/artifact/<chars>+.
std::vector<std::string_view> artifactLinks(std::string_view text) {
    // Built once per process from the build-time host.
    static const std::string head = std::string("https://") + VESK_CLAUDE_WEB_HOST;
    std::vector<std::string_view> out;
    size_t from = 0;
    while (true) {
        size_t at = text.find(head, from);
        if (at == std::string_view::npos) break;
        size_t p = at + head.size();
        std::string_view rest = text.substr(p);
        size_t path = 0;
        // 10 and 15 are the lengths of "/artifact/" and "/code/artifact/"; any other path leaves
        // path at 0 and no link is taken here.
        if (rest.starts_with("/artifact/")) path = 10;
        else if (rest.starts_with("/code/artifact/")) path = 15;
        size_t end = p + path;
        if (path) {
            while (end < text.size() && isLinkChar(text[end])) end++;
            if (end > p + path) {
                out.push_back(text.substr(at, end - at));
                from = end;
                continue;
            }
        }
        from = at + 1;
    }
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// out starts empty, so a non-object argument yields "".
std::string hookText(const Json& obj, const char* key) {
    std::string out;
    if (obj.is_object()) getField(obj, key, out);
    return out;
}

const Json& memberOf(const Json& obj, const char* key) {
    // A static null value is returned by reference, so chained lookups through missing members
    // stay valid and end in "" through hookText.
    static const Json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

struct docsResponse {
    std::string verdict, reason, valueName, dataName, mime, format, bytesB64, frameURL;
};

// Reads verdict, reason, value.name, data.{name,mime,format,bytes_b64} and frame.url; any member
// that is missing or sits under a non-object gives "".
docsResponse readDocsResponse(const Json& j) {
    docsResponse r;
    r.verdict = hookText(j, "verdict");
    r.reason = hookText(j, "reason");
    r.valueName = hookText(memberOf(j, "value"), "name");
    const Json& data = memberOf(j, "data");
    r.dataName = hookText(data, "name");
    r.mime = hookText(data, "mime");
    r.format = hookText(data, "format");
    r.bytesB64 = hookText(data, "bytes_b64");
    r.frameURL = hookText(memberOf(j, "frame"), "url");
    return r;
}

std::string withoutExtension(std::string_view name) {
    std::string_view ext = fileExtension(name);
    // Drops the suffix fileExtension reports; a name with no extension comes back whole.
    return std::string(name.substr(0, name.size() - ext.size()));
}

int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string configDirOrDefault() {
    // An unset or empty CLAUDE_CONFIG_DIR falls back to $HOME/.claude.
    std::string dir = getEnv("CLAUDE_CONFIG_DIR").value_or("");
    if (!dir.empty()) return dir;
    return joinPath(getEnv("HOME").value_or(""), ".claude");
}

// A file Claude Code saved a long tool output to: a plain name in a tool-results folder under
// its configuration folder, named without "." or ".." steps. Anything else is not read, and
// never removed.
bool isToolResultsFile(const std::string& path) {
    // The path must be absolute and already clean: a "." or ".." step or a doubled slash makes
    // cleanPath differ, and the path is rejected.
    if (path.empty() || path[0] != '/' || cleanPath(path) != path) return false;
    if (baseName(dirName(path)) != "tool-results") return false;
    std::string root = cleanPath(configDirOrDefault());
    if (root.empty() || root[0] != '/') return false;
    // The trailing slash stops sibling prefixes. With root "/home/u/.claude",
    // "/home/u/.claude/p/tool-results/a.txt" passes but "/home/u/.claude2/tool-results/a.txt"
    // fails. A root of "/" is used as is, not as "//".
    return path.starts_with(root == "/" ? root : root + "/");
}

std::string safeExportID(const std::string& toolUseId) {
    // An empty tool_use_id falls back to the current nanosecond count. Every character outside
    // [A-Za-z0-9_.-] becomes '-', so "ab/c d" turns into "ab-c-d" and the id stays a single file
    // name.
    std::string id = toolUseId.empty() ? std::to_string(unixNanos()) : toolUseId;
    for (auto& c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) c = '-';
    }
    return id;
}

} // namespace

std::string claudeWebHost() { return VESK_CLAUDE_WEB_HOST; }

std::string artifactAddressPrefix() { return std::string("https://") + VESK_CLAUDE_WEB_HOST + "/code/artifact/"; }

// The text needs only one artifact link somewhere, but the id is the last UUID in the whole text,
// which need not lie inside that link.
std::string artifactIDFrom(std::string_view text) {
    if (artifactLinks(text).empty()) return "";
    auto all = uuids(text);
    return all.empty() ? "" : toLowerAscii(all.back());
}

std::string persistedResultPath(std::string_view text) {
    constexpr std::string_view lead = "saved to ";
    constexpr std::string_view folder = "/tool-results/";
    // Tries each "saved to " in turn; the token is the run of non-space characters after it, and a
    // token not starting with '/' is skipped.
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
        size_t start = at + lead.size();
        size_t end = start;
        while (end < text.size() && !isSpace(text[end])) end++;
        std::string_view token = text.substr(start, end - start);
        if (!token.starts_with('/')) continue;
        // /\S+/tool-results/[^/\s]+\.txt, the longest prefix first (the pattern is greedy).
        for (size_t p = token.rfind(folder); p != std::string_view::npos && p >= 2;
             p = p == 0 ? std::string_view::npos : token.rfind(folder, p - 1)) {
            // Occurrences of "/tool-results/" are tried from the last backwards. p >= 2 requires a
            // slash and at least one character before it, and the name runs to the next '/'.
            size_t nameStart = p + folder.size();
            size_t nameEnd = token.find('/', nameStart);
            std::string_view name = token.substr(nameStart, nameEnd == std::string_view::npos ? std::string_view::npos
                                                                                             : nameEnd - nameStart);
            // The name needs ".txt" with at least one character before it, and the path is cut
            // right after its last ".txt". "saved to /t/c/tool-results/abc.txt." gives
            // "/t/c/tool-results/abc.txt".
            size_t txt = name.rfind(".txt");
            if (txt != std::string_view::npos && txt >= 1) return std::string(token.substr(0, nameStart + txt + 4));
        }
    }
    return "";
}

// Objects prefer a string "text", then recurse into "content", else fall back to the whole object
// serialized. Arrays are joined with no separator, so [{"text":"a"},{"text":"b"}] gives "ab";
// numbers, booleans and null give "".
std::string toolResponseText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        auto text = value.find("text");
        if (text != value.end() && text->is_string()) return text->get<std::string>();
        auto content = value.find("content");
        if (content != value.end()) return toolResponseText(*content);
        return dumpJson(value);
    }
    if (value.is_array()) {
        std::string out;
        for (const auto& e : value) out += toolResponseText(e);
        return out;
    }
    return "";
}

std::vector<documentDrop> documentsFromCall(const std::string& tool, const Json& input, const std::string& response) {
    std::vector<documentDrop> drops;
    std::set<std::string> used;
    // Empty ids and repeats are dropped, so the first add of an id fixes its title and source.
    auto add = [&](const std::string& id, const std::string& title, const char* source) {
        if (id.empty() || !used.insert(id).second) return;
        documentDrop d;
        d.docId = id;
        d.url = artifactAddressPrefix() + id;
        d.title = title;
        d.source = source;
        drops.push_back(std::move(d));
    };
    if (tool == "Artifact") {
        std::string action = hookText(input, "action");
        // Only calls with no action, publish or read count; asset uploads and reads that carry
        // type_url name no document.
        if (action != "" && action != "publish" && action != "read") return {};
        const Json& asset = memberOf(input, "asset");
        if (asset.is_boolean() && asset.get<bool>()) return {};
        if (input.is_object() && input.contains("type_url") && action == "read") return {};
        std::string title = hookText(input, "title");
        // The input's url comes first, then each artifact link in the response; each link alone
        // yields its own UUID.
        if (std::string url = hookText(input, "url"); !url.empty()) add(artifactIDFrom(url), title, "page");
        for (auto link : artifactLinks(response)) add(artifactIDFrom(link), title, "page");
        return drops;
    }
    if (!tool.starts_with(kDocsToolPrefix)) return {};
    // An unparseable response becomes a null Json, so every field reads "" and the verdict is not
    // "deny"; drops can still come from the input's container and ref and from links in the raw
    // text.
    Json parsed = parseJson(response).value_or(Json());
    docsResponse r = readDocsResponse(parsed);
    if (r.verdict == "deny") return {};
    // The name is value.name, else data.name without its extension, else (below) the name of a
    // project being created.
    std::string name = !r.valueName.empty() ? r.valueName : withoutExtension(r.dataName);
    const Json& container = memberOf(input, "container");
    if (hookText(container, "kind") == "project") {
        add(firstUUID(hookText(container, "id")), "", "doc");
        const Json& create = memberOf(container, "create");
        if (name.empty() && create.is_object()) name = hookText(create, "name");
    }
    const Json& ref = memberOf(input, "ref");
    if (hookText(ref, "object") == "project") add(firstUUID(hookText(ref, "id")), "", "doc");
    add(artifactIDFrom(r.frameURL), "", "doc");
    for (auto link : artifactLinks(response)) add(artifactIDFrom(link), "", "doc");
    // Titles are filled after every add, so each Docs drop gets the same name, even one added
    // before create's name was read.
    for (auto& d : drops)
        if (d.title.empty()) d.title = name;
    return drops;
}

std::string reporterDocumentsDir() {
    std::string dir = getEnv("VESK_DOCUMENTS_DIR").value_or("");
    return dir.empty() ? documentsDropDir() : dir;
}

void noteDocumentCall(const Json& event) {
    std::string tool = hookText(event, "tool_name");
    const Json& input = memberOf(event, "tool_input");
    auto drops = documentsFromCall(tool, input, toolResponseText(memberOf(event, "tool_response")));
    // With no drops, the folder is not even created.
    if (drops.empty()) return;
    std::string folder = reporterDocumentsDir();
    if (!ensureDir(folder, kPrivateDir)) return;
    std::string cwd = hookText(event, "cwd"), session = hookText(event, "session_id");
    std::string action = hookText(input, "action"), filePath = hookText(input, "file_path");
    int64_t nanos = unixNanos();
    std::string configDir = getEnv("CLAUDE_CONFIG_DIR").value_or("");
    for (size_t i = 0; i < drops.size(); i++) {
        documentDrop& d = drops[i];
        d.cwd = cwd;
        d.sessionId = session;
        d.configDir = configDir;
        // Every drop of one call shares the same time, stored in whole seconds.
        d.at = nanos / 1'000'000'000;
        // Files are named "<nanos>-<index>-<docId>"; the index keeps two drops of one call apart.
        std::string base = format("%lld-%zu-%s", static_cast<long long>(nanos), i, d.docId.c_str());
        // Only the first drop of a publish or action-less Artifact call with a file_path gets a
        // snapshot. The snapshot fields are set only after the write succeeds, so the record never
        // names a missing file, and the snapshot is in place before its record is written.
        if (tool == "Artifact" && (action.empty() || action == "publish") && i == 0 && !filePath.empty()) {
            if (auto data = readSmallFile(filePath, kHookReadLimit)) {
                if (writeFileAtomic(joinPath(folder, base + ".snapshot"), *data, kPrivateFile, false)) {
                    d.snapshotName = baseName(filePath);
                    d.snapshotFile = base + ".snapshot";
                }
            }
        }
        (void)writeFileAtomic(joinPath(folder, base + ".json"), dumpJson(rec::encode(d)), kPrivateFile, false);
    }
}

void captureDocsExport(const std::string& folder, const Json& event) {
    // Only the Docs export tool is handled; every other tool returns at once.
    if (hookText(event, "tool_name") != std::string(kDocsToolPrefix) + "export") return;
    std::string text = toolResponseText(memberOf(event, "tool_response"));
    auto parsed = parseJson(text);
    // A non-JSON answer may name a tool-results file holding the real output. Only a path
    // isToolResultsFile accepts is read, and it is removed before parsing, whether or not it
    // parses.
    if (!parsed) {
        std::string saved = persistedResultPath(text);
        if (saved.empty() || !isToolResultsFile(saved)) return;
        auto data = readSmallFile(saved, kHookReadLimit);
        if (!data) return;
        ::unlink(saved.c_str());
        parsed = parseJson(*data);
        if (!parsed) return;
    }
    docsResponse r = readDocsResponse(*parsed);
    std::string id = safeExportID(hookText(event, "tool_use_id"));
    exportedFile rec{r.dataName, r.mime, r.format, "", ""};
    std::string message;
    // Bytes are taken only on "allow" with a non-empty payload; otherwise the error is the tool's
    // reason or a fixed message.
    if (r.verdict == "allow" && !r.bytesB64.empty()) {
        auto bytes = base64Decode(r.bytesB64);
        if (!bytes) {
            rec.error = "the export could not be decoded";
        } else if (writeFileAtomic(joinPath(folder, id + ".bin"), *bytes, kPrivateFile, false)) {
            rec.file = id + ".bin";
            message = format("Vesk saved %s (%zu bytes).", r.dataName.c_str(), bytes->size());
        } else {
            rec.error = "the file could not be written";
        }
    } else {
        rec.error = r.reason.empty() ? "the export returned no file" : r.reason;
    }
    (void)writeFileAtomic(joinPath(folder, id + ".json"), dumpJson(rec::encode(rec)), kPrivateFile, false);
    if (message.empty()) return;
    // Only after a successful write is one JSON line printed, replacing the tool's long output
    // with a short message naming the file and its size.
    Json out = {{"hookSpecificOutput", {{"hookEventName", "PostToolUse"}, {"updatedMCPToolOutput", message}}}};
    std::string line = dumpJson(out) + "\n";
    (void)::write(STDOUT_FILENO, line.data(), line.size());
}

} // namespace vesk
