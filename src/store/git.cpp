/*
 * Runs git as a child process in a given folder and turns failures into error text. The child's
 * environment drops the variables that could point git at another repository, and it disables
 * prompts and optional locks. git and gitStdout are thin overloads over runGit that differ in
 * timeout and in whether stderr is merged into the output. isGitRepo and mainRepoRoot build on
 * these, while refuseOptionLike and cleanGitPath work on strings alone.
 */
#include "store/git.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "store/gitrefs.h"

namespace vesk {

namespace {

// Variables that point git at a repository other than the folder given with -C (git's own
// list of "local" variables), so a run from inside a git hook or a tool cannot be redirected.
const std::vector<std::string> kRepoEnvVars = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
};

// Joins the arguments with spaces, only for error messages.
std::string joinArgs(const std::vector<std::string>& args) {
    std::string out;
    for (auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// -C makes git run in folder. The environment removes kRepoEnvVars, and GIT_TERMINAL_PROMPT=0
// makes git fail instead of waiting for credentials. When combine is false, the error text comes
// from stderr alone.
Result<std::string> runGit(const std::string& folder, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout, bool combine = true) {
    ProcessSpec spec;
    spec.argv = {"git", "-C", folder};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Background status runs must not take the index lock a user's own git command needs.
    spec.env = environWith({{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}}, kRepoEnvVars);
    spec.combineOutput = combine;
    spec.timeout = timeout;
    auto res = runProcess(spec);
    if (!res) return fail(format("git %s: ", joinArgs(args).c_str()));
    if (res->timedOut)
        return fail(format("git %s: timed out after %s", joinArgs(args).c_str(), durationText(timeout).c_str()));
    if (res->exitCode != 0)
        return fail(format("git %s: %s", joinArgs(args).c_str(),
                           std::string(trimSpace(combine ? res->out : res->err)).c_str()));
    return std::move(res->out);
}

} // namespace

Result<std::string> git(const std::string& folder, const std::vector<std::string>& args) {
    return runGit(folder, args, std::chrono::milliseconds(0));
}

Result<std::string> git(const std::string& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
    return runGit(folder, args, timeout);
}

Result<std::string> gitStdout(const std::string& folder, const std::vector<std::string>& args) {
    return runGit(folder, args, std::chrono::milliseconds(0), false);
}

// gitDirOf is tried first, and a missing folder returns false without starting git. Only then does
// git answer, and only the exact text "true" counts.
bool isGitRepo(const std::string& folder) {
    if (gitDirOf(folder)) return true;
    if (!fileExists(folder)) return false;
    auto out = git(folder, {"rev-parse", "--is-inside-work-tree"});
    return out && trimSpace(*out) == "true";
}

// The common dir is the main .git even from a linked worktree, so its parent is the main root. For
// example, /home/u/repo/.git gives /home/u/repo, and /.git gives /.
Result<std::string> mainRepoRoot(const std::string& folder) {
    auto out = TRY(git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    auto common = cleanGitPath(trimSpace(out));
    auto slash = common.rfind('/');
    if (slash == std::string::npos) return common;
    return slash == 0 ? std::string("/") : common.substr(0, slash);
}

// Stops a value such as a branch name from being read by git as an option.
Result<void> refuseOptionLike(std::string_view what, std::string_view value) {
    if (!value.empty() && value.front() == '-')
        return fail(format("%.*s %s must not begin with \"-\"", static_cast<int>(what.size()), what.data(),
                           goQuote(value).c_str()));
    return {};
}

// Works lexically, without touching the disk. "a/./b/../c" gives "a/c". "a/../../b" gives "../b",
// because a leading ".." is kept on a relative path. "/../x" gives "/x", because ".." at the root
// is dropped. An empty path gives ".".
std::string cleanGitPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

} // namespace vesk
