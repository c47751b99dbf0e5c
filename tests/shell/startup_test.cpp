/*
 * Tests App start-up: that ServiceStartup opens the config store and vault before releasing parked
 * links, that it carries on when either cannot be opened, that command-line modes never map the
 * desktop module, and which words vaultProblemText chooses for a vault error. StartupTest captures
 * every log line through setLogSink, so a test can ask whether a "config:" or "vault:" problem was
 * reported. TearDown resets the sink before the fixture, which the sink's lambda captures, goes
 * away.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "store/config.h"
#include "support/test_env.h"

using namespace vesk;

namespace {
class StartupTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setLogSink([this](std::string_view line) { logs.emplace_back(line); });
    }
    void TearDown() override {
        setLogSink({});
        TempHomeTest::TearDown();
    }
    // Matches the text anywhere in a line, not only at its start.
    bool logged(std::string_view prefix) const {
        for (auto& l : logs)
            if (l.find(prefix) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> logs;
};
} // namespace

// The page is ready and a link is parked before start-up. The handler checks that config and the
// vault are both available when it runs, which shows the stores open before parked links are
// routed. waitTasks is needed because the routing runs as a task.
TEST_F(StartupTest, OpensTheStoresThenRoutesParkedLinks) {
    test::FakeShell shell;
    App app(&shell);
    std::vector<std::string> routed;
    app.links.dbConn = [&](const std::string& id) -> Result<void> {
        // Routed links see the stores already open.
        routed.push_back(id + (app.config && app.needVault() ? " with stores" : " without stores"));
        return {};
    };
    app.FrontendReady();
    app.handleURL("vesk://db/conn?id=4");
    ASSERT_TRUE(app.ServiceStartup());
    app.waitTasks();
    EXPECT_EQ(routed, std::vector<std::string>{"4 with stores"});
    EXPECT_TRUE(app.started());
    EXPECT_TRUE(fileExists(dataDir() + "/vault.db"));
    EXPECT_FALSE(logged("config:"));
    EXPECT_FALSE(logged("vault:"));
    EXPECT_EQ(app.VaultProblem(), "");
    app.shutdown();
}

// Config holds invalid JSON, and a folder stands where vault.db belongs. Start-up still succeeds
// and logs both problems. The config comes up with no projects, and the damaged file is not
// rewritten. needVault fails with errVaultUnavailable, and VaultProblem carries the user-facing
// text.
TEST_F(StartupTest, RunsOnWithoutAReadableConfigOrVault) {
    ASSERT_TRUE(ensureDir(dataDir()));
    test::writeFile(dataDir() + "/config.json", "{not json");
    ASSERT_TRUE(ensureDir(dataDir() + "/vault.db")); // a folder where the database belongs
    App app;
    ASSERT_TRUE(app.ServiceStartup());
    EXPECT_TRUE(logged("config: "));
    EXPECT_TRUE(logged("vault: "));
    ASSERT_TRUE(app.config);
    EXPECT_TRUE(app.config->projects().empty());
    EXPECT_EQ(test::readFile(dataDir() + "/config.json"), "{not json"); // left untouched
    auto v = app.needVault();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(errVaultUnavailable));
    EXPECT_TRUE(app.VaultProblem().ends_with("Then quit and reopen Vesk.")) << app.VaultProblem();
    EXPECT_TRUE(app.started()); // links are routed even so
    app.shutdown();
}

// Only desktop mode may load the desktop module (GTK, WebKitGTK): the command line stays fast.
TEST(DesktopModule, CommandLineModesNeverLoadIt) {
    // The unknown command is included so that even the error path stays clear of the module and of
    // WebKit.
    for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"mcp"},
                      std::vector<std::string>{"no-such-command"}}) {
        auto r = test::runVesk(args, "", std::string(), {{"LD_DEBUG", "files"}});
        ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "LD_DEBUG reported nothing";
        EXPECT_EQ(r.err.find("libvesk-desktop"), std::string::npos) << args[0];
        EXPECT_EQ(r.err.find("libwebkit"), std::string::npos) << args[0];
    }
}

// The secrets page says what is missing on this system, not what some other system would ask.
TEST(VaultProblem, SaysWhatIsMissingAndHowToStartIt) {
    // Each raw cause must produce its own sentence. The missing login collection, a locked keyring
    // and an unreachable session bus are told apart, and any other cause is quoted after "The
    // vault did not open: " with its first letter capitalised ("opening" becomes "Opening"). Every
    // text ends with the same restart instruction and never speaks of "keychain access".
    struct Case {
        const char* cause;
        const char* says;
    } cases[] = {
        {"storing vault key: secret service: org.freedesktop.DBus.Error.UnknownMethod: Object does not exist at path "
         "\"/org/freedesktop/secrets/collection/login\"",
         "runs without a login keyring"},
        {"reading the vault key: the keyring is locked (the unlock prompt was dismissed)", "The system keyring is locked"},
        {"reading the vault key: it is kept in the Secret Service, which cannot be reached: no session bus "
         "(DBUS_SESSION_BUS_ADDRESS is not set)",
         "no keyring is running in this session"},
        {"opening vault.db: disk I/O error.", "The vault did not open: Opening vault.db: disk I/O error. Then"},
    };
    for (const auto& c : cases) {
        std::string text = vaultProblemText(Error::make(c.cause));
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("Then quit and reopen Vesk.")) << text;
        EXPECT_EQ(text.find("keychain access"), std::string::npos) << text;
    }
}
