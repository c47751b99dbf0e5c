// Device commands from the web and card links: each command handled and acknowledged once, only
// for this computer and its user, and links that name exactly one card.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/clock.h"
#include "boards/cardstart.h"
#include "boards/devicecmds.h"
#include "card_fixture.h"
#include "store/gitflow.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds helpers that read a command's outcome back from the cloud fake.
class DeviceCommandTest : public CardTest {
protected:
    // Reduces the cloud's command record to status and result, so whole outcomes can be compared
    // in one equality.
    json result(const std::string& id) {
        json c = command(id);
        return json{{"status", c["status"]}, {"result", c["result"]}};
    }
    // Counts acknowledgement posts for every command. The tests use it to prove each command is
    // answered once.
    size_t acks() { return countRequests("POST /v1/device-commands/:id/ack"); }
};

TEST_F(DeviceCommandTest, CommandsThatRunNothingAreAcknowledgedFailed) {
    Project p = project();
    setRepos(p, {repoWithOrigin("app")});
    cardRow card = newCard("Target");
    // Another user and a second device of this user are registered, to address command rows away
    // from this computer.
    auto someoneElse = cloud->user("bob@example.com");
    auto otherDevice = cloud->request("POST", "/v1/devices", json{{"name", "Other"}}.dump(), token);
    ASSERT_EQ(otherDevice.status, 201);

    // One second before now, so the command is already past its expiry when fetched.
    std::string past = iso(nowUnix() - 1);
    struct Case {
        std::string name;
        json cmd;
        json want;
    } cases[] = {
        {"expired", queue("start_card", {{"card_id", card.id}, {"expires_at", past}}),
         {{"status", "failed"}, {"result", {{"code", "expired"}}}}},
        {"no card", queue("start_card", {{"payload", json::object()}}),
         {{"status", "failed"}, {"result", {{"code", "cancelled"}, {"message", "The command carried no card."}}}}},
        {"unknown type", queue("wipe_disk", {{"card_id", card.id}}),
         {{"status", "failed"},
          {"result", {{"code", "cancelled"}, {"message", "That command is not supported by this version."}}}}},
        {"card of another project", queue("start_card", {{"card_id", card.id}, {"project_id", "another"}}),
         {{"status", "failed"},
          {"result", {{"code", "no_project"}, {"message", "The card could not be read on that computer."}}}}},
    };
    // A single fetch handles all four queued commands. None of them reaches a claim or opens a
    // tab.
    fetchQueuedCommands(*board);
    for (const auto& c : cases) EXPECT_EQ(result(c.cmd["id"]), c.want) << c.name;

    // Rows the list answer could carry for another computer or user run nothing.
    for (auto [dev, user] : {std::pair<std::string, std::string>{otherDevice.json()["id"], userID},
                             {deviceID, someoneElse["user_id"]}}) {
        json queued = queue("start_card", {{"card_id", card.id}});
        deviceCommandRow row;
        row.id = queued["id"];
        row.device_id = dev;
        row.user_id = user;
        row.type = "start_card";
        row.project_id = cloudID;
        row.payload = Json{{"card_id", card.id}};
        handleDeviceCommand(*board, row, userID);
        EXPECT_EQ(result(row.id), (json{{"status", "failed"},
                                        {"result", {{"code", "cancelled"},
                                                    {"message", "That command was not meant for that computer."}}}}));
    }
    // No refused command claimed the card or opened a tab.
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/claim").empty());
    EXPECT_TRUE(liveTabs().empty());
}

TEST_F(DeviceCommandTest, StartAndOpenCommands) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Remote start");

    json start = queue("start_card", {{"card_id", card.id}});
    fetchQueuedCommands(*board);
    // A started card is answered done with a null result, and it opens exactly one tab. The ask
    // carries the command's id.
    EXPECT_EQ(result(start["id"]), (json{{"status", "done"}, {"result", nullptr}}));
    ASSERT_EQ(liveTabs().size(), 1u);
    EXPECT_EQ(asks.at(0).commandID, start["id"]);

    // Its tab is open: started again, and opened.
    json again = queue("start_card", {{"card_id", card.id}});
    json open = queue("open_card", {{"card_id", card.id}});
    fetchQueuedCommands(*board);
    // While its tab is live, both a repeated start and an open answer done with already_open. No
    // second tab appears.
    EXPECT_EQ(result(again["id"]), (json{{"status", "done"}, {"result", {{"code", "already_open"}}}}));
    EXPECT_EQ(result(open["id"]), (json{{"status", "done"}, {"result", {{"code", "already_open"}}}}));
    EXPECT_EQ(liveTabs().size(), 1u);

    // A card without a work folder: the board is shown instead.
    cardRow idle = newCard("Idle");
    json show = queue("open_card", {{"card_id", idle.id}});
    fetchQueuedCommands(*board);
    EXPECT_EQ(result(show["id"]), (json{{"status", "done"}, {"result", nullptr}}));
    EXPECT_EQ(boardEvents().back(), (Json{{"projectId", p.id}, {"cloudProjectId", cloudID}}));
    EXPECT_EQ(liveTabs().size(), 1u);
}

TEST_F(DeviceCommandTest, OverlappingFetchesHandleACommandOnce) {
    Project p = project();
    cardRow card = newCard("Once");
    json cmd = queue("wipe_disk", {{"card_id", card.id}});
    // Two fetches race over the same queued command, then a third runs after them. Only one
    // acknowledgement may result in all.
    std::thread a([&] { fetchQueuedCommands(*board); }), b([&] { fetchQueuedCommands(*board); });
    a.join();
    b.join();
    fetchQueuedCommands(*board);
    EXPECT_EQ(acks(), 1u);
    EXPECT_EQ(command(cmd["id"])["status"], "failed");

    // Forgotten after 15 minutes, a command still listed is handled again.
    EXPECT_FALSE(board->rt.noteOnce(boardRuntime::once::commands, cmd["id"], board->now()));
    board->rt.sweepOnce(boardRuntime::once::commands, 15min, board->now() + 16min);
    EXPECT_TRUE(board->rt.noteOnce(boardRuntime::once::commands, cmd["id"], board->now()));
}

// The user could not be read (its request failed): a command for this computer stays queued and
// runs on the next fetch; one for another computer is still refused.
TEST_F(DeviceCommandTest, AnUnknownUserLeavesTheCommandQueued) {
    project();
    cardRow card = newCard("Waits");
    json cmd = queue("wipe_disk", {{"card_id", card.id}});
    // Blanks the user id and keeps the old value, so the fixture can put it back later.
    std::string known = std::exchange(userID, "");
    fetchQueuedCommands(*board);
    // With no user, the command is not acknowledged and stays queued on the server.
    EXPECT_EQ(acks(), 0u);
    EXPECT_EQ(command(cmd["id"])["status"], "queued");

    deviceCommandRow elsewhere;
    elsewhere.id = queue("start_card", {{"card_id", card.id}})["id"];
    elsewhere.device_id = "another-device";
    elsewhere.type = "start_card";
    elsewhere.payload = Json{{"card_id", card.id}};
    // With an empty user, a row for another device is still refused. The device check alone
    // decides this case.
    handleDeviceCommand(*board, elsewhere, "");
    EXPECT_EQ(result(elsewhere.id)["result"]["message"], "That command was not meant for that computer.");

    // With the user restored, the next fetch handles the waiting command. Its unknown type is then
    // refused as unsupported.
    userID = known;
    fetchQueuedCommands(*board);
    EXPECT_EQ(result(cmd["id"]), (json{{"status", "failed"},
                                      {"result", {{"code", "cancelled"},
                                                  {"message", "That command is not supported by this version."}}}}));
}

TEST_F(DeviceCommandTest, ADeviceWithoutAnIdFetchesNothing) {
    project();
    // With an empty device id there is no device to ask for, and the list endpoint is never
    // called.
    ASSERT_TRUE(config->setCloudDeviceID(""));
    fetchQueuedCommands(*board);
    EXPECT_EQ(countRequests("GET /v1/devices/:id/commands"), 0u);
}

TEST_F(DeviceCommandTest, TwentyStartsOfOneCardArrivingTogetherMakeOneWorktreeAndOneTab) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    // Each round uses a new card, so its worktree branch prefix and tab count start from zero.
    for (int round = 0; round < raceRounds(3); round++) {
        cardRow card = newCard("Race " + std::to_string(round));
        std::vector<std::string> ids;
        // Twenty commands for one card are queued, then twenty fetches run at once.
        for (int i = 0; i < 20; i++) ids.push_back(queue("start_card", {{"card_id", card.id}})["id"]);
        std::vector<std::thread> fetches;
        for (int i = 0; i < 20; i++) fetches.emplace_back([&] { fetchQueuedCommands(*board); });
        for (auto& t : fetches) t.join();

        std::vector<std::string> tabs;
        // Only tabs bound to this round's card are counted.
        for (const auto& s : terms->list())
            if (s.Card && s.Card->cardId == card.id) tabs.push_back(s.ID);
        ASSERT_EQ(tabs.size(), 1u) << "round " << round;
        int worktrees = 0;
        auto list = listWorktrees(repo).value_or(std::vector<Worktree>{});
        // A card's worktree branch starts with "acme/", its sequence and a dash; exactly one such
        // worktree may exist.
        for (const auto& wt : list)
            if (wt.branch.starts_with("acme/" + std::to_string(card.seq) + "-")) worktrees++;
        EXPECT_EQ(worktrees, 1) << "round " << round;
        // Every command got one answer: done (started or already open) or busy.
        int done = 0;
        for (const auto& id : ids) {
            json c = command(id);
            if (c["status"] == "done") done++;
            else EXPECT_EQ(c["result"]["code"], "busy") << c.dump();
        }
        EXPECT_GE(done, 1);
        // The card's claim is held by the one tab that was opened.
        EXPECT_EQ(cardNow(card.id).claimed_by->session, tabs[0]);
    }
}

TEST_F(DeviceCommandTest, CardLinks) {
    // A link with an empty error must parse to the given card and project; any other must fail
    // with that message. Surrounding spaces and a trailing slash are accepted. Encoded slash,
    // query, fragment, NUL or newline characters, a "." or ".." segment and an extra segment are
    // refused, while "a..b" is kept as a card id.
    struct {
        std::string link, card, project, error;
    } cases[] = {
        {"vesk://card/abc?project=p1", "abc", "p1", ""},
        {"  vesk://card/abc/  ", "abc", "", ""},
        {"vesk://card/", "", "", "that card link names no card"},
        {"vesk://board/abc", "", "", "not a card link"},
        {"vesk://card/abc/comments", "", "", "not a card link"},
        {"vesk://card/a%2Fb", "", "", "not a card link"},
        {"vesk://card/..", "", "", "not a card link"},
        {"vesk://card/%2E%2E?project=p1", "", "", "not a card link"},
        {"vesk://card/.", "", "", "not a card link"},
        {"vesk://card/abc%3Fx=1", "", "", "not a card link"},
        {"vesk://card/abc%23top", "", "", "not a card link"},
        {"vesk://card/abc%00", "", "", "not a card link"},
        {"vesk://card/abc%0Adef", "", "", "not a card link"},
        {"vesk://card/a..b", "a..b", "", ""},
        {"https://card/abc", "", "", "not a vesk:// link"},
    };
    for (const auto& c : cases) {
        auto r = parseCardURL(c.link);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.link << ": " << r.error().message();
            EXPECT_EQ(r->cardID, c.card) << c.link;
            EXPECT_EQ(r->cloudProjectID, c.project) << c.link;
        } else {
            ASSERT_FALSE(r) << c.link;
            EXPECT_EQ(r.error().message(), c.error) << c.link;
        }
    }
}

TEST_F(DeviceCommandTest, ALinkOpensTheCardsWorktreeFoundInTheCache) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    // The worktree is made with git directly at its default path, so only the branch ties it to
    // the card.
    std::string folder = defaultWorktreePath(repo, "acme/fix");
    sh(repo, "git worktree add -q " + folder + " -b acme/fix");
    // The work record names a folder that was deleted: the branch's worktree is found.
    cardRow card = newCard("Linked", {{"work", {{"branch", "acme/fix"}, {"worktree", home() + "/gone"}}}});
    // The pull fills the cache, which is how the card's cloud project is found with no project in
    // the link.
    ASSERT_TRUE(board->boardPull(reread(p)));
    EXPECT_EQ(cloudProjectOfCard(*board, card.id), cloudID);

    ASSERT_TRUE(OpenCardURL(*board, "vesk://card/" + card.id));
    ASSERT_EQ(asks.size(), 1u);
    // The tab is asked for in the branch's worktree, with an empty brief.
    EXPECT_EQ(asks[0].folder, folder);
    EXPECT_EQ(asks[0].brief, "");
    // The tab is bound but the card is not claimed.
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/claim").empty());

    // A card missing from every cache cannot be traced to a local project.
    auto unknown = OpenCardURL(*board, "vesk://card/nothing-cached");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "this card's project is not on this computer");
}

TEST_F(DeviceCommandTest, CatchUpRunsAtMostEvery30Seconds) {
    FakeClock clock;
    // A board on a fake clock, so the 30-second spacing can be stepped exactly.
    board = makeBoards(&clock);
    wire(*board);
    project();
    int handoffs = 0;
    board->host.handoffInvites = [&] { handoffs++; };
    // Two catch-ups at the same instant make one list request and one handoff call.
    catchUpAfterReconnect(*board);
    catchUpAfterReconnect(*board);
    joinThreads();
    EXPECT_EQ(countRequests("GET /v1/devices/:id/commands"), 1u);
    EXPECT_EQ(handoffs, 1);
    // At exactly 30 seconds later a catch-up is allowed again, and both counts rise to 2.
    clock.advance(30s);
    catchUpAfterReconnect(*board);
    joinThreads();
    EXPECT_EQ(countRequests("GET /v1/devices/:id/commands"), 2u);
    EXPECT_EQ(handoffs, 2);
}

} // namespace
} // namespace vesk::test
