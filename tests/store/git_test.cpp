// The git runner and the reference-file reader, against real repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "store/git.h"
#include "store/gitflow.h"
#include "store/gitrefs.h"
#include "store/git_fixture.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Empty fixture; GitTest supplies the temp home, the git identity and the repository helpers.
class GitRunner : public test::GitTest {};

TEST_F(GitRunner, NonRepositoryFolder) {
    test::TempDir plain;
    auto r = git(plain.path(), {"rev-parse", "--is-inside-work-tree"});
    ASSERT_FALSE(r);
    // The error message is the command line, a colon, then git's own error text with no trailing
    // newline.
    EXPECT_EQ(r.error().message(),
              "git rev-parse --is-inside-work-tree: fatal: not a git repository (or any of the parent directories): .git");
    EXPECT_FALSE(isGitRepo(plain.path()));
    // A folder that does not exist is simply not a repository, not an error.
    EXPECT_FALSE(isGitRepo(plain.path() + "/missing"));
}

TEST_F(GitRunner, OutputIsUntrimmedAndRepositoryChecks) {
    auto repo = makeRepo();
    auto out = git(repo, {"rev-parse", "HEAD"});
    ASSERT_TRUE(out) << out.error().message();
    // Success output keeps git's trailing newline; revParse strips it, so the expectation adds it
    // back.
    EXPECT_EQ(*out, revParse(repo, "HEAD") + "\n");
    sh(repo, "mkdir -p sub/deeper");
    EXPECT_TRUE(isGitRepo(repo));
    // Subfolders with no .git of their own still count as inside the repository.
    EXPECT_TRUE(isGitRepo(repo + "/sub/deeper"));
}

TEST_F(GitRunner, EnvironmentNeitherPromptsNorFollowsInheritedRepositoryVariables) {
    auto repo = makeRepo();
    auto other = makeRepo("other");
    commit(other, "b", "second");
    ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
    auto head = git(repo, {"rev-parse", "HEAD"});
    auto env = git(repo, {"-c", "alias.showenv=!env", "showenv"});
    ::unsetenv("GIT_DIR");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(*head, revParse(repo, "HEAD") + "\n");
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_NE(env->find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
    EXPECT_NE(env->find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
}

TEST_F(GitRunner, TimeoutEndsTheRun) {
    auto repo = makeRepo();
    // A 5 s sleep against a 200 ms limit; the message names the command and the limit.
    auto r = git(repo, {"-c", "alias.slow=!sleep 5", "slow"}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git -c alias.slow=!sleep 5 slow: timed out after 200ms");
}

TEST_F(GitRunner, WithoutGitTheFilesStillAnswer) {
    auto repo = makeRepo();
    sh(repo, "mkdir sub");
    auto path = getEnv("PATH");
    ::setenv("PATH", home().c_str(), 1);
    auto r = git(repo, {"status"});
    bool top = isGitRepo(repo), sub = isGitRepo(repo + "/sub");
    auto branch = repoDefaultBranch(repo);
    ::setenv("PATH", path->c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git status: ");
    EXPECT_TRUE(top);
    EXPECT_FALSE(sub);
    EXPECT_EQ(branch, "main");
}

TEST_F(GitRunner, MainRepoRootFromLinkedWorktree) {
    auto repo = makeRepo();
    sh(repo, "git worktree add -q -b feat/x ../linked && mkdir ../linked/inner");
    // From inside a linked worktree, mainRepoRoot gives the main repository's folder, not the
    // worktree's; a trailing slash is dropped, and a non-repository gives an error.
    auto root = mainRepoRoot(home() + "/linked/inner");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, repo);
    EXPECT_EQ(mainRepoRoot(repo + "/").value_or(""), repo);
    EXPECT_FALSE(mainRepoRoot(home()));
}

// The repository root from the files agrees with git wherever the files answer, and they answer
// for the usual folders (so those start no git).
TEST_F(GitRunner, RepoRootFromFilesAgreesWithGit) {
    // filesAnswer says whether repoRootFromFiles decides alone. When it does, its value must match
    // git's root, or the empty string where git sees no repository. Folders inside .git, bare
    // repositories and relative paths get no answer and are left to git.
    auto repo = makeRepo();
    sh(repo, "mkdir -p sub/deeper && git worktree add -q -b feat/x ../linked && mkdir ../linked/inner");
    sh(home(), "mkdir plain && ln -s repo/sub via-link && git init -q --bare bare.git && git init -q repo/sub/nested");
    struct Case {
        std::string folder;
        bool filesAnswer;
    } cases[] = {
        {repo, true},
        {repo + "/sub/deeper", true},
        {repo + "/", true},
        {home() + "/linked/inner", true},
        {home() + "/plain", true},
        {home() + "/missing", true},
        {home() + "/via-link", true},
        {repo + "/sub/nested", true},
        {repo + "/.git/refs", false},
        {home() + "/bare.git", false},
        {"relative/folder", false},
    };
    for (const auto& c : cases) {
        auto files = repoRootFromFiles(c.folder);
        EXPECT_EQ(files.has_value(), c.filesAnswer) << c.folder;
        if (!files) continue;
        // "error" cannot equal a real path, so a failing mainRepoRoot cannot pass the comparison
        // by accident.
        std::string byGit = isGitRepo(c.folder) ? mainRepoRoot(c.folder).value_or("error") : "";
        EXPECT_EQ(*files, byGit) << c.folder;
    }
    // The symlink to repo/sub resolves to the real repository root.
    EXPECT_EQ(repoRootFromFiles(home() + "/via-link").value_or(""), repo);
    EXPECT_EQ(repoRootFromFiles(home() + "/linked/inner").value_or(""), repo);
    // The "x" default tells an empty answer apart from no answer: a plain folder gets the empty
    // string.
    EXPECT_EQ(repoRootFromFiles(home() + "/plain").value_or("x"), "");
    // A work tree moved by its settings is git's to place.
    sh(home(), "git init -q moved && git -C moved config core.worktree " + home() + "/plain");
    EXPECT_FALSE(repoRootFromFiles(home() + "/moved"));
}

// For example, "" becomes ".", "/a//b/./c/.." becomes "/a/b", a leading ".." is kept in a relative
// path, and ".." at the root stays at "/". Only a leading "-" is refused.
TEST(GitPaths, CleanAndOptionRefusal) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", "."},         {"/", "/"},         {"a/b/", "a/b"}, {"/a//b/./c/..", "/a/b"},
                 {"../x/../y", "../y"}, {"/../a", "/a"}, {"a/..", "."}};
    for (auto& c : cases) EXPECT_EQ(cleanGitPath(c.in), c.out) << c.in;
    EXPECT_TRUE(refuseOptionLike("branch", "feature/-x"));
    auto r = refuseOptionLike("branch", "--force");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "branch \"--force\" must not begin with \"-\"");
}

class GitRefs : public test::GitTest {};

TEST_F(GitRefs, LinkedWorktreeWithRelativeGitdir) {
    auto repo = makeRepo();
    // The worktree's .git file is rewritten with a relative gitdir, which gitDirOf resolves
    // against the worktree folder: from home/wt, "../repo/.git/worktrees/wt" leads to
    // home/repo/.git/worktrees/wt.
    sh(repo, "git worktree add -q -b feat ../wt && echo 'gitdir: ../repo/.git/worktrees/wt' > ../wt/.git");
    auto wt = home() + "/wt";
    auto gitDir = gitDirOf(wt);
    ASSERT_TRUE(gitDir);
    EXPECT_EQ(*gitDir, repo + "/.git/worktrees/wt");
    EXPECT_EQ(commonDirOf(*gitDir), repo + "/.git");
    auto head = headOf(*gitDir);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->branch, "feat");
    EXPECT_FALSE(head->detached);
    EXPECT_EQ(head->object, revParse(repo, "main"));
    EXPECT_TRUE(isGitRepo(wt));
    // The git road agrees with the files.
    EXPECT_EQ(sh(wt, "git rev-parse --abbrev-ref HEAD"), "feat\n");

    // A .git file that is not a gitdir pointer gives no git folder.
    test::writeFile(wt + "/.git", "not a pointer\n");
    EXPECT_FALSE(gitDirOf(wt));
}

TEST_F(GitRefs, PackedRefsAreReadAndReReadWhenChanged) {
    auto repo = makeRepo();
    // pack-refs --all moves loose refs into packed-refs; the check that the loose file is gone
    // makes sure the read comes from packed-refs.
    sh(repo, "git branch one && git pack-refs --all");
    auto common = repo + "/.git";
    ASSERT_FALSE(fileExists(common + "/refs/heads/one"));
    EXPECT_EQ(readRef(common, "refs/heads/one").value_or(""), revParse(repo, "one"));
    EXPECT_EQ(packedRef(common, "refs/heads/main").value_or(""), revParse(repo, "main"));
    EXPECT_FALSE(packedRef(common, "refs/heads/two"));

    // Packing again after a new commit changes packed-refs; reading the new values of two and main
    // shows that stale contents are not kept.
    commit(repo, "b", "second");
    sh(repo, "git branch two && git pack-refs --all");
    EXPECT_EQ(readRef(common, "refs/heads/two").value_or(""), revParse(repo, "two"));
    EXPECT_EQ(readRef(common, "refs/heads/main").value_or(""), revParse(repo, "main"));
    // A base that only packed-refs knows resolves from the files the same as through git.
    EXPECT_EQ(baseFromFiles(repo, "two").value_or(""), resolveBaseFromGit(repo, "two"));
}

TEST_F(GitRefs, SymbolicChainsAndBadNames) {
    auto repo = makeRepo();
    auto common = repo + "/.git";
    auto main = revParse(repo, "main");
    // refs/s0 -> refs/s1 -> ... -> refs/heads/main
    auto chain = [&](int n) {
        sh(repo, "rm -rf .git/refs/s && mkdir -p .git/refs/s");
        for (int i = 0; i < n; ++i) {
            std::string target = i + 1 < n ? "refs/s/" + std::to_string(i + 1) : "refs/heads/main";
            test::writeFile(common + "/refs/s/" + std::to_string(i), "ref: " + target + "\n");
        }
    };
    chain(3);
    EXPECT_EQ(readRef(common, "refs/s/0").value_or(""), main);
    chain(9);
    // A chain of 3 resolves but one of 9 fails, so the depth is bounded somewhere between them.
    EXPECT_FALSE(readRef(common, "refs/s/0"));
    // A name that climbs out of refs, an empty name, and a ref whose content is not an object id
    // all fail.
    EXPECT_FALSE(readRef(common, "refs/../HEAD"));
    EXPECT_FALSE(readRef(common, ""));
    test::writeFile(common + "/refs/heads/bad", "abc\n");
    EXPECT_FALSE(readRef(common, "refs/heads/bad"));
}

// Repositories in the states where the file road must either agree with git or leave it to git.
TEST_F(GitRefs, DefaultBranchAndBaseAgreeWithGit) {
    struct Case {
        const char* name;
        const char* setup; // run in a fresh repository with one commit on main
        // nullopt means the files defer to git, for example when a tag or remote shares the
        // branch's name or when .git/reftable exists; answer is what the git road and
        // repoDefaultBranch both give.
        std::optional<std::string> fromFiles;
        std::string answer;
    };
    const Case cases[] = {
        {"main", "", "main", "main"},
        {"master only", "git branch -m master", "master", "master"},
        {"current branch", "git branch -m trunk", "trunk", "trunk"},
        {"detached", "git branch -m trunk && git checkout -q --detach", "HEAD", "HEAD"},
        {"tag like the branch", "git branch -m dev && git tag dev", std::nullopt, "heads/dev"},
        {"remote like the branch", "git branch -m dev && git update-ref refs/remotes/dev/HEAD HEAD", std::nullopt,
         "heads/dev"},
        {"origin HEAD", "git update-ref refs/remotes/origin/trunk HEAD && "
                        "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk",
         "trunk", "trunk"},
        {"origin HEAD ambiguous", "git update-ref refs/remotes/origin/trunk HEAD && "
                                  "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk && "
                                  "git tag origin/trunk",
         std::nullopt, "remotes/origin/trunk"},
        {"reftable", "mkdir .git/reftable", std::nullopt, "main"},
    };
    int n = 0;
    for (auto& c : cases) {
        auto repo = makeRepo("case" + std::to_string(n++));
        // An empty setup string is skipped by testing its first character.
        if (*c.setup) sh(repo, c.setup);
        EXPECT_EQ(defaultBranchFromFiles(repo), c.fromFiles) << c.name;
        EXPECT_EQ(defaultBranchFromGit(repo), c.answer) << c.name;
        EXPECT_EQ(repoDefaultBranch(repo), c.answer) << c.name;
        auto base = repoDefaultBranch(repo);
        auto files = baseFromFiles(repo, base);
        // The base is compared only where the files answered. resolveBase always lands on HEAD,
        // since each repository has a single commit.
        if (files) {
            EXPECT_EQ(*files, resolveBaseFromGit(repo, base)) << c.name;
        }
        EXPECT_EQ(resolveBase(repo, base), revParse(repo, "HEAD")) << c.name;
    }
}

TEST_F(GitRefs, EmptyRepositoryAndCloneOfBareOrigin) {
    sh(home(), "git init -q -b main empty");
    // An empty repository gets the empty string as a real answer from the files, not nullopt.
    EXPECT_EQ(defaultBranchFromFiles(home() + "/empty"), std::optional<std::string>(""));
    EXPECT_EQ(defaultBranchFromGit(home() + "/empty"), "");

    auto src = makeRepo("src");
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git clone");
    auto clone = home() + "/clone";
    sh(clone, "git checkout -q -b topic");
    // The clone is on topic, yet both roads report main, the branch taken from origin.
    EXPECT_EQ(defaultBranchFromFiles(clone), std::optional<std::string>("main"));
    EXPECT_EQ(defaultBranchFromGit(clone), "main");
    // main exists locally; origin/main is found only after main (the name itself first).
    EXPECT_EQ(baseFromFiles(clone, "main").value_or(""), revParse(clone, "main"));
    sh(clone, "git branch -D -q main");
    // With local main deleted, the files fall back to origin/main.
    EXPECT_EQ(baseFromFiles(clone, "main").value_or(""), revParse(clone, "origin/main"));
    EXPECT_EQ(resolveBaseFromGit(clone, "main"), revParse(clone, "origin/main"));
    EXPECT_FALSE(baseFromFiles(clone, "nothing"));
    // A name that resolves nowhere gives no file answer, and resolveBase returns the empty string.
    EXPECT_EQ(resolveBase(clone, "nothing"), "");
    // Tags are left to git.
    sh(clone, "git tag v1");
    EXPECT_FALSE(baseFromFiles(clone, "v1"));
    EXPECT_EQ(resolveBase(clone, "v1"), revParse(clone, "v1"));
}

// The loop fills to the bound whatever entries the cache already holds. One entry past 4096
// empties the cache whole and keeps only the new entry, so fill-0 is gone.
TEST(GitLastCommitCache, DroppedWholeAtTheBound) {
    Commit c{"h", "s", "subject", 1};
    for (int i = 0; lastCommitCacheSize() < 4096; ++i) keepLastCommit("fill-" + std::to_string(i), c);
    ASSERT_EQ(lastCommitCacheSize(), 4096u);
    keepLastCommit("the-4097th", c);
    EXPECT_EQ(lastCommitCacheSize(), 1u);
    EXPECT_EQ(cachedLastCommit("the-4097th"), std::optional<Commit>(c));
    EXPECT_FALSE(cachedLastCommit("fill-0"));
}

} // namespace
