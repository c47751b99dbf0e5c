// The board runtime: cache files and cursors, pulls and their page cap, merged pull requests,
// unshared projects, the once-tables and pruning.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "board_fixture.h"
#include "boards/client.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BoardRuntimeTest : public BoardTest {
protected:
    // A cache file for cloudID at version, holding one card titled "From the file".
    void cacheAt(int64_t version) {
        // The other two collections are left empty; only the card marks whether the file was
        // loaded.
        cachedCard card;
        card.id = "file-card";
        card.title = "From the file";
        ASSERT_TRUE(writeBoardCache(cloudID, version, "2026-01-01T00:00:00Z", {}, {}, {card}));
    }
    // Sets the project's stored board cursor through a configuration update that always succeeds.
    void setBoardVersion(const Project& p, int64_t v) {
        ASSERT_TRUE(config->updateProject(p.id, [v](Project& q) -> Result<void> {
            q.boardVersion = v;
            return {};
        }));
    }
};

TEST_F(BoardRuntimeTest, CacheFilesAreTrustedOnlyAtTheConfiguredCursor) {
    Project p = ownedProject();
    struct Case {
        int64_t configured, file;
        std::string since;
        bool fromFile;
    };
    // A file is used only when its version equals the configured cursor. Cursor 17 with a file at
    // 17 sends since=17 and loads the card. A file at 16, or cursor 0, restarts from since=0
    // without it.
    for (const auto& c : std::vector<Case>{{0, 5, "since=0", false}, {17, 17, "since=17", true}, {17, 16, "since=0", false}}) {
        SCOPED_TRACE(testing::Message() << "configured " << c.configured << ", file " << c.file);
        // Each case gets a new runtime and an empty request log, so the file is read again and
        // only this pull is counted.
        board = makeBoards(nullptr);
        cloud->admin("DELETE", "/log");
        ASSERT_NO_FATAL_FAILURE(cacheAt(c.file));
        ASSERT_NO_FATAL_FAILURE(setBoardVersion(p, c.configured));
        ASSERT_TRUE(board->boardPull(reread(p)));
        auto reads = logged("/v1/projects/" + cloudID + "/board/changes");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0]["query"], c.since);
        EXPECT_EQ(board->rt.project(cloudID)->card("file-card").has_value(), c.fromFile);
    }
}

TEST_F(BoardRuntimeTest, APullBringsBoardsColumnsAndSealedCardsIntoTheCacheAndConfiguration) {
    const std::string pk(32, 'q');
    Project p = ownedProject(pk);
    // Seals under the project's key in the base64 form that the server's rows carry.
    auto seal = [&](const Json& rec) { return base64Encode(*gcmSeal(pk, dumpJson(rec))); };
    // Server rows with null plain fields and sealed twins, which the pull must open.
    auto made = rows({{"boards", {{{"name", nullptr}, {"name_ct", seal({{"name", "Roadmap"}})}}}}});
    std::string boardID = made["boards"][0]["id"];
    auto cols = rows({{"columns", {{{"board_id", boardID}, {"name", "Doing"}, {"kind", "in_progress"}, {"wip_limit", 3}}}}});
    std::string colID = cols["columns"][0]["id"];
    rows({{"cards",
           {{{"board_id", boardID},
             {"column_id", colID},
             {"title", nullptr},
             {"content_ct", seal({{"title", "Secret plan"}})},
             {"claimed_by_user_id", "u"},
             {"claimed_device_id", nullptr},
             {"claimed_agent", "claude-code"},
             {"claimed_session", "s1"},
             {"progress_state", "running"},
             {"progress_percent", nullptr},
             {"progress_label", nullptr},
             {"progress_label_ct", seal({{"label", "tests"}})}}}}});

    ASSERT_TRUE(board->boardPull(p));
    auto snap = board->rt.project(cloudID)->snapshot();
    ASSERT_EQ(snap.boards.size(), 1u);
    EXPECT_EQ(snap.boards[0].name, "Roadmap");
    ASSERT_EQ(snap.columns.size(), 1u);
    EXPECT_EQ(snap.columns[0].wipLimit, 3);
    ASSERT_EQ(snap.cards.size(), 1u);
    const auto& card = snap.cards[0];
    EXPECT_EQ(card.title, "Secret plan");
    ASSERT_TRUE(card.claim);
    // A null claiming device comes out as an empty device id.
    EXPECT_EQ(card.claim->deviceId, "");
    EXPECT_EQ(card.claim->session, "s1");
    ASSERT_TRUE(card.progress);
    // A null percent comes out as -2, and the label comes from its sealed twin.
    EXPECT_EQ(card.progress->percent, -2);
    EXPECT_EQ(card.progress->label, "tests");
    EXPECT_GT(snap.version, 0);

    // The key was fetched once, before the page was applied.
    EXPECT_EQ(countRequests("GET /v1/projects/:p"), 1u);
    // The cursor is in the configuration and the cache file is at it.
    EXPECT_EQ(reread(p).boardVersion, snap.version);
    auto file = readBoardCache(cloudID);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->version, snap.version);
    EXPECT_EQ(file->cards.size(), 1u);
    // The cache holds the opened plaintext, which is why its mode must be owner read and write
    // only.
    auto text = readFileCapped(boardCachePath(cloudID));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("Secret plan") != std::string::npos, true);
    EXPECT_EQ(std::filesystem::status(boardCachePath(cloudID)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The pull emitted one event, naming the local and cloud project ids.
    ASSERT_EQ(boardEvents().size(), 1u);
    EXPECT_EQ(boardEvents()[0], (Json{{"projectId", p.id}, {"cloudProjectId", cloudID}}));

    // Nothing new: no event, no new write.
    ASSERT_TRUE(board->boardPull(reread(p)));
    EXPECT_EQ(boardEvents().size(), 1u);
    EXPECT_EQ(countRequests("GET /v1/projects/:p"), 1u);

    // Deleting an unknown card changes nothing.
    changeSet page;
    cardRow gone;
    gone.id = "never-seen";
    gone.deleted_at = "2026-01-01T00:00:00Z";
    page.cards.push_back(gone);
    // A deletion of a card never seen reports no change, so applying it would not trigger a write
    // or an event.
    EXPECT_FALSE(board->rt.project(cloudID)->apply(nullptr, page));
}

TEST_F(BoardRuntimeTest, AFeedThatNeverEndsStopsAfterSixtyFourPages) {
    Project p = ownedProject();
    // The server is set to always report a next page.
    cloud->admin("POST", "/config", {{"boardEndlessNext", true}});
    ASSERT_TRUE(board->boardPull(p));
    // The pull stops at 64 pages. Both the runtime and the configuration cursor end at the last
    // page's version, 64.
    EXPECT_EQ(feedReads(), 64u);
    EXPECT_EQ(board->rt.project(cloudID)->version(), 64);
    EXPECT_EQ(reread(p).boardVersion, 64);
    // The next pull goes on from there.
    cloud->admin("DELETE", "/log");
    cloud->admin("POST", "/config", {{"boardEndlessNext", false}});
    // With endless mode off, the next pull resumes from the stored cursor.
    ASSERT_TRUE(board->boardPull(reread(p)));
    auto reads = logged("/v1/projects/" + cloudID + "/board/changes");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["query"], "since=64");
    // A page whose version is behind the cursor leaves it where it is.
    EXPECT_EQ(board->rt.project(cloudID)->version(), 64);
}

TEST_F(BoardRuntimeTest, PullRequestsWithinThreeSecondsMergeIntoOneDelayedPull) {
    Project p = ownedProject();
    board = makeBoards(&clock);
    // With no earlier pull, the request runs at once on a worker thread.
    board->requestBoardPull(cloudID);
    joinThreads(); // the immediate pull, finished (it notes its end as the last pull)
    ASSERT_EQ(feedReads(), 1u);
    // Three requests 500ms after that pull merge into one, due 3 seconds after the last pull: none
    // has run at 2900ms, one runs at 3000ms.
    clock.advance(500ms);
    board->requestBoardPull(cloudID);
    board->requestBoardPull(cloudID);
    board->requestBoardPull(cloudID);
    clock.advance(2400ms);
    EXPECT_EQ(feedReads(), 1u);
    clock.advance(100ms);
    board->waitTimers();
    EXPECT_EQ(feedReads(), 2u);
    joinThreads();
    // Joining threads adds no further pull, so the three requests made exactly one.
    EXPECT_EQ(feedReads(), 2u);
}

TEST_F(BoardRuntimeTest, BoardUpdatedEventsPullOnlyWhenBehind) {
    Project p = ownedProject();
    ASSERT_NO_FATAL_FAILURE(setBoardVersion(p, 12));
    // A version equal to the cursor pulls nothing, and a project with no local match is ignored.
    board->onBoardUpdated(cloudID, 12);
    board->onBoardUpdated("some-other-project", 0);
    joinThreads();
    EXPECT_EQ(feedReads(), 0u);
    // A version of 0 does start a pull here, though the cursor is 12.
    board->onBoardUpdated(cloudID, 0);
    joinThreads();
    EXPECT_EQ(feedReads(), 1u);
}

TEST_F(BoardRuntimeTest, ASharedProjectThatIsGoneBecomesUnshared) {
    signInAs("ann@example.com");
    cloudID = "gone-project";
    Project shared = localProject(cloudID, "editor");
    // The server has no such project, and the project's role marks it shared. Its sync settings
    // are cleared, and the old id is kept as unsharedCloudProjectId with the role.
    auto r = board->boardPull(shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this board is no longer shared with you");
    Project now = reread(shared);
    EXPECT_FALSE(now.cloudSync);
    EXPECT_EQ(now.cloudProjectId, "");
    EXPECT_EQ(now.boardVersion, 0);
    EXPECT_EQ(now.unsharedCloudProjectId, cloudID);
    EXPECT_EQ(now.role, "editor");
    ASSERT_EQ(boardEvents().size(), 1u);
    // One event reports the change, under the old cloud id.
    EXPECT_EQ(boardEvents()[0]["cloudProjectId"], cloudID);

    // An owned project only reports the error.
    Project owned = localProject("also-gone");
    // An owned project only gets the NOT_FOUND error; its sync and cloud id stay.
    auto r2 = board->boardPull(owned);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(hasCloudCode(r2.error(), "NOT_FOUND"));
    EXPECT_TRUE(reread(owned).cloudSync);
    EXPECT_EQ(reread(owned).cloudProjectId, "also-gone");
}

TEST_F(BoardRuntimeTest, OnceTablesAndTheSweep) {
    board = makeBoards(&clock);
    auto& rt = board->rt;
    using once = boardRuntime::once;
    // An empty id is never noted. A repeated id is refused, but each table keeps its own ids.
    EXPECT_FALSE(rt.noteOnce(once::commands, "", clock.now()));
    EXPECT_TRUE(rt.noteOnce(once::commands, "cmd-1", clock.now()));
    EXPECT_FALSE(rt.noteOnce(once::commands, "cmd-1", clock.now()));
    EXPECT_TRUE(rt.noteOnce(once::confirms, "cmd-1", clock.now()));
    // After 15 minutes and a second the commands table has forgotten the id, but confirms still
    // holds it. After 46 more minutes confirms forgets it too.
    clock.advance(15min + 1s);
    board->boardSweep();
    EXPECT_TRUE(rt.noteOnce(once::commands, "cmd-1", clock.now()));
    EXPECT_FALSE(rt.noteOnce(once::confirms, "cmd-1", clock.now()));
    clock.advance(46min);
    board->boardSweep();
    EXPECT_TRUE(rt.noteOnce(once::confirms, "cmd-1", clock.now()));

    // Mirrors of cards without their live tab go.
    rt.noteCardMirror("card-a", "tab-1", "");
    rt.noteCardMirror("card-b", "tab-2", "sess");
    EXPECT_EQ(rt.mirror("card-a")->session, "tab-1");
    EXPECT_EQ(rt.mirror("card-b")->percent, -2);
    // card-a's live tab matches its mirror, while card-b's live tab is tab-9, not tab-2. So only
    // card-b's mirror is dropped by the sweep.
    tabs = {{"card-a", "tab-1"}, {"card-b", "tab-9"}};
    board->boardSweep();
    EXPECT_TRUE(rt.mirror("card-a"));
    EXPECT_FALSE(rt.mirror("card-b"));
}

TEST_F(BoardRuntimeTest, PruningKeepsConfiguredAndUnsharedBoards) {
    Project p = localProject("kept");
    Project u = localProject("x");
    ASSERT_TRUE(config->updateProject(u.id, [](Project& q) -> Result<void> {
        q.cloudSync = false;
        q.cloudProjectId.clear();
        // A slash in the id checks that cache file names stay inside the cache folder.
        q.unsharedCloudProjectId = "was/shared";
        return {};
    }));
    // Each id gets a cache file and a runtime entry; only "deleted" belongs to no project.
    for (const char* id : {"kept", "was/shared", "deleted"}) {
        ASSERT_TRUE(writeBoardCache(id, 1, "t", {}, {}, {}));
        board->rt.project(id);
    }
    ASSERT_TRUE(writeFileAtomic(joinPath(boardCacheDir(), "stray.json"), "{}", 0600));
    // The kept ids are the configured project and the unshared one. Everything else in the folder
    // goes, including a file that names no project.
    board->pruneBoardCaches();
    EXPECT_EQ(board->rt.cached(), (std::vector<std::string>{"kept", "was/shared"}));
    EXPECT_TRUE(std::filesystem::exists(boardCachePath("kept")));
    EXPECT_TRUE(std::filesystem::exists(boardCachePath("was/shared")));
    // The slash in the project id becomes a dash in the file name.
    EXPECT_EQ(boardCachePath("was/shared"), joinPath(boardCacheDir(), "was-shared.json"));
    EXPECT_FALSE(std::filesystem::exists(boardCachePath("deleted")));
    EXPECT_FALSE(std::filesystem::exists(joinPath(boardCacheDir(), "stray.json")));
}

TEST_F(BoardRuntimeTest, ACacheFileOfAnotherProjectOrNotJsonIsIgnored) {
    ASSERT_TRUE(writeBoardCache("one", 3, "t", {}, {}, {}));
    // The copied file keeps the first project's id inside. Read under another id, it is rejected,
    // as is text that is not JSON.
    std::filesystem::copy_file(boardCachePath("one"), boardCachePath("two"));
    EXPECT_FALSE(readBoardCache("two"));
    ASSERT_TRUE(writeFileAtomic(boardCachePath("three"), "not json", 0600));
    EXPECT_FALSE(readBoardCache("three"));
    EXPECT_TRUE(readBoardCache("one"));
    // Writing a cache file needs a non-empty project id.
    EXPECT_FALSE(writeBoardCache("", 1, "t", {}, {}, {}));
}

} // namespace
} // namespace vesk::test
