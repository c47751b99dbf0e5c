/*
 * Lists a repository's worktrees from git's porcelain output, fills each one's status counts and
 * last commit, and measures each branch against the default branch: ahead and behind counts, fork
 * point, newest commits, and whether its work landed. Callers run listWorktrees and then
 * annotateWorktrees, which picks the base name, resolves it to one commit, calls flowFor per
 * worktree and finally trunkFor. Two process-wide caches share flowMu: flow per worktree path,
 * reused while head and base commit stay the same, and trunk commits per repository, reused while
 * the base commit stays the same. Answers read from reference files are tried before git for the
 * default branch and the base commit.
 */
#include "store/gitflow.h"

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/git.h"

namespace vesk {

namespace {

// git's %H, %h, %s and %ct (full hash, short hash, subject, committer time in seconds) joined by
// the 0x1f unit separator, so a subject with spaces or tabs stays one field.
const std::string kCommitFormat = "--format=%H%x1f%h%x1f%s%x1f%ct";
// How many of a branch's newest commits a flow entry keeps.
constexpr size_t kBranchCommits = 3;
// How many newest base commits trunkFor asks git for.
constexpr int kTrunkCommits = 12;

// Trunk commits with the base commit they were read at; the cached list is reused only while that
// commit is still the base.
struct TrunkEntry {
    std::string baseCommit;
    std::vector<Commit> commits;
};

// Guards both the flow cache and the trunk cache; held only for a lookup or a store.
std::mutex flowMu;
// Keyed by worktree path; an entry counts only when its head and base commit both equal the
// current ones.
std::unordered_map<std::string, FlowEntry> flowCache;
std::unordered_map<std::string, TrunkEntry> trunkCache;

// substr clamps at the end, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Any failure gives 0: a trailing character ("12a"), overflow, or a leading "+", which from_chars
// does not accept; "-5" parses as -5.
template <class T>
T parseInt(std::string_view s) {
    T v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

// Splits on '\n' and drops one trailing '\r' per line. The loop runs while start <= size, so
// "a\nb\n" gives "a", "b", "" and an empty text gives one empty line; callers skip empty lines.
// The views point into text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Runs of ASCII whitespace separate words and never yield an empty word: " +2  -5 " gives "+2",
// "-5".
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Needs exactly the four kCommitFormat fields; a time that does not parse becomes 0.
std::optional<Commit> commitFromFields(std::string_view line) {
    auto parts = splitString(line, '\x1f');
    if (parts.size() != 4) return std::nullopt;
    return Commit{parts[0], parts[1], parts[2], parseInt<int64_t>(parts[3])};
}

} // namespace

// Prunable worktrees keep only the list fields, since their folder may be gone and git could not
// run in it.
Result<std::vector<Worktree>> listWorktrees(const std::string& repo) {
    auto list = TRY(listWorktreeEntries(repo));
    for (auto& wt : list) {
        if (wt.prunable) continue;
        fillStatus(wt);
        fillLastCommit(wt);
    }
    return list;
}

// Each record opens with "worktree <path>" and ends with a blank line. Attribute lines outside an
// open record are skipped, so list.back() is reached only after a worktree line has pushed an
// entry.
Result<std::vector<Worktree>> listWorktreeEntries(const std::string& repo) {
    auto out = TRY(git(repo, {"worktree", "list", "--porcelain"}));
    std::vector<Worktree> list;
    bool open = false;
    for (auto line : lines(out)) {
        if (startsWith(line, "worktree ")) {
            Worktree wt;
            // 9 is the length of "worktree ".
            wt.path = std::string(line.substr(9));
            list.push_back(std::move(wt));
            open = true;
            continue;
        }
        if (line.empty()) {
            open = false;
            continue;
        }
        if (!open) continue;
        auto& wt = list.back();
        if (startsWith(line, "HEAD ")) wt.head = std::string(line.substr(5));
        else if (startsWith(line, "branch ")) {
            auto b = line.substr(7);
            // git prints the full ref; removing "refs/heads/" (11 characters) leaves the branch
            // name.
            if (startsWith(b, "refs/heads/")) b.remove_prefix(11);
            wt.branch = std::string(b);
        } else if (line == "detached") wt.detached = true;
        else if (startsWith(line, "locked")) wt.locked = true;
        else if (startsWith(line, "prunable")) wt.prunable = true;
    }
    // git lists the main worktree first, so only the first entry is marked main.
    for (size_t i = 0; i < list.size(); ++i) list[i].isMain = i == 0;
    return list;
}

// Adds to the counts already in wt and leaves every field alone when git fails, so callers pass a
// fresh Worktree. Changed tracked entries ("1 ", renamed or copied "2 ", unmerged "u ") count as
// dirty, "? " lines as untracked.
void fillStatus(Worktree& wt) {
    auto out = git(wt.path, {"status", "--porcelain=v2", "--branch"});
    if (!out) return;
    for (auto line : lines(*out)) {
        if (startsWith(line, "# branch.ab ")) {
            auto w = words(line);
            // git prints this header only for a branch with an upstream; without one, ahead and
            // behind stay 0.
            if (w.size() != 4) continue;
            auto a = w[2], b = w[3];
            // The signs go because parseInt rejects "+" and would read "-5" as negative: "#
            // branch.ab +2 -5" gives ahead 2, behind 5.
            if (startsWith(a, "+")) a.remove_prefix(1);
            if (startsWith(b, "-")) b.remove_prefix(1);
            wt.ahead = parseInt<int>(a);
            wt.behind = parseInt<int>(b);
        } else if (startsWith(line, "1 ") || startsWith(line, "2 ") || startsWith(line, "u ")) {
            ++wt.dirty;
        } else if (startsWith(line, "? ")) {
            ++wt.untracked;
        }
    }
}

// The head object from the worktree list keys the last-commit cache, so a worktree whose head has
// not moved needs no git run.
void fillLastCommit(Worktree& wt) {
    if (!wt.head.empty()) {
        if (auto cached = cachedLastCommit(wt.head)) {
            wt.lastCommit = *cached;
            return;
        }
    }
    auto out = git(wt.path, {"log", "-1", kCommitFormat});
    if (!out) return;
    auto commit = commitFromFields(trimSpace(*out));
    if (!commit) return;
    // Cached only when the commit git printed is the listed head, so a head that moved between the
    // two runs is not stored under the old object.
    if (!wt.head.empty() && wt.head == commit->hash) keepLastCommit(wt.head, *commit);
    wt.lastCommit = std::move(*commit);
}

// Binary files show "-" in both columns, which parseInt counts as 0. A failed diff, as in a
// repository without commits, gives {0, 0}.
std::pair<int, int> numstatTotals(const std::string& folder) {
    auto out = git(folder, {"diff", "HEAD", "--numstat"});
    if (!out) return {0, 0};
    int added = 0, deleted = 0;
    for (auto line : lines(*out)) {
        auto w = words(line);
        if (w.size() < 2) continue;
        added += parseInt<int>(w[0]);
        deleted += parseInt<int>(w[1]);
    }
    return {added, deleted};
}

// Each line is "name<TAB>*" for the checked-out branch and "name<TAB> " otherwise. Names ending in
// "/HEAD" are skipped, and a repeated name keeps its first entry.
Result<std::vector<Branch>> listBranches(const std::string& repo) {
    auto out = TRY(git(repo, {"branch", "--all", "--format=%(refname:short)%09%(HEAD)"}));
    std::vector<Branch> list;
    for (auto line : lines(trimSpace(out))) {
        if (line.empty()) continue;
        auto tab = line.find('\t');
        auto name = line.substr(0, tab);
        if (name.empty() || name.ends_with("/HEAD")) continue;
        bool seen = false;
        for (auto& b : list)
            if (b.name == name) seen = true;
        if (seen) continue;
        Branch b;
        b.name = std::string(name);
        // A branch counts as remote when its short name starts with "origin/" or contains
        // "remotes/"; a name that matches neither counts as local.
        b.isRemote = startsWith(name, "origin/") || name.find("remotes/") != std::string_view::npos;
        b.isCurrent = tab != std::string_view::npos && trimSpace(line.substr(tab + 1)) == "*";
        list.push_back(std::move(b));
    }
    return list;
}

// The file answer is used when given; nullopt from it means git must decide.
std::string repoDefaultBranch(const std::string& repo) {
    if (auto answer = defaultBranchFromFiles(repo)) return *answer;
    return defaultBranchFromGit(repo);
}

// Tries in order: origin's HEAD, a local main, a local master, then the current branch. show-ref
// --quiet exits non-zero for a missing ref, which git() reports as an error. rev-parse prints
// "HEAD" when detached and fails without commits, which ends in "".
std::string defaultBranchFromGit(const std::string& repo) {
    if (auto out = git(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
        std::string_view name = trimSpace(*out);
        // 7 is the length of "origin/".
        if (startsWith(name, "origin/")) name.remove_prefix(7);
        return std::string(name);
    }
    for (auto* name : {"main", "master"})
        if (git(repo, {"show-ref", "--verify", "--quiet", std::string("refs/heads/") + name})) return name;
    if (auto out = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"})) return std::string(trimSpace(*out));
    return "";
}

// The first entry of git's list is the main worktree.
Result<std::string> mainWorktreePath(const std::string& repo) {
    auto list = TRY(listWorktreeEntries(repo));
    if (list.empty()) return fail(format("no worktrees found for %s", repo.c_str()));
    return list.front().path;
}

// Cleaning first drops trailing slashes so the base name is the repository's: "/src/app/" with
// branch "feat/x" gives "/src/app-worktrees/feat-x".
std::string defaultWorktreePath(const std::string& repo, const std::string& branch) {
    std::string clean = cleanGitPath(repo);
    std::string folder = branch;
    for (auto& c : folder)
        if (c == '/') c = '-';
    return cleanGitPath(joinPath(joinPath(dirName(clean), baseName(clean) + "-worktrees"), folder));
}

// Without a base name the worktrees are left as they are. Flow is skipped for prunable worktrees,
// when the base commit or head is unknown, and for the main worktree on the base branch.
Annotation annotateWorktrees(const std::string& repo, std::vector<Worktree>& worktrees) {
    Annotation out;
    out.base = repoDefaultBranch(repo);
    if (out.base.empty()) return out;
    // Resolved once so every worktree is compared with the same commit.
    std::string baseCommit = resolveBase(repo, out.base);
    for (auto& wt : worktrees) {
        wt.base = out.base;
        if (wt.prunable) continue;
        // Only worktrees with changed tracked entries get a diff run; one with only untracked
        // files keeps 0 and 0.
        if (wt.dirty > 0) std::tie(wt.added, wt.deleted) = numstatTotals(wt.path);
        if (baseCommit.empty() || wt.head.empty()) continue;
        if (wt.isMain && wt.branch == out.base) continue;
        auto flow = flowFor(repo, wt, out.base, baseCommit);
        wt.merged = flow.merged;
        wt.forkPoint = flow.forkPoint;
        wt.aheadOfBase = flow.ahead;
        wt.behindBase = flow.behind;
        wt.commits = flow.commits;
    }
    if (!baseCommit.empty()) out.baseCommits = trunkFor(repo, baseCommit);
    return out;
}

// The file answer is used when given; otherwise git is asked.
std::string resolveBase(const std::string& repo, const std::string& base) {
    if (auto object = baseFromFiles(repo, base)) return *object;
    return resolveBaseFromGit(repo, base);
}

// Tries the local name, then origin's. "^{commit}" peels a tag to its commit, and --verify --quiet
// makes a missing name a failed run with no output.
std::string resolveBaseFromGit(const std::string& repo, const std::string& base) {
    for (auto& candidate : {base, "origin/" + base}) {
        auto out = git(repo, {"rev-parse", "--verify", "--quiet", candidate + "^{commit}"});
        if (out && !trimSpace(*out).empty()) return std::string(trimSpace(*out));
    }
    return "";
}

// The lock covers only the lookup and the store, not the git runs, so two callers for one path may
// both compute the entry and the later store stays.
FlowEntry flowFor(const std::string& repo, const Worktree& wt, const std::string& base, const std::string& baseCommit) {
    {
        std::lock_guard lock(flowMu);
        auto it = flowCache.find(wt.path);
        if (it != flowCache.end() && it->second.head == wt.head && it->second.baseCommit == baseCommit) return it->second;
    }
    FlowEntry entry;
    entry.head = wt.head;
    entry.baseCommit = baseCommit;
    // "base...head" with --left-right --count prints "left<TAB>right": commits only in the base,
    // then only in the head; "4\t2" gives behind 4, ahead 2.
    if (auto out = git(repo, {"rev-list", "--left-right", "--count", baseCommit + "..." + wt.head}))
        std::tie(entry.behind, entry.ahead) = parseLeftRight(*out);
    // The fork point is the merge base's commit; without common history it stays empty.
    if (auto mb = git(repo, {"merge-base", baseCommit, wt.head}); mb && !trimSpace(*mb).empty()) {
        if (auto out = git(repo, {"log", "-1", kCommitFormat, std::string(trimSpace(*mb))})) {
            auto commits = parseCommitLines(*out);
            if (commits.size() == 1) entry.forkPoint = commits.front();
        }
    }
    // Branch commits are read only when the branch has some of its own; -n limits git, and the
    // resize limits what is kept.
    if (entry.ahead > 0) {
        if (auto out = git(repo, {"log", "-n", std::to_string(kBranchCommits), kCommitFormat, baseCommit + ".." + wt.head}))
            entry.commits = parseCommitLines(*out);
        if (entry.commits.size() > kBranchCommits) entry.commits.resize(kBranchCommits);
    }
    entry.merged = branchLanded(repo, wt, base, baseCommit, entry.ahead);
    std::lock_guard lock(flowMu);
    flowCache[wt.path] = entry;
    return entry;
}

// False for the main worktree, a detached head, an unnamed branch or the base itself. With commits
// ahead, the branch counts as landed when git cherry finds an equivalent change in the base for
// every one of them. With none ahead, it counts when its reflog shows commits were made on it, so
// a fresh branch without work of its own does not.
bool branchLanded(const std::string& repo, const Worktree& wt, const std::string& base, const std::string& baseCommit,
                  int ahead) {
    if (wt.isMain || wt.detached || wt.branch.empty() || wt.branch == base) return false;
    if (ahead != 0) {
        auto out = git(repo, {"cherry", baseCommit, wt.head});
        return out && cherryAllLanded(*out);
    }
    // "%gs" prints the reflog subject, such as "commit: message"; the "--" marks the ref as a
    // revision and not a path.
    auto out = git(repo, {"reflog", "show", "--format=%gs", "refs/heads/" + wt.branch, "--"});
    return out && reflogHadCommits(*out);
}

// A failed log is returned as empty and not cached, so the next call tries git again.
std::vector<Commit> trunkFor(const std::string& repo, const std::string& baseCommit) {
    {
        std::lock_guard lock(flowMu);
        auto it = trunkCache.find(repo);
        if (it != trunkCache.end() && it->second.baseCommit == baseCommit) return it->second.commits;
    }
    auto out = git(repo, {"log", "-n", std::to_string(kTrunkCommits), kCommitFormat, baseCommit});
    if (!out) return {};
    auto commits = parseCommitLines(*out);
    std::lock_guard lock(flowMu);
    trunkCache[repo] = TrunkEntry{baseCommit, commits};
    return commits;
}

// Lines that do not hold exactly four fields are dropped.
std::vector<Commit> parseCommitLines(std::string_view text) {
    std::vector<Commit> out;
    for (auto line : lines(text)) {
        if (line.empty()) continue;
        if (auto c = commitFromFields(line)) out.push_back(std::move(*c));
    }
    return out;
}

// Anything but exactly two words gives {0, 0}.
std::pair<int, int> parseLeftRight(std::string_view text) {
    auto w = words(text);
    if (w.size() != 2) return {0, 0};
    return {parseInt<int>(w[0]), parseInt<int>(w[1])};
}

// Each non-empty line must start with "-" (already in the base); one "+" line gives false, and
// output without any line gives false too.
bool cherryAllLanded(std::string_view text) {
    bool any = false;
    for (auto line : lines(text)) {
        auto t = trimSpace(line);
        if (t.empty()) continue;
        if (t.front() != '-') return false;
        any = true;
    }
    return any;
}

// True at the first reflog subject starting with "commit", "cherry-pick" or "revert", so "commit
// (amend): ..." also counts.
bool reflogHadCommits(std::string_view text) {
    for (auto line : lines(text)) {
        auto t = trimSpace(line);
        if (startsWith(t, "commit") || startsWith(t, "cherry-pick") || startsWith(t, "revert")) return true;
    }
    return false;
}

} // namespace vesk
