/*
 * Tests how ensureClaudeHook and removeClaudeHook edit home()/.claude/settings.json, and the
 * helpers behind them. Install puts one entry, running the given binary with args ["claude-hook"],
 * under each of seven events. isVeskHook recognises an entry by those args alone, so a binary at a
 * new path updates the existing entry instead of adding another. Removal takes out only such
 * entries, and both calls leave unparsable files, user entries and unrelated keys as they were.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesettings.h"
#include "support/test_env.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// The seven events, in the order the written hooks object is expected to list them.
const char* const kEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                               "Notification", "Stop",             "SessionEnd"};

class ClaudeSettingsTest : public test::TempHomeTest {
protected:
    std::string settings() const { return home() + "/.claude/settings.json"; }
    // .value() throws if the settings file does not parse, which fails the test.
    Json read() { return parseJson(test::readFile(settings())).value(); }
    static Json ours(const std::string& bin) {
        return {{"type", "command"}, {"command", bin}, {"args", Json::array({"claude-hook"})}};
    }
    // Counts the entries isVeskHook accepts across every group of one event; used to check that
    // there is exactly one per event.
    static int countOurs(const Json& groups) {
        int n = 0;
        for (const auto& g : groups)
            for (const auto& e : g["hooks"]) n += isVeskHook(e);
        return n;
    }
};

TEST_F(ClaudeSettingsTest, NothingWithoutClaudeCode) {
    ensureClaudeHook("/opt/vesk/vesk");
    EXPECT_FALSE(fs::exists(home() + "/.claude"));
}

TEST_F(ClaudeSettingsTest, BlankFileGetsTheSevenEvents) {
    fs::create_directories(home() + "/.claude");
    // A file of only whitespace is treated like an empty object: the result holds just the hooks
    // key, each event has one group, and only PostToolUse gets a matcher.
    test::writeFile(settings(), "  \n");
    ensureClaudeHook("/opt/vesk/vesk");
    Json j = read();
    ASSERT_EQ(j.size(), 1u);
    ASSERT_EQ(j["hooks"].size(), 7u);
    size_t i = 0;
    for (auto& [name, groups] : j["hooks"].items()) {
        EXPECT_EQ(name, kEvents[i++]);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0]["hooks"][0], ours("/opt/vesk/vesk"));
        if (name == "PostToolUse") EXPECT_EQ(groups[0]["matcher"], "Artifact|mcp__claude_ai_Claude_Docs__.*");
        else EXPECT_FALSE(groups[0].contains("matcher"));
    }
}

TEST_F(ClaudeSettingsTest, MissingFileIsCreatedShared) {
    fs::create_directories(home() + "/.claude");
    ensureClaudeHook("/opt/vesk/vesk");
    struct stat st;
    ASSERT_EQ(::stat(settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ClaudeSettingsTest, InvalidSettingsAreNotTouched) {
    fs::create_directories(home() + "/.claude");
    // A truncated object and a top-level array are both left byte for byte, by install and by
    // removal.
    for (const char* text : {"{\"hooks\": ", "[1,2]"}) {
        test::writeFile(settings(), text);
        ensureClaudeHook("/opt/vesk/vesk");
        EXPECT_EQ(test::readFile(settings()), text);
        removeClaudeHook();
        EXPECT_EQ(test::readFile(settings()), text);
    }
}

TEST_F(ClaudeSettingsTest, InstallTwiceAndAfterAMove) {
    fs::create_directories(home() + "/.claude");
    test::writeFile(settings(), R"({"model": "opus", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]}})");
    ensureClaudeHook("/opt/vesk/vesk");
    struct stat before;
    ASSERT_EQ(::stat(settings().c_str(), &before), 0);
    ensureClaudeHook("/opt/vesk/vesk");
    struct stat after;
    ASSERT_EQ(::stat(settings().c_str(), &after), 0);
    // The inode changes only if the file is replaced, so this catches a rewrite that swaps in a
    // new file.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is not rewritten";

    Json j = read();
    EXPECT_EQ(j["model"], "opus");
    for (const char* ev : kEvents) EXPECT_EQ(countOurs(j["hooks"][ev]), 1) << ev;
    // The user's Stop group stays first, and ours is added as a second group rather than merged
    // into it.
    EXPECT_EQ(j["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");

    // The user moved our entry next to their own; a moved executable is written over in place.
    j["hooks"]["Stop"][0]["hooks"].push_back(j["hooks"]["Stop"][1]["hooks"][0]);
    j["hooks"]["Stop"].erase(1);
    test::writeFile(settings(), dumpJson(j, 2));
    ensureClaudeHook("/new/place/vesk");
    j = read();
    for (const char* ev : kEvents) {
        ASSERT_EQ(countOurs(j["hooks"][ev]), 1) << ev;
    }
    ASSERT_EQ(j["hooks"]["Stop"].size(), 1u);
    EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"][1], ours("/new/place/vesk"));
    EXPECT_EQ(j["hooks"]["SessionStart"][0]["hooks"][0]["command"], "/new/place/vesk");
}

TEST_F(ClaudeSettingsTest, UsersOwnHookScriptsAreNeverOurs) {
    fs::create_directories(home() + "/.claude");
    // This entry has no args, so isVeskHook rejects it. Removal must restore the list exactly and
    // drop the six events that held only our groups.
    Json user = {{"type", "command"}, {"command", "~/bin/my-claude-hook.sh"}};
    Json start = Json::array({Json{{"hooks", Json::array({user})}}});
    test::writeFile(settings(), dumpJson(Json{{"hooks", {{"SessionStart", start}}}}));
    ensureClaudeHook("/opt/vesk/vesk");
    Json j = read();
    ASSERT_EQ(j["hooks"]["SessionStart"].size(), 2u);
    EXPECT_EQ(j["hooks"]["SessionStart"][0]["hooks"][0], user);
    removeClaudeHook();
    j = read();
    EXPECT_EQ(j["hooks"]["SessionStart"], start);
    EXPECT_EQ(j["hooks"].size(), 1u);
}

TEST_F(ClaudeSettingsTest, RemovalKeepsTheUsersEntries) {
    fs::create_directories(home() + "/.claude");
    ensureClaudeHook("/opt/vesk/vesk");
    Json j = read();
    Json mine = {{"type", "command"}, {"command", "say done"}};
    j["hooks"]["Stop"][0]["hooks"].push_back(mine);
    // A string where a group should be, plus an unrelated top-level key, must both survive
    // removal.
    j["hooks"]["Stop"].push_back("not a group");
    j["other"] = Json::array({1, 2});
    test::writeFile(settings(), dumpJson(j));
    removeClaudeHook();
    j = read();
    EXPECT_EQ(j["other"], Json::array({1, 2}));
    // Events whose groups were all ours are deleted, leaving only Stop with the user's entry and
    // the string.
    ASSERT_EQ(j["hooks"].size(), 1u);
    ASSERT_EQ(j["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"], Json::array({mine}));
    EXPECT_EQ(j["hooks"]["Stop"][1], "not a group");
}

TEST(ClaudeSettings, EntryHelpers) {
    // A bare string, claude-hook inside the command text, and extra args are all rejected. Any
    // command with args of exactly ["claude-hook"] is accepted.
    EXPECT_FALSE(isVeskHook("claude-hook"));
    EXPECT_FALSE(isVeskHook(Json{{"command", "/x/vesk claude-hook"}}));
    EXPECT_FALSE(isVeskHook(Json{{"command", "x"}, {"args", {"claude-hook", "--other"}}}));
    EXPECT_TRUE(isVeskHook(Json{{"command", "/old/vesk"}, {"args", {"claude-hook"}}}));

    // A value that is not a list starts a new one; a group keeps the user's matcher unless we set one.
    Json groups = installHookEntry("junk", "/v", "");
    ASSERT_EQ(groups.size(), 1u);
    groups[0]["matcher"] = "Bash";
    // An empty matcher argument keeps the user's Bash; a non-empty one replaces it.
    groups = installHookEntry(groups, "/v", "");
    EXPECT_EQ(groups[0]["matcher"], "Bash");
    groups = installHookEntry(groups, "/v", "Artifact");
    EXPECT_EQ(groups[0]["matcher"], "Artifact");

    Json mixed = Json::array({Json{{"hooks", Json::array()}}, Json{{"matcher", "x"}}, 5});
    // A group whose hooks list is empty is dropped, while a group without a hooks key and a
    // non-object element are kept. An object instead of a list gives an empty list.
    EXPECT_EQ(stripHookCommand(mixed), Json::array({Json{{"matcher", "x"}}, 5}));
    EXPECT_EQ(stripHookCommand(Json::object()), Json::array());
}

TEST(WriteIfChanged, FollowsALinkedFile) {
    test::TempDir d;
    test::writeFile(d / "real.md", "old");
    fs::create_symlink(d / "real.md", d / "link.md");
    // The write goes through the link to real.md, and the link itself stays a link.
    ASSERT_TRUE(writeIfChanged(d / "link.md", "new", 0644));
    EXPECT_TRUE(fs::is_symlink(d / "link.md"));
    EXPECT_EQ(test::readFile(d / "real.md"), "new");
}

} // namespace
