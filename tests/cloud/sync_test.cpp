// The sync of owned projects against the stand-in: records, one project's pass, two data folders
// as two computers, the deletion guard, batching under faults, a deleted cloud project, icons.
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/events.h"
#include "cloud/sync.h"
#include "library/notes.h"
#include "store/crypto.h"
#include "store/icon.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "sync_world.h"

#include <stb_image.h>
#include <stb_image_write.h>

namespace vesk::test {
namespace {

using nlohmann::json;

// Encodes a w by h RGBA image whose every channel byte is 200 as PNG and returns the bytes. The
// write callback appends each chunk stb hands it to the string passed as the context pointer. The
// icon cases below rely on this to get a real, decodable image of a chosen size.
std::string pngOf(int w, int h) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 200);
    std::string out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, w, h, 4, px.data(), w * 4);
    return out;
}

// Fixture for one owned-project sync. The SyncWorld base is built with the account name given
// here, and its helpers supply the computers, the sync calls, the fault injection and the admin
// views of the cloud that every test below uses.
class SyncTest : public SyncWorld {
protected:
    SyncTest() : SyncWorld("ann@example.com") {}

    // Runs a one-value SQL query on a computer's vault and returns the first column of the first
    // row. The project id is always bound as the single argument, so each query must have exactly
    // one `?`. A failed query or an empty result gives -1, which no expected count matches.
    int64_t count(Computer& pc, const std::string& sql) {
        auto rows = pc.vault->db().query(sql, {SqlArg(pc.project.id)});
        return rows && !rows->empty() ? (*rows)[0].integer(0) : -1;
    }
};

// ---- records ----

TEST_F(SyncTest, MetadataPrecedenceBetweenReadableAndSealed) {
    // Two distinct 32-byte keys. `key` is the one projectMetadata is given, and `other` seals
    // records that must fail to open under it.
    std::string key(32, 'p'), other(32, 'q');
    // Builds the sealed metadata blob for a name and icon stamped with time `at`. It dereferences
    // the result directly, so sealing is expected to succeed for these inputs.
    auto sealedWith = [](const std::string& k, const std::string& name, const std::string& icon, int64_t at) {
        return *sealMetadata(k, name, "", icon, at);
    };
    struct Case {
        const char* what;
        cloudProject p;
        std::string name, icon, error;
        int64_t at;
    };
    // Taken together, the cases fix the rule. A readable name beats the sealed one, and a readable
    // icon beats the sealed icon and leaves iconAt at 0. The sealed time is kept when both icons
    // are equal, or when the icon came only from the sealed half. A blob under the wrong key is
    // ignored if a readable name exists, and is an error only when there is no readable name. An
    // empty sealed name is an error of its own.
    std::vector<Case> cases = {
        {"readable name, sealed icon and its time", {.name = "Billing", .nameCt = sealedWith(key, "B", "ICON", 77)},
         "Billing", "ICON", "", 77},
        {"readable icon wins, no time",
         {.name = "Billing", .icon = "A", .nameCt = sealedWith(key, "B", "B", 77)}, "Billing", "A", "", 0},
        {"same icon on both: the sealed time",
         {.name = "Billing", .icon = "A", .nameCt = sealedWith(key, "B", "A", 5)}, "Billing", "A", "", 5},
        {"sealed under another key, readable name", {.name = "Billing", .nameCt = sealedWith(other, "B", "X", 1)},
         "Billing", "", "", 0},
        {"no name, other key", {.nameCt = sealedWith(other, "B", "", 0)}, "", "", "metadata did not decrypt", 0},
        {"no name, empty sealed name", {.nameCt = sealedWith(key, "", "", 0)}, "", "", "metadata unreadable", 0},
        {"no name, sealed only", {.nameCt = sealedWith(key, "Sealed", "I", 9)}, "Sealed", "I", "", 9},
    };
    // Error cases check only the message and skip the field checks. The `continue` stops m->name
    // from being read on a failed result.
    for (const auto& c : cases) {
        auto m = projectMetadata(key, c.p);
        if (!c.error.empty()) {
            ASSERT_FALSE(m) << c.what;
            EXPECT_EQ(m.error().message(), c.error) << c.what;
            continue;
        }
        // The streamed message is built eagerly, so m.error() is evaluated even when m holds a
        // value.
        ASSERT_TRUE(m) << c.what << ": " << m.error().message();
        EXPECT_EQ(m->name, c.name) << c.what;
        EXPECT_EQ(m->icon, c.icon) << c.what;
        EXPECT_EQ(m->iconAt, c.at) << c.what;
    }
}

TEST_F(SyncTest, ItemRecordsReadTheRightHalf) {
    std::string key(32, 'p');
    nlohmann::json rec = {{"id", "c1"}, {"name", "N"}, {"content", "x"}};
    // readableItem yields a record that is both readable and sealed. The content is the JSON with
    // keys sorted (content, id, name), and the ciphertext opens under the same key to exactly that
    // content.
    auto note = readableItem(key, "note", "c1", rec);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note->content, R"({"content":"x","id":"c1","name":"N"})") << "keys in ascending order";
    EXPECT_EQ(*gcmOpen(key, note->ciphertext), *note->content);

    // A note reads its readable copy even when the ciphertext does not open.
    cloudItem n{.clientId = "c1", .kind = "note", .ciphertext = "garbage", .content = "{\"name\":\"R\"}"};
    // For a note, itemRecord falls back to the readable content when the ciphertext ("garbage")
    // does not open. With the content reset, the same bad ciphertext becomes an error. With both
    // halves empty, the error is "the item carries no record".
    EXPECT_EQ(*itemRecord(key, n), "{\"name\":\"R\"}");
    n.content.reset();
    EXPECT_FALSE(itemRecord(key, n));
    n.ciphertext.clear();
    EXPECT_EQ(itemRecord(key, n).error().message(), "the item carries no record");

    // A secret never trusts a readable copy.
    auto sec = sealedItem(key, "secret", "s1", {{"key", "K"}, {"value", "v"}});
    // A sealed secret item carries no readable content at all.
    ASSERT_TRUE(sec);
    EXPECT_FALSE(sec->content);
    // A forged readable copy is attached to the secret. itemRecord still returns the decrypted
    // {"key":"K","value":"v"}, so for secrets only the sealed half counts, and an empty ciphertext
    // is an error even while content is present.
    cloudItem s{.clientId = "s1", .kind = "secret", .ciphertext = sec->ciphertext, .content = "{\"key\":\"FAKE\"}"};
    EXPECT_EQ(*itemRecord(key, s), R"({"key":"K","value":"v"})");
    s.ciphertext.clear();
    EXPECT_EQ(itemRecord(key, s).error().message(), "the secret carries no sealed record");

    // The push record's wire form.
    EXPECT_EQ(dumpJson(Json(pushItem{"c", "secret", "", std::nullopt, true})),
              R"({"client_id":"c","kind":"secret","ciphertext":"","deleted":true})");
}

// ---- pure helpers ----

TEST_F(SyncTest, DeletionGuardAndDedupe) {
    struct Case {
        int64_t deletions, rows;
        bool full, held;
    };
    // Each row is {deletions, cloud rows, full pass, held}. Ten deletions are never held. Eleven
    // on a partial pass are held even against 30 rows. On a full pass, eleven are held against 22
    // and 0 rows but not against 23 or 30. That matches the later test's "23 × 0.5 > 11" bound:
    // held while the deletions are at least half the rows.
    for (auto c : std::vector<Case>{{10, 0, false, false}, {10, 0, true, false}, {11, 30, false, true},
                                    {11, 30, true, false}, {11, 23, true, false}, {11, 22, true, true},
                                    {11, 0, true, true}}) {
        auto r = runawayDeleteReason(c.deletions, c.rows, c.full);
        EXPECT_EQ(r.has_value(), c.held) << c.deletions << " of " << c.rows << " full " << c.full;
    }
    // The exact wording is pinned because the one-project tests match its prefix in
    // summary.errors.
    EXPECT_EQ(*runawayDeleteReason(11, 22, true),
              "holding back 11 deletions out of 22 rows in the cloud: that is too much of this project to remove in "
              "one pass, so nothing was deleted. The rows are still here and still in the cloud");

    // One secret key appears under client ids b, a, c, plus a repeat of a, and once as a
    // context_file. Only b and c come back as victims. The smallest client id "a" survives, its
    // duplicate entry adds no victim, and the same key under another kind is not a duplicate.
    auto victims = dedupeVictims({{"b", "secret", "api_key"},
                                  {"a", "secret", "api_key"},
                                  {"c", "secret", "api_key"},
                                  {"d", "context_file", "api_key"},
                                  {"a", "secret", "api_key"}});
    std::set<std::string> ids;
    for (const auto& v : victims) ids.insert(v.clientID + "/" + v.kind);
    EXPECT_EQ(ids, (std::set<std::string>{"b/secret", "c/secret"}));
}

TEST_F(SyncTest, BatchesByCountBytesAndKind) {
    // Builds a pushItem whose pushItemCost equals `cost` exactly. It starts from the cost without
    // content and pads the content so that the padding plus the 13 bytes of the `,"content":""`
    // wrapper make up the difference.
    auto sized = [](const std::string& kind, int64_t cost) {
        pushItem it{"c", kind, "", std::nullopt, false};
        int64_t base = pushItemCost(it);
        // A content of n bytes adds n and `,"content":""`.
        it.content = std::string(static_cast<size_t>(cost - base - 13), 'x');
        EXPECT_EQ(pushItemCost(it), cost);
        return it;
    };
    // Three items against a 100-count, kPushBatchBytes limit. The first costs exactly the limit
    // and fills a batch alone. The second is one byte over and is reported as oversized instead of
    // batched. The third, costing 100, starts a new batch. That gives batches {0} and {2}, with
    // index 1 oversized.
    std::vector<pushItem> items = {sized("secret", kPushBatchBytes), sized("secret", kPushBatchBytes + 1),
                                   sized("secret", 100)};
    auto plan = pushBatches(items, 100, kPushBatchBytes);
    EXPECT_EQ(plan.batches, (std::vector<std::vector<size_t>>{{0}, {2}}));
    EXPECT_EQ(plan.oversized, (std::vector<size_t>{1}));

    std::vector<pushItem> many;
    for (int i = 0; i < 250; ++i) many.push_back({"s" + std::to_string(i), "secret", "x", std::nullopt, false});
    // Inserting at i*50 after earlier inserts puts the three documents at positions 0, 51 and 102
    // among the 250 secrets, so documents are spread through the list.
    for (int i = 0; i < 3; ++i) many.insert(many.begin() + i * 50, {"d", "document", "x", std::nullopt, false});
    // With documents split off, the 250 secrets fill batches of 100, 100 and 50 in order. The
    // three documents follow in a final batch of their own, which the loop below confirms holds
    // only documents.
    auto apart = pushBatchesApart(many, 100, kPushBatchBytes, "document");
    std::vector<size_t> sizes;
    for (const auto& b : apart.batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50, 3}));
    for (size_t pos : apart.batches.back()) EXPECT_EQ(many[pos].kind, "document");
}

TEST_F(SyncTest, TimesOnTheWire) {
    // Times are whole-second UTC strings with a trailing Z. 1700000000 is 2023-11-14T22:13:20Z.
    EXPECT_EQ(iso(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(payloadTS(R"({"created_at":"2023-11-14T22:13:20Z"})"), 1700000000);
    // When both fields are present, updated_at is read in preference to created_at. Its fractional
    // part is dropped, so 22:13:21.5 gives 1700000001.
    EXPECT_EQ(payloadTS(R"({"updated_at":"2023-11-14T22:13:21.5Z","created_at":"2023-11-14T22:13:20Z"})"), 1700000001);
    // An unparsable time or a payload that is not JSON both yield 0 instead of an error.
    EXPECT_EQ(payloadTS(R"({"updated_at":"soon"})"), 0);
    EXPECT_EQ(payloadTS("not json"), 0);
}

// ---- one project ----

TEST_F(SyncTest, SwitchOnPassSealsEverythingAndMarksRowsClean) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "API_KEY", "hunter2-plaintext-value", "the key"));
    ASSERT_TRUE(addContext(*a.vault, a.project.id, "guide.md", "context-plaintext-body", ""));
    ASSERT_TRUE(addNotePage(*a.vault, a.project.id, "", "Plan", "note body text", "", false));
    // The last argument marks this note local-only. It must never leave the computer, so the push
    // below counts 3 items, not 4.
    ASSERT_TRUE(addNotePage(*a.vault, a.project.id, "", "Mine", "local only body", "", true));

    // The second argument true requests a full pass, which is also the first pass that links the
    // project to a cloud project.
    auto r = sync(a, true);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.summary.pushed, 3);
    std::string cloudID = cloudIDOf(a);
    ASSERT_FALSE(cloudID.empty());

    auto list = itemsOf(cloudID);
    std::map<std::string, json> byKind;
    for (const auto& it : list) byKind[it["kind"]] = it;
    EXPECT_EQ(list.size(), 3u);
    // Secrets and context files go up with no readable content. Only the note carries its body
    // readable, next to its ciphertext.
    EXPECT_TRUE(byKind["secret"]["content"].is_null());
    EXPECT_TRUE(byKind["context_file"]["content"].is_null());
    ASSERT_TRUE(byKind["note"]["content"].is_string());
    EXPECT_NE(byKind["note"]["content"].get<std::string>().find("note body text"), std::string::npos);

    for (const char* needle : {"hunter2-plaintext-value", "context-plaintext-body", "local only body"}) {
        auto scan = cloud->admin("POST", "/scan", {{"needle", needle}});
        EXPECT_FALSE(scan["found"].get<bool>()) << needle << ": " << scan.dump();
    }
    // A successful push clears the dirty flag on every row it sent, and local-only notes are left
    // out of the check.
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 0);
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM notes WHERE project_id = ? AND dirty = 1 AND local_only = 0"), 0);

    // Nothing to do: one items request, the cursor stays.
    int64_t cursor = a.config->findProject(a.project.id)->cloudVersion;
    EXPECT_GT(cursor, 0);
    size_t before = countRequests("GET /v1/projects/:p/items");
    r = sync(a);
    ASSERT_FALSE(r.error);
    // A partial pass with nothing new makes exactly one items GET. The POST count stays at the one
    // push made by the first pass, so an idle pass pushes nothing.
    EXPECT_EQ(countRequests("GET /v1/projects/:p/items"), before + 1);
    EXPECT_EQ(countRequests("POST /v1/projects/:p/items"), 1u);
    // A third pass moves nothing and leaves the cursor where it was.
    r = sync(a);
    EXPECT_EQ(r.summary.pushed + r.summary.pulled, 0);
    EXPECT_EQ(a.config->findProject(a.project.id)->cloudVersion, cursor);
}

TEST_F(SyncTest, TwoComputersMeetChangesAndDeletions) {
    Computer a = computer("a"), b = computer("b");
    auto secretID = putSecret(*a.vault, a.project.id, "TOKEN", "one", "");
    ASSERT_TRUE(secretID);
    ASSERT_TRUE(addContext(*a.vault, a.project.id, "notes.md", "ctx", ""));
    auto page = addNotePage(*a.vault, a.project.id, "", "Plan", "body", "", false);
    ASSERT_TRUE(page);
    ASSERT_FALSE(sync(a, true).error);

    // B finds the cloud project by its name and pulls everything.
    auto rb = sync(b, true);
    ASSERT_FALSE(rb.error) << rb.error->message();
    EXPECT_EQ(cloudIDOf(b), cloudIDOf(a));
    EXPECT_EQ(rb.summary.pulled, 3);
    EXPECT_EQ(*secretValueByKey(*b.vault, b.project.id, "TOKEN"), "one");
    EXPECT_EQ(contextByName(*b.vault, b.project.id, "notes.md")->content, "ctx");
    auto bNotes = listNotes(*b.vault, b.project.id);
    ASSERT_TRUE(bNotes);
    ASSERT_EQ(bNotes->size(), 1u);
    EXPECT_EQ(*noteContent(*b.vault, (*bNotes)[0].id), "body");

    // Both change the secret; the later change wins on both sides (times in the past, so that the
    // deletion below is later than both).
    ASSERT_TRUE(b.vault->db().exec("UPDATE secrets SET value = ?, updated_at = updated_at - 10, dirty = 1 WHERE key = 'TOKEN'",
                                   {blob(*b.vault->seal("from-b"))}));
    ASSERT_TRUE(a.vault->db().exec("UPDATE secrets SET value = ?, updated_at = updated_at - 20, dirty = 1 WHERE key = 'TOKEN'",
                                   {blob(*a.vault->seal("from-a"))}));
    // B pushes first, then A pushes its older value and pulls B's, then B pulls again. Both end on
    // "from-b", so the older write loses on both computers whatever order the pushes came in.
    ASSERT_FALSE(sync(b).error);
    ASSERT_FALSE(sync(a).error);
    ASSERT_FALSE(sync(b).error);
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "TOKEN"), "from-b");
    EXPECT_EQ(*secretValueByKey(*b.vault, b.project.id, "TOKEN"), "from-b");

    // A deletion on A reaches B.
    ASSERT_TRUE(deleteSecret(*a.vault, *secretID));
    ASSERT_FALSE(sync(a).error);
    auto r = sync(b);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.summary.deleted, 1);
    EXPECT_FALSE(secretValueByKey(*b.vault, b.project.id, "TOKEN"));
    // Once the deletion has been pushed, A drops its tombstone.
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM tombstones WHERE project_id = ?"), 0);
}

// Times are whole seconds: a second change within the second of the first still reaches the
// other computer, and pulling back what a computer holds changes nothing there.
TEST_F(SyncTest, SecondChangeWithinOneSecondArrives) {
    Computer a = computer("a"), b = computer("b");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "TOKEN", "one", ""));
    ASSERT_TRUE(addContext(*a.vault, a.project.id, "notes.md", "ctx one", ""));
    ASSERT_TRUE(addNotePage(*a.vault, a.project.id, "", "Plan", "body one", "", false));
    ASSERT_FALSE(sync(a, true).error);
    ASSERT_FALSE(sync(b, true).error);
    ASSERT_EQ(*secretValueByKey(*b.vault, b.project.id, "TOKEN"), "one");

    // The same second on A: new values, the same updated_at.
    for (auto [table, column, value] : {std::tuple{"secrets", "value", "two"}, {"context_files", "content", "ctx two"},
                                        {"notes", "content", "body two"}})
        ASSERT_TRUE(a.vault->db().exec(std::string("UPDATE ") + table + " SET " + column + " = ?, dirty = 1",
                                       {blob(*a.vault->seal(value))}));
    ASSERT_FALSE(sync(a).error);
    auto r = sync(b);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(*secretValueByKey(*b.vault, b.project.id, "TOKEN"), "two");
    EXPECT_EQ(contextByName(*b.vault, b.project.id, "notes.md")->content, "ctx two");
    EXPECT_EQ(*noteContent(*b.vault, (*listNotes(*b.vault, b.project.id))[0].id), "body two");

    // A full pass pulls all three again: nothing differs, so nothing is applied and no version kept.
    int versions = count(b, "SELECT COUNT(*) FROM context_versions WHERE ? IS NOT NULL");
    // A full pass pulls all three items again. They equal what B holds, so no context version is
    // added and no secret is marked dirty.
    auto again = sync(b, true);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM context_versions WHERE ? IS NOT NULL"), versions);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 0);
}

TEST_F(SyncTest, DeletionGuardHoldsBackTooManyInOnePass) {
    Computer a = computer("a");
    // 22 secrets are pushed, so the cloud holds 22 rows for this project.
    for (int i = 0; i < 22; ++i) ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K" + std::to_string(i), "v", ""));
    ASSERT_FALSE(sync(a, true).error);
    ASSERT_TRUE(a.vault->db().execScript(""));
    // The first 11 ids by key are deleted locally, which leaves 11 tombstones against 22 cloud
    // rows.
    auto ids = a.vault->db().query("SELECT id FROM secrets WHERE project_id = ? ORDER BY key LIMIT 11",
                                   {SqlArg(a.project.id)});
    ASSERT_TRUE(ids);
    for (const auto& row : *ids) ASSERT_TRUE(deleteSecret(*a.vault, row.text(0)));

    // 11 of 22 rows: held back, nothing deleted in the cloud, the rows back here and the
    // deletions given up.
    auto r = sync(a, true);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.summary.errors.size(), 1u);
    EXPECT_EQ(r.summary.errors[0].rfind("holding back 11 deletions out of 22 rows", 0), 0u) << r.summary.errors[0];
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM tombstones WHERE project_id = ?"), 0);
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ?"), 22);
    int deletedInCloud = 0;
    for (const auto& it : itemsOf(cloudIDOf(a))) deletedInCloud += it["deleted"].get<bool>();
    EXPECT_EQ(deletedInCloud, 0);

    // With one more row in the cloud (23 × 0.5 > 11) the same deletions, made again, go.
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "EXTRA", "v", ""));
    ASSERT_FALSE(sync(a, true).error);
    ids = a.vault->db().query("SELECT id FROM secrets WHERE project_id = ? ORDER BY key LIMIT 11", {SqlArg(a.project.id)});
    ASSERT_TRUE(ids);
    for (const auto& row : *ids) ASSERT_TRUE(deleteSecret(*a.vault, row.text(0)));
    r = sync(a, true);
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.summary.errors.empty());
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM tombstones WHERE project_id = ?"), 0);
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ?"), 12);
}

// "Sync now" pulls before it pushes its deletions: a pulled row deleted here stays deleted, and a
// deletion the guard holds back is given up, with the rows here and in the cloud as it says.
TEST_F(SyncTest, DeletionsEndTheSameOnBothComputersAndTheCloud) {
    Computer a = computer("a"), b = computer("b");
    // Keys K10 to K24 give 15 secrets, named so that deleteKeys can address them by number.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K" + std::to_string(10 + i), "v", ""));
    ASSERT_FALSE(sync(a, true).error);
    ASSERT_FALSE(sync(b, true).error);
    auto keysOf = [&](Computer& pc) {
        std::set<std::string> out;
        auto rows = pc.vault->db().query("SELECT key FROM secrets WHERE project_id = ?", {SqlArg(pc.project.id)});
        EXPECT_TRUE(rows);
        for (const auto& r : *rows) out.insert(r.text(0));
        return out;
    };
    // Reads the cloud's live set of secret keys. It skips deleted items and decrypts each
    // remaining ciphertext with the project key to read its "key" field.
    auto cloudKeys = [&] {
        std::set<std::string> out;
        std::string key = projectKeyOf(cloudIDOf(a));
        for (const auto& it : itemsOf(cloudIDOf(a))) {
            if (it["deleted"].get<bool>()) continue;
            auto rec = json::parse(*gcmOpen(key, base64Decode(it["ciphertext"].get<std::string>()).value()));
            out.insert(rec["key"].get<std::string>());
        }
        return out;
    };
    // Deletes the local secrets K{from} to K{to-1} on A. Each key must match exactly one row.
    auto deleteKeys = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            auto id = a.vault->db().query("SELECT id FROM secrets WHERE project_id = ? AND key = ?",
                                          {SqlArg(a.project.id), SqlArg("K" + std::to_string(i))});
            ASSERT_TRUE(id && id->size() == 1u);
            ASSERT_TRUE(deleteSecret(*a.vault, (*id)[0].text(0)));
        }
    };

    // 11 of 15: held back; the rows are still here and still in the cloud, and the deletions are
    // given up.
    deleteKeys(10, 21);
    auto r = sync(a, true);
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.summary.errors.size(), 1u);
    EXPECT_EQ(r.summary.errors[0].rfind("holding back 11 deletions out of 15 rows", 0), 0u) << r.summary.errors[0];
    EXPECT_EQ(keysOf(a).size(), 15u);
    EXPECT_EQ(cloudKeys(), keysOf(a));
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM tombstones WHERE project_id = ?"), 0);
    // Ten rows more make room under the guard, yet nothing the user no longer deletes is sent.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(putSecret(*a.vault, a.project.id, "N" + std::to_string(i), "v", ""));
    r = sync(a, true);
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.summary.errors.empty());
    EXPECT_EQ(keysOf(a).size(), 25u);
    EXPECT_EQ(cloudKeys(), keysOf(a));
    ASSERT_FALSE(sync(b).error);
    EXPECT_EQ(keysOf(b), keysOf(a));

    // Three deletions and "Sync now" at once: gone here after this one pass, in the cloud and on B.
    deleteKeys(10, 13);
    r = sync(a, true);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_TRUE(r.summary.errors.empty());
    EXPECT_EQ(keysOf(a).size(), 22u);
    EXPECT_FALSE(keysOf(a).contains("K10"));
    EXPECT_EQ(cloudKeys(), keysOf(a));
    // B's partial pass applies exactly the three deletions.
    r = sync(b);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.summary.deleted, 3);
    EXPECT_EQ(keysOf(b), keysOf(a));

    // A third pass on each: all three agree.
    ASSERT_FALSE(sync(a, true).error);
    ASSERT_FALSE(sync(b, true).error);
    ASSERT_FALSE(sync(a).error);
    EXPECT_EQ(keysOf(a).size(), 22u);
    EXPECT_EQ(keysOf(b), keysOf(a));
    EXPECT_EQ(cloudKeys(), keysOf(a));
}

TEST_F(SyncTest, FailedBatchKeepsItsRowsDirtyAndTheOthersClean) {
    Computer a = computer("a");
    ASSERT_FALSE(sync(a, true).error);
    // 250 new secrets split into push batches of 100, 100 and 50.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K" + std::to_string(1000 + i), "v", ""));
    // The fault lets the first items POST through (skip 1) and fails the next one once with 500.
    // The second batch fails and the third goes.
    fault({{"method", "POST"}, {"path", "/v1/projects/*/items"}, {"status", 500}, {"skip", 1}, {"times", 1}});
    auto r = sync(a);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message().rfind("push: ", 0), 0u) << r.error->message();
    // 150 pushed and 100 still dirty means the pass went on to the third batch after the failure.
    // Only the failed batch's rows keep their dirty flag.
    EXPECT_EQ(r.summary.pushed, 150);
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 100);
    ASSERT_FALSE(r.summary.errors.empty());
    EXPECT_EQ(r.summary.errors[0].rfind("100 items were not pushed: ", 0), 0u);

    // The next pass sends the rest; nothing arrives twice.
    r = sync(a);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.summary.pushed, 100);
    EXPECT_EQ(itemsOf(cloudIDOf(a)).size(), 250u);
}

TEST_F(SyncTest, FaultsOnPullAndPushNameTheProjectAndKeepRowsDirty) {
    Computer a = computer("a");
    ASSERT_FALSE(sync(a, true).error);
    // NEW is dirty, and each fault must leave it dirty.
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "NEW", "v", ""));
    struct Case {
        const char* what;
        json fault;
        bool unreachable;
    };
    // The unreachable flag tells which failures syncAll counts as the cloud being out of reach.
    // 502, 503 and 504 with empty bodies count, and so do connections dropped mid-body on either
    // request. A plain 500 counts only as a failure.
    std::vector<Case> cases = {
        {"502 on pull", {{"method", "GET"}, {"status", 502}, {"body", "empty"}}, true},
        {"503 on push", {{"method", "POST"}, {"status", 503}, {"body", "empty"}}, true},
        {"504 on pull", {{"method", "GET"}, {"status", 504}, {"body", "empty"}}, true},
        {"500 on push", {{"method", "POST"}, {"status", 500}}, false},
        {"drop mid-body on pull", {{"method", "GET"}, {"drop", "mid"}}, true},
        {"drop mid-body on push", {{"method", "POST"}, {"drop", "mid"}}, true},
    };
    for (auto c : cases) {
        // Each case's fault is pinned to the items path and fires once, so the next case starts
        // clean.
        c.fault["path"] = "/v1/projects/*/items";
        c.fault["times"] = 1;
        fault(c.fault);
        auto sum = syncAll(syncClient(), *a.config, *a.vault, false);
        EXPECT_EQ(sum.failed, 1) << c.what;
        EXPECT_EQ(sum.unreachable, c.unreachable ? 1 : 0) << c.what << ": " << json(sum.errors).dump();
        ASSERT_FALSE(sum.errors.empty()) << c.what;
        // The error is prefixed with the project's name, "Acme", so a pass over several projects
        // says which one failed.
        EXPECT_EQ(sum.errors.back().rfind("Acme: ", 0), 0u) << c.what << ": " << sum.errors.back();
        EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 1) << c.what;
    }
    // A reply later than the time-out.
    fault({{"path", "/v1/projects/*/items"}, {"method", "GET"}, {"delay_ms", 3000}, {"times", 1}});
    // A client with a 300 ms time-out against a 3000 ms delay. The time-out is reported as
    // unreachable, and the row stays dirty.
    cloudClient quick{.timeout = std::chrono::milliseconds(300)};
    auto sum = syncAll(quick, *a.config, *a.vault, false);
    EXPECT_EQ(sum.failed, 1);
    EXPECT_EQ(sum.unreachable, 1);
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 1);
}

TEST_F(SyncTest, CloudProjectDeletedElsewhere) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "KEEP", "v", ""));
    ASSERT_FALSE(sync(a, true).error);
    std::string cloudID = cloudIDOf(a);
    cloud->admin("POST", "/projects/" + cloudID + "/delete");

    // A single-project pass reports errProjectDeleted and leaves the link to the cloud id as it
    // was.
    auto r = sync(a);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(errProjectDeleted));
    EXPECT_EQ(cloudIDOf(a), cloudID) << "the pass itself changes nothing";

    // The pass over all keeps the project and its rows, unlinked.
    auto sum = syncAll(syncClient(), *a.config, *a.vault, false);
    EXPECT_EQ(sum.failed, 0);
    EXPECT_EQ(sum.removed, 0);
    auto p = a.config->findProject(a.project.id);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->cloudSync);
    EXPECT_TRUE(p->cloudProjectId.empty());
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "KEEP"), "v");
}

TEST_F(SyncTest, ConcurrentPassesMakeOneCloudProject) {
    for (int round = 0; round < raceRounds(3); ++round) {
        // Each round uses a fresh computer and a project name of its own, so rounds cannot see
        // each other's cloud project.
        Computer a = computer("a" + std::to_string(round), "Race " + std::to_string(round));
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        // Twenty threads start the first pass at once, half through sync with a full pass and half
        // through syncAll, and none may fail.
        for (int i = 0; i < 20; ++i)
            threads.emplace_back([&, i] {
                if (i % 2) {
                    if (sync(a, true).error) ++failures;
                } else {
                    auto s = syncAll(syncClient(), *a.config, *a.vault, false);
                    failures += static_cast<int>(s.failed);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        int named = 0;
        auto list = listProjects(syncClient());
        ASSERT_TRUE(list);
        // Counts the cloud projects whose wrapped key opens under the master key and whose
        // metadata carries this round's name. The concurrent passes must have created exactly one.
        for (const auto& p : *list) {
            auto key = gcmOpen(master, p.wrappedPk);
            if (key && projectMetadata(*key, p)->name == "Race " + std::to_string(round)) ++named;
        }
        EXPECT_EQ(named, 1) << "round " << round;
    }
}

TEST_F(SyncTest, CursorStaysBeforeAFailedApply) {
    Computer a = computer("a"), b = computer("b");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "J", "1", ""));
    ASSERT_FALSE(sync(a, true).error);
    ASSERT_FALSE(sync(b, true).error);
    int64_t before = b.config->findProject(b.project.id)->cloudVersion;
    // B has another row named K: A's rename of J to K cannot apply there.
    ASSERT_TRUE(b.vault->db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at, dirty, "
                                   "client_id) VALUES ('local', ?, 'K', ?, 1, 1, 0, 'other')",
                                   {SqlArg(b.project.id), blob(*b.vault->seal("x"))}));
    // A's rename is stamped 100 seconds later, so it is the newer version of the item.
    ASSERT_TRUE(a.vault->db().exec("UPDATE secrets SET key = 'K', updated_at = updated_at + 100, dirty = 1"));
    ASSERT_FALSE(sync(a).error);
    ASSERT_FALSE(sync(b).error);
    // B's pass does not fail, but the item it could not apply keeps the cursor where it was, so
    // the same version is pulled again later.
    EXPECT_EQ(b.config->findProject(b.project.id)->cloudVersion, before) << "the failed version is pulled again";
    // Once the way is clear, the next partial pass applies it.
    ASSERT_TRUE(b.vault->db().exec("DELETE FROM secrets WHERE id = 'local'"));
    auto r = sync(b);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.summary.pulled, 1);
    EXPECT_GT(b.config->findProject(b.project.id)->cloudVersion, before);
}

TEST_F(SyncTest, UnreadableItemIsNotOverwrittenInAFullPass) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K", "mine", ""));
    ASSERT_FALSE(sync(a, true).error);
    std::string clientID = itemsOf(cloudIDOf(a))[0]["client_id"];
    // A newer client rewrites the item in a form this one cannot open.
    cloud->admin("POST", "/projects/" + cloudIDOf(a) + "/items",
                 {{"items", json::array({{{"client_id", clientID}, {"kind", "secret"},
                                          {"ciphertext", base64Encode(std::string(40, 'z'))}}})}});
    // The full pass reports the item as unreadable and pushes nothing over it. The local row stays
    // as it was and is not marked dirty.
    auto r = sync(a, true);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.summary.pushed, 0);
    EXPECT_EQ(r.summary.errors, std::vector<std::string>{"secret item could not be read"});
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 0);
}

TEST_F(SyncTest, IconsFollowTheRuleAndIncomingBytesAreChecked) {
    Computer a = computer("a"), b = computer("b");
    ASSERT_FALSE(sync(a, true).error);
    std::string cloudID = cloudIDOf(a);
    auto cp = listProjects(syncClient());
    // The project key is unwrapped from the first listed cloud project with the master key, so
    // putCloudIcon can seal the icon metadata.
    std::string key = *gcmOpen(master, (*cp)[0].wrappedPk);

    struct Case {
        const char* what;
        std::string bytes;
        bool taken;
        int side;
    };
    // A 512 by 300 PNG is taken and stored redrawn with its longer side at 256. A non-image and a
    // valid PNG padded past 1 MiB (1 << 20 zero bytes) are both refused.
    std::vector<Case> cases = {
        {"a large image is drawn again within 256", pngOf(512, 300), true, 256},
        {"not an image", "GIF89a-not-really", false, 0},
        {"over 1 MiB", pngOf(1, 1) + std::string(1 << 20, '\0'), false, 0},
    };
    for (const auto& c : cases) {
        // B's icon is cleared before each case so that whatever icon it ends with came from this
        // pull.
        ASSERT_TRUE(b.config->updateProject(b.project.id, [](Project& q) -> Result<void> {
            q.icon.clear();
            q.iconAt = 0;
            return {};
        }));
        // Every case stamps the cloud icon with time 50, and an accepted icon keeps that time as
        // iconAt.
        ASSERT_TRUE(putCloudIcon(syncClient(), cloudID, key, c.bytes, "Acme", "", 50));
        ASSERT_FALSE(sync(b, true).error);
        auto p = b.config->findProject(b.project.id);
        EXPECT_EQ(!p->icon.empty(), c.taken) << c.what;
        if (!c.taken) continue;
        EXPECT_EQ(p->iconAt, 50) << c.what;
        auto stored = readFileCapped(b.config->iconPath(*p));
        ASSERT_TRUE(stored);
        // Only the stored file's header is read, to compare its longer side with the expected
        // size.
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(stored->data()),
                                          static_cast<int>(stored->size()), &w, &h, &n));
        EXPECT_EQ(std::max(w, h), c.side) << c.what;
    }
}

TEST_F(SyncTest, GlobalProjectGoesUpUnderItsCloudName) {
    Computer a = computer("a", "Global");
    auto global = a.config->findProject(a.project.id);
    // The project is marked global before its first pass, and a.project is refreshed so that sync
    // sees the flag.
    ASSERT_TRUE(a.config->updateProject(global->id, [](Project& q) -> Result<void> {
        q.global = true;
        return {};
    }));
    a.project = *a.config->findProject(global->id);
    ASSERT_FALSE(sync(a, true).error);
    // Pushing metadata for the global project names it kGlobalCloudName in the cloud, not its
    // local name "Global", and marks it not shareable.
    auto pushed = pushCloudMetadata(syncClient(), *a.config, *a.config->findProject(global->id));
    ASSERT_TRUE(pushed) << pushed.error().message();
    auto list = listProjects(syncClient());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name.value_or(""), kGlobalCloudName);
    EXPECT_FALSE((*list)[0].shareable);
}


// ---- the face toward the user ----

class SyncFacadeTest : public SyncTest {
protected:
    // The host hooks are the facade's only way out. vault() fails while vaultOpen is false, wake()
    // counts wakes, and deleteProject excludes the cloud id, purges the rows and then drops the
    // local project, in that order.
    void SetUp() override {
        SyncTest::SetUp();
        a = computer("a");
        st = makeState(a.config.get());
        st->host.vault = [this]() -> Result<Vault*> {
            if (!vaultOpen) return fail("the vault did not open");
            return a.vault.get();
        };
        st->host.wake = [this] { ++wakes; };
        st->host.deleteProject = [this](const std::string& id) -> Result<void> {
            auto p = a.config->findProject(id);
            TRY(a.config->setCloudExcluded(p->cloudProjectId, true));
            TRY(a.vault->purgeProject(id));
            return a.config->deleteProject(id);
        };
    }
    // Counts the recorded events with this exact name.
    size_t countEvents(const std::string& name) {
        size_t n = 0;
        for (const auto& e : eventNames()) n += e == name;
        return n;
    }
    Computer a;
    bool vaultOpen = true;
    std::atomic<int> wakes{0};
};

TEST_F(SyncFacadeTest, SwitchOnSyncsAtOnceAndReportsAFailedFirstPass) {
    // Sync is switched off first so that SetProjectCloudSync actually turns it on.
    ASSERT_TRUE(a.config->updateProject(a.project.id, [](Project& q) -> Result<void> {
        q.cloudSync = false;
        return {};
    }));
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K", "v", ""));
    // The project list request fails once, so the first pass fails. The call reports that sync was
    // enabled but the first pass failed, and cloudSync stays on.
    fault({{"path", "/v1/projects"}, {"method", "GET"}, {"status", 500}, {"times", 1}});
    auto r = SetProjectCloudSync(*st, a.project.id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("enabled, but first sync failed: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(a.config->findProject(a.project.id)->cloudSync);

    // Switching on again, with the fault spent, links the project and pushes its single secret.
    ASSERT_TRUE(SetProjectCloudSync(*st, a.project.id, true));
    EXPECT_FALSE(cloudIDOf(a).empty());
    EXPECT_EQ(itemsOf(cloudIDOf(a)).size(), 1u);

    // Signed out: nothing changes.
    keychainDelete(kCloudSessionItem);
    auto off = SetProjectCloudSync(*st, a.project.id, true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "sign in and unlock the cloud account first (Settings)");
}

TEST_F(SyncFacadeTest, LoopPassesRecordHealthAndWakeOnlyOnPulls) {
    Computer b = computer("b");
    ASSERT_TRUE(putSecret(*b.vault, b.project.id, "FROM_B", "v", ""));
    ASSERT_FALSE(sync(b, true).error);

    // Locked: no pass and no health.
    keychainDelete(kCloudMasterKeyItem);
    syncLoopPass(*st);
    EXPECT_EQ(syncHealth(*st).state, "");
    ASSERT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(master)));

    // A missing vault is recorded.
    vaultOpen = false;
    syncLoopPass(*st);
    EXPECT_EQ(syncHealth(*st).state, "failing");
    vaultOpen = true;

    // The loop on a short interval pulls B's secret, wakes the desktop and tells the page.
    std::jthread loop([this](std::stop_token stop) { syncLoop(*st, stop, std::chrono::milliseconds(20)); });
    ASSERT_TRUE(eventually([&] { return countEvents("vault:changed") >= 1; }));
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "FROM_B"), "v");
    ASSERT_TRUE(eventually([&] { return syncHealth(*st).state == "synced"; }));
    loop.request_stop();
    loop.join();
    EXPECT_GE(wakes.load(), 1);

    // A pass that only pushes changes nothing on the desktop.
    size_t before = countEvents("vault:changed");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "ONLY_PUSHED", "v", ""));
    syncLoopPass(*st);
    EXPECT_EQ(countEvents("vault:changed"), before);
    EXPECT_EQ(a.vault->db().query("SELECT dirty FROM secrets WHERE key = 'ONLY_PUSHED'")->at(0).integer(0), 0);
}

TEST_F(SyncFacadeTest, StoragePageListsKeepsAndLetsGo) {
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K", "v", ""));
    ASSERT_TRUE(addNotePage(*a.vault, a.project.id, "", "Mine", "local", "", true));
    // CloudSyncNow pushes the one secret. The local-only note does not go, so pushed is 1.
    auto sum = CloudSyncNow(*st);
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(sum->pushed, 1);
    std::string cloudID = cloudIDOf(a);

    // A project whose key does not open is left out; the others are listed.
    cloud->request("POST", "/v1/projects",
                   json{{"name", "Foreign"}, {"description", ""}, {"name_ct", ""},
                        {"wrapped_pk", base64Encode(std::string(60, 'x'))}, {"shareable", true}}.dump(),
                   token);
    auto info = cloudStorageInfo(*st);
    EXPECT_TRUE(info.signedIn && info.unlocked);
    ASSERT_EQ(info.projects.size(), 1u) << dumpJson(Json(info));
    EXPECT_EQ(info.projects[0].name, "Acme");
    EXPECT_TRUE(info.projects[0].local && info.projects[0].syncing);

    // What letting it go would lose.
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "UNPUSHED", "v", ""));
    auto loss = cloudLocalLoss(*st, cloudID);
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->projectName, "Acme");
    EXPECT_EQ(loss->localNotes, 1);
    EXPECT_EQ(loss->unsynced, 1);

    // Let go: the local project goes and the id is excluded; taking it back lifts that.
    ASSERT_TRUE(CloudSetOnThisComputer(*st, cloudID, false));
    EXPECT_FALSE(a.config->findProject(a.project.id));
    EXPECT_TRUE(a.config->isCloudExcluded(cloudID));
    EXPECT_TRUE(cloudStorageInfo(*st).projects[0].excluded);
    ASSERT_TRUE(CloudSetOnThisComputer(*st, cloudID, true));
    EXPECT_FALSE(a.config->isCloudExcluded(cloudID));

    // An id with no local project: only the list grows.
    ASSERT_TRUE(CloudSetOnThisComputer(*st, "elsewhere", false));
    EXPECT_TRUE(a.config->isCloudExcluded("elsewhere"));

    // Signed out / locked.
    keychainDelete(kCloudMasterKeyItem);
    info = cloudStorageInfo(*st);
    EXPECT_TRUE(info.signedIn);
    EXPECT_FALSE(info.unlocked);
    EXPECT_EQ(info.error, "unlock the cloud vault first");
}

TEST_F(SyncFacadeTest, GlobalProjectLetGoKeepsEverything) {
    ASSERT_TRUE(a.config->updateProject(a.project.id, [](Project& q) -> Result<void> {
        q.global = true;
        return {};
    }));
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K", "v", ""));
    ASSERT_TRUE(CloudSyncNow(*st));
    std::string cloudID = cloudIDOf(a);
    // For a global project, letting go only turns sync off. The project, its cloud id and its rows
    // all stay.
    ASSERT_TRUE(CloudSetOnThisComputer(*st, cloudID, false));
    auto p = a.config->findProject(a.project.id);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->cloudSync);
    EXPECT_EQ(p->cloudProjectId, cloudID);
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "K"), "v");
}

TEST_F(SyncFacadeTest, DeleteInTheCloudRemovesTheLocalCopyOnlyWhenTheCloudAgreed) {
    ASSERT_TRUE(CloudSyncNow(*st));
    std::string cloudID = cloudIDOf(a);
    // The cloud's DELETE fails once with 503. The local project must survive, and it is removed
    // only when the second DELETE succeeds.
    fault({{"path", "/v1/projects/*"}, {"method", "DELETE"}, {"status", 503}, {"body", "empty"}, {"times", 1}});
    ASSERT_FALSE(CloudDeleteProject(*st, cloudID));
    EXPECT_TRUE(a.config->findProject(a.project.id));
    ASSERT_TRUE(CloudDeleteProject(*st, cloudID));
    EXPECT_FALSE(a.config->findProject(a.project.id));
}

// The event stream's partial pass brings another computer's change; a cloud project deleted
// elsewhere is let go here, with everything in it kept.
TEST_F(SyncFacadeTest, StreamEventsSyncTheProjectAndLetADeletedOneGo) {
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K", "v", ""));
    ASSERT_TRUE(CloudSyncNow(*st));
    std::string cloudID = cloudIDOf(a);
    Computer b = computer("b");
    ASSERT_FALSE(sync(b, true).error);
    ASSERT_EQ(cloudIDOf(b), cloudID);
    ASSERT_TRUE(putSecret(*b.vault, b.project.id, "FROM_B", "v", ""));
    ASSERT_FALSE(sync(b).error);

    int changed = 0;
    // Wires the stream hooks to the facade state, then replaces vaultChanged with a counter so
    // that each change reported by an event is counted.
    auto wired = [&](cloudEventState& ev) {
        wireEventSync(*st, ev.hooks);
        ev.hooks.vaultChanged = [&] { ++changed; };
    };
    cloudEventState ev;
    wired(ev);
    // The event triggers a partial pass for this cloud id. It pulls B's FROM_B and reports one
    // change.
    onProjectUpdated(*st, ev, cloudID, 1'000'000);
    auto got = secretValueByKey(*a.vault, a.project.id, "FROM_B");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "v");
    EXPECT_EQ(changed, 1);

    // The project is deleted through the cloud API as this account.
    ASSERT_LT(cloud->request("DELETE", "/v1/projects/" + cloudID, "", token).status, 300);
    // A fresh event state is used for the second event.
    cloudEventState later; // past the drop window
    wired(later);
    // The event's pass finds the project deleted. The project is unlinked, with its cloud id
    // cleared and its rows kept, and one more change is reported.
    onProjectUpdated(*st, later, cloudID, 0);
    EXPECT_EQ(changed, 2);
    auto p = a.config->findProject(a.project.id);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->cloudProjectId.empty());
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "K"), "v");
}

TEST_F(SyncTest, KilledMidPushLosesNothingAndDuplicatesNothing) {
    // The data folder used by both the child process and the restarted parent.
    std::string dir = home() + "/killed";
    {
        // The block ends the computer's lifetime before the fork, after one linking pass and 250
        // dirty secrets. The child and the parent then open the folder on their own.
        Computer a = computer("killed");
        ASSERT_FALSE(sync(a, true).error);
        for (int i = 0; i < 250; ++i)
            ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K" + std::to_string(i), "v" + std::to_string(i), ""));
    }
    // The second batch hangs on its way; the process dies while waiting for it.
    fault({{"method", "POST"}, {"path", "/v1/projects/*/items"}, {"delay_ms", 3000}, {"skip", 1}, {"times", 1}});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens config and vault itself and runs a partial pass on every synced project.
    // _exit skips the test framework's exit handlers, and code 3 marks a failed open.
    if (child == 0) {
        auto c = newConfigStore(dir + "/config.json");
        auto v = openVault({.dir = dir});
        if (!c || !v) _exit(3);
        auto p = (*c)->projects();
        for (const auto& q : p)
            if (q.cloudSync) (void)syncProject(syncClient(), **c, **v, false, q);
        _exit(0);
    }
    auto v = openVault({.dir = dir});
    ASSERT_TRUE(v);
    auto dirty = [&] {
        auto rows = (*v)->db().query("SELECT COUNT(*) FROM secrets WHERE dirty = 1");
        return rows && !rows->empty() ? (*rows)[0].integer(0) : -1;
    };
    // 150 dirty rows means the first batch of 100 was stored and marked clean before the kill.
    ASSERT_TRUE(eventually([&] { return dirty() == 150; })) << "the first batch went through";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms the child died by the signal and did not exit on its own.
    EXPECT_TRUE(WIFSIGNALED(status));

    // A restart: the next pass sends what is left, and every secret is in the cloud once.
    auto c = newConfigStore(dir + "/config.json");
    ASSERT_TRUE(c);
    Project p;
    for (const auto& q : (*c)->projects())
        if (q.cloudSync) p = q;
    // A restart's pass sends the 150 left over. Every one of the 250 client ids appears once in
    // the cloud, and no local row is lost or doubled.
    auto r = syncProject(syncClient(), **c, **v, false, p);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(dirty(), 0);
    auto list = itemsOf(p.cloudProjectId);
    std::set<std::string> ids;
    for (const auto& it : list) ids.insert(it["client_id"].get<std::string>());
    EXPECT_EQ(list.size(), 250u);
    EXPECT_EQ(ids.size(), 250u);
    EXPECT_EQ((*v)->db().query("SELECT COUNT(*) FROM secrets")->at(0).integer(0), 250);
}

// While the second batch of a push is on its way, another device writes an item and this
// computer edits a row of that batch: the next partial pass pulls the item and sends the edit.
TEST_F(SyncTest, WritesBetweenBatchesAreNotLost) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "FIRST", "v", ""));
    ASSERT_FALSE(sync(a, true).error);
    // 150 dirty rows split into two push batches of 100 and 50.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(putSecret(*a.vault, a.project.id, "K" + std::to_string(1000 + i), "v", ""));
    std::string cloudID = cloudIDOf(a);
    std::string key = projectKeyOf(cloudID);
    // The dirty row with the largest id, taken as the row of the second batch that is edited while
    // that batch is held.
    auto last = a.vault->db().query("SELECT id, key FROM secrets WHERE project_id = ? AND dirty = 1 ORDER BY id DESC "
                                    "LIMIT 1",
                                    {SqlArg(a.project.id)});
    ASSERT_TRUE(last && last->size() == 1u);
    const std::string lastID = (*last)[0].text(0), lastKey = (*last)[0].text(1);

    fault({{"method", "POST"}, {"path", "/v1/projects/*/items"}, {"hold", true}, {"skip", 1}, {"times", 1}});
    syncResult held;
    // The pass runs on its own thread, so the test can write to the cloud and the vault while the
    // second batch is held.
    std::thread pass([&] { held = sync(a); });
    ASSERT_TRUE(eventually([&] { return cloud->admin("GET", "/faults")["held"] == 1; })) << "the second batch is held";
    // Another device's item arrives while the pass is blocked.
    writeItems(cloudID, {*sealedItem(key, "secret", "from-other", {{"id", "from-other"}, {"key", "OTHER"}, {"value", "o"}})});
    // The row is edited mid-push without setting dirty. Only the pass's own bookkeeping can leave
    // it dirty.
    ASSERT_TRUE(a.vault->db().exec("UPDATE secrets SET value = ?, updated_at = updated_at + 5 WHERE id = ?",
                                   {blob(*a.vault->seal("edited")), SqlArg(lastID)}));
    cloud->admin("POST", "/faults/release");
    pass.join();
    ASSERT_FALSE(held.error) << held.error->message();
    // The edited row keeps its dirty flag even though its batch was accepted, because the stored
    // row no longer matches what was sent.
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 1)
        << "the row edited during its push stays dirty";

    // The next partial pass pulls the other device's item and pushes the edited value. The loop
    // below confirms the cloud copy of that key holds "edited".
    auto r = sync(a);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(secretValueByKey(*a.vault, a.project.id, "OTHER").value_or(""), "o");
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM secrets WHERE project_id = ? AND dirty = 1"), 0);
    for (const auto& it : itemsOf(cloudID)) {
        auto rec = json::parse(*gcmOpen(key, *base64Decode(it["ciphertext"].get<std::string>())));
        if (rec["key"] == lastKey) {
            EXPECT_EQ(rec["value"], "edited");
        }
    }
}

TEST_F(SyncTest, ItemsFromOtherWritersFollowTheRowRules) {
    Computer a = computer("a");
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "KEPT", "v", ""));
    ASSERT_TRUE(putSecret(*a.vault, a.project.id, "EDITED", "old", ""));
    ASSERT_FALSE(sync(a, true).error);
    std::string cloudID = cloudIDOf(a);
    // The project key comes from the single listed project's wrapped key.
    std::string key = *gcmOpen(master, (*listProjects(syncClient()))[0].wrappedPk);
    std::string keptCID, editedCID;
    // Maps each of the two cloud items to its key by decrypting it, to get the client ids for KEPT
    // and EDITED.
    for (const auto& it : itemsOf(cloudID)) {
        auto rec = json::parse(*gcmOpen(key, *base64Decode(it["ciphertext"].get<std::string>())));
        (rec["key"] == "KEPT" ? keptCID : editedCID) = it["client_id"];
    }
    // EDITED changes here after another device deleted it: the deletion is older and loses.
    const int64_t editedAt = 2'000'000'000;
    ASSERT_TRUE(a.vault->db().exec("UPDATE secrets SET value = ?, updated_at = ?, dirty = 1 WHERE key = 'EDITED'",
                                   {blob(*a.vault->seal("new")), SqlArg(editedAt)}));
    cloud->admin("POST", "/projects/" + cloudID + "/items",
                 {{"items", json::array({{{"client_id", editedCID}, {"kind", "secret"}, {"ciphertext", ""},
                                          {"deleted", true}, {"deleted_at", iso(editedAt - 60)}}})}});
    // Builds an item in wire JSON. Notes are made readable and the other kinds sealed, matching
    // how the sync itself writes them.
    auto wire = [&](const std::string& cid, const std::string& kind, const nlohmann::json& rec) {
        auto it = kind == "note" ? readableItem(key, kind, cid, rec) : sealedItem(key, kind, cid, rec);
        return json::parse(dumpJson(Json(*it)));
    };
    // Another device: three spellings of one key, and a deletion of KEPT without a time.
    cloud->admin("POST", "/projects/" + cloudID + "/items",
                 {{"items", json::array({wire("c3", "secret", {{"id", "c3"}, {"key", "api_key"}, {"value", "3"}}),
                                         wire("c1", "secret", {{"id", "c1"}, {"key", "API_KEY"}, {"value", "1"}}),
                                         wire("c2", "secret", {{"id", "c2"}, {"key", "Api_Key"}, {"value", "2"}}),
                                         {{"client_id", keptCID}, {"kind", "secret"}, {"ciphertext", ""},
                                          {"deleted", true}, {"deleted_at", nullptr}}})}});
    // Another member's note.
    cloud->user("bob@example.com");
    cloud->admin("POST", "/projects/" + cloudID + "/items",
                 {{"author", "bob@example.com"},
                  {"items", json::array({wire("n1", "note", {{"id", "n1"}, {"name", "From Bob"}, {"content", "x"}}),
                                         wire("c9", "context_file", {{"id", "c9"}, {"name", "api_key"}, {"content", "c"}})})}});

    auto r = sync(a, true);
    ASSERT_FALSE(r.error) << r.error->message();
    // The deletion without a time kept the row and sent it back.
    EXPECT_EQ(*secretValueByKey(*a.vault, a.project.id, "KEPT"), "v");
    bool keptBack = false;
    std::set<std::string> deleted;
    for (const auto& it : itemsOf(cloudID)) {
        if (it["client_id"] == keptCID) keptBack = !it["deleted"].get<bool>();
        if (it["deleted"].get<bool>()) deleted.insert(it["client_id"]);
    }
    EXPECT_TRUE(keptBack) << "the kept row was pushed again";
    // The row edited after the deletion stays and goes back up with its edit.
    EXPECT_EQ(secretValueByKey(*a.vault, a.project.id, "EDITED").value_or(""), "new");
    for (const auto& it : itemsOf(cloudID)) {
        if (it["client_id"] != editedCID) continue;
        ASSERT_FALSE(it["deleted"].get<bool>());
        auto rec = json::parse(*gcmOpen(key, *base64Decode(it["ciphertext"].get<std::string>())));
        EXPECT_EQ(rec["value"], "new");
    }
    // One of the three spellings stays (the smallest client id); a context file of the same name is
    // no duplicate.
    EXPECT_EQ(deleted, (std::set<std::string>{"c2", "c3"}));
    // The other member's note was not applied.
    EXPECT_EQ(listNotes(*a.vault, a.project.id)->size(), 0u);
}

} // namespace
} // namespace vesk::test
