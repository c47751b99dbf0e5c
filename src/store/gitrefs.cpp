/*
 * Answers reference questions by reading a repository's files (the .git entry, commondir, HEAD,
 * loose refs and packed-refs) so common lookups need no git run. Each function either gives the
 * answer git would give or declines (nullopt, or deferToGit for revisions) and the caller then
 * asks git; repositories with a reftable folder are always declined. Parsed packed-refs files are
 * cached per path and reused while their modification time and size stay the same, and last
 * commits are cached per object up to a bound. repoRootFromFiles follows git's upward search and
 * declines wherever settings or ownership would change git's answer.
 */
#include "store/gitrefs.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "store/git.h"

namespace vesk {

namespace {

// 1 MiB cap for ref, HEAD, commondir, config and .git files.
constexpr size_t kRefFileMax = 1 << 20;
// When the cache reaches this size it is emptied whole before the next entry goes in.
constexpr size_t kLastCommitBound = 4096;

// Any read failure, including a file over the cap, gives nullopt.
std::optional<std::string> readSmall(const std::string& path) {
    auto r = readFileCapped(path, kRefFileMax);
    if (!r) return std::nullopt;
    return std::move(*r);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Modification time in nanoseconds and size identify the version of packed-refs a parsed map came
// from; the map is shared so a reader can use it after dropping the lock.
struct PackedRefs {
    int64_t mtimeNs = 0;
    int64_t size = 0;
    std::shared_ptr<const std::unordered_map<std::string, std::string>> refs;
};

std::mutex packedMu;
std::unordered_map<std::string, PackedRefs> packedCache;

std::mutex lastCommitMu;
std::unordered_map<std::string, Commit> lastCommits;

// Lines are "<object> <refname>"; "#" header lines and "^" lines (the peeled object of the tag
// above) are skipped. The space must sit at 40 or 64, the hex lengths of SHA-1 and SHA-256 names,
// and a repeated ref name keeps its last object.
std::unordered_map<std::string, std::string> parsePackedRefs(std::string_view text) {
    std::unordered_map<std::string, std::string> refs;
    for (auto& rawLine : splitString(text, '\n')) {
        std::string_view line = rawLine;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        auto sp = line.find(' ');
        if (sp != 40 && sp != 64) continue;
        auto object = line.substr(0, sp);
        if (!isObjectName(object)) continue;
        refs[std::string(trimSpace(line.substr(sp + 1)))] = std::string(object);
    }
    return refs;
}

// True when the name reads to an object, loose or packed.
bool resolves(const std::string& common, const std::string& name) { return readRef(common, name).has_value(); }

struct RepoDirs {
    std::string gitDir;
    std::string commonDir;
};

// The git and common folders of a repository whose refs can be read from files.
std::optional<RepoDirs> readableRepo(const std::string& repo) {
    auto gitDir = gitDirOf(repo);
    if (!gitDir) return std::nullopt;
    auto common = commonDirOf(*gitDir);
    if (!refFilesUsable(common)) return std::nullopt;
    return RepoDirs{*gitDir, common};
}

} // namespace

// Lowercase hex only; an uppercase digit makes the text no object name.
bool isObjectName(std::string_view s) {
    if (s.size() != 40 && s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// .git is either the git folder or, as in linked worktrees, a file "gitdir: <path>" with a
// relative path taken from the worktree folder. The result must hold a HEAD file.
std::optional<std::string> gitDirOf(const std::string& worktreeFolder) {
    std::string dotGit = joinPath(worktreeFolder, ".git");
    struct stat st;
    if (::stat(dotGit.c_str(), &st) != 0) return std::nullopt;
    std::string gitDir;
    if (S_ISDIR(st.st_mode)) {
        gitDir = dotGit;
    } else {
        auto content = readSmall(dotGit);
        if (!content) return std::nullopt;
        auto line = trimSpace(*content);
        if (!startsWith(line, "gitdir: ")) return std::nullopt;
        auto target = std::string(trimSpace(line.substr(8)));
        if (target.empty()) return std::nullopt;
        gitDir = cleanGitPath(target.front() == '/' ? target : joinPath(worktreeFolder, target));
    }
    if (!fileExists(joinPath(gitDir, "HEAD"))) return std::nullopt;
    return gitDir;
}

// A linked worktree's git folder names the shared folder in commondir, relative to the git folder;
// without that file the git folder is its own common folder.
std::string commonDirOf(const std::string& gitDir) {
    auto content = readSmall(joinPath(gitDir, "commondir"));
    if (!content) return gitDir;
    auto dir = std::string(trimSpace(*content));
    if (dir.empty()) return gitDir;
    return cleanGitPath(dir.front() == '/' ? dir : joinPath(gitDir, dir));
}

namespace {

// realpath with a null buffer allocates the result with malloc, freed here after the copy.
std::optional<std::string> realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out = real;
    std::free(real);
    return out;
}

// A folder that is itself a git folder (a bare repository, or the inside of a .git folder).
bool looksLikeGitDir(const std::string& folder) {
    struct stat st;
    return ::stat(joinPath(folder, "HEAD").c_str(), &st) == 0 || baseName(folder) == ".git";
}

// Settings that move or remove the work tree, which only git weighs.
bool configMovesWorkTree(const std::string& commonDir) {
    auto config = readSmall(joinPath(commonDir, "config"));
    if (!config) return true;
    for (auto& raw : splitString(*config, '\n')) {
        std::string line;
        for (char c : raw)
            if (c != ' ' && c != '\t' && c != '\r') line += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.find("worktree") != std::string::npos) return true;
        if (line.starts_with("bare=") && line != "bare=false") return true;
    }
    return false;
}

} // namespace

// Three outcomes: the root, an empty string for "not in a repository" (the folder is missing, or
// the search reached "/" without finding .git), and nullopt for "ask git". The root is the parent
// of the real common folder, so a linked worktree gives the main one: "/home/u/app/src" under
// "/home/u/app/.git" gives "/home/u/app".
std::optional<std::string> repoRootFromFiles(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    // Settings that stop git's upward search early.
    if (std::getenv("GIT_CEILING_DIRECTORIES") || std::getenv("GIT_DISCOVERY_ACROSS_FILESYSTEM")) return std::nullopt;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return std::string();
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    // git searches upward from the folder's real path, within one file system.
    auto start = realPath(folder);
    if (!start) return std::nullopt;
    const dev_t dev = st.st_dev;
    const uid_t me = ::getuid();
    std::string level = *start;
    for (;;) {
        // git treats a git folder reached during the search differently, so that answer is left to
        // git.
        if (looksLikeGitDir(level)) return std::nullopt;
        struct stat dot;
        // lstat counts a .git file or link as present.
        if (::lstat(joinPath(level, ".git").c_str(), &dot) == 0) {
            auto gitDir = gitDirOf(level);
            if (!gitDir) return std::nullopt;
            std::string common = commonDirOf(*gitDir);
            struct stat top, gd, objects, refs;
            // Repositories of another owner are git's to judge (its safe.directory rule).
            if (::stat(level.c_str(), &top) != 0 || top.st_uid != me || ::stat(gitDir->c_str(), &gd) != 0 ||
                gd.st_uid != me)
                return std::nullopt;
            if (::stat(joinPath(common, "objects").c_str(), &objects) != 0 || !S_ISDIR(objects.st_mode) ||
                ::stat(joinPath(common, "refs").c_str(), &refs) != 0 || !S_ISDIR(refs.st_mode))
                return std::nullopt;
            if (configMovesWorkTree(common)) return std::nullopt;
            auto realCommon = realPath(common);
            if (!realCommon) return std::nullopt;
            auto slash = realCommon->rfind('/');
            if (slash == std::string::npos) return std::nullopt;
            // A common folder directly under "/" has "/" as its root.
            return slash == 0 ? std::string("/") : realCommon->substr(0, slash);
        }
        // At "/" with no .git found, no level holds a repository.
        if (level == "/") return std::string();
        auto slash = level.rfind('/');
        std::string parent = slash == 0 ? std::string("/") : level.substr(0, slash);
        // git's search stops at a file-system boundary, so reaching one leaves the answer to git.
        if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return std::nullopt;
        level = std::move(parent);
    }
}

// Usable only when nothing named reftable exists in the common folder.
bool refFilesUsable(const std::string& commonDir) {
    struct stat st;
    return ::lstat(joinPath(commonDir, "reftable").c_str(), &st) != 0;
}

// Follows "ref: " chains for at most 8 steps, taking a name without a loose file from packed-refs:
// "HEAD" holding "ref: refs/heads/main" ends at main's object. A name containing ".." is refused
// so the path stays inside folder.
std::optional<std::string> readRef(const std::string& folder, const std::string& name) {
    std::string current = name;
    for (int step = 0; step < 8; ++step) {
        if (current.empty() || current.find("..") != std::string::npos) return std::nullopt;
        auto content = readSmall(joinPath(folder, current));
        if (!content) return packedRef(folder, current);
        auto text = trimSpace(*content);
        if (startsWith(text, "ref: ")) {
            current = std::string(trimSpace(text.substr(5)));
            continue;
        }
        if (isObjectName(text)) return std::string(text);
        return std::nullopt;
    }
    return std::nullopt;
}

// The stat result keys the cache; on a mismatch the whole file is read and parsed again. Two
// callers may both parse it, and the later store stays.
std::optional<std::string> packedRef(const std::string& folder, const std::string& name) {
    std::string path = joinPath(folder, "packed-refs");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    int64_t size = st.st_size;
    std::shared_ptr<const std::unordered_map<std::string, std::string>> refs;
    {
        std::lock_guard lock(packedMu);
        auto it = packedCache.find(path);
        if (it != packedCache.end() && it->second.mtimeNs == mtimeNs && it->second.size == size) refs = it->second.refs;
    }
    if (!refs) {
        auto content = readFileCapped(path);
        if (!content) return std::nullopt;
        refs = std::make_shared<const std::unordered_map<std::string, std::string>>(parsePackedRefs(*content));
        std::lock_guard lock(packedMu);
        packedCache[path] = PackedRefs{mtimeNs, size, refs};
    }
    auto it = refs->find(name);
    if (it == refs->end()) return std::nullopt;
    return it->second;
}

// A branch HEAD's object is read from the common folder, where branch refs live for every
// worktree; an unborn branch gives an empty object. A HEAD holding an object name is returned as
// detached with an empty branch.
std::optional<HeadInfo> headOf(const std::string& gitDir) {
    auto content = readSmall(joinPath(gitDir, "HEAD"));
    if (!content) return std::nullopt;
    auto text = trimSpace(*content);
    constexpr std::string_view kBranchRef = "ref: refs/heads/";
    if (startsWith(text, kBranchRef)) {
        HeadInfo head;
        head.branch = std::string(text.substr(kBranchRef.size()));
        head.object = readRef(commonDirOf(gitDir), "refs/heads/" + head.branch).value_or("");
        return head;
    }
    if (isObjectName(text)) return HeadInfo{std::string(text), "", true};
    return std::nullopt;
}

// Follows defaultBranchFromGit's order and declines wherever git's shortened name could differ
// from the plain one.
std::optional<std::string> defaultBranchFromFiles(const std::string& repo) {
    auto dirs = readableRepo(repo);
    if (!dirs) return std::nullopt;
    const auto& common = dirs->commonDir;

    // The remote's HEAD, as "git symbolic-ref --short" would shorten it.
    if (auto content = readSmall(joinPath(common, "refs/remotes/origin/HEAD"))) {
        auto text = trimSpace(*content);
        constexpr std::string_view kPrefix = "ref: refs/remotes/origin/";
        // A remote HEAD that does not point into refs/remotes/origin/ is left to git.
        if (!startsWith(text, kPrefix)) return std::nullopt;
        std::string name(text.substr(kPrefix.size()));
        // If one of these refs exists, "origin/<name>" is ambiguous and git would print a longer
        // name, so git decides.
        for (auto* prefix : {"refs/origin/", "refs/tags/origin/", "refs/heads/origin/"})
            if (resolves(common, prefix + name)) return std::nullopt;
        return name;
    }

    for (auto* name : {"main", "master"})
        if (resolves(common, std::string("refs/heads/") + name)) return std::string(name);

    // The abbreviated name of HEAD; git writes it longer when another ref of the same short name
    // exists, so any such ref leaves the answer to git.
    auto head = headOf(dirs->gitDir);
    if (!head) return std::nullopt;
    // A detached head gives "HEAD", as rev-parse --abbrev-ref prints; an unborn branch gives "",
    // as when git fails.
    if (head->detached) return std::string("HEAD");
    if (head->object.empty()) return std::string();
    const auto& b = head->branch;
    // A ref named exactly like the branch at the top of the git or common folder also makes the
    // short name ambiguous.
    if (resolves(dirs->gitDir, b) || resolves(common, b)) return std::nullopt;
    for (auto& other : {"refs/" + b, "refs/tags/" + b, "refs/remotes/" + b, "refs/remotes/" + b + "/HEAD"})
        if (resolves(common, other)) return std::nullopt;
    return b;
}

// HEAD is read through headOf and full refs directly, except tags, which may point to a tag object
// that only git peels to a commit. A name without "/" and no lowercase letters ("ORIG_HEAD",
// "1234") is deferred. Other names try git's prefixes in order and stop at the first hit,
// deferring when that hit is a tag.
RevisionLookup revisionFromFiles(const std::string& gitDir, const std::string& commonDir, const std::string& revision) {
    if (revision == "HEAD") {
        auto head = headOf(gitDir);
        if (!head) return {RevisionAnswer::deferToGit, ""};
        if (head->object.empty()) return {RevisionAnswer::notFound, ""};
        return {RevisionAnswer::found, head->object};
    }
    if (startsWith(revision, "refs/")) {
        if (startsWith(revision, "refs/tags/")) return {RevisionAnswer::deferToGit, ""};
        auto object = readRef(commonDir, revision);
        if (!object) return {RevisionAnswer::notFound, ""};
        return {RevisionAnswer::found, *object};
    }
    if (revision.find('/') == std::string::npos) {
        std::string upper = revision;
        for (auto& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (upper == revision) return {RevisionAnswer::deferToGit, ""};
    }
    for (auto& candidate : {"refs/" + revision, "refs/tags/" + revision, "refs/heads/" + revision,
                            "refs/remotes/" + revision, "refs/remotes/" + revision + "/HEAD"}) {
        auto object = readRef(commonDir, candidate);
        if (!object) continue;
        if (startsWith(candidate, "refs/tags/")) return {RevisionAnswer::deferToGit, ""};
        return {RevisionAnswer::found, *object};
    }
    return {RevisionAnswer::notFound, ""};
}

// Tries base, then "origin/" + base, as resolveBaseFromGit does; the first deferral ends the
// search, and not finding either also returns nullopt so git is asked.
std::optional<std::string> baseFromFiles(const std::string& repo, const std::string& base) {
    auto dirs = readableRepo(repo);
    if (!dirs) return std::nullopt;
    for (auto& candidate : {base, "origin/" + base}) {
        auto lookup = revisionFromFiles(dirs->gitDir, dirs->commonDir, candidate);
        if (lookup.answer == RevisionAnswer::deferToGit) return std::nullopt;
        if (lookup.answer == RevisionAnswer::found) return lookup.object;
    }
    return std::nullopt;
}

// Keyed by commit object; the value is that commit's record.
std::optional<Commit> cachedLastCommit(const std::string& object) {
    std::lock_guard lock(lastCommitMu);
    auto it = lastCommits.find(object);
    if (it == lastCommits.end()) return std::nullopt;
    return it->second;
}

// Emptying the map whole keeps it at or below kLastCommitBound entries.
void keepLastCommit(const std::string& object, const Commit& commit) {
    std::lock_guard lock(lastCommitMu);
    if (lastCommits.size() >= kLastCommitBound) lastCommits.clear();
    lastCommits[object] = commit;
}

size_t lastCommitCacheSize() {
    std::lock_guard lock(lastCommitMu);
    return lastCommits.size();
}

} // namespace vesk
