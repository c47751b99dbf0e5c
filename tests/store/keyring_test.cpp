/*
 * Tests the keychain read cache and the file-backed credential store. KeychainCacheTest points the
 * cache's raw reader at a counting wrapper over an in-memory store and gives it a fake clock.
 * Tests can then change the store behind the cache, as another process would, and see when the
 * cache asks again. The tests check that found values are cached for five minutes, failures for
 * fifteen seconds, and that a write made in this process drops the entry at once.
 * CredentialFileTest checks the file store's permissions, binary values, removal and damaged-file
 * handling.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "platform/keyring.h"
#include "store/keyring.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class KeychainCacheTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The cache is reset before the hooks are installed, so entries left by an earlier test
        // cannot answer the first read here.
        resetKeychainForTests();
        setKeychainClock(&clock);
        // The hook counts every call in reads and wraps its errors with "credential service/item",
        // which is the exact first-failure message checked in
        // FailuresLiveFifteenSecondsUnlessWrittenHere.
        keychainReadRaw = [this](std::string_view service, std::string_view item) -> Result<std::string> {
            ++reads;
            auto v = store->read(service, item);
            // The wrapped error still answers is(errCredentialNotFound), as the first read in the
            // failure test shows.
            if (!v) return fail(wrap(v.error(), "credential " + std::string(service) + "/" + std::string(item)));
            return v;
        };
    }
    void TearDown() override {
        // Resets the hooks set in SetUp, which capture this fixture and its clock, so they are
        // gone before the fixture is destroyed.
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }
    FakeClock clock;
    // Writes go straight to this store, bypassing the cache, so a test can change a value the
    // cache already holds.
    std::unique_ptr<CredentialStore> store = memoryCredentialStore();
    // Counts raw reads, that is, reads the cache could not answer.
    int reads = 0;
};

} // namespace

// tok1 is read once and cached; tok2 is written behind the cache. At 299s the cache still gives
// tok1 with one raw read; at 300s the entry has expired and a second raw read gives tok2.
TEST_F(KeychainCacheTest, FoundValuesLiveFiveMinutes) {
    ASSERT_TRUE(store->write(kAppIdentifier, "cloud-session", "tok1"));
    EXPECT_EQ(*keychainRead("cloud-session"), "tok1");
    ASSERT_TRUE(store->write(kAppIdentifier, "cloud-session", "tok2"));
    clock.advance(299s);
    EXPECT_EQ(*keychainRead("cloud-session"), "tok1");
    EXPECT_EQ(reads, 1);
    clock.advance(1s);
    EXPECT_EQ(*keychainRead("cloud-session"), "tok2");
    EXPECT_EQ(reads, 2);
}

// The first miss passes the store's not-found error through. A miss answered from the cache has
// its own message and no longer has the not-found kind; at 15s the cache asks the store again.
TEST_F(KeychainCacheTest, FailuresLiveFifteenSecondsUnlessWrittenHere) {
    auto first = keychainRead("cloud-session");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(errCredentialNotFound));
    EXPECT_EQ(first.error().message(), "credential dev.vesk.Vesk/cloud-session: item not found");
    // Another process stores it meanwhile: still "not found" from the cache.
    ASSERT_TRUE(store->write(kAppIdentifier, "cloud-session", "tok"));
    clock.advance(14s);
    auto cached = keychainRead("cloud-session");
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().message(), "keychain item dev.vesk.Vesk/cloud-session not found");
    EXPECT_FALSE(cached.error().is(errCredentialNotFound));
    clock.advance(1s);
    EXPECT_EQ(*keychainRead("cloud-session"), "tok");

    // A write in this process drops the entry at once.
    keychainForget(kAppIdentifier, "other");
    ASSERT_FALSE(keychainRead("other"));
    ASSERT_TRUE(keychainWrite("other", "v")); // goes to the system (file) store
    // Swapping the raw reader after the write shows the cached failure from the read above was
    // dropped: the next read reaches the reader and gives "fresh".
    keychainReadRaw = [](std::string_view, std::string_view) -> Result<std::string> { return std::string("fresh"); };
    EXPECT_EQ(*keychainRead("other"), "fresh");
}

// 2561 bytes are refused with a "credential store write: " message, while 2560 are accepted.
// Deleting a missing item raises no error, and the store read confirms the delete reached the
// system store.
TEST_F(KeychainCacheTest, WritesRefuseOversizedValues) {
    auto r = keychainWrite("big", std::string(2561, 'x'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("credential store write: ")) << r.error().message();
    EXPECT_TRUE(keychainWrite("ok", std::string(2560, 'x')));
    keychainDelete("ok");
    keychainDelete("never-there"); // ignored
    EXPECT_TRUE(systemCredentialStore().read(kAppIdentifier, "ok").error().is(errCredentialNotFound));
}

class CredentialFileTest : public test::TempHomeTest {};

// Values with NUL and 0xff bytes round-trip. The folder is 0700 and credentials.json is 0600. A
// second remove reports not-found, other items survive, and unparsable JSON gives an error that is
// not not-found.
TEST_F(CredentialFileTest, PrivateFileInPrivateFolder) {
    auto& store = systemCredentialStore();
    EXPECT_TRUE(store.read("svc", "a").error().is(errCredentialNotFound));
    ASSERT_TRUE(store.write("svc", "a", std::string("v\0\xff", 3)));
    ASSERT_TRUE(store.write("svc", "b", "w"));
    EXPECT_EQ(*store.read("svc", "a"), std::string("v\0\xff", 3));
    struct stat st{};
    ASSERT_EQ(::stat(credentialFileFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((credentialFileFolder() + "/credentials.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(store.remove("svc", "a"));
    EXPECT_TRUE(store.remove("svc", "a").error().is(errCredentialNotFound));
    EXPECT_EQ(*store.read("svc", "b"), "w");
    // A damaged file is a failure, never "missing".
    test::writeFile(credentialFileFolder() + "/credentials.json", "{oops");
    auto r = store.read("svc", "b");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(errCredentialNotFound));
}
