/*
 * Tests keep-awake holds, stored as one JSON file per key in a folder under the temporary home,
 * with a FakeClock so every time and duration is exact. A take creates a hold or renews it, a
 * release either marks it for removal after a delay or deletes it at once, and a read lists the
 * holds in order while deleting those whose time has run out. Keys come from a session id or from
 * the parent process. The grace before a marked hold drops can come from config.json.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "store/awakehold.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class AwakeHoldTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Cleared so agent detection stays off unless a test sets it.
        unsetenv("CLAUDECODE");
        dir = home() + "/keepawake";
    }
    AwakeHold take(const std::string& key, std::string_view label = "", std::chrono::seconds ttl = 0s) {
        // The session passed along is the key without its two-character prefix, so "s-d" gives
        // "d". A failed take is recorded and yields an empty hold.
        auto r = takeAwakeHold(dir, key, key.substr(2), label, ttl, clock);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(AwakeHold{});
    }
    std::string dir;
    FakeClock clock;
};

TEST_F(AwakeHoldTest, KeysFromSessionOrParentProcess) {
    // The session id is trimmed, '/' becomes '-', and "s-" is prefixed. With no argument and no
    // environment variable the key is "p-" plus the parent process id, with an empty session.
    auto k = resolveAwakeHoldKey("  tab/1 ");
    EXPECT_EQ(k.key, "s-tab-1");
    EXPECT_EQ(k.session, "tab/1");
    setenv("VESK_TERMINAL_SESSION", "envtab", 1);
    EXPECT_EQ(resolveAwakeHoldKey("").key, "s-envtab");
    unsetenv("VESK_TERMINAL_SESSION");
    k = resolveAwakeHoldKey("");
    EXPECT_EQ(k.key, "p-" + std::to_string(::getppid()));
    EXPECT_EQ(k.session, "");
    AwakeHold h;
    h.key = k.key;
    EXPECT_EQ(awakeHoldSummary(h, clock), "process " + std::to_string(::getppid()) + ": held");
}

TEST_F(AwakeHoldTest, TimeToLiveDefaultsAndCap) {
    int64_t now = nowUnix(clock);
    // A zero or negative time to live means 2 hours, and anything above 24 hours is capped at 24.
    EXPECT_EQ(take("s-a").expiresAt, now + 2 * 3600);
    EXPECT_EQ(take("s-b", "", -5s).expiresAt, now + 2 * 3600);
    EXPECT_EQ(take("s-c", "", 30h).expiresAt, now + 24 * 3600);
    AwakeHold h = take("s-d", "", 10min);
    EXPECT_EQ(h.releaseAfter, -1);
    EXPECT_EQ(h.releasedAt, 0);
    // The file holds no release time while unreleased, but keeps releaseAfter at -1. Permissions
    // are owner-only, 0600.
    std::string text = test::readFile(dir + "/s-d.json");
    EXPECT_EQ(text, "{\"key\":\"s-d\",\"session\":\"d\",\"takenAt\":" + std::to_string(now) +
                        ",\"renewedAt\":" + std::to_string(now) + ",\"expiresAt\":" + std::to_string(now + 600) +
                        ",\"releaseAfter\":-1}");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/s-d.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AwakeHoldTest, RenewKeepsTakenAtAndLabel) {
    int64_t first = nowUnix(clock);
    take("s-t", "  long build  ", 1h);
    clock.advance(10min);
    // A renewal within the lifetime keeps takenAt and the trimmed label, and moves renewedAt and
    // expiresAt to now plus the new time to live.
    AwakeHold h = take("s-t", "", 1h);
    EXPECT_EQ(h.takenAt, first);
    EXPECT_EQ(h.renewedAt, first + 600);
    EXPECT_EQ(h.expiresAt, first + 600 + 3600);
    EXPECT_EQ(h.label, "long build");

    // After expiry a take starts anew.
    clock.advance(2h);
    // 10 min plus 2 h is past the 1 h expiry, so the take starts a new hold with a new takenAt and
    // no label.
    h = take("s-t", "", 1h);
    EXPECT_EQ(h.takenAt, nowUnix(clock));
    EXPECT_EQ(h.label, "");
}

TEST_F(AwakeHoldTest, ReleaseRules) {
    take("s-t", "x");
    int64_t t0 = nowUnix(clock);
    // A negative delay means "use the grace": the release is delayed, releaseAfter stays -1 and
    // releasedAt is now.
    auto r = releaseAwakeHold(dir, "s-t", -1s, clock);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.delayed);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.hold.releasedAt, t0);
    EXPECT_EQ(r.hold.releaseAfter, -1);
    clock.advance(30s);
    // A later release keeps the first release time, and an explicit delay of 48 h is capped at
    // 86400 s.
    r = releaseAwakeHold(dir, "s-t", 48h, clock);
    EXPECT_EQ(r.hold.releasedAt, t0); // a second release keeps the first time
    EXPECT_EQ(r.hold.releaseAfter, 86400);

    // Taking again holds again.
    EXPECT_EQ(take("s-t").releasedAt, 0);

    // A zero delay deletes the file at once, and the returned hold still carries its contents.
    r = releaseAwakeHold(dir, "s-t", 0s, clock);
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.delayed);
    EXPECT_EQ(r.hold.label, "x");
    EXPECT_FALSE(fileExists(dir + "/s-t.json"));

    r = releaseAwakeHold(dir, "s-none", -1s, clock);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.delayed);
    EXPECT_EQ(r.hold.key, "");
}

TEST_F(AwakeHoldTest, FailedReleaseWriteIsReported) {
    take("s-t");
    // A folder where the temporary file would go makes the write fail, even for root.
    std::filesystem::create_directory(dir + "/s-t.json." + std::to_string(::getpid()) + ".tmp");
    auto r = releaseAwakeHold(dir, "s-t", 5min, clock);
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.delayed);
    EXPECT_TRUE(r.error);
    AwakeHold h;
    // The failed write leaves the stored hold unreleased.
    ASSERT_TRUE(readAwakeHoldFile(dir + "/s-t.json", h));
    EXPECT_EQ(h.releasedAt, 0);
}

TEST_F(AwakeHoldTest, ReadingExpiresAndDrops) {
    take("s-b", "", 1h);
    clock.advance(1s);
    take("s-a", "", 3h);
    take("s-c", "", 3h);
    take("s-grace", "", 3h);
    releaseAwakeHold(dir, "s-grace", -1s, clock);
    take("s-past", "", 1h);
    // Released with a 2 h delay but expiring after 1 h, so its drop time is the earlier expiry.
    releaseAwakeHold(dir, "s-past", 2h, clock); // lingers past its expiry
    // A file without a key is skipped when reading but not deleted.
    test::writeFile(dir + "/foreign.json", "{\"nokey\":1}");

    auto holds = readAwakeHolds(dir, 5min, clock);
    ASSERT_EQ(holds.size(), 5u);
    EXPECT_EQ(holds[0].key, "s-b"); // oldest taken first, then file-name order
    EXPECT_EQ(holds[1].key, "s-a");
    EXPECT_EQ(holds[2].key, "s-c");
    EXPECT_EQ(holds[3].key, "s-grace");
    // A grace release drops at its release time plus the 300 s grace. The summary counts down from
    // that: 300 s reads 5m0s, and after 90 s, 210 s reads 3m30s.
    EXPECT_EQ(holds[3].dropsAt, nowUnix(clock) + 300);
    EXPECT_EQ(holds[4].dropsAt, holds[4].expiresAt);
    EXPECT_EQ(awakeHoldSummary(holds[3], clock), "session grace: releasing in 5m0s");
    clock.advance(90s);
    EXPECT_EQ(awakeHoldSummary(holds[3], clock), "session grace: releasing in 3m30s");

    // With a grace of 0 a hold released with the grace is gone at the next read.
    auto zero = readAwakeHolds(dir, 0s, clock);
    EXPECT_EQ(zero.size(), 4u);
    EXPECT_FALSE(fileExists(dir + "/s-grace.json"));
    // An hour later the 1 h holds and the lingering release are deleted. Only the two 3 h holds
    // remain.
    clock.advance(1h);
    holds = readAwakeHolds(dir, 5min, clock);
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_FALSE(fileExists(dir + "/s-past.json"));
    EXPECT_FALSE(fileExists(dir + "/s-b.json"));
    EXPECT_TRUE(fileExists(dir + "/foreign.json"));

    // Clearing removes every file in the folder, including the foreign one. A missing folder reads
    // as empty.
    clearAwakeHolds(dir);
    EXPECT_TRUE(readAwakeHolds(dir, 5min, clock).empty());
    EXPECT_FALSE(fileExists(dir + "/foreign.json"));
    EXPECT_TRUE(readAwakeHolds(home() + "/missing", 5min, clock).empty());
}

TEST_F(AwakeHoldTest, SummaryUnderClaudeCode) {
    setenv("CLAUDECODE", "1", 1);
    // With CLAUDECODE set the hold records the agent "claude", and the summary shows the full
    // session and the label.
    AwakeHold h = take("s-0123456789abcdef", "Claude Code working");
    EXPECT_EQ(h.agent, "claude");
    EXPECT_EQ(awakeHoldSummary(h, clock), "claude in session 0123456789abcdef: held (Claude Code working)");
    unsetenv("CLAUDECODE");
    // A renewal outside Claude Code keeps the agent.
    EXPECT_EQ(take("s-0123456789abcdef").agent, "claude");
}

TEST_F(AwakeHoldTest, KeyCannotLeaveTheFolder) {
    // '/' in a key becomes '-', so the file stays inside the folder as "..-escape.json".
    auto r = takeAwakeHold(dir, "../escape", "", "", 0s, clock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(fileExists(home() + "/escape.json"));
    EXPECT_TRUE(fileExists(dir + "/..-escape.json"));
}

} // namespace

namespace {

TEST_F(AwakeHoldTest, GraceFromTheConfiguration) {
    // The 5 minute default applies both when config.json is missing and when it cannot be parsed.
    // keepAwake.graceMinutes sets the grace in minutes.
    EXPECT_EQ(newAwakeGraceFromConfig(), 5min); // no config.json: the defaults
    std::filesystem::create_directories(dataDir());
    test::writeFile(dataDir() + "/config.json", R"({"projects":[],"keepAwake":{"graceMinutes":12}})");
    EXPECT_EQ(newAwakeGraceFromConfig(), 12min);
    test::writeFile(dataDir() + "/config.json", "{broken");
    EXPECT_EQ(newAwakeGraceFromConfig(), 5min);
}

} // namespace
