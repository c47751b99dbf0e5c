// Worktrees, status, flow against the base and branch lists, against real repositories.
#include <gtest/gtest.h>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "store/gitflow.h"
#include "store/git_fixture.h"

using namespace vesk;

namespace {

// Fixture for the worktree tests. makeRepo, sh, commit and revParse come from GitTest, and
// repositories sit directly in home(), so a relative "../name" passed to git from a repository
// lands at home() + "/name".
class GitFlow : public test::GitTest {
protected:
    // Matches the exact path string. A miss records a non-fatal failure and returns nullptr, so a
    // caller that must stop has to ASSERT on the result. The pointer points into the given list
    // and is only valid while that list is neither destroyed nor reassigned.
    const Worktree* find(const std::vector<Worktree>& list, const std::string& path) {
        for (auto& w : list)
            if (w.path == path) return &w;
        ADD_FAILURE() << "no worktree " << path;
        return nullptr;
    }
    // Lists the worktrees and then lets annotateWorktrees fill in flow and status fields on that
    // same list. The Annotation (base name and base commits) is copied out only when a pointer is
    // given. A listing failure fails the expectation and yields an empty vector, so later size
    // checks also fail.
    std::vector<Worktree> annotated(const std::string& repo, Annotation* ann = nullptr) {
        auto list = listWorktrees(repo);
        EXPECT_TRUE(list) << list.error().message();
        if (!list) return {};
        auto a = annotateWorktrees(repo, *list);
        if (ann) *ann = a;
        return *list;
    }
};

TEST_F(GitFlow, ListsWorktreesWithTheirStates) {
    auto repo = makeRepo();
    // Besides the main worktree this adds a branch worktree, a detached one, a locked one with a
    // reason, and one whose folder is deleted right away, so git still lists it as prunable.
    sh(repo, "git worktree add -q -b feat ../feat && git worktree add -q --detach ../det && "
             "git worktree add -q -b locked ../locked && git worktree lock --reason why ../locked && "
             "git worktree add -q -b gone ../gone && rm -rf ../gone");
    // Appending a line to the tracked README makes one modified file with one added line; the two
    // new files are counted apart as untracked.
    sh(repo, "echo change >> README && echo new > untracked1 && echo new > untracked2");
    Annotation ann;
    auto list = annotated(repo, &ann);
    // Five entries: the main worktree, the three living ones and the one whose folder is gone.
    ASSERT_EQ(list.size(), 5u);
    auto& main = list[0];
    EXPECT_EQ(main.path, repo);
    EXPECT_TRUE(main.isMain);
    EXPECT_EQ(main.branch, "main");
    EXPECT_EQ(main.head, revParse(repo, "HEAD"));
    // Here dirty counts modified tracked files only: the README counts and the two untracked files
    // do not.
    EXPECT_EQ(main.dirty, 1);
    EXPECT_EQ(main.untracked, 2);
    EXPECT_EQ(main.added, 1);
    ASSERT_TRUE(main.lastCommit);
    EXPECT_EQ(main.lastCommit->subject, "first");
    EXPECT_EQ(main.lastCommit->hash, main.head);
    EXPECT_EQ(main.base, "main");
    EXPECT_FALSE(main.forkPoint); // the main worktree on the base has no flow

    auto det = find(list, home() + "/det");
    ASSERT_TRUE(det);
    EXPECT_TRUE(det->detached);
    EXPECT_EQ(det->branch, "");
    EXPECT_FALSE(det->isMain);
    EXPECT_TRUE(find(list, home() + "/locked")->locked);

    // A worktree without a folder still gets the base name, but no last commit, no fork point and
    // zero file counts.
    auto gone = find(list, home() + "/gone");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->prunable);
    EXPECT_EQ(gone->base, "main");
    EXPECT_FALSE(gone->lastCommit);
    EXPECT_FALSE(gone->forkPoint);
    EXPECT_EQ(gone->dirty + gone->untracked, 0);

    auto feat = find(list, home() + "/feat");
    // feat was created from main and has no commits yet, so its fork point is main's current HEAD.
    ASSERT_TRUE(feat && feat->forkPoint);
    EXPECT_EQ(feat->forkPoint->hash, main.head);
    EXPECT_FALSE(feat->merged); // created and never committed on

    EXPECT_EQ(ann.base, "main");
    // makeRepo leaves a single commit, so the base history holds exactly one entry.
    ASSERT_EQ(ann.baseCommits.size(), 1u);
    // Asked from a linked worktree, the lookup gives the main repository folder; value_or turns a
    // failure into a mismatch rather than a crash.
    EXPECT_EQ(mainWorktreePath(home() + "/feat").value_or(""), repo);
}

TEST_F(GitFlow, LandedBranches) {
    auto repo = makeRepo();
    sh(repo, "git worktree add -q -b picked ../picked && git worktree add -q -b ff ../ff && "
             "git worktree add -q -b fresh ../fresh && git worktree add -q -b open ../open");
    // picked gets two commits that main later cherry-picks. ff gets one that main fast-forwards
    // to. fresh gets none, and open gets one that never lands.
    commit(home() + "/picked", "p", "picked one");
    commit(home() + "/picked", "p", "picked two");
    commit(home() + "/ff", "f", "fast forward");
    commit(home() + "/open", "o", "still open");
    // main gains three commits past the shared fork point: ff's commit and the two cherry-picks.
    // That is why picked and fresh both report behindBase 3.
    sh(repo, "git merge -q --ff-only ff && git cherry-pick picked~1 picked >/dev/null");

    auto list = annotated(repo);
    auto picked = find(list, home() + "/picked");
    ASSERT_TRUE(picked);
    // The cherry-picks carry new hashes, so picked still counts 2 ahead. It is still reported
    // merged because both changes landed on main.
    EXPECT_EQ(picked->aheadOfBase, 2);
    EXPECT_EQ(picked->behindBase, 3);
    EXPECT_TRUE(picked->merged);
    ASSERT_EQ(picked->commits.size(), 2u);
    // Branch commits come newest first.
    EXPECT_EQ(picked->commits[0].subject, "picked two");

    auto ff = find(list, home() + "/ff");
    // ff's commit is now part of main, so it is 0 ahead with an empty list. It is still merged,
    // unlike fresh below, which is also 0 ahead but never had a commit of its own.
    EXPECT_EQ(ff->aheadOfBase, 0);
    EXPECT_TRUE(ff->merged);
    EXPECT_TRUE(ff->commits.empty());

    auto fresh = find(list, home() + "/fresh");
    EXPECT_EQ(fresh->aheadOfBase, 0);
    EXPECT_EQ(fresh->behindBase, 3);
    EXPECT_FALSE(fresh->merged);

    auto open = find(list, home() + "/open");
    EXPECT_EQ(open->aheadOfBase, 1);
    EXPECT_FALSE(open->merged);
}

TEST_F(GitFlow, CommitListsAreBoundedAndFlowFollowsHead) {
    auto repo = makeRepo();
    // Thirteen commits on top of the first one give main fourteen commits in all.
    sh(repo, "for i in $(seq 0 12); do echo $i >> m && git add m && git commit -q -m \"main $i\"; done");
    sh(repo, "git worktree add -q -b five ../five");
    auto five = home() + "/five";
    sh(five, "for i in 1 2 3 4 5; do echo $i >> f && git add f && git commit -q -m \"five $i\"; done");
    Annotation ann;
    auto list = annotated(repo, &ann);
    // Fourteen commits exist, but the base history is capped at twelve, newest first.
    EXPECT_EQ(ann.baseCommits.size(), 12u);
    EXPECT_EQ(ann.baseCommits.front().subject, "main 12");
    auto wt = find(list, five);
    EXPECT_EQ(wt->aheadOfBase, 5);
    // aheadOfBase counts all five branch commits, while the commit list keeps only the newest
    // three: "five 5" down to "five 3".
    ASSERT_EQ(wt->commits.size(), 3u);
    EXPECT_EQ(wt->commits[0].subject, "five 5");
    EXPECT_EQ(wt->commits[2].subject, "five 3");

    // A new commit on the branch is seen: the cached flow is keyed by HEAD.
    commit(five, "f", "five 6");
    // The same repository is annotated again; the moved HEAD must not return the earlier
    // five-commit result.
    list = annotated(repo);
    EXPECT_EQ(find(list, five)->aheadOfBase, 6);
    EXPECT_EQ(find(list, five)->commits[0].subject, "five 6");
    // So is a move of the base.
    commit(repo, "m", "main 13");
    // After "main 13" the branch is one behind, and the base history starts at the new commit.
    list = annotated(repo, &ann);
    EXPECT_EQ(find(list, five)->behindBase, 1);
    EXPECT_EQ(ann.baseCommits.front().subject, "main 13");
}

TEST_F(GitFlow, MainWorktreeOffTheBaseGetsFlow) {
    auto repo = makeRepo();
    // The main worktree itself moves to a side branch that has one commit of its own.
    sh(repo, "git checkout -q -b side");
    commit(repo, "s", "side work");
    // A hand-made origin/HEAD pointing at origin/main gives the repository a default branch,
    // reported as "main", to measure the side branch against.
    sh(repo, "git update-ref refs/remotes/origin/main main && "
             "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
    auto list = annotated(repo);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].base, "main");
    // One commit ("side work") separates the side branch from main.
    EXPECT_EQ(list[0].aheadOfBase, 1);
    ASSERT_TRUE(list[0].forkPoint);
    EXPECT_FALSE(list[0].merged); // never for the main worktree
}

TEST_F(GitFlow, UpstreamCountsAndBinaryChanges) {
    makeRepo("src");
    // a and b are both clones of one bare origin, so a commit pushed from b shows up in a as
    // behind after a fetch.
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git a && git clone -q origin.git b");
    auto a = home() + "/a", b = home() + "/b";
    commit(b, "x", "pushed");
    sh(b, "git push -q origin main");
    sh(a, "git fetch -q");
    commit(a, "y", "local one");
    commit(a, "y", "local two");
    // The NUL bytes make git treat blob as binary; the second printf leaves it modified in the
    // working copy.
    sh(a, "printf 'bin\\000ary' > blob && git add blob && git commit -q -m blob && printf 'b\\000in2' > blob");
    auto list = annotated(a);
    ASSERT_EQ(list.size(), 1u);
    // a is three ahead (two local commits plus the blob commit) and one behind (b's pushed
    // commit).
    EXPECT_EQ(list[0].ahead, 3);
    EXPECT_EQ(list[0].behind, 1);
    EXPECT_EQ(list[0].dirty, 1);
    // The only change is binary, which has no line counts, so added, deleted and the numstat
    // totals all stay at zero.
    EXPECT_EQ(list[0].added, 0);
    EXPECT_EQ(list[0].deleted, 0);
    EXPECT_EQ(numstatTotals(a), std::make_pair(0, 0));
}

TEST_F(GitFlow, BranchLists) {
    makeRepo("src");
    sh(home(), "git clone -q --bare src origin.git && git clone -q origin.git clone");
    auto clone = home() + "/clone";
    // A second remote, up, points at the same bare repository and is fetched, so two
    // remote-tracking branches exist.
    sh(clone, "git checkout -q -b topic && git branch other && git remote add up ../origin.git && git fetch -q up");
    auto branches = listBranches(clone);
    ASSERT_TRUE(branches) << branches.error().message();
    // Expected order is local branches, then remote ones. topic, the checked-out branch, is the
    // only one with the last flag set, and origin/main is the only one with the middle flag set.
    std::vector<Branch> want = {
        {"main", false, false}, {"other", false, false}, {"topic", false, true},
        {"origin/main", true, false}, {"up/main", false, false},
    };
    EXPECT_EQ(*branches, want);
    test::TempDir plain;
    // A folder that is not a repository yields an error, not an empty list.
    EXPECT_FALSE(listBranches(plain.path()));
}

TEST_F(GitFlow, Errors) {
    test::TempDir plain;
    auto list = listWorktrees(plain.path());
    ASSERT_FALSE(list);
    // rfind(prefix, 0) == 0 tests for a prefix only: the message is the git command line, a colon
    // and git's own error text, whose tail is not compared.
    EXPECT_EQ(list.error().message().rfind("git worktree list --porcelain: fatal: not a git repository", 0), 0u);
    EXPECT_FALSE(mainWorktreePath(plain.path()));
    // Without a repository there is no default branch, and annotation falls back to an empty base
    // instead of failing.
    EXPECT_EQ(repoDefaultBranch(plain.path()), "");
    std::vector<Worktree> none;
    EXPECT_EQ(annotateWorktrees(plain.path(), none).base, "");
}

// The workspace refresh reads repositories on several threads at once; the caches are shared.
TEST_F(GitFlow, ConcurrentReadsAgree) {
    auto repo = makeRepo();
    // pack-refs --all moves the branch refs into the packed refs file, so the threads read refs
    // from there rather than from loose files.
    sh(repo, "git worktree add -q -b a ../a && git worktree add -q -b b ../b && git pack-refs --all");
    commit(home() + "/a", "a", "on a");
    // The expected JSON is built on this thread before any worker starts.
    auto want = dumpJson(Json(annotated(repo)));
    std::vector<std::string> got(8);
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                auto list = listWorktrees(repo);
                if (!list) return;
                annotateWorktrees(repo, *list);
                got[i] = dumpJson(Json(*list));
            });
    }
    for (auto& g : got) EXPECT_EQ(g, want);
}

TEST(GitFlowPaths, DefaultWorktreePath) {
    // The worktree folder sits beside the repository in "<repo>-worktrees". A trailing slash on
    // the repository is dropped, and each slash in the branch becomes '-', so "../../x" turns into
    // the single name "..-..-x" inside that folder.
    EXPECT_EQ(defaultWorktreePath("/src/app", "a/b/c"), "/src/app-worktrees/a-b-c");
    EXPECT_EQ(defaultWorktreePath("/src/app/", "feature/login"), "/src/app-worktrees/feature-login");
    EXPECT_EQ(defaultWorktreePath("/src/app", "../../x"), "/src/app-worktrees/..-..-x");
}

TEST(GitFlowParsers, Table) {
    // Fields are split on the 0x1f unit separator: hash, short hash, subject, timestamp. The CRLF
    // ending is trimmed, and the blank line and the line without separators are skipped. A
    // non-numeric timestamp ("x") parses as 0.
    auto commits = parseCommitLines("a\x1f" "b\x1f" "s\x1f" "12\r\n\nbad line\nc\x1f" "d\x1f" "t\x1f" "x\n");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0], (Commit{"a", "b", "s", 12}));
    EXPECT_EQ(commits[1].timestamp, 0);
    // Exactly two whitespace-separated counts are read. Three fields give (0, 0), and an
    // unparsable field gives 0 while its neighbour is kept.
    EXPECT_EQ(parseLeftRight("3\t4\n"), std::make_pair(3, 4));
    EXPECT_EQ(parseLeftRight("3 4 5"), std::make_pair(0, 0));
    EXPECT_EQ(parseLeftRight("x 4"), std::make_pair(0, 4));
    // Every line must carry the '-' mark for the branch to count as landed; a single '+' or input
    // with only blank lines gives false.
    EXPECT_TRUE(cherryAllLanded("- abc\n- def\n"));
    EXPECT_FALSE(cherryAllLanded("- abc\n+ def\n"));
    EXPECT_FALSE(cherryAllLanded("\n  \n"));
    // Commit and cherry-pick entries count as work on the branch; creation and reset entries do
    // not.
    EXPECT_TRUE(reflogHadCommits("branch: Created from HEAD\ncommit: work\n"));
    EXPECT_TRUE(reflogHadCommits("cherry-pick: x"));
    EXPECT_FALSE(reflogHadCommits("branch: Created from HEAD\nreset: moving to HEAD~1\n"));
}

TEST(GitFlowJson, WorktreeFields) {
    Worktree w;
    w.path = "/r";
    Json j = w;
    // An unset worktree writes every plain field with its zero value and the optional objects as
    // null, while base, forkPoint, commits, progress and card are left out.
    EXPECT_EQ(dumpJson(j),
              R"({"path":"/r","branch":"","head":"","isMain":false,"detached":false,"locked":false,"prunable":false,)"
              R"("dirty":0,"untracked":0,"ahead":0,"behind":0,"lastCommit":null,"claude":null,"merged":false,)"
              R"("aheadOfBase":0,"behindBase":0,"added":0,"deleted":0})");
    w.base = "main";
    w.forkPoint = Commit{"h", "s", "subj", 5};
    w.commits = {Commit{"h2", "s2", "two", 6}};
    w.progress = Json::array({Json{{"percent", 5}}});
    w.card = Json{{"id", "c"}};
    j = w;
    // Once set, the previously omitted keys appear.
    for (auto* key : {"progress", "card", "base", "forkPoint", "commits"}) EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["forkPoint"]["shortHash"], "s");
    // Reading the JSON back gives the same commits, so the commit fields survive a round trip.
    EXPECT_EQ(j.get<Worktree>().commits, w.commits);
}

} // namespace
