// The vault-split backfill against the stand-in: old notes re-sent in batches, the byte limit of
// one item, the 6-hour hold after a pass that converted nothing, and board rows given their
// plain fields through the board step.
#include <gtest/gtest.h>

#include "boards/backfill.h"
#include "cloud/backfill.h"
#include "sync_world.h"

namespace vesk::test {
namespace {

using nlohmann::json;

class BackfillTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        forgetBackfillAttempts();
        setBackfillClock(&clock);
        installBoardBackfill();
    }
    void TearDown() override {
        setBackfillClock(nullptr);
        setBackfillBoardStep(nullptr);
        forgetBackfillAttempts();
        SyncWorld::TearDown();
    }
    // A note in the older form: sealed only.
    pushItem oldNote(const std::string& key, const std::string& cid, const std::string& content) {
        pushItem it = *sealedItem(key, "note", cid, {{"id", cid}, {"name", "N " + cid}, {"content", content}});
        return it;
    }
    std::vector<size_t> itemPostSizes(const std::string& cloudID) {
        std::vector<size_t> out;
        for (const auto& e : log("/v1/projects/" + cloudID + "/items"))
            if (e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>())["items"].size());
        return out;
    }
    Project localBoundTo(Computer& pc, const std::string& cloudID) {
        EXPECT_TRUE(pc.config->updateProject(pc.project.id, [&](Project& q) -> Result<void> {
            q.cloudProjectId = cloudID;
            return {};
        }));
        return *pc.config->findProject(pc.project.id);
    }

    FakeClock clock;
};

TEST_F(BackfillTest, ThirtyOldNotesGoOutAsTwentyFiveAndFive) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    std::vector<pushItem> notes;
    for (int i = 0; i < 30; ++i) notes.push_back(oldNote(key, format("note-%02d", i), "text"));
    notes.push_back(*readableItem(key, "note", "new-form", {{"id", "new-form"}, {"name", "Fine"}}));
    writeItems(cloudID, notes);
    cloud->admin("DELETE", "/log");

    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    runVaultSplitBackfill(syncClient(), *pc.config, cloudID, key, p);
    EXPECT_EQ(itemPostSizes(cloudID), (std::vector<size_t>{25, 5}));
    for (const auto& it : itemsOf(cloudID)) {
        ASSERT_TRUE(it["content"].is_string()) << it["client_id"];
        EXPECT_FALSE(it["ciphertext"].get<std::string>().empty());
    }
    EXPECT_GT(pc.config->findProject(p.id)->vaultSplitBackfilledAt, 0) << "the pass completed";

    // Once stamped, no further pass runs.
    cloud->admin("DELETE", "/log");
    runVaultSplitBackfill(syncClient(), *pc.config, cloudID, key, *pc.config->findProject(p.id));
    EXPECT_TRUE(log("/v1/projects/").empty());
}

// A server that keeps only one half of a re-sent note: the note is named, and the pass is not
// recorded as finished.
TEST_F(BackfillTest, ItemStoredWithoutItsReadableHalfIsNamedAndNothingIsStamped) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    writeItems(cloudID, {oldNote(key, "note-half", "text")});
    cloud->admin("POST", "/config", {{"storeReadableHalf", false}});

    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    auto left = runVaultSplitBackfill(syncClient(), *pc.config, cloudID, key, p);
    EXPECT_EQ(itemPostSizes(cloudID), (std::vector<size_t>{1}));
    EXPECT_NE(std::find(left.begin(), left.end(),
                        "note note-hal was not stored with both halves of its record; it keeps the one it had"),
              left.end())
        << (left.empty() ? "no line" : left.front());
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
    auto resent = [&](pushItem it) {
        it.content = *gcmOpen(key, it.ciphertext);
        return pushItemCost(it);
    };
    ASSERT_EQ(resent(*fits), kBackfillBatchBytes);
    ASSERT_EQ(resent(*over), kBackfillBatchBytes + 1);
    ASSERT_NE(fits->clientId, over->clientId) << "two items need two client ids";
    writeItems(cloudID, {*fits});
    writeItems(cloudID, {*over});

    backfillReport r;
    ASSERT_TRUE(backfillItems(syncClient(), cloudID, key, r));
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
    std::string cloudID = cloud->request("POST", "/v1/projects", body.dump(), token).json()["id"];
    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    auto detailReads = [&] { return countRequests("GET /v1/projects/:p"); };

    runVaultSplitBackfill(syncClient(), *pc.config, cloudID, key, p);
    EXPECT_EQ(detailReads(), 1u);
    EXPECT_EQ(pc.config->findProject(p.id)->vaultSplitBackfilledAt, 0);

    struct Step {
        std::chrono::seconds advance;
        size_t reads;
    };
    for (auto s : {Step{std::chrono::hours(1), 1}, Step{std::chrono::hours(5) - std::chrono::seconds(1), 1},
                   Step{std::chrono::seconds(1), 2}}) {
        clock.advance(s.advance);
        runVaultSplitBackfill(syncClient(), *pc.config, cloudID, key, p);
        EXPECT_EQ(detailReads(), s.reads);
    }
}

TEST_F(BackfillTest, BoardRowsGetTheirPlainFields) {
    std::string key(32, 'k');
    std::string cloudID = cloudProjectNamed("Acme", key);
    auto sealed = [&](const json& j) { return base64Encode(*gcmSeal(key, j.dump())); };
    auto rows = cloud->admin(
        "POST", "/projects/" + cloudID + "/board-rows",
        {{"boards", json::array({{{"name", nullptr}, {"description", nullptr},
                                  {"name_ct", sealed({{"name", "Roadmap"}, {"description", "Q3"}})}}})},
         {"cards", json::array({{{"title", nullptr}, {"content_ct", sealed({{"title", "Ship it"}, {"description", "d"}})}}})}});
    std::string boardID = rows["boards"][0]["id"];
    std::string cardID = rows["cards"][0]["id"];
    cloud->admin("POST", "/projects/" + cloudID + "/board-rows",
                 {{"comments", json::array({{{"card_id", cardID}, {"body", nullptr},
                                             {"body_ct", sealed({{"body", "looks good"}})}}})}});

    Computer pc = computer("pc");
    Project p = localBoundTo(pc, cloudID);
    auto r = backfillVaultSplit(syncClient(), cloudID, key);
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

} // namespace
} // namespace vesk::test
