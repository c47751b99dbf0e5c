// The git operations of App, called as the page calls them, on real repositories.
#include <gtest/gtest.h>
#include <regex>

#include "../shell/fake_shell.h"
#include "base/files.h"
#include "git_fixture.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "store/bound/git.h"

using namespace vesk;
using test::FakeShell;

namespace {

class GitApiTest : public test::GitTest {
protected:
    // Must be the first step of each test: startup tasks are waited out before the wakeWatcher
    // hook is installed, so every counted wake comes from the test's own calls.
    void start() {
        ASSERT_TRUE(app.ServiceStartup());
        app.waitTasks();
        app.wakeWatcher = [this] { ++wakes; };
    }
    // The watcher may start a task after the test's last wait: stop it before the temp home goes.
    void TearDown() override {
        app.shutdown();
        app.waitTasks();
        test::GitTest::TearDown();
    }
    // Reaches a bound method by the fnv1a32 hash of "App." plus its name; args is a JSON array of
    // positional arguments, in the order the method takes them.
    Result<Json> call(const std::string& name, Json args) { return callBound(app, fnv1a32("App." + name), args); }

    // wakes counts calls to wakeWatcher, which lets each test check which operations ask the
    // watcher to refresh and which do not.
    FakeShell shell;
    App app{&shell};
    std::atomic<int> wakes{0};
};

TEST_F(GitApiTest, WorktreeCreatedAndRemovedThroughTheOperations) {
    start();
    std::string repo = makeRepo();
    std::string wt = home() + "/repo-worktrees/feat";
    // Reading the state before the create fills the cache, so the count of 2 after CreateWorktree
    // shows that the call cleared it.
    EXPECT_EQ(repoStateOf(repo).worktrees.size(), 1u); // warm cache

    Json req = {{"repoPath", repo}, {"path", wt}, {"branch", ""}, {"newBranch", true}};
    // An empty branch is refused before git runs, and the refusal wakes nothing.
    EXPECT_EQ(call("CreateWorktree", {req}).error().message(), "repo, path and branch are required");
    EXPECT_EQ(wakes, 0);

    req["branch"] = "feat";
    auto made = call("CreateWorktree", {req});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(repoStateOf(repo).worktrees.size(), 2u); // the cache was cleared
    EXPECT_EQ(*call("DefaultWorktreePath", {repo, "feat"}), wt);
    auto branches = call("ListBranches", {repo});
    ASSERT_TRUE(branches);
    EXPECT_NE(dumpJson(*branches).find(R"({"name":"feat","isRemote":false,"isCurrent":false})"), std::string::npos)
        << dumpJson(*branches);
    EXPECT_EQ(*call("DefaultBranch", {repo}), "main");
    auto info = *call("GitInfo", {wt});
    EXPECT_EQ(info["isRepo"], true);
    EXPECT_EQ(info["branch"], "feat");

    // A worktree with changes needs force; git's refusal reaches the page and refreshes nothing.
    test::writeFile(wt + "/README", "changed");
    // The third argument forces removal; without it git refuses because README changed, and the
    // error keeps git's command prefix.
    auto refused = call("RemoveWorktree", {repo, wt, false});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("git worktree remove")) << refused.error().message();
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(call("RemoveWorktree", {repo, wt, true}));
    EXPECT_FALSE(isDir(wt));
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(repoStateOf(repo).worktrees.size(), 1u);
    ASSERT_TRUE(call("PruneWorktrees", {repo}));
    EXPECT_EQ(wakes, 3);

    // A folder outside any repository answers with isRepo false and zeroed counts, not an error.
    auto outside = *call("GitInfo", {home()});
    EXPECT_EQ(outside, (Json{{"isRepo", false}, {"branch", ""}, {"dirty", 0}, {"added", 0}, {"deleted", 0},
                             {"ahead", 0}, {"behind", 0}}));
}

TEST_F(GitApiTest, SuggestedBranchesFollowTheProjectPrefix) {
    start();
    std::string repo = makeRepo();
    auto p = app.config->createProject("Team", "");
    ASSERT_TRUE(p);
    ASSERT_TRUE(app.config->addRepo(p->id, repo));

    // The prefix is trimmed of spaces and kept without adding a slash; an empty prefix, or a
    // folder that belongs to no project, falls back to "wip/". Each suggestion must be the prefix
    // plus four lowercase hex digits.
    struct Case {
        std::string prefix; // given to SetBranchPrefix
        std::string folder;
        std::string want;   // the expected prefix of the suggestion
    } cases[] = {
        {"  team/  ", repo, "team/"},
        {"team", repo, "team"},
        {"", repo, "wip/"},
        {"team/", home(), "wip/"}, // a folder of no project
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("SetBranchPrefix", {p->id, c.prefix}));
        std::string got = SuggestBranch(app, c.folder);
        EXPECT_TRUE(std::regex_match(got, std::regex(c.want + "[0-9a-f]{4}"))) << c.prefix << " -> " << got;
    }
    // The last case set "team/", so that is the value the project keeps.
    EXPECT_EQ(app.config->findProject(p->id)->branchPrefix, "team/");
    EXPECT_TRUE(std::regex_match(call("SuggestBranch", {repo})->get<std::string>(), std::regex("team/[0-9a-f]{4}")));
    EXPECT_EQ(call("SetBranchPrefix", {"nope", "x/"}).error().message(), "project not found");
}

TEST_F(GitApiTest, CommandHistoryRecordsAndRefreshesOnlyRepositories) {
    {
        // An App with no shell and no startup: the search answers null and recording still
        // succeeds, so both calls are usable before ServiceStartup.
        App bare;
        EXPECT_EQ(*callBound(bare, fnv1a32("App.SearchCommandHistory"), {"", 10}), nullptr);
        EXPECT_TRUE(callBound(bare, fnv1a32("App.RecordCommand"), {"ls", "/", 0, 5}));
    }
    start();
    std::string repo = makeRepo();
    test::writeFile(home() + "/plain/x", "");
    // The arguments are command, folder, exit code and milliseconds; a command run in a plain
    // folder wakes nothing, while one run in a repository wakes the watcher once.
    ASSERT_TRUE(call("RecordCommand", {"ls -la", home() + "/plain", 0, 12}));
    EXPECT_EQ(wakes, 0);
    ASSERT_TRUE(call("RecordCommand", {"git commit -m x", repo, 1, 340}));
    EXPECT_EQ(wakes, 1);

    auto found = call("SearchCommandHistory", {"git", 10});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]["cmd"], "git commit -m x");
    EXPECT_EQ((*found)[0]["cwd"], repo);
    EXPECT_EQ((*found)[0]["exitCode"], 1);
    EXPECT_EQ((*found)[0]["durationMs"], 340);
    // Only the two commands recorded after startup come back; the one the bare App recorded is not
    // among them.
    EXPECT_EQ(call("SearchCommandHistory", {"", 10})->size(), 2u);
}

} // namespace
