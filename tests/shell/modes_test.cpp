#include <gtest/gtest.h>

#include "base/version.h"
#include "shell/modes.h"
#include "support/test_env.h"

using namespace vesk;

TEST(Modes, FirstArgumentPicksTheMode) {
    struct { std::vector<std::string> args; Mode want; } cases[] = {
        {{"vesk"}, Mode::desktop},
        {{"vesk", "vesk://card/abc"}, Mode::desktop},
        {{"vesk", "vesk://"}, Mode::desktop},
        {{"vesk", "VESK://x"}, Mode::cli},
        {{"vesk", "vesk:/x"}, Mode::cli},
        {{"vesk", "claude-hook"}, Mode::claudeHook},
        {{"vesk", "account-run"}, Mode::accountRun},
        {{"vesk", "mcp"}, Mode::mcp},
        {{"vesk", "MCP"}, Mode::cli},
        {{"vesk", "mcp "}, Mode::cli},
        {{"vesk", "status", "mcp"}, Mode::cli},
    };
    for (auto& c : cases) EXPECT_EQ(chooseMode(c.args), c.want) << c.args.back();
}

TEST(Modes, VersionCommand) {
    auto r = test::runVesk({"version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("vesk ") + kAppVersion + "\n");
    EXPECT_EQ(r.out, "vesk 0.5.16-experimental.1\n");
}

// The command-line modes must start fast: none of the heavy libraries may be mapped.
TEST(Modes, VersionLoadsNoHeavyLibrary) {
    auto r = test::runVesk({"version"}, "", std::nullopt, {{"LD_DEBUG", "files"}});
    ASSERT_EQ(r.exitCode, 0);
    for (const char* heavy : {"libgtk", "libwebkit", "libnotify", "libcurl", "libpq", "libmariadb", "libsybdb",
                              "libssh", "libarchive", "libboost", "libsystemd", "libgio", "libglib"}) {
        EXPECT_EQ(r.err.find(heavy), std::string::npos) << heavy << " was loaded";
    }
}
