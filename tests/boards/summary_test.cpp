// The board summary and the board view's other methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "board_fixture.h"
#include "boards/summary.h"
#include "store/boxcrypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BoardSummaryTest : public BoardTest {
protected:
    // Records the variable's current value before overwriting it, so TearDown can restore it; an
    // unset variable is kept as nullopt rather than as an empty string.
    void keepEnv(const char* name, const std::string& value) {
        // getenv returns null when the variable is unset, and that case is what lets TearDown call
        // unsetenv instead of setting it to an empty value.
        const char* old = getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // Restores every variable changed through keepEnv before the base fixture's own teardown runs,
    // so a rewritten PATH or web base does not reach the next test.
    void TearDown() override {
        for (auto& [k, v] : saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        BoardTest::TearDown();
    }
    // A fake xdg-open on the search path that appends what it was asked to open to a file.
    std::string fakeOpener() {
        // The fake script lives under the test home, which keeps it apart from any real system
        // handler.
        std::string bin = home() + "/bin";
        std::filesystem::create_directories(bin);
        std::string out = home() + "/opened.txt";
        // The script appends its first argument plus a newline to opened.txt, so each open adds
        // exactly one line and linesIn can count opens.
        std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out << "'\n";
        // Without the execute bit the shell cannot run the script through a PATH lookup; owner_all
        // grants read, write and execute to the owner.
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        // Putting bin ahead of the existing PATH makes this script shadow any installed xdg-open;
        // keepEnv ensures the old PATH comes back in TearDown.
        keepEnv("PATH", bin + ":" + getenv("PATH"));
        return out;
    }
    std::string readText(const std::string& path) {
        // A file that cannot be read, such as opened.txt before the first open has written it,
        // becomes an empty string, so polling on linesIn simply sees zero.
        auto t = readFileCapped(path);
        return t ? *t : std::string();
    }
    size_t linesIn(const std::string& path) {
        std::string t = readText(path);
        // Counts newline characters, so an unterminated last line is not counted; the fake opener
        // always ends each entry with a newline.
        return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    }
    // Builds a minimal card on board b1 under project key ACM and uses the id as its title; seq
    // later becomes the number in the card reference.
    static cardRow card(const std::string& id, const std::string& column, double position, int64_t seq) {
        cardRow c;
        c.id = id;
        c.board_id = "b1";
        c.column_id = column;
        c.position = position;
        c.seq = seq;
        c.project_key = "ACM";
        c.title = id;
        return c;
    }
    // Pairs of variable name and prior value, with nullopt meaning the variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(BoardSummaryTest, ColumnsCardsClaimsAndProgressAsTheViewShowsThem) {
    Project p = localProject("cloud-1");
    ASSERT_TRUE(config->setCloudDeviceID("dev-here"));
    changeSet page;
    page.version = 9;
    boardRow b1;
    b1.id = "b1";
    b1.name = "Main";
    b1.position = 2;
    // b0 is a copy of b1 with its own id, name and position plus an archive stamp; the summary
    // below holds one board, so an archived board and everything on it are left out.
    boardRow b0 = b1;
    b0.id = "b0";
    b0.name = "Old";
    b0.position = 1;
    b0.archived_at = "2026-01-01T00:00:00Z";
    page.boards = {b1, b0};
    auto column = [](const std::string& id, const std::string& board, const std::string& kind, double pos) {
        columnRow c;
        c.id = id;
        c.board_id = board;
        c.kind = kind;
        c.name = kind;
        c.position = pos;
        return c;
    };
    page.columns = {column("done", "b1", "done", 3), column("todo", "b1", "backlog", 1), column("gone", "b0", "backlog", 1)};
    // Twenty done cards, d1 to d20, at positions 1 to 20 with seq 101 to 120; the summary still
    // counts 20 but keeps only the last 12 by position, d9 through d20 (20 - 12 + 1 = 9).
    for (int i = 1; i <= 20; i++) page.cards.push_back(card("d" + std::to_string(i), "done", i, 100 + i));
    // Same position: ordered by number.
    page.cards.push_back(card("t2", "todo", 5, 2));
    // t1 is pushed after t2 at the same position 5 but sorts first, because its seq of 1 is lower.
    page.cards.push_back(card("t1", "todo", 5, 1));
    auto archived = card("t0", "todo", 1, 3);
    archived.archived_at = "2026-01-01T00:00:00Z";
    page.cards.push_back(archived);
    // This card sits in a column of the archived board, so it appears nowhere in the summary.
    page.cards.push_back(card("hidden", "gone", 1, 4));
    // Claims and progress.
    page.cards[20].claimed_by = claimedBy{"u", "Bo", std::string("dev-here"), "Box", "claude-code", "s"};
    // The twenty done cards fill indexes 0 to 19, so index 20 is t2; its claim names the device id
    // configured above, which is what makes mine true, and a running state with no percent gives
    // percent -1.
    page.cards[20].progress_state = "running";
    // Index 21 is t1; its claim names a different device, so mine comes out false.
    page.cards[21].claimed_by = claimedBy{"u", "Cy", std::string("dev-other"), "Far", "", "s2"};
    page.cards[21].progress_percent = 40;
    // A percent paired with an empty state produces no progress record at all.
    page.cards[21].progress_state = "";
    // Index 19 is d20; a waiting state with percent -7 reports -1, so anything below -1 is raised
    // to -1.
    page.cards[19].progress_state = "waiting";
    page.cards[19].progress_percent = -7;
    // The summary keeps the pull request address from this record but does not carry the commit.
    page.cards[19].work = cardWork{.repo = "/r", .branch = "b", .commit = "c", .pr_url = "u"};
    // Only t2 has a priority, and the JSON checks below depend on that.
    page.cards[20].priority = "urgent";
    // Maps card d20 to an open tab id; the summary copies it into that card's tab field.
    tabs = {{"d20", "tab-7"}};

    auto entry = board->rt.project("cloud-1");
    // Applies the page to the project's runtime entry; the summary is built from this entry, not
    // fetched from the service.
    ASSERT_TRUE(entry->apply(nullptr, page));
    // Marks the entry as pulled at version 9 on the board's clock, and the summary reports that
    // version.
    entry->setPulled(9, board->now());
    BoardSummary s = boardSummaryFrom(*board, *entry, p);
    EXPECT_EQ(s.version, 9);
    ASSERT_EQ(s.boards.size(), 1u);
    ASSERT_EQ(s.boards[0].columns.size(), 2u);
    const auto& todo = s.boards[0].columns[0];
    EXPECT_EQ(todo.id, "todo");
    EXPECT_EQ(todo.count, 2);
    ASSERT_EQ(todo.cards.size(), 2u);
    EXPECT_EQ(todo.cards[0].id, "t1");
    EXPECT_EQ(todo.cards[1].id, "t2");
    const auto& done = s.boards[0].columns[1];
    EXPECT_EQ(done.count, 20);
    ASSERT_EQ(done.cards.size(), 12u);
    EXPECT_EQ(done.cards.front().id, "d9");
    EXPECT_EQ(done.cards.back().id, "d20");
    // The reference joins the project key and seq: ACM plus 120 gives ACM-120.
    EXPECT_EQ(done.cards.back().cardRef, "ACM-120");
    EXPECT_EQ(done.cards.back().columnKind, "done");

    // t2: claimed on this machine, running without a percentage.
    const auto& t2 = todo.cards[1];
    ASSERT_TRUE(t2.claimedBy);
    EXPECT_TRUE(t2.claimedBy->mine);
    ASSERT_TRUE(t2.progress);
    EXPECT_EQ(t2.progress->percent, -1);
    // t1: claimed elsewhere, a percentage without a state shows no progress.
    const auto& t1 = todo.cards[0];
    ASSERT_TRUE(t1.claimedBy);
    EXPECT_FALSE(t1.claimedBy->mine);
    EXPECT_FALSE(t1.progress);
    // d20: a live tab; its work without the commit; a percentage below -1 raised.
    const auto& d20 = done.cards.back();
    EXPECT_EQ(d20.tab, "tab-7");
    ASSERT_TRUE(d20.work);
    EXPECT_EQ(d20.work->prUrl, "u");
    ASSERT_TRUE(d20.progress);
    EXPECT_EQ(d20.progress->percent, -1);
    // d9 has no work record, so only d20 carries one.
    EXPECT_FALSE(done.cards.front().work);

    // The reply's JSON: lists are lists, absent records null; a priority only where one is set.
    Json j = Json(s);
    // The card list serialises as an array even though it holds summary records.
    EXPECT_TRUE(j["boards"][0]["columns"][0]["cards"].is_array());
    // d9 has no claim, and its claimedBy key is present with a null value rather than missing.
    EXPECT_TRUE(j["boards"][0]["columns"][1]["cards"][0]["claimedBy"].is_null());
    EXPECT_EQ(j["boards"][0]["columns"][0]["cards"][1]["priority"], "urgent");
    // t1 has no priority, and the key is omitted entirely instead of being written as null.
    EXPECT_FALSE(j["boards"][0]["columns"][0]["cards"][0].contains("priority"));
}

TEST_F(BoardSummaryTest, FirstSummaryPullsAndLaterOnesAnswerFromTheCache) {
    Project p = ownedProject();
    cloudClient c;
    // The board is created straight on the service with the default columns; the first summary has
    // nothing cached, so it pulls once, which feedReads shows as 1.
    ASSERT_TRUE(boardCreate(c, cloudID, "Board", defaultBoardColumns()));
    auto s = ProjectBoardSummary(*board, p.id);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->role, "owner");
    EXPECT_FALSE(s->unshared);
    ASSERT_EQ(s->boards.size(), 1u);
    EXPECT_EQ(s->boards[0].columns.size(), 4u);
    EXPECT_EQ(feedReads(), 1u);

    // A new process with the cache file at the configured cursor answers at once, then pulls.
    board = makeBoards(nullptr);
    auto again = ProjectBoardSummary(*board, p.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->boards.size(), 1u);
    // The background pull is counted only after its thread finishes; without the join, feedReads
    // could still read 1.
    joinThreads();
    EXPECT_EQ(feedReads(), 2u);

    // Signed out: the gate's sentence.
    keychainDelete(kCloudSessionItem);
    resetKeychainForTests();
    auto gated = ProjectBoardSummary(*board, p.id);
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().message(), "Sign in to Vesk Cloud under Settings, Cloud account.");
    // Still signed out here, an unknown id yields "no such project" and a local-only project
    // yields its not-synced sentence, so those checks come before the sign-in gate.
    auto missing = ProjectBoardSummary(*board, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such project");
    auto local = config->createProject("Local only", "");
    auto notSynced = ProjectBoardSummary(*board, local->id);
    ASSERT_FALSE(notSynced);
    EXPECT_EQ(notSynced.error().message(), "Local only is not synced to Vesk Cloud yet");
}

TEST_F(BoardSummaryTest, AnUnsharedProjectShowsItsLastBoardWithoutSignIn) {
    Project p = localProject("x", "editor");
    cachedBoard b{"b1", "Main", "", 1, false};
    cachedColumn col{"c1", "b1", "Todo", "backlog", 1, 0};
    cachedCard card;
    card.id = "k1";
    card.boardId = "b1";
    card.columnId = "c1";
    card.title = "Kept";
    // The cache is written under the former cloud id at version 4; the summary's version and its
    // card come from this file.
    ASSERT_TRUE(writeBoardCache("former", 4, "t", {b}, {col}, {card}));
    // Turning sync off, clearing the cloud id and recording the former id are the settings that
    // make the summary take the unshared path.
    ASSERT_TRUE(config->updateProject(p.id, [](Project& q) -> Result<void> {
        q.cloudSync = false;
        q.cloudProjectId.clear();
        q.unsharedCloudProjectId = "former";
        return {};
    }));
    auto s = ProjectBoardSummary(*board, p.id);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->unshared);
    EXPECT_EQ(s->role, "editor");
    EXPECT_EQ(s->cloudProjectId, "former");
    EXPECT_EQ(s->version, 4);
    ASSERT_EQ(s->boards.size(), 1u);
    EXPECT_EQ(s->boards[0].columns[0].cards[0].title, "Kept");
    // The unshared summary reads only the cache and never pulls.
    EXPECT_EQ(feedReads(), 0u);
}

TEST_F(BoardSummaryTest, TheDefaultBoardAndTheViewerRefusal) {
    Project p = ownedProject();
    auto viewer = localProject(cloudID, "viewer");
    // A second local project linked to the same cloud project with the viewer role is refused
    // before any request is sent, which the zero count of board POSTs confirms.
    auto refused = CreateDefaultBoard(*board, *st, viewer.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "you can view this board. Editors change it");
    EXPECT_EQ(countRequests("POST /v1/projects/:p/boards"), 0u);

    ASSERT_TRUE(CreateDefaultBoard(*board, *st, p.id));
    auto made = logged("/v1/projects/" + cloudID + "/boards");
    ASSERT_EQ(made.size(), 1u);
    // The default board is created in one request that carries its name and the four default
    // column names, keyed by kind.
    EXPECT_EQ(made[0]["body"],
              R"({"name":"Board","default_column_names":{"backlog":"Backlog","in_progress":"In progress","review":"Review","done":"Done"}})");
    // The pull after it brought the board in.
    auto s = ProjectBoardSummary(*board, p.id);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->boards.size(), 1u);
    std::vector<std::string> names;
    for (const auto& c : s->boards[0].columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Backlog", "In progress", "Review", "Done"}));
}

TEST_F(BoardSummaryTest, CardAndBoardPagesOpenThroughTheSystemHandler) {
    keepEnv("VESK_BOARDS_WEB", "https://boards.example.test/");
    std::string opened = fakeOpener();
    // A blank reference opens nothing: three calls produce only two lines in the opener's file.
    OpenCardRef("   ");
    // Surrounding spaces are trimmed and the key is upper-cased, giving ACM-12.
    OpenCardRef("  acm-12 ");
    // The reference is upper-cased and its slashes and question mark are percent-encoded, so it
    // stays a single path segment under /c/.
    OpenCardRef("x/../y?z");
    // Opening runs asynchronously, so the test polls until the expected number of lines has
    // appeared.
    ASSERT_TRUE(eventually([&] { return linesIn(opened) >= 2; }));
    Project p = ownedProject();
    ASSERT_TRUE(OpenBoard(*st, p.id));
    // A blank project id still succeeds and opens the bare base; the trailing slash given in
    // VESK_BOARDS_WEB is dropped in every address.
    ASSERT_TRUE(OpenBoard(*st, "  "));
    ASSERT_TRUE(eventually([&] { return linesIn(opened) >= 4; }));
    std::string want = "https://boards.example.test/c/ACM-12\nhttps://boards.example.test/c/X%2F..%2FY%3FZ\n"
                       "https://boards.example.test/p/" + cloudID + "\nhttps://boards.example.test\n";
    EXPECT_EQ(readText(opened), want);
}

TEST_F(BoardSummaryTest, MembersAndDevices) {
    Project p = ownedProject();
    auto bo = cloud->user("bo@example.com");
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "bo@example.com"}, {"role", "editor"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");
    // The invited member's 32-byte public key; the same bytes are registered on the service and
    // pinned locally, so the listed fingerprint and pinned flag must agree with them.
    std::string boKey(32, 'B');
    cloud->admin("POST", "/users/keypair", {{"email", "bo@example.com"}, {"public_key", base64Encode(boKey)}});
    ASSERT_TRUE(config->setPinnedKey(bo["user_id"].get<std::string>(), boKey));
    auto members = ProjectMembers(*st, p.id);
    ASSERT_TRUE(members) << members.error().message();
    ASSERT_EQ(members->size(), 2u);
    // Index 1 is the invited member, listed with the invited role; entry 0 has no pinned key and
    // shows pinned false.
    const auto& m = (*members)[1];
    EXPECT_EQ(m.email, "bo@example.com");
    EXPECT_EQ(m.role, "editor");
    EXPECT_EQ(m.fingerprint, keyFingerprint(boKey));
    EXPECT_TRUE(m.pinned);
    EXPECT_FALSE((*members)[0].pinned);

    cloudClient c;
    Json dev = {{"name", "Here"}, {"platform", "linux"}, {"kind", "desktop"}, {"app_version", "1"},
                {"caps", {{"start_card", true}, {"projects", {cloudID}}, {"card_tabs", json::array()}}}};
    Json reply;
    ASSERT_TRUE(c.doWith("POST", "/v1/devices", &dev, &reply));
    // Storing the returned id as this machine's device id is what marks that device as thisDevice
    // in the list.
    ASSERT_TRUE(config->setCloudDeviceID(reply["id"].get<std::string>()));
    // The caps field here is a malformed string rather than an object; ListMyDevices still lists
    // the device, with startCard false and no projects, instead of failing.
    Json odd = {{"name", "Odd"}, {"platform", "linux"}, {"kind", "desktop"}, {"app_version", "1"}, {"caps", "{not json"}};
    ASSERT_TRUE(c.doWith("POST", "/v1/devices", &odd, nullptr));
    auto devices = ListMyDevices(*config);
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_TRUE((*devices)[0].thisDevice);
    EXPECT_TRUE((*devices)[0].startCard);
    EXPECT_EQ((*devices)[0].projects, (std::vector<std::string>{cloudID}));
    EXPECT_FALSE((*devices)[1].thisDevice);
    EXPECT_FALSE((*devices)[1].startCard);
    EXPECT_TRUE((*devices)[1].projects.empty());
}

TEST_F(BoardSummaryTest, ACardMadeByAnotherMemberShowsAfterTheBoardUpdate) {
    Project p = ownedProject();
    ASSERT_TRUE(CreateDefaultBoard(*board, *st, p.id));
    auto bo = cloud->user("bo@example.com");
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "bo@example.com"}, {"role", "editor"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");

    // The other member's computer, with its own data folder and credential store, makes a card
    // through the service as its agent tools do.
    std::string annData = getenv("XDG_DATA_HOME");
    // Pointing XDG_DATA_HOME at another folder and resetting the keychain makes the following
    // calls act as a separate machine with its own stored session.
    auto use = [](const std::string& folder) {
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        resetKeychainForTests();
    };
    use(home() + "/bo-data");
    // The other member's token goes into that machine's credential store, so newBoardSession signs
    // in as them.
    ASSERT_TRUE(keychainWrite(kCloudSessionItem, bo["token"].get<std::string>()));
    auto session = newBoardSession();
    ASSERT_TRUE(session) << session.error().message();
    auto list = boardsList((*session)->c, cloudID);
    ASSERT_TRUE(list) << list.error().message();
    Json body = {{"title", "From Bo"}};
    // boardAttribution adds the attribution fields a card body carries, here with an empty
    // argument.
    body.update(boardAttribution(""));
    auto made = cardCreate((*session)->c, list->boards.at(0).id, body);
    ASSERT_TRUE(made) << made.error().message();
    // The version from the create reply is the one handed to onBoardUpdated below, as if a change
    // notice had arrived.
    int64_t version = made->version;
    use(annData);
    // Switches back to this machine's data folder and writes its own token again, so the later
    // pull runs as the project owner.
    ASSERT_TRUE(keychainWrite(kCloudSessionItem, token));

    board->onBoardUpdated(cloudID, version);
    // onBoardUpdated starts a pull on another thread; joining makes sure the new card is in the
    // cache before the summary reads it.
    joinThreads();
    auto s = ProjectBoardSummary(*board, p.id);
    ASSERT_TRUE(s);
    std::vector<std::string> titles;
    for (const auto& c : s->boards[0].columns)
        for (const auto& card : c.cards) titles.push_back(card.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"From Bo"}));
    // The update also records at least one board event.
    EXPECT_FALSE(boardEvents().empty());
}

TEST(CardStartError, TextComesFromTheCauseAndComparisonsSeeThroughIt) {
    static const Error cause = Error::make("git said no");
    // With a cause, the message is the cause's text, is() matches the cause, and the code stays
    // recoverable through cardStartErrorOf.
    Error withCause = makeCardStartError("NO_REPO", "Pick a repository first.", cause);
    EXPECT_EQ(withCause.message(), "git said no");
    EXPECT_TRUE(withCause.is(cause));
    ASSERT_TRUE(cardStartErrorOf(withCause));
    EXPECT_EQ(cardStartErrorOf(withCause)->Code, "NO_REPO");
    Error plain = makeCardStartError("BUSY", "Another card is starting.");
    EXPECT_EQ(plain.message(), "Another card is starting.");
    // Wrapping with extra context does not hide the card-start error: cardStartErrorOf still finds
    // it, and its Message remains the original sentence.
    EXPECT_EQ(cardStartErrorOf(wrap(plain, "start"))->Message, "Another card is starting.");
}

} // namespace
} // namespace vesk::test
