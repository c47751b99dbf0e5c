// Starting a card on this computer: names, the brief, the claims, the repository question, the
// tab hand-over and every way a start ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "boards/cardstart.h"
#include "boards/summary.h"
#include "card_fixture.h"
#include "store/gitflow.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class CardStartTest : public CardTest {};

// The slugs follow these rules. Text is lower-cased, each run of other characters becomes one
// hyphen (bytes of non-ASCII letters included), and hyphens at the ends are dropped. Slugs are cut
// at 40 characters. 38 a's plus " bcd" gives 42 characters, cut to 38 a's plus "-b". 40 a's plus "
// b" is cut to 40 a's, which leaves no hyphen.
TEST(CardNames, SlugsBranchesAndRepoLists) {
    struct {
        std::string title, slug;
    } slugs[] = {
        {"Fix the LOGIN page!!", "fix-the-login-page"},
        {"  --Hello,  World--  ", "hello-world"},
        {"Überprüfen Sie", "berpr-fen-sie"},
        {"日本語", ""},
        {"\xe2\x84\xaa" "elvin", "kelvin"}, // the Kelvin sign lower-cases to k
        {std::string(38, 'a') + " bcd", std::string(38, 'a') + "-b"},
        {std::string(40, 'a') + " b", std::string(40, 'a')},
    };
    for (const auto& c : slugs) EXPECT_EQ(cardSlug(c.title), c.slug) << c.title;
    // A branch is the prefix, the card number, a hyphen and the slug; an empty slug leaves the
    // number alone.
    EXPECT_EQ(cardBranch("my-app/", 12, "Fix the login page!"), "my-app/12-fix-the-login-page");
    EXPECT_EQ(cardBranch("my-app/", 7, "日本語"), "my-app/7");
    EXPECT_EQ(joinRepoNames({}), "");
    EXPECT_EQ(joinRepoNames({"a"}), "a");
    // Names are joined as an English list, with "and" only before the last one.
    EXPECT_EQ(joinRepoNames({"a", "b"}), "a and b");
    EXPECT_EQ(joinRepoNames({"a", "b", "c"}), "a, b and c");
    // Key "ACM" and number 3 make the reference ACM-3. The last paragraph names the tab's
    // repository and the project's other ones; with no others that sentence is absent.
    std::string brief = cardBrief("ACM", 3, "Do it", "web", {"api", "docs"});
    EXPECT_TRUE(brief.starts_with("You are working on Vesk board card ACM-3: Do it.\n")) << brief;
    EXPECT_NE(brief.find("Put ACM-3 in your commit messages"), std::string::npos);
    EXPECT_TRUE(brief.ends_with("\nThis tab's worktree is in the web repo; the project also holds api and docs.\n"
                                "If the work belongs in one of those, create a worktree there on a branch of your own "
                                "with the\nVesk create_worktree tool, work in it, and give its directory to card_release."))
        << brief;
    EXPECT_EQ(cardBrief("", 3, "x", "web", {}).find("the project also holds"), std::string::npos);
}

// A whole start on a one-repository project, from claim to tab, followed by a second start of the
// same card.
TEST_F(CardStartTest, AStartMakesTheBranchWorktreeTabClaimsAndWorkRecord) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Fix the LOGIN page!!");
    std::string ref = cardRef(card.project_key, card.seq);

    // An empty command ID means the start comes from this screen rather than from a device
    // command.
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->status, "");
    std::string branch = "acme/" + std::to_string(card.seq) + "-fix-the-login-page";
    std::string folder = defaultWorktreePath(repo, branch);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(sh(folder, "git rev-parse --abbrev-ref HEAD"), branch + "\n");

    // The tab is bound to the card and carries the brief in its environment.
    ASSERT_EQ(liveTabs(), std::vector<std::string>{started->tab});
    std::string env = envOf(started->tab);
    // The trailing NUL matches the end of one variable in the environment block, so the card ID
    // must match whole.
    EXPECT_NE(env.find("VESK_CARD=" + card.id + '\0'), std::string::npos);
    EXPECT_NE(env.find("VESK_CARD_BRIEF=You are working on Vesk board card " + ref + ": Fix the LOGIN page!!."),
              std::string::npos);
    // The tab's card binding is saved under the data directory, named after the tab.
    EXPECT_TRUE(std::filesystem::exists(dataDir() + "/cards/s-" + started->tab + ".json"));

    // Claimed under a start token, then under the tab; the work recorded on the card.
    auto claims = bodies("POST", "/v1/cards/" + card.id + "/claim");
    ASSERT_EQ(claims.size(), 2u);
    std::string first = claims[0]["session"];
    // The first claim is made under "start:" plus 32 characters; once the tab is open the card is
    // claimed again under the tab's ID. Neither claim forces.
    EXPECT_TRUE(first.starts_with("start:") && first.size() == 6 + 32) << first;
    EXPECT_EQ(claims[1]["session"], started->tab);
    for (const auto& c : claims) {
        EXPECT_EQ(c["agent"], "claude-code");
        EXPECT_EQ(c["device_id"], deviceID);
        EXPECT_EQ(c["force"], false);
    }
    auto patches = bodies("PATCH", "/v1/cards/" + card.id);
    // The work is patched once, with the repository's folder name, the branch and the worktree
    // folder.
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0]["work"], (json{{"repo", "app"}, {"branch", branch}, {"worktree", folder}}));
    cardRow now = cardNow(card.id);
    ASSERT_TRUE(now.work);
    EXPECT_EQ(now.work->branch, branch);
    ASSERT_TRUE(now.claimed_by);
    EXPECT_EQ(now.claimed_by->session, started->tab);
    auto mirror = board->rt.mirror(card.id);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->session, started->tab);

    // Started again while its tab is open: that tab, no second worktree or tab.
    auto again = startCard(*board, cloudID, card.id, "");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, "already_open");
    EXPECT_EQ(again->tab, started->tab);
    EXPECT_EQ(liveTabs().size(), 1u);
    // asks and focused show that no second tab was requested and that the open tab was focused.
    EXPECT_EQ(asks.size(), 1u);
    EXPECT_EQ(focused, std::vector<std::string>{started->tab});
}

TEST_F(CardStartTest, WithNoWindowTheClaimIsReleasedAndTheWorktreeKept) {
    Project p = project();
    std::string repo = repoWithOrigin("app");
    setRepos(p, {repo});
    cardRow card = newCard("Lonely");
    // noWindow makes the tab hand-over fail after the claim and the worktree have been made.
    noWindow = true;
    auto started = startCard(*board, cloudID, card.id, "");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Vesk window is not open");
    EXPECT_TRUE(started.error().is(errWindowNotOpen));
    ASSERT_TRUE(cardStartErrorOf(started.error()));
    EXPECT_EQ(cardStartErrorOf(started.error())->Code, "tab_failed");
    EXPECT_EQ(cardStartErrorOf(started.error())->Message, "Vesk window is not open");
    auto releases = bodies("POST", "/v1/cards/" + card.id + "/release");
    ASSERT_EQ(releases.size(), 1u);
    // The claim is given back as stopped and without force. No work is patched, since that happens
    // only once a tab exists.
    EXPECT_EQ(releases[0]["outcome"], "stopped");
    EXPECT_EQ(releases[0]["force"], false);
    EXPECT_FALSE(cardNow(card.id).claimed_by);
    EXPECT_TRUE(std::filesystem::is_directory(defaultWorktreePath(repo, "acme/" + std::to_string(card.seq) + "-lonely")));
    EXPECT_TRUE(bodies("PATCH", "/v1/cards/" + card.id).empty());
    // The guard is free again.
    EXPECT_TRUE(board->rt.startBusy());
}

// A project with two repositories asks the screen which one to use. While it waits, the start
// holds the guard that keeps this computer to one start at a time.
TEST_F(CardStartTest, TheRepoQuestionHoldsTheGuardAndTakesOnlyAnOfferedRepo) {
    Project p = project();
    std::string web = repoWithOrigin("web"), api = repoWithOrigin("api");
    setRepos(p, {web, api});
    cardRow card = newCard("Pick me"), other = newCard("Other");

    std::optional<Result<cardStarted>> result;
    // startCard blocks until the question is answered, so it runs on its own thread; result is
    // read only after join.
    std::thread start([&] { result = startCard(*board, cloudID, card.id, ""); });
    Json question;
    // The start thread appends to events, so they are read under eventsMu and polled until the
    // question appears.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(eventsMu);
        for (const auto& e : events)
            if (e.first == "vesk:pick-card-repo") question = e.second;
        return !question.is_null();
    }));
    EXPECT_EQ(question["cardRef"], cardRef(card.project_key, card.seq));
    // The choices come in the project's repository order, each with its path and folder name.
    EXPECT_EQ(question["repos"], (Json{{{"path", web}, {"name", "web"}}, {{"path", api}, {"name", "api"}}}));
    std::string token = question["token"];
    EXPECT_EQ(token.size(), 32u);

    // A second start while this one waits.
    auto busy = startCard(*board, cloudID, other.id, "");
    ASSERT_FALSE(busy);
    EXPECT_EQ(cardStartErrorOf(busy.error())->Code, "busy");
    EXPECT_EQ(busy.error().message(), "this computer is already starting a card");
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + other.id + "/claim").empty());

    // Only an offered folder answers; a wrong one leaves the question open.
    auto wrong = PickCardRepo(*board, token, home() + "/elsewhere");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "that repo was not one of the choices");
    ASSERT_TRUE(PickCardRepo(*board, token, api));
    start.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");
    EXPECT_EQ(asks.size(), 1u);
    // The worktree goes under the chosen repository's "-worktrees" folder, and the brief names the
    // other repository.
    EXPECT_TRUE(asks[0].folder.starts_with(home() + "/api-worktrees/")) << asks[0].folder;
    EXPECT_NE(asks[0].brief.find("This tab's worktree is in the api repo; the project also holds web."), std::string::npos);

    // The token is spent once the start has finished.
    auto late = PickCardRepo(*board, token, api);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "that card start is no longer waiting for a repo");
}

// Covers the two cases where a multi-repository start picks the repository without asking.
TEST_F(CardStartTest, ChoosingTheRepoWithoutAQuestion) {
    Project p = project();
    std::string web = repoWithOrigin("web"), api = repoWithOrigin("api");
    setRepos(p, {web, api});

    // The card's work names the second repository.
    cardRow named = newCard("Named", {{"work", {{"repo", "api"}}}});
    auto a = startCard(*board, cloudID, named.id, "");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(asks.back().folder.starts_with(home() + "/api-worktrees/"));

    // A device command takes the first repository and tells the person at the screen.
    cardRow remote = newCard("Remote");
    // A command ID replaces the start token in the claim session with "cmd:" plus the ID. It also
    // posts a note naming the card, the board and the project.
    auto b = startCard(*board, cloudID, remote.id, "cmd-1");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(asks.back().folder.starts_with(home() + "/web-worktrees/"));
    EXPECT_EQ(asks.back().commandID, "cmd-1");
    EXPECT_EQ(bodies("POST", "/v1/cards/" + remote.id + "/claim")[0]["session"], "cmd:cmd-1");
    EXPECT_EQ(noteList(), std::vector<std::string>{"Starting " + cardRef(remote.project_key, remote.seq) +
                                                   " from the board | Remote (Acme)"});
    {
        // Neither start published a question.
        std::lock_guard lock(eventsMu);
        for (const auto& e : events) EXPECT_NE(e.first, "vesk:pick-card-repo");
    }
}

TEST_F(CardStartTest, FailuresBeforeTheTab) {
    Project p = project();
    cardRow card = newCard("Nowhere");
    // Gives the code, the message and the error text in one string, or "no coded error" on success
    // or for an uncoded error.
    auto code = [](const Result<cardStarted>& r) {
        const auto* e = r ? nullptr : cardStartErrorOf(r.error());
        return e ? e->Code + ": " + e->Message + " / " + r.error().message() : std::string("no coded error");
    };

    // No repository: a command start also notifies; the claim is released.
    auto noRepo = startCard(*board, cloudID, card.id, "cmd-2");
    EXPECT_EQ(code(noRepo), "no_repo: The project has no repo on that computer. / add a repo to Acme to start cards "
                            "from the board");
    EXPECT_EQ(noteList(), std::vector<std::string>{"Acme | Add a repo to start cards from the board"});
    EXPECT_EQ(bodies("POST", "/v1/cards/" + card.id + "/release").size(), 1u);

    // An empty project ID and one that is not the card's project both fail with code no_project;
    // only the error text tells them apart.
    EXPECT_EQ(code(startCard(*board, "", card.id, "")),
              "no_project: The card could not be read on that computer. / a card start needs the project and the card");
    EXPECT_EQ(code(startCard(*board, "other-project", card.id, "")),
              "no_project: The card could not be read on that computer. / that card belongs to another project");

    // Claimed elsewhere.
    auto other = cloud->request("POST", "/v1/cards/" + card.id + "/claim", json{{"session", "web-1"}}.dump(), token);
    ASSERT_EQ(other.status, 200) << other.body;
    // Another session holds the card, so the start is refused with card_claimed.
    auto claimed = startCard(*board, cloudID, card.id, "");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(cardStartErrorOf(claimed.error())->Code, "card_claimed");

    // Several repositories, a question nobody answers or that is cancelled.
    std::string web = repoWithOrigin("web"), api = repoWithOrigin("api");
    setRepos(p, {web, api});
    cardRow asked = newCard("Asked");
    // With a 100 ms wait and nobody answering, the start ends as cancelled.
    board->repoPickWait = 100ms;
    EXPECT_EQ(code(startCard(*board, cloudID, asked.id, "")),
              "cancelled: The start was cancelled on that computer. / nobody picked a repo for the card");
    board->repoPickWait = 10s;
    // The question from the timed-out start is still in events, so the helper answers only the
    // second one. A path of blanks is accepted and cancels the start.
    std::thread answer([&] {
        eventually([&] {
            std::lock_guard lock(eventsMu);
            int n = 0;
            for (const auto& e : events)
                if (e.first == "vesk:pick-card-repo" && ++n == 2) return PickCardRepo(*board, e.second["token"], "   ").has_value();
            return false;
        });
    });
    auto cancelled = startCard(*board, cloudID, asked.id, "");
    answer.join();
    EXPECT_EQ(code(cancelled), "cancelled: The start was cancelled on that computer. / the repo choice was cancelled");
    // Neither start opened a tab.
    EXPECT_TRUE(liveTabs().empty());
}

TEST_F(CardStartTest, ViewersAndUnsyncedProjectsStartNothing) {
    Project p = project();
    cardRow card = newCard("Look only");
    // A viewer role refuses the start. Then clearing the role and turning sync off refuses it with
    // not_synced.
    ASSERT_TRUE(config->updateProject(p.id, [](Project& q) -> Result<void> {
        q.role = "viewer";
        return {};
    }));
    auto viewer = startCard(*board, cloudID, card.id, "");
    ASSERT_FALSE(viewer);
    EXPECT_EQ(cardStartErrorOf(viewer.error())->Message, "That computer may only view this board.");
    ASSERT_TRUE(config->updateProject(p.id, [](Project& q) -> Result<void> {
        q.role = "";
        q.cloudSync = false;
        return {};
    }));
    auto unsynced = startCard(*board, cloudID, card.id, "");
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(cardStartErrorOf(unsynced.error())->Code, "not_synced");
    EXPECT_EQ(unsynced.error().message(), "this project is not synced on this computer");
    // Neither refused start posted a claim.
    EXPECT_TRUE(bodies("POST", "/v1/cards/" + card.id + "/claim").empty());
}

// Covers cardWorktree's four cases: a new branch, the same branch again, a branch checked out
// elsewhere, and a branch with no worktree.
TEST_F(CardStartTest, WorktreesAreReusedOrMadeOnTheRightBranch) {
    std::string repo = repoWithOrigin("app");
    // A new branch starts at the default branch, not at what is checked out.
    sh(repo, "git checkout -q -b side && echo x >> README && git commit -qam side");
    auto made = cardWorktree(repo, "acme/1-new");
    ASSERT_TRUE(made) << made.error().message();
    // The new branch points at main's commit, not at side's, even though side is checked out in
    // repo.
    EXPECT_EQ(sh(*made, "git rev-parse HEAD"), sh(repo, "git rev-parse main"));
    // The same branch again: that worktree.
    auto again = cardWorktree(repo, "acme/1-new");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    // A branch checked out in another folder: that folder.
    sh(repo, "git worktree add -q ../elsewhere -b acme/2-there main");
    // The worktree was added beside repo, so its folder is home/elsewhere.
    auto there = cardWorktree(repo, "acme/2-there");
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, home() + "/elsewhere");
    // An existing branch without a worktree is checked out in a new one.
    sh(repo, "git branch acme/3-kept side");
    auto kept = cardWorktree(repo, "acme/3-kept");
    ASSERT_TRUE(kept) << kept.error().message();
    // The kept branch keeps its commit, side's, rather than starting at main.
    EXPECT_EQ(sh(*kept, "git rev-parse HEAD"), sh(repo, "git rev-parse side"));
}

} // namespace
} // namespace vesk::test
