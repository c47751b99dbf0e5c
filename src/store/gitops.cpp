/*
 * Changes a repository's worktrees by running git (add, remove, prune, fetch) and summarises a
 * folder's git state for the page. Values from outside pass refuseOptionLike and stand after "--",
 * so git cannot read them as options. New worktrees can get a copy of the main worktree's .env:
 * the source is read through a descriptor opened without following a final link, checked to be a
 * regular file within a size cap, and the copy is written atomically with private permissions.
 */
#include "store/gitops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "store/git.h"
#include "store/gitflow.h"

namespace vesk {

namespace {

// Passed to the timed git overload for fetches only.
constexpr auto kFetchTimeout = std::chrono::minutes(2);
// 16 MiB: a larger .env is refused instead of copied.
constexpr size_t kEnvFileMax = 16u << 20;

// Reads a regular file without following a link at its last component.
Result<std::string> readRegularFile(const std::string& path) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP; O_NONBLOCK keeps the open
    // from waiting on a FIFO before fstat rejects it; O_CLOEXEC keeps the descriptor out of the
    // git processes this program starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return fail(path + " is a symbolic link; copy it by hand");
        return fail(format("open %s: %s", path.c_str(), std::strerror(errno)));
    }
    struct stat st;
    // fstat checks the opened descriptor, so the checks apply to the very file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    if (static_cast<size_t>(st.st_size) > kEnvFileMax) {
        ::close(fd);
        return fail(wrap(errFileTooLarge, path));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried instead of failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = format("read %s: %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

// A new branch runs "worktree add -b branch -- folder [base]", an existing one "worktree add --
// folder branch". The .env copy runs only after git has created the worktree, so its failure is
// returned with the worktree in place.
Result<void> createWorktree(const std::string& repo, const std::string& folder, const std::string& branch,
                            bool newBranch, const std::string& base, bool copyEnv) {
    if (repo.empty() || folder.empty() || branch.empty()) return fail("repo, path and branch are required");
    TRY(refuseOptionLike("path", folder));
    TRY(refuseOptionLike("branch", branch));
    TRY(refuseOptionLike("base", base));
    std::vector<std::string> args;
    if (newBranch) {
        args = {"worktree", "add", "-b", branch, "--", folder};
        if (!base.empty()) args.push_back(base);
    } else {
        args = {"worktree", "add", "--", folder, branch};
    }
    TRY(git(repo, args));
    if (copyEnv) {
        auto copied = copyEnvFromMain(repo, folder);
        if (!copied) return fail(wrap(copied.error(), "worktree created, but copying .env failed"));
    }
    return {};
}

Result<void> removeWorktree(const std::string& repo, const std::string& folder, bool force) {
    TRY(refuseOptionLike("path", folder));
    std::vector<std::string> args = {"worktree", "remove"};
    if (force) args.push_back("--force");
    args.push_back("--");
    args.push_back(folder);
    TRY(git(repo, args));
    return {};
}

Result<void> pruneWorktrees(const std::string& repo) {
    TRY(git(repo, {"worktree", "prune"}));
    return {};
}

// An empty "git remote" output means no remote is configured.
Result<void> fetchRepo(const std::string& repo) {
    // git fetches nothing and says nothing without a remote: that is no success to report
    if (trimSpace(TRY(git(repo, {"remote"}))).empty())
        return fail("this repository has no remote to fetch from. Add one with git remote add, then fetch again");
    TRY(git(repo, {"fetch", "--prune"}, kFetchTimeout));
    return {};
}

// A missing .env in the main worktree is success with nothing copied; lstat sees a link there, and
// readRegularFile then refuses it.
Result<void> copyEnvFromMain(const std::string& repo, const std::string& folder) {
    auto main = TRY(mainWorktreePath(repo));
    std::string source = joinPath(main, ".env");
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) return {};
    auto data = TRY(readRegularFile(source));
    // git took a relative folder from the repository, and so do we.
    std::string target = folder.front() == '/' ? folder : joinPath(repo, folder);
    // Written beside and renamed, so a .env link checked out in the new worktree is replaced,
    // never written through.
    TRY(writeFileAtomic(joinPath(target, ".env"), data, kPrivateFile));
    return {};
}

// symbolic-ref fails on a detached head; rev-parse --abbrev-ref then gives "HEAD". Outside a
// repository or for an empty folder the zero record is returned without any git run.
CwdGit gitInfo(const std::string& folder) {
    CwdGit info;
    if (folder.empty() || !isGitRepo(folder)) return info;
    info.isRepo = true;
    auto branch = git(folder, {"symbolic-ref", "--short", "HEAD"});
    if (!branch) branch = git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (branch) info.branch = std::string(trimSpace(*branch));
    Worktree wt;
    wt.path = folder;
    fillStatus(wt);
    std::tie(info.added, info.deleted) = numstatTotals(folder);
    info.dirty = wt.dirty + wt.untracked;
    info.ahead = wt.ahead;
    info.behind = wt.behind;
    return info;
}

// The prefix is used exactly as given, so a caller's prefix supplies its own trailing separator.
std::string suggestBranchName(const std::string& prefix) {
    return (prefix.empty() ? std::string("wip/") : prefix) + randomHex(2);
}

} // namespace vesk
