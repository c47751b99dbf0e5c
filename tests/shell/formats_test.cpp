// Stored files and wire formats, byte for byte: records written from known values give the
// fixtures' text, and the fixtures read and written again give the same text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/mcp_records.h"
#include "agent/mcp_server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesession.h"
#include "claude/integrations.h"
#include "shell/app.h"
#include "shell/snapshot.h"
#include "store/awakehold.h"
#include "store/config.h"
#include "store/gitflow.h"
#include "store/gitops.h"
#include "store/progress.h"
#include "store/secretactivity.h"
#include "store/secrets.h"
#include "support/test_env.h"
#include "terminal/claudehook.h"
#include "terminal/term.h"

using namespace vesk;

namespace {

std::string fixture(const std::string& name) {
    return test::readFile(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/formats/" + name);
}

Json fixtureJson(const std::string& name) { return parseJson(fixture(name)).value(); }

// The record's full form reads and writes back unchanged, and the known value writes it too;
// an empty record writes the empty form.
template <class T>
void roundTrip(const Json& set, const char* name, const T& full) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(set.contains(name));
    const Json& want = set[name]["full"];
    EXPECT_EQ(dumpJson(rec::encode(want.get<T>())), dumpJson(want));
    EXPECT_EQ(dumpJson(rec::encode(full)), dumpJson(want));
    EXPECT_EQ(dumpJson(rec::encode(T{})), dumpJson(set[name]["empty"]));
}

Commit commit(const std::string& n) {
    return Commit{"h" + n + "0123456789abcdef0123456789abcdef0123", "h" + n, "subject " + n,
                  1700000000 + static_cast<int64_t>(n[0])};
}

cardBinding card() { return cardBinding{"card-1", "API-7", "cp-1", "the brief"}; }

Worktree fullWorktree() {
    Worktree w{"/w/repo-worktrees/feat", "acme/feat", "abc123", true, true, true, true, 3, 2, 1, 4, commit("a")};
    w.claude = Json{{"active", true}, {"lastActivity", 5}, {"lastAction", "Edit x"}};
    w.progress = Json::array({Json{{"label", "p"}}});
    w.card = Json{{"cardId", "c"}, {"cardRef", "r"}, {"tab", "t"}};
    w.base = "main";
    w.merged = true;
    w.forkPoint = commit("f");
    w.aheadOfBase = 6;
    w.behindBase = 7;
    w.commits = {commit("b"), commit("c")};
    w.added = 8;
    w.deleted = 9;
    return w;
}

RepoState fullRepo() { return RepoState{"/w/repo", "repo", true, "an error", {fullWorktree(), Worktree{}}, "main", {commit("d")}}; }

Progress fullProgress() {
    return Progress{"0123456789abcdef", "/w/repo", "Running tests", 40, 2, 5, "running", 1700000000, 1700000100,
                    "claude", true, true, 12, "Bash"};
}

AwakeHold fullHold() {
    return AwakeHold{"s-0123456789abcdef", "0123456789abcdef", "claude", "Release build", 1700000000, 1700000060,
                     1700007200, 1700003600, 300, 1700003900};
}

SecretExposure fullExposure() {
    return SecretExposure{"e1", "s1", "p1", "API_KEY", "printed", "mcp", "claude", "sess", "/w", 10, 5, 2, true};
}

restoreEntry fullRestore() { return restoreEntry{"/w", "aGk=", 120, 40, "claude --resume 'x'", "red", "g1", "Mine", card(), "tok"}; }

Project fullProject() {
    return Project{"0123456789abcdef", "Acme", "d", {"/w/a", "/w/b"}, false, "0123456789abcdef.png", 5, true, true,
                   "cp", 3, "editor", "ucp", 4, 6, "acme/", 1, 2};
}

class Formats : public test::TempHomeTest {};

} // namespace

TEST(FormatsWire, PageRecords) {
    Json set = fixtureJson("wire.json");
    roundTrip(set, "Commit", commit("x"));
    roundTrip(set, "Branch", Branch{"origin/main", true, true});
    roundTrip(set, "CwdGit", CwdGit{true, "main", 1, 2, 3, 4, 5});
    roundTrip(set, "CreateWorktreeRequest", CreateWorktreeRequest{"/w/r", "/w/r-wt/x", "x", true, "main", true});
    roundTrip(set, "Worktree", fullWorktree());
    roundTrip(set, "RepoState", fullRepo());
    roundTrip(set, "ProjectState",
              ProjectState{"p1", "Acme", "desc", "/icons/p1.png", true, true, "cp1", "owner", "acme/", {fullRepo()}});
    roundTrip(set, "SecretExposure", fullExposure());
    roundTrip(set, "SecretMeta", SecretMeta{"s1", "p1", "API_KEY", "d", true, "abcd…****", 7, 8, "exec", fullExposure()});
    roundTrip(set, "ContextMeta", ContextMeta{"c1", "p1", "notes", "d", true, 9});
    roundTrip(set, "CommandHistEntry", CommandHistEntry{"make", "/w", 2, 300, 1700000000});
    roundTrip(set, "SecretActivityEntry",
              SecretActivityEntry{"a1", "exec", "p1", "s1", "API_KEY", {"s1", "s2"}, "make ${API_KEY}", "/w", "sess",
                                  "claude", "cli", 1, 250, 1700000000});
    roundTrip(set, "Claude", Claude{true, 1700000000, "Edit main.go"});
    roundTrip(set, "AppInfo", AppInfo{"Vesk", "0.5.16", true});
    roundTrip(set, "WindowPrefs", WindowPrefs{80, 20, true, 1000, 700});
    roundTrip(set, "IntegrationsStatus",
              IntegrationsStatus{{true, true, "cli", true}, {true, false, "claude", true}, {false, false, "moltbot", true}});
    roundTrip(set, "Progress", fullProgress());
    roundTrip(set, "AwakeHold", fullHold());
    roundTrip(set, "mirrorClient", mirrorClient{"m1", "Laptop"});
    roundTrip(set, "cardBinding", card());
    roundTrip(set, "termSession",
              termSession{"0123456789abcdef", "/w", "bash", 120, 40, 1700000000, true, true, "main", "red", "g1",
                          "Mine", card(), {mirrorClient{"m1", "Laptop"}}});
    roundTrip(set, "restoreEntry", fullRestore());
    roundTrip(set, "Project", fullProject());
}

TEST(FormatsWire, McpReplies) {
    Json set = fixtureJson("mcp-records.json");
    roundTrip(set, "okOut", okOut{"done"});
    roundTrip(set, "worktreeOut", worktreeOut{"/w/r", "/w/x", "x"});
    roundTrip(set, "itemHeader", itemHeader{"KEY", "d"});
    roundTrip(set, "secretOut", secretOut{"KEY", true, "ab…****", "d", true});
    roundTrip(set, "execOut", execOut{"out\n", 3});
    roundTrip(set, "contextOut", contextOut{"n", "d", "content"});
    roundTrip(set, "progressOut", progressOut{"session 0123", "0123456789abcdef", "/w", "label", 40, "running"});
    roundTrip(set, "keepAwakeOut", keepAwakeOut{"held", fullHold(), {fullHold(), AwakeHold{}}});

    mcpServer srv;
    auto list = srv.server().handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(dumpJson(*list), fixture("mcp-tools-list.json"));
}

TEST(FormatsWire, ConfigFile) {
    Config full;
    full.projects = {fullProject(), Project{}};
    full.projectsNull = false;
    full.projects[1].reposNull = true;
    full.window = WindowPrefs{80, 20, true, 1000, 700};
    full.chat = ChatPrefsStored{"openai", "gpt"};
    full.keepAwake = KeepAwakePrefs{2, 30, false};
    full.mirror = false;
    full.providers = R"({"startModel":"x/y","hidden":["zai"],"n":{"a":1}})";
    full.chatServedModels = {ChatModel{"m1", "Model One"}, ChatModel{"m2", "Two"}};
    full.cloudDeviceId = "dev";
    full.cloudEmail = "a@b.c";
    full.cloudSignInLost = CloudSignInLost{1700000000, "a@b.c"};
    full.pinnedKeys = {{"u2", "AQ=="}, {"u1", "AA=="}};
    full.cloudExcluded = {"cp9"};
    full.claudeAccounts = {ClaudeAccountConfig{"a1", "work", "claude-work", 7}};
    full.secretScan = true;
    full.repos = {"/legacy"};
    EXPECT_EQ(encodeConfig(full), fixture("config-full.json"));
    EXPECT_EQ(encodeConfig(Config{}), fixture("config-empty.json"));

    Config partial;
    partial.projects = {Project{}};
    partial.projectsNull = false;
    partial.chat = ChatPrefsStored{};
    partial.cloudSignInLost = CloudSignInLost{};
    partial.secretScan = false;
    partial.providers = "[1]"; // not an object: left out
    EXPECT_EQ(encodeConfig(partial), fixture("config-partial.json"));

    for (const char* name : {"config-full.json", "config-empty.json", "config-partial.json"}) {
        SCOPED_TRACE(name);
        auto cfg = decodeConfig(fixture(name));
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(encodeConfig(*cfg), fixture(name));
    }
    // Nulls, missing keys and unknown keys read as the old reader did.
    auto odd = decodeConfig(fixture("config-odd-in.json"));
    ASSERT_TRUE(odd) << odd.error().message();
    EXPECT_EQ(encodeConfig(*odd), fixture("config-odd-out.json"));
}

TEST_F(Formats, ProgressHoldAndRestoreFiles) {
    std::string dir = home() + "/files";
    Progress min;
    min.path = "/w/repo";
    min.state = "running";
    AwakeHold hmin;
    hmin.key = "p-42";
    struct Case {
        const char* fixture;
        std::function<Result<void>()> write;
        std::string file;
    };
    Case cases[] = {
        {"progress-full.json", [&] { return writeProgress(dir, fullProgress()); }, progressPath(dir, fullProgress())},
        {"progress-min.json", [&] { return writeProgress(dir, min); }, progressPath(dir, min)},
        {"hold-full.json", [&] { return writeAwakeHold(dir, fullHold()); }, dir + "/s-0123456789abcdef.json"},
        {"hold-min.json", [&] { return writeAwakeHold(dir, hmin); }, dir + "/p-42.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        ASSERT_TRUE(c.write());
        EXPECT_EQ(test::readFile(c.file), fixture(c.fixture));
    }

    // Read back and written again through the records.
    Progress p;
    ASSERT_TRUE(writeFileAtomic(dir + "/in.json", fixture("progress-full.json"), 0644));
    ASSERT_TRUE(readProgressFile(dir + "/in.json", p));
    EXPECT_EQ(dumpJson(Json(p)), fixture("progress-full.json"));
    AwakeHold h;
    ASSERT_TRUE(writeFileAtomic(dir + "/in.json", fixture("hold-full.json"), 0644));
    ASSERT_TRUE(readAwakeHoldFile(dir + "/in.json", h));
    EXPECT_EQ(dumpJson(Json(h)), fixture("hold-full.json"));

    std::vector<restoreEntry> entries{fullRestore(), restoreEntry{}};
    EXPECT_EQ(dumpJson(Json(entries)), fixture("restore-sessions.json"));
    EXPECT_EQ(dumpJson(Json(fixtureJson("restore-sessions.json").get<std::vector<restoreEntry>>())),
              fixture("restore-sessions.json"));
}

TEST_F(Formats, ClaudeSessionRecords) {
    std::string sessions = veskClaudeSessionsDir(); // where the desktop reads them
    setenv("VESK_CLAUDE_SESSIONS_DIR", sessions.c_str(), 1);
    setenv("VESK_PROGRESS_DIR", (home() + "/progress").c_str(), 1);
    setenv("VESK_KEEPAWAKE_DIR", (home() + "/keepawake").c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", "/home/u/.claude-work", 1);
    handleClaudeHookEvent("0123456789abcdef", Json{{"hook_event_name", "SessionStart"}, {"session_id", "abc-123"},
                                                   {"cwd", "/w/repo"}, {"transcript_path", "/t/abc.jsonl"},
                                                   {"source", "startup"}});
    EXPECT_EQ(test::readFile(sessions + "/0123456789abcdef.json"), fixture("claude-session-full.json"));
    auto s = readClaudeTabSession("0123456789abcdef");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sessionID, "abc-123");
    EXPECT_EQ(s->cwd, "/w/repo");
    EXPECT_EQ(s->configDir, "/home/u/.claude-work");

    unsetenv("CLAUDE_CONFIG_DIR");
    handleClaudeHookEvent("0123456789abcdef", Json{{"hook_event_name", "SessionStart"}, {"session_id", "abc-123"}});
    EXPECT_EQ(test::readFile(sessions + "/0123456789abcdef.json"), fixture("claude-session-partial.json"));
    s = readClaudeTabSession("0123456789abcdef");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "");
    for (const char* name : {"VESK_CLAUDE_SESSIONS_DIR", "VESK_PROGRESS_DIR", "VESK_KEEPAWAKE_DIR"}) unsetenv(name);
}
