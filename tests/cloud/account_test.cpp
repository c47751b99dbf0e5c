// The account summary and its cache, two-factor availability, agent tokens, this machine as a
// device, the key hierarchy and the sync health.
#include <gtest/gtest.h>

#include <thread>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud_fixture.h"
#include "store/boxcrypto.h"
#include "store/crypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AccountTest : public CloudTest {
protected:
    // A local project synced to a new cloud project of the signed-in user.
    Project syncedProject(const std::string& name, bool withRepo = true) {
        // Seals a fixed 32-byte project key under a fixed 32-byte master key and base64-encodes
        // it, so the create request carries a well-formed wrapped_pk without running the
        // encryption set-up.
        std::string wrapped = base64Encode(*gcmSeal(std::string(32, 'm'), std::string(32, 'p')));
        // Creates the cloud project with a raw request under the stored session token; empty
        // description and name_ct are enough for the server to accept it.
        auto made = cloud->request("POST", "/v1/projects",
                                   json{{"name", name}, {"description", ""}, {"name_ct", ""}, {"wrapped_pk", wrapped},
                                        {"shareable", true}}.dump(),
                                   item(kCloudSessionItem));
        // EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a function that
        // returns a value; a failed create is reported and the checks that follow fail too.
        EXPECT_EQ(made.status, 201) << made.body;
        auto p = config->createProject(name, "");
        EXPECT_TRUE(p);
        // Binding turns cloud sync on and records the server's id. With withRepo false the project
        // has no repos, which the device test relies on when only two of three synced projects
        // appear in the caps.
        EXPECT_TRUE(config->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = made.json()["id"];
            if (withRepo) q.repos = {home() + "/repo-" + name};
            return {};
        }));
        // Reads the project back from config so the returned copy carries the update, not the
        // value createProject gave.
        return *config->findProject(p->id);
    }
};

// Status reads share a cached account summary: two reads in the same minute cost one GET /v1/me.
// accountInfo with true skips the cache, so the count then rises to 2.
TEST_F(AccountTest, StatusReadsTheAccountOncePerMinute) {
    // The fake clock lets the test step past the one-minute window without sleeping.
    FakeClock clock(std::chrono::system_clock::now());
    st->host.clock = &clock;
    signInAs("ann@example.com");
    auto s1 = GetCloudStatus(*st);
    auto s2 = GetCloudStatus(*st);
    EXPECT_TRUE(s1.signedIn);
    EXPECT_EQ(s2.email, "ann@example.com");
    EXPECT_EQ(countRequests("GET /v1/me"), 1u);
    EXPECT_TRUE(accountInfo(*st, true));
    EXPECT_EQ(countRequests("GET /v1/me"), 2u);

    // A failed read is remembered for a minute.
    cloud->admin("POST", "/faults", {{"path", "/v1/me"}, {"status", 500}, {"body", "html"}, {"times", 1}});
    // Clearing the cache sends the next read to the server, where it meets the one-time 500 with a
    // non-JSON body.
    forgetAccount(*st);
    EXPECT_FALSE(accountInfo(*st, false));
    // This second read is answered from the remembered failure: it carries the same message and
    // sends nothing, so the count is 3 and not 4.
    auto again = accountInfo(*st, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the account could not be read");
    EXPECT_EQ(countRequests("GET /v1/me"), 3u);
    // 61 seconds is past the minute, so the read goes out again and succeeds, because the fault
    // was limited to one hit.
    clock.advance(61s);
    EXPECT_TRUE(accountInfo(*st, false));
    EXPECT_EQ(countRequests("GET /v1/me"), 4u);

    // Signing out during a read drops its result: the read hangs at the stand-in until the
    // sign-out is done, then its connection is cut.
    cloud->admin("POST", "/faults", {{"path", "/v1/me"}, {"hang", true}, {"times", 1}});
    // Starts as an unrelated error, so only a read that really ended with errSignInChanged passes
    // the check below, not one that never assigned.
    Result<CloudAccount> during = fail("unset");
    // The forced read runs on its own thread because the hang fault holds the request at the
    // server.
    std::thread reader([&] { during = accountInfo(*st, true); });
    // Waits until the fifth request is at the server, so the sign-out happens during the read and
    // not before it.
    EXPECT_TRUE(eventually([&] { return countRequests("GET /v1/me") == 5; })) << "the read never reached the cloud";
    CloudSignOut(*st);
    // The reset is what releases the held request. It must come after the sign-out, or the read
    // could finish under the old sign-in.
    cloud->admin("POST", "/reset", Json::object());
    reader.join();
    ASSERT_FALSE(during);
    EXPECT_TRUE(during.error().is(errSignInChanged));
    // acctAt is read under acctMu; an unset value shows the dropped read left nothing in the
    // cache.
    std::lock_guard lock(st->acctMu);
    EXPECT_FALSE(st->acctAt);
}

TEST_F(AccountTest, TwoFactorSwitchedOffIsNotAnError) {
    signInAs("ann@example.com");
    cloud->admin("POST", "/config", {{"totpAvailable", false}});
    // With TOTP switched off on the server, the status call still succeeds and only reports
    // available as false.
    auto s = CloudTOTPStatus(*st);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->available);
}

TEST_F(AccountTest, AgentTokenBundleWorksWithCurlUntilRevoked) {
    signInAs("ann@example.com");
    // The project id "x" does not exist, yet the error is about the blank name, so the name is
    // checked before the project.
    auto blank = CreateAgentToken(*st, "x", "   ", 30);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "name the agent first");
    auto local = config->createProject("Local only", "");
    // A local project without cloud sync is refused by name. The count check below shows neither
    // refusal sent a request.
    auto notSynced = CreateAgentToken(*st, local->id, "bot", 30);
    ASSERT_FALSE(notSynced);
    EXPECT_EQ(notSynced.error().message(), "Local only is not synced to Vesk Cloud yet");
    EXPECT_EQ(countRequests("POST /v1/projects/:p/agent-tokens"), 0u);

    Project p = syncedProject("Acme");
    // The name is trimmed. The bundle is three KEY=value lines: the API base, the token, then the
    // cloud project id.
    auto b = CreateAgentToken(*st, p.id, "  ci bot ", 30);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->name, "ci bot");
    auto lines = splitString(b->bundle, '\n');
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "VESK_BOARDS_API=" + cloud->base());
    // rfind from position 0 tests that the line starts with the prefix.
    EXPECT_EQ(lines[1].rfind("VESK_BOARDS_TOKEN=", 0), 0u);
    EXPECT_EQ(lines[2], "VESK_BOARDS_PROJECT=" + p.cloudProjectId);
    std::string token = lines[1].substr(strlen("VESK_BOARDS_TOKEN="));

    // curl runs as a separate process, so the token is tested as an outside client sends it. -w
    // prints only the HTTP status code and the response body goes to /dev/null.
    auto curl = [&] {
        ProcessSpec spec;
        spec.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + token,
                     cloud->base() + "/v1/projects/" + p.cloudProjectId + "/boards"};
        auto r = runProcess(spec);
        return r ? r->out : std::string("curl failed");
    };
    EXPECT_EQ(curl(), "200");
    auto list = ListAgentTokens(*st, p.id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // An empty revokedAt marks a live token.
    EXPECT_EQ((*list)[0].revokedAt, "");
    ASSERT_TRUE(RevokeAgentToken(*st, b->id));
    // The same token that read the boards is refused with 401 once revoked.
    EXPECT_EQ(curl(), "401");
}

TEST_F(AccountTest, ACloudProjectIdStaysOneSegmentOfThePath) {
    signInAs("ann@example.com");
    auto local = config->createProject("Odd", "");
    ASSERT_TRUE(local);
    size_t asked = 0;
    // Each id would change the URL if sent raw: ? starts a query, / and ../ add or climb segments,
    // # starts a fragment, and a space is not allowed in a path.
    for (const char* id : {"x?y=1", "x/y", "x#y", "x y", "../../me"}) {
        ASSERT_TRUE(config->updateProject(local->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = id;
            return {};
        }));
        auto list = ListAgentTokens(*st, local->id);
        // The escaped id names no project, so the list fails. The count shows each request still
        // reached the agent-tokens route, and the final check shows none was cut short to
        // /v1/projects/:p.
        EXPECT_FALSE(list) << id; // no such project on the server
        EXPECT_EQ(countRequests("GET /v1/projects/:p/agent-tokens"), ++asked) << id;
    }
    EXPECT_EQ(countRequests("GET /v1/projects/:p"), 0u);
}

TEST_F(AccountTest, DeviceRegistersOnceAndAgainWhenForgotten) {
    signInAs("ann@example.com");
    syncedProject("Zeta");
    syncedProject("Alpha");
    syncedProject("NoRepo", false);
    // The tabs come unsorted and with a duplicate; the caps below hold them sorted and
    // deduplicated.
    st->host.cardTabs = [] { return std::vector<std::string>{"card-b", "card-a", "card-b"}; };
    // Nothing is sent before this sign-in's device is known.
    ASSERT_TRUE(publishDeviceCaps(*st));
    EXPECT_EQ(countRequests("PATCH /v1/devices/:id"), 0u);

    // ensureDevice registers this machine and saves the id in config. The second call returns the
    // same id without another POST.
    auto d = ensureDevice(*st);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(config->cloudDeviceID(), d->id);
    EXPECT_EQ(d->platform, "linux");
    EXPECT_EQ(d->caps["card_tabs"], json({"card-a", "card-b"}));
    // Three projects are synced, but NoRepo has no repo, so two appear.
    EXPECT_EQ(d->caps["projects"].size(), 2u);
    EXPECT_TRUE(d->caps["start_card"].get<bool>());
    EXPECT_EQ(ensureDevice(*st)->id, d->id);
    EXPECT_EQ(countRequests("POST /v1/devices"), 1u);

    // Published when changed, and only then.
    ASSERT_TRUE(publishDeviceCaps(*st));
    // The second publish finds nothing new, so the two calls make one PATCH between them.
    ASSERT_TRUE(publishDeviceCaps(*st));
    EXPECT_EQ(countRequests("PATCH /v1/devices/:id"), 1u);

    // A blank name is refused. A padded name is stored trimmed, as a forced account read shows.
    auto blank = SetDeviceName(*st, "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "the device needs a name");
    ASSERT_TRUE(SetDeviceName(*st, " Work laptop "));
    EXPECT_EQ(accountInfo(*st, true)->deviceName, "Work laptop");

    // The stand-in forgets the device: the next sign-in registers anew.
    cloud->request("DELETE", "/v1/devices/" + d->id, "", item(kCloudSessionItem));
    afterCloudSignIn(*st, "ann@example.com");
    auto again = ensureDevice(*st);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(again->id, d->id);
    EXPECT_EQ(config->cloudDeviceID(), again->id);
}

TEST_F(AccountTest, EmptyCapsAreArrays) {
    // Default caps serialise empty lists as [] and not null, and start_card as false.
    EXPECT_EQ(dumpJson(Json(DeviceCaps{})), R"({"start_card":false,"projects":[],"card_tabs":[]})");
}

TEST_F(AccountTest, UnlockReadsTheRecordAsWritten) {
    signInAs("ann@example.com");
    cloudClient c;
    // Each PUT replaces the encryption record that unlock reads, so every case starts from the
    // same material with one edit.
    auto put = [&](Json body) { ASSERT_TRUE(c.doWith("PUT", "/v1/encryption", &body, nullptr)); };
    // A low iteration count keeps each derivation quick. The passphrase keeps its outer spaces on
    // purpose.
    auto material = newEncryptionMaterial(" two words ", 1000);
    ASSERT_TRUE(material);
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string passphrase;
        std::string error; // empty: unlocks
    };
    // The passphrase opens the record only exactly as written, so unlock does not trim it.
    // Iterations without an algorithm, or an unknown algorithm, are refused and the message names
    // the algorithm, empty or not.
    const std::vector<Case> cases = {
        {"as written", [](Json&) {}, " two words ", ""},
        {"trimmed passphrase", [](Json&) {}, "two words", "wrong passphrase"},
        {"iterations without an algorithm", [](Json& b) { b["kdf_params"] = {{"iterations", 1000}}; }, " two words ",
         "unsupported KDF \"\""},
        {"another algorithm", [](Json& b) { b["kdf_params"] = {{"algorithm", "scrypt"}, {"iterations", 5}}; }, " two words ",
         "unsupported KDF \"scrypt\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Clearing the stored master key first means masterKey() afterwards reflects this case's
        // unlock alone.
        keychainDelete(kCloudMasterKeyItem);
        Json body = material->body;
        k.edit(body);
        put(body);
        auto r = unlock(c, k.passphrase);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*masterKey(), material->masterKey);
            EXPECT_EQ(*privateKey(), material->privateKey);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.error);
            // A failed unlock leaves no master key behind.
            EXPECT_FALSE(masterKey());
        }
    }
    // Without kdf_params: 600000 rounds of pbkdf2-sha256; the legacy verifier label opens too.
    auto full = newEncryptionMaterial("pw");
    ASSERT_TRUE(full);
    Json body = full->body;
    body.erase("kdf_params");
    put(body);
    ASSERT_TRUE(unlock(c, "pw"));
    EXPECT_EQ(*masterKey(), full->masterKey);

    EXPECT_EQ(newEncryptionMaterial("   ").error().message(), "choose a passphrase first");
    // A second set-up would orphan the project keys: refused.
    auto again = setupEncryption(c, "another");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("unlock"), std::string::npos);
}

// projectKey takes the owner path, unwrapping wrapped_pk with the master key, or the member path,
// opening member_wrapped_pk as a box whose sender key must be pinned for the inviter.
TEST_F(AccountTest, ProjectKeyRules) {
    auto master = std::string(32, 'm');
    auto projectKeyBytes = std::string(32, 'p');
    cloudClient c;
    // An empty role takes the owner path. There member_wrapped_pk is ignored, so an empty
    // wrapped_pk is an error even though a member box is present.
    Json owner = {{"id", "x"}, {"role", ""}, {"wrapped_pk", ""}, {"member_wrapped_pk", "c29tZQ=="}};
    keyPins pins(st.get());
    EXPECT_EQ(projectKey(c, master, "", owner, pins).error().message(), "the project has no wrapped project key");
    owner["wrapped_pk"] = base64Encode(*gcmSeal(master, projectKeyBytes));
    EXPECT_EQ(*projectKey(c, master, "", owner, pins), projectKeyBytes);
    // A wrong master key fails with its own message rather than returning bytes.
    EXPECT_EQ(projectKey(c, std::string(32, 'z'), "", owner, pins).error().message(),
              "the project key did not unwrap with this master key");

    // A member's box is taken only from a key this computer pinned or confirmed for the inviter:
    // the server chooses who is named and listed, so an unknown inviter, or none, vouches for
    // nothing.
    auto me = *x25519Keypair(), inviter = *x25519Keypair(), stranger = *x25519Keypair();
    Json member = {{"id", "x"}, {"role", "editor"}, {"invited_by", "u-gone"}};
    // With a private key but no member box, the error is about the vault key. With no private key
    // at all, the error is errNoKeypair.
    EXPECT_TRUE(projectKey(c, master, me.privateKey, member, pins).error().message().starts_with("this project's vault key"));
    EXPECT_TRUE(projectKey(c, master, "", member, pins).error().is(errNoKeypair));
    signInAs("ann@example.com");
    auto made = cloud->request("POST", "/v1/projects",
                               json{{"name", "P"}, {"description", ""}, {"name_ct", ""}, {"wrapped_pk", owner["wrapped_pk"]},
                                    {"shareable", true}}.dump(),
                               item(kCloudSessionItem));
    // Giving the member the id of a real server project lets the checks below reach the key
    // comparison.
    member["id"] = made.json()["id"];
    // The box is sealed with the inviter's key pair to this user's public key under the label
    // "project-key".
    member["member_wrapped_pk"] =
        base64Encode(*boxSeal(inviter.privateKey, inviter.publicKey, me.publicKey, projectKeyBytes, "project-key"));

    Json nobody = member;
    nobody["invited_by"] = nullptr;
    auto orphan = projectKey(c, master, me.privateKey, nobody, pins);
    ASSERT_FALSE(orphan) << "took a box that nobody vouches for";
    EXPECT_TRUE(orphan.error().message().starts_with("this project's key names nobody")) << orphan.error().message();

    // The refusal names the inviter's fingerprint so the user can compare it. Nothing is pinned,
    // and exactly one vesk:confirm-key event asks about that user, with no pinnedFingerprint
    // because none exists yet.
    auto unknown = projectKey(c, master, me.privateKey, member, pins);
    ASSERT_FALSE(unknown) << "trusted an inviter on first sight";
    EXPECT_NE(unknown.error().message().find(keyFingerprint(inviter.publicKey)), std::string::npos);
    EXPECT_FALSE(config->pinnedKey("u-gone")) << "nothing pinned before the user confirms";
    std::vector<Json> asked;
    for (const auto& e : events)
        if (e.first == "vesk:confirm-key") asked.push_back(e.second);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["userId"], "u-gone");
    EXPECT_EQ(asked[0]["fingerprint"], keyFingerprint(inviter.publicKey));
    EXPECT_FALSE(asked[0].contains("pinnedFingerprint"));
    // An empty keyPins trusts no inviter, even the same one.
    EXPECT_FALSE(projectKey(c, master, me.privateKey, member, keyPins{})) << "no pins, no trust";

    // Confirmed (pinned): the box opens; a box from another key is refused with both fingerprints.
    ASSERT_TRUE(config->setPinnedKey("u-gone", inviter.publicKey));
    EXPECT_EQ(*projectKey(c, master, me.privateKey, member, pins), projectKeyBytes);
    member["member_wrapped_pk"] =
        base64Encode(*boxSeal(stranger.privateKey, stranger.publicKey, me.publicKey, projectKeyBytes, "project-key"));
    auto refused = projectKey(c, master, me.privateKey, member, pins);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(keyFingerprint(stranger.publicKey)), std::string::npos);
    EXPECT_NE(refused.error().message().find(keyFingerprint(inviter.publicKey)), std::string::npos);
}

TEST_F(AccountTest, NoteSyncFoldsEachPass) {
    FakeClock clock(std::chrono::system_clock::now());
    st->host.clock = &clock;
    // now comes from the fake clock, so lastOk and lastTry can be compared exactly.
    int64_t now = st->nowUnix();
    Error unreachable = makeCloudUnreachable(Error::make("x"));
    Error plain = Error::make("disk full");
    SyncSummary clean, oneFailed, bothOffline, problems;
    // oneFailed mixes one unreachable and one other failure, which gives "failing". In bothOffline
    // every failure is unreachable, which gives "offline".
    oneFailed.failed = 2, oneFailed.unreachable = 1, oneFailed.errors = {"a: boom", "b: offline"};
    bothOffline.failed = 2, bothOffline.unreachable = 2, bothOffline.errors = {"a", "b"};
    problems.errors = {"note 1234abcd: bad"};
    SyncSummary repeated;
    // 100000 identical lines with a different one at index 3 fold into two problems, ordered by
    // first appearance, with the repeat count added to the first.
    repeated.errors.assign(100000, "secret item could not be read");
    repeated.errors.insert(repeated.errors.begin() + 3, "note 1234abcd: bad");
    struct Case {
        const char* name;
        std::optional<Error> err;
        SyncSummary sum;
        bool synced;          // a project has cloud sync on
        std::string state;
        int64_t lastOk;       // -1: kept from before (100)
        size_t problemCount;
    };
    const std::vector<Case> cases = {
        {"clean, nothing synced", std::nullopt, clean, false, "idle", -1, 0},
        {"clean, synced", std::nullopt, clean, true, "synced", now, 0},
        {"unreachable", unreachable, clean, true, "offline", -1, 1},
        {"other error with errors", plain, oneFailed, true, "failing", -1, 3},
        {"one of two offline", std::nullopt, oneFailed, true, "failing", -1, 2},
        {"both offline", std::nullopt, bothOffline, true, "offline", -1, 2},
        {"problems only", std::nullopt, problems, true, "issues", now, 1},
        {"repeated lines fold", std::nullopt, repeated, true, "issues", now, 2},
        {"refused session", Error::typed("x", cloudAPIError{"INVALID_SESSION", "x", ""}), clean, true, "", 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto p = config->createProject(k.name, "");
        (void)config->updateProject(p->id, [&](Project& q) -> Result<void> { q.cloudSync = k.synced; return {}; });
        // Each case starts from synced health with lastOk and lastTry at 100, so a kept lastOk
        // reads back as 100.
        setSyncHealth(*st, SyncHealth{"synced", 100, 100, {}});
        noteSync(*st, k.err, k.sum);
        auto h = syncHealth(*st);
        EXPECT_EQ(h.state, k.state);
        EXPECT_EQ(h.lastOk, k.lastOk < 0 ? 100 : k.lastOk);
        EXPECT_EQ(h.problems.size(), k.problemCount);
        // Every case with a state sets lastTry to now. The refused session clears the health, so
        // lastTry is 0 and so is lastOk.
        EXPECT_EQ(h.lastTry, k.state.empty() ? 0 : now);
        if (k.sum.errors.size() == repeated.errors.size()) {
            EXPECT_EQ(h.problems, (std::vector<std::string>{"secret item could not be read (100000 times)",
                                                            "note 1234abcd: bad"}));
        }
        (void)config->deleteProject(p->id);
    }
    // The same failure twice: one event.
    events.clear();
    // The repeated failure changes nothing, so only one vesk:cloud-status event is sent.
    noteSync(*st, plain, clean);
    noteSync(*st, plain, clean);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"vesk:cloud-status"});
    // While the sign-in is lost every result is the empty state.
    (void)config->setCloudSignInLost(CloudSignInLost{1, "a@b"});
    noteSync(*st, std::nullopt, clean);
    EXPECT_EQ(syncHealth(*st).state, "");
}

TEST_F(AccountTest, ParseISO) {
    // Fractional seconds are dropped and offsets applied: 01:00:10+01:00 is 10 seconds after the
    // epoch. Empty or unparseable text gives 0.
    EXPECT_EQ(parseISO("1970-01-01T00:00:10Z"), 10);
    EXPECT_EQ(parseISO("1970-01-01T00:00:10.123456Z"), 10);
    EXPECT_EQ(parseISO("1970-01-01T01:00:10+01:00"), 10);
    EXPECT_EQ(parseISO(""), 0);
    EXPECT_EQ(parseISO("yesterday"), 0);
}

} // namespace
} // namespace vesk::test
