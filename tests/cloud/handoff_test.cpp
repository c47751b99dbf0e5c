// Two data folders as two computers: the owner's hands a project key to an invitee, pins the
// invitee's key on first use, and asks before trusting a changed one; a passphrase set on one
// unlocks on the other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/text.h"
#include "cloud_fixture.h"
#include "store/boxcrypto.h"
#include "store/crypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;

class HandoffTest : public CloudTest {
protected:
    // Makes the computer's data folder current (its credential file and configuration).
    void use(const std::string& folder) {
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        resetKeychainForTests();
    }
    // Keys for the signed-in account, with few rounds to keep the test quick.
    std::string setUpKeys() {
        auto m = newEncryptionMaterial("pw", 1000);
        EXPECT_TRUE(m);
        cloudClient c;
        EXPECT_TRUE(c.doWith("PUT", "/v1/encryption", &m->body, nullptr));
        EXPECT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey)));
        EXPECT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey)));
        return m->masterKey;
    }
    // A shareable cloud project "Acme" sealed with `pk`, and its synced local project.
    void syncedProject(const std::string& token, const std::string& master, const std::string& pk,
                       std::string& cloudID) {
        auto made = cloud->request("POST", "/v1/projects",
                                   json{{"name", "Acme"}, {"description", ""}, {"name_ct", ""},
                                        {"wrapped_pk", base64Encode(*gcmSeal(master, pk))}, {"shareable", true}}.dump(),
                                   token);
        ASSERT_EQ(made.status, 201) << made.body;
        cloudID = made.json()["id"];
        auto p = config->createProject("Acme", "");
        ASSERT_TRUE(config->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = cloudID;
            return {};
        }));
    }
    std::vector<Json> confirmEvents() {
        std::lock_guard lock(eventsMu);
        std::vector<Json> out;
        for (const auto& e : events)
            if (e.first == "vesk:confirm-key") out.push_back(e.second);
        return out;
    }
};

TEST_F(HandoffTest, KeyHandedOverPinnedAndConfirmedWhenItChanges) {
    std::string ownerDir = getenv("XDG_DATA_HOME");
    std::string memberDir = home() + "/member-data";

    // The owner's computer: keys, a cloud project and its synced local project.
    std::string ownerToken = signInAs("ann@example.com");
    std::string master = setUpKeys();
    std::string annPublic = *x25519Public(*privateKey());
    std::string pk = std::string(32, 'k');
    std::string cloudID;
    ASSERT_NO_FATAL_FAILURE(syncedProject(ownerToken, master, pk, cloudID));
    // An invite to an address without an account yet is skipped silently.
    cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "nobody@example.com"}});
    handoffPendingInvites(*st);

    // The member's computer: an account with keys of its own.
    use(memberDir);
    std::string memberToken = signInAs("bob@example.com");
    setUpKeys();
    std::string memberPriv = *privateKey();
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "bob@example.com"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");

    // The owner hands the key over and pins bob's key.
    use(ownerDir);
    handoffPendingInvites(*st);
    auto members = cloud->request("GET", "/v1/projects/" + cloudID + "/members", "", ownerToken).json();
    std::string bobID;
    for (const auto& m : members["members"])
        if (m["email"] == "bob@example.com") bobID = m["user_id"];
    ASSERT_FALSE(bobID.empty());
    EXPECT_TRUE(config->pinnedKey(bobID));
    EXPECT_TRUE(confirmEvents().empty());

    // The member opens the project key from the box once the inviter's key is confirmed there.
    use(memberDir);
    {
        auto memberConfig = newConfigStore();
        ASSERT_TRUE(memberConfig) << memberConfig.error().message();
        auto member = makeState(memberConfig->get());
        cloudClient c;
        EXPECT_FALSE(projectKeyFor(c, "", memberPriv, cloudID, member.get())) << "an inviter not yet confirmed";
        ASSERT_TRUE(ConfirmPinnedKey(*member, "ann@example.com", keyFingerprint(annPublic)));
        auto key = projectKeyFor(c, "", memberPriv, cloudID, member.get());
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(*key, pk);
    }

    // Bob's key changes; a second project's invite waits for the owner to confirm it.
    {
        std::lock_guard lock(eventsMu);
        events.clear();
    }
    auto changed = *x25519Keypair();
    cloud->admin("POST", "/users/keypair", {{"email", "bob@example.com"}, {"public_key", base64Encode(changed.publicKey)}});
    use(ownerDir);
    auto made2 = cloud->request("POST", "/v1/projects",
                                json{{"name", "Beta"}, {"description", ""}, {"name_ct", ""},
                                     {"wrapped_pk", base64Encode(*gcmSeal(master, pk))}, {"shareable", true}}.dump(),
                                ownerToken);
    std::string cloud2 = made2.json()["id"];
    auto p2 = config->createProject("Beta", "");
    ASSERT_TRUE(config->updateProject(p2->id, [&](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = cloud2;
        return {};
    }));
    auto invite2 = cloud->admin("POST", "/invites", {{"project_id", cloud2}, {"email", "bob@example.com"}});
    handoffPendingInvites(*st);
    handoffPendingInvites(*st);
    auto asked = confirmEvents();
    ASSERT_EQ(asked.size(), 1u); // once per hour
    EXPECT_EQ(asked[0]["fingerprint"], keyFingerprint(changed.publicKey));
    EXPECT_EQ(asked[0]["email"], "bob@example.com");
    EXPECT_EQ(asked[0]["project"], "Beta");
    EXPECT_TRUE(asked[0].contains("pinnedFingerprint"));
    auto ready = [&] {
        auto list = cloud->request("GET", "/v1/projects/" + cloud2 + "/invites", "", ownerToken).json();
        for (const auto& i : list["invites"])
            if (i["id"] == invite2["id"]) return i["ready"].get<bool>();
        return false;
    };
    EXPECT_FALSE(ready());

    // A fingerprint other than the one offered pins nothing; the one the user saw does.
    EXPECT_FALSE(ConfirmPinnedKey(*st, "bob@example.com", "0000 0000"));
    EXPECT_NE(config->pinnedKey(bobID), changed.publicKey);
    ASSERT_TRUE(ConfirmPinnedKey(*st, " bob@example.com ", keyFingerprint(changed.publicKey)));
    EXPECT_EQ(config->pinnedKey(bobID), changed.publicKey);
    handoffPendingInvites(*st);
    EXPECT_TRUE(ready());
    (void)memberToken;
}

// A member's computer pins the inviter's key with the first project key it opens. From then on a
// box is taken only from that key: a server that lists the inviter with another key, or leaves
// the inviter out, cannot make the member take a project key of its choosing.
TEST_F(HandoffTest, PinnedInviterKeyOutranksTheServersList) {
    std::string ownerDir = getenv("XDG_DATA_HOME");
    std::string memberDir = home() + "/member-data";
    std::string ownerToken = signInAs("ann@example.com");
    std::string master = setUpKeys();
    std::string annPublic = *x25519Public(*privateKey());
    std::string pk = std::string(32, 'k');
    std::string cloudID;
    ASSERT_NO_FATAL_FAILURE(syncedProject(ownerToken, master, pk, cloudID));

    use(memberDir);
    std::string memberToken = signInAs("bob@example.com");
    setUpKeys();
    std::string memberPriv = *privateKey();
    std::string memberPublic = *x25519Public(memberPriv);
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "bob@example.com"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");
    use(ownerDir);
    handoffPendingInvites(*st);

    // The member's computer confirms the inviter's key and opens the project key.
    use(memberDir);
    auto memberConfig = newConfigStore();
    ASSERT_TRUE(memberConfig) << memberConfig.error().message();
    auto member = makeState(memberConfig->get());
    cloudClient c;
    ASSERT_TRUE(ConfirmPinnedKey(*member, "ann@example.com", keyFingerprint(annPublic)));
    auto first = projectKeyFor(c, "", memberPriv, cloudID, member.get());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, pk);
    std::string annID;
    auto members = cloud->request("GET", "/v1/projects/" + cloudID + "/members", "", ownerToken).json();
    for (const auto& m : members["members"])
        if (m["email"] == "ann@example.com") annID = m["user_id"];
    ASSERT_FALSE(annID.empty());
    ASSERT_EQ((*memberConfig)->pinnedKey(annID), annPublic);

    // The server lists ann with a key of its own and hands bob a project key sealed by it.
    auto server = *x25519Keypair();
    cloud->admin("POST", "/users/keypair", {{"email", "ann@example.com"}, {"public_key", base64Encode(server.publicKey)}});
    std::string box = *boxSeal(server.privateKey, server.publicKey, memberPublic, std::string(32, 's'), "project-key");
    auto swapped = cloud->request("POST", "/v1/invites/" + invite["id"].get<std::string>() + "/key",
                                  json{{"wrapped_pk", base64Encode(box)}, {"key_epoch", 1},
                                       {"invitee_public_key", base64Encode(memberPublic)}}.dump(),
                                  ownerToken);
    ASSERT_EQ(swapped.status, 200) << swapped.body;
    auto detail = cloud->request("GET", "/v1/projects/" + cloudID, "", memberToken);
    ASSERT_EQ(detail.status, 200) << detail.body;
    Json record = Json::parse(detail.body);
    ASSERT_EQ(record["invited_by"], annID);

    struct Case {
        const char* name;
        std::string invitedBy; // whom the record names as the inviter
        bool asked;            // the user is asked to confirm the listed key
    };
    const Case cases[] = {
        {"inviter listed with another key", annID, true},
        {"inviter not listed", "u-no-longer-listed", false},
    };
    ASSERT_TRUE((*memberConfig)->setPinnedKey("u-no-longer-listed", annPublic));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard lock(eventsMu);
            events.clear();
        }
        Json rec = record;
        rec["invited_by"] = k.invitedBy;
        auto key = projectKey(c, "", memberPriv, rec, member.get());
        ASSERT_FALSE(key) << "took a project key sealed by the server's key";
        EXPECT_NE(key.error().message().find(keyFingerprint(server.publicKey)), std::string::npos) << key.error().message();
        EXPECT_NE(key.error().message().find(keyFingerprint(annPublic)), std::string::npos) << key.error().message();
        EXPECT_EQ((*memberConfig)->pinnedKey(k.invitedBy), annPublic) << "the pin is kept";
        auto asked = confirmEvents();
        if (k.asked) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0]["userId"], annID);
            EXPECT_EQ(asked[0]["email"], "ann@example.com");
            EXPECT_EQ(asked[0]["fingerprint"], keyFingerprint(server.publicKey));
            EXPECT_EQ(asked[0]["pinnedFingerprint"], keyFingerprint(annPublic));
        } else {
            EXPECT_TRUE(asked.empty());
        }
    }
}

// A dishonest server on the owner's side: the public-key lookup of a pinned address answers with
// another account or key. The pin follows the address: no box is sealed, the user is asked.
TEST_F(HandoffTest, PinnedAddressAnsweredWithAnotherAccountIsAChangedKey) {
    std::string ownerDir = getenv("XDG_DATA_HOME");
    std::string memberDir = home() + "/member-data";
    std::string ownerToken = signInAs("ann@example.com");
    std::string master = setUpKeys();
    std::string pk = std::string(32, 'k');
    std::string cloudID;
    ASSERT_NO_FATAL_FAILURE(syncedProject(ownerToken, master, pk, cloudID));
    use(memberDir);
    signInAs("carol@example.com");
    setUpKeys();
    std::string carolPublic = *x25519Public(*privateKey());
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "carol@example.com"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");
    use(ownerDir);
    handoffPendingInvites(*st);
    std::string carolID = cloud->admin("GET", "/users")["users"][1]["id"];
    ASSERT_EQ(config->pinnedKey(carolID), carolPublic);

    // A second project for carol.
    auto made = cloud->request("POST", "/v1/projects",
                               json{{"name", "Beta"}, {"description", ""}, {"name_ct", ""},
                                    {"wrapped_pk", base64Encode(*gcmSeal(master, pk))}, {"shareable", true}}.dump(),
                               ownerToken);
    std::string cloud2 = made.json()["id"];
    auto p2 = config->createProject("Beta", "");
    ASSERT_TRUE(config->updateProject(p2->id, [&](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = cloud2;
        return {};
    }));
    cloud->admin("POST", "/invites", {{"project_id", cloud2}, {"email", "carol@example.com"}});

    std::string server = x25519Keypair()->publicKey;
    struct Case {
        const char* name;
        std::string userID, key; // what the lookup of carol's address answers
        bool pinnedShown;        // the question shows the key pinned for carol
    };
    const Case cases[] = {
        {"another account with the server's key", "u-server", server, true},
        {"another account with carol's own key", "u-other", carolPublic, true},
        {"carol's account with the server's key", carolID, server, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard lock(eventsMu);
            events.clear();
        }
        cloud->admin("POST", "/lies/public-key",
                     {{"email", "Carol@Example.com"}, {"user_id", k.userID}, {"public_key", base64Encode(k.key)}});
        size_t sealedBefore = countRequests("POST /v1/invites/:id/key");
        handoffPendingInvites(*st);
        EXPECT_EQ(countRequests("POST /v1/invites/:id/key"), sealedBefore) << "a box was sealed to the answered key";
        auto asked = confirmEvents();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["userId"], k.userID);
        EXPECT_EQ(asked[0]["email"], "carol@example.com");
        EXPECT_EQ(asked[0]["fingerprint"], keyFingerprint(k.key));
        EXPECT_EQ(asked[0].value("pinnedFingerprint", ""), keyFingerprint(carolPublic));
        EXPECT_EQ(config->pinnedKey(carolID), carolPublic) << "the pin is kept";
        EXPECT_FALSE(config->pinnedKey("u-server"));
    }
    // The user compares fingerprints and confirms what the server now answers: that is trusted.
    cloud->admin("POST", "/lies/public-key", {{"email", "carol@example.com"}, {"user_id", nullptr}});
    size_t sealedBefore = countRequests("POST /v1/invites/:id/key");
    ASSERT_TRUE(ConfirmPinnedKey(*st, "carol@example.com", keyFingerprint(carolPublic)));
    handoffPendingInvites(*st);
    EXPECT_EQ(countRequests("POST /v1/invites/:id/key"), sealedBefore + 1);
}

// A dishonest server on the member's side: it names another inviter for the member (a fresh
// member listed with the server's key, or nobody) and hands over a box the server sealed. The
// member takes a project key only from a key it pinned or confirmed.
TEST_F(HandoffTest, MemberTakesNoKeyFromAnInviterItDoesNotTrust) {
    std::string ownerDir = getenv("XDG_DATA_HOME");
    std::string memberDir = home() + "/member-data";
    std::string ownerToken = signInAs("ann@example.com");
    std::string master = setUpKeys();
    std::string annPublic = *x25519Public(*privateKey());
    std::string pk = std::string(32, 'k');
    std::string cloudID;
    ASSERT_NO_FATAL_FAILURE(syncedProject(ownerToken, master, pk, cloudID));
    use(memberDir);
    signInAs("bob@example.com");
    setUpKeys();
    std::string memberPriv = *privateKey();
    std::string memberPublic = *x25519Public(memberPriv);
    auto invite = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "bob@example.com"}});
    cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");
    use(ownerDir);
    handoffPendingInvites(*st);

    use(memberDir);
    auto memberConfig = newConfigStore();
    ASSERT_TRUE(memberConfig) << memberConfig.error().message();
    auto member = makeState(memberConfig->get());
    ASSERT_TRUE(ConfirmPinnedKey(*member, "ann@example.com", keyFingerprint(annPublic)));
    cloudClient c;
    ASSERT_EQ(*projectKeyFor(c, "", memberPriv, cloudID, member.get()), pk);

    // Mallory: an account the server made, listed as a member with the server's key.
    auto server = *x25519Keypair();
    auto mallory = cloud->admin("POST", "/users", {{"email", "mallory@example.com"}, {"session", false}});
    std::string malloryID = mallory["user_id"];
    cloud->admin("POST", "/users/keypair", {{"email", "mallory@example.com"}, {"public_key", base64Encode(server.publicKey)}});
    auto joined = cloud->admin("POST", "/invites", {{"project_id", cloudID}, {"email", "mallory@example.com"}});
    cloud->admin("POST", "/invites/" + joined["id"].get<std::string>() + "/accept");
    std::string box = base64Encode(*boxSeal(server.privateKey, server.publicKey, memberPublic, std::string(32, 's'), "project-key"));

    struct Case {
        const char* name;
        Json invitedBy;
        bool asked; // the user is asked to confirm the key that sealed the box
    };
    const Case cases[] = {
        {"a fresh listed inviter", malloryID, true},
        {"no inviter", nullptr, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard lock(eventsMu);
            events.clear();
        }
        cloud->admin("POST", "/lies/membership",
                     {{"project_id", cloudID}, {"email", "bob@example.com"}, {"invited_by", k.invitedBy},
                      {"member_wrapped_pk", box}});
        auto key = projectKeyFor(c, "", memberPriv, cloudID, member.get());
        ASSERT_FALSE(key) << "took a project key sealed by the server";
        EXPECT_FALSE((*memberConfig)->pinnedKey(malloryID)) << "nothing pinned without the user";
        EXPECT_EQ((*memberConfig)->pinnedAddress("ann@example.com"), (*memberConfig)->pinnedAddress("ANN@example.com"));
        auto asked = confirmEvents();
        if (k.asked) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0]["userId"], malloryID);
            EXPECT_EQ(asked[0]["email"], "mallory@example.com");
            EXPECT_EQ(asked[0]["fingerprint"], keyFingerprint(server.publicKey));
            EXPECT_FALSE(asked[0].contains("pinnedFingerprint"));
        } else {
            EXPECT_TRUE(asked.empty());
        }
        // The member's other paths to the key go through the same pins.
        keyPins storeOnly(memberConfig->get());
        EXPECT_FALSE(projectKeyFor(c, "", memberPriv, cloudID, storeOnly));
    }
}

TEST_F(HandoffTest, PassphraseSetOnOneComputerUnlocksTheOther) {
    std::string first = getenv("XDG_DATA_HOME");
    signInAs("ann@example.com");
    ASSERT_TRUE(CloudSetupEncryption(*st, "tide tables"));
    std::string master = *masterKey();
    std::string priv = *privateKey();
    use(home() + "/second-data");
    signInAs("ann@example.com");
    EXPECT_TRUE(masterKey().error().is(errVaultLocked));
    cloudClient c;
    EXPECT_EQ(unlock(c, "tide table").error().message(), "wrong passphrase");
    EXPECT_FALSE(masterKey());
    ASSERT_TRUE(unlock(c, "tide tables"));
    EXPECT_EQ(*masterKey(), master);
    ASSERT_TRUE(privateKey());
    EXPECT_EQ(*privateKey(), priv);
    use(first);
}

} // namespace
} // namespace vesk::test
