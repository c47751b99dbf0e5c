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
    std::string pk = std::string(32, 'k');
    auto made = cloud->request("POST", "/v1/projects",
                               json{{"name", "Acme"}, {"description", ""}, {"name_ct", ""},
                                    {"wrapped_pk", base64Encode(*gcmSeal(master, pk))}, {"shareable", true}}.dump(),
                               ownerToken);
    ASSERT_EQ(made.status, 201) << made.body;
    std::string cloudID = made.json()["id"];
    auto p = config->createProject("Acme", "");
    ASSERT_TRUE(config->updateProject(p->id, [&](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = cloudID;
        return {};
    }));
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

    // The member opens the project key from the box.
    use(memberDir);
    {
        cloudClient c;
        auto key = projectKeyFor(c, "", memberPriv, cloudID);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(*key, pk);
    }

    // Bob's key changes; a second project's invite waits for the owner to confirm it.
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

TEST_F(HandoffTest, PassphraseSetOnOneComputerUnlocksTheOther) {
    std::string first = getenv("XDG_DATA_HOME");
    signInAs("ann@example.com");
    ASSERT_TRUE(CloudSetupEncryption(*st, "tide tables"));
    std::string master = *masterKey();
    use(home() + "/second-data");
    signInAs("ann@example.com");
    EXPECT_TRUE(masterKey().error().is(errVaultLocked));
    cloudClient c;
    EXPECT_EQ(unlock(c, "tide table").error().message(), "wrong passphrase");
    EXPECT_FALSE(masterKey());
    ASSERT_TRUE(unlock(c, "tide tables"));
    EXPECT_EQ(*masterKey(), master);
    EXPECT_TRUE(privateKey());
    use(first);
}

} // namespace
} // namespace vesk::test
