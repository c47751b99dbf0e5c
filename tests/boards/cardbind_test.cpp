// Binding a running tab to a card, releasing a card from the board, and the card handed back
// when the tab working on it closes.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "boards/cardbind.h"
#include "boards/cardstart.h"
#include "card_fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Points the close hook at reportAgentGone, so closing a card-bound tab reports its card as handed
// back.
class CardBindTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        closedHook = [this](const cardBinding& c, const std::string& tab) {
            reportAgentGone(*board, c.cardId, c.cardRef, c.cloudProjectId, c.brief, tab);
        };
    }
    std::string tabIn(const std::string& dir) {
        // A plain tab with no card binding. The ID is empty if creation failed.
        auto s = terms->createSession(dir, 80, 24, "main", std::nullopt);
        EXPECT_TRUE(s) << s.error().message();
        return s ? s->ID : "";
    }
    static std::string errorOf(const Result<void>& r) { return r ? "no error" : r.error().message(); }
    void closeAndWait(const std::string& tab) {
        // Waits until the close hook has run at least once more than before this close.
        int before = closedCalls;
        terms->closeSession(tab);
        ASSERT_TRUE(eventually([&] { return closedCalls > before; }));
    }
};

TEST_F(CardBindTest, BindingATabClaimsTheCardForIt) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Bind me");
    std::string tab = tabIn(repo);

    // The checks come in order: missing arguments first, then a tab that is not running.
    EXPECT_EQ(errorOf(BindTabToCard(*board, "", card.id)), "binding a tab needs the tab and the card");
    EXPECT_EQ(errorOf(BindTabToCard(*board, "nope", card.id)), "that tab is not running anymore");
    // A card in no cached board: the project of the tab's folder.
    ASSERT_TRUE(BindTabToCard(*board, tab, card.id));
    // Binding claims the card with the tab as session and without force. It records the tab in the
    // manager, writes cards/s-<tab>.json and mirrors the session, all without patching the card.
    auto claims = bodies("POST", "/v1/cards/" + card.id + "/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0]["session"], tab);
    EXPECT_EQ(claims[0]["force"], false);
    auto bound = terms->tabForCard(card.id);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, tab);
    EXPECT_TRUE(std::filesystem::exists(dataDir() + "/cards/s-" + tab + ".json"));
    EXPECT_EQ(board->rt.mirror(card.id)->session, tab);
    EXPECT_TRUE(bodies("PATCH", "/v1/cards/" + card.id).empty());

    // Held elsewhere.
    cardRow taken = newCard("Taken");
    // Claimed on the web under session web, so binding another tab to it is refused.
    ASSERT_EQ(cloud->request("POST", "/v1/cards/" + taken.id + "/claim", json{{"session", "web"}}.dump(), token).status,
              200);
    std::string second = tabIn(repo);
    EXPECT_EQ(errorOf(BindTabToCard(*board, second, taken.id)), "that card is already started somewhere else");

    // A tab in a folder of no synced project.
    std::filesystem::create_directories(home() + "/loose");
    cardRow loose = newCard("Loose");
    EXPECT_EQ(errorOf(BindTabToCard(*board, tabIn(home() + "/loose"), loose.id)),
              "this tab's project is not synced to Vesk Cloud");

    // Viewers change nothing.
    ASSERT_TRUE(config->updateProject(p.id, [](Project& q) -> Result<void> {
        q.role = "viewer";
        return {};
    }));
    EXPECT_EQ(errorOf(BindTabToCard(*board, second, loose.id)), "you can view this board. Editors change it");
    EXPECT_EQ(errorOf(ReleaseCard(*board, card.id, "done")), "you can view this board. Editors change it");
}

TEST_F(CardBindTest, ReleasingFromTheBoard) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Release me");
    EXPECT_EQ(errorOf(ReleaseCard(*board, "", "done")), "no card to release");
    EXPECT_EQ(errorOf(ReleaseCard(*board, card.id, "waiting")),
              "release outcome must be review, done, stopped or failed");

    // Without a tab: an empty session, forced.
    ASSERT_TRUE(ReleaseCard(*board, card.id, "stopped"));
    auto r = bodies("POST", "/v1/cards/" + card.id + "/release");
    ASSERT_EQ(r.size(), 1u);
    // With no tab, the release carries an empty session and force true.
    EXPECT_EQ(r[0], (json{{"session", ""}, {"outcome", "stopped"}, {"force", true}}));

    // With its tab: the tab is unbound and the mirror dropped.
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(ReleaseCard(*board, card.id, "review"));
    r = bodies("POST", "/v1/cards/" + card.id + "/release");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["session"], started->tab);
    EXPECT_FALSE(terms->tabForCard(card.id));
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/cards/s-" + started->tab + ".json"));
    EXPECT_FALSE(board->rt.mirror(card.id));
    // Closing the unbound tab reports nothing.
    terms->closeSession(started->tab);
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/comments").empty());
}

TEST_F(CardBindTest, ClosingAClaimedTabHandsTheCardBackOnce) {
    // The comment's time is local time with a leading zero.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_hour = 9;
    local.tm_min = 5;
    // -1 lets mktime decide whether daylight time applies at that local time.
    local.tm_isdst = -1;
    clock.set(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    // The boards from SetUp have no clock, so they are replaced with boards on this clock and
    // wired again.
    board = makeBoards(&clock);
    wire(*board);
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Gone");
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_NO_FATAL_FAILURE(closeAndWait(started->tab));
    auto comments = bodies("POST", "/v1/cards/" + card.id + "/comments");
    ASSERT_EQ(comments.size(), 1u);
    // The time in the comment is the fixed clock's local hour and minute, zero-padded.
    EXPECT_EQ(comments[0]["body"], "The agent working this card is gone: its Vesk tab closed at 09:05. Nothing was "
                                   "recorded as finished, so the card is free to be picked up again.");
    auto releases = bodies("POST", "/v1/cards/" + card.id + "/release");
    ASSERT_EQ(releases.size(), 1u);
    // The closing tab's own session releases the card as stopped without force, leaving it
    // unclaimed.
    EXPECT_EQ(releases[0], (json{{"session", started->tab}, {"outcome", "stopped"}, {"force", false}}));
    EXPECT_FALSE(cardNow(card.id).claimed_by);
}

TEST_F(CardBindTest, AClaimTakenElsewhereOrAReleasedCardIsLeftAlone) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});

    // Force-claimed on the web before the tab closes: no comment, no release.
    cardRow card = newCard("Taken over");
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(started) << started.error().message();
    // A forced claim under another session takes the card while its tab is still open.
    ASSERT_EQ(cloud->request("POST", "/v1/cards/" + card.id + "/claim",
                             json{{"session", "web-7"}, {"force", true}}.dump(), token)
                  .status,
              200);
    ASSERT_NO_FATAL_FAILURE(closeAndWait(started->tab));
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/comments").empty());
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/release").empty());
    // The web's claim survives the tab closing.
    EXPECT_EQ(cardNow(card.id).claimed_by->session, "web-7");

    // The agent released the card (its tools removed the file): closing posts nothing.
    cardRow done = newCard("Done by the agent");
    auto second = startCard(*board, cloudID, done.id, "");
    ASSERT_TRUE(second) << second.error().message();
    // Removing the card file marks the card as already handed back, so no report follows the
    // close.
    std::filesystem::remove(dataDir() + "/cards/s-" + second->tab + ".json");
    int before = closedCalls;
    terms->closeSession(second->tab);
    // The close hook was not called for a tab whose card file is gone.
    EXPECT_EQ(closedCalls, before);
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + done.id + "/comments").empty());
}

TEST_F(CardBindTest, QuittingTheAppKeepsTheCardsOfItsTabs) {
    Project p = project();
    setRepos(p, {repoWithOrigin("app")});
    cardRow card = newCard("Kept");
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(started) << started.error().message();
    terms.reset(); // the manager ends every tab as the app goes
    // Ending the tabs by destroying the manager runs no close hook, so the claim stays with the
    // tab's session.
    EXPECT_EQ(closedCalls, 0);
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/release").empty());
    EXPECT_EQ(cardNow(card.id).claimed_by->session, started->tab);
}

} // namespace
} // namespace vesk::test
