/*
 * Supports saving documents by export. documentSaves keeps, under one mutex, which rows have an
 * export running and each row's last failure text; start and finish bracket each export.
 * readExports gathers what the hook wrote into an export folder: file bytes keyed by safe name,
 * plus recorded errors. docExportSettings and docExportPrompt build the hook settings JSON and the
 * prompt for the headless run. docIDFromURL picks a Doc id out of an address.
 */
#include "library/docsave.h"

#include <algorithm>
#include <dirent.h>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "library/dochook.h"

namespace vesk {

namespace {

// Checks the bounds first, so it never reads past the end. Upper-case hex fails.
bool lowerHexAt(const std::string& s, size_t i, size_t n) {
    if (i + n > s.size()) return false;
    for (size_t k = 0; k < n; k++) {
        char c = s[i + k];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace

bool documentSaves::start(const std::string& rowId) {
    std::lock_guard lock(mu_);
    // operator[] inserts false for a new row. A second start while one runs returns false.
    if (running_[rowId]) return false;
    running_[rowId] = true;
    // Clearing the old failure here keeps state from showing a stale error during a new run.
    failed_.erase(rowId);
    return true;
}

void documentSaves::finish(const std::string& rowId, const std::optional<Error>& err) {
    std::lock_guard lock(mu_);
    running_.erase(rowId);
    // Success leaves failed_ as start left it, that is, cleared.
    if (err) failed_[rowId] = err->message();
}

std::pair<bool, std::string> documentSaves::state(const std::string& rowId) const {
    std::lock_guard lock(mu_);
    auto r = running_.find(rowId);
    auto f = failed_.find(rowId);
    // An unknown row gives {false, ""}.
    return {r != running_.end() && r->second, f == failed_.end() ? "" : f->second};
}

std::pair<std::vector<savedFile>, std::vector<std::string>> readExports(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (auto* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (!n.starts_with('.') && n.ends_with(".json")) names.emplace_back(n);
        }
        ::closedir(d);
    }
    // Sorting fixes the order records are met in, which decides which record wins for a repeated
    // name below.
    std::sort(names.begin(), names.end());
    std::vector<std::string> order, failures;
    std::map<std::string, savedFile> byKey;
    for (const auto& name : names) {
        auto text = readSmallFile(joinPath(folder, name), 1u << 20);
        if (!text) continue;
        auto j = parseJson(*text);
        exportedFile rec;
        if (!j || !rec::read(*j, rec, rec::Mode::checked, "export")) continue;
        // A record with an error, or without a file, adds only its error text (when there is one).
        if (!rec.error.empty() || rec.file.empty()) {
            if (!rec.error.empty()) failures.push_back(rec.error);
            continue;
        }
        // The bytes file is one the hook named in this folder.
        if (!isSafeName(rec.file)) continue;
        auto data = readSmallFile(joinPath(folder, rec.file), kDocumentLimit);
        if (!data) continue;
        // Files are keyed by safeFileName. A later record with the same key replaces the bytes but
        // keeps the first record's place in order.
        std::string key = safeFileName(rec.name);
        auto [it, fresh] = byKey.try_emplace(key);
        if (fresh) order.push_back(key);
        it->second = savedFile{key, rec.mime, std::move(*data)};
    }
    // ".md" names first, then by name. Example: ["b.pdf", "a.md", "a.pdf"] becomes ["a.md",
    // "a.pdf", "b.pdf"].
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        bool am = a.ends_with(".md"), bm = b.ends_with(".md");
        if (am != bm) return am;
        return a < b;
    });
    std::vector<savedFile> files;
    // Each key appears once in order, so every entry is moved out exactly once.
    for (const auto& k : order) files.push_back(std::move(byKey[k]));
    return {std::move(files), std::move(failures)};
}

std::string docExportSettings(const std::string& hookBinary) {
    // Double quotes as Claude Code's hook commands usually carry them, unless the path holds a
    // character the shell would still read inside them.
    bool plain = hookBinary.find_first_of("\"$`\\") == std::string::npos;
    std::string command = (plain ? "\"" + hookBinary + "\"" : shellQuote(hookBinary)) + " claude-hook";
    // Keys in alphabetical order, compact.
    Json hook = Json::object();
    hook["command"] = command;
    hook["type"] = "command";
    Json group = Json::object();
    group["hooks"] = Json::array({hook});
    // The matcher names only the export tool, so the hook runs after that tool alone.
    group["matcher"] = std::string(kDocsToolPrefix) + "export";
    Json hooks = Json::object();
    hooks["PostToolUse"] = Json::array({group});
    Json top = Json::object();
    top["hooks"] = hooks;
    return dumpJson(top);
}

std::string docExportPrompt(const std::string& docId) {
    const std::string p = kDocsToolPrefix;
    // The Doc is named by the address made from its id, never by the stored url, which the
    // sync may have brought from elsewhere.
    return "Export the Claude Doc " + artifactAddressPrefix() + docId + " so Vesk can keep a copy. Call " + p +
           "read with ref {\"object\":\"project\",\"id\":\"" + docId + "\"} to list its tabs. Then, for every tab, call " +
           p + "export with container {\"kind\":\"project\",\"id\":\"" + docId +
           "\"}, that tab's file id, format \"markdown\", and again with format \"pdf\" and maxBytes 11534336. Do "
           "nothing else. Reply with one line saying which exports worked.";
}

std::string docIDFromURL(const std::string& url) {
    // The loop bound keeps every index below inside the string. The first 8-4-4-4-12 run of
    // lower-case hex with dashes wins, and an address shorter than 36 characters gives "".
    for (size_t i = 0; i + 36 <= url.size(); i++) {
        if (lowerHexAt(url, i, 8) && url[i + 8] == '-' && lowerHexAt(url, i + 9, 4) && url[i + 13] == '-' &&
            lowerHexAt(url, i + 14, 4) && url[i + 18] == '-' && lowerHexAt(url, i + 19, 4) && url[i + 23] == '-' &&
            lowerHexAt(url, i + 24, 12))
            return url.substr(i, 36);
    }
    return "";
}

} // namespace vesk
