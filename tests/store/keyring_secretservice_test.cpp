// The Secret Service path for real: gnome-keyring on a private session bus (dbus-run-session).
#include <gtest/gtest.h>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/process.h"
#include "platform/keyring.h"
#include "store/keyring.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "first_use_race.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInnerMarker = "VESK_SECRET_SERVICE_INNER";

bool haveTool(const char* name) {
    auto r = runProcess({.argv = {"sh", "-c", std::string("command -v ") + name}});
    return r && r->exitCode == 0;
}

Result<std::unique_ptr<CredentialStore>> waitForService() {
    Result<std::unique_ptr<CredentialStore>> store = fail("not tried");
    for (int i = 0; i < 100; ++i) {
        store = secretServiceStore();
        if (store) break;
        std::this_thread::sleep_for(100ms);
    }
    return store;
}

} // namespace

// Runs the checks below inside a fresh session bus with an unlocked gnome-keyring.
class SecretServiceTest : public test::TempHomeTest {};

TEST_F(SecretServiceTest, UnderDbusRunSession) {
    VESK_NEEDS(haveTool("dbus-run-session") && haveTool("gnome-keyring-daemon") && haveTool("busctl"),
               "dbus-run-session, gnome-keyring-daemon or busctl missing (scripts/install-deps installs them)");
    const char* script = R"sh(
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# Wait for our unlocked daemon to own the name, so that nothing activates another one.
for i in $(seq 100); do
  busctl --user list --acquired --no-legend 2>/dev/null | grep -q '^org\.freedesktop\.secrets ' && break
  sleep 0.1
done
"$1" --gtest_filter='SecretServiceInner.*'
rc=$?
kill $keyring 2>/dev/null
wait $keyring 2>/dev/null
exit $rc
)sh";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto r = runProcess({.argv = {"dbus-run-session", "--", "sh", "-c", script, "sh", self},
                    .env = environWith({{kInnerMarker, "1"}}),
                    .combineOutput = true,
                    .timeout = 120s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->out;
    EXPECT_NE(r->out.find("[  PASSED  ] 5 tests"), std::string::npos) << r->out;
}

TEST(SecretServiceInner, ItemsAndTheVaultKey) {
    if (!getEnv(kInnerMarker)) GTEST_SKIP() << "runs inside SecretServiceTest.UnderDbusRunSession";
    ASSERT_TRUE(getEnv("DBUS_SESSION_BUS_ADDRESS"));
    auto store = waitForService();
    ASSERT_TRUE(store) << store.error().message();
    auto& s = **store;
    const std::string svc = "dev.vesk.test";

    auto missing = s.read(svc, "item");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(errCredentialNotFound)) << missing.error().message();
    ASSERT_TRUE(s.write(svc, "item", "one"));
    EXPECT_EQ(*s.read(svc, "item"), "one");
    ASSERT_TRUE(s.write(svc, "item", "two")); // replaces, never duplicates
    EXPECT_EQ(*s.read(svc, "item"), "two");
    ASSERT_TRUE(s.write(svc, "other", std::string(2560, 'v')));
    EXPECT_EQ(s.read(svc, "other")->size(), 2560u);
    ASSERT_TRUE(s.remove(svc, "item"));
    EXPECT_TRUE(s.read(svc, "item").error().is(errCredentialNotFound));
    EXPECT_TRUE(s.remove(svc, "item").error().is(errCredentialNotFound));
    EXPECT_EQ(*s.read(svc, "other"), std::string(2560, 'v'));

    // The process-wide store follows the bus: the vault key lands in the keyring, not a file.
    test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    resetKeychainForTests();
    auto v = openVault();
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(putSecret(**v, "p", "K", "value", ""));
    auto key = s.read(kAppIdentifier, kVaultKeyItem);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->size(), 64u);
    EXPECT_FALSE(isDir(credentialFileFolder()));
    (*v)->close();
    auto again = openVault();
    ASSERT_TRUE(again);
    EXPECT_EQ(*secretValueByKey(**again, "p", "K"), "value");
    (void)s.remove(kAppIdentifier, kVaultKeyItem);

    (void)s.remove(svc, "other");
}

// A key made by a run without a session bus lives in the file; a process with the bus finds it
// there (after asking the Secret Service) and makes no second key.
TEST(SecretServiceInner, KeyInTheFileIsFoundBesideTheService) {
    if (!getEnv(kInnerMarker)) GTEST_SKIP() << "runs inside SecretServiceTest.UnderDbusRunSession";
    auto store = waitForService();
    ASSERT_TRUE(store) << store.error().message();
    test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    std::string bus = *getEnv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    resetKeychainForTests();
    {
        auto v = openVault();
        ASSERT_TRUE(v) << v.error().message();
        ASSERT_TRUE(putSecret(**v, "p", "K", "made without a bus", ""));
        (*v)->close();
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    resetKeychainForTests();
    auto v = openVault();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*secretValueByKey(**v, "p", "K"), "made without a bus");
    EXPECT_TRUE((*store)->read(kAppIdentifier, kVaultKeyItem).error().is(errCredentialNotFound));
    (*v)->close();
}

// The vault key made in one store while the other holds a stale one, opened again with and
// without the session bus: each run reads back what was stored, or refuses naming both stores;
// a write is never acknowledged under a key that the vault's other runs cannot open.
TEST(SecretServiceInner, VaultKeyNeverSplitsBetweenStores) {
    if (!getEnv(kInnerMarker)) GTEST_SKIP() << "runs inside SecretServiceTest.UnderDbusRunSession";
    auto store = waitForService();
    ASSERT_TRUE(store) << store.error().message();
    const std::string bus = *getEnv("DBUS_SESSION_BUS_ADDRESS");
    auto withBus = [&](bool on) {
        if (on) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        resetKeychainForTests();
    };
    struct Case {
        const char* name;
        bool madeWithBus;     // where the key is made: the Secret Service, else the key file
        bool staleInKeyring;  // another key left as the keyring's vault-key item afterwards
        bool staleInFile;     // another key left in the key file afterwards
    };
    const Case cases[] = {
        {"made in the key file", false, false, false},
        {"made in the Secret Service", true, false, false},
        {"made in the key file, a stale item in the keyring", false, true, false},
        {"made in the Secret Service, a stale key in the key file", true, false, true},
    };
    test::TempDir root;
    int n = 0;
    for (const auto& c : cases) {
        for (bool runWithBus : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (runWithBus ? ", run with a session bus" : ", run without a bus"));
            (void)(*store)->remove(kAppIdentifier, kVaultKeyItem);
            std::string data = root.path() + "/" + std::to_string(n++);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            withBus(c.madeWithBus);
            {
                auto v = openVault();
                ASSERT_TRUE(v) << v.error().message();
                ASSERT_TRUE(putSecret(**v, "p", "FIRST", "one", ""));
                (*v)->close();
            }
            std::string other = hexEncode(randomBytes(32));
            if (c.staleInKeyring) {
                ASSERT_TRUE((*store)->write(kAppIdentifier, kVaultKeyItem, other));
            }
            if (c.staleInFile) {
                ASSERT_TRUE(dataFolderCredentialStore()->write(kAppIdentifier, kVaultKeyItem, other));
            }

            withBus(runWithBus);
            bool wrote = false;
            auto v = openVault();
            if (c.madeWithBus && !runWithBus) {
                // The key is out of reach: refused, and the sentence says where the key is.
                ASSERT_FALSE(v) << "opened without the key's store";
                EXPECT_NE(v.error().message().find("Secret Service"), std::string::npos) << v.error().message();
                if (c.staleInFile) {
                    EXPECT_NE(v.error().message().find("key file"), std::string::npos) << v.error().message();
                }
            } else {
                ASSERT_TRUE(v) << v.error().message();
                auto first = secretValueByKey(**v, "p", "FIRST");
                EXPECT_EQ(first ? *first : first.error().message(), "one");
                wrote = putSecret(**v, "p", "SECOND", "two", "").has_value();
                EXPECT_TRUE(wrote);
                (*v)->close();
            }

            // Back where the key was made, and once more as the second run: everything
            // acknowledged opens.
            for (bool again : {c.madeWithBus, runWithBus}) {
                withBus(again);
                auto back = openVault();
                if (c.madeWithBus && !again) continue;
                ASSERT_TRUE(back) << back.error().message();
                auto first = secretValueByKey(**back, "p", "FIRST");
                EXPECT_EQ(first ? *first : first.error().message(), "one");
                if (wrote) {
                    auto second = secretValueByKey(**back, "p", "SECOND");
                    EXPECT_EQ(second ? *second : second.error().message(), "two");
                }
                (*back)->close();
            }
            if (c.staleInKeyring) {
                EXPECT_EQ(*(*store)->read(kAppIdentifier, kVaultKeyItem), other) << "the stale item is left alone";
            }
        }
    }
    (void)(*store)->remove(kAppIdentifier, kVaultKeyItem);
    withBus(true);
}

// Many processes on first use, all with the Secret Service: one key, made there.
TEST(SecretServiceInner, FirstUseByManyProcessesMakesOneKey) {
    if (!getEnv(kInnerMarker)) GTEST_SKIP() << "runs inside SecretServiceTest.UnderDbusRunSession";
    auto store = waitForService();
    ASSERT_TRUE(store) << store.error().message();
    test::TempDir root;
    for (int round = 0, n = test::raceRounds(2); round < n; ++round) {
        (void)(*store)->remove(kAppIdentifier, kVaultKeyItem); // each round starts with no key
        test::firstUseRace(root.path(), round);
        std::string data = root.path() + "/round-" + std::to_string(round) + "/Vesk";
        EXPECT_EQ(test::readFile(data + "/vault-key-store"), "secret-service\n");
        EXPECT_FALSE(isDir(data + "/keyring")) << "no key in the file beside the service";
        if (::testing::Test::HasFailure()) break;
    }
}

// Runs last: it leaves the collection locked, with nobody to answer the unlock prompt.
TEST(SecretServiceInner, ZLockedCollectionIsNeverMissing) {
    if (!getEnv(kInnerMarker)) GTEST_SKIP() << "runs inside SecretServiceTest.UnderDbusRunSession";
    auto store = waitForService();
    ASSERT_TRUE(store) << store.error().message();
    auto& s = **store;
    const std::string svc = "dev.vesk.test";
    ASSERT_TRUE(s.write(svc, "other", std::string(2560, 'v')));
    // A locked collection is unlocked through the service's prompt or reported; never "missing".
    auto lock = runProcess({.argv = {"busctl", "--user", "call", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "Lock", "ao", "1",
                                     "/org/freedesktop/secrets/aliases/default"},
                            .combineOutput = true});
    ASSERT_TRUE(lock && lock->exitCode == 0) << (lock ? lock->out : lock.error().message());
    // With nobody to answer the unlock prompt, the read is refused as locked, never "missing";
    // a service that unlocks without asking gives the value.
    auto locked = s.read(svc, "other");
    if (locked) {
        EXPECT_EQ(*locked, std::string(2560, 'v'));
    } else {
        EXPECT_FALSE(locked.error().is(errCredentialNotFound)) << locked.error().message();
        EXPECT_NE(locked.error().message().find("locked"), std::string::npos) << locked.error().message();
        auto w = s.write(svc, "new", "x");
        ASSERT_FALSE(w);
        EXPECT_NE(w.error().message().find("locked"), std::string::npos) << w.error().message();
    }
}
