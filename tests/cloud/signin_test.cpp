// Sign-in by link and code, sign-out, the refused session and the vault key kept meanwhile.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "cloud_fixture.h"
#include "store/boxcrypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;

class SignInTest : public CloudTest {
protected:
    // The token of the newest sign-in mail to the address.
    std::string mailedToken(const std::string& email) {
        // Mail comes back oldest first, so back() is the newest message. An address with no mail
        // gives "".
        auto mail = cloud->admin("GET", "/mail?to=" + email);
        if (mail["mail"].empty()) return "";
        return mail["mail"].back()["token"];
    }
    std::string mailedLink(const std::string& email) {
        auto mail = cloud->admin("GET", "/mail?to=" + email);
        // Converts explicitly so that both branches of the conditional are std::string.
        return mail["mail"].empty() ? "" : std::string(mail["mail"].back()["link"]);
    }
    size_t verifies() { return countRequests("POST /v1/auth/magic-link/verify"); }
    // Walks from the newest event backwards. A string payload is returned as is, any other payload
    // as JSON text, and "" means no such event.
    std::string lastEvent(const std::string& name) {
        std::lock_guard lock(eventsMu);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name) return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
        return "";
    }
};

TEST_F(SignInTest, PastedLinkAndBareTokenBehaveAlike) {
    // Each round signs out first, so neither form can ride on the session from the round before.
    for (bool asLink : {true, false}) {
        SCOPED_TRACE(asLink ? "link" : "token");
        CloudSignOut(*st);
        ASSERT_TRUE(CloudRequestLink(*st, "ann@example.com"));
        // The link is padded with leading spaces and a trailing newline, while the token is passed
        // bare; both must sign in and settle the pending record.
        std::string pasted = asLink ? "  " + mailedLink("ann@example.com") + "\n" : mailedToken("ann@example.com");
        auto r = CloudVerify(*st, pasted);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->email, "ann@example.com");
        EXPECT_FALSE(item(kCloudSessionItem).empty());
        EXPECT_EQ(config->cloudEmail(), "ann@example.com");
        EXPECT_FALSE(config->cloudSignInPending()); // settled
    }
}

// Enrols bob in TOTP and signs out. A later link then needs the code before any session is stored.
TEST_F(SignInTest, SecondStepStoresNothingUntilTheCode) {
    std::string token = signInAs("bob@example.com");
    ASSERT_TRUE(CloudTOTPEnrol(*st));
    auto code = cloud->admin("GET", "/totp?email=bob@example.com")["code"].get<std::string>();
    auto codes = CloudTOTPConfirm(*st, code);
    ASSERT_TRUE(codes) << codes.error().message();
    // Confirming the enrolment must return a list of exactly ten codes.
    EXPECT_EQ(codes->size(), 10u);
    CloudSignOut(*st);
    EXPECT_EQ(item(kCloudSessionItem), "");

    ASSERT_TRUE(CloudRequestLink(*st, "bob@example.com"));
    auto first = CloudVerify(*st, mailedToken("bob@example.com"));
    ASSERT_TRUE(first) << first.error().message();
    // After the first step the result has no address and carries a ticket, and nothing is stored
    // yet.
    EXPECT_TRUE(first->totpRequired);
    EXPECT_EQ(first->email, "");
    EXPECT_FALSE(first->totpToken.empty());
    EXPECT_EQ(item(kCloudSessionItem), "");

    // A blank code is refused locally, which the unchanged count of TOTP requests shows.
    size_t before = countRequests("POST /v1/auth/totp");
    auto blank = CloudVerifyTOTP(*st, first->totpToken, "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "enter the code from your authenticator app");
    EXPECT_EQ(countRequests("POST /v1/auth/totp"), before);

    // A wrong code does reach the cloud and comes back as a cloud API error, and still nothing is
    // stored.
    auto wrong = CloudVerifyTOTP(*st, first->totpToken, "000000x");
    ASSERT_FALSE(wrong);
    EXPECT_NE(cloudAPIErrorOf(wrong.error()), nullptr);
    EXPECT_EQ(item(kCloudSessionItem), "");

    code = cloud->admin("GET", "/totp?email=bob@example.com")["code"].get<std::string>();
    auto done = CloudVerifyTOTP(*st, first->totpToken, code);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->email, "bob@example.com");
    EXPECT_FALSE(item(kCloudSessionItem).empty());
}

TEST_F(SignInTest, LinkCountsOnlyWhileASignInStartedHereIsPending) {
    // Someone else's link: nothing pending, so nothing is sent.
    cloud->request("POST", "/v1/auth/magic-link/request", R"({"email":"eve@example.com"})");
    verifySignInLink(*st, mailedToken("eve@example.com"));
    EXPECT_EQ(verifies(), 0u);
    // rfind with position 0 is a starts-with test on the newest error message.
    EXPECT_EQ(lastEvent("vesk:cloud-signin-error").rfind("No sign-in is waiting", 0), 0u);
    EXPECT_EQ(item(kCloudSessionItem), "");

    // A pending sign-in of another address: the link verifies as eve, nothing is stored.
    ASSERT_TRUE(CloudRequestLink(*st, "ann@example.com"));
    // While ann's sign-in is pending, eve's link verifies as eve. The address check then rejects
    // it, names eve in the error and stores nothing.
    cloud->request("POST", "/v1/auth/magic-link/request", R"({"email":"eve@example.com"})");
    verifySignInLink(*st, mailedToken("eve@example.com"));
    EXPECT_NE(lastEvent("vesk:cloud-signin-error").find("eve@example.com"), std::string::npos);
    EXPECT_EQ(item(kCloudSessionItem), "");
    EXPECT_EQ(config->cloudEmail(), "");

    // The right link, in another letter case of the address.
    ASSERT_TRUE(CloudRequestLink(*st, "Ann@Example.com"));
    verifySignInLink(*st, mailedToken("ann@example.com"));
    EXPECT_TRUE(equalFoldAscii(lastEvent("vesk:cloud-signed-in"), "ann@example.com"));
    EXPECT_FALSE(item(kCloudSessionItem).empty());

    // The record lasts 30 minutes (across a restart: it is in config.json).
    CloudSignOut(*st);
    // The fake clock is installed before the request, so the pending record is stamped with its
    // time.
    FakeClock clock(std::chrono::system_clock::now());
    st->host.clock = &clock;
    ASSERT_TRUE(CloudRequestLink(*st, "ann@example.com"));
    // A second config store reading the same file still sees the pending record.
    auto reopened = newConfigStore();
    ASSERT_TRUE(reopened);
    EXPECT_TRUE((*reopened)->cloudSignInPending());
    // 31 minutes is past the record's 30 minutes, so the link is dropped without a verify call.
    clock.advance(std::chrono::minutes(31));
    size_t before = verifies();
    verifySignInLink(*st, mailedToken("ann@example.com"));
    EXPECT_EQ(verifies(), before);
}

// bob has TOTP, but the pending sign-in is ann's. bob's link yields a ticket through the event,
// and after a correct code the address check fails with bob named.
TEST_F(SignInTest, LinkWithSecondStepChecksTheAddressAfterTheCode) {
    signInAs("bob@example.com");
    ASSERT_TRUE(CloudTOTPEnrol(*st));
    ASSERT_TRUE(CloudTOTPConfirm(*st, cloud->admin("GET", "/totp?email=bob@example.com")["code"].get<std::string>()));
    CloudSignOut(*st);
    ASSERT_TRUE(CloudRequestLink(*st, "ann@example.com"));
    cloud->request("POST", "/v1/auth/magic-link/request", R"({"email":"bob@example.com"})");
    verifySignInLink(*st, mailedToken("bob@example.com"));
    std::string ticket = lastEvent("vesk:cloud-totp-required");
    ASSERT_FALSE(ticket.empty());
    auto r = CloudVerifyTOTP(*st, ticket, cloud->admin("GET", "/totp?email=bob@example.com")["code"].get<std::string>());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("bob@example.com"), std::string::npos);
    EXPECT_EQ(item(kCloudSessionItem), "");
}

// Sets up encryption for the signed-in account and returns the master key text.
std::string setUpKeys(cloudState& st) {
    auto m = newEncryptionMaterial("correct horse", 1000);
    EXPECT_TRUE(m);
    cloudClient c;
    EXPECT_TRUE(c.doWith("PUT", "/v1/encryption", &m->body, nullptr));
    EXPECT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey)));
    EXPECT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey)));
    (void)st;
    // Returns the key as base64, the same form as the keychain item, so it can be compared with
    // item() directly.
    return base64Encode(m->masterKey);
}

// A refused session moves the master key to the kept item. Signing in again restores it, after
// asking the cloud, for the same address in any letter case or when no address was recorded, and
// discards it for another address.
TEST_F(SignInTest, RefusedSessionKeepsTheKeyForTheSameAccount) {
    // Routes each session refusal seen by the client to onCloudSessionRejected.
    setSessionRejectedHook([this](const std::string& t) { onCloudSessionRejected(*st, t); });
    struct Case {
        const char* name;
        std::string lostEmail;   // cloudEmail when refused
        std::string againAs;     // who signs in again
        bool keysExpected;       // the master key is back
        bool serverAsked;
    };
    const std::vector<Case> cases = {
        {"same address, other case", "ann@example.com", "ANN@example.com", true, true},
        {"another address", "ann@example.com", "bob@example.com", false, false},
        {"no address recorded", "", "ann@example.com", true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CloudSignOut(*st);
        (void)config->setCloudEmail(k.lostEmail);
        std::string token = signInAs("ann@example.com");
        std::string master = setUpKeys(*st);
        (void)config->setCloudEmail(k.lostEmail);
        uint64_t gen = st->sessionGen;
        cloud->admin("DELETE", "/sessions/" + token);
        Json out;
        EXPECT_FALSE(cloudClient{}.doWith("GET", "/v1/me", nullptr, &out));
        EXPECT_GT(st->sessionGen, gen);
        EXPECT_EQ(item(kCloudSessionItem), "");
        EXPECT_EQ(item(kCloudMasterKeyItem), "");
        EXPECT_EQ(item(kCloudMasterKeyKeptItem), master);
        auto status = GetCloudStatus(*st);
        EXPECT_FALSE(status.signedIn);
        EXPECT_FALSE(status.unlocked);
        EXPECT_GT(status.signInLost, 0);
        EXPECT_EQ(status.lostEmail, k.lostEmail);
        EXPECT_TRUE(status.keyKept);

        size_t asked = countRequests("GET /v1/encryption");
        std::string who = toLowerAscii(k.againAs);
        std::string t2 = who == "ann@example.com" ? cloud->admin("POST", "/sessions", {{"email", who}})["token"].get<std::string>()
                                                  : cloud->user(who)["token"].get<std::string>();
        // Runs the two completion steps separately: storing the session, then the follow-up that
        // decides the kept key's fate.
        ASSERT_TRUE(keepSession(*st, t2, k.againAs));
        afterCloudSignIn(*st, k.againAs);
        EXPECT_EQ(item(kCloudMasterKeyItem) == master, k.keysExpected);
        EXPECT_EQ(item(kCloudMasterKeyKeptItem), "");
        EXPECT_FALSE(config->cloudSignInLost());
        EXPECT_EQ(countRequests("GET /v1/encryption") > asked, k.serverAsked);
    }
}

// A refusal for a token other than the stored one must leave the session, the key and the config
// file byte-identical.
TEST_F(SignInTest, RefusalOfAnOlderTokenChangesNothing) {
    setSessionRejectedHook([this](const std::string& t) { onCloudSessionRejected(*st, t); });
    std::string old = signInAs("ann@example.com");
    std::string current = cloud->admin("POST", "/sessions", {{"email", "ann@example.com"}})["token"];
    ASSERT_TRUE(keychainWrite(kCloudSessionItem, current));
    ASSERT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(std::string(32, 'k'))));
    std::string before = readFile(config->path());
    onCloudSessionRejected(*st, old);
    EXPECT_EQ(item(kCloudSessionItem), current);
    EXPECT_FALSE(item(kCloudMasterKeyItem).empty());
    EXPECT_EQ(readFile(config->path()), before);

    // A refusal while locked records the lost sign-in but sets nothing aside.
    keychainDelete(kCloudMasterKeyItem);
    onCloudSessionRejected(*st, current);
    EXPECT_TRUE(config->cloudSignInLost());
    EXPECT_EQ(item(kCloudMasterKeyKeptItem), "");

    // Sign-out clears the kept keys and the record, without an event.
    ASSERT_TRUE(keychainWrite(kCloudMasterKeyKeptItem, base64Encode(std::string(32, 'k'))));
    // Clears the recorded events so eventNames reflects only what sign-out emits.
    events.clear();
    CloudSignOut(*st);
    EXPECT_EQ(item(kCloudMasterKeyKeptItem), "");
    EXPECT_FALSE(config->cloudSignInLost());
    EXPECT_TRUE(eventNames().empty());
}

// Completing a sign-in as bob while ann's keys are stored must remove both keys and record bob's
// address.
TEST_F(SignInTest, SigningInAsAnotherAccountDropsTheOldKeys) {
    signInAs("ann@example.com");
    (void)config->setCloudEmail("ann@example.com");
    ASSERT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(std::string(32, 'a'))));
    ASSERT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(std::string(32, 'b'))));
    ASSERT_TRUE(CloudRequestLink(*st, "bob@example.com"));
    ASSERT_TRUE(CloudVerify(*st, mailedToken("bob@example.com")));
    EXPECT_EQ(item(kCloudMasterKeyItem), "");
    EXPECT_EQ(item(kCloudPrivateKeyItem), "");
    EXPECT_EQ(config->cloudEmail(), "bob@example.com");
}

// Simulates a process that stored the new session and then ended. A fresh state on the same config
// must finish the completion at start, clearing the lost record and restoring the kept key.
TEST_F(SignInTest, InterruptedCompletionFinishesAtStart) {
    std::string token = signInAs("ann@example.com");
    (void)config->setCloudEmail("ann@example.com");
    std::string master = setUpKeys(*st);
    setSessionRejectedHook([this](const std::string& t) { onCloudSessionRejected(*st, t); });
    cloud->admin("DELETE", "/sessions/" + token);
    Json out;
    (void)cloudClient{}.doWith("GET", "/v1/me", nullptr, &out);
    ASSERT_TRUE(config->cloudSignInLost());
    // The session was stored, then the process ended before the completion step.
    std::string t2 = cloud->admin("POST", "/sessions", {{"email", "ann@example.com"}})["token"];
    ASSERT_TRUE(keychainWrite(kCloudSessionItem, t2));
    // The new state is built on the same config, so it sees the lost-sign-in record left by the
    // refusal above.
    auto next = makeState(config.get());
    finishInterruptedSignIn(*next);
    EXPECT_FALSE(config->cloudSignInLost());
    EXPECT_EQ(item(kCloudMasterKeyItem), master);
}

// Runs a whole flow with a log sink attached. The link token, the session, the master key and the
// passphrase must appear neither in the log nor in any event payload.
TEST_F(SignInTest, SecretsNeverReachTheLog) {
    std::string logged;
    // Guards logged against concurrent calls into the sink.
    std::mutex mu;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(mu);
        logged += line;
    });
    setSessionRejectedHook([this](const std::string& t) { onCloudSessionRejected(*st, t); });
    ASSERT_TRUE(CloudRequestLink(*st, "ann@example.com"));
    std::string linkToken = mailedToken("ann@example.com");
    ASSERT_TRUE(CloudVerify(*st, linkToken));
    std::string session = item(kCloudSessionItem);
    ASSERT_TRUE(CloudSetupEncryption(*st, "a passphrase"));
    std::string master = item(kCloudMasterKeyItem);
    cloud->admin("DELETE", "/sessions/" + session);
    (void)GetCloudStatus(*st);
    Json out;
    (void)cloudClient{}.doWith("GET", "/v1/me", nullptr, &out);
    // Detaches the sink before logged is read, so nothing is appended during the checks.
    setLogSink(nullptr);
    // Shows the sink captured the sign-out line, so the absence checks below are not empty passes.
    EXPECT_NE(logged.find("signed out"), std::string::npos);
    for (const std::string& secret : {linkToken, session, master, std::string("a passphrase")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos);
        std::lock_guard lock(eventsMu);
        for (const auto& e : events) EXPECT_EQ(e.second.dump().find(secret), std::string::npos) << e.first;
    }
}

} // namespace
} // namespace vesk::test
