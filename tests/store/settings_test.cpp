// Settings sections: defaults, bounds and when the file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_record.h"
#include "store/config.h"
#include "support/test_env.h"

using namespace vesk;
using vesk::test::readFile;
using vesk::test::writeFile;

namespace {

// Fixture in which open writes the given text as config.json when it is non-empty and then opens a
// store from the default location, and file parses whatever is currently on disk.
class SettingsTest : public vesk::test::TempHomeTest {
protected:
    std::string configPath() const { return dataDir() + "/config.json"; }
    std::unique_ptr<configStore> open(const std::string& text = "") {
        if (!text.empty()) writeFile(configPath(), text);
        // With no text, the store reopens what the previous store wrote, which checks persistence.
        return std::move(newConfigStore().value());
    }
    Json file() { return parseJson(readFile(configPath())).value(); }
    // The file's identity, to tell whether a call wrote it.
    std::string stamp() {
        struct stat st {};
        ::stat(configPath().c_str(), &st);
        return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_nsec);
    }
};

// A version 2 file with only the Global project and no settings sections, so every getter returns
// its default.
constexpr const char* kBase =
    R"({"version":2,"projects":[{"id":"aaaaaaaaaaaaaaaa","name":"Global","global":true,"repos":null,"createdAt":1,"updatedAt":1}]})";

} // namespace

// Defaults are opacity 100, blur 12 and 920x620. Writes are clamped to opacity 10–100, blur 0–64,
// width 480–6000 and height 320–4000, and the file holds the clamped values.
TEST_F(SettingsTest, WindowDefaultsAndBounds) {
    auto s = open();
    auto w = s->windowPrefs();
    EXPECT_EQ(std::tuple(w.opacity, w.blur, w.customSize, w.width, w.height), std::tuple(100, 12, false, 920, 620));

    struct Case {
        WindowPrefs in;
        WindowPrefs stored;
    };
    for (auto c : std::vector<Case>{{{5, -1, true, 9000, 100}, {10, 0, true, 6000, 320}},
                                    {{101, 65, false, 479, 4001}, {100, 64, false, 480, 4000}},
                                    {{10, 64, true, 6000, 320}, {10, 64, true, 6000, 320}},
                                    {{55, 0, false, 1280, 800}, {55, 0, false, 1280, 800}}}) {
        ASSERT_TRUE(s->setWindowPrefs(c.in));
        Json j = file()["window"];
        EXPECT_EQ(j, Json({{"opacity", c.stored.opacity}, {"blur", c.stored.blur}, {"customSize", c.stored.customSize},
                           {"width", c.stored.width}, {"height", c.stored.height}}));
        auto r = s->windowPrefs();
        EXPECT_EQ(std::tuple(r.opacity, r.blur, r.width, r.height),
                  std::tuple(c.stored.opacity, c.stored.blur, c.stored.width, c.stored.height));
    }

    // Stored values out of range are clamped when read.
    s = open(R"({"version":2,"window":{"opacity":0,"blur":99,"customSize":true,"width":100,"height":99999}})");
    // Reading clamps too: opacity 0 becomes 10, and height 99999 becomes 4000.
    w = s->windowPrefs();
    EXPECT_EQ(std::tuple(w.opacity, w.blur, w.customSize, w.width, w.height), std::tuple(10, 64, true, 480, 4000));
}

// The defaults are agentMode 1, a grace of 5 minutes, and asking before turning off. agentMode is
// clamped to 0–2 and graceMinutes to 0–1440.
TEST_F(SettingsTest, KeepAwakeDefaultsAndBounds) {
    auto s = open(kBase);
    auto k = s->keepAwakePrefs();
    EXPECT_EQ(std::tuple(k.agentMode, k.graceMinutes, k.askBeforeOff), std::tuple(1, 5, true));

    s = open(R"({"version":2,"keepAwake":{"agentMode":7,"graceMinutes":-3,"askBeforeOff":false}})");
    k = s->keepAwakePrefs();
    EXPECT_EQ(std::tuple(k.agentMode, k.graceMinutes, k.askBeforeOff), std::tuple(2, 0, false));

    s = open(R"({"version":2,"keepAwake":{"agentMode":0,"graceMinutes":0,"askBeforeOff":true}})");
    k = s->keepAwakePrefs();
    // Zero is in range for both fields and is kept rather than replaced by the default.
    EXPECT_EQ(std::tuple(k.agentMode, k.graceMinutes), std::tuple(0, 0));

    ASSERT_TRUE(s->setKeepAwakePrefs({-1, 5000, false}));
    EXPECT_EQ(file()["keepAwake"], Json({{"agentMode", 0}, {"graceMinutes", 1440}, {"askBeforeOff", false}}));
}

// Both switches default to on and are written as explicit true or false rather than dropped from
// the file.
TEST_F(SettingsTest, SwitchesAreStoredExplicitly) {
    auto s = open(kBase);
    EXPECT_TRUE(s->secretScanEnabled());
    EXPECT_TRUE(s->mirrorEnabled());
    ASSERT_TRUE(s->setSecretScanEnabled(false));
    EXPECT_EQ(file()["secretScan"], false);
    ASSERT_TRUE(s->setSecretScanEnabled(true));
    EXPECT_EQ(file()["secretScan"], true);
    ASSERT_TRUE(s->setMirrorEnabled(false));
    EXPECT_EQ(file()["mirror"], false);
    EXPECT_FALSE(s->mirrorEnabled());
    // A store reopened from disk reads the stored false.
    EXPECT_FALSE(open()->mirrorEnabled());
}

TEST_F(SettingsTest, ChatAndCloudFields) {
    auto s = open(kBase);
    EXPECT_EQ(s->chatPrefs().ownKeyProvider, "");
    ASSERT_TRUE(s->setChatPrefs("anthropic", ""));
    // The empty second argument is left out of the chat section.
    EXPECT_EQ(file()["chat"], Json({{"ownKeyProvider", "anthropic"}}));
    ASSERT_TRUE(s->setChatServedModels({{"m1", "Model One"}}));
    EXPECT_EQ(open()->chatServedModels().at(0).name, "Model One");

    // Setting the stored value again does not touch the file.
    ASSERT_TRUE(s->setCloudDeviceID("dev-1"));
    std::string before = stamp();
    ASSERT_TRUE(s->setCloudDeviceID("dev-1"));
    // Setting an empty email, or clearing a lost sign-in that was never set, also leaves the file
    // untouched.
    ASSERT_TRUE(s->setCloudEmail(""));
    ASSERT_TRUE(s->setCloudSignInLost(std::nullopt));
    EXPECT_EQ(stamp(), before);
    EXPECT_EQ(s->cloudDeviceID(), "dev-1");

    ASSERT_TRUE(s->setCloudSignInLost(CloudSignInLost{1700000000, ""}));
    // The empty second field is omitted, so only "at" is written.
    EXPECT_EQ(file()["cloudSignInLost"], Json({{"at", 1700000000}}));
    ASSERT_TRUE(s->setCloudSignInLost(std::nullopt));
    EXPECT_FALSE(file().contains("cloudSignInLost"));
    EXPECT_FALSE(s->cloudSignInLost());
}

TEST_F(SettingsTest, PinnedKeys) {
    // Stored entries the store cannot accept read as absent, the same as a user with no entry.
    auto s = open(R"({"version":2,"pinnedKeys":{"broken":"not base64!","short":"AAA"}})");
    EXPECT_FALSE(s->pinnedKey("broken"));
    EXPECT_FALSE(s->pinnedKey("short"));
    EXPECT_FALSE(s->pinnedKey("nobody"));
    for (auto [user, key] : std::vector<std::pair<std::string, std::string>>{{"", "k"}, {"u", ""}}) {
        auto r = s->setPinnedKey(user, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "pinning a key needs the user and the key");
    }
    // The key includes a NUL and a high byte; it round-trips through the file's text form
    // unchanged.
    std::string key("\x00\xff\x10key", 6);
    ASSERT_TRUE(s->setPinnedKey("u1", key));
    EXPECT_EQ(file()["pinnedKeys"]["u1"], "AP8Qa2V5");
    EXPECT_EQ(open()->pinnedKey("u1"), key);
    std::string before = stamp();
    // Pinning the same key again does not write the file.
    ASSERT_TRUE(s->setPinnedKey("u1", key));
    EXPECT_EQ(stamp(), before);
    ASSERT_TRUE(s->setPinnedKey("u2", "a"));
    EXPECT_EQ(file()["pinnedKeys"]["u2"], "YQ==");
    EXPECT_EQ(s->pinnedKey("u2"), "a");
}

// Adding an id that is already present keeps a single entry and moves it to the end, so c1, c2, c1
// leaves ["c2", "c1"]. Matching is case-sensitive, and an empty id is ignored without a write.
TEST_F(SettingsTest, CloudExcludedIsASet) {
    auto s = open(kBase);
    ASSERT_TRUE(s->setCloudExcluded("c1", true));
    ASSERT_TRUE(s->setCloudExcluded("c2", true));
    ASSERT_TRUE(s->setCloudExcluded("c1", true));
    EXPECT_EQ(file()["cloudExcluded"], Json::array({"c2", "c1"}));
    EXPECT_TRUE(s->isCloudExcluded("c1"));
    EXPECT_FALSE(s->isCloudExcluded("C1"));
    ASSERT_TRUE(s->setCloudExcluded("c1", false));
    EXPECT_EQ(file()["cloudExcluded"], Json::array({"c2"}));
    std::string before = stamp();
    ASSERT_TRUE(s->setCloudExcluded("", true));
    EXPECT_EQ(stamp(), before);
}
