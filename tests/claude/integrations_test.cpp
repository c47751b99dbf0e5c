/*
 * Tests the integration installers inside the temp home. upsertBlock, removeBlock and
 * installedBlockVersion manage a block between VESK:START and VESK:END markers in a text file, and
 * integrationDoc builds that block for a kind. The claude and moltbot installers write it into
 * CLAUDE.md or USER.md, installCLIIntegration links the binary into a bin folder, and
 * getIntegrations reports each one's state. refreshIntegrations reinstalls what is outdated, and
 * uninstallVesk undoes everything. PATH and SHELL are saved in SetUp and restored in TearDown,
 * because tests point them at other programs.
 */
#include <gtest/gtest.h>
#include <filesystem>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "claude/integrations.h"
#include "support/test_env.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

class IntegrationsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        savedPath = getEnv("PATH").value_or("");
        savedShell = getEnv("SHELL");
        // Unset because appBinary returns APPIMAGE when it is set, as ProgramPaths shows.
        unsetenv("APPIMAGE");
        file = home() + "/notes/CLAUDE.md";
        // Neither bin folder exists yet; each test creates the ones it needs.
        bins = {home() + "/bin-a", home() + "/bin-b"};
        binary = home() + "/app/vesk";
        fs::create_directories(home() + "/app");
        // A runnable script serves as the program that is linked and registered.
        test::writeFile(binary, "#!/bin/sh\n");
        fs::permissions(binary, fs::perms::owner_all);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("CLAUDE_STANDIN_LOG");
        if (savedShell) setenv("SHELL", savedShell->c_str(), 1);
        else unsetenv("SHELL");
        TempHomeTest::TearDown();
    }
    // The stand-in Claude Code first on PATH, its runs logged.
    std::string useStandInClaude() {
        // tests/standins comes first on PATH, so its claude is found before any installed one.
        // Each of its runs is logged as a JSON line holding argv, in the file whose path is
        // returned.
        setenv("PATH", (std::string(VESK_SOURCE_DIR) + "/tests/standins:" + savedPath).c_str(), 1);
        std::string log = home() + "/claude-runs.jsonl";
        setenv("CLAUDE_STANDIN_LOG", log.c_str(), 1);
        return log;
    }
    // A minimal marked block whose version defaults to the running one.
    std::string block(const std::string& version = kAppVersion) {
        return "<!-- VESK:START v" + version + " -->\nbody\n<!-- VESK:END -->";
    }
    std::string savedPath, file, binary;
    std::optional<std::string> savedShell;
    std::vector<std::string> bins;
};

TEST_F(IntegrationsTest, UpsertAppendsReplacesAndKeepsTheUsersText) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    const std::string b = block();
    const std::string old = "<!-- VESK:START v0.4.0 -->\nold\nrules\n<!-- VESK:END -->";
    // A blank line separates the block from existing text, whether or not that text ended in a
    // line feed. An older block is replaced where it stands, keeping the CRLF and spaces around
    // it, and when there are two blocks both are replaced. A start marker with no end is left
    // alone.
    const Case cases[] = {
        {"missing file", std::nullopt, b + "\n"},
        {"empty file", "", b + "\n"},
        {"text ending in a line feed", "mine\n", "mine\n\n" + b + "\n"},
        {"text without a final line feed", "mine", "mine\n\n" + b + "\n"},
        {"older block", "top\r\n\n" + old + "\n  tail \n", "top\r\n\n" + b + "\n  tail \n"},
        {"two blocks", old + "mid" + old, b + "mid" + b},
        {"stray start marker before the block", "keep <!-- VESK:START here\nmore\n" + old + "\nend",
         "keep <!-- VESK:START here\nmore\n" + b + "\nend"},
        {"stray start marker only", "a <!-- VESK:START b\n", "a <!-- VESK:START b\n\n" + b + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the notes folder, so the missing-file case also checks that
        // upsertBlock creates it.
        fs::remove_all(home() + "/notes");
        if (c.before) {
            fs::create_directories(home() + "/notes");
            test::writeFile(file, *c.before);
        }
        ASSERT_TRUE(upsertBlock(file, b));
        EXPECT_EQ(test::readFile(file), c.after);
        EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));
        ASSERT_TRUE(upsertBlock(file, b));
        EXPECT_EQ(test::readFile(file), c.after) << "a second upsert changes nothing";
    }
}

TEST_F(IntegrationsTest, RemoveBlock) {
    fs::create_directories(home() + "/notes");
    struct Case {
        std::string before, after;
    };
    // Removal takes the block's line feed and the blank lines around it, leaving one line feed
    // after the preceding text. Text directly after the block, as in the third case, is joined on.
    // A file with no block keeps even its trailing blank lines.
    const Case cases[] = {
        {block() + "\n", ""},
        {"mine\n\n" + block() + "\n\n\n", "mine\n"},
        {"a\n" + block() + "b\n", "a\nb\n"},
        {"no block here\n\n\n", "no block here\n\n\n"}, // left as it is
        {"<!-- VESK:START stray\n\nkeep\n" + block() + "\n", "<!-- VESK:START stray\n\nkeep\n"},
    };
    for (const auto& c : cases) {
        test::writeFile(file, c.before);
        removeBlock(file);
        EXPECT_EQ(test::readFile(file), c.after) << c.before;
    }
    removeBlock(home() + "/missing.md");
    EXPECT_FALSE(fs::exists(home() + "/missing.md"));
}

TEST_F(IntegrationsTest, BlockVersionsAndDocs) {
    EXPECT_EQ(installedBlockVersion(file), "");
    ASSERT_TRUE(upsertBlock(file, integrationDoc("claude")));
    EXPECT_EQ(installedBlockVersion(file), "0.5.16-experimental.1");
    test::writeFile(file, "x\n" + block("0.4.2") + "\n" + block("9"));
    // With two blocks, the first one's version is reported: here 0.4.2, not 9.
    EXPECT_EQ(installedBlockVersion(file), "0.4.2");

    for (const char* kind : {"claude", "moltbot"}) {
        std::string doc = integrationDoc(kind);
        // Both kinds share the same heading, and neither doc ends with a line feed. Unknown and
        // empty kinds give an empty doc.
        EXPECT_TRUE(doc.starts_with("<!-- VESK:START v0.5.16-experimental.1 -->\n# Vesk Integration\n")) << kind;
        EXPECT_TRUE(doc.ends_with("\n<!-- VESK:END -->")) << kind;
    }
    EXPECT_EQ(integrationDoc("cursor"), "");
    EXPECT_EQ(integrationDoc(""), "");
}

TEST_F(IntegrationsTest, CommandLineLink) {
    IntegrationsStatus s = getIntegrations(binary, bins);
    EXPECT_TRUE(s.cli.available);
    EXPECT_FALSE(s.cli.installed);

    auto r = installCLIIntegration(binary, bins);
    ASSERT_FALSE(r);
    // Neither bin folder exists, so there is nowhere to link.
    EXPECT_EQ(r.error().message(), "no writable bin directory found (/usr/local/bin, ~/.local/bin, ~/bin)");

    fs::create_directories(bins[1]);
    r = installCLIIntegration(binary, bins);
    ASSERT_TRUE(r) << r.error().message();
    // Only bins[1] exists, so the link goes there and points straight at binary.
    EXPECT_EQ(*r, bins[1] + "/vesk");
    EXPECT_EQ(fs::read_symlink(*r), binary);
    s = getIntegrations(binary, bins);
    EXPECT_TRUE(s.cli.installed);
    EXPECT_TRUE(s.cli.current);
    EXPECT_EQ(s.cli.detail, bins[1] + "/vesk");

    // A link to another build is refreshed; a file that is not a link is never replaced.
    std::string other = home() + "/app/other";
    test::writeFile(other, "");
    fs::remove(*r);
    fs::create_symlink(other, *r);
    EXPECT_FALSE(getIntegrations(binary, bins).cli.current);
    // Refreshing re-points the stale link at binary.
    refreshIntegrations(binary, bins);
    EXPECT_EQ(fs::read_symlink(*r), binary);
    fs::remove(*r);
    test::writeFile(*r, "user's own script");
    EXPECT_FALSE(installCLIIntegration(binary, bins));
    EXPECT_EQ(test::readFile(*r), "user's own script");
}

TEST_F(IntegrationsTest, ClaudeRegistrationWithTheStandIn) {
    std::string log = useStandInClaude();
    EXPECT_EQ(getIntegrations(binary, bins).claude.detail, "not connected");
    auto r = installClaudeIntegration(binary);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "MCP registered and instructions installed (v0.5.16-experimental.1)");

    std::vector<Json> runs;
    for (const auto& line : splitString(test::readFile(log), '\n'))
        if (!line.empty()) runs.push_back(parseJson(line).value());
    ASSERT_EQ(runs.size(), 2u);
    // The old registration is removed before add runs, both at user scope, with the binary and its
    // mcp argument after the --.
    EXPECT_EQ(runs[0]["argv"], Json({"mcp", "remove", "vesk", "-s", "user"}));
    EXPECT_EQ(runs[1]["argv"], Json({"mcp", "add", "vesk", "-s", "user", "--", binary, "mcp"}));
    // The claude program from tests/standins records the server in ~/.claude.json, which is the
    // file the installed state is read from.
    Json cfg = parseJson(test::readFile(home() + "/.claude.json")).value();
    EXPECT_EQ(cfg["mcpServers"]["vesk"]["command"], binary);

    IntegrationsStatus s = getIntegrations(binary, bins);
    EXPECT_TRUE(s.claude.installed);
    EXPECT_TRUE(s.claude.current);
    EXPECT_EQ(s.claude.detail, "MCP registered \xC2\xB7 instructions v0.5.16-experimental.1");

    // Current: a refresh runs nothing. An outdated block is installed again.
    refreshIntegrations(binary, bins);
    // Still only the two earlier runs: splitting on line feeds gives two lines plus the empty
    // piece after the last one.
    EXPECT_EQ(splitString(test::readFile(log), '\n').size(), 3u);
    test::writeFile(home() + "/.claude/CLAUDE.md", "mine\n\n" + block("0.4.0") + "\n");
    EXPECT_EQ(getIntegrations(binary, bins).claude.detail, "MCP registered \xC2\xB7 instructions v0.4.0");
    // The outdated 0.4.0 block is rewritten at the current version, and the user's text before it
    // is kept.
    refreshIntegrations(binary, bins);
    EXPECT_EQ(installedBlockVersion(home() + "/.claude/CLAUDE.md"), kAppVersion);
    EXPECT_TRUE(test::readFile(home() + "/.claude/CLAUDE.md").starts_with("mine\n\n<!-- VESK:START"));
}

TEST_F(IntegrationsTest, ClaudeRegistrationFailures) {
    setenv("PATH", "/nonexistent", 1);
    setenv("SHELL", "/bin/false", 1);
    // Cleared so that a claude installed in a fixed place on this machine is not found. It is
    // restored before the ASSERT, so a failure cannot leave it empty.
    auto systemPlaces = std::exchange(claudeSystemPlaces, {}); // whatever this machine has installed
    auto missing = installClaudeIntegration(binary);
    claudeSystemPlaces = systemPlaces;
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("couldn't find the `claude` command.")) << missing.error().message();
    // A failing add reports Claude Code's own words.
    fs::create_directories(home() + "/fakebin");
    // The script fails only when its second argument is add, so the remove step before it
    // succeeds. The spaces around its output are trimmed in the message.
    test::writeFile(home() + "/fakebin/claude", "#!/bin/sh\n[ \"$2\" = add ] && { echo '  boom  '; exit 1; }\nexit 0\n");
    fs::permissions(home() + "/fakebin/claude", fs::perms::owner_all);
    setenv("PATH", (home() + "/fakebin").c_str(), 1);
    auto r = installClaudeIntegration(binary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "claude mcp add failed: boom");
}

TEST_F(IntegrationsTest, Moltbot) {
    IntegrationsStatus s = getIntegrations(binary, bins);
    EXPECT_FALSE(s.moltbot.available);
    EXPECT_EQ(s.moltbot.detail, "Moltbot not found on this computer");
    EXPECT_EQ(installMoltbotIntegration().error().message(), "no ~/.moltbot or ~/.openclaw workspace found");

    // A .openclaw workspace is accepted as well as .moltbot.
    fs::create_directories(home() + "/.openclaw/workspace");
    s = getIntegrations(binary, bins);
    EXPECT_TRUE(s.moltbot.available);
    EXPECT_FALSE(s.moltbot.installed);
    EXPECT_EQ(s.moltbot.detail, home() + "/.openclaw/workspace/USER.md");
    auto r = installMoltbotIntegration();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "instructions installed into " + home() + "/.openclaw/workspace/USER.md (v0.5.16-experimental.1)");
    s = getIntegrations(binary, bins);
    EXPECT_TRUE(s.moltbot.current);
    // Before install, the detail names the USER.md path; after install, it shows the folder and
    // the block version.
    EXPECT_EQ(s.moltbot.detail, home() + "/.openclaw \xC2\xB7 instructions v0.5.16-experimental.1");

    Json j = Json(s);
    // Each status serialises with its keys in the order installed, current, detail, available.
    EXPECT_EQ(dumpJson(j["moltbot"]), "{\"installed\":true,\"current\":true,\"detail\":\"" + s.moltbot.detail +
                                          "\",\"available\":true}");
}

TEST_F(IntegrationsTest, UninstallRemovesOnlyWhatIsOurs) {
    std::string log = useStandInClaude();
    fs::create_directories(home() + "/.claude");
    fs::create_directories(home() + "/.moltbot/workspace");
    fs::create_directories(bins[0]);
    fs::create_directories(bins[1]);
    // Both bin folders exist, so the link goes into the first one, bins[0].
    ASSERT_TRUE(installCLIIntegration(binary, bins));
    // A link named vesk to something else (its name even says Vesk) stays.
    std::string foreign = home() + "/Vesk-old/vesk";
    fs::create_directories(home() + "/Vesk-old");
    test::writeFile(foreign, "");
    fs::create_symlink(foreign, bins[1] + "/vesk");
    ASSERT_TRUE(installClaudeIntegration(binary));
    test::writeFile(home() + "/.claude/CLAUDE.md", "my rules\n\n" + integrationDoc("claude") + "\n");
    ASSERT_TRUE(installMoltbotIntegration());
    fs::create_directories(dataDir());
    test::writeFile(dataDir() + "/config.json", "{}");
    // A vesk.desktop file under the data folder's parent, which the summary names for the user to
    // delete.
    std::string handler = fs::path(dataDir()).parent_path().string() + "/applications/vesk.desktop";
    fs::create_directories(fs::path(handler).parent_path());
    test::writeFile(handler, "[Desktop Entry]\n");

    bool vaultClosed = false, keysDeleted = false;
    // The first callback records whether the data folder still exists, which shows it runs before
    // that folder is deleted. The second is run for the keychain step.
    std::string summary = uninstallVesk({[&] { vaultClosed = fs::exists(dataDir()); }, [&] { keysDeleted = true; }},
                                        binary, bins);
    EXPECT_EQ(summary, "Done:\n\xE2\x80\xA2 removed the CLI command (" + bins[0] +
                           "/vesk)\n\xE2\x80\xA2 unregistered the vesk MCP server from Claude Code\n"
                           "\xE2\x80\xA2 removed the Claude Code instructions and session hook\n"
                           "\xE2\x80\xA2 removed the Moltbot instructions\n"
                           "\xE2\x80\xA2 deleted the projects configuration and the encrypted vault\n"
                           "\xE2\x80\xA2 removed Vesk's keychain keys\n\n"
                           "Your cloud data (if any) was not touched: sign in from any Vesk install to reach it.\n"
                           "To finish, quit Vesk and delete the folder that holds the vesk program and its modules (" +
                           fs::canonical(binary).parent_path().string() + ").\nAlso delete " + handler +
                           ", which opens vesk:// links with it.");
    EXPECT_TRUE(vaultClosed);
    EXPECT_TRUE(keysDeleted);
    EXPECT_FALSE(fs::exists(bins[0] + "/vesk"));
    // The foreign link in bins[1] survives while ours in bins[0] is gone, CLAUDE.md keeps only the
    // user's line, and vesk is dropped from mcpServers.
    EXPECT_TRUE(fs::is_symlink(bins[1] + "/vesk"));
    EXPECT_EQ(test::readFile(home() + "/.claude/CLAUDE.md"), "my rules\n");
    EXPECT_EQ(installedBlockVersion(home() + "/.moltbot/workspace/USER.md"), "");
    EXPECT_FALSE(fs::exists(dataDir()));
    Json cfg = parseJson(test::readFile(home() + "/.claude.json")).value();
    EXPECT_FALSE(cfg["mcpServers"].contains("vesk"));
}

TEST_F(IntegrationsTest, ProgramPaths) {
    std::string self = appBinary();
    EXPECT_TRUE(self.starts_with("/"));
    EXPECT_TRUE(fs::exists(self));
    setenv("APPIMAGE", binary.c_str(), 1);
    EXPECT_EQ(appBinary(), binary);
    unsetenv("APPIMAGE");

    useStandInClaude();
    // findClaude takes claude from PATH first, and when PATH holds none it falls back to
    // ~/.local/bin.
    EXPECT_EQ(findClaude(), std::string(VESK_SOURCE_DIR) + "/tests/standins/claude");
    setenv("PATH", "/nonexistent", 1);
    fs::create_directories(home() + "/.local/bin");
    test::writeFile(home() + "/.local/bin/claude", "");
    EXPECT_EQ(findClaude(), home() + "/.local/bin/claude");

    // cliLinkPath gives the link path in the first existing folder, or empty when none exists. It
    // removes the probe file it creates to test writing.
    EXPECT_EQ(cliLinkPath(bins), "");
    fs::create_directories(bins[1]);
    EXPECT_EQ(cliLinkPath(bins), bins[1] + "/vesk");
    EXPECT_TRUE(fs::is_empty(bins[1])) << "the probe is removed";
}

} // namespace
