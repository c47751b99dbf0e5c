// Claude accounts on real temp folders: name rules, profiles, scripts, status, `vesk account-run`.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "claude/accountprofile.h"
#include "store/config.h"
#include "support/test_env.h"
#include "terminal/accounts.h"
#include "terminal/accountstatus.h"

using namespace vesk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class AccountsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        bin = home() + "/.local/bin";
        fs::create_directories(bin);
        keep("VESK_BIN_DIRS", bin);
        keep("PATH", standins() + ":" + bin + ":/usr/bin:/bin");
        keep("APPIMAGE", VESK_BIN); // the scripts start the built vesk
        log = home() + "/claude-runs.jsonl";
        keep("CLAUDE_STANDIN_LOG", log);
        keep("CLAUDE_STANDIN_AUTH_STATUS", "");
        auto s = newConfigStore();
        ASSERT_TRUE(s) << s.error().message();
        store = std::move(*s);
    }
    void TearDown() override {
        for (auto& [k, v] : saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        TempHomeTest::TearDown();
    }
    void keep(const std::string& k, const std::string& v) {
        const char* old = std::getenv(k.c_str());
        saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    static std::string standins() { return std::string(VESK_SOURCE_DIR) + "/tests/standins"; }
    std::vector<Json> runs() {
        std::vector<Json> out;
        for (const auto& line : splitString(test::readFile(log), '\n'))
            if (!line.empty()) out.push_back(parseJson(line).value());
        return out;
    }
    ClaudeAccountConfig add(const std::string& alias, const std::string& command) {
        auto a = addClaudeAccount(*store, alias, command);
        EXPECT_TRUE(a) << a.error().message();
        return a ? *a : ClaudeAccountConfig{};
    }
    static void signIn(const std::string& folder, const std::string& email) {
        fs::create_directories(folder);
        test::writeFile(folder + "/.standin-auth.json",
                        dumpJson(Json{{"email", email}, {"orgName", "Acme"}, {"subscriptionType", "pro"}}));
    }
    std::string bin, log;
    std::unique_ptr<configStore> store;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::string linkTarget(const std::string& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p)) ? fs::read_symlink(p, ec).string() : "";
}

// Accounts are added in order against one store, so each case is checked against those accepted
// before it. The accepted cases are Équipe Nord, the 40 é alias, numbers, Ok and Old one; with
// work that makes the six accounts counted below, and the last accepted is accounts[5].
TEST_F(AccountsTest, NameRules) {
    add("work", "work");
    // A script in bin without the Vesk marker: it blocks the command name tool and must come
    // through untouched.
    test::writeFile(bin + "/tool", "#!/bin/sh\necho mine\n");
    // A script of ours that no account owns any more may be taken over.
    test::writeFile(bin + "/old", "#!/bin/sh\n# Vesk Claude account command: gone\nexec true\n");
    // 65 characters is rejected while the 64-character command below is accepted, which pins the
    // command length limit at 64.
    std::string longCommand(65, 'a');
    struct Case {
        std::string alias, command, error; // empty error: accepted
    } cases[] = {
        {"Work", "work2", "there is already an account called work"},
        {"Other", "work", "work is already the command of work"},
        {"Other", "claude", "claude is taken"},
        {"Other", "vesk", "vesk is taken"},
        {"Other", "ls", "ls is already a command on this computer (/usr/bin/ls)"},
        {"Other", longCommand, "a command name is letters, digits, dots, dashes and underscores, starting with a letter or digit"},
        {"Other", "-x", "a command name is letters, digits, dots, dashes and underscores, starting with a letter or digit"},
        {"Other", "a b", "a command name is letters, digits, dots, dashes and underscores, starting with a letter or digit"},
        {"Other", "tool", bin + "/tool already exists and is not a Vesk account command"},
        {"-lead", "lead", "an alias is up to 40 letters, digits, spaces, dots and dashes"},
        {std::string(41, 'b'), "b41", "an alias is up to 40 letters, digits, spaces, dots and dashes"},
        {"   ", "blank", "an alias is up to 40 letters, digits, spaces, dots and dashes"},
        {"Équipe Nord", "equipe", ""},
        {[] { std::string s; for (int i = 0; i < 40; i++) s += "é"; return s; }(), "e40", ""},
        {"a/b", "slash", "an alias is up to 40 letters, digits, spaces, dots and dashes"},
        {"a\xff", "badbyte", "an alias is up to 40 letters, digits, spaces, dots and dashes"},
        {"٣ Ⅻ ½", "numbers", ""},
        {"Ok", std::string(64, 'c'), ""},
        {"  Old one  ", " old ", ""},
    };
    for (const auto& c : cases) {
        auto r = addClaudeAccount(*store, c.alias, c.command);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.alias << ": " << r.error().message();
        } else {
            // ASSERT rather than EXPECT, because reading r.error() below is only valid when the
            // add failed.
            ASSERT_FALSE(r) << c.alias << " / " << c.command;
            // ls may live in /bin on some systems
            if (c.command == "ls") EXPECT_TRUE(r.error().message().starts_with("ls is already a command on this computer ("));
            else EXPECT_EQ(r.error().message(), c.error) << c.alias << " / " << c.command;
        }
    }
    auto accounts = store->claudeAccounts();
    ASSERT_EQ(accounts.size(), 6u);
    EXPECT_EQ(accounts[5].alias, "Old one");
    EXPECT_EQ(accounts[5].command, "old");
    // True only if the leftover script in bin was rewritten for this account.
    EXPECT_TRUE(accountCommandInstalled(accounts[5])) << "the leftover script is overwritten";
    EXPECT_EQ(test::readFile(bin + "/tool"), "#!/bin/sh\necho mine\n");
}

TEST_F(AccountsTest, AddRenameChangeCommandRemoveOnDisk) {
    // A ~/.claude with settings.json and a ~/.claude.json holding keys that should be copied into
    // the profile and keys that should not.
    fs::create_directories(home() + "/.claude");
    test::writeFile(home() + "/.claude/settings.json", "{\"hooks\":{}}");
    // userID and each project's history are not copied. /src/none has nothing but history, so it
    // disappears from the synced file altogether.
    test::writeFile(home() + "/.claude.json", dumpJson(Json{
        {"theme", "dark"}, {"userID", "not copied"}, {"mcpServers", {{"vesk", {{"command", "vesk"}}}}},
        {"projects", {{"/src/app", {{"allowedTools", {"Bash"}}, {"history", {"not copied"}}}}, {"/src/none", {{"history", 1}}}}}}));

    ClaudeAccountConfig a = add("Work", "work");
    // The id is 12 lowercase hex characters, and the profile folder is named after it.
    ASSERT_EQ(a.id.size(), 12u);
    EXPECT_TRUE(isLowerHex(a.id, 12));
    std::string profile = dataDir() + "/claude-accounts/" + a.id;
    EXPECT_EQ(a.dir(), profile);
    // Both the claude-accounts folder and each profile are private to the owner (0700).
    EXPECT_EQ(fs::status(dataDir() + "/claude-accounts").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

    // The script: a shell line, the marker with the alias, and the single-quoted executable.
    std::string script = test::readFile(bin + "/work");
    EXPECT_EQ(script, "#!/bin/sh\n# Vesk Claude account command: Work\nexec '" + std::string(VESK_BIN) +
                          "' account-run " + a.id + " \"$@\"\n");
    // The script is executable by everyone (0755).
    EXPECT_EQ(fs::status(bin + "/work").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(isVeskAccountCommand(bin + "/work"));
    EXPECT_TRUE(accountCommandInstalled(a));

    // Shared folders and files are links into ~/.claude; a missing shared file gets none.
    for (const char* f : {"projects", "skills", "plugins", "agents", "commands", "output-styles", "plans", "file-history"}) {
        EXPECT_EQ(linkTarget(profile + "/" + f), home() + "/.claude/" + f) << f;
        EXPECT_TRUE(fs::is_directory(home() + "/.claude/" + f)) << f;
    }
    EXPECT_EQ(linkTarget(profile + "/settings.json"), home() + "/.claude/settings.json");
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile + "/CLAUDE.md")));

    // Only theme, mcpServers and each project's allowedTools survive the sync, and the file is
    // owner read/write only (0600).
    Json synced = parseJson(test::readFile(profile + "/.claude.json")).value();
    EXPECT_EQ(synced, parseJson(R"({"mcpServers":{"vesk":{"command":"vesk"}},"theme":"dark",
                                    "projects":{"/src/app":{"allowedTools":["Bash"]}}})").value());
    EXPECT_EQ(fs::status(profile + "/.claude.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Rename: same id, profile and time; the script names the new alias.
    ASSERT_TRUE(updateClaudeAccount(*store, a.id, "Day job", "work"));
    auto after = store->claudeAccounts().at(0);
    EXPECT_EQ(after.id, a.id);
    EXPECT_EQ(after.createdAt, a.createdAt);
    EXPECT_NE(test::readFile(bin + "/work").find("# Vesk Claude account command: Day job\n"), std::string::npos);
    // a still carries the old alias Work, so the script, which now names Day job, no longer
    // matches it.
    EXPECT_FALSE(accountCommandInstalled(a)) << "a changed alias makes the old script outdated";

    // A new command: the new script, the old one gone.
    ASSERT_TRUE(updateClaudeAccount(*store, a.id, "Day job", "dayjob"));
    EXPECT_FALSE(fs::exists(bin + "/work"));
    EXPECT_TRUE(accountCommandInstalled(store->claudeAccounts().at(0)));
    EXPECT_EQ(updateClaudeAccount(*store, "000000000000", "x", "x").error().message(), "no such account");

    // Remove: signed out on its profile, script, entry and profile gone, the shared folders kept.
    signIn(profile, "me@work.example");
    ASSERT_TRUE(removeClaudeAccount(*store, a.id));
    auto all = runs();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["argv"], Json({"auth", "logout"}));
    EXPECT_EQ(all.back()["configDir"], profile);
    EXPECT_FALSE(fs::exists(bin + "/dayjob"));
    EXPECT_TRUE(store->claudeAccounts().empty());
    EXPECT_FALSE(fs::exists(profile));
    // Removal deletes the links but leaves their targets in ~/.claude alone.
    EXPECT_TRUE(fs::is_directory(home() + "/.claude/projects"));
    EXPECT_EQ(test::readFile(home() + "/.claude/settings.json"), "{\"hooks\":{}}");
    EXPECT_EQ(removeClaudeAccount(*store, a.id).error().message(), "no such account");
}

TEST_F(AccountsTest, ProfilePreparation) {
    // A profile with an id of the right form, created by hand and never registered in the store.
    std::string profile = dataDir() + "/claude-accounts/0123456789ab";
    fs::create_directories(profile);
    // A real settings.json of the profile becomes the shared one when ~/.claude has none.
    test::writeFile(profile + "/settings.json", "{\"mine\":true}");
    // A real folder of the profile stays.
    fs::create_directories(profile + "/skills");
    // A link elsewhere is pointed back.
    fs::create_symlink("/tmp", profile + "/plans");
    // prepareProfile moves the profile's real settings.json into ~/.claude and links it back. It
    // keeps the real skills folder and repoints the /tmp link.
    ASSERT_TRUE(prepareProfile(profile));
    EXPECT_EQ(linkTarget(profile + "/settings.json"), home() + "/.claude/settings.json");
    EXPECT_EQ(test::readFile(home() + "/.claude/settings.json"), "{\"mine\":true}");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(profile + "/skills")));
    EXPECT_EQ(linkTarget(profile + "/plans"), home() + "/.claude/plans");
    EXPECT_FALSE(fs::exists(profile + "/.claude.json")) << "nothing to sync without ~/.claude.json";

    // A profile .claude.json that is not valid JSON stops the preparation and stays as it is.
    test::writeFile(home() + "/.claude.json", "{\"theme\":\"light\"}");
    test::writeFile(profile + "/.claude.json", "{broken");
    EXPECT_EQ(prepareProfile(profile).error().message(), profile + "/.claude.json is not valid JSON; Vesk left it as it is");
    EXPECT_EQ(test::readFile(profile + "/.claude.json"), "{broken");

    // The same values in another layout are not written again.
    test::writeFile(profile + "/.claude.json", "{ \"oauth\": 1,\n \"theme\": \"light\" }");
    ASSERT_TRUE(syncProfileClaudeJSON(profile));
    EXPECT_EQ(test::readFile(profile + "/.claude.json"), "{ \"oauth\": 1,\n \"theme\": \"light\" }");

    // Only folders inside claude-accounts are ever removed.
    EXPECT_EQ(removeProfileDir(home() + "/.claude").error().message(), "refusing to remove " + home() + "/.claude");
    EXPECT_FALSE(removeProfileDir(dataDir() + "/claude-accounts/.."));
    EXPECT_TRUE(fs::exists(home() + "/.claude/settings.json"));
}

TEST_F(AccountsTest, FailedAddLeavesNothing) {
    // A bin folder that does not exist. The error shows it with ~ for home, and neither a store
    // entry nor a profile folder is left behind.
    keep("VESK_BIN_DIRS", home() + "/missing-bin");
    auto r = addClaudeAccount(*store, "Work", "work");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no writable bin directory found (~/missing-bin)");
    EXPECT_TRUE(store->claudeAccounts().empty());
    EXPECT_TRUE(fs::is_empty(dataDir() + "/claude-accounts"));
}

TEST_F(AccountsTest, HandEditedConfigurationStaysInItsFolders) {
    // Ids and commands that are not of Vesk's form never name a path.
    ASSERT_TRUE(store->setClaudeAccounts({{"..", "Dots", "dots", 1}, {"0123456789ab", "Up", "../up", 2}}));
    // An id not of the 12-hex form yields no profile folder at all.
    EXPECT_EQ(store->claudeAccounts()[0].dir(), "");
    refreshAccountCommands(*store);
    EXPECT_TRUE(fs::is_empty(bin));
    EXPECT_FALSE(fs::exists(home() + "/.local/up"));
    signIn(home() + "/.claude", "me@example.com");
    // Removing the ".." entry succeeds without signing out the default ~/.claude account and
    // without touching the data folder.
    ASSERT_TRUE(removeClaudeAccount(*store, ".."));
    EXPECT_TRUE(fs::exists(home() + "/.claude/.standin-auth.json")) << "the default account stays signed in";
    EXPECT_TRUE(fs::exists(dataDir()));
    // A bad id is refused the same way as a removed account, with exit status 1.
    auto r = test::runVesk({"account-run", ".."});
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(AccountsTest, RefreshRewritesMissingAndOutdatedScripts) {
    ClaudeAccountConfig a = add("Work", "work");
    fs::remove(bin + "/work");
    EXPECT_FALSE(accountCommandInstalled(a));
    refreshAccountCommands(*store);
    EXPECT_TRUE(accountCommandInstalled(a));
    // The marker line still names Work, but the exec line differs, so the script counts as
    // outdated.
    test::writeFile(bin + "/work", "#!/bin/sh\n# Vesk Claude account command: Work\nexec /old/vesk account-run x\n");
    EXPECT_FALSE(accountCommandInstalled(a));
    refreshAccountCommands(*store);
    EXPECT_TRUE(accountCommandInstalled(a));
}

TEST_F(AccountsTest, AccountRun) {
    // No id gives the usage text and exit status 2. An unknown id gives exit status 1 with the
    // removed-account message.
    auto usage = test::runVesk({"account-run"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err, "usage: vesk account-run <account id> [claude arguments]\n");
    auto gone = test::runVesk({"account-run", "abcdefabcdef", "--x"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, "vesk: this Claude account was removed from Vesk. Remove the command or add the account again "
                        "in Settings, AI & Agents, Claude Code.\n");

    ClaudeAccountConfig a = add("Work", "work");
    // The profile is repaired on every run.
    fs::remove(a.dir() + "/projects");
    ProcessSpec spec;
    // The script is run through sh, so the path is the one a user would type. "two words" checks
    // that "$@" passes each argument through intact.
    spec.argv = {"sh", bin + "/work", "--x", "two words"};
    spec.env = environWith({{"CLAUDE_CONFIG_DIR", "/elsewhere"}});
    spec.timeout = 60s;
    auto r = runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["argv"], Json({"--x", "two words"}));
    EXPECT_EQ(all[0]["configDir"], a.dir());
    EXPECT_EQ(linkTarget(a.dir() + "/projects"), home() + "/.claude/projects");

    // PATH points nowhere and SHELL is /bin/false. HOME is passed so the child still finds this
    // test's accounts.
    keep("PATH", "/nonexistent");
    auto missing = test::runVesk({"account-run", a.id}, "", std::nullopt, {{"HOME", home()}, {"SHELL", "/bin/false"}});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "vesk: Claude Code was not found on this computer.\n");
}

// ---- status ----

TEST_F(AccountsTest, StatusEntries) {
    // Both accounts get the same cached usage file, but only a is signed in.
    ClaudeAccountConfig a = add("Work", "work");
    ClaudeAccountConfig b = add("Spare", "spare");
    signIn(a.dir(), "me@work.example");
    test::writeFile(a.dir() + "/.claude.json", dumpJson(Json{{"cachedUsageUtilization", {
        {"fetchedAtMs", 1700000000999LL},
        {"utilization", {{"five_hour", {{"utilization", 41.5}, {"resets_at", "2026-12-15T05:00:00Z"}}},
                         {"seven_day", {{"utilization", 41.49}}}}}}}}));
    // Usage is read only for accounts that are signed in.
    test::writeFile(b.dir() + "/.claude.json", test::readFile(a.dir() + "/.claude.json"));

    auto list = claudeAccountStatuses(*store);
    // The default account comes first, then the accounts in the order they were added.
    ASSERT_EQ(list.size(), 3u);
    Json def = list[0], work = list[1], spare = list[2];
    // The default account answers JSON with exit status 1: the entry is filled, without an error.
    EXPECT_EQ(def, parseJson(R"({"id":"","alias":"","command":"claude","default":true,"loggedIn":false,"email":"",
                                 "plan":"","org":"","commandInstalled":true,"usageFetchedAt":0})").value());
    // Percent is rounded: 41.5 becomes 42 and 41.49 becomes 41. fetchedAtMs 1700000000999 becomes
    // 1700000000 seconds, and a missing resets_at becomes "".
    EXPECT_EQ(work, parseJson(R"({"id":")" + a.id + R"(","alias":"Work","command":"work","default":false,
        "loggedIn":true,"email":"me@work.example","plan":"pro","org":"Acme","commandInstalled":true,
        "fiveHour":{"percent":42,"resetsAt":"2026-12-15T05:00:00Z"},"sevenDay":{"percent":41,"resetsAt":""},
        "usageFetchedAt":1700000000})").value());
    EXPECT_FALSE(spare.contains("fiveHour"));
    EXPECT_EQ(spare["usageFetchedAt"], 0);
}

TEST_F(AccountsTest, CachedUsageEdges) {
    // Each case gives the cached file, the five-hour window expected from it, and the fetched time
    // in seconds.
    struct Case {
        const char* file;
        const char* fiveHour; // JSON of the window or "none"
        int64_t fetched;
    } cases[] = {
        {R"({"cachedUsageUtilization":{"fetchedAtMs":2000,"utilization":{"five_hour":{"resets_at":"x"}}}})", "none", 2},
        {R"({"cachedUsageUtilization":{"fetchedAtMs":"soon","utilization":{"five_hour":{"utilization":3}}}})", "none", 0},
        {R"({"cachedUsageUtilization":{"fetchedAtMs":1000,"utilization":{"five_hour":{"utilization":-0.2}}}})",
         R"({"percent":0,"resetsAt":""})", 1},
        {R"({"cachedUsageUtilization":{"fetchedAtMs":1000,"utilization":{"five_hour":{"utilization":1e300}}}})", "none", 1},
        {R"({"other":1})", "none", 0},
        {"not json", "none", 0},
    };
    for (const auto& c : cases) {
        test::writeFile(home() + "/u.json", c.file);
        // A fresh status for each case, so no field carries over from the previous file.
        ClaudeAccountStatus s;
        cachedUsage(home() + "/u.json", s);
        EXPECT_EQ(s.fiveHour ? dumpJson(*s.fiveHour) : "none", c.fiveHour) << c.file;
        EXPECT_EQ(s.usageFetchedAt, c.fetched) << c.file;
    }
}

TEST_F(AccountsTest, StatusAnswersThatCannotBeRead) {
    ClaudeAccountStatus s;
    keep("CLAUDE_STANDIN_AUTH_STATUS", "garble");
    EXPECT_EQ(authStatus("", s).error().message(), "claude auth status gave no answer Vesk can read");

    // A status run that hangs is killed with its whole process group.
    keep("CLAUDE_STANDIN_AUTH_STATUS", "hang");
    auto r = authStatus("", s, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "claude auth status: timed out after 5s");
    int child = 0;
    for (const auto& run : runs())
        if (run.contains("hungChild")) child = run["hungChild"].get<int>();
    ASSERT_GT(child, 0);
    // True once the process is gone: its stat file cannot be read, or it is a zombie. The state
    // letter comes two characters after the last ')', because rfind skips any ')' inside the
    // command name.
    auto gone = [&] {
        std::string stat = test::readFile("/proc/" + std::to_string(child) + "/stat");
        auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    };
    // Polls for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && !gone(); i++) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone()) << "the stand-in's child outlived it";
    // Kills any straggler so it cannot outlive the test.
    if (!gone()) ::kill(child, SIGKILL);
}

TEST_F(AccountsTest, WithoutClaudeCode) {
    ClaudeAccountConfig a = add("Work", "work");
    signIn(a.dir(), "me@work.example");
    keep("PATH", "/nonexistent");
    keep("SHELL", "/bin/false");
    // Every entry, the default one included, carries the not-found error and is not logged in.
    for (const auto& s : claudeAccountStatuses(*store)) {
        EXPECT_EQ(s.error, "Claude Code was not found on this computer");
        EXPECT_FALSE(s.loggedIn);
    }
    EXPECT_TRUE(logoutClaudeAccount("").error().is(errClaudeNotFound));
    // Removing skips the sign-out and still removes everything.
    ASSERT_TRUE(removeClaudeAccount(*store, a.id));
    EXPECT_FALSE(fs::exists(a.dir()));
    EXPECT_FALSE(fs::exists(bin + "/work"));
}

TEST_F(AccountsTest, LogoutFailureCarriesClaudeCodesWords) {
    ClaudeAccountConfig a = add("Work", "work");
    std::string fake = home() + "/fakebin";
    fs::create_directories(fake);
    // A fake claude that prints padded text and exits with status 3.
    test::writeFile(fake + "/claude", "#!/bin/sh\necho '  the keychain is locked  '\nexit 3\n");
    fs::permissions(fake + "/claude", fs::perms(0755));
    keep("PATH", fake + ":/usr/bin:/bin");
    // The message is Claude Code's output with the padding trimmed. Removal prefixes it with
    // "logging <alias> out: " and keeps the account.
    EXPECT_EQ(logoutClaudeAccount(a.dir()).error().message(), "the keychain is locked");
    EXPECT_EQ(removeClaudeAccount(*store, a.id).error().message(), "logging Work out: the keychain is locked");
    EXPECT_EQ(store->claudeAccounts().size(), 1u) << "nothing removed after a failed sign-out";
}

} // namespace
