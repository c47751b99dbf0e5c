// `vesk card`, `vesk column` and `vesk board` as an agent's shell runs them: the real executable
// in a temp HOME against the cloud stand-in, with a real git worktree.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cli_board.h"
#include "board_fixture.h"
#include "boards/tools.h"
#include "terminal/termcards.h"

using namespace vesk;
using namespace vesk::test;
using nlohmann::json;

namespace {

class CardCliTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        project = ownedProject();
        // The tab environment names a terminal session and the folder where the tab's card binding
        // is saved.
        tab = {{"VESK_TERMINAL_SESSION", "0123456789abcdef"}, {"VESK_CARDS_DIR", home() + "/tabcards"}};
    }
    // Appends "-p Acme" and adds a blank VESK_TERMINAL_SESSION, so the command runs as if outside
    // any tab.
    ProcessResult vesk(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        args.insert(args.end(), {"-p", "Acme"});
        env.emplace_back("VESK_TERMINAL_SESSION", "");
        return runVesk(args, home(), std::nullopt, env);
    }
    // The same, with the tab's environment, so commands fall back to the tab's card and claims
    // rewrite its binding.
    ProcessResult inTab(std::vector<std::string> args) {
        args.insert(args.end(), {"-p", "Acme"});
        return runVesk(args, home(), std::nullopt, tab);
    }
    // Parses the bodies of logged /v1/ requests with this method whose raw path ends with suffix;
    // an empty suffix takes every path.
    std::vector<json> sent(const std::string& method, const std::string& suffix) {
        std::vector<json> out;
        for (auto& e : logged("/v1/"))
            if (e["method"] == method && e["raw_path"].get<std::string>().ends_with(suffix))
                out.push_back(json::parse(e["body"].get<std::string>()));
        return out;
    }

    Project project;
    std::vector<std::pair<std::string, std::string>> tab;
};

TEST_F(CardCliTest, CreateListShowAndUpdate) {
    // With no title, create prints the usage and exits 1 before any board request.
    auto r = vesk({"card", "create"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: vesk card create \"title\" [-d description] [--board NAME] [--column NAME] [--priority P]\n");
    EXPECT_TRUE(logged("/v1/boards").empty());

    r = vesk({"card", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Acme: this project has no board yet. Run `vesk card create \"title\"` to make one with the "
                     "default columns.\n");

    // The first create makes the board with its default columns. The column name matches without
    // regard to case, and the reply ends with the card's board link, which ends in its number.
    r = vesk({"card", "create", "Fix", "login", "--column", "review", "--priority", "high"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Created ACM-1 Fix login in Review.\n" + boardsWebBase() + "/p/" + cloudID + "/c/1\n");
    r = vesk({"card", "create", "Second", "-d", "body text"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Cards are grouped by column, each column is shown with its count, and a priority is added in
    // brackets.
    r = vesk({"card", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Acme, board Board (2 cards)\n"
                     "  Backlog (1)\n"
                     "    ACM-2 Second\n"
                     "  In progress (0)\n"
                     "  Review (1)\n"
                     "    ACM-1 Fix login  [high]\n"
                     "  Done (0)\n");

    // "#2" names the card by number. show prints the board and column, the description and the
    // link.
    r = vesk({"card", "show", "#2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ACM-2 Second\n  Board, Backlog\n\nbody text\n\n" + boardsWebBase() + "/p/" + cloudID + "/c/2\n");

    // Given both flags, the PATCH is expected to set archived to true.
    r = vesk({"card", "update", "2", "--archive", "--unarchive"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Updated ACM-2 Second.\n");
    EXPECT_EQ(sent("PATCH", "").back()["archived"], true);

    r = vesk({"card", "move", "1", "--column", "done"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Moved ACM-1 Fix login to Done.\n");

    // An unknown subcommand prints the full usage on stderr, exits 1 and prints nothing on stdout.
    r = vesk({"card", "frobnicate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("usage: vesk card list | show | create | update | move | claim | release | comment "
                                  "| progress\n  vesk card list [--board NAME] [--archived]\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("belongs to the text or the percent.\n"));
    EXPECT_EQ(r.out, "");

    // A missing card is reported with the "vesk: " prefix.
    r = vesk({"card", "show", "99"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("vesk: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CardCliTest, TheWorkArcInATab) {
    ASSERT_EQ(vesk({"card", "create", "One"}).exitCode, 0);
    ASSERT_EQ(vesk({"card", "create", "Two"}).exitCode, 0);

    // Claiming in a tab binds the tab to that card; the second claim rebinds it to ACM-2.
    auto r = inTab({"card", "claim", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Claimed ACM-1 One in In progress, session 0123456789abcdef.\n"
                     "This tab now reports its progress on the card.\n");
    r = inTab({"card", "claim", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readCardBinding(home() + "/tabcards", "0123456789abcdef")->cardRef, "ACM-2");

    // A bare number belongs to the text; "#1" names the card.
    ASSERT_EQ(inTab({"card", "comment", "1", "looks", "good"}).exitCode, 0);
    ASSERT_EQ(inTab({"card", "comment", "#1", "looks", "good"}).exitCode, 0);
    // A dashed word takes the next one as its value and both leave the text.
    ASSERT_EQ(inTab({"card", "comment", "#1", "see", "-v", "output"}).exitCode, 0);
    // "1 looks good" went to the tab's card, ACM-2, while "#1" sent the other two comments to
    // ACM-1. So the first path differs and the other two match.
    auto comments = sent("POST", "/comments");
    ASSERT_EQ(comments.size(), 3u);
    EXPECT_EQ(comments[0]["body"], "1 looks good");
    EXPECT_EQ(comments[1]["body"], "looks good");
    EXPECT_EQ(comments[2]["body"], "see");
    auto paths = logged("/v1/cards/");
    std::vector<std::string> commented;
    for (auto& e : paths)
        if (e["raw_path"].get<std::string>().ends_with("/comments")) commented.push_back(e["raw_path"]);
    EXPECT_NE(commented[0], commented[1]);
    EXPECT_EQ(commented[1], commented[2]);
    // "#1" with no text left is a usage error.
    r = inTab({"card", "comment", "#1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: vesk card comment [CARD] \"text\"\n");

    // The percent may carry a "%", and a label alone leaves percent out of the body. "#1 7"
    // reports 7 % on ACM-1, while the other cases go to the tab's card, ACM-2.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"card", "progress", "40", "Running", "tests"}, "ACM-2: 40% Running tests\n"},
        {{"card", "progress", "40%", "Running", "tests"}, "ACM-2: 40% Running tests\n"},
        {{"card", "progress", "Running", "tests"}, "ACM-2: Running tests\n"},
        {{"card", "progress", "#1", "7"}, "ACM-1: 7%\n"},
        {{"card", "progress", "--step", "2", "--total", "5"}, "ACM-2: step 2 of 5\n"},
        {{"card", "progress", "--done"}, "ACM-2: done\n"},
    };
    for (const auto& c : cases) {
        r = inTab(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[2];
    }
    auto reports = sent("POST", "/progress");
    ASSERT_EQ(reports.size(), 6u);
    // Report 2 is the label-only one.
    EXPECT_FALSE(reports[2].contains("percent"));
    EXPECT_EQ(reports[5]["state"], "done");

    // A non-numeric total and a negative step are usage errors. 150 fails the range check instead.
    // None of the three posts a report.
    for (std::vector<std::string> bad : {std::vector<std::string>{"card", "progress", "--step", "2", "--total", "x"},
                                         std::vector<std::string>{"card", "progress", "--step", "-1", "x"}}) {
        r = inTab(bad);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "usage: vesk card progress [CARD] [PERCENT] \"label\" [--step N --total M] [--done|--failed]\n");
    }
    r = inTab({"card", "progress", "150"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: percent must be between 0 and 100\n");
    EXPECT_EQ(sent("POST", "/progress").size(), 6u);

    // "-force" is a value option: it swallows 12 and claims the tab's card without force.
    r = inTab({"card", "claim", "-force", "12"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Claimed ACM-2 Two")) << r.out;
    EXPECT_EQ(sent("POST", "/claim").back()["force"], false);
}

TEST_F(CardCliTest, ReleaseRefusesADirtyWorktreeUnlessForced) {
    // Sets up a repository with one commit and a worktree on branch fix that holds an untracked
    // notes.txt.
    std::string repo = home() + "/acme", wt = home() + "/acme-fix";
    std::filesystem::create_directories(repo);
    // Output is combined, so a failing setup shows git's messages.
    auto git = runProcess({.argv = {"sh", "-c",
                                    "git init -q -b main . && git -c user.email=t@e -c user.name=t commit -q "
                                    "--allow-empty -m one && git worktree add -q -b fix ../acme-fix && echo x > "
                                    "../acme-fix/notes.txt"},
                           .dir = repo,
                           .combineOutput = true});
    ASSERT_EQ(git->exitCode, 0) << git->out;
    ASSERT_EQ(vesk({"card", "create", "One"}).exitCode, 0);
    ASSERT_EQ(inTab({"card", "claim", "1"}).exitCode, 0);

    // Without force, release checks the given worktree and names its uncommitted files.
    auto r = inTab({"card", "release", "--outcome", "done", "--dir", wt});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: DIRTY_WORKTREE: " + wt +
                         " still holds uncommitted work: notes.txt. Commit and push it first, or release with force.\n");
    EXPECT_EQ(r.out, "");
    // With no outcome given, the error names the empty value.
    r = inTab({"card", "release"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: outcome must be review, done, stopped, failed or waiting (got \"\")\n");

    // Force releases despite the dirty worktree, records its branch and deletes the tab's card
    // binding.
    r = inTab({"card", "release", "--outcome", "done", "--dir", wt, "--force", "--summary", "shipped"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Released ACM-1 as done, now in Done.\nRecorded branch fix.\n");
    EXPECT_FALSE(readCardBinding(home() + "/tabcards", "0123456789abcdef"));
}

TEST_F(CardCliTest, ColumnsAndTheBoardPage) {
    ASSERT_EQ(vesk({"card", "create", "One"}).exitCode, 0);
    // Each column line gives the name, the kind and the card count, with "card" for one card,
    // followed by the board link.
    auto r = vesk({"column"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Acme · Board\n"
                     "  Backlog                  backlog      1 card\n"
                     "  In progress              in_progress  0 cards\n"
                     "  Review                   review       0 cards\n"
                     "  Done                     done         0 cards\n" +
                         boardsWebBase() + "/p/" + cloudID + "\n");

    // A limit of 0 is refused, and a missing name prints the usage.
    r = vesk({"column", "add", "Blocked", "--limit", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: --limit takes a whole number of 1 or more\n");
    r = vesk({"column", "add", "--limit", "2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: vesk column add \"name\" [--kind KIND] [--after NAME] [--limit N] [--board NAME]\n");
    r = vesk({"column", "add", "Blocked", "--limit", "2", "--kind", "todo"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Added Blocked (todo) to Board.\n");

    r = vesk({"column", "update", "Review", "--limit", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Updated Review on Board.\n");
    // "none" clears the limit, which is sent as null.
    r = vesk({"column", "update", "Review", "--limit", "none"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(sent("PATCH", "").back()["wip_limit"].is_null());

    // rename takes the first word as the column; remove takes them all.
    r = vesk({"column", "rename", "In", "progress", "Review"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: no column \"In\" on board \"Board\"\n");
    // The first word is the old name and the rest form the new one.
    r = vesk({"column", "rename", "Blocked", "On", "hold"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Renamed to On hold on Board.\n");
    r = vesk({"column", "remove", "In", "progress"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Removed In progress from Board.\n");
    EXPECT_EQ(vesk({"column", "rm", "Done"}).out, "Removed Done from Board.\n");
    // Column names match without regard to case, and rm and delete act as remove.
    EXPECT_EQ(vesk({"column", "delete", "on", "hold"}).out, "Removed On hold from Board.\n");
    // Backlog still holds card 1, so removing it is refused.
    r = vesk({"column", "delete", "Backlog"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: that column still holds 1 card, archived ones included. Move them to another column "
                     "first, then remove it.\n");

    // Each of these exits 1 with its own usage line.
    for (auto [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"column", "rename", "Solo"}, "usage: vesk column rename OLD \"new name\" [--board NAME]\n"},
             {{"column", "update"},
              "usage: vesk column update NAME [--name N] [--kind K] [--limit N|none] [--after NAME|first] [--board "
              "NAME]\n"},
             {{"column", "remove"}, "usage: vesk column remove NAME [--board NAME]\n"},
             {{"column", "shuffle"}, "usage: vesk column list | add | rename | update | remove\n"},
             {{"board"}, "usage: vesk board open [-p project]\n"},
             {{"board", "list"}, "usage: vesk board open [-p project]\n"},
         }) {
        r = vesk(args);
        EXPECT_EQ(r.exitCode, 1) << args[0];
        EXPECT_EQ(r.err, err);
    }
    // Without -p, board open looks for a project containing the working folder, and a temporary
    // folder outside any project has none.
    TempDir outside;
    r = runVesk({"board", "open"}, outside.path(), std::nullopt, {{"VESK_TERMINAL_SESSION", ""}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: no Vesk project contains " + outside.path() + "; name the project instead\n");
}

// Formatting functions called directly, with no process and no cloud.
TEST(CardCliText, ListLinesSuffixesAndSummaries) {
    cardListOut list;
    list.project = "Acme";
    list.board = "Board";
    list.boards = {"Board", "Ops"};
    list.columns = {{"c1", "Todo", "todo", 2}, {"c2", "Done", "done", 0}};
    cardBriefOut a;
    a.ref = "#7";
    a.title = "Short";
    a.columnId = "c1";
    a.archived = true;
    a.priority = "low";
    a.tags = {"ui", "bug"};
    a.claim = cardClaimOut{"Ana", "claude-code", "Laptop", "s", "", false};
    a.progress = cardProgressOut{40, "running", "Tests", ""};
    cardBriefOut b;
    b.ref = "PROJ-123";
    b.title = "Long";
    b.columnId = "c1";
    b.claim = cardClaimOut{};
    cardBriefOut stray;
    stray.ref = "#9";
    stray.columnId = "elsewhere";
    list.cards = {a, b, stray};
    // The count of 3 includes the stray card, which is not listed because its column is not on the
    // board. A short ref is padded so titles line up, while a longer one gets one space. Suffixes
    // run archived, priority, tags joined by spaces, the claim as name, agent "on" device, then
    // the progress label. "Other boards" lists every board, the current one included.
    EXPECT_EQ(printCardList(list), "Acme, board Board (3 cards)\n"
                                   "  Todo (2)\n"
                                   "    #7    Short  [archived, low, ui bug, Ana claude-code on Laptop, Tests]\n"
                                   "    PROJ-123 Long  []\n"
                                   "  Done (0)\n"
                                   "Other boards: Board, Ops\n");

    // The percent and the label come first, and "step N of M" appears only without a percent. A
    // failed state is added in brackets, and when nothing else is set the state alone is shown.
    struct Case {
        std::optional<int64_t> percent;
        int64_t step, total;
        const char* label;
        const char* state;
        const char* summary;
    } cases[] = {
        {40, 0, 0, "Running tests", "running", "40% Running tests"},
        {std::nullopt, 0, 0, "", "done", "done"},
        {std::nullopt, 2, 5, "", "running", "step 2 of 5"},
        {0, 2, 5, "Build", "failed", "0% Build (failed)"},
    };
    for (const auto& c : cases) {
        cardProgressedOut r;
        r.percent = c.percent;
        r.step = c.step;
        r.total = c.total;
        r.label = c.label;
        r.state = c.state;
        EXPECT_EQ(cardProgressSummary(r), c.summary);
    }
    // An empty count reads as 0 and is valid; a negative or non-numeric one is invalid.
    EXPECT_EQ(cliCount(""), (std::pair<int64_t, bool>{0, true}));
    EXPECT_EQ(cliCount("3"), (std::pair<int64_t, bool>{3, true}));
    EXPECT_FALSE(cliCount("-1").second);
    EXPECT_FALSE(cliCount("x").second);
}

} // namespace
