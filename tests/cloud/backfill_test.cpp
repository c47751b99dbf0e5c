// The vault-split backfill against the stand-in: old notes re-sent in batches, the byte limit of
// one item, the 6-hour hold after a pass that converted nothing, and board rows given their
// plain fields through the board step.
#include <gtest/gtest.h>

#include "boards/backfill.h"
#include "cloud/backfill.h"
#include "library/notes.h"
#include "store/secrets.h"
#include "sync_world.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Each test starts from empty backfill attempt memory and a clock it controls, with the board step
// installed, so the six-hour hold can be stepped through exactly and no earlier test's attempt
// holds off this one's pass.
class BackfillTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        forgetBackfillAttempts();
        setBackfillClock(&clock);
        installBoardBackfill();
    }
    // Undoes SetUp in reverse before the base teardown, so no global hook is left pointing at this
    // fixture's clock once the fixture is destroyed.
    void TearDown() override {
        setBackfillClock(nullptr);
        setBackfillBoardStep(nullptr);
        forgetBackfillAttempts();
        SyncWorld::TearDown();
    }
    // A note in the older form: sealed only.
    pushItem oldNote(const std::string& key, const std::string& cid, const std::string& content) {
        // The record is sealed under the project key with no readable content, which is the form
        // the backfill looks for and re-sends.
        pushItem it = *sealedItem(key, "note", cid, {{"id", cid}, {"name", "N " + cid}, {"content", content}});
        return it;
    }
    // Collects the item count of each POST to the project's items path, in log order, which shows
    // how the pass split its batches.
    std::vector<size_t> itemPostSizes(const std::string& cloudID) {
        std::vector<size_t> out;
        for (const auto& e : log("/v1/projects/" + cloudID + "/items"))
            if (e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>())["items"].size());
        return out;
    }
    // The note as this computer holds it (the body does not matter to the backfill).
    void knownNote(Computer& pc, const std::string& cid) {
        // The backfill converts only notes this computer holds, so each test registers a row
        // carrying the cloud item's client id before running a pass.
        EXPECT_TRUE(pc.vault->db().exec("INSERT INTO notes (id, project_id, name, content, created_at, updated_at, "
                                        "dirty, client_id) VALUES (?, ?, 'N', X'00', 1, 1, 0, ?)",
                                        {SqlArg(vaultID()), SqlArg(pc.project.id), SqlArg(cid)}));
    }
    // Binds the local project to the cloud id and returns it read back from config, so the pass
    // sees the binding and a later stamp can be checked on the same id.
    Project localBoundTo(Computer& pc, const std::string& cloudID) {
        EXPECT_TRUE(pc.config->updateProject(pc.project.id, [&](Project& q) -> Result<void> {
            q.cloudProjectId = cloudID;
            return {};
        }));
        return *pc.config->findProject(pc.project.id);
    }

    FakeClock clock;
};

// Thirty old notes plus one already readable note are written; only the old ones are re-sent, so
// 30 items go out as a full batch of 25 and then the 5 left over.
TEST_F(BackfillTest, ThirtyOldNotesGoOutAsTwentyFiveAndFive) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    std::vector<pushItem> notes;
    for (int i = 0; i < 30; ++i) notes.push_back(oldNote(key, format("note-%02d", i), "text"));
    notes.push_back(*readableItem(key, "note", "new-form", {{"id", "new-form"}, {"name", "Fine"}}));
    writeItems(cloudID, notes);
    // Clearing the log keeps the setup's own writes out of the POST sizes counted below.
    cloud->admin("DELETE", "/log");

    Computer pc = computer("pc");
    for (const auto& n : notes) knownNote(pc, n.clientId);
    Project p = localBoundTo(pc, cloudID);
    runVaultSplitBackfill(syncClient(), *pc.config, *pc.vault, cloudID, key, p);
    EXPECT_EQ(itemPostSizes(cloudID), (std::vector<size_t>{25, 5}));
    for (const auto& it : itemsOf(cloudID)) {
        ASSERT_TRUE(it["content"].is_string()) << it["client_id"];
        EXPECT_FALSE(it["ciphertext"].get<std::string>().empty());
    }
    // A pass that leaves nothing unconverted stamps the project, which is what stops the second
    // run below.
    EXPECT_GT(pc.config->findProject(p.id)->vaultSplitBackfilledAt, 0) << "the pass completed";

    // Once stamped, no further pass runs.
    cloud->admin("DELETE", "/log");
    runVaultSplitBackfill(syncClient(), *pc.config, *pc.vault, cloudID, key, *pc.config->findProject(p.id));
    // With the stamp set, the second run makes no request at all under the project paths.
    EXPECT_TRUE(log("/v1/projects/").empty());
}

// A server that keeps only one half of a re-sent note: the note is named, and the pass is not
// recorded as finished.
TEST_F(BackfillTest, ItemStoredWithoutItsReadableHalfIsNamedAndNothingIsStamped) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    writeItems(cloudID, {oldNote(key, "note-half", "text")});
    // The server now drops the readable half of each stored item, so the re-sent note comes back
    // with only its ciphertext.
    cloud->admin("POST", "/config", {{"storeReadableHalf", false}});

    Computer pc = computer("pc");
    knownNote(pc, "note-half");
    Project p = localBoundTo(pc, cloudID);
    auto left = runVaultSplitBackfill(syncClient(), *pc.config, *pc.vault, cloudID, key, p);
    EXPECT_EQ(itemPostSizes(cloudID), (std::vector<size_t>{1}));
    // The line names the client id cut to its first eight characters, so "note-half" appears as
    // "note-hal".
    EXPECT_NE(std::find(left.begin(), left.end(),
                        "note note-hal was not stored with both halves of its record; it keeps the one it had"),
              left.end())
        << (left.empty() ? "no line" : left.front());
    // The stamp stays at zero, so a later pass tries the project again.
    EXPECT_EQ(pc.config->findProject(p.id)->vaultSplitBackfilledAt, 0);
}

TEST_F(BackfillTest, AnItemOfExactlyTheLimitGoesAndOneByteMoreStays) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    // Client id length and content length that give an item of the wanted cost.
    auto itemOf = [&](int64_t want) -> std::optional<pushItem> {
        for (size_t idLen = 1; idLen <= 12; ++idLen) {
            std::string cid(idLen, 'c');
            auto recordOf = [&](size_t n) {
                return json{{"content", std::string(n, 'x')}, {"id", cid}, {"name", "Big"}}.dump();
            };
            auto costOf = [&](size_t n) {
                std::string record = recordOf(n);
                // The cost is modelled on a filler ciphertext sized from the record, so that
                // sealing is not needed during the search; the asserts below check the model
                // against the real sealed item.
                return pushItemCost(pushItem{cid, "note", std::string(record.size() + 28, 'z'), record});
            };
            size_t lo = 1, hi = 614400; // the smallest n whose cost reaches want
            while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                if (costOf(mid) < want) lo = mid + 1;
                else hi = mid;
            }
            if (costOf(lo) == want) return *sealedItem(key, "note", cid, json::parse(recordOf(lo)));
        }
        return std::nullopt;
    };
    auto fits = itemOf(kBackfillBatchBytes), over = itemOf(kBackfillBatchBytes + 1);
    ASSERT_TRUE(fits && over);
    // Cost of the item as the backfill re-sends it, with the opened plaintext as content beside
    // the ciphertext.
    auto resent = [&](pushItem it) {
        it.content = *gcmOpen(key, it.ciphertext);
        return pushItemCost(it);
    };
    ASSERT_EQ(resent(*fits), kBackfillBatchBytes);
    ASSERT_EQ(resent(*over), kBackfillBatchBytes + 1);
    ASSERT_NE(fits->clientId, over->clientId) << "two items need two client ids";
    writeItems(cloudID, {*fits});
    writeItems(cloudID, {*over});

    Computer pc = computer("pc");
    knownNote(pc, fits->clientId);
    knownNote(pc, over->clientId);
    backfillReport r;
    // Running the item step directly gives the report: the item at the limit is sent, the one a
    // byte over stays behind with a line naming it, and the pass is not complete.
    ASSERT_TRUE(backfillItems(syncClient(), *pc.vault, pc.project.id, cloudID, key, r));
    EXPECT_EQ(r.Items, 1);
    ASSERT_EQ(r.Left.size(), 1u);
    EXPECT_EQ(r.Left[0], "note " + over->clientId.substr(0, 8) +
                             " is too large to re-upload in one request; it keeps its ciphertext");
    EXPECT_FALSE(r.Complete);
}

TEST_F(BackfillTest, PassThatConvertsNothingHoldsOffSixHours) {
    std::string key(32, 'k');
    // A readable name, no readable icon and a sealed record that does not open with the key.
    Json body = {{"name", "Acme"},
                 {"description", ""},
                 {"name_ct", base64Encode(*sealMetadata(std::string(32, 'o'), "Acme", "", "", 0))},
                 {"wrapped_pk", base64Encode(*gcmSeal(master, key))},
                 {"shareable", true}};
    // The project is created by a direct request, not by the helper, so that its sealed name fails
    // to open and the pass has nothing it can convert.
    std::string cloudID = cloud->request("POST", "/v1/projects", body.dump(), token).json()["id"];
    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    // Each pass that actually runs reads the project detail once, so this count shows whether the
    // hold let a pass through.
    auto detailReads = [&] { return countRequests("GET /v1/projects/:p"); };

    runVaultSplitBackfill(syncClient(), *pc.config, *pc.vault, cloudID, key, p);
    EXPECT_EQ(detailReads(), 1u);
    // A pass that converted nothing is not stamped, so only the hold keeps it from running again
    // at once.
    EXPECT_EQ(pc.config->findProject(p.id)->vaultSplitBackfilledAt, 0);

    struct Step {
        std::chrono::seconds advance;
        size_t reads;
    };
    // Clock timeline: at 1h the hold still applies; at 6h minus one second it still applies; at
    // exactly 6h a second pass runs and the read count becomes 2.
    for (auto s : {Step{std::chrono::hours(1), 1}, Step{std::chrono::hours(5) - std::chrono::seconds(1), 1},
                   Step{std::chrono::seconds(1), 2}}) {
        clock.advance(s.advance);
        runVaultSplitBackfill(syncClient(), *pc.config, *pc.vault, cloudID, key, p);
        EXPECT_EQ(detailReads(), s.reads);
    }
}

TEST_F(BackfillTest, BoardRowsGetTheirPlainFields) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    auto sealed = [&](const json& j) { return base64Encode(*gcmSeal(key, j.dump())); };
    // Rows are inserted with null plain fields and only their sealed forms, which leaves the board
    // step as the only way the readable fields can be filled.
    auto rows = cloud->admin(
        "POST", "/projects/" + cloudID + "/board-rows",
        {{"boards", json::array({{{"name", nullptr}, {"description", nullptr},
                                  {"name_ct", sealed({{"name", "Roadmap"}, {"description", "Q3"}})}}})},
         {"cards", json::array({{{"title", nullptr}, {"content_ct", sealed({{"title", "Ship it"}, {"description", "d"}})}}})}});
    std::string boardID = rows["boards"][0]["id"];
    std::string cardID = rows["cards"][0]["id"];
    // The comment is inserted in a second call because it needs the id of the card the first call
    // created.
    cloud->admin("POST", "/projects/" + cloudID + "/board-rows",
                 {{"comments", json::array({{{"card_id", cardID}, {"body", nullptr},
                                             {"body_ct", sealed({{"body", "looks good"}})}}})}});

    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    // The full pass covers items and the board step installed in SetUp; the counts show one board,
    // one card and one comment converted.
    auto r = backfillVaultSplit(syncClient(), *pc.vault, p.id, cloudID, key);
    EXPECT_TRUE(r.Complete) << (r.Left.empty() ? "" : r.Left.front());
    EXPECT_EQ(r.Boards, 1);
    EXPECT_EQ(r.Cards, 1);
    EXPECT_EQ(r.Comments, 1);
    auto card = cloud->request("GET", "/v1/cards/" + cardID, "", token).json();
    EXPECT_EQ(card["card"]["title"], "Ship it");
    EXPECT_EQ(card["comments"][0]["body"], "looks good");
    auto boards = cloud->request("GET", "/v1/projects/" + cloudID + "/boards", "", token).json();
    EXPECT_EQ(boards["boards"][0]["name"], "Roadmap");
    EXPECT_EQ(boards["boards"][0]["description"], "Q3");
    (void)p;
    (void)boardID;
}

// A dishonest server re-posts sealed records as old-form notes. Only a note this computer holds as
// a note gets a readable copy: secrets and context files stay sealed whatever the label says.
TEST_F(BackfillTest, RelabelledRecordsGetNoReadableCopy) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "API_KEY", "secret-plaintext-value", ""));
    ASSERT_TRUE(addContext(*a.vault, a.project.id, "guide.md", "context-plaintext-body", ""));
    ASSERT_TRUE(addNotePage(*a.vault, a.project.id, "", "Plan", "note body text", "", false));
    // The first sync pushes all three records, giving one cloud item of each kind.
    auto first = sync(a, true);
    ASSERT_FALSE(first.error) << first.error->message();
    std::string cloudID = cloudIDOf(a);
    std::map<std::string, std::string> cid;
    // Maps each kind to its client id; three entries means secret, context file and note each
    // arrived once.
    for (const auto& it : itemsOf(cloudID)) cid[it["kind"]] = it["client_id"];
    ASSERT_EQ(cid.size(), 3u);

    struct Case {
        const char* name;
        std::string from, to; // the item whose ciphertext is re-posted, under which client id
        bool freshComputer;   // seen by a computer that never held the record itself
    };
    // An empty target relabels in place under the record's own client id; a non-empty one re-posts
    // the ciphertext under that id, including the id of a known note.
    const Case cases[] = {
        {"a context file under a new client id", cid["context_file"], "0123456789abcdef", false},
        {"a context file relabelled in place", cid["context_file"], "", false},
        {"a secret under the client id of a known note", cid["secret"], cid["note"], false},
        {"a context file under the client id of a known note", cid["context_file"], cid["note"], false},
        {"a context file in place, pulled by a new computer", cid["context_file"], "", true},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cloud->admin("POST", "/projects/" + cloudID + "/items/relabel", {{"from", k.from}, {"client_id", k.to}});
        // A fresh computer is bound to the same cloud project and has never held the record, so a
        // label is all it could go by.
        Computer fresh;
        Computer* pc = &a;
        if (k.freshComputer) {
            fresh = computer(format("fresh-%d", n++));
            localBoundTo(fresh, cloudID);
            pc = &fresh;
        }
        // Two passes: the first pull may take the relabelled record in; the backfill runs again.
        for (int pass = 0; pass < 2; ++pass) {
            // The hold and the stamp are both reset before each pass, so the backfill really runs
            // after the pull that may have taken the relabelled record in.
            forgetBackfillAttempts();
            ASSERT_TRUE(pc->config->updateProject(pc->project.id, [](Project& q) -> Result<void> {
                q.vaultSplitBackfilledAt = 0;
                return {};
            }));
            auto r = sync(*pc);
            ASSERT_FALSE(r.error) << r.error->message();
        }
        for (const char* needle : {"secret-plaintext-value", "context-plaintext-body"}) {
            // Searches everything the server stores for the plaintext, so a readable copy anywhere
            // fails the case.
            auto scan = cloud->admin("POST", "/scan", {{"needle", needle}});
            EXPECT_FALSE(scan["found"].get<bool>()) << needle << ": " << scan.dump();
        }
        // Nor does the pull take another kind's record in as a note.
        auto notes = pc->vault->db().query("SELECT count(*) FROM notes WHERE project_id = ? AND name = 'guide.md'",
                                           {SqlArg(pc->project.id)});
        ASSERT_TRUE(notes);
        EXPECT_EQ(notes->at(0).integer(0), 0);
        // A relabel in place leaves the record under its original client id, so that id is where a
        // readable copy would show.
        std::string target = k.to.empty() ? k.from : k.to;
        for (const auto& it : itemsOf(cloudID))
            if (it["client_id"] == target) {
                EXPECT_TRUE(it["content"].is_null()) << it.dump();
            }
    }
}

} // namespace
} // namespace vesk::test
