/*
 * Turns folders into absolute paths and repository roots, and compares project names regardless of
 * case by decoding UTF-8 and folding each character through a C.UTF-8 locale. It also carries out
 * configStore's project operations. Reads copy from cfg_ under mu_, while every edit runs as a
 * callback passed to change, so each check and the edit it guards sit in one callback. Folder
 * lookups match a folder against each project's repository folders, then fall back to git's main
 * repository root outside the lock.
 */
#include "store/projects.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "store/config.h"
#include "store/git.h"
#include "store/gitrefs.h"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Paths

static std::string currentDir() {
    // getcwd fills a 4096-byte buffer, and the result is "." when it fails. The resize trims the
    // unused zero bytes.
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size())) return ".";
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

std::string absolutePath(std::string_view path) {
    // Absolute paths come back as given, uncleaned. Only relative paths are joined to the current
    // folder and passed through cleanGitPath.
    if (!path.empty() && path.front() == '/') return std::string(path);
    return cleanGitPath(currentDir() + "/" + std::string(path));
}

// ---------------------------------------------------------------------------------------------
// Names

namespace {

locale_t utf8Locale() {
    // The locale is created once, on first use, and never freed. It is null when the system has no
    // C.UTF-8 locale, and the rune helpers then leave non-ASCII runes unchanged.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Decodes one rune at s[i]; an invalid byte is returned alone as U+FFFD with length 1.
size_t nextRune(std::string_view s, size_t i, char32_t& r) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        r = c;
        return 1;
    }
    // A continuation byte, a byte from 0xF8 up, or a sequence that runs past the end counts as one
    // invalid byte.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        r = 0xFFFD;
        return 1;
    }
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F, 0x0F and 0x07 for 2, 3 and 4 bytes.
    // Example: C3 A9 starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        // A byte that is not 10xxxxxx ends the sequence early. Only the lead byte is consumed, so
        // the next call starts at the offending byte.
        if ((b & 0xC0) != 0x80) {
            r = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (b & 0x3F);
    }
    r = v;
    return n;
}

void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) out += static_cast<char>(r);
    else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

char32_t lowerRune(char32_t r) {
    // ASCII is lowered by hand so that it works without the locale; other runes go through
    // towlower_l.
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    locale_t loc = utf8Locale();
    return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t foldRune(char32_t r) {
    if (r < 0x80) return lowerRune(r);
    locale_t loc = utf8Locale();
    if (!loc) return r;
    // Folding goes to upper case and then back to lower case, so two runes that share an uppercase
    // form fold to the same rune.
    return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(r), loc), loc));
}

} // namespace

std::string lowerName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t r;
        size_t n = nextRune(name, i, r);
        // n == 1 with a byte of 0x80 or more marks an undecodable byte, unlike a real U+FFFD,
        // which decodes as 3 bytes.
        if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(name[i]) >= 0x80) out += name[i]; // keep bad bytes
        else appendRune(out, lowerRune(r));
        i += n;
    }
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    // Names are compared rune by rune without building folded strings, and identical runes skip
    // folding. Both names must run out together, so "a" and "ab" differ and two empty names match.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ra, rb;
        i += nextRune(a, i, ra);
        j += nextRune(b, j, rb);
        if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    }
    return i == a.size() && j == b.size();
}

std::string foldedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t r;
        size_t n = nextRune(name, i, r);
        // Unlike lowerName, this writes undecodable bytes as U+FFFD.
        appendRune(out, foldRune(r));
        i += n;
    }
    return out;
}

Result<std::string> repoFromDirectory(std::string_view dirArg) {
    std::string dir = dirArg.empty() ? currentDir() : std::string(dirArg);
    // The files answer most folders without starting git.
    if (auto root = repoRootFromFiles(dir)) {
        // An empty root means the files show that the folder is in no repository. No root at all
        // means they could not tell, and git decides.
        if (root->empty()) return fail(format("%s is not inside a git repository", dir.c_str()));
        return *root;
    }
    if (!isGitRepo(dir)) return fail(format("%s is not inside a git repository", dir.c_str()));
    return mainRepoRoot(dir);
}

// ---------------------------------------------------------------------------------------------
// Project operations of the store

std::vector<Project> configStore::projects() const {
    std::vector<Project> out;
    {
        // The list is copied under the lock, and the copy is sorted after the lock is released.
        std::lock_guard lk(mu_);
        out = cfg_.projects;
    }
    std::vector<std::string> keys;
    keys.reserve(out.size());
    // Each key is lowered once per project rather than in every comparison. Keys compare as bytes,
    // and the stable sort keeps config order for equal keys.
    for (const auto& p : out) keys.push_back(lowerName(p.name));
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<Project> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

std::optional<Project> configStore::globalProject() const {
    std::lock_guard lk(mu_);
    for (const auto& p : cfg_.projects)
        if (p.global) return p;
    return std::nullopt;
}

std::optional<Project> configStore::findProject(std::string_view id) const {
    std::lock_guard lk(mu_);
    for (const auto& p : cfg_.projects)
        if (p.id == id) return p;
    return std::nullopt;
}

std::optional<Project> configStore::exactLocked(const std::string& dir) const {
    // The caller must hold mu_ and pass a cleaned dir. The first project in config order wins if
    // one of its repositories equals dir or contains it. The added '/' makes "/src/app" a prefix
    // of "/src/app/lib" but not of "/src/application".
    for (const auto& p : cfg_.projects) {
        for (const auto& repo : p.repos) {
            std::string r = cleanGitPath(repo);
            if (dir == r) return p;
            std::string prefix = r.ends_with('/') ? r : r + "/";
            if (dir.starts_with(prefix)) return p;
        }
    }
    return std::nullopt;
}

std::optional<Project> configStore::projectForDirectoryExact(std::string_view dir) const {
    std::string d = cleanGitPath(dir);
    std::lock_guard lk(mu_);
    return exactLocked(d);
}

std::optional<Project> configStore::projectForDirectory(std::string_view dir) const {
    std::string d = cleanGitPath(dir);
    {
        std::lock_guard lk(mu_);
        if (auto p = exactLocked(d)) return p;
    }
    auto root = repoFromDirectory(dir); // git runs without the mutex
    // When there is no repository, or its root is the folder already looked up, there is nothing
    // more to find. The configuration may change while git runs, so the second lookup reads it
    // again.
    if (!root || *root == d) return std::nullopt;
    std::lock_guard lk(mu_);
    return exactLocked(*root);
}

Result<Project> configStore::createProject(std::string_view nameArg, std::string_view description) {
    // The name is trimmed before the empty check, so a blank name is refused.
    std::string name(trimSpace(nameArg));
    if (name.empty()) return fail("project name is required");
    Project made;
    TRY(change([&](Config& c) -> Result<bool> {
        // The duplicate check runs inside the change callback, on the same list the new project
        // joins. It uses sameName, so "Work" and "work" clash.
        for (const auto& p : c.projects)
            if (sameName(p.name, name)) return fail(format("a project named %s already exists", goQuote(p.name).c_str()));
        made.id = newID();
        made.name = name;
        made.description = std::string(trimSpace(description));
        made.branchPrefix = defaultBranchPrefix(name);
        // Both times get the same value, so a new project's createdAt equals its updatedAt.
        made.createdAt = made.updatedAt = nowUnix();
        c.projects.push_back(made);
        c.projectsNull = false;
        return true;
    }));
    // The callback fills in made; a failed change returns before made is used.
    return made;
}

Result<void> configStore::updateProject(std::string_view id, const std::function<Result<void>(Project&)>& fn) {
    return change([&](Config& c) -> Result<bool> {
        auto it = std::find_if(c.projects.begin(), c.projects.end(), [&](const Project& p) { return p.id == id; });
        if (it == c.projects.end()) return fail(errProjectNotFound);
        // An error from fn ends the callback before updatedAt is set.
        TRY(fn(*it));
        it->updatedAt = nowUnix();
        return true;
    });
}

Result<void> configStore::deleteProject(std::string_view id) {
    const std::string icons = iconsDir();
    return change([&](Config& c) -> Result<bool> {
        std::vector<std::string> iconFiles;
        for (const auto& p : c.projects)
            if (p.id == id && !p.icon.empty() && isSafeName(p.icon)) iconFiles.push_back(p.icon);
        // erase_if returns how many projects it removed; zero means the id is unknown.
        if (std::erase_if(c.projects, [&](const Project& p) { return p.id == id; }) == 0) return fail(errProjectNotFound);
        for (const auto& f : iconFiles) ::unlink(joinPath(icons, f).c_str());
        return true;
    });
}

Result<void> configStore::addRepo(std::string_view id, std::string_view folderArg) {
    // Stored absolute, so the mapping never depends on the folder a process runs in.
    std::string folder = folderArg.empty() ? std::string() : absolutePath(folderArg);
    // A missing or non-folder path is refused before the project is looked up.
    if (folder.empty() || !isDir(folder)) return fail(format("%.*s is not a folder", int(folderArg.size()), folderArg.data()));
    return updateProject(id, [&](Project& p) -> Result<void> {
        // Exact string comparison means the same absolute folder is never stored twice.
        if (std::find(p.repos.begin(), p.repos.end(), folder) == p.repos.end()) p.repos.push_back(folder);
        p.reposNull = false;
        return {};
    });
}

Result<void> configStore::removeRepo(std::string_view id, std::string_view folderArg) {
    std::string given(folderArg);
    std::string absolute = folderArg.empty() ? given : absolutePath(folderArg);
    return updateProject(id, [&](Project& p) -> Result<void> {
        // An entry is removed whether it was stored as given or in absolute form, and finding none
        // is not an error. An unknown project id still fails.
        std::erase_if(p.repos, [&](const std::string& r) { return r == given || r == absolute; });
        return {};
    });
}

} // namespace vesk
