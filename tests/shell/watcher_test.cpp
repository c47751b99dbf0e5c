/*
 * Tests the background watcher, which reads projects, repositories, progress bars, keep-awake
 * holds and secret exposures, and sends each as a shell event only when it has changed. A watcher
 * from newWatcher runs timed passes and also wakes on file changes. A watcher built directly
 * passes only when poll is called. The fixture gives each test a git-ready temporary home, a fake
 * clock for the repo-state cache, and an App over a FakeShell that records events and notes. The
 * cache and clock are reset in SetUp and TearDown so cached git reads never carry from one test to
 * the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "store/awakehold.h"
#include "store/progress.h"
#include "base/files.h"
#include "base/process.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/snapshot.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "store/datadir.h"
#include "store/secretexposure.h"
#include "store/secrets.h"
#include "store/git_fixture.h"
#include "claude/claudesession.h"
#include "terminal/term.h"
#include "terminal/termcards.h"

using namespace vesk;
using namespace std::chrono_literals;
using test::FakeShell;

namespace {

// Waits up to 5 s (generous: the goal is far shorter) for a condition.
bool eventually(const std::function<bool()>& cond) {
    // Checks every 5 ms and returns false on timeout instead of failing, so callers wrap it in an
    // assertion.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A folder made in the data folder: exactly one event, which wakes a pass that reads nothing of
// it. The listener takes events in order, so once that pass ran, every event before it was weighed.
void marker(const std::string& dataFolder, const std::string& name) {
    // mkdir fails if the folder exists, so each marker name must be unique within a test.
    ASSERT_EQ(::mkdir((dataFolder + "/" + name).c_str(), 0755), 0) << name;
}

// A running bar with an unknown percentage (-1) whose start and update times are both now.
Progress runningBar(const std::string& path, const std::string& label) {
    Progress bar;
    bar.path = path;
    bar.label = label;
    bar.state = "running";
    bar.percent = -1;
    bar.startedAt = bar.updatedAt = nowUnix();
    return bar;
}

// Sets both access and modification time, which the tests use to age transcripts.
void setMtime(const std::string& file, int64_t unixSeconds) {
    struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class Watcher : public test::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The repo-state cache reads this fake clock, so clock.advance decides when a cached git
        // read expires. The cache is cleared both before and after each test.
        setRepoStateClock(&clock);
        bustRepoState("");
        auto store = newConfigStore();
        ASSERT_TRUE(store);
        app.config = std::move(*store);
    }
    void TearDown() override {
        setRepoStateClock(nullptr);
        bustRepoState("");
        GitTest::TearDown();
    }
    std::string makeRepo(const std::string& name) {
        sh(home(), "git init -q -b main " + name + " && cd " + name + " && git commit -q --allow-empty -m first");
        return home() + "/" + name;
    }
    size_t eventCount(const std::string& name) { return shell.eventsNamed(name).size(); }
    Json lastData(const std::string& name) {
        auto evs = shell.eventsNamed(name);
        return evs.empty() || !evs.back().data ? Json() : Json::parse(*evs.back().data);
    }
    // A watcher that only passes when kicked (its timed pass is an hour away).
    std::unique_ptr<watcher> kickOnly() {
        // The first pass runs at start, so a pass count of 1 means the watcher is ready.
        // hasNotifier must hold, because these tests rely on file changes to wake passes.
        auto w = newWatcher(app, {.period = std::chrono::hours(1)});
        EXPECT_TRUE(w->hasNotifier());
        EXPECT_TRUE(eventually([&] { return w->passes() == 1; }));
        return w;
    }

    FakeClock clock;
    FakeShell shell;
    App app{&shell};
};

// True when any project in the state list has this name.
bool hasProject(const Json& state, const std::string& name) {
    for (const auto& p : state)
        if (p.value("name", "") == name) return true;
    return false;
}

} // namespace

// The init runs in another process and writes the project there. Only a file-change wake can make
// it show up, since the timed pass is an hour away.
TEST_F(Watcher, AProjectAddedByTheCommandLineArrivesWithoutWaitingForTheTimedPass) {
    std::string repo = makeRepo("cli-repo");
    auto w = kickOnly();
    ASSERT_EQ(eventCount("vesk:state"), 1u);

    auto r = test::runVesk({"init", "From the command line"}, repo);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return hasProject(lastData("vesk:state"), "From the command line"); }));
    Json project;
    for (const auto& p : lastData("vesk:state"))
        if (p["name"] == "From the command line") project = p;
    ASSERT_EQ(project["repos"].size(), 1u);
    EXPECT_EQ(project["repos"][0]["path"], repo);
    EXPECT_EQ(project["repos"][0]["worktrees"].size(), 1u);
}

// Ten files written 10 ms apart wake one pass, which sees all ten, taking passes from 1 to 2. The
// marker's pass is then number 3, and the progress events stay at 2, the first list plus one.
TEST_F(Watcher, ABurstOfProgressFilesWakesOnePass) {
    auto w = kickOnly();
    ASSERT_EQ(lastData("vesk:progress"), Json::array());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writeProgress(progressDir(), runningBar(home() + "/wt" + std::to_string(i), "step")));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return w->passes() == 2; }));
    EXPECT_EQ(lastData("vesk:progress").size(), 10u);
    // The burst woke no pass after that one: the marker's pass is the next.
    uint64_t wakes = w->wakes();
    // The data folder is the config file's folder, found by cutting the path at the last slash.
    marker(app.config->path().substr(0, app.config->path().rfind('/')), "after-burst");
    ASSERT_TRUE(eventually([&] { return w->wakes() == wakes + 1 && w->passes() >= 3; }));
    EXPECT_EQ(w->passes(), 3u);
    EXPECT_EQ(eventCount("vesk:progress"), 2u);
}

// The app's own log, vault companion files, atomic-write temporaries, backups and restore folders
// must not wake a pass. The marker then proves they were all seen, with only its own wake counted.
TEST_F(Watcher, WhatWakesAPassAndWhatDoesNot) {
    auto w = kickOnly();
    std::string data = app.config->path().substr(0, app.config->path().rfind('/'));
    // The app's own files in the data folder: its terminal log, the vault's companions, backups
    // and the restore folder, each also as the temporary file of an atomic write.
    for (std::string name : {"terminal.log", "vault.db-wal", "vault.db-shm", ".terminal.log.tmp-1a2b3c"})
        test::writeFile(data + "/" + name, "x");
    ASSERT_TRUE(ensureDir(data + "/backups"));
    ASSERT_TRUE(ensureDir(data + "/restore"));
    marker(data, "after-own-files");
    ASSERT_TRUE(eventually([&] { return w->passes() == 2; }));
    EXPECT_EQ(w->wakes(), 1u) << "one of the app's own files woke a pass";

    struct Case {
        std::string file;
        bool accounts; // also a change of the Claude accounts
    } wakes[] = {
        {data + "/vault.db", false},
        {progressDir() + "/note.txt", false},
        {awakeHoldDir() + "/s-1.json", false},
        {cardsDir() + "/s-1.json", false},
        {veskClaudeSessionsDir() + "/0123456789abcdef.json", true},
    };
    // Each of these files wakes a pass. Only the new session file under the sessions folder also
    // announces a change of accounts.
    for (const auto& c : wakes) {
        uint64_t before = w->passes();
        size_t accounts = eventCount("claude-accounts:changed");
        test::writeFile(c.file, "{}");
        EXPECT_TRUE(eventually([&] { return w->passes() > before; })) << c.file;
        if (c.accounts)
            EXPECT_TRUE(eventually([&] { return eventCount("claude-accounts:changed") == accounts + 1; })) << c.file;
        else
            EXPECT_EQ(eventCount("claude-accounts:changed"), accounts) << c.file;
    }
}

// After the first pass sends state, progress and keep-awake once, later passes that find nothing
// new send nothing. This holds even when the git cache expires and the transcript time moves while
// the worktree stays inactive, which keeps the event count at 3.
TEST_F(Watcher, AnIdleWatcherSendsNothingAfterItsFirstPass) {
    std::string repo = makeRepo("idle-repo");
    auto p = app.config->createProject("Idle", "");
    ASSERT_TRUE(p);
    ASSERT_TRUE(app.config->addRepo(p->id, repo));
    // An old Claude transcript: the worktree shows inactive Claude activity.
    std::string transcripts = claudeProjectDir(repo);
    ASSERT_TRUE(ensureDir(transcripts));
    test::writeFile(transcripts + "/s.jsonl", "{}\n");
    setMtime(transcripts + "/s.jsonl", nowUnix() - 3000);

    auto w = newWatcher(app, {.period = 20ms});
    ASSERT_TRUE(eventually([&] { return w->passes() >= 5; }));
    ASSERT_EQ(eventCount("vesk:state"), 1u);
    ASSERT_EQ(eventCount("vesk:progress"), 1u);
    ASSERT_EQ(eventCount("vesk:keepawake"), 1u);
    EXPECT_EQ(lastData("vesk:state")[0]["repos"][0]["worktrees"][0]["claude"]["active"], false);

    // Git read again once the cache ages out, and only the activity time moving.
    clock.advance(16s);
    setMtime(transcripts + "/s.jsonl", nowUnix() - 2000);
    uint64_t seen = w->passes();
    ASSERT_TRUE(eventually([&] { return w->passes() >= seen + 5; }));
    EXPECT_EQ(shell.events.size(), 3u);

    // A real change still gets through.
    ASSERT_TRUE(writeProgress(progressDir(), runningBar(repo, "build")));
    EXPECT_TRUE(eventually([&] { return eventCount("vesk:progress") == 2; }));
    EXPECT_TRUE(eventually([&] { return eventCount("vesk:state") == 2; })); // the bar on its worktree
}

// The git read is cached, so a new worktree shows only after refreshRepo for that repo or refresh
// for all of them.
TEST_F(Watcher, ChangesMadeInsideTheProcessShowOnTheNextPass) {
    std::string repo = makeRepo("wt-repo");
    auto p = app.config->createProject("Trees", "");
    ASSERT_TRUE(p);
    ASSERT_TRUE(app.config->addRepo(p->id, repo));
    watcher w(app); // passes run by hand
    w.poll();
    ASSERT_EQ(lastData("vesk:state")[0]["repos"][0]["worktrees"].size(), 1u);

    sh(repo, "git worktree add -q -b feature ../wt-feature");
    w.poll(); // the cached read is still fresh
    EXPECT_EQ(eventCount("vesk:state"), 1u);
    w.refreshRepo(repo);
    w.poll();
    ASSERT_EQ(eventCount("vesk:state"), 2u);
    EXPECT_EQ(lastData("vesk:state")[0]["repos"][0]["worktrees"].size(), 2u);

    sh(repo, "git worktree add -q -b other ../wt-other");
    w.refresh();
    w.poll();
    EXPECT_EQ(lastData("vesk:state")[0]["repos"][0]["worktrees"].size(), 3u);
}

// Each exposure gets one note. The secrets:exposed event goes out only when the set changes after
// the first poll, which only records the starting signature.
TEST_F(Watcher, ExposuresAreAnnouncedOnceEach) {
    // The real start-up opens the vault and starts a watcher of its own.
    ASSERT_TRUE(app.ServiceStartup());
    ASSERT_TRUE(app.watcher);
    ASSERT_TRUE(eventually([&] { return eventCount("vesk:state") >= 1; }));
    // The start-up watcher is stopped and its tasks are awaited, so only the watcher made below
    // produces events.
    app.shutdown();
    app.watcher.reset();
    app.waitTasks();
    shell.events.clear();

    auto vault = app.needVault();
    ASSERT_TRUE(vault);
    auto p = app.config->createProject("Leaky", "");
    ASSERT_TRUE(p);
    auto expose = [&](const std::string& key) {
        auto id = putSecret(**vault, p->id, key, "value-of-" + key, "");
        ASSERT_TRUE(id);
        ASSERT_TRUE(recordExposure(**vault, ExposureReport{.secretId = *id, .how = "transcript", .source = "scan",
                                                           .agent = "claude"}));
    };
    expose("OLD_TOKEN"); // open before the watcher starts

    watcher w(app);
    w.poll();
    EXPECT_EQ(eventCount("secrets:exposed"), 0u); // the first signature is only learnt
    ASSERT_EQ(shell.notes.size(), 1u);
    EXPECT_EQ(shell.notes[0][1], "Secret exposed: OLD_TOKEN");
    EXPECT_EQ(shell.notes[0][2],
              "Its value showed up where it should not have. Rotate it, then dismiss the warning in Vesk.");

    expose("API_KEY");
    expose("DB_PASSWORD");
    // Two polls with no change between them give one event, not two.
    w.poll();
    w.poll();
    EXPECT_EQ(eventCount("secrets:exposed"), 1u);
    ASSERT_EQ(shell.notes.size(), 3u);
    EXPECT_EQ(shell.notes[1][1], "Secret exposed: API_KEY");
    EXPECT_EQ(shell.notes[2][1], "Secret exposed: DB_PASSWORD");
}

// A bar whose session names a tab the terminal manager does not have is deleted from disk. The
// list is then the same as the one last sent, so no new progress event goes out.
TEST_F(Watcher, ProgressOfClosedTabsIsSweptAndTheListSentOnlyOnChange) {
    watcher w(app);
    w.poll();
    ASSERT_EQ(eventCount("vesk:progress"), 1u);
    Progress bar = runningBar(home(), "tests");
    ASSERT_TRUE(writeProgress(progressDir(), bar));
    w.poll();
    w.poll();
    ASSERT_EQ(eventCount("vesk:progress"), 2u);
    EXPECT_EQ(lastData("vesk:progress")[0]["label"], "tests");

    // With a terminal manager, a bar whose tab is gone is deleted and leaves the list.
    app.terms = std::make_shared<termManager>(termManagerHooks{});
    bar.session = "0123456789abcdef";
    bar.label = "gone tab";
    ASSERT_TRUE(writeProgress(progressDir(), bar));
    w.poll();
    EXPECT_EQ(eventCount("vesk:progress"), 2u);
    EXPECT_FALSE(fileExists(progressPath(progressDir(), bar)));
}

// Bound calls are found by the FNV-1a hash of their name and work with no vault open. A project
// with no repos still reports the role "owner".
TEST_F(Watcher, BoundStateAndProgressWorkWithoutAVault) {
    auto p = app.config->createProject("Empty", "");
    ASSERT_TRUE(p);
    ASSERT_TRUE(writeProgress(progressDir(), runningBar(home(), "lint")));
    auto state = callBound(app, fnv1a32("App.GetState"), Json::array());
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_EQ(state->size(), 1u);
    EXPECT_EQ((*state)[0]["repos"], Json::array());
    EXPECT_EQ((*state)[0]["role"], "owner");
    auto bars = callBound(app, fnv1a32("App.ListProgress"), Json::array());
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_EQ(bars->size(), 1u);
    EXPECT_EQ((*bars)[0]["label"], "lint");
}

// With a terminal manager that has no such tab, syncCardBindings removes the binding for that
// session.
TEST_F(Watcher, CardBindingsOfGoneTabsAreRemoved) {
    app.terms = std::make_shared<termManager>(termManagerHooks{});
    ASSERT_TRUE(writeCardBinding("0123456789abcdef", "card-1", "P-1", "cloud-1", ""));
    syncCardBindings(app);
    EXPECT_TRUE(readCardBindings().empty());
}
