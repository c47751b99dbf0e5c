// Answers from a repository's own reference files (.git, HEAD, commondir, loose refs,
// packed-refs), so the workspace refresh needs no git process for the repository check, the
// default branch and the base commit. Every function answers only when the files make the answer
// certain; otherwise the caller asks git, and both roads give the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace vesk {

// One commit as the workspace shows it.
struct Commit {
    std::string hash;      // full object name
    std::string shortHash; // abbreviated object name
    std::string subject;   // first line of the message
    int64_t timestamp = 0; // committer time, Unix seconds
    bool operator==(const Commit&) const = default;
};
inline auto recordFields(const Commit*) {
    using R = Commit;
    return rec::fields(rec::req("hash", &R::hash), rec::req("shortHash", &R::shortHash),
                       rec::req("subject", &R::subject), rec::req("timestamp", &R::timestamp));
}

// Exactly 40 or 64 lower-case hex characters.
bool isObjectName(std::string_view s);

// The git folder of a work tree folder: its .git folder, or the folder named by a .git file's
// "gitdir: " line. Counts only when it holds HEAD.
std::optional<std::string> gitDirOf(const std::string& worktreeFolder);
// The folder holding the shared refs: the git folder's commondir, else the git folder itself.
std::string commonDirOf(const std::string& gitDir);
// The main repository root git gives for a folder inside a work tree (the parent of its common git
// folder, symbolic links resolved): nullopt when only git can tell, an empty string when the
// folder is certainly in no work tree (missing, or no repository up to the root).
std::optional<std::string> repoRootFromFiles(const std::string& folder);
// False for a repository in the reftable format, which is never read from files.
bool refFilesUsable(const std::string& commonDir);
// Resolves a ref below folder, following symbolic refs (at most 8 steps) and packed-refs.
std::optional<std::string> readRef(const std::string& folder, const std::string& name);
// The object name of a ref in the folder's packed-refs file (parsed once per change of the file).
std::optional<std::string> packedRef(const std::string& folder, const std::string& name);

struct HeadInfo {
    std::string object; // empty on a branch without commits
    std::string branch; // empty when detached
    bool detached = false;
};
// What HEAD of a git folder names; nullopt when the file does not say it plainly.
std::optional<HeadInfo> headOf(const std::string& gitDir);

// The branch git would report as the repository's default; nullopt when only git can tell.
std::optional<std::string> defaultBranchFromFiles(const std::string& repo);

enum class RevisionAnswer { found, notFound, deferToGit };
struct RevisionLookup {
    RevisionAnswer answer = RevisionAnswer::notFound;
    std::string object;
};
// Resolves a revision by git's rules for short names, or says to ask git.
RevisionLookup revisionFromFiles(const std::string& gitDir, const std::string& commonDir,
                                 const std::string& revision);
// The commit of the base branch (the name itself, then "origin/" plus it); nullopt: ask git.
std::optional<std::string> baseFromFiles(const std::string& repo, const std::string& base);

// The last-commit cache: commit descriptions by object name, at most 4096 entries.
std::optional<Commit> cachedLastCommit(const std::string& object);
void keepLastCommit(const std::string& object, const Commit& commit);
// Number of entries now held (for tests).
size_t lastCommitCacheSize();

} // namespace vesk
