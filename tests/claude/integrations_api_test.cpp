// The integration operations of App, called as the page calls them.
#include <gtest/gtest.h>

#include "../shell/fake_shell.h"
#include "base/files.h"
#include "base/version.h"
#include "claude/bound/integrations.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/keyring.h"
#include "support/test_env.h"

using namespace vesk;

namespace {

// SetUp saves PATH and SHELL, storing an unset variable as nullopt so that TearDown unsets it
// again instead of setting it to an empty string.
class IntegrationsApiTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        for (const char* k : {"PATH", "SHELL"}) {
            const char* v = std::getenv(k);
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // No Claude Code anywhere: nothing outside the temp home is run or changed.
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("SHELL", "/bin/false", 1);
    }
    void TearDown() override {
        // Lets App's tasks finish before the environment is restored and the temp home removed, so
        // none of them runs against restored state.
        app.waitTasks();
        for (auto& [k, v] : saved) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        TempHomeTest::TearDown();
    }
    Json call(const std::string& name, Json args = Json::array()) {
        // Bound methods are looked up by the fnv1a32 hash of "App." plus the name. A failed call
        // is reported with its message and yields a null Json, so the test can carry on.
        auto r = callBound(app, fnv1a32("App." + name), args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : Json();
    }

    test::FakeShell shell;
    // Declared after shell, so app is destroyed first and never outlives the pointer it was given.
    App app{&shell};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(IntegrationsApiTest, StateAndInstructionTexts) {
    Json state = call("GetIntegrations");
    EXPECT_EQ(state["claude"], (Json{{"installed", false}, {"current", false}, {"detail", "not connected"},
                                     {"available", true}}));
    EXPECT_EQ(state["moltbot"]["available"], false);
    EXPECT_EQ(state["moltbot"]["detail"], "Moltbot not found on this computer");
    EXPECT_EQ(state["cli"]["available"], true);

    std::string doc = call("GetIntegrationDoc", {"claude"});
    EXPECT_TRUE(doc.starts_with(std::string("<!-- VESK:START v") + kAppVersion + " -->")) << doc;
    EXPECT_EQ(call("GetIntegrationDoc", {"cursor"}), "");

    // A vesk key under mcpServers plus the current doc in CLAUDE.md is enough for installed and
    // current. A USER.md in the moltbot workspace makes it available but not yet installed.
    test::writeFile(home() + "/.claude.json", R"({"mcpServers":{"vesk":{}}})");
    test::writeFile(home() + "/.claude/CLAUDE.md", doc + "\n");
    test::writeFile(home() + "/.moltbot/workspace/USER.md", "mine\n");
    state = call("GetIntegrations");
    EXPECT_EQ(state["claude"], (Json{{"installed", true}, {"current", true},
                                     {"detail", std::string("MCP registered · instructions v") + kAppVersion},
                                     {"available", true}}));
    EXPECT_EQ(state["moltbot"]["available"], true);
    EXPECT_EQ(state["moltbot"]["installed"], false);

    EXPECT_EQ(call("InstallMoltbotIntegration"),
              "instructions installed into " + home() + "/.moltbot/workspace/USER.md (v" + kAppVersion + ")");
    EXPECT_EQ(call("GetIntegrations")["moltbot"]["current"], true);
}

TEST_F(IntegrationsApiTest, UninstallClosesTheVaultBeforeTheDataFolderGoes) {
    ASSERT_TRUE(app.ServiceStartup());
    // Lets any task started by ServiceStartup finish before the vault and its key are checked.
    app.waitTasks();
    ASSERT_TRUE(app.needVault());
    ASSERT_TRUE(readVaultKey());

    std::string summary = UninstallVesk(app, {home() + "/bin"});
    EXPECT_TRUE(summary.starts_with("Done:\n• removed the Claude Code instructions and session hook\n")) << summary;
    EXPECT_NE(summary.find("• deleted the projects configuration and the encrypted vault"), std::string::npos);
    // After uninstall, the vault reports errVaultUnavailable, and both the data folder and the
    // stored key are gone.
    EXPECT_TRUE(app.needVault().error().is(errVaultUnavailable));
    EXPECT_FALSE(isDir(dataDir()));
    EXPECT_FALSE(readVaultKey());
}

} // namespace
