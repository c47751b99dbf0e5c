// Creating, removing and pruning worktrees, fetching, and the git summary of a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "store/git.h"
#include "store/gitflow.h"
#include "store/gitops.h"
#include "store/git_fixture.h"

using namespace vesk;

namespace {

// Fixture for worktree changes; repositories made here sit in home(), as in the flow tests.
class GitOps : public test::GitTest {
protected:
    // A listing error is turned into an empty list, so count checks fail instead of throwing.
    std::vector<std::string> worktreePaths(const std::string& repo) {
        std::vector<std::string> out;
        for (auto& w : listWorktrees(repo).value_or(std::vector<Worktree>{})) out.push_back(w.path);
        return out;
    }
    // lstat reports a symbolic link itself rather than its target. A failed call leaves st zeroed,
    // so the mode reads as 0.
    mode_t modeOf(const std::string& path) {
        struct stat st{};
        ::lstat(path.c_str(), &st);
        return st.st_mode;
    }
};

TEST_F(GitOps, CreateNewAndExistingBranches) {
    auto repo = makeRepo();
    // existing stays on the first commit, while "second" moves main one commit past it.
    sh(repo, "git branch existing");
    commit(repo, "b", "second");

    auto path = defaultWorktreePath(repo, "feature/login");
    // The arguments are repository, folder, branch, whether to create the branch, start ref and
    // whether to copy .env. An empty start ref means the repository's current HEAD.
    auto r = createWorktree(repo, path, "feature/login", true, "", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(path, home() + "/repo-worktrees/feature-login");
    EXPECT_EQ(revParse(path, "HEAD"), revParse(repo, "HEAD"));
    EXPECT_EQ(revParse(path, "--abbrev-ref HEAD"), "feature/login");

    // With a start ref of main~1, the new branch starts one commit behind main.
    r = createWorktree(repo, home() + "/from-base", "from-base", true, "main~1", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(revParse(home() + "/from-base", "HEAD"), revParse(repo, "main~1"));

    // A relative folder is taken from the repository.
    r = createWorktree(repo, "../existing", "existing", false, "", false);
    // Four worktrees now exist: the main one plus the three just added.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(revParse(home() + "/existing", "--abbrev-ref HEAD"), "existing");
    EXPECT_EQ(worktreePaths(repo).size(), 4u);

    // Creating a branch that already exists fails. The error joins the git command line, with "--"
    // before the folder, and git's own output.
    r = createWorktree(repo, home() + "/again", "existing", true, "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git worktree add -b existing -- " + home() +
                                       "/again: Preparing worktree (new branch 'existing')\n"
                                       "fatal: a branch named 'existing' already exists");
}

TEST_F(GitOps, NewBranchFromOriginStartsThere) {
    makeRepo("src");
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git clone");
    auto clone = home() + "/clone";
    // The local commit makes the clone's HEAD differ from origin/main, so the checks can tell
    // which start point was used.
    commit(clone, "local", "local only");
    auto r = createWorktree(clone, home() + "/wt", "topic", true, "origin/main", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(revParse(home() + "/wt", "HEAD"), revParse(clone, "origin/main"));
    EXPECT_NE(revParse(home() + "/wt", "HEAD"), revParse(clone, "HEAD"));
}

TEST_F(GitOps, RefusedArgumentsRunNoGit) {
    auto repo = makeRepo();
    struct Case {
        std::string folder, branch, base;
        const char* message;
    } cases[] = {
        {home() + "/a", "", "", "repo, path and branch are required"},
        {"", "b", "", "repo, path and branch are required"},
        {home() + "/a", "-f", "", "branch \"-f\" must not begin with \"-\""},
        {"--force", "b", "", "path \"--force\" must not begin with \"-\""},
        {home() + "/a", "b", "--orphan", "base \"--orphan\" must not begin with \"-\""},
    };
    for (auto& c : cases) {
        auto r = createWorktree(repo, c.folder, c.branch, true, c.base, false);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(createWorktree("", home() + "/a", "b", true, "", false).error().message(),
              "repo, path and branch are required");
    EXPECT_EQ(removeWorktree(repo, "-x", true).error().message(), "path \"-x\" must not begin with \"-\"");
    // Nothing was created by the refused calls: still one worktree and only the main branch.
    EXPECT_EQ(worktreePaths(repo).size(), 1u);
    EXPECT_EQ(sh(repo, "git branch --format='%(refname:short)'"), "main\n");
}

TEST_F(GitOps, CopiesEnvPrivatelyWithoutFollowingLinks) {
    auto repo = makeRepo();
    // Without a .env in the main worktree nothing is created.
    ASSERT_TRUE(createWorktree(repo, home() + "/none", "none", true, "", true));
    EXPECT_FALSE(fileExists(home() + "/none/.env"));

    // A branch that carries a .env link to a file outside must not get that file overwritten.
    test::writeFile(home() + "/outside", "keep me\n");
    // The linked branch commits .env as a link to ../outside. From a worktree in home() that link
    // also resolves to home()/outside, so writing through it would overwrite that file.
    sh(repo, "git checkout -q -b linked && ln -s ../outside .env && git add .env && git commit -q -m link && "
             "git checkout -q main");
    // The explicit length of 18 keeps the embedded NUL and the bytes after it, which a plain C
    // string would cut off, so the copy has to be byte-exact.
    std::string secret = std::string("TOKEN=abc\nBIN=\0\x01\n", 18);
    test::writeFile(repo + "/.env", secret);
    ::chmod((repo + "/.env").c_str(), 0644);
    auto r = createWorktree(repo, home() + "/wt", "linked", false, "", true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::readFile(home() + "/wt/.env"), secret);
    // The copy replaced the checked-out link with a regular file rather than writing through it,
    // and the outside file kept its text.
    EXPECT_TRUE(S_ISREG(modeOf(home() + "/wt/.env")));
    EXPECT_EQ(modeOf(home() + "/wt/.env") & 0777, 0600u);
    EXPECT_EQ(test::readFile(home() + "/outside"), "keep me\n");

    // A linked .env in the main worktree is not read through; the worktree stays.
    sh(repo, "rm .env && ln -s ../outside .env");
    r = createWorktree(repo, home() + "/wt2", "wt2", true, "", true);
    // The result is an error even though git succeeded: the message says the worktree exists, and
    // the folder is kept without a .env.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "worktree created, but copying .env failed: " + repo + "/.env is a symbolic link; copy it by hand");
    EXPECT_TRUE(isDir(home() + "/wt2"));
    EXPECT_FALSE(fileExists(home() + "/wt2/.env"));
}

TEST_F(GitOps, RemoveAndPrune) {
    auto repo = makeRepo();
    ASSERT_TRUE(createWorktree(repo, home() + "/dirty", "dirty", true, "", false));
    ASSERT_TRUE(createWorktree(repo, home() + "/gone", "gone", true, "", false));
    test::writeFile(home() + "/dirty/README", "changed\n");

    // Without force, a worktree with local changes is refused and its folder stays.
    auto r = removeWorktree(repo, home() + "/dirty", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git worktree remove -- " + home() +
                                       "/dirty: fatal: '" + home() +
                                       "/dirty' contains modified or untracked files, use --force to delete it");
    EXPECT_TRUE(isDir(home() + "/dirty"));
    r = removeWorktree(repo, home() + "/dirty", true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fileExists(home() + "/dirty"));
    // Forced removal deletes the folder but keeps the branch.
    EXPECT_EQ(revParse(repo, "--abbrev-ref dirty"), "dirty"); // the branch stays

    sh(home(), "rm -rf gone");
    auto list = listWorktrees(repo).value_or(std::vector<Worktree>{});
    ASSERT_EQ(list.size(), 2u);
    // The main worktree is listed first, so index 1 is the one whose folder was deleted by hand.
    EXPECT_TRUE(list[1].prunable);
    ASSERT_TRUE(pruneWorktrees(repo));
    // Pruning drops the stale entry, leaving only the main worktree.
    EXPECT_EQ(worktreePaths(repo), std::vector<std::string>{repo});
}

TEST_F(GitOps, FetchPrunesAndFails) {
    makeRepo("src");
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git a && git clone -q origin.git b");
    auto a = home() + "/a", b = home() + "/b";
    // A temporary branch pushed from b gives a a remote branch that later vanishes upstream.
    sh(b, "git push -q origin HEAD:refs/heads/temp");
    ASSERT_TRUE(fetchRepo(a));
    EXPECT_EQ(revParse(a, "origin/temp"), revParse(b, "HEAD"));
    commit(b, "x", "new");
    sh(b, "git push -q origin main && git push -q origin --delete temp");
    auto r = fetchRepo(a);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(revParse(a, "origin/main"), revParse(b, "HEAD"));
    // After temp is deleted upstream, the fetch removes origin/temp locally as well.
    EXPECT_EQ(sh(a, "git branch -r --list origin/temp"), "");

    r = fetchRepo(home() + "/src"); // no remote: nothing was fetched, and it says so
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("this repository has no remote to fetch from", 0), 0u) << r.error().message();

    // Pointing origin at a missing path makes git fetch itself fail; the message starts with the
    // command and git's error.
    sh(a, "git remote set-url origin " + home() + "/missing.git");
    r = fetchRepo(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("git fetch --prune: fatal: '" + home() + "/missing.git' does not appear", 0),
              0u);
}

TEST_F(GitOps, GitInfo) {
    test::TempDir plain;
    // A folder outside any repository gives a zero summary, as does an empty path.
    auto zero = gitInfo(plain.path());
    EXPECT_FALSE(zero.isRepo);
    EXPECT_EQ(zero.branch, "");
    EXPECT_FALSE(gitInfo("").isRepo);

    makeRepo("src");
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git a");
    auto a = home() + "/a";
    commit(a, "README", "local");
    // README is committed once more and then gets two more lines, a new untracked file appears,
    // and an empty sub folder is made to query from.
    sh(a, "printf 'one\\ntwo\\n' >> README && echo new > untracked && mkdir sub");
    auto info = gitInfo(a + "/sub");
    EXPECT_TRUE(info.isRepo);
    EXPECT_EQ(info.branch, "main");
    // Unlike the worktree status, dirty here counts the untracked file too: README plus untracked
    // make 2. Querying from sub shows the summary is for the enclosing repository.
    EXPECT_EQ(info.dirty, 2);
    EXPECT_EQ(info.added, 2);
    EXPECT_EQ(info.deleted, 0);
    // The unpushed "local" commit puts a one ahead of origin.
    EXPECT_EQ(info.ahead, 1);
    EXPECT_EQ(info.behind, 0);

    // Stashing with -u clears both changes; on a detached HEAD the branch is reported as "HEAD"
    // with no upstream counts.
    sh(a, "git stash -q -u && git checkout -q --detach");
    info = gitInfo(a);
    EXPECT_EQ(info.branch, "HEAD");
    EXPECT_EQ(info.dirty, 0);
    EXPECT_EQ(dumpJson(Json(info)),
              R"({"isRepo":true,"branch":"HEAD","dirty":0,"added":0,"deleted":0,"ahead":0,"behind":0})");
}

TEST(GitSuggest, BranchNames) {
    // Accepts exactly four lowercase hexadecimal digits, the suffix added after the prefix.
    auto hex4 = [](const std::string& s) {
        if (s.size() != 4) return false;
        for (char c : s)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    };
    struct Case {
        const char* prefix;
        const char* want;
    } cases[] = {{"", "wip/"}, {"team/", "team/"}, {"team", "team"}};
    for (auto& c : cases) {
        auto name = suggestBranchName(c.prefix);
        ASSERT_EQ(name.rfind(c.want, 0), 0u) << name;
        EXPECT_TRUE(hex4(name.substr(std::string(c.want).size()))) << name;
    }
}

TEST(GitRequestJson, CreateWorktreeRequest) {
    auto j = parseJson(R"({"repoPath":"/r","path":"/p","branch":"b","newBranch":true,"copyEnv":true})");
    ASSERT_TRUE(j);
    auto req = j->get<CreateWorktreeRequest>();
    EXPECT_EQ(req.repoPath, "/r");
    EXPECT_EQ(req.baseRef, "");
    // baseRef is absent from the JSON and reads as empty, meaning start from HEAD.
    EXPECT_TRUE(req.newBranch && req.copyEnv);
}

} // namespace
