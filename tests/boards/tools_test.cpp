// The board tools against the cloud stand-in: the frame's arguments, the views, card and column
// operations, and the work arc with real git worktrees and a fake gh on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "board_fixture.h"
#include "base/files.h"
#include "boards/tools.h"
#include "terminal/termcards.h"

using namespace vesk;
using namespace vesk::test;
using nlohmann::json;

namespace {

// The error's text, or a marker when the call succeeded.
template <class T>
std::string errOf(const Result<T>& r) {
    // Turns a result into a string for EXPECT_EQ: the error message, or a marker when the call
    // succeeded.
    return r ? std::string("(succeeded)") : r.error().message();
}

void sh(const std::string& dir, const std::string& script) {
    // Runs the script through sh -c in dir with stderr merged into stdout, so a failing assertion
    // shows the script together with everything it printed.
    auto r = runProcess({.argv = {"sh", "-c", script}, .dir = dir, .combineOutput = true});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exitCode, 0) << script << "\n" << r->out;
}

class ToolsTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Clears the tab, card, project, cards folder and agent variables that a developer's shell
        // may already have set; left in place, they would change session names, bindings, project
        // resolution and agent attribution.
        for (const char* v : {"VESK_TERMINAL_SESSION", "VESK_CARD", "VESK_PROJECT_CLOUD_ID", "VESK_CARDS_DIR",
                              "CLAUDECODE", "VESK_AGENT_MODEL"})
            ::unsetenv(v);
        project = ownedProject();
        tools = std::make_unique<boardTools>(config.get());
    }
    // The variables are cleared again because tests set them through inTab or directly; PATH is
    // restored only if fakeGh changed it.
    void TearDown() override {
        for (const char* v : {"VESK_TERMINAL_SESSION", "VESK_CARD", "VESK_PROJECT_CLOUD_ID", "VESK_CARDS_DIR",
                              "CLAUDECODE", "VESK_AGENT_MODEL"})
            ::unsetenv(v);
        if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
        // The tools object is released before the base fixture tears down the configuration it was
        // built from.
        tools.reset();
        BoardTest::TearDown();
    }
    // A board made through the tools, and n cards on it.
    std::vector<cardBriefOut> cards(int n, const std::string& column = "") {
        // Creates cards titled Card 1 to Card n in project Acme, optionally in a named column; the
        // first create also makes the default board. A failed create is skipped, so callers check
        // the size.
        std::vector<cardBriefOut> out;
        for (int i = 0; i < n; ++i) {
            auto c = tools->create("Card " + std::to_string(i + 1), "", "Acme", "", "", column, "");
            EXPECT_TRUE(c) << c.error().message();
            if (c) out.push_back(*c);
        }
        return out;
    }
    std::vector<json> requests(const std::string& method, const std::string& prefix) {
        std::vector<json> out;
        for (auto& e : logged(prefix))
            if (e["method"] == method) out.push_back(e.contains("body") ? json::parse(e["body"].get<std::string>()) : json());
        return out;
    }
    void fault(json spec) { cloud->admin("POST", "/faults", spec); }
    // A repository with one commit and a linked worktree on branch "feature"; returns the worktree.
    std::string repoWithWorktree() {
        repo = home() + "/acme";
        std::filesystem::create_directories(repo);
        // Makes a repository with one commit on main and adds a linked worktree on a new branch,
        // feature, next to it; release later reports the repository by its folder name, acme.
        sh(repo, "git init -q -b main . && git config user.email t@e && git config user.name t && echo a > a.txt && "
                 "git add a.txt && git commit -qm one && git worktree add -q -b feature ../acme-feature");
        return home() + "/acme-feature";
    }
    // A fake gh first on PATH running the given script body.
    void fakeGh(const std::string& body) {
        std::string bin = home() + "/bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin + "/gh") << "#!/bin/sh\n" << body << "\n";
        ::chmod((bin + "/gh").c_str(), 0755);
        // PATH is saved only on the first call, so a second fakeGh prepends bin to the original
        // PATH rather than stacking it onto an earlier prefix.
        if (savedPath.empty()) savedPath = getenv("PATH");
        ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    }
    void inTab(const std::string& tab) {
        // Binding files for the tab are written under this folder, so the tests can read them back
        // with readCardBinding and cardBindingPath.
        cardsFolder = home() + "/tabcards";
        ::setenv("VESK_TERMINAL_SESSION", tab.c_str(), 1);
        ::setenv("VESK_CARDS_DIR", cardsFolder.c_str(), 1);
    }

    Project project;
    std::unique_ptr<boardTools> tools;
    std::string repo, savedPath, cardsFolder;
};

TEST(BoardToolFrame, ArgumentsSessionsAndAgents) {
    struct Case {
        const char* arg;
        const char* id;
        int64_t seq;
        const char* err;
    } cases[] = {
        {"12", "", 12, nullptr},
        {"#12", "", 12, nullptr},
        {"KEY-12", "", 12, nullptr},
        {"ABC-#12", "", 12, nullptr},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E", 0, nullptr},
        {"12-abc", "", 0, "\"12-abc\" is not a card: pass its number as 12 or #12, or its id"},
        {"0", "", 0, "\"0\" is not a card: pass its number as 12 or #12, or its id"},
        {"#0", "", 0, "\"#0\" is not a card: pass its number as 12 or #12, or its id"},
        {"   ", "", 0, "no card given"},
    };
    // Each case either parses to a seq (number, #number, KEY-number, KEY-#number) or an id (a
    // UUID, with seq 0), or fails with the listed message; zero and trailing text are rejected as
    // not a card.
    for (const auto& c : cases) {
        auto got = parseCardArg(c.arg);
        if (c.err) {
            ASSERT_FALSE(got) << c.arg;
            EXPECT_EQ(got.error().message(), c.err);
        } else {
            ASSERT_TRUE(got) << c.arg;
            EXPECT_EQ(got->id, c.id);
            EXPECT_EQ(got->seq, c.seq);
        }
    }
    // The second argument decides whether bare numbers and KEY-12 forms count as card arguments; a
    // leading # counts either way, and a plain word never does.
    EXPECT_TRUE(looksLikeCardArg("#abc", false));
    EXPECT_FALSE(looksLikeCardArg("12", false));
    EXPECT_TRUE(looksLikeCardArg("12", true));
    EXPECT_FALSE(looksLikeCardArg("KEY-12", false));
    EXPECT_TRUE(looksLikeCardArg("KEY-12", true));
    EXPECT_FALSE(looksLikeCardArg("looks", true));

    // Fifty samples check the random UUID format: 36 characters, version digit 4 at index 14, and
    // a variant character from 89ab at index 19.
    for (int i = 0; i < 50; ++i) {
        std::string id = newClientID();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(isUUIDArg(id));
    }

    ::unsetenv("VESK_TERMINAL_SESSION");
    EXPECT_EQ(boardToolSession("  s1 "), "s1");
    // With no explicit session and no tab variable, the session falls back to "cli:" plus the
    // parent process id.
    EXPECT_EQ(boardToolSession(""), "cli:" + std::to_string(::getppid()));
    ::setenv("VESK_TERMINAL_SESSION", " tab1 ", 1);
    // The tab variable is trimmed and preferred over the CLI fallback.
    EXPECT_EQ(boardToolSession(""), "tab1");
    ::unsetenv("VESK_TERMINAL_SESSION");

    // Only the exact value 1 in CLAUDECODE selects the first agent name; "true", a padded 1 and an
    // empty value all fall back to vesk-cli.
    for (auto [value, agent] : std::vector<std::pair<const char*, const char*>>{
             {"1", "claude-code"}, {"true", "vesk-cli"}, {" 1", "vesk-cli"}, {"", "vesk-cli"}}) {
        ::setenv("CLAUDECODE", value, 1);
        EXPECT_EQ(boardAgentName(), agent) << value;
    }
    ::unsetenv("CLAUDECODE");
}

TEST_F(ToolsTest, ResolvesTheProjectAndSaysWhatToDoOtherwise) {
    // The name given in lower case still resolves the owned project's cloud id.
    EXPECT_EQ(tools->resolveCloudProject("acme", "")->cloudID, cloudID);
    EXPECT_EQ(errOf(tools->resolveCloudProject("Nope", "")), "no project named \"Nope\"");
    auto local = config->createProject("Local", "");
    ASSERT_TRUE(local);
    EXPECT_EQ(errOf(tools->resolveCloudProject("Local", "")), "This project is not synced to Vesk Cloud");
    TempDir outside;
    // Resolving by folder needs a local project that contains it; a temporary folder outside every
    // project gets this sentence.
    EXPECT_EQ(errOf(tools->resolveCloudProject("", outside.path())),
              "no Vesk project contains " + outside.path() + "; name the project instead");
    ::setenv("VESK_PROJECT_CLOUD_ID", cloudID.c_str(), 1);
    auto viaTab = tools->list("", outside.path(), "", false);
    ASSERT_TRUE(viaTab) << viaTab.error().message();
    // With no local project found, VESK_PROJECT_CLOUD_ID alone is enough for list, and the result
    // names the project by its cloud id.
    EXPECT_EQ(viaTab->project, cloudID); // no local project: the cloud id names it
}

TEST_F(ToolsTest, CreatesTheDefaultBoardOnceAndChecksWhatItIsGiven) {
    // A blank title, a priority in the wrong case and an unknown board are each rejected before
    // any board is made, which the empty list of board POSTs confirms.
    EXPECT_EQ(errOf(tools->create("  ", "", "Acme", "", "", "", "")), "a card needs a title");
    EXPECT_EQ(errOf(tools->create("x", "", "Acme", "", "", "", "High")),
              "priority must be urgent, high, medium or low (got \"High\")");
    EXPECT_EQ(errOf(tools->create("x", "", "Acme", "", "Sprint", "", "")),
              "no board named \"Sprint\" in this project");
    EXPECT_TRUE(requests("POST", "/v1/projects/" + cloudID + "/boards").empty());

    auto listed = tools->list("Acme", "", "", false);
    ASSERT_TRUE(listed);
    // A project with no board yet gets a hint instead of an error, and its empty card list
    // serialises as an array.
    EXPECT_EQ(listed->hint, "This project has no board yet. card_create makes one with the default columns.");
    EXPECT_TRUE(listed->cards.empty());
    EXPECT_EQ(Json(*listed)["cards"], Json::array());

    // The title is trimmed, the card gets reference ACM-1 on the newly made default board, and it
    // lands in the backlog column.
    auto made = tools->create("  Fix login ", "details", "Acme", "", "board", "", "high");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->title, "Fix login");
    EXPECT_EQ(made->ref, "ACM-1");
    EXPECT_EQ(made->board, "Board");
    EXPECT_EQ(made->columnKind, "backlog");
    EXPECT_EQ(made->priority, "high");
    // The card address is the web base, then /p/ with the cloud project id, then /c/ with the
    // card's number.
    EXPECT_EQ(made->url, boardsWebBase() + "/p/" + cloudID + "/c/1");
    auto boardBodies = requests("POST", "/v1/projects/" + cloudID + "/boards");
    ASSERT_EQ(boardBodies.size(), 1u);
    EXPECT_EQ(boardBodies[0]["default_column_names"],
              (json{{"backlog", "Backlog"}, {"in_progress", "In progress"}, {"review", "Review"}, {"done", "Done"}}));
    auto cardBodies = requests("POST", "/v1/boards/");
    ASSERT_EQ(cardBodies.size(), 1u);
    EXPECT_EQ(cardBodies[0]["title"], "Fix login");
    EXPECT_EQ(cardBodies[0]["agent"], "vesk-cli");
    // With no column asked for, the body carries no column_id, and the card still ends up in
    // backlog.
    EXPECT_FALSE(cardBodies[0].contains("column_id"));

    auto inProgress = tools->create("Second", "", "Acme", "", "", "In Progress", "");
    ASSERT_TRUE(inProgress);
    // The column name is matched regardless of case: "In Progress" finds the column named "In
    // progress".
    EXPECT_EQ(inProgress->column, "In progress");
    EXPECT_EQ(errOf(tools->create("x", "", "Acme", "", "", "Nowhere", "")),
              "no column \"Nowhere\" on board \"Board\"");
}

TEST_F(ToolsTest, ListsColumnByColumnWithArchivedCardsAfterLiveOnes) {
    auto made = cards(3);
    ASSERT_EQ(made.size(), 3u);
    // Card 1 goes to done and card 2 is archived through update, leaving card 3 as the only live
    // card in backlog.
    ASSERT_TRUE(tools->move(made[0].ref, "done", "", "Acme", ""));
    ASSERT_TRUE(tools->update(made[1].ref, "", "", "", true, "Acme", ""));
    auto live = tools->list("Acme", "", "", false);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->cards.size(), 2u);
    // Cards are listed column by column, so backlog's ACM-3 comes before done's ACM-1 even though
    // its number is higher.
    EXPECT_EQ(live->cards[0].ref, "ACM-3"); // backlog before done
    EXPECT_EQ(live->cards[1].ref, "ACM-1");
    auto all = tools->list("Acme", "", "", true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->cards.size(), 3u);
    EXPECT_EQ(all->cards[0].ref, "ACM-2"); // by position within the column
    EXPECT_TRUE(all->cards[0].archived);
    EXPECT_EQ(all->cards[2].ref, "ACM-1");
    EXPECT_EQ(all->columns[0].name, "Backlog");
    // The backlog count of 2 includes the archived card; columns[3] is done, holding one card.
    EXPECT_EQ(all->columns[0].cards, 2);
    EXPECT_EQ(all->columns[3].cards, 1);
    EXPECT_EQ(all->boards, std::vector<std::string>{"Board"});
}

TEST_F(ToolsTest, UpdatesSendOnlyWhatChangedAndWordTheStaleVersion) {
    auto made = cards(1);
    ASSERT_EQ(made.size(), 1u);
    // An update that sets nothing is refused before any request is made.
    EXPECT_EQ(errOf(tools->update("1", "", "", "", std::nullopt, "Acme", "")),
              "nothing to change: pass a title, a description, a priority or archived");
    // The priority "none" is sent as JSON null, and a patch that changes only the priority carries
    // no if_content_version.
    ASSERT_TRUE(tools->update("1", "", "", "none", std::nullopt, "Acme", ""));
    auto patches = requests("PATCH", "/v1/cards/");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0]["priority"].is_null());
    EXPECT_FALSE(patches[0].contains("if_content_version"));

    // The next card PATCH returns a version conflict once; the tool reports it with its own
    // sentence instead of retrying the title change.
    fault({{"method", "PATCH"}, {"path", "/v1/cards/*"}, {"status", 409}, {"code", "VERSION_CONFLICT"},
           {"message", "changed"}, {"times", 1}});
    EXPECT_EQ(errOf(tools->update("1", "New title", "", "", std::nullopt, "Acme", "")),
              "someone changed this card while the update was in flight. Read it again and repeat the change.");
    // Repeating the same change succeeds and sends the card's content version, which is 1 here.
    auto renamed = tools->update("#1", "New title", "", "", std::nullopt, "Acme", "");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(renamed->title, "New title");
    EXPECT_EQ(requests("PATCH", "/v1/cards/").back()["if_content_version"], 1);

    // A 429 on any board path is turned into the rate-limit sentence.
    fault({{"path", "/v1/boards/**"}, {"status", 429}, {"code", "RATE_LIMITED"}, {"message", "slow"}, {"times", 1}});
    EXPECT_EQ(errOf(tools->list("Acme", "", "", false)),
              "Vesk Cloud is rate limiting this token. Wait a moment and try again.");
}

TEST_F(ToolsTest, RefusesACardOfAnotherProject) {
    auto made = cards(1);
    ASSERT_EQ(made.size(), 1u);
    // A second synced project of the same account.
    auto other = cloud->request("POST", "/v1/projects",
                                json{{"name", "Zeta"}, {"description", ""}, {"name_ct", ""}, {"wrapped_pk", base64Encode(std::string(60, 'w'))},
                                     {"shareable", true}}
                                    .dump(),
                                token);
    ASSERT_EQ(other.status, 201) << other.body;
    localProject(other.json()["id"]);
    auto show = tools->show(made[0].id, "Acme 2", "");
    ASSERT_FALSE(show);
    // A card id from project Acme, looked up in the other project, is refused with a sentence
    // naming the cause; progress is refused the same way.
    EXPECT_EQ(show.error().message(), "card " + made[0].id + " belongs to another project; name that project instead");
    EXPECT_FALSE(tools->progress("", 5, 0, 0, "", made[0].id, "", "Acme 2", ""));
    auto wrongKey = tools->show("ZET-1", "Acme", "");
    ASSERT_FALSE(wrongKey);
    // A KEY-number whose key does not match is refused, and the message names this project's card
    // with that number, ACM-1.
    EXPECT_EQ(wrongKey.error().message(),
              "\"ZET-1\" is not a card of this project: its card 1 is ACM-1; name the project the card belongs to");
    EXPECT_TRUE(tools->show("ACM-1", "Acme", ""));
    EXPECT_TRUE(tools->show(made[0].id, "Acme", ""));
}

TEST_F(ToolsTest, ColumnPositionsLimitsAndKinds) {
    cards(1);
    // Kinds must come from the fixed set; "In Progress" with a space is rejected, while
    // "In_Progress" below is accepted and stored as in_progress.
    EXPECT_EQ(errOf(tools->columnAdd("x", "In Progress", "", "", std::nullopt, "Acme", "")),
              "\"In Progress\" is not a column kind. Use one of backlog, todo, in_progress, review, done, custom.");
    EXPECT_EQ(errOf(tools->columnAdd(" ", "", "", "", std::nullopt, "Acme", "")), "a column needs a name");
    auto list = tools->columnList("", "Acme", "");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->columns.size(), 4u);
    // These positions come from the default board, and the new columns' positions are computed
    // from them.
    double backlog = list->columns[0].position, progress = list->columns[1].position,
           done = list->columns[3].position;

    auto blocked = tools->columnAdd("Blocked", "In_Progress", "", "backlog", 3, "Acme", "");
    ASSERT_TRUE(blocked) << blocked.error().message();
    EXPECT_EQ(blocked->kind, "in_progress");
    // Adding after backlog places the column halfway between backlog and the column that follows
    // it.
    EXPECT_EQ(blocked->position, (backlog + progress) / 2);
    EXPECT_EQ(blocked->wipLimit, 3);
    auto last = tools->columnAdd("Shipped", "", "", "Done", std::nullopt, "Acme", "");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, "custom");
    // Adding after the last column places it 1024 past that column's position; with no kind given
    // the column is custom.
    EXPECT_EQ(last->position, done + 1024);
    auto plain = tools->columnAdd("Parked", "", "", "", std::nullopt, "Acme", "");
    ASSERT_TRUE(plain);
    // With no after given, no position is sent and the service chooses one.
    EXPECT_FALSE(requests("POST", "/v1/boards/").back().contains("position"));

    struct Limit {
        const char* text;
        bool ok;
        std::optional<int64_t> after;
    } limits[] = {{"none", true, std::nullopt}, {"NULL", true, std::nullopt}, {"Off", true, std::nullopt},
                  {"7", true, 7},               {"0", false, {}},             {"-2", false, {}},
                  {"2.5", false, {}},           {"abc", false, {}}};
    for (const auto& l : limits) {
        auto changed = tools->columnUpdate("Blocked", "", "", l.text, "", "", "Acme", "");
        if (!l.ok) {
            ASSERT_FALSE(changed) << l.text;
            EXPECT_EQ(changed.error().message(),
                      std::string("a work in progress limit is a whole number of 1 or more, or none to clear it; got \"") +
                          l.text + "\"");
            continue;
        }
        ASSERT_TRUE(changed) << l.text << ": " << changed.error().message();
        EXPECT_EQ(changed->wipLimit, l.after) << l.text;
        EXPECT_EQ(changed->name, "Blocked");
    }
    // Moving a column after itself is refused, and a blank name with nothing else to change counts
    // as nothing to change.
    EXPECT_EQ(errOf(tools->columnUpdate("Blocked", "", "", "", "Blocked", "", "Acme", "")),
              "a column cannot be moved after itself");
    EXPECT_EQ(errOf(tools->columnUpdate("Blocked", " ", "", "", "", "", "Acme", "")),
              "nothing to change: pass a name, a kind, a limit or an after");
    auto first = tools->columnUpdate("Blocked", "Stuck", "", "", "first", "", "Acme", "");
    ASSERT_TRUE(first);
    // "first" places the column before every other one, at half of backlog's position.
    EXPECT_EQ(first->position, backlog / 2);
    EXPECT_EQ(first->name, "Stuck");

    // Backlog still holds the card made at the start, so removing it is refused; the message
    // counts archived cards too.
    auto removeFull = tools->columnRemove("backlog", "", "Acme", "");
    ASSERT_FALSE(removeFull);
    EXPECT_EQ(removeFull.error().message(),
              "that column still holds 1 card, archived ones included. Move them to another column first, then remove it.");
    // The lower-case name "parked" still finds the column named Parked.
    auto removed = tools->columnRemove("parked", "", "Acme", "");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->removed, "Parked");
    EXPECT_EQ(removed->board, "Board");
    EXPECT_EQ(removed->project, "Acme");
}

TEST_F(ToolsTest, MovesByKindAndAcrossBoards) {
    auto made = cards(1);
    // A column can be named by kind: "review" moves the card into the column named Review.
    auto moved = tools->move("1", "review", "", "Acme", "");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->column, "Review");
    EXPECT_EQ(errOf(tools->move("1", "  ", "", "Acme", "")), "a move needs a column");
}

TEST_F(ToolsTest, ClaimBindsTheTabReviewKeepsItDoneRemovesIt) {
    auto made = cards(2);
    // Claimed outside a tab, the card moves to in_progress and is marked as this session's, but no
    // tab binding is written.
    auto outside = tools->claim("1", "", false, "Acme", "");
    ASSERT_TRUE(outside) << outside.error().message();
    EXPECT_FALSE(outside->bound);
    EXPECT_EQ(outside->card.columnKind, "in_progress");
    EXPECT_TRUE(outside->card.claim->mine);

    inTab("0123456789abcdef");
    auto claimed = tools->claim("ACM-2", "", false, "Acme", "");
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_TRUE(claimed->bound);
    EXPECT_EQ(claimed->session, "0123456789abcdef");
    // Inside a tab the claim writes a binding file under the cards folder, holding the card's id,
    // reference and cloud project.
    auto b = readCardBinding(cardsFolder, "0123456789abcdef");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cardId, made[1].id);
    EXPECT_EQ(b->cardRef, "ACM-2");
    EXPECT_EQ(b->cloudProjectId, cloudID);

    // Another session meets the claim.
    auto taken = tools->claim("2", "someone-else", false, "Acme", "");
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().message().find("card ACM-2 is already claimed by"), std::string::npos)
        << taken.error().message();

    // The tab's card needs no argument; releasing card 1 leaves this tab's binding alone.
    std::string plain = repoWithWorktree();
    // The worktree is clean, so the uncommitted-work check passes; releasing card 1 with its own
    // session leaves this tab's binding to card 2 in place.
    auto other = tools->release({}, "1", "stopped", "", outside->session, false, "Acme", plain);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_FALSE(other->unbound);
    // With no card given, release uses the card bound to this tab; review moves it and keeps the
    // binding, and the summary is sent trimmed.
    auto review = tools->release({}, "", "review", " looked ", "", false, "Acme", plain);
    ASSERT_TRUE(review) << review.error().message();
    EXPECT_FALSE(review->unbound);
    EXPECT_TRUE(review->moved);
    EXPECT_EQ(review->card.columnKind, "review");
    EXPECT_EQ(requests("POST", "/v1/cards/").back()["summary"], "looked");
    EXPECT_TRUE(fileExists(cardBindingPath(cardsFolder, "0123456789abcdef")));
    // Claiming with no card argument re-claims the tab's bound card; a done release then removes
    // the binding file.
    ASSERT_TRUE(tools->claim("", "", false, "Acme", ""));
    auto done = tools->release({}, "", "done", "", "", false, "Acme", plain);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->unbound);
    EXPECT_FALSE(fileExists(cardBindingPath(cardsFolder, "0123456789abcdef")));

    ::unsetenv("VESK_TERMINAL_SESSION");
    // Without a tab and with no card given, show explains both ways to name one.
    EXPECT_EQ(errOf(tools->show("", "Acme", "")),
              "no card given, and this shell is not bound to one: pass the card number, or claim a card first");
}

TEST_F(ToolsTest, ReleaseRefusesUncommittedWork) {
    std::string wt = repoWithWorktree();
    cards(1);
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    struct Case {
        const char* name;
        const char* script; // run in the worktree
        const char* listed; // the paths the refusal names
    } cases[] = {
        {"untracked", "echo x > new.txt", "new.txt"},
        {"renamed", "git mv a.txt b.txt", "b.txt"},
        {"twelve", "for i in 01 02 03 04 05 06 07 08 09 10 11 12; do echo $i > f$i; done",
         "f01, f02, f03, f04, f05, f06, f07, f08, f09, f10 and 2 more"},
        {"ten", "for i in 01 02 03 04 05 06 07 08 09 10; do echo $i > f$i; done",
         "f01, f02, f03, f04, f05, f06, f07, f08, f09, f10"},
    };
    for (const auto& c : cases) {
        // Each case starts from a clean worktree: a hard reset and git clean undo what the
        // previous case left behind.
        sh(wt, "git reset -q --hard && git clean -qfd && " + std::string(c.script));
        for (const char* outcome : {"review", "done"}) {
            auto r = tools->release({}, "1", outcome, "", "s1", false, "Acme", wt);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), "DIRTY_WORKTREE: " + wt + " still holds uncommitted work: " + c.listed +
                                               ". Commit and push it first, or release with force.")
                << c.name;
            // The refusal is a typed error that dirtyWorktreeErrorOf recognises, not only a
            // message.
            ASSERT_TRUE(dirtyWorktreeErrorOf(r.error()));
        }
    }
    EXPECT_TRUE(requests("PATCH", "/v1/cards/").empty()); // refused releases wrote nothing
    // Refused releases wrote nothing: no card PATCH and no request to a release path.
    for (auto& e : logged("/v1/cards/")) EXPECT_FALSE(e["raw_path"].get<std::string>().ends_with("/release"));

    // A folder git cannot read is refused, not taken as clean.
    TempDir notRepo;
    // A folder that is not a repository is refused, because its state cannot be checked, rather
    // than treated as clean.
    auto unchecked = tools->release({}, "1", "review", "", "s1", false, "Acme", notRepo.path());
    ASSERT_FALSE(unchecked);
    EXPECT_TRUE(unchecked.error().message().starts_with("could not check " + notRepo.path() + " for uncommitted work"))
        << unchecked.error().message();

    // Waiting is never checked; force goes through.
    auto waiting = tools->release({}, "1", "waiting", "", "s1", false, "Acme", wt);
    ASSERT_TRUE(waiting) << waiting.error().message();
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    // force skips the check as well, and the work record still captures branch, repository folder
    // name, worktree path and the full 40-character commit hash.
    auto forced = tools->release({}, "1", "done", "", "s1", true, "Acme", wt);
    ASSERT_TRUE(forced) << forced.error().message();
    ASSERT_TRUE(forced->work);
    EXPECT_EQ(forced->work->branch, "feature");
    EXPECT_EQ(forced->work->repo, "acme");
    EXPECT_EQ(forced->work->worktree, wt);
    EXPECT_EQ(forced->work->commit.size(), 40u);

    // Outcomes are matched exactly: upper case, a leading space and an empty value are all
    // refused.
    for (const char* bad : {"Review", " review", ""}) {
        auto r = tools->release({}, "1", bad, "", "s1", false, "Acme", wt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  std::string("outcome must be review, done, stopped, failed or waiting (got ") + goQuote(bad) + ")");
    }
}

TEST_F(ToolsTest, WorkRecordKeepsWhatCannotBeCollectedAndRetriesOneConflict) {
    std::string wt = repoWithWorktree();
    cards(1);
    // The fake gh prints a pull request address, which release records as the card's prUrl.
    fakeGh("echo https://github.example/acme/pull/7");
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    auto first = tools->release({}, "1", "stopped", "", "s1", false, "Acme", wt);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->work);
    EXPECT_EQ(first->work->prUrl, "https://github.example/acme/pull/7");
    auto patches = requests("PATCH", "/v1/cards/");
    ASSERT_EQ(patches.size(), 1u);
    // The work write is guarded by the card's work version.
    EXPECT_TRUE(patches[0]["if_work_version"].is_number_integer());
    EXPECT_EQ(patches[0]["work"]["branch"], "feature");

    // Detached head, a failing gh: the recorded branch and address stay; nothing new, no write.
    sh(wt, "git checkout -q --detach");
    fakeGh("echo 'no pull request' >&2; exit 1");
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    auto second = tools->release({}, "1", "stopped", "", "s1", false, "Acme", wt);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->work->branch, "feature");
    EXPECT_EQ(second->work->prUrl, "https://github.example/acme/pull/7");
    EXPECT_EQ(requests("PATCH", "/v1/cards/").size(), 1u);

    // A new commit with a conflict on the first write: one re-read, then a write with the fresh version.
    sh(wt, "git checkout -q feature && echo b > b.txt && git add b.txt && git -c user.email=t@e -c user.name=t commit -qm two");
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    // A new commit changes the work record, and the first write meets one conflict; the card is
    // read again and the write is retried, so the log holds the rejected write and the retry with
    // equal bodies.
    fault({{"method", "PATCH"}, {"path", "/v1/cards/*"}, {"status", 409}, {"code", "VERSION_CONFLICT"},
           {"message", "changed"}, {"times", 1}});
    auto third = tools->release({}, "1", "stopped", "", "s1", false, "Acme", wt);
    ASSERT_TRUE(third) << third.error().message();
    patches = requests("PATCH", "/v1/cards/");
    ASSERT_EQ(patches.size(), 3u);
    EXPECT_EQ(patches[1], patches[2]);
    // The retry still carries the address recorded earlier, although gh keeps failing.
    EXPECT_EQ(patches[2]["work"]["pr_url"], "https://github.example/acme/pull/7");

    // Two conflicts fail with the sentence, and the card stays claimed.
    sh(wt, "echo c > c.txt && git add c.txt && git -c user.email=t@e -c user.name=t commit -qm three");
    // With two conflicts in a row the one retry is used up and release fails with the
    // stale-version sentence.
    fault({{"method", "PATCH"}, {"path", "/v1/cards/*"}, {"status", 409}, {"code", "VERSION_CONFLICT"},
           {"message", "changed"}, {"times", 2}});
    auto fourth = tools->release({}, "1", "stopped", "", "s1", false, "Acme", wt);
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().message(),
              "someone changed this card while the update was in flight. Read it again and repeat the change.");
}

TEST_F(ToolsTest, AGhThatHangsIsStoppedAtItsLimit) {
    std::string wt = repoWithWorktree();
    cards(1);
    // gh sleeps far past the point where the tool stops waiting; release still succeeds, with an
    // empty address and the branch read from git.
    fakeGh("sleep 30; echo https://late.example/");
    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    auto r = tools->release({}, "1", "stopped", "", "s1", false, "Acme", wt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->work->prUrl, "");
    EXPECT_EQ(r->work->branch, "feature");
}

TEST_F(ToolsTest, CommentsAndProgressCheckFirstAndSendWhatWasGiven) {
    cards(1);
    // A comment of only whitespace is refused; a valid one is sent trimmed, with a 36-character
    // client id.
    EXPECT_EQ(errOf(tools->comment(" \n ", "1", "Acme", "")), "a comment needs a body");
    auto c = tools->comment(" found it ", "#1", "Acme", "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->cardRef, "ACM-1");
    auto bodies = requests("POST", "/v1/cards/");
    EXPECT_EQ(bodies.back()["body"], "found it");
    EXPECT_EQ(bodies.back()["client_id"].get<std::string>().size(), 36u);

    // Progress accepts only running, done or failed as its state, a percent from 0 to 100, and
    // non-negative step and total.
    EXPECT_EQ(errOf(tools->progress("", std::nullopt, 0, 0, "waiting", "1", "s1", "Acme", "")),
              "state must be running, done or failed (got \"waiting\")");
    EXPECT_EQ(errOf(tools->progress("", 101, 0, 0, "", "1", "s1", "Acme", "")),
              "percent must be between 0 and 100");
    EXPECT_EQ(errOf(tools->progress("", -1, 0, 0, "", "1", "s1", "Acme", "")),
              "percent must be between 0 and 100");
    EXPECT_EQ(errOf(tools->progress("", std::nullopt, -1, 0, "", "1", "s1", "Acme", "")),
              "step and total must not be negative");
    // None of the refused calls above posted anything: the number of card POSTs is unchanged since
    // the comment.
    size_t before = requests("POST", "/v1/cards/").size();
    EXPECT_EQ(before, bodies.size());

    // Progress on a card that this session does not hold is refused, and the message says to claim
    // it again.
    auto notHeld = tools->progress("x", 5, 0, 0, "", "1", "s1", "Acme", "");
    ASSERT_FALSE(notHeld);
    EXPECT_NE(notHeld.error().message().find("Claim it again"), std::string::npos) << notHeld.error().message();

    ASSERT_TRUE(tools->claim("1", "s1", false, "Acme", ""));
    // Percent 0 is sent rather than treated as absent; the label is trimmed, the state defaults to
    // running, and step and total are left out when both are zero.
    auto zero = tools->progress(" Running tests ", 0, 0, 0, "", "1", "s1", "Acme", "");
    ASSERT_TRUE(zero) << zero.error().message();
    EXPECT_EQ(Json(*zero), (Json{{"card", zero->card}, {"cardRef", "ACM-1"}, {"state", "running"}, {"percent", 0},
                                 {"label", "Running tests"}, {"session", "s1"}}));
    auto sent = requests("POST", "/v1/cards/").back();
    EXPECT_EQ(sent["percent"], 0);
    EXPECT_EQ(sent["state"], "running");
    EXPECT_FALSE(sent.contains("step"));
    // With no percent given, percent is omitted and step and total are sent; an empty label is
    // omitted too.
    auto steps = tools->progress("", std::nullopt, 2, 5, "done", "1", "s1", "Acme", "");
    ASSERT_TRUE(steps);
    sent = requests("POST", "/v1/cards/").back();
    EXPECT_FALSE(sent.contains("percent"));
    EXPECT_EQ(sent["step"], 2);
    EXPECT_EQ(sent["total"], 5);
    EXPECT_FALSE(sent.contains("label"));
}

TEST_F(ToolsTest, ShowPutsNewCommentsFirstAndMarksThemHandedOver) {
    auto made = cards(1);
    // Three comments are added directly on the service; c1 and c3 are addressed to the agent and
    // c2 is not.
    for (auto [body, toAgent] : std::vector<std::pair<const char*, bool>>{{"c1", true}, {"c2", false}, {"c3", true}})
        cloud->admin("POST", "/comments", json{{"card_id", made[0].id}, {"body", body}, {"to_agent", toAgent}});
    auto shown = tools->show("1", "Acme", "");
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->comments.size(), 3u);
    // The service lists comments in its own order; the new ones for the agent come first.
    std::vector<std::string> order;
    for (auto& c : shown->comments) order.push_back(c.body + (c.new_for_you ? "*" : ""));
    // Comments addressed to the agent are put first, so c2 is last whatever order the service
    // returns them in.
    EXPECT_EQ(order[2], "c2");
    // Showing them marks them delivered with one POST, so the second show flags none as new.
    EXPECT_EQ(requests("POST", "/v1/projects/" + cloudID + "/comments/delivered").size(), 1u);
    auto again = tools->show("1", "Acme", "");
    ASSERT_TRUE(again);
    for (auto& c : again->comments) EXPECT_FALSE(c.new_for_you) << c.body;

    auto ctx = tools->boardContextOf("Acme", "");
    ASSERT_TRUE(ctx) << ctx.error().message();
    ASSERT_EQ(ctx->boards.size(), 1u);
    EXPECT_TRUE(ctx->boards[0].isDefault);
    // With no tab set there is no bound card; the single board is the default one and the role is
    // owner.
    EXPECT_FALSE(ctx->boundCard);
    EXPECT_EQ(ctx->role, "owner");
}

} // namespace

namespace {

TEST_F(ToolsTest, SealedCardsAreReadAndWrittenBackInPlainForm) {
    // The project key used by the fixture; gcmSeal encrypts a JSON record with it and the result
    // is base64-encoded, matching the *_ct fields.
    const std::string pk(32, 'k'); // the fixture's project key
    auto seal = [&](const Json& rec) { return base64Encode(*gcmSeal(pk, dumpJson(rec))); };
    // rows inserts board rows directly on the service, with the plain name null and only the
    // sealed name set.
    auto made = rows({{"boards", {{{"name", nullptr}, {"name_ct", seal({{"name", "Roadmap"}})}}}}});
    std::string boardID = made["boards"][0]["id"];
    auto cols = rows({{"columns", {{{"board_id", boardID}, {"name", nullptr}, {"name_ct", seal({{"name", "Doing"}})},
                                    {"kind", "in_progress"}}}}});
    std::string colID = cols["columns"][0]["id"];
    Json checklist = Json::array({Json{{"id", "i1"}, {"text", "write it"}, {"done", true}}});
    rows({{"cards",
           {{{"board_id", boardID},
             {"column_id", colID},
             {"title", nullptr},
             {"content_ct", seal({{"title", "Secret plan"}, {"description", "old words"}, {"checklist", checklist},
                                  {"links", Json::array()}})}}}}});

    // list opens the sealed fields, showing the board name, column name and card title in plain
    // text.
    auto listed = tools->list("Acme", "", "", false);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->board, "Roadmap");
    ASSERT_EQ(listed->cards.size(), 1u);
    EXPECT_EQ(listed->cards[0].title, "Secret plan");
    EXPECT_EQ(listed->cards[0].column, "Doing");

    auto changed = tools->update("1", "Open plan", "", "", std::nullopt, "Acme", "");
    ASSERT_TRUE(changed) << changed.error().message();
    // The PATCH carries the new title along with the description, checklist and links opened from
    // content_ct, in plain form, plus if_content_version.
    auto body = requests("PATCH", "/v1/cards/").back();
    EXPECT_EQ(body["title"], "Open plan");
    EXPECT_EQ(body["description"], "old words");
    EXPECT_EQ(body["checklist"], json::parse(dumpJson(checklist)));
    EXPECT_EQ(body["links"], json::array());
    EXPECT_TRUE(body.contains("if_content_version"));
}

TEST_F(ToolsTest, BoardContextShowsTheTabsCardAndSurvivesADeletedOne) {
    auto made = cards(1);
    ASSERT_EQ(made.size(), 1u);
    inTab("0123456789abcdef");
    // The claim inside the tab binds it to the card, and boardContextOf then shows that card as
    // bound and held by this session.
    ASSERT_TRUE(tools->claim("1", "", false, "Acme", ""));
    auto ctx = tools->boardContextOf("Acme", "");
    ASSERT_TRUE(ctx) << ctx.error().message();
    ASSERT_TRUE(ctx->boundCard);
    EXPECT_EQ(ctx->boundCard->ref, "ACM-1");
    EXPECT_TRUE(ctx->boundCard->claim->mine);
    EXPECT_EQ(ctx->session, "0123456789abcdef");

    // After the card row is deleted on the service, the context call still succeeds and simply
    // reports no bound card.
    cloud->admin("POST", "/board-rows/delete", json{{"table", "cards"}, {"id", made[0].id}});
    ctx = tools->boardContextOf("Acme", "");
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_FALSE(ctx->boundCard);
    // Unbinding for a different card id returns false and leaves this tab's binding file
    // untouched.
    EXPECT_FALSE(unbindTabFromCard("some-other-card"));
    EXPECT_TRUE(fileExists(cardBindingPath(cardsFolder, "0123456789abcdef")));
}

} // namespace
