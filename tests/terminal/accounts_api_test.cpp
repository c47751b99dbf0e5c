// The Claude account operations of App, and moving a real tab's conversation to another account.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "claude/claudesession.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/progress.h"
#include "support/app_fixture.h"
#include "term_support.h"
#include "terminal/bound/accounts.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class AccountsApiTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        bin = home() + "/.local/bin";
        fs::create_directories(bin);
        keep("VESK_BIN_DIRS", bin);
        keep("PATH", std::string(VESK_SOURCE_DIR) + "/tests/standins:" + bin + ":/usr/bin:/bin");
        keep("APPIMAGE", VESK_BIN); // scripts and hook entries start the built vesk
        keep("SHELL", "/bin/bash");
        log = home() + "/claude-runs.jsonl";
        keep("CLAUDE_STANDIN_LOG", log);
        fs::create_directories(home() + "/.claude"); // so start-up installs the hook entries
        ASSERT_NO_FATAL_FAILURE(startApp());
    }
    // Gives a call's error message, or "(no error)" when it succeeds, so one string can be
    // compared.
    std::string err(const std::string& op, Json args) {
        auto r = call(op, std::move(args));
        return r ? "(no error)" : r.error().message();
    }
    std::string addAccount(const std::string& alias, const std::string& command) {
        auto r = call("AddClaudeAccount", {alias, command});
        EXPECT_TRUE(r) << r.error().message();
        // A failed add gives "", with the failure already recorded by the EXPECT above.
        return r ? (*r)["id"].get<std::string>() : "";
    }
    std::string newTab() {
        auto s = call("CreateTerminalSession", {"", 100, 30, "", ""});
        EXPECT_TRUE(s) << s.error().message();
        return s ? (*s)["id"].get<std::string>() : "";
    }
    // The text goes base64 encoded; a "\r" in it acts as Enter in the tab.
    void type(const std::string& tab, const std::string& text) { ASSERT_TRUE(call("WriteTerminal", {tab, base64Encode(text)})); }
    // Writes the tab's Claude session record as <sessions dir>/<tab>.json. A configDir of "" maps
    // to the default account, as TabAccounts below shows.
    void writeRecord(const std::string& tab, const std::string& sessionID, const std::string& configDir) {
        fs::create_directories(veskClaudeSessionsDir());
        test::writeFile(veskClaudeSessionsDir() + "/" + tab + ".json",
                        dumpJson(Json{{"config_dir", configDir}, {"cwd", home()}, {"session_id", sessionID}, {"transcript_path", nullptr}}));
    }
    std::vector<Json> runs() {
        std::vector<Json> out;
        // Each non-empty log line is one run; value() expects every line to parse as JSON.
        for (const auto& line : splitString(test::readFile(log), '\n'))
            if (!line.empty()) out.push_back(parseJson(line).value());
        return out;
    }
    std::string bin, log;
};

TEST_F(AccountsApiTest, OperationsAndTheirEvents) {
    // The empty id names the default account.
    EXPECT_EQ(err("RemoveClaudeAccount", {""}), "the default account is Claude Code itself and cannot be removed");
    EXPECT_EQ(*call("ClaudeAccountLoginCommand", {""}), "claude auth login");
    // Each of these fails the same way on an unknown id, and none of them emits
    // claude-accounts:changed.
    for (const char* op : {"ClaudeAccountLoginCommand", "ReinstallClaudeAccountCommand", "LogOutClaudeAccount",
                           "RemoveClaudeAccount", "ClaudeAccountStatusOf"})
        EXPECT_EQ(err(op, {"abcdefabcdef"}), "no such account") << op;
    EXPECT_TRUE(shell.eventsNamed("claude-accounts:changed").empty());

    std::string id = addAccount("work", "work");
    EXPECT_EQ(*call("ClaudeAccountLoginCommand", {id}), "work auth login");
    // The add emits one change; asking for the login command emits none.
    EXPECT_EQ(shell.eventsNamed("claude-accounts:changed").size(), 1u);
    auto configured = call("ClaudeAccountsConfigured", Json::array());
    ASSERT_EQ(configured->size(), 1u);
    EXPECT_EQ((*configured)[0]["alias"], "work");

    // A deleted script reads as missing and comes back.
    fs::remove(bin + "/work");
    auto status = call("ClaudeAccountStatusOf", {id});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["commandInstalled"], false);
    ASSERT_TRUE(call("ReinstallClaudeAccountCommand", {id}));
    EXPECT_EQ((*call("ClaudeAccountStatusOf", {id}))["commandInstalled"], true);

    // Logging in through the account's command signs in its profile only.
    auto login = runProcess(ProcessSpec{.argv = {"sh", bin + "/work", "auth", "login"}, .input = "me@work.example\n",
                                        .timeout = 60s});
    ASSERT_TRUE(login);
    EXPECT_EQ(login->exitCode, 0) << login->out << login->err;
    // Seeds a stale cached e-mail for the profile. The list still shows the signed-in address, and
    // the status call below must drop the cache entry.
    app->accountCache.put(dataDir() + "/claude-accounts/" + id, "old@work.example");
    auto list = call("ListClaudeAccounts", Json::array());
    ASSERT_TRUE(list);
    // The default account comes first and is not signed in here. Then comes work, with its
    // five-hour usage at 42 percent.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["loggedIn"], false);
    EXPECT_EQ((*list)[1]["email"], "me@work.example");
    EXPECT_EQ((*list)[1]["fiveHour"]["percent"], 42);
    ASSERT_TRUE(call("ClaudeAccountStatusOf", {id}));
    EXPECT_FALSE(app->accountCache.get(dataDir() + "/claude-accounts/" + id)) << "a signed-in status drops the cached e-mail";

    ASSERT_TRUE(call("UpdateClaudeAccount", {id, "Work", "work"}));
    ASSERT_TRUE(call("LogOutClaudeAccount", {id}));
    EXPECT_EQ((*call("ClaudeAccountStatusOf", {id}))["loggedIn"], false);
    ASSERT_TRUE(call("RemoveClaudeAccount", {id}));
    // Four changes in all: add, update, log out and remove. Status reads and the reinstall emit
    // none.
    EXPECT_EQ(shell.eventsNamed("claude-accounts:changed").size(), 4u);
    EXPECT_EQ(err("UpdateClaudeAccount", {id, "x", "x"}), "no such account");
    EXPECT_EQ(shell.eventsNamed("claude-accounts:changed").size(), 4u) << "failures emit nothing";
}

TEST_F(AccountsApiTest, TabAccounts) {
    // Tab ids are sixteen hex characters; the record named not-a-tab is not listed.
    std::string a = "0123456789abcdef", b = "1123456789abcdef", c = "2123456789abcdef";
    writeRecord(a, "s1", "");
    EXPECT_EQ(*call("ClaudeTabAccounts", Json::array()), Json::object()) << "empty while no account is added";
    std::string id = addAccount("Work", "work");
    // The trailing slash on the profile path still matches the account.
    writeRecord(b, "s2", dataDir() + "/claude-accounts/" + id + "/");
    writeRecord(c, "s3", home() + "/elsewhere");
    test::writeFile(veskClaudeSessionsDir() + "/not-a-tab.json", "{}");
    // c's config folder belongs to no account, so c is left out.
    EXPECT_EQ(*call("ClaudeTabAccounts", Json::array()), Json({{a, "default"}, {b, "Work"}}));
    // Restored tabs resume on their account's command.
    EXPECT_EQ(resumeCommandFor(b), "work --resume 's2'");
    EXPECT_EQ(resumeCommandFor(a), "claude --resume 's1'");
}

TEST_F(AccountsApiTest, ContinueARealTabOnAnotherAccount) {
    std::string work = addAccount("work", "work");
    std::string profile = dataDir() + "/claude-accounts/" + work;
    std::string tab = newTab();
    // Before claude has run in the tab, there is no session record.
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, work}), "Vesk has no Claude session on record for this tab");
    type(tab, "claude\r");
    std::optional<ClaudeTabSession> session;
    // Waits up to 30 s both for the tab's session record and for claude in front. On failure it
    // shows the hook settings and the run log.
    ASSERT_TRUE(eventually([&] { return (session = readClaudeTabSession(tab)) && app->terms->foregroundName(tab) == "claude"; }, 30s))
        << "in front: " << app->terms->foregroundName(tab) << ", record: " << !!readClaudeTabSession(tab) << "\n"
        << test::readFile(home() + "/.claude/settings.json") << "\n" << test::readFile(log);
    EXPECT_EQ(*call("ClaudeTabAccounts", Json::array()), Json({{tab, "default"}}));
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, ""}), "this tab is already on the default account");

    // A running progress entry for the tab marks Claude as busy, which refuses the switch;
    // clearing it lets the next call go on.
    Progress bar;
    bar.session = tab;
    bar.path = home();
    bar.label = "Editing";
    bar.state = "running";
    bar.percent = -1;
    bar.startedAt = bar.updatedAt = nowUnix();
    ASSERT_TRUE(writeProgress(progressDir(), bar));
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, work}), "Claude is working. Switch accounts once it is waiting for you");
    clearProgress(progressDir(), bar);

    ASSERT_TRUE(call("ContinueClaudeOnAccount", {tab, work}));
    auto resumed = [&] {
        // The switch counts once a run is logged with exactly --resume and the session id, under
        // the work profile as its config folder.
        for (const auto& r : runs())
            if (r["argv"] == Json({"--resume", session->sessionID}) && r["configDir"] == profile) return true;
        return false;
    };
    EXPECT_TRUE(eventually(resumed, 30s)) << test::readFile(log);
    // Afterwards the tab's record names work, and claude is back in front.
    ASSERT_TRUE(eventually([&] { return (*call("ClaudeTabAccounts", Json::array()))[tab] == "work"; }, 30s));
    EXPECT_TRUE(eventually([&] { return app->terms->foregroundName(tab) == "claude"; }, 30s));
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, work}), "this tab is already on work");
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, "abcdefabcdef"}), "no such account");
}

TEST_F(AccountsApiTest, ContinueWaitsForClaudeToExit) {
    std::string work = addAccount("work", "work");
    std::string tab = newTab();
    // A program in front named claude that never exits.
    type(tab, "bash -c 'exec -a claude sleep 120'\r");
    ASSERT_TRUE(eventually([&] { return app->terms->foregroundName(tab) == "claude"; }, 30s));
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, work}), "Vesk has no Claude session on record for this tab");

    // Only a session id of plain characters is ever typed.
    writeRecord(tab, "abc'; touch pwned; '", "");
    EXPECT_EQ(err("ContinueClaudeOnAccount", {tab, work}),
              "the session id on record for this tab is not one Vesk can type into the tab");

    writeRecord(tab, "abc-123", "");
    // The wait for claude to exit runs on the fake clock. This thread advances it 100 ms every 5
    // ms of real time until ContinueClaudeOnAccount returns.
    FakeClock clock(systemClock().now());
    auto done = std::async(std::launch::async, [&] { return ContinueClaudeOnAccount(*app, tab, work, clock); });
    while (done.wait_for(5ms) != std::future_status::ready) clock.advance(100ms);
    auto r = done.get();
    ASSERT_FALSE(r);
    // The message gives the command to run by hand: the account command with --resume and the
    // session id.
    EXPECT_EQ(r.error().message(), "Claude did not exit in time. Type /exit in the tab and run work --resume abc-123");
    EXPECT_FALSE(fs::exists(home() + "/pwned"));
}

} // namespace
