/*
 * Tests progress bars, each kept as one JSON file per session or worktree in a folder. Bars are
 * written by reportProgress, noteToolCall and setWaitingProgress, ended by finishAutoProgress and
 * the clear calls, and listed by readProgress. The fixture builds a repository with .git under the
 * temp home and passes a FakeClock to every call, so start times, ageing and expiry are exact.
 * Reported bars are validated, clamped and merged into a running bar for the same target.
 * Automatic bars count tool calls and stay hidden until the second call. A last test matches bars
 * to worktrees by cleaned path.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "store/progress.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class ProgressTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Without CLAUDECODE a reported bar gets no agent, which AgentComesFromClaudeCode relies
        // on.
        unsetenv("CLAUDECODE");
        dir = home() + "/progress";
        repo = home() + "/repo";
        // The .git folder marks repo as a repository root, and src/deep gives nested paths for
        // worktreeRoot to walk up from.
        std::filesystem::create_directories(repo + "/.git");
        std::filesystem::create_directories(repo + "/src/deep");
    }
    // With an empty session the bar is keyed by path ("w-" key), otherwise by session ("s-" key).
    Progress target(const std::string& session = "") {
        Progress p;
        p.session = session;
        p.path = repo;
        return p;
    }
    // Reads back the file for the same target; a missing or unreadable file fails the test through
    // the EXPECT.
    Progress stored(const std::string& session) {
        Progress p;
        EXPECT_TRUE(readProgressFile(progressPath(dir, target(session)), p));
        return p;
    }
    bool exists(const std::string& session) { return fileExists(progressPath(dir, target(session))); }
    std::string dir, repo;
    FakeClock clock;
};

// Key characters that are not kept become '-'. "a/b" gives "s-a-b". "C:\x y" gives "w-C--x-y".
// Each UTF-8 character such as é becomes one '-', so "/h/déjà vu" gives "w--h-d-j--vu". Each
// invalid byte becomes one '-', so x,FF,FE,y gives "s-x--y".
TEST_F(ProgressTest, KeysAndPaths) {
    Progress a;
    a.session = "a/b";
    EXPECT_EQ(progressKey(a), "s-a-b");
    Progress w;
    w.path = "C:\\x y";
    EXPECT_EQ(progressKey(w), "w-C--x-y");
    Progress u;
    u.path = "/h/d\xC3\xA9j\xC3\xA0 vu";
    EXPECT_EQ(progressKey(u), "w--h-d-j--vu");
    Progress bad;
    bad.session = "x\xFF\xFEy";
    EXPECT_EQ(progressKey(bad), "s-x--y");
    EXPECT_EQ(progressPath("/p", a), "/p/s-a-b.json");
}

// An empty path stays empty. A path inside the repository, even with ".." or a trailing slash,
// walks up to the folder holding .git. A path with no repository above it is returned as is.
TEST_F(ProgressTest, WorktreeRootWalksUpToTheRepository) {
    EXPECT_EQ(worktreeRoot(""), "");
    EXPECT_EQ(worktreeRoot(repo + "/src/deep"), repo);
    EXPECT_EQ(worktreeRoot(repo + "/src/../src/deep/"), repo);
    EXPECT_EQ(worktreeRoot(home() + "/elsewhere"), home() + "/elsewhere");
    // The session is trimmed. A blank session falls back to VESK_TERMINAL_SESSION, and a leading
    // "~" is expanded to home.
    Progress t = resolveProgressTarget("  tab1 \n", repo + "/src");
    EXPECT_EQ(t.session, "tab1");
    EXPECT_EQ(t.path, repo);
    setenv("VESK_TERMINAL_SESSION", "tabenv", 1);
    EXPECT_EQ(resolveProgressTarget(" ", "~/repo/src").session, "tabenv");
    EXPECT_EQ(resolveProgressTarget(" ", "~/repo/src").path, repo);
}

// Validation runs before anything touches disk: a bad state or a negative step returns an error,
// and the folder is not even created.
TEST_F(ProgressTest, ReportValidatesAndWritesNothingOnError) {
    Progress b = target();
    b.state = "waiting";
    auto r = reportProgress(dir, false, b, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "state must be running, done or failed (got \"waiting\")");
    b.state = "";
    b.step = -1;
    r = reportProgress(dir, false, b, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "step and total must not be negative");
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Worked cases: 3 of 4 gives 75%. A step with no total is dropped and leaves percent -1, meaning
// none. "done" sets step to total and 100%. 150 is clamped to 100, -7 becomes -1, and step 9 of 4
// is capped to 4, giving 100%.
TEST_F(ProgressTest, ReportStepPercentRules) {
    struct Case {
        const char* name;
        int step, total, percent;
        bool percentGiven;
        const char* state;
        int wantStep, wantTotal, wantPercent;
    };
    const Case cases[] = {
        {"step without total keeps no step", 3, 0, 0, false, "", 0, 0, -1},
        {"step of total gives percent", 3, 4, 0, false, "", 3, 4, 75},
        {"given percent wins", 3, 4, 10, true, "", 3, 4, 10},
        {"done fills the steps", 2, 5, 0, false, "done", 5, 5, 100},
        {"percent is clamped", 0, 0, 150, true, "", 0, 0, 100},
        {"negative percent is clamped", 0, 0, -7, true, "", 0, 0, -1},
        {"step capped at total", 9, 4, 0, false, "", 4, 4, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Progress b = target(c.name);
        b.step = c.step;
        b.total = c.total;
        b.percent = c.percent;
        b.state = c.state;
        auto r = reportProgress(dir, c.percentGiven, b, clock);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->step, c.wantStep);
        EXPECT_EQ(r->total, c.wantTotal);
        EXPECT_EQ(r->percent, c.wantPercent);
        Progress s = stored(c.name);
        EXPECT_EQ(s.step, c.wantStep);
        EXPECT_EQ(s.percent, c.wantPercent);
        // An empty state is stored as "running".
        EXPECT_EQ(s.state, *c.state ? c.state : "running");
    }
}

// A report for a running bar keeps the fields it leaves out: step 2 of 5 (40%), the label and the
// first start time. Only updatedAt moves.
TEST_F(ProgressTest, ReportMergesWithRunningBar) {
    Progress b = target("t");
    b.label = "build";
    b.step = 2;
    b.total = 5;
    ASSERT_TRUE(reportProgress(dir, false, b, clock));
    clock.advance(30s);
    Progress again = target("t");
    auto r = reportProgress(dir, false, again, clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->step, 2);
    EXPECT_EQ(r->total, 5);
    EXPECT_EQ(r->percent, 40);
    EXPECT_EQ(r->label, "build");
    EXPECT_EQ(r->startedAt, nowUnix(clock) - 30);
    EXPECT_EQ(r->updatedAt, nowUnix(clock));

    Progress label = target("t");
    // Labels are trimmed before they are stored.
    label.label = "  link  ";
    r = reportProgress(dir, false, label, clock);
    EXPECT_EQ(r->label, "link");
    EXPECT_EQ(r->step, 2);
    EXPECT_EQ(r->percent, 40);

    // A new step with no total takes the stored total.
    Progress step = target("t");
    // Step 4 with the stored total of 5 gives 80%.
    step.step = 4;
    r = reportProgress(dir, false, step, clock);
    EXPECT_EQ(r->total, 5);
    EXPECT_EQ(r->percent, 80);

    // A finished bar is not merged: the next report starts afresh.
    Progress done = target("t");
    done.state = "done";
    ASSERT_TRUE(reportProgress(dir, false, done, clock));
    clock.advance(2s);
    r = reportProgress(dir, false, target("t"), clock);
    EXPECT_EQ(r->label, "");
    EXPECT_EQ(r->total, 0);
    EXPECT_EQ(r->percent, -1);
    EXPECT_EQ(r->startedAt, nowUnix(clock));
}

// A report on an automatic bar makes it a reported bar. It keeps the start time, agent and call
// count, and drops the automatic label and tool. percent 0 is ignored because percentGiven is
// false, so it stays -1.
TEST_F(ProgressTest, ReportTurnsAutomaticBarIntoReported) {
    noteToolCall(dir, "t", "Bash", repo, clock);
    noteToolCall(dir, "t", "Read", repo, clock);
    int64_t started = nowUnix(clock);
    clock.advance(10s);
    Progress b = target("t");
    b.percent = 0;
    auto r = reportProgress(dir, false, b, clock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->isAuto);
    EXPECT_EQ(r->startedAt, started);
    EXPECT_EQ(r->agent, "claude");
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->label, "");
    EXPECT_EQ(r->percent, -1);
    EXPECT_EQ(r->tool, "");
}

TEST_F(ProgressTest, AgentComesFromClaudeCode) {
    setenv("CLAUDECODE", "1", 1);
    auto r = reportProgress(dir, false, target("a"), clock);
    EXPECT_EQ(r->agent, "claude");
    unsetenv("CLAUDECODE");
    r = reportProgress(dir, false, target("b"), clock);
    EXPECT_EQ(r->agent, "");
}

// 130 bytes are cut to 120 and an ellipsis (3 bytes) is added. When a 3-byte euro sign starts at
// byte 120, its first byte alone is included and written as U+FFFD before the ellipsis.
TEST_F(ProgressTest, LabelIsClipped) {
    Progress b = target("l");
    b.label = std::string(130, 'x');
    EXPECT_EQ(reportProgress(dir, false, b, clock)->label, std::string(120, 'x') + "\xE2\x80\xA6");
    // A cut inside a character writes its included bytes as U+FFFD.
    b.label = std::string(119, 'x') + "\xE2\x82\xAC" + "tail";
    // Checked before the second report, so this is the first label: 120 bytes plus the 3-byte
    // ellipsis.
    EXPECT_EQ(stored("l").label.size(), 123u);
    EXPECT_EQ(reportProgress(dir, false, b, clock)->label, std::string(119, 'x') + "\xEF\xBF\xBD\xE2\x80\xA6");
}

// The exact file text shows which fields a fresh bar writes: no step or total, percent -1, state
// running, and equal start and update times. The file is 0600 and the folder 0755.
TEST_F(ProgressTest, FileFormatAndMode) {
    Progress b = target("t");
    b.label = "x";
    ASSERT_TRUE(reportProgress(dir, false, b, clock));
    std::string file = progressPath(dir, b);
    int64_t now = nowUnix(clock);
    EXPECT_EQ(test::readFile(file), "{\"session\":\"t\",\"path\":\"" + repo +
                                        "\",\"label\":\"x\",\"percent\":-1,\"state\":\"running\",\"startedAt\":" +
                                        std::to_string(now) + ",\"updatedAt\":" + std::to_string(now) + "}");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The first tool call writes a hidden automatic bar at the repository root, labelled with the
// tool. From the second call the label shows the count, and mcp__vesk__exec reads as "vesk exec".
// Once finished the bar is done at 100%, still listed after 8s, and gone from the list and the
// disk at 9s.
TEST_F(ProgressTest, AutomaticBarsFromToolCalls) {
    noteToolCall(dir, "t", "Bash", repo + "/src", clock);
    Progress s = stored("t");
    EXPECT_TRUE(s.isAuto);
    EXPECT_EQ(s.label, "Working \xC2\xB7 Bash");
    EXPECT_EQ(s.path, repo);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.agent, "claude");
    EXPECT_TRUE(readProgress(dir, clock).empty()); // the first call stays hidden

    noteToolCall(dir, "t", "Read", repo, clock);
    auto list = readProgress(dir, clock);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Working \xC2\xB7 Read (2 calls)");
    noteToolCall(dir, "t", "mcp__vesk__exec", repo, clock);
    EXPECT_EQ(stored("t").label, "Working \xC2\xB7 vesk exec (3 calls)");

    finishAutoProgress(dir, "t", clock);
    EXPECT_EQ(stored("t").state, "done");
    EXPECT_EQ(stored("t").percent, 100);
    clock.advance(8s);
    EXPECT_EQ(readProgress(dir, clock).size(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(readProgress(dir, clock).empty());
    EXPECT_FALSE(exists("t"));
}

// finishAutoProgress removes an automatic bar that saw only one call, and removes a reported bar
// too.
TEST_F(ProgressTest, TurnWithOneCallLeavesNoBar) {
    noteToolCall(dir, "t", "Bash", repo, clock);
    finishAutoProgress(dir, "t", clock);
    EXPECT_FALSE(exists("t"));
    // A reported bar ends with the turn too.
    ASSERT_TRUE(reportProgress(dir, false, target("r"), clock));
    finishAutoProgress(dir, "r", clock);
    EXPECT_FALSE(exists("r"));
}

// Waiting bars are still listed after 5h, never marked stalled, and summarised as "waiting" plus
// the label. A later tool call returns a reported bar to running, clears the waiting label and
// counts 1 call. A done bar is replaced by an automatic one.
TEST_F(ProgressTest, WaitingBars) {
    setWaitingProgress(dir, "t", repo, "Waiting for you", clock);
    Progress s = stored("t");
    EXPECT_EQ(s.state, "waiting");
    EXPECT_EQ(s.calls, 0);
    EXPECT_TRUE(s.isAuto);
    clock.advance(5h);
    auto list = readProgress(dir, clock);
    ASSERT_EQ(list.size(), 1u); // waiting bars never age out
    EXPECT_FALSE(list[0].stalled);
    EXPECT_EQ(progressSummary(list[0]), "waiting Waiting for you");

    // A reported bar put into waiting runs again on the next tool call, without the waiting text.
    Progress b = target("r");
    b.label = "deploy";
    ASSERT_TRUE(reportProgress(dir, false, b, clock));
    setWaitingProgress(dir, "r", repo, "Waiting for permission", clock);
    noteToolCall(dir, "r", "Bash", repo, clock);
    s = stored("r");
    EXPECT_EQ(s.state, "running");
    EXPECT_FALSE(s.isAuto);
    EXPECT_EQ(s.label, "");
    EXPECT_EQ(s.calls, 1);

    // A done bar is replaced by a fresh automatic one.
    Progress d = target("d");
    d.state = "done";
    ASSERT_TRUE(reportProgress(dir, false, d, clock));
    setWaitingProgress(dir, "d", repo, "Waiting for you", clock);
    EXPECT_TRUE(stored("d").isAuto);
}

// clearRunningProgress removes only a running bar. clearProgress removes any bar, and a missing
// one is not an error.
TEST_F(ProgressTest, ClearRunningKeepsFinishedBars) {
    noteToolCall(dir, "live", "Bash", repo, clock);
    Progress d = target("done");
    d.state = "failed";
    ASSERT_TRUE(reportProgress(dir, false, d, clock));
    clearRunningProgress(dir, "live");
    clearRunningProgress(dir, "done");
    EXPECT_FALSE(exists("live"));
    EXPECT_TRUE(exists("done"));
    clearProgress(dir, target("done"));
    EXPECT_FALSE(exists("done"));
    clearProgress(dir, target("none")); // nothing to remove is fine
}

// Bars at the same time come in file-name order (a, b, c), after the newer n. Invalid JSON, a file
// without state, a .tmp file and a folder are all skipped but left on disk.
TEST_F(ProgressTest, ReadingAgesAndOrders) {
    Progress a = target("a");
    ASSERT_TRUE(reportProgress(dir, false, a, clock));
    Progress c = target("c");
    ASSERT_TRUE(reportProgress(dir, false, c, clock));
    Progress b = target("b");
    ASSERT_TRUE(reportProgress(dir, false, b, clock));
    clock.advance(1s);
    Progress n = target("n");
    ASSERT_TRUE(reportProgress(dir, false, n, clock));
    test::writeFile(dir + "/junk.json", "not json");
    test::writeFile(dir + "/nostate.json", "{\"label\":\"x\"}");
    test::writeFile(dir + "/s-x.json.123.tmp", "{}");
    std::filesystem::create_directories(dir + "/folder.json");

    auto list = readProgress(dir, clock);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].session, "n");
    EXPECT_EQ(list[1].session, "a"); // equal times keep file-name order
    EXPECT_EQ(list[2].session, "b");
    EXPECT_EQ(list[3].session, "c");
    EXPECT_TRUE(fileExists(dir + "/junk.json"));
    EXPECT_TRUE(fileExists(dir + "/nostate.json"));

    // At 11 minutes without updates the bars are still listed but marked stalled.
    clock.advance(11min);
    list = readProgress(dir, clock);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].stalled);
    // At 61 minutes they are dropped from the list and their files deleted; a missing folder gives
    // an empty list.
    clock.advance(50min);
    EXPECT_TRUE(readProgress(dir, clock).empty());
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(readProgress(home() + "/missing", clock).empty());
}

// A blank name or a bare "mcp__" becomes "tools". Otherwise the mcp__ prefix is dropped, "__"
// becomes a space, and counts 0 and 1 show no call count. The summary is the state when there is
// no percent, "40%" with one, and step/total with the label when both are set; "failed" replaces
// them with the state and label.
TEST(ProgressText, LabelsAndSummaries) {
    EXPECT_EQ(autoProgressLabel("  ", 1), "Working \xC2\xB7 tools");
    EXPECT_EQ(autoProgressLabel("mcp__", 0), "Working \xC2\xB7 tools");
    EXPECT_EQ(autoProgressLabel("mcp__a__b__c", 4), "Working \xC2\xB7 a b c (4 calls)");
    Progress p;
    p.state = "running";
    p.percent = -1;
    EXPECT_EQ(progressSummary(p), "running");
    p.percent = 40;
    EXPECT_EQ(progressSummary(p), "40%");
    p.step = 2;
    p.total = 5;
    p.label = "build";
    EXPECT_EQ(progressSummary(p), "2/5 build");
    p.state = "failed";
    EXPECT_EQ(progressSummary(p), "failed build");
}

} // namespace

#include "store/gitflow.h"

namespace {

// Bar paths are cleaned before matching, so "repo/" and "repo/./x/.." both attach to repo in their
// original order. A bar with no path attaches nowhere, and the other worktree gets no bars.
TEST_F(ProgressTest, AttachToWorktreesByCleanPath) {
    std::vector<Worktree> wts(2);
    wts[0].path = repo;
    wts[1].path = home() + "/other";
    std::vector<Progress> bars(3);
    bars[0].path = repo + "/";
    bars[0].label = "one";
    bars[1].path = repo + "/./x/..";
    bars[1].label = "two";
    bars[2].label = "nowhere";
    attachProgress(wts, bars);
    ASSERT_TRUE(wts[0].progress.is_array());
    ASSERT_EQ(wts[0].progress.size(), 2u);
    EXPECT_EQ(wts[0].progress[0]["label"], "one");
    EXPECT_EQ(wts[0].progress[1]["label"], "two");
    EXPECT_FALSE(wts[1].progress.is_array() && !wts[1].progress.empty());
}

} // namespace
