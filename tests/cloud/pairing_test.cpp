// Browser pairing against the stand-in: the prompt, the typed code, the master key sealed to the
// browser's pair key, and the approvals that must seal nothing.
#include <gtest/gtest.h>

#include "base/text.h"
#include "cloud/pairing.h"
#include "cloud_fixture.h"
#include "store/boxcrypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Fixture for the pairing tests. Each test starts signed in, with encryption material already on
// the cloud and both keys in the keychain, so an approval has a master key to seal.
class PairingTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        signInAs("ann@example.com");
        // The material is PUT to the cloud before either key is written locally, so the cloud
        // record and the keychain describe the same keys before any test runs.
        auto m = newEncryptionMaterial("pw", 1000);
        ASSERT_TRUE(m);
        cloudClient c;
        ASSERT_TRUE(c.doWith("PUT", "/v1/encryption", &m->body, nullptr));
        ASSERT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey)));
        ASSERT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey)));
        // Keeps the raw master key so a test can compare it byte for byte with what the browser
        // unseals.
        master = m->masterKey;
        // Counts each request to bring the main window forward; a shown prompt is expected to
        // raise it exactly once.
        st->host.focusMain = [this] { ++focused; };
    }
    // A browser that files a request; its code as the browser shows it ("ABCD EFGH").
    struct Browser {
        X25519Keypair pair;
        std::string id, code;
    };
    Browser browser() {
        Browser b;
        b.pair = *x25519Keypair();
        auto r = cloud->admin("POST", "/pairings", {{"email", "ann@example.com"}, {"pair_pub", base64Encode(b.pair.publicKey)}});
        b.id = r["id"];
        b.code = r["code"];
        return b;
    }
    json outcome(const Browser& b) { return cloud->admin("GET", "/pairings/" + b.id); }
    // Returns the payloads of every pairing-request event so far, in order. They are read under
    // eventsMu, the lock that guards events.
    std::vector<Json> prompts() {
        std::lock_guard lock(eventsMu);
        std::vector<Json> out;
        for (const auto& e : events)
            if (e.first == "vesk:pairing-request") out.push_back(e.second);
        return out;
    }
    std::string master;
    int focused = 0;
};

TEST_F(PairingTest, ApprovedCodeSealsTheMasterKeyToTheBrowser) {
    Browser b = browser();
    // One event for a pending request must produce one prompt carrying its id, client label, times
    // and the fingerprint of the browser's public key.
    handlePairingRequest(*st, b.id);
    auto shown = prompts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["id"], b.id);
    EXPECT_EQ(shown[0]["client"], "Firefox on Linux");
    EXPECT_FALSE(shown[0]["createdAt"].get<std::string>().empty());
    EXPECT_FALSE(shown[0]["expiresAt"].get<std::string>().empty());
    EXPECT_EQ(shown[0]["fingerprint"], keyFingerprint(b.pair.publicKey));
    EXPECT_EQ(focused, 1);

    // Typed with spaces around and between its characters.
    std::string typed = "  ";
    // Puts a space after every non-space character, after two leading spaces. For example, "ABCD
    // EFGH" becomes "  A B C D E F G H ".
    for (char c : b.code)
        if (c != ' ') typed += std::string(1, c) + " ";
    // Clears the request log so the single approve entry read below is this approval's own.
    cloud->admin("DELETE", "/log");
    auto ok = ApprovePairing(*st, typed);
    ASSERT_TRUE(ok) << ok.error().message();
    auto log = cloud->admin("GET", "/log?path=/v1/pairing-requests/approve");
    ASSERT_EQ(log["entries"].size(), 1u) << log.dump();
    json body = log["entries"][0]["body"];
    // The logged body may hold JSON text or a JSON object, so text is parsed before the code field
    // is read.
    if (body.is_string()) body = json::parse(body.get<std::string>());
    std::string sent = body["code"];
    // Every space, whether around or inside the code, must be stripped before the code is sent.
    EXPECT_EQ(sent.find(' '), std::string::npos) << sent;

    auto out = outcome(b);
    ASSERT_EQ(out["status"], "fulfilled") << out.dump();
    std::string eph = *base64Decode(out["ephemeral_pub"].get<std::string>());
    std::string wrapped = *base64Decode(out["wrapped_mk"].get<std::string>());
    // Fixes the decoded lengths of the ephemeral key and the sealed master key.
    EXPECT_EQ(eph.size(), 64u);
    EXPECT_EQ(wrapped.size(), 60u);
    // Opens the box with the browser's own keypair under the "pairing-mk" context. It must yield
    // the master key and name as sender the public key derived from the stored private key.
    auto opened = boxOpen(b.pair.privateKey, b.pair.publicKey, eph + wrapped, "pairing-mk");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->message, master);
    EXPECT_EQ(opened->senderPublic, *x25519Public(*privateKey()));
    // Approved: the id is free again.
    EXPECT_TRUE(st->pairings.noteOnce(b.id, st->now()));
}

// A repeat event for the same id prompts once. Unknown or empty ids and a failed pending listing
// prompt nothing and leave the id unmarked, so a later event can still prompt.
TEST_F(PairingTest, PromptOncePerRequestAndOnlyForPendingOnes) {
    Browser b = browser();
    handlePairingRequest(*st, b.id);
    handlePairingRequest(*st, b.id);
    EXPECT_EQ(prompts().size(), 1u);
    // An id the cloud does not list asks nothing and stays free for a later event.
    handlePairingRequest(*st, "no-such-request");
    handlePairingRequest(*st, "");
    EXPECT_EQ(prompts().size(), 1u);
    // noteOnce returning true shows that the failed lookup did not mark the id as handled.
    EXPECT_TRUE(st->pairings.noteOnce("no-such-request", st->now()));
    // A listing that fails leaves the id free too.
    Browser other = browser();
    // Makes exactly one pending listing fail with status 500. The first handle call gets that
    // failure, and the retry succeeds, so the prompt count goes 1, 1, 2.
    cloud->admin("POST", "/faults", {{"path", "/v1/pairing-requests/pending"}, {"status", 500}, {"times", 1}});
    handlePairingRequest(*st, other.id);
    EXPECT_EQ(prompts().size(), 1u);
    handlePairingRequest(*st, other.id);
    EXPECT_EQ(prompts().size(), 2u);
}

// Each approval here must fail with the expected message and never reach the fulfill endpoint of
// the request that was shown.
TEST_F(PairingTest, ApprovalsThatSealNothing) {
    Browser shownOne = browser();
    handlePairingRequest(*st, shownOne.id);
    Browser unshown = browser();
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string code;
        std::string error; // the whole message, or its start when it ends with "…"
    };
    // The code of a request that was filed but never passed to handlePairingRequest is refused. So
    // is the shown request's code once its pair key has changed.
    const Case cases[] = {
        {"spaces only", [] {}, "   ", "enter the code shown in the browser"},
        {"a request never shown here", [] {}, unshown.code,
         "this code belongs to a pairing request that Vesk did not show on this computer…"},
        {"a key swapped after it was shown",
         [&] {
             cloud->admin("POST", "/pairings/" + shownOne.id + "/pair-pub",
                          {{"pair_pub", base64Encode(x25519Keypair()->publicKey)}});
         },
         shownOne.code, "the browser's pairing key changed after Vesk showed the request…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        cloud->admin("DELETE", "/log");
        auto r = ApprovePairing(*st, c.code);
        ASSERT_FALSE(r);
        std::string want = c.error;
        // A trailing ellipsis means a prefix match. The ellipsis is several bytes in UTF-8, so its
        // full byte length is removed before starts_with is checked.
        if (want.ends_with("…")) {
            want.resize(want.size() - std::string("…").size());
            EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), want);
        }
        // The log was cleared just before this case's approval, so any fulfill entry would have
        // come from this case.
        EXPECT_EQ(cloud->admin("GET", "/log?path=/v1/pairing-requests/" + shownOne.id + "/fulfill")["entries"].size(), 0u);
    }
    EXPECT_NE(outcome(shownOne)["status"], "fulfilled");
    EXPECT_NE(outcome(unshown)["status"], "fulfilled");
    // Spaces only never reached the cloud.
    cloud->admin("DELETE", "/log");
    ASSERT_FALSE(ApprovePairing(*st, " "));
    EXPECT_EQ(cloud->admin("GET", "/log")["entries"].size(), 0u);
}

// The master key is removed first, giving the unlock error. The session is then removed as well,
// and the error becomes the sign-in one, so the sign-in check wins when both are missing.
TEST_F(PairingTest, ApprovalNeedsSignInAndUnlock) {
    keychainDelete(kCloudMasterKeyItem);
    auto locked = ApprovePairing(*st, "ABCD1234");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "unlock the cloud vault on this computer first");
    keychainDelete(kCloudSessionItem);
    auto out = ApprovePairing(*st, "ABCD1234");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "sign in to Vesk Cloud first");
}

} // namespace
} // namespace vesk::test
