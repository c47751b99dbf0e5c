// The boards in the desktop process: the page's methods are bound, and the key confirmations the
// cloud asks are kept once on the board runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "boards/runtime.h"
#include "shell/cardstarts.h"
#include "terminal/term.h"
#include "cloud/account.h"
#include "cloud/bound/cloud.h"
#include "store/config.h"
#include "support/app_fixture.h"

namespace vesk::test {
namespace {

class BoardAppTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        keep("VESK_CLOUD_API_BASE", "http://127.0.0.1:9");
        ASSERT_NO_FATAL_FAILURE(startApp());
    }
};

// The summary is refused in steps. First the project is not marked synced. Once it is synced with
// a cloud project ID, the refusal is for lack of a sign-in. An unknown project ID fails before any
// cloud check.
TEST_F(BoardAppTest, TheBoardMethodsAnswerThePage) {
    auto p = app->config->createProject("Harbour", "");
    ASSERT_TRUE(p);
    auto notSynced = call("ProjectBoardSummary", {p->id});
    ASSERT_FALSE(notSynced);
    EXPECT_EQ(notSynced.error().message(), "Harbour is not synced to Vesk Cloud yet");
    ASSERT_TRUE(app->config->updateProject(p->id, [](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = "cloud-1";
        return {};
    }));
    auto gated = call("ProjectBoardSummary", {p->id});
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().message(), "Sign in to Vesk Cloud under Settings, Cloud account.");
    auto viewerless = call("CreateDefaultBoard", {"nope"});
    ASSERT_FALSE(viewerless);
    EXPECT_EQ(viewerless.error().message(), "no such project");
    // A reference of only spaces still counts as a successful call.
    EXPECT_TRUE(call("OpenCardRef", {"   "}));
}

// The cloud state's asked set and the board runtime's confirms set act as one record. A key noted
// through either is seen by the other, and forgetting it through the cloud side frees it for both.
TEST_F(BoardAppTest, KeyConfirmationsAreNotedOnTheBoardRuntime) {
    ASSERT_TRUE(app->boardRT);
    cloudState& st = cloudOf(*app);
    EXPECT_TRUE(st.asked.noteOnce("user-1", st.now()));
    EXPECT_FALSE(st.asked.noteOnce("user-1", st.now()));
    // Already noted through the cloud state, so the runtime reports it as not new.
    EXPECT_FALSE(app->boardRT->rt.noteOnce(boardRuntime::once::confirms, "user-1", st.now()));
    st.asked.forgetOnce("user-1");
    EXPECT_TRUE(app->boardRT->rt.noteOnce(boardRuntime::once::confirms, "user-1", st.now()));
}

TEST_F(BoardAppTest, TheCloudReachesTheBoardsThroughItsHooks) {
    cloudState& st = cloudOf(*app);
    // The app fills in the cloud state's host hooks, so the cloud can reach the boards without
    // knowing them.
    ASSERT_TRUE(st.host.boardUpdated);
    ASSERT_TRUE(st.host.pruneBoardCaches);
    ASSERT_TRUE(writeBoardCache("gone", 1, "t", {}, {}, {}));
    app->boardRT->rt.project("gone");
    st.host.pruneBoardCaches();
    // After pruning, the runtime's cache and the stored cache of a project with no local
    // counterpart are both empty.
    EXPECT_TRUE(app->boardRT->rt.cached().empty());
    EXPECT_FALSE(readBoardCache("gone"));
    // An event for a project this computer does not have asks nothing.
    st.host.boardUpdated("unknown", 0);
    EXPECT_TRUE(app->boardRT->rt.cached().empty());
}

// The page opens a card's tab with the token of the parked start.
TEST_F(BoardAppTest, ACardStartGetsItsTabThroughTheToken) {
    // The emit hook plays the page. On the open-card-tab event it checks the folder and reference,
    // then creates the tab with the event's token, as the page would.
    std::vector<std::thread> page;
    std::string folder = home(), ref = "ACM-4";
    shell.setOnEmit([&](std::string_view name, const std::optional<std::string>& data) {
        if (name != "vesk:open-card-tab") return;
        auto j = Json::parse(*data);
        EXPECT_EQ(j["dir"], folder);
        EXPECT_EQ(j["cardRef"], ref);
        // Called on another thread so the emit hook returns while the start is still waiting for
        // its tab.
        page.emplace_back([this, j] { (void)call("CreateTerminalSession", {j["dir"], 80, 24, "main", j["token"]}); });
    });
    auto tab = requestCardTab(*app, pendingCardStart{"card-1", "ACM-4", "cloud-1", folder, "the brief", ""});
    // Joined only after requestCardTab returns, and cleared so the second half starts with no
    // threads.
    for (auto& t : page) t.join();
    page.clear();
    ASSERT_TRUE(tab) << tab.error().message();
    // The new tab is bound to the card ID and carries the brief from the pending start.
    auto bound = app->terms->tabForCard("card-1");
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, *tab);
    for (const auto& s : app->terms->list())
        if (s.ID == *tab) {
            EXPECT_EQ(s.Card->brief, "the brief");
        }

    // A tab that cannot start fails the waiting start too.
    folder = home() + "/missing";
    ref = "ACM-5";
    auto failed = requestCardTab(*app, pendingCardStart{"card-2", "ACM-5", "cloud-1", folder, "", ""});
    for (auto& t : page) t.join();
    page.clear();
    ASSERT_FALSE(failed);
    // The failure comes from the tab itself rather than from a missing window, and no binding is
    // left behind.
    EXPECT_FALSE(failed.error().is(errWindowNotOpen));
    EXPECT_FALSE(app->terms->tabForCard("card-2"));
}

TEST_F(BoardAppTest, WithoutAPageTheStartEndsAndItsTokenIsRefused) {
    // With the wait cut to 100 ms and an emit hook that only records the token, no tab ever
    // arrives in time.
    app->cardTabWait = std::chrono::milliseconds(100);
    std::string token;
    shell.setOnEmit([&](std::string_view name, const std::optional<std::string>& data) {
        if (name == "vesk:open-card-tab") token = Json::parse(*data)["token"];
    });
    auto tab = requestCardTab(*app, pendingCardStart{"card-1", "ACM-4", "cloud-1", home(), "", ""});
    ASSERT_FALSE(tab);
    EXPECT_TRUE(tab.error().is(errWindowNotOpen));
    EXPECT_EQ(tab.error().message(), "Vesk window is not open");
    // The token of the ended start is refused, and no session is created for it.
    auto late = call("CreateTerminalSession", {home(), 80, 24, "main", token});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "that card start is no longer waiting for a tab. Start the card again");
    EXPECT_TRUE(app->terms->list().empty());
}

TEST_F(BoardAppTest, RestoredCardTabsComeBackBoundThroughAToken) {
    // Saving restore state gives each card-bound tab a 32-character token in its entry and plain
    // tabs none. The token rebinds a new tab to the card once, and a second use is refused.
    auto s = app->terms->createSession(home(), 80, 24, "main", cardBinding{"card-9", "ACM-9", "cloud-1", ""});
    ASSERT_TRUE(s) << s.error().message();
    auto plain = app->terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(plain);
    app->terms->saveRestoreState();
    auto entries = call("ReadRestoreState", Json::array());
    ASSERT_TRUE(entries) << entries.error().message();
    // The entries come back in creation order: the card tab first, the plain tab second.
    ASSERT_EQ(entries->size(), 2u);
    std::string token = (*entries)[0].value("cardToken", "");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_FALSE((*entries)[1].contains("cardToken"));
    app->terms->closeSession(s->ID);
    auto again = call("CreateTerminalSession", {home(), 80, 24, "main", token});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["card"]["cardId"], "card-9");
    auto twice = call("CreateTerminalSession", {home(), 80, 24, "main", token});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "that card start is no longer waiting for a tab. Start the card again");
}

} // namespace
} // namespace vesk::test
