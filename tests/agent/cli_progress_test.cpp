// `vesk progress` and `vesk awake` as an agent runs them: texts and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <unistd.h>

#include "base/json_record.h"
#include "store/awakehold.h"
#include "store/progress.h"
#include "support/test_env.h"

using namespace vesk;
using namespace vesk::test;

namespace {

// Runs the vesk binary with its progress and keep-awake folders under the temp home, as the
// terminal tab tab1 unless another session is given.
class CliProgressTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        progressDir = home() + "/progress";
        holdDir = home() + "/keepawake";
    }
    ProcessResult vesk(std::vector<std::string> args, std::string session = "tab1") {
        std::vector<std::pair<std::string, std::string>> env = {{"VESK_PROGRESS_DIR", progressDir},
                                                                {"VESK_KEEPAWAKE_DIR", holdDir}};
        // An empty session leaves VESK_TERMINAL_SESSION unset, so the command runs as if outside
        // any tab.
        if (!session.empty()) env.emplace_back("VESK_TERMINAL_SESSION", session);
        return runVesk(args, home(), std::nullopt, env);
    }
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // Runs the steps in order in one tab and checks each one's exit code and output.
    void expectAll(const std::vector<Step>& steps) {
        for (auto& s : steps) {
            auto r = vesk(s.args);
            std::string label = ::testing::PrintToString(s.args);
            EXPECT_EQ(r.exitCode, s.code) << label;
            EXPECT_EQ(r.out, s.out) << label;
            EXPECT_EQ(r.err, s.err) << label;
        }
    }
    std::string progressDir, holdDir;
};

const std::string kProgressUsage =
    "usage: vesk progress [PERCENT] [\"label\"] [--step N --total M] [--done|--failed|--clear] [--session ID] "
    "[--dir PATH]\n";

} // namespace

// The steps share tab1's bar, each seeing what the earlier ones left. "3 of 7" sets 3% with label
// "of 7", and a later bare label keeps the 3%. A percent over 100, a negative number, or a
// non-numeric or negative step or total prints the usage on stderr with exit 1.
TEST_F(CliProgressTest, ReportsListsAndClears) {
    std::vector<Step> steps = {
        {{"progress"}, 0, "No running tasks.\n", ""},
        {{"progress", "40%"}, 0, "session tab1: 40%\n", ""},
        {{"progress", "3", "of", "7"}, 0, "session tab1: 3% of 7\n", ""},
        {{"progress", "building", "docs"}, 0, "session tab1: 3% building docs\n", ""},
        {{"progress", "--step", "2", "--total", "5", "tests"}, 0, "session tab1: 2/5 tests\n", ""},
        // Only a session flag: a listing of every bar.
        {{"progress", "--session", "other"}, 0, "session tab1: 2/5 tests\n", ""},
        {{"progress", "150"}, 1, "", kProgressUsage},
        {{"progress", "-5"}, 1, "", kProgressUsage},
        {{"progress", "--step", "x", "label"}, 1, "", kProgressUsage},
        {{"progress", "--total", "-1", "label"}, 1, "", kProgressUsage},
        {{"progress", "--done", "all green"}, 0, "session tab1: done all green\n", ""},
        {{"progress", "--clear"}, 0, "session tab1: cleared\n", ""},
        {{"progress"}, 0, "No running tasks.\n", ""},
        {{"progress", "--failed"}, 0, "session tab1: failed\n", ""},
    };
    expectAll(steps);
}

// --dir and --directory both name a worktree folder, which keys the bar when no tab is set.
TEST_F(CliProgressTest, WorktreeBarOutsideATab) {
    std::string folder = home() + "/work";
    std::filesystem::create_directories(folder);
    auto r = vesk({"progress", "10", "--dir", folder}, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "worktree " + folder + ": 10%\n");
    r = vesk({"progress", "--clear", "--directory", folder}, "");
    EXPECT_EQ(r.out, "worktree " + folder + ": cleared\n");
}

// Tool calls noted for tab9 form an automatic bar that a listing shows only from the second call
// on, with the call count.
TEST_F(CliProgressTest, AutomaticBarHiddenUntilItsSecondCall) {
    noteToolCall(progressDir, "tab9", "Bash", home());
    EXPECT_EQ(vesk({"progress"}).out, "No running tasks.\n");
    noteToolCall(progressDir, "tab9", "Read", home());
    EXPECT_EQ(vesk({"progress"}).out, "session tab9: running Working \u00b7 Read (2 calls)\n");
}

// The hold steps share tab1: a zero or non-numeric --ttl and a negative --in are refused, and an
// unknown word gives the awake usage.
TEST_F(CliProgressTest, AwakeHoldStatusRelease) {
    std::vector<Step> steps = {
        {{"awake"}, 0, "No agent is keeping the computer awake.\n", ""},
        {{"awake", "release"}, 0, "No hold to release.\n", ""},
        {{"awake", "hold", "long", "build"}, 0, "session tab1: held (long build)\n", ""},
        {{"awake", "status"}, 0, "session tab1: held (long build)\n", ""},
        // A renewal without a label keeps the label.
        {{"awake", "hold", "--ttl", "30"}, 0, "session tab1: held (long build)\n", ""},
        {{"awake", "hold", "--ttl", "0"}, 1, "", "vesk: --ttl takes minutes\n"},
        {{"awake", "hold", "--ttl", "soon"}, 1, "", "vesk: --ttl takes minutes\n"},
        {{"awake", "release", "--in", "-1"}, 1, "", "vesk: --in takes minutes (0 releases right away)\n"},
        {{"awake", "sleep"}, 1, "",
         "usage: vesk awake hold [\"label\"] [--ttl MIN] | release [--in MIN] | status   [--session ID]\n"},
        {{"awake", "release"}, 0, "Released; the computer may sleep again after the grace period.\n", ""},
    };
    expectAll(steps);
    // Released with the default grace of 5 minutes: still listed, counting down.
    auto r = vesk({"awake"});
    // The elapsed whole seconds decide the text, so either 5m0s or 4m5Xs is accepted.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("session tab1: releasing in 4m5\\ds \\(long build\\)\n|"
                                                   "session tab1: releasing in 5m0s \\(long build\\)\n")))
        << r.out;
    // Released at once: the file is gone.
    r = vesk({"awake", "release", "--in", "0"});
    EXPECT_EQ(r.out, "Released.\n");
    // A release with --in 0 deletes the hold file itself.
    EXPECT_FALSE(std::filesystem::exists(holdDir + "/s-tab1.json"));
    EXPECT_EQ(vesk({"awake"}).out, "No agent is keeping the computer awake.\n");
}

TEST_F(CliProgressTest, AwakeOutsideATabHoldsPerParentProcess) {
    auto r = vesk({"awake", "hold"}, "");
    // Without a session the hold is keyed on the parent process, here the test process that
    // spawned vesk.
    EXPECT_EQ(r.out, "process " + std::to_string(::getpid()) + ": held\n");
    EXPECT_TRUE(std::filesystem::exists(holdDir + "/p-" + std::to_string(::getpid()) + ".json"));
}

// A release that cannot be written leaves the hold in force, and says so.
TEST_F(CliProgressTest, AwakeReleaseReportsAFailedWrite) {
    // The hold's file name leaves no room for the writer's temporary name beside it.
    std::string session(245, 'x');
    // The hold file's name is "s-" plus 245 bytes plus ".json", 252 bytes in all, close to the
    // usual 255-byte name limit.
    AwakeHold hold;
    hold.key = "s-" + session;
    hold.session = session;
    hold.takenAt = hold.renewedAt = nowUnix();
    hold.expiresAt = hold.takenAt + 3600;
    hold.releaseAfter = -1;
    std::filesystem::create_directories(holdDir);
    writeFile(holdDir + "/" + hold.key + ".json", dumpJson(Json(hold)));
    auto r = vesk({"awake", "release", "--session", session});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vesk: release: ")) << r.err;
    AwakeHold after;
    // Reading the file back shows the failed release left releasedAt at 0.
    ASSERT_TRUE(readAwakeHoldFile(holdDir + "/" + hold.key + ".json", after));
    EXPECT_EQ(after.releasedAt, 0);
}
