// Progress bars of card tabs mirrored to their cards: pacing, back-off and stopping, on an
// injected clock.
#include <gtest/gtest.h>

#include "boards/cardprogress.h"
#include "card_fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixture whose board runs on the injected clock, so each test decides when pacing and back-off
// waits have passed. SetUp leaves one card bound to one tab and claimed by that tab, the state a
// mirror needs before anything is posted.
class CardProgressTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        // The board must exist before wiring and the project; the card must exist before bindTab,
        // whose binding carries card.id; and the claim needs the tab's session ID.
        board = makeBoards(&clock);
        wire(*board);
        project();
        card = newCard("Mirrored");
        tab = bindTab();
        claimFor(tab);
    }
    // Returns an empty ID when creation fails, so a failed setup shows up as failed expectations
    // rather than a crash.
    std::string bindTab() {
        auto s = terms->createSession("", 80, 24, "main",
                                      cardBinding{card.id, cardRef(card.project_key, card.seq), cloudID, ""});
        EXPECT_TRUE(s) << s.error().message();
        return s ? s->ID : "";
    }
    void claimFor(const std::string& session) {
        // Force lets the claim take the card from whoever holds it, which is how the stop test
        // hands the card back from "web-session".
        auto r = cloud->request("POST", "/v1/cards/" + card.id + "/claim",
                                json{{"session", session}, {"force", true}}.dump(), token);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    Progress bar(const std::string& state, int percent, const std::string& label = "", const std::string& session = "") {
        Progress b;
        // An empty session means the fixture's own tab.
        b.session = session.empty() ? tab : session;
        b.state = state;
        b.percent = percent;
        b.label = label;
        return b;
    }
    // Comparing the count of these bodies before and after a pass tells whether the pass made an
    // attempt. Failed posts are counted too, as the back-off steps expect.
    std::vector<json> sent() { return bodies("POST", "/v1/cards/" + card.id + "/progress"); }
    void failNext(int times, int status = 500, const std::string& code = "") {
        json f = {{"method", "POST"}, {"path", "/v1/cards/*/progress"}, {"status", status}, {"times", times}};
        if (!code.empty()) f["code"] = code;
        cloud->admin("POST", "/faults", f);
    }

    cardRow card;
    std::string tab;
};

TEST_F(CardProgressTest, PacingAndBackOff) {
    struct Step {
        int advance; // seconds before the pass
        Progress bar;
        bool attempt;
        const char* why;
    };
    // Each step moves the clock, runs one pass and expects exactly one new post or none. In the
    // first table a bar is sent at 0 s. The same bar at 1 s is skipped. 20 % at 3 s is held, since
    // only 3 s have passed. The same bar at 5 s is sent. A new state at 6 s is sent only 1 s
    // later.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            size_t before = sent().size();
            clock.advance(std::chrono::seconds(s.advance));
            mirrorProgressToCard(*board, {s.bar});
            EXPECT_EQ(sent().size(), before + (s.attempt ? 1 : 0)) << s.why;
        }
    };
    run({
        {0, bar("running", 10, "build"), true, "the first bar"},
        {1, bar("running", 10, "build"), false, "unchanged"},
        {2, bar("running", 20, "build"), false, "a new percentage 3 s after the send"},
        {2, bar("running", 20, "build"), true, "the same 5 s after the send"},
        {1, bar("waiting", 20, "build"), true, "a new state at once"},
        {0, bar("", 50), false, "no state"},
    });
    // Failures back off 5 s doubling, up to 300 s.
    failNext(9);
    std::vector<Step> failing = {{1, bar("running", 30), true, "failure 1"}};
    // Eight waits follow the first failure: 5 s doubling to 160 s, then 320 s capped at 300 s.
    // With failNext(9), the first failure plus eight retries makes nine failures.
    int waits[] = {5, 10, 20, 40, 80, 160, 300, 300};
    for (int i = 0; i < 8; i++) {
        // The state alternates so every held bar differs from the last one by state. This shows
        // that a back-off wait also holds back a state change that pacing alone would send at
        // once.
        failing.push_back({waits[i] - 1, bar(i % 2 ? "running" : "waiting", 30), false, "inside the wait"});
        failing.push_back({1, bar(i % 2 ? "running" : "waiting", 31), true, "the wait is over"});
    }
    run(failing);
    // The next wait after the ninth failure is 300 s, which the run below waits out exactly.
    EXPECT_EQ(board->rt.mirror(card.id)->failures, 9);
    // A success clears the count.
    run({{300, bar("done", 100), true, "after the last wait"}});
    EXPECT_EQ(board->rt.mirror(card.id)->failures, 0);
    EXPECT_EQ(board->rt.mirror(card.id)->state, "done");
}

TEST_F(CardProgressTest, WhatIsSent) {
    ASSERT_TRUE(config->setCloudDeviceID(deviceID));
    // A percent of -1 is posted as it is, and a label of blanks is left out of the body.
    Progress b = bar("running", -1, "   ");
    mirrorProgressToCard(*board, {b});
    // Six seconds puts the second bar past the 5 s pacing of a percentage change.
    clock.advance(6s);
    Progress c = bar("running", 40, "  tests  ");
    c.step = 2;
    c.total = 5;
    mirrorProgressToCard(*board, {c});
    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], (json{{"session", tab}, {"state", "running"}, {"agent", "claude-code"},
                               {"device_id", deviceID}, {"percent", -1}}));
    // The label is trimmed, and step and total appear once they are set.
    EXPECT_EQ(bodies[1], (json{{"session", tab}, {"state", "running"}, {"agent", "claude-code"},
                               {"device_id", deviceID}, {"percent", 40}, {"step", 2}, {"total", 5},
                               {"label", "tests"}}));
    // Bars of unbound or exited tabs are not mirrored.
    auto loose = terms->createSession("", 80, 24, "main", std::nullopt);
    ASSERT_TRUE(loose);
    // Advancing the clock rules out pacing as the reason nothing is sent.
    clock.advance(6s);
    mirrorProgressToCard(*board, {bar("failed", 1, "", loose->ID), bar("failed", 1, "", "no-such-tab")});
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(CardProgressTest, StopsForACardHeldElsewhereAndResumesWithANewMirror) {
    mirrorProgressToCard(*board, {bar("running", 10)});
    ASSERT_EQ(sent().size(), 1u);
    claimFor("web-session");
    clock.advance(1s);
    mirrorProgressToCard(*board, {bar("waiting", 10)});
    EXPECT_EQ(sent().size(), 2u); // refused: NOT_CLAIM_HOLDER
    EXPECT_TRUE(board->rt.mirror(card.id)->stopped);
    // 400 s is past the longest back-off wait of 300 s. So a stopped mirror stays stopped over
    // time, rather than waiting out a back-off.
    clock.advance(400s);
    mirrorProgressToCard(*board, {bar("running", 90)});
    EXPECT_EQ(sent().size(), 2u);

    claimFor(tab);
    // Noting the tab as the card's mirror again resumes it, and the next pass posts without
    // waiting.
    board->rt.noteCardMirror(card.id, tab, tab);
    mirrorProgressToCard(*board, {bar("running", 90)});
    EXPECT_EQ(sent().size(), 3u);

    // Claimed on another device as the board cache knows it: nothing is sent.
    ASSERT_TRUE(config->setCloudDeviceID(deviceID));
    auto other = cloud->request("POST", "/v1/cards/" + card.id + "/claim",
                                json{{"session", tab}, {"device_id", "other-device"}, {"force", true}}.dump(), token);
    ASSERT_EQ(other.status, 200);
    ASSERT_TRUE(board->boardPull(*config->findProject(config->projects()[0].id)));
    clock.advance(1s);
    mirrorProgressToCard(*board, {bar("waiting", 90)});
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(board->rt.mirror(card.id)->stopped);
}

TEST_F(CardProgressTest, TheMirrorFollowsTheCardToANewTab) {
    // One failure puts the mirror into back-off before its tab closes.
    failNext(1);
    mirrorProgressToCard(*board, {bar("running", 10)});
    EXPECT_EQ(board->rt.mirror(card.id)->failures, 1);
    terms->closeSession(tab);
    std::string next = bindTab();
    claimFor(next);
    mirrorProgressToCard(*board, {bar("running", 10, "", next)});
    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 2u); // no back-off wait for the new tab
    EXPECT_EQ(bodies[1]["session"], next);
    EXPECT_EQ(board->rt.mirror(card.id)->tab, next);
    EXPECT_EQ(board->rt.mirror(card.id)->failures, 0);
}

} // namespace
} // namespace vesk::test
