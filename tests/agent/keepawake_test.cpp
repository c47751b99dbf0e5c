/*
 * Tests the keep-awake controller against a fake power-request backend and a fake clock, then the
 * App wiring around it: the vesk:keepawake events sent to the shell, the hold files in
 * awakeHoldDir and the bound operations reached by the fnv1a32 hash of their names. In the
 * controller, the user's mode and the agents' mode combine into the mode in force, and recompute
 * turns that mode into acquire and release calls on the backend. The App tests drive it through
 * refreshKeepAwake and callBound and read the outcome back from the last event.
 */
#include <gtest/gtest.h>

#include "agent/bound/keepawake.h"
#include "base/files.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/fake_shell.h"
#include "store/config.h"
#include "store/progress.h"
#include "support/test_env.h"
#include "terminal/term.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Builds a hold whose expiresAt lies far beyond every clock these tests use, so it stays in force
// for the whole test.
AwakeHold hold(const std::string& key) {
    AwakeHold h;
    h.key = key;
    h.takenAt = h.renewedAt = 1;
    h.expiresAt = 4'000'000'000;
    return h;
}

// Renders the backend's calls as space-separated "op:handle" words, adding "+screen" for display
// requests: an acquire of handle 2 in mode 2 reads "acquire:2+screen".
std::string calls(const FakePowerRequests& p) {
    std::string out;
    for (const auto& c : p.calls())
        out += (out.empty() ? "" : " ") + c.op + ":" + std::to_string(c.handle) + (c.display ? "+screen" : "");
    return out;
}

// A negative seconds value selects setUserMode. The cases show modes outside 0 to 2 are refused, a
// timed request cannot ask for off, and seconds must lie in 1 to 86400, with 86400 itself
// accepted.
TEST(KeepAwake, SettersRefuseBadArguments) {
    keepAwake k(std::make_shared<FakePowerRequests>());
    struct Case {
        int mode;
        int64_t seconds; // < 0: SetKeepAwake
        const char* error;
    } cases[] = {
        {3, -1, "unknown keep-awake mode 3"},
        {-1, -1, "unknown keep-awake mode -1"},
        {0, 60, "a timed keep-awake needs a mode other than off"},
        {1, 0, "seconds must be between 1 and 86400"},
        {2, 86401, "seconds must be between 1 and 86400"},
    };
    for (const auto& c : cases) {
        auto r = c.seconds < 0 ? k.setUserMode(c.mode) : k.setUserModeFor(c.mode, c.seconds);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(k.setUserModeFor(1, 86400));
}

// The table gives the rule: the mode in force is the larger of the user's mode and the agent mode,
// and the agent mode counts only while a hold exists. So user 0 with agent 1 gives 1 when held and
// 0 when not. Any nonzero mode keeps exactly one live request.
TEST(KeepAwake, TheModeInForceFollowsTheUserAndTheHolds) {
    struct Case {
        int user, agentMode;
        bool held;
        int mode;
    } cases[] = {
        {1, 2, true, 2}, {2, 1, true, 2}, {0, 0, true, 0}, {0, 1, true, 1}, {0, 1, false, 0}, {1, 0, false, 1},
    };
    for (const auto& c : cases) {
        auto power = std::make_shared<FakePowerRequests>();
        keepAwake k(power);
        EXPECT_EQ(k.state().mode, 0);
        EXPECT_TRUE(k.state().holds.empty());
        ASSERT_TRUE(k.setUserMode(c.user));
        auto out = k.recompute(c.agentMode, c.held ? std::vector{hold("s-a")} : std::vector<AwakeHold>{});
        EXPECT_TRUE(out.applied);
        EXPECT_EQ(out.state.mode, c.mode) << c.user << " " << c.agentMode << " " << c.held;
        EXPECT_EQ(k.state().mode, c.mode);
        EXPECT_EQ(power->live().size(), c.mode ? 1u : 0u);
    }
}

// Going from mode 1 to 2, handle 2 is acquired before handle 1 is released, so the machine is
// never left without a request. Mode 0 releases the last one. No holds are passed, so agent mode 1
// has no effect.
TEST(KeepAwake, ANewRequestIsMadeBeforeTheOldOneEnds) {
    auto power = std::make_shared<FakePowerRequests>();
    keepAwake k(power);
    for (int mode : {1, 2, 0}) {
        ASSERT_TRUE(k.setUserMode(mode));
        ASSERT_TRUE(k.recompute(1, {}).applied);
    }
    EXPECT_EQ(calls(*power), "acquire:1 acquire:2+screen release:1 release:2");
    auto reasons = power->calls();
    EXPECT_EQ(reasons[0].reason, "Vesk: keep awake while sessions run");
    EXPECT_EQ(reasons[1].reason, "Vesk: keep awake, screen on");
    EXPECT_TRUE(power->live().empty());
}

// A refused acquire leaves mode 1 and its request alive while userMode already records 2. Calling
// refuse("") lifts the refusal, and the next recompute acquires 2 and then releases 1.
TEST(KeepAwake, ARefusedRequestKeepsTheOldOneAndIsTriedAgain) {
    auto power = std::make_shared<FakePowerRequests>();
    keepAwake k(power);
    ASSERT_TRUE(k.setUserMode(1));
    ASSERT_TRUE(k.recompute(1, {}).applied);
    power->refuse("no logind");
    ASSERT_TRUE(k.setUserMode(2));
    auto out = k.recompute(1, {});
    ASSERT_FALSE(out.applied);
    EXPECT_EQ(out.applied.error().message(), "the system refused the keep-awake request: no logind");
    EXPECT_EQ(out.state.mode, 1);
    EXPECT_EQ(out.state.userMode, 2);
    EXPECT_EQ(power->live().size(), 1u);
    power->refuse("");
    EXPECT_TRUE(k.recompute(1, {}).applied);
    EXPECT_EQ(k.state().mode, 2);
    EXPECT_EQ(calls(*power), "acquire:1 acquire:2+screen release:1");
}

// A 90-second mode sets userUntil to now plus 90 and is still in force at 89 s. At exactly 90 s it
// falls back to 0 and reports changed, and the JSON state then leaves out userUntil.
TEST(KeepAwake, ATimedModeEndsAtTheFirstRecomputationAfterItsEnd) {
    FakeClock clock;
    auto power = std::make_shared<FakePowerRequests>();
    keepAwake k(power, clock);
    ASSERT_TRUE(k.setUserModeFor(2, 90));
    auto out = k.recompute(1, {});
    EXPECT_EQ(out.state.userUntil, nowUnix(clock) + 90);
    EXPECT_EQ(Json(out.state)["userUntil"], nowUnix(clock) + 90);
    clock.advance(89s);
    EXPECT_EQ(k.recompute(1, {}).state.mode, 2);
    clock.advance(1s);
    out = k.recompute(1, {});
    EXPECT_EQ(out.state.mode, 0);
    EXPECT_TRUE(out.changed);
    Json j = out.state;
    EXPECT_FALSE(j.contains("userUntil"));
    EXPECT_EQ(j["holds"], Json::array());
    EXPECT_TRUE(power->live().empty());
}

// Each test gets an App with a config store in a fresh temporary home, and a keepAwake bound to
// the shared fake backend, so tests can inspect the power calls.
class KeepAwakeApp : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto store = newConfigStore();
        ASSERT_TRUE(store);
        app.config = std::move(*store);
        app.keepAwake = std::make_unique<keepAwake>(power);
    }
    size_t events() { return shell.eventsNamed("vesk:keepawake").size(); }
    Json lastEvent() { return Json::parse(*shell.eventsNamed("vesk:keepawake").back().data); }

    std::shared_ptr<FakePowerRequests> power = std::make_shared<FakePowerRequests>();
    test::FakeShell shell;
    App app{&shell};
};

// Two refreshes with nothing new send a single event. The fresh preferences give agent mode 1.
TEST_F(KeepAwakeApp, OneEventPerChange) {
    ASSERT_TRUE(refreshKeepAwake(app));
    ASSERT_TRUE(refreshKeepAwake(app));
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(lastEvent(), Json::parse(R"({"userMode":0,"mode":0,"agentMode":1,"holds":[]})"));

    // A hold taken, then renewed: each is a change; nothing new in between is not.
    FakeClock clock(std::chrono::system_clock::now());
    // Taking a hold makes mode 1. Renewing it 5 s later changes its renewedAt, so that refresh
    // sends another event.
    ASSERT_TRUE(takeAwakeHold(awakeHoldDir(), "p-1", "", "build", 0s, clock));
    ASSERT_TRUE(refreshKeepAwake(app));
    ASSERT_TRUE(refreshKeepAwake(app));
    EXPECT_EQ(events(), 2u);
    EXPECT_EQ(lastEvent()["mode"], 1);
    EXPECT_EQ(lastEvent()["holds"][0]["label"], "build");
    clock.advance(5s);
    ASSERT_TRUE(takeAwakeHold(awakeHoldDir(), "p-1", "", "build", 0s, clock));
    ASSERT_TRUE(refreshKeepAwake(app));
    EXPECT_EQ(events(), 3u);

    // The bound operations: a setter recomputes, KeepAwake does not.
    ASSERT_TRUE(callBound(app, fnv1a32("App.SetKeepAwake"), Json::array({2})));
    EXPECT_EQ(events(), 4u);
    auto st = callBound(app, fnv1a32("App.KeepAwake"), Json::array());
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["mode"], 2);
    EXPECT_EQ((*st)["userMode"], 2);
    auto bad = callBound(app, fnv1a32("App.SetKeepAwakeFor"), Json::array({1, 0}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "seconds must be between 1 and 86400");

    // Clearing the agents' holds leaves the user's mode.
    ASSERT_TRUE(callBound(app, fnv1a32("App.ClearAgentHolds"), Json::array()));
    EXPECT_EQ(lastEvent()["holds"], Json::array());
    EXPECT_EQ(lastEvent()["mode"], 2);
    EXPECT_TRUE(listJsonFiles(awakeHoldDir()).empty());

    // Shutdown ends the request.
    app.shutdown();
    EXPECT_TRUE(power->live().empty());
}

// With an empty terminal manager, the "s-" hold names a tab that no longer exists, so refresh
// drops it and deletes its file. The "p-" hold survives and alone gives mode 1.
TEST_F(KeepAwakeApp, HoldsOfTabsThatAreGoneAreSwept) {
    app.terms = std::make_shared<termManager>(termManagerHooks{});
    ASSERT_TRUE(takeAwakeHold(awakeHoldDir(), "s-0123456789abcdef", "0123456789abcdef", "Claude Code working", 0s));
    ASSERT_TRUE(takeAwakeHold(awakeHoldDir(), "p-42", "", "release build", 0s));
    ASSERT_TRUE(refreshKeepAwake(app));
    auto holds = lastEvent()["holds"];
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0]["label"], "release build");
    EXPECT_FALSE(fileExists(awakeHoldDir() + "/s-0123456789abcdef.json"));

    // The last hold going lets the machine sleep again.
    ASSERT_TRUE(callBound(app, fnv1a32("App.ClearAgentHolds"), Json::array()));
    EXPECT_EQ(lastEvent()["mode"], 0);
    EXPECT_EQ(calls(*power), "acquire:1 release:1");
}

// Out-of-range preferences are clamped, agentMode 7 to 2 and graceMinutes 5000 to 1440, and the
// setter sends an event showing the new agent mode.
TEST_F(KeepAwakeApp, PreferencesAreClampedAndRecompute) {
    ASSERT_TRUE(callBound(app, fnv1a32("App.SetKeepAwakePrefs"), Json::array({Json{{"agentMode", 7}, {"graceMinutes", 5000}, {"askBeforeOff", false}}})));
    auto p = callBound(app, fnv1a32("App.GetKeepAwakePrefs"), Json::array());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Json::parse(R"({"agentMode":2,"graceMinutes":1440,"askBeforeOff":false})"));
    EXPECT_EQ(lastEvent()["agentMode"], 2);
}

} // namespace
