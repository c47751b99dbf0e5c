/*
 * Tests collectState, sweepProgress and the repository-state cache behind repoStateOf against real
 * git repositories in a temporary home. The Snapshot fixture installs a FakeClock as the cache's
 * clock and calls bustRepoState in both SetUp and TearDown, so entry ages move only through
 * clock.advance and nothing leaks between tests. It creates a git repository with one commit and a
 * config store; SnapshotSources ties the store, a progress folder and an optional tabs callback
 * together as collectState's input. TearDown also puts readRepoState back as repoStateReader, so a
 * concurrency test that stops at an assertion does not leave its blocking reader installed.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"

#include "base/json_record.h"
#include "base/process.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "store/git_fixture.h"
#include "store/progress.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class Snapshot : public test::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        setRepoStateClock(&clock);
        bustRepoState("");
        repo = home() + "/repo";
        // An empty commit gives the repository a HEAD on branch main, so its worktree list has
        // exactly one entry to begin with.
        sh(home(), "git init -q -b main repo && cd repo && git commit -q --allow-empty -m first");
        auto store = newConfigStore();
        ASSERT_TRUE(store);
        config = std::move(*store);
        src.config = config.get();
        src.progressFolder = home() + "/progress";
    }
    void TearDown() override {
        repoStateReader = readRepoState;
        setRepoStateClock(nullptr);
        bustRepoState("");
        GitTest::TearDown();
    }
    // Returns the project re-read from the store, so it includes the repositories just added.
    Project addProject(const std::string& name, std::vector<std::string> repos) {
        auto p = config->createProject(name, "");
        EXPECT_TRUE(p);
        for (auto& r : repos) EXPECT_TRUE(config->addRepo(p->id, r)) << r;
        return *config->findProject(p->id);
    }
    // Reports a test failure when the id is absent rather than crashing on a missing entry.
    const ProjectState& find(const std::vector<ProjectState>& st, const std::string& id) {
        for (auto& p : st)
            if (p.id == id) return p;
        ADD_FAILURE() << "no project " << id;
        return st.front();
    }

    FakeClock clock;
    std::string repo;
    std::unique_ptr<configStore> config;
    SnapshotSources src;
};

} // namespace

// Covers three outcomes: a folder removed after it was added is reported as not git with "folder
// not found"; a plain folder is reported as not git with no error; a project with no folders
// serializes repos as an empty array. A non-git folder serializes worktrees as null rather than as
// an empty list.
TEST_F(Snapshot, FoldersThatAreGoneOrPlain) {
    std::string gone = home() + "/gone", plain = home() + "/plain";
    ASSERT_TRUE(ensureDir(gone));
    ASSERT_TRUE(ensureDir(plain));
    auto p = addProject("Folders", {gone, plain});
    auto empty = addProject("Empty", {});
    // Removed only after addProject, so the store holds a path that no longer exists.
    std::filesystem::remove(gone);
    auto st = collectState(src);
    const auto& ps = find(st, p.id);
    ASSERT_EQ(ps.repos.size(), 2u);
    EXPECT_FALSE(ps.repos[0].isGit);
    EXPECT_EQ(ps.repos[0].error, "folder not found");
    EXPECT_FALSE(ps.repos[1].isGit);
    EXPECT_EQ(ps.repos[1].error, "");
    EXPECT_EQ(ps.role, "owner");
    Json j = find(st, empty.id);
    EXPECT_EQ(j["repos"], Json::array());
    EXPECT_TRUE(Json(ps.repos[1])["worktrees"].is_null());
}

// Two projects share one repository. Worktrees added afterwards stay invisible while the cached
// entry is young: at 0 s and at 15 s both still report 1. At 16 s a fresh read reports 2 for both
// projects, so an entry is reused up to and including 15 s.
TEST_F(Snapshot, SharedRepositoryIsReadOncePerCachePeriod) {
    auto a = addProject("A", {repo});
    auto b = addProject("B", {repo});
    auto first = collectState(src);
    ASSERT_EQ(find(first, a.id).repos[0].worktrees.size(), 1u);
    ASSERT_EQ(find(first, b.id).repos[0].worktrees.size(), 1u);

    // A change git makes behind our back shows only once the entry ages out...
    sh(repo, "git worktree add -q -b feature ../feature");
    EXPECT_EQ(find(collectState(src), a.id).repos[0].worktrees.size(), 1u);
    clock.advance(15s);
    EXPECT_EQ(find(collectState(src), b.id).repos[0].worktrees.size(), 1u); // 15 s is still fresh
    clock.advance(1s);
    auto later = collectState(src);
    EXPECT_EQ(find(later, a.id).repos[0].worktrees.size(), 2u);
    EXPECT_EQ(find(later, b.id).repos[0].worktrees.size(), 2u);

    // ...or is invalidated by the program.
    sh(repo, "git worktree add -q -b other ../other");
    // The bust is given the path with a trailing slash and still hits the cached entry, so the
    // next read sees 3 worktrees.
    bustRepoState(repo + "/");
    EXPECT_EQ(find(collectState(src), a.id).repos[0].worktrees.size(), 3u);
}

TEST_F(Snapshot, ConcurrentReadsShareOneResult) {
    // Reads are counted and held open until the test lets them finish.
    std::atomic<int> reads = 0;
    std::mutex mu;
    std::condition_variable cv;
    // release is guarded by mu and gates every replacement read until letReadsFinish sets it.
    bool release = false;
    // Wraps the real reader: it tags the result with its read number, then blocks until released.
    repoStateReader = [&](const std::string& folder) {
        RepoStateEntry e = readRepoState(folder);
        e.err = "read " + std::to_string(++reads);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return e;
    };
    auto letReadsFinish = [&] {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    };
    {
        std::vector<std::jthread> threads;
        std::vector<std::string> got(8);
        std::vector<std::atomic<pid_t>> tids(got.size());
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                tids[i] = ::gettid();
                // Each thread records its id first, so the test can check that it is blocked.
                got[i] = repoStateOf(repo).err;
            });
        // The others arrive while the first read runs: every caller waits in the kernel.
        bool allWait = true;
        for (auto& tid : tids)
            allWait = allWait && test::eventually([&] { return tid.load() != 0; }) && test::threadBlocked(tid);
        EXPECT_TRUE(allWait);
        letReadsFinish();
        // Clearing the vector joins the jthreads, so every entry of got is written before it is
        // checked.
        threads.clear();
        for (const auto& g : got) EXPECT_EQ(g, "read 1");
        // Eight callers, one read: concurrent callers share a single read of a repository.
        EXPECT_EQ(reads, 1);
    }
    // A bust while a read runs: callers after it do not take that read's (older) result.
    {
        std::lock_guard lock(mu);
        release = false;
    }
    bustRepoState(repo);
    std::string first, second;
    std::jthread before([&] { first = repoStateOf(repo).err; });
    while (reads == 1) std::this_thread::sleep_for(1ms);
    bustRepoState(repo);
    std::jthread after([&] { second = repoStateOf(repo).err; });
    while (reads == 2) std::this_thread::sleep_for(1ms);
    letReadsFinish();
    before.join();
    after.join();
    EXPECT_EQ(first, "read 2");
    EXPECT_EQ(second, "read 3");
    // Both reads are released together, so either may finish last, yet the cache holds read 3.
    EXPECT_EQ(repoStateOf(repo).err, "read 3"); // the cache keeps the fresh one
    repoStateReader = readRepoState;
}

// Three progress bars on the same repository path: one for a live tab, one for a tab marked exited
// (the third TabRef field is true) and one with no session. All three attach to the worktree;
// sweepProgress keeps only the live tab's bar and the session-less bar, and deletes the exited
// tab's file.
TEST_F(Snapshot, ProgressAttachesToWorktreeAndSweepDropsExitedTabs) {
    auto p = addProject("P", {repo});
    std::string tabLive = "0123456789abcdef", tabGone = "fedcba9876543210";
    auto write = [&](const std::string& session, const std::string& label) {
        Progress bar;
        bar.session = session;
        bar.path = repo;
        bar.label = label;
        bar.state = "running";
        bar.percent = 10;
        bar.startedAt = bar.updatedAt = nowUnix();
        ASSERT_TRUE(writeProgress(src.progressFolder, bar));
    };
    write(tabLive, "live");
    write(tabGone, "gone");
    write("", "worktree bar");
    src.tabs = [&] { return std::vector<TabRef>{{tabLive, repo, false, nullptr}, {tabGone, repo, true, nullptr}}; };

    auto st = collectState(src);
    EXPECT_EQ(find(st, p.id).repos[0].worktrees[0].progress.size(), 3u);

    auto live = sweepProgress(src);
    std::vector<std::string> labels;
    for (auto& b : live) labels.push_back(b.label);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"live", "worktree bar"}));
    EXPECT_EQ(readProgress(src.progressFolder).size(), 2u); // the exited tab's file is gone
}

// The first tab sits in the home folder, which contains the repository but is outside it; the
// second is in a subfolder of the worktree. Only a tab inside the worktree counts, and its card
// Json is returned with the tab's session added under "tab".
TEST_F(Snapshot, CardOfTheFirstLiveTabInsideTheWorktree) {
    auto p = addProject("P", {repo});
    src.tabs = [&] {
        return std::vector<TabRef>{{"aaaaaaaaaaaaaaaa", home(), false, Json{{"cardId", "x"}, {"cardRef", "X-1"}}},
                                   {"bbbbbbbbbbbbbbbb", repo + "/sub", false, Json{{"cardId", "c1"}, {"cardRef", "P-7"}}}};
    };
    auto wt = find(collectState(src), p.id).repos[0].worktrees[0];
    EXPECT_EQ(wt.card, (Json{{"cardId", "c1"}, {"cardRef", "P-7"}, {"tab", "bbbbbbbbbbbbbbbb"}}));
}
