// Board records and the board client: the twin rule, exact requests, the agents' session.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "boards/client.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// A 32-byte key. Later cases show that a 31-byte key is refused with "project key must be 32
// bytes", so this length is the one the readers accept.
const std::string kKey(32, 'p');

// Serializes the record to JSON text and seals it under the key, dereferencing the result
// unchecked. Row fields get base64Encode of this; the rowLabel checks below take these sealed
// bytes directly.
std::string sealed(const Json& record, const std::string& key = kKey) { return *gcmSeal(key, dumpJson(record)); }

// Reads a JSON object into a value-initialised row in lenient mode. A read failure is recorded as
// a non-fatal test failure, and the row is returned either way, so later checks still run.
template <class T>
T rowOf(const Json& j) {
    T out{};
    EXPECT_TRUE(rec::read(j, out, rec::Mode::lenient));
    return out;
}

// A key source that counts how often it was asked.
struct countingKeys {
    // Counts calls to the source, so a test can prove that a twin was never opened (asked stays
    // 0).
    int asked = 0;
    // Can be changed between calls to hand out a key of the wrong length or a wrong key.
    std::string key = kKey;
    // The returned source captures this, so the countingKeys must outlive every source taken from
    // it.
    keySource source() {
        return [this]() -> Result<std::string> {
            asked++;
            return key;
        };
    }
};

TEST(BoardTwins, PlainFieldsWinAndTwinsOpenOnlyWhenThePlainFieldIsAbsent) {
    countingKeys keys;
    // A present but empty name wins; its twin is never opened.
    auto board = rowOf<boardRow>({{"id", "b"}, {"name", ""}, {"name_ct", base64Encode(sealed({{"name", "Hidden"}}))}});
    // The plain field is present, though empty. Presence, not emptiness, decides, so the sealed
    // "Hidden" is ignored and no key is asked for.
    EXPECT_EQ(rowName(board.name, board.name_ct, keys.source()), "");
    EXPECT_EQ(keys.asked, 0);
    // An absent name opens the twin.
    auto twin = rowOf<boardRow>({{"id", "b"}, {"name", nullptr}, {"name_ct", base64Encode(sealed({{"name", "Roadmap"}}))}});
    EXPECT_EQ(rowName(twin.name, twin.name_ct, keys.source()), "Roadmap");
    EXPECT_EQ(keys.asked, 1);
    // A twin that does not open is an empty name.
    EXPECT_EQ(rowName(twin.name, "garbage-bytes-not-sealed", keys.source()), "");

    // No title and no twin, a plain description: no error.
    auto bare = rowOf<cardRow>({{"id", "c"}, {"description", "plain words"}});
    // With no title field and no twin, the title is empty. The plain description is used as it is,
    // and no error is raised.
    auto c1 = cardContentOf(keys.source(), bare);
    ASSERT_TRUE(c1) << c1.error().message();
    EXPECT_EQ(c1->title, "");
    EXPECT_EQ(c1->description, "plain words");

    // The twin gives title and description; a plain checklist replaces the twin's.
    auto mixed = rowOf<cardRow>(
        {{"id", "c"},
         {"content_ct",
          base64Encode(sealed({{"title", "Ship it"}, {"description", "sealed"}, {"checklist", {{{"id", "1"}, {"text", "old"}, {"done", false}}}}}))},
         {"checklist", {{{"id", "2"}, {"text", "plain"}, {"done", true}}}}});
    // The twin supplies title and description. The plain checklist, with id 2 and text "plain",
    // replaces the twin's item "old", so exactly one item remains.
    auto c2 = cardContentOf(keys.source(), mixed);
    ASSERT_TRUE(c2) << c2.error().message();
    EXPECT_EQ(c2->title, "Ship it");
    EXPECT_EQ(c2->description, "sealed");
    ASSERT_EQ(c2->checklist.size(), 1u);
    EXPECT_EQ(c2->checklist[0].text, "plain");

    // A 31-byte key fails before anything is opened.
    keys.key = std::string(31, 'p');
    auto c3 = cardContentOf(keys.source(), mixed);
    ASSERT_FALSE(c3);
    EXPECT_EQ(c3.error().message(), "project key must be 32 bytes");
    // No key source at all.
    auto c4 = cardContentOf(nullptr, mixed);
    ASSERT_FALSE(c4);
    EXPECT_EQ(c4.error().message(), "this project's vault key is not available here");
    // A wrong key is a decryption error.
    keys.key = std::string(32, 'x');
    auto c5 = cardContentOf(keys.source(), mixed);
    ASSERT_FALSE(c5);
    EXPECT_TRUE(c5.error().message().starts_with("decrypting: ")) << c5.error().message();
}

TEST(BoardTwins, WorkCommentsLabelsAndCommandPayloads) {
    countingKeys keys;
    // The work twin holds branch and pr_url, and both come back from cardWorkOf.
    auto card = rowOf<cardRow>({{"id", "c"}, {"work_ct", base64Encode(sealed({{"branch", "fix/login"}, {"pr_url", "u"}}))}});
    auto w = cardWorkOf(keys.source(), card);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->branch, "fix/login");
    EXPECT_EQ(w->pr_url, "u");
    // A card with no work_ct succeeds with an empty work value, not an error.
    auto none = cardWorkOf(keys.source(), rowOf<cardRow>({{"id", "c"}}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A comment with no body twin gives an empty body, not an error.
    auto empty = commentBodyOf(keys.source(), rowOf<commentRow>({{"id", "m"}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    auto body = commentBodyOf(keys.source(), rowOf<commentRow>({{"id", "m"}, {"body_ct", base64Encode(sealed({{"body", "hi"}}))}}));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hi");
    // A twin whose plaintext is not the record's shape is an error.
    auto wrong = commentBodyOf(keys.source(), rowOf<commentRow>({{"id", "m"}, {"body_ct", base64Encode(sealed({{"body", 12}}))}}));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("decoding: ")) << wrong.error().message();

    EXPECT_EQ(rowLabel(std::nullopt, sealed({{"label", "tests"}}), keys.source()), "tests");
    // An empty twin with no plain label gives an empty label.
    EXPECT_EQ(rowLabel(std::nullopt, "", keys.source()), "");

    // Each case either leaves the payload key out or sets it. Only a payload that is an object
    // with a string card_id yields an id; null, text or a numeric card_id give "".
    struct Case {
        bool present;
        Json payload;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{false, Json(), ""},
                                           {true, Json(nullptr), ""},
                                           {true, Json{{"card_id", 12}}, ""},
                                           {true, Json("text"), ""},
                                           {true, Json{{"card_id", "c-1"}}, "c-1"}}) {
        Json row = {{"id", "d"}};
        // When present is false the key is left out altogether, which is different from an
        // explicit JSON null.
        if (c.present) row["payload"] = c.payload;
        EXPECT_EQ(rowOf<deviceCommandRow>(row).cardID(), c.want) << dumpJson(row);
    }
}

TEST(BoardTwins, CardReferencesAndClaimHolders) {
    // A prefix and sequence join with a dash, e.g. "ACM" and 12 give "ACM-12". An empty prefix
    // gives "#12", and sequence 0 gives no reference at all.
    EXPECT_EQ(cardRef("ACM", 12), "ACM-12");
    EXPECT_EQ(cardRef("", 12), "#12");
    EXPECT_EQ(cardRef("ACM", 0), "");
    EXPECT_EQ(claimHolderPhrase(std::nullopt), "another session");
    // The name " Ana " is trimmed, and the agent and device follow it in parentheses. With an
    // empty name, agent and device, the phrase falls back to "another member".
    EXPECT_EQ(claimHolderPhrase(claimedBy{"u", " Ana ", std::nullopt, "Laptop", "claude-code", "s"}),
              "Ana (claude-code on Laptop)");
    EXPECT_EQ(claimHolderPhrase(claimedBy{"u", "", std::nullopt, "", "", "s"}), "another member");
}

class BoardClientTest : public BoardTest {};

TEST_F(BoardClientTest, RequestsGoToTheirPathsWithTheirBodies) {
    ownedProject();
    cloudClient c;
    // The feed: no limit key for limit 0.
    ASSERT_TRUE(boardChanges(c, cloudID, 0, 0));
    ASSERT_TRUE(boardChanges(c, cloudID, 7, 25));
    auto feed = logged("/v1/projects/" + cloudID + "/board/changes");
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0]["query"], "since=0");
    EXPECT_EQ(feed[1]["query"], "since=7&limit=25");

    // The body is compared as an exact string, so key order matters: name, then
    // default_column_names in the order they were given.
    auto made = boardCreate(c, cloudID, "Board", {{"backlog", "Backlog"}, {"done", "Done"}});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->columns.size(), 2u);
    auto created = logged("/v1/projects/" + cloudID + "/boards");
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(created.back()["body"], R"({"name":"Board","default_column_names":{"backlog":"Backlog","done":"Done"}})");

    auto card = cardCreate(c, made->board.id, Json{{"title", "Fix login"}, {"column_id", made->columns[0].id}});
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->title.value_or(""), "Fix login");
    // Each of these three calls is checked below by its exact request body. Empty strings and
    // nullopt arguments must leave their keys out.
    ASSERT_TRUE(cardClaim(c, card->id, "tab-1", "", "", false));
    ASSERT_TRUE(cardProgress(c, card->id, "tab-1", 40, std::nullopt, 10, Json{{"agent", "claude-code"}}, "running", ""));
    ASSERT_TRUE(cardRelease(c, card->id, "tab-1", "review", "", cardWork{.branch = "fix"}, false,
                            Json{{"agent", "a"}, {"outcome", "done"}}));
    auto claim = logged("/v1/cards/" + card->id + "/claim");
    ASSERT_EQ(claim.size(), 1u);
    EXPECT_EQ(claim[0]["body"], R"({"session":"tab-1","force":false})");
    auto progress = logged("/v1/cards/" + card->id + "/progress");
    ASSERT_EQ(progress.size(), 1u);
    // The nullopt argument and the trailing empty string add no keys. The extra agent object is
    // merged in after state.
    EXPECT_EQ(progress[0]["body"], R"({"session":"tab-1","state":"running","agent":"claude-code","percent":40,"total":10})");
    auto release = logged("/v1/cards/" + card->id + "/release");
    ASSERT_EQ(release.size(), 1u);
    // An extra key of the same name replaces the one before.
    EXPECT_EQ(release[0]["body"], R"({"session":"tab-1","outcome":"done","force":false,"agent":"a","work":{"branch":"fix"}})");

    // The acknowledgement of a finished command carries only its status.
    (void)deviceCommandAck(c, "cmd-1", "done", "", "");
    (void)deviceCommandAck(c, "cmd-2", "failed", "NO_REPO", "");
    // Both acks are found under this common prefix, in the order they were sent.
    auto acks = logged("/v1/device-commands/");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["body"], R"({"status":"done"})");
    // A failure code goes under result.code. The empty message argument adds nothing.
    EXPECT_EQ(acks[1]["body"], R"({"status":"failed","result":{"code":"NO_REPO"}})");
}

TEST_F(BoardClientTest, IdsFromOutsideStayOneEscapedPathSegment) {
    signInAs("ann@example.com");
    cloudClient c;
    // The id holds a slash, dot-dot, a query mark and a fragment mark. Each request must still
    // send it as one path segment.
    const std::string hostile = "a/../b?x#y";
    auto r = cardGet(c, hostile);
    ASSERT_FALSE(r);
    // The server matched the card route and found no card. The id did not reach another path.
    EXPECT_TRUE(hasCloudCode(r.error(), "NOT_FOUND")) << r.error().message();
    (void)boardChanges(c, hostile, 0, 0);
    (void)deviceCommandsQueued(c, hostile);
    // The server's log keeps each raw path and the route it matched; a null route becomes "".
    auto log = cloud->admin("GET", "/log");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : log["entries"]) seen.emplace_back(e["raw_path"], e["route"].is_null() ? "" : e["route"]);
    // The log holds just the three requests made here.
    ASSERT_EQ(seen.size(), 3u);
    // "/" becomes %2F, "?" becomes %3F and "#" becomes %23, while the dots stay literal inside the
    // single segment.
    EXPECT_EQ(seen[0].first, "/v1/cards/a%2F..%2Fb%3Fx%23y");
    EXPECT_EQ(seen[0].second, "GET /v1/cards/:id");
    EXPECT_EQ(seen[1].first, "/v1/projects/a%2F..%2Fb%3Fx%23y/board/changes");
    EXPECT_EQ(seen[2].first, "/v1/devices/a%2F..%2Fb%3Fx%23y/commands");
}

TEST_F(BoardClientTest, AgentSessionSentences) {
    // A session cannot be made before signing in.
    auto none = newBoardSession();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Sign in to Vesk Cloud in Vesk first");

    signInAs("ann@example.com");
    auto s = newBoardSession();
    ASSERT_TRUE(s) << s.error().message();
    // An empty cloud project id is refused before anything is fetched.
    auto empty = (*s)->projectKey("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "This project is not synced to Vesk Cloud");
    auto locked = (*s)->masterKey();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Unlock the cloud vault in Vesk first");
    // Stored meanwhile, it is not asked for again within the session.
    ASSERT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(std::string(32, 'm'))));
    // The keychain now holds a master key, yet the session gives the same error. Its first answer
    // is kept for the session's life.
    auto again = (*s)->masterKey();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Unlock the cloud vault in Vesk first");
}

TEST_F(BoardClientTest, AgentSessionUnwrapsAndKeepsTheProjectKey) {
    const std::string pk(32, 'z');
    ownedProject(pk);
    auto s = newBoardSession();
    ASSERT_TRUE(s);
    // The session fetches the project and unwraps its key; the result equals the key the project
    // was made with.
    auto k1 = (*s)->projectKey(cloudID);
    ASSERT_TRUE(k1) << k1.error().message();
    EXPECT_EQ(*k1, pk);
    ASSERT_TRUE((*s)->projectKey(cloudID));
    // The second projectKey call is served from the session, so the project was fetched only once.
    EXPECT_EQ(countRequests("GET /v1/projects/:p"), 1u);
}

} // namespace
} // namespace vesk::test
