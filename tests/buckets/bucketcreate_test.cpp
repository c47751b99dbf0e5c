/*
 * Exercises hostingBucketCreate against FakeService, which answers the POST, GET and DELETE bucket
 * routes in memory, and against injected dependencies that count their calls and move a private
 * clock instead of waiting. A successful run posts a fresh key, polls the bucket's status through
 * deps().sleep and deps().now until it reads ready, opens the credentials sealed to that key,
 * saves them with saveBucket's vault and deletes the service's per-device copy. The tests check
 * the order of service calls, how early refusals are ordered, a wrong seal, the poll timeout,
 * cancellation, and a retry that reuses the pending key from a run that failed after the bucket
 * was made.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/json_record.h"
#include "base/text.h"
#include "buckets/bucketcreate.h"
#include "buckets/bucketvault.h"
#include "support/app_fixture.h"

namespace vesk {
namespace {

// The hosting service's bucket routes as this call sees them: the create reply, status polls
// that turn ready after `readyAfter` looks, and the credentials sealed to the key it was sent.
struct FakeService {
    // record() reports "ready" once gets reaches this count; 0 makes the POST reply itself ready,
    // so no GET is needed.
    int readyAfter = 1;
    // When set, forMac seals to the public half of a new random key pair whose secret half is
    // dropped, so the key the call sent cannot open it.
    bool sealToOther = false;
    // One-shot: the next GET fails and clears the flag, and that failed GET is not counted in
    // gets.
    bool failNextGet = false;
    bool failDelete = false;
    int posts = 0, gets = 0, deletes = 0;
    // Raw key bytes decoded from the POST body's mac_key; every later ready record is sealed to
    // it.
    std::string macKey;
    std::vector<std::string> paths;

    // Builds fixed credentials, serialises them and seals them anonymously with crypto_box_seal;
    // the sealed buffer is the plain size plus crypto_box_SEALBYTES, then base64 encoded.
    std::string forMac() {
        Json creds = {{"bucket", "store-123"}, {"endpoint", "https://s3.example"}, {"region", "eu-1"},
                      {"access_key_id", "AKID"}, {"secret_access_key", "SECRET"}};
        std::string plain = dumpJson(creds);
        std::string to = macKey;
        if (sealToOther) {
            unsigned char pk[32], sk[32];
            crypto_box_keypair(pk, sk);
            to.assign(reinterpret_cast<char*>(pk), 32);
        }
        std::string sealed(plain.size() + crypto_box_SEALBYTES, '\0');
        crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), reinterpret_cast<const unsigned char*>(to.data()));
        return base64Encode(sealed);
    }
    Json record() {
        // Example with readyAfter = 2: the POST reply has gets 0 and says making, the first GET
        // makes gets 1 and still says making, the second makes gets 2 and returns ready
        // credentials.
        bool ready = gets >= readyAfter;
        return Json{{"name", "files"}, {"status", ready ? "ready" : "making"},
                    {"variables", Json::array({"BUCKET_NAME", "BUCKET_ENDPOINT"})}, {"for_mac", ready ? forMac() : ""}};
    }
    // Every request is logged as "METHOD path" before dispatch; any method other than POST or GET
    // is treated as the DELETE of the device copy.
    Result<Json> call(const std::string& method, const std::string& path, const Json& body) {
        paths.push_back(method + " " + path);
        if (method == "POST") {
            ++posts;
            auto key = base64Decode(body["mac_key"].get<std::string>());
            macKey = *key;
            return record();
        }
        if (method == "GET") {
            if (failNextGet) {
                failNextGet = false;
                return fail("Vesk Cloud could not be reached");
            }
            ++gets;
            return record();
        }
        ++deletes;
        // The delete is counted before the failure is returned, so deletes also counts failed
        // attempts.
        if (failDelete) return fail("server returned 500");
        return Json::object();
    }
};

class BucketCreateTest : public test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startApp());
        // sodium_init returns 0 or 1 on success and a negative value on failure; the crypto_box
        // calls in FakeService need it first.
        ASSERT_GE(sodium_init(), 0);
    }
    // Each dependency bumps its own counter, which lets RefusalsBeforeAnythingIsTouched prove no
    // project lookup or client was made.
    BucketCreateDeps deps() {
        BucketCreateDeps d;
        d.resolveProject = [this](const std::string& project, const std::string&) -> Result<std::pair<std::string, std::string>> {
            ++resolved;
            if (project == "missing") return fail("no project named missing");
            return std::pair<std::string, std::string>{"p1", "Shop"};
        };
        d.client = [this]() -> Result<std::function<Result<Json>(const std::string&, const std::string&, const Json&)>> {
            ++clients;
            return [this](const std::string& m, const std::string& p, const Json& b) { return service.call(m, p, b); };
        };
        // Never really waits: it advances the clock by the requested span and returns false once
        // cancelled is set, after which the call reports ctxError's message.
        d.sleep = [this](std::chrono::seconds s) {
            ++sleeps;
            clock += s;
            return !cancelled;
        };
        d.ctxError = [] { return Error::make("context canceled"); };
        // The call measures its deadline with this clock, so the 300 s limit in TimeOutAndCancel
        // passes instantly.
        d.now = [this] { return clock; };
        return d;
    }
    hostingBucketCreateIn in{.name = "shop", .environment = "production"};
    FakeService service;
    int resolved = 0, clients = 0, sleeps = 0;
    bool cancelled = false;
    std::chrono::steady_clock::time_point clock{};
};

// With readyAfter = 2 the two not-ready looks cost two sleeps; the DELETE comes only after the
// credentials were opened and saved.
TEST_F(BucketCreateTest, CreatesWaitsOpensAndSaves) {
    service.readyAfter = 2;
    auto out = hostingBucketCreate(&v(), deps(), in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(dumpJson(Json(*out)),
              R"({"app":"shop","environment":"production","bucket":"files","store_name":"store-123","endpoint":"https://s3.example","region":"eu-1","variables":["BUCKET_NAME","BUCKET_ENDPOINT"],"saved_as":"shop production files","note":"The bucket's key is in the project's Buckets, in the vault, and the app finds the bucket in its variables. Its files are private: hand them out through signed links that expire."})");
    EXPECT_EQ(service.paths, (std::vector<std::string>{"POST /apps/shop/environments/production/buckets",
                                                       "GET /apps/shop/environments/production/buckets/files",
                                                       "GET /apps/shop/environments/production/buckets/files",
                                                       "DELETE /apps/shop/environments/production/buckets/files/for-device"}));
    auto saved = listBuckets(v(), "p1");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    auto key = bucketKey(v(), (*saved)[0].id);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key.SecretAccessKey, "SECRET");
    EXPECT_EQ((*saved)[0].storeName, "store-123");
    // The pending row holding the one-time private key must be removed once the bucket is in the
    // vault.
    auto pending = v().db().query("SELECT COUNT(*) FROM hosting_bucket_pending");
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)[0].integer(0), 0) << "the one-time key is gone once the bucket is saved";
}

TEST_F(BucketCreateTest, ReadyAtOnceNeverWaitsAndAFailedDeleteIsANote) {
    // The POST reply is already ready, so the call never sleeps; the DELETE failure is appended to
    // the note instead of failing the call.
    service.readyAfter = 0;
    service.failDelete = true;
    auto out = hostingBucketCreate(&v(), deps(), in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(out->note.ends_with(" vesk-api still holds the key sealed to this computer, which nothing but this call "
                                    "could open: server returned 500"))
        << out->note;
}

// The missing environment is refused before the vault, project or client is touched; a null vault
// is refused next, then an unknown project, and none of the three reaches the service.
TEST_F(BucketCreateTest, RefusalsBeforeAnythingIsTouched) {
    in.environment = "";
    auto noEnv = hostingBucketCreate(&v(), deps(), in);
    ASSERT_FALSE(noEnv);
    EXPECT_EQ(noEnv.error().message(), "say which environment the bucket is for: production or staging");
    EXPECT_EQ(resolved + clients, 0);
    in.environment = "production";
    auto noVault = hostingBucketCreate(nullptr, deps(), in);
    ASSERT_FALSE(noVault);
    EXPECT_EQ(noVault.error().message(), "vault unavailable (keychain access failed)");
    in.project = "missing";
    auto noProject = hostingBucketCreate(&v(), deps(), in);
    ASSERT_FALSE(noProject);
    EXPECT_EQ(noProject.error().message(), "no project named missing");
    EXPECT_TRUE(service.paths.empty());
}

TEST_F(BucketCreateTest, SealedToAnotherKeySavesNothing) {
    service.readyAfter = 0;
    // readyAfter 0 with sealToOther: the very first reply carries credentials that cannot open,
    // and nothing is saved.
    service.sealToOther = true;
    auto out = hostingBucketCreate(&v(), deps(), in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "the bucket's key for this computer does not open with the key it was sealed to");
    EXPECT_EQ(dumpJson(Json(*listBuckets(v(), "p1"))), "[]");
}

TEST_F(BucketCreateTest, TimeOutAndCancel) {
    // Never ready: the clock moves 3 s per sleep, so 100 sleeps reach exactly 300 s and the 101st
    // passes it.
    service.readyAfter = 1000;
    auto late = hostingBucketCreate(&v(), deps(), in);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the bucket service did not make the bucket in time; its key for this computer "
                                      "cannot be opened after this, so delete the bucket on the Hosting page and make it again");
    EXPECT_EQ(sleeps, 101) << "one look every 3 s for 300 s";
    cancelled = true;
    // With cancelled set, the first sleep returns false and the call ends with ctxError's message
    // rather than the timeout.
    auto stopped = hostingBucketCreate(&v(), deps(), hostingBucketCreateIn{.name = "other", .environment = "staging"});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "context canceled");
}

// The service made the bucket, then the call failed: running it again opens the same key.
TEST_F(BucketCreateTest, RetryAfterAFailureOnceTheBucketWasMade) {
    service.readyAfter = 1;
    // The POST succeeds and records the bucket, then the first GET fails, so the bucket exists on
    // the service while the call reports an error.
    service.failNextGet = true;
    auto first = hostingBucketCreate(&v(), deps(), in);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Vesk Cloud could not be reached");
    EXPECT_EQ(dumpJson(Json(*listBuckets(v(), "p1"))), "[]");
    auto raw = v().db().query("SELECT private_key FROM hosting_bucket_pending");
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 1u);
    // A raw 32-byte key stored as is would match this size; the stored value differs, so it is
    // kept sealed.
    EXPECT_NE((*raw)[0].text(0).size(), 32u) << "the private key is sealed, not stored plain";

    // The second run finds the pending key and goes straight to polling: the earlier failed GET
    // was not counted, so this GET makes gets 1 and is ready.
    auto second = hostingBucketCreate(&v(), deps(), in);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(service.posts, 1) << "the bucket is not made twice";
    EXPECT_EQ(second->store_name, "store-123");
    EXPECT_EQ(listBuckets(v(), "p1")->size(), 1u);
    EXPECT_EQ((*v().db().query("SELECT COUNT(*) FROM hosting_bucket_pending"))[0].integer(0), 0);
}

} // namespace
} // namespace vesk
