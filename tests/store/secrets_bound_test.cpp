// The secrets and context operations of App, called as the page calls them.
#include <gtest/gtest.h>

#include "../shell/fake_shell.h"
#include "base/json_record.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/secretactivity.h"
#include "store/secretexposure.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "support/test_env.h"

using namespace vesk;
using test::FakeShell;

namespace {

// Fixture that starts a full App over a fake shell, drains the tasks startup queues, and creates
// one project named Acme whose id every test passes as the project argument. Operations go through
// the bound-call path, and direct store calls are used only to set up or inspect state.
class SecretsBoundTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(app.ServiceStartup());
        app.waitTasks();
        auto p = app.config->createProject("Acme", "");
        ASSERT_TRUE(p);
        project = p->id;
    }
    // The watcher may start a task after the test's last wait: stop it before the temp home goes.
    void TearDown() override {
        // Shutting down before the final wait lets any task the watcher started finish while the
        // temp home still exists.
        app.shutdown();
        app.waitTasks();
        TempHomeTest::TearDown();
    }
    // Looks the operation up by the 32-bit FNV-1a hash of its qualified name, for example
    // "App.ListSecrets", and passes the JSON array as its positional arguments.
    Result<Json> call(const std::string& name, Json args) { return callBound(app, fnv1a32("App." + name), args); }
    // Records a non-fatal failure carrying the error message and returns null JSON, so the
    // caller's own checks on the result also fail instead of the test stopping here.
    Json ok(const std::string& name, Json args) {
        auto r = call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : Json();
    }
    // Dereferences the vault result without checking it, so it is only used while the vault is
    // open.
    Vault& vault() { return **app.needVault(); }
    // Stores a secret through the store layer rather than a bound call and returns its id, or an
    // empty string once the failure is recorded.
    std::string secret(const std::string& key, const std::string& value) {
        auto id = putSecret(vault(), project, key, value, "");
        EXPECT_TRUE(id);
        return id ? *id : "";
    }

    FakeShell shell;
    App app{&shell};
    std::string project;
};

// Once the vault is dropped, every secret and context operation, reads and writes alike, fails
// with errVaultUnavailable, while the scan switch keeps working because it lives in the config
// file.
TEST_F(SecretsBoundTest, WithoutTheVaultEveryVaultOperationRefusesAndTheScanSettingStillAnswers) {
    std::string id = secret("API_KEY", "value-1234");
    app.dropVault();
    const char* ops[][2] = {
        {"ListSecrets", "p"}, {"RevealSecret", "i"}, {"SetSecretDisabled", "ib"}, {"DeleteSecret", "i"},
        {"SecretActivity", "p"}, {"ListSecretExposures", ""}, {"MarkSecretExposed", "in"},
        {"DismissSecretExposure", "i"}, {"ListContextFiles", "p"}, {"GetContextContent", "i"},
        {"SaveContextContent", "in"}, {"AddContextFile", "pnnn"}, {"UpdateContextMeta", "inn"},
        {"SetContextDisabled", "ib"}, {"DeleteContextFile", "i"}, {"PutSecret", "pnnn"},
    };
    for (auto& [op, shape] : ops) {
        Json args = Json::array();
        // Each shape letter becomes one argument: p is the project id, i the secret id, b true,
        // and any other letter the string "x". For example "pnnn" gives {project, "x", "x", "x"}.
        for (const char* c = shape; *c; ++c) args.push_back(*c == 'p' ? Json(project) : *c == 'i' ? Json(id) : *c == 'b' ? Json(true) : Json("x"));
        auto r = call(op, args);
        ASSERT_FALSE(r) << op;
        EXPECT_TRUE(r.error().is(errVaultUnavailable)) << op << ": " << r.error().message();
    }
    // A mark that was refused must not signal the page.
    EXPECT_TRUE(shell.eventsNamed("secrets:exposed").empty());

    EXPECT_EQ(ok("SecretScanEnabled", Json::array()), true);
    ok("SetSecretScanEnabled", {false});
    EXPECT_EQ(ok("SecretScanEnabled", Json::array()), false);
    // Opening a fresh config store on the same path shows the switch was written to disk and not
    // only held in memory.
    EXPECT_FALSE(newConfigStore(app.config->path()).value()->secretScanEnabled());
}

// A blank note falls back to the default wording. Because the user made the exposure, it is not
// queued for notification, yet each mark and each dismiss still emits a secrets:exposed event.
TEST_F(SecretsBoundTest, MarkingAndDismissingSignalTheChangeWithoutANotification) {
    std::string id = secret("API_KEY", "value-1234");
    ok("MarkSecretExposed", {id, "   "});
    auto open = openExposures(vault(), project);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].how, "You marked it as exposed.");
    EXPECT_EQ((*open)[0].source, "you");
    EXPECT_EQ((*open)[0].agent, "you");
    EXPECT_TRUE(unnotifiedExposures(vault()).empty()); // the user made it: nothing to notify
    EXPECT_EQ(shell.eventsNamed("secrets:exposed").size(), 1u);

    // The listing carries it; a second mark with a note counts up and keeps the note.
    ok("MarkSecretExposed", {id, " pasted in a chat "});
    Json listed = ok("ListSecrets", {project});
    ASSERT_EQ(listed.size(), 1u);
    // Two marks give a count of 2, and the stored note is trimmed of its surrounding spaces.
    EXPECT_EQ(listed[0]["exposure"]["count"], 2);
    EXPECT_EQ(listed[0]["exposure"]["how"], "pasted in a chat");

    ok("DismissSecretExposure", {id});
    EXPECT_TRUE(openExposures(vault(), project)->empty());
    // Nothing open any more: still a success, still a signal.
    ok("DismissSecretExposure", {id});
    // Four events: two marks and two dismisses. The failed mark for an unknown id below adds none.
    EXPECT_EQ(shell.eventsNamed("secrets:exposed").size(), 4u);

    auto unknown = call("MarkSecretExposed", {"nope", ""});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no such secret");
    EXPECT_EQ(shell.eventsNamed("secrets:exposed").size(), 4u);
}

TEST_F(SecretsBoundTest, RevealRecordsAReadAndListingShowsDisabledSecretsWithTheirLastUse) {
    std::string shown = secret("SHOWN", "abcdefgh");
    std::string hidden = secret("HIDDEN", "xy");
    ok("SetSecretDisabled", {hidden, true});

    auto unknown = call("RevealSecret", {"nope"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no such secret");
    // A reveal that fails records no activity.
    EXPECT_TRUE(loadSecretActivity(vault())->empty());

    EXPECT_EQ(ok("RevealSecret", {shown}), "abcdefgh");
    Json activity = ok("SecretActivity", {project});
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0]["kind"], "reveal");
    EXPECT_EQ(activity[0]["source"], "app");
    EXPECT_EQ(activity[0]["agent"], "you");
    EXPECT_EQ(activity[0]["secretKey"], "SHOWN");

    Json listed = ok("ListSecrets", {project});
    ASSERT_EQ(listed.size(), 2u);
    // HIDDEN comes first in this listing. A two-byte value previews only as "****", and a disabled
    // secret that was never read has no lastUse field.
    EXPECT_EQ(listed[0]["key"], "HIDDEN");
    EXPECT_EQ(listed[0]["disabled"], true);
    EXPECT_EQ(listed[0]["preview"], "****");
    EXPECT_FALSE(listed[0].contains("lastUse"));
    // An eight-byte value shows its first four bytes, an ellipsis and "****", and the reveal above
    // becomes its lastUse.
    EXPECT_EQ(listed[1]["preview"], "abcd\u2026****");
    EXPECT_EQ(listed[1]["lastUse"], "reveal");

    // An empty value keeps the stored one; the description changes.
    ok("PutSecret", {project, "SHOWN", "", "the note"});
    EXPECT_EQ(*secretValue(vault(), shown), "abcdefgh");
    ok("DeleteSecret", {hidden});
    EXPECT_EQ(ok("ListSecrets", {project}).size(), 1u);
}

// 130 recorded reads, but the activity call returns only 100 of them.
TEST_F(SecretsBoundTest, ActivityShowsAtMostAHundredEntries) {
    std::string id = secret("K", "value-1234");
    for (int i = 0; i < 130; ++i) recordSecretRead(vault(), "reveal", "app", "you", id);
    EXPECT_EQ(ok("SecretActivity", {project}).size(), 100u);
}

TEST_F(SecretsBoundTest, ContextFilesKeepVersionsAndReturnTheStoreErrors) {
    ok("AddContextFile", {project, "Guide", "# Guide\n\n", ""});
    Json files = ok("ListContextFiles", {project});
    ASSERT_EQ(files.size(), 1u);
    std::string id = files[0]["id"];
    ok("SaveContextContent", {id, "# Guide\n\nmore"});
    EXPECT_EQ(ok("GetContextContent", {id}), "# Guide\n\nmore");
    // One save after the add leaves exactly one version row, and the bound save tags it with
    // source "app".
    auto versions = vault().db().query("SELECT source FROM context_versions WHERE file_id = ?", {SqlArg(id)});
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].text(0), "app");

    // Each store error comes back as the bound call's message, word for word.
    struct Case {
        const char* op;
        Json args;
        std::string want;
    } cases[] = {
        {"AddContextFile", {project, "Guide", "", ""}, "a context file named \"Guide\" already exists in this project"},
        {"AddContextFile", {project, "  ", "", ""}, "context name must not be empty"},
        {"GetContextContent", {"nope"}, "no such context file"},
        {"SaveContextContent", {"nope", "x"}, "no such context file"},
        {"PutSecret", {project, "  ", "v", ""}, "secret key must not be empty"},
        {"PutSecret", {project, "CUT", std::string("a\0b", 3), ""},
         "a secret value cannot hold a NUL byte: commands get it in their environment, which would cut it short "
         "there. Store it without that byte"},
    };
    for (const auto& c : cases) {
        auto r = call(c.op, c.args);
        ASSERT_FALSE(r) << c.op;
        EXPECT_EQ(r.error().message(), c.want) << c.op;
    }

    ok("AddContextFile", {project, "Other", "", ""});
    std::string other;
    for (const auto& f : ok("ListContextFiles", {project}))
        if (f["name"] == "Other") other = f["id"];
    // A rename is not checked by name the way an add is: the database's unique constraint rejects
    // it, so only "UNIQUE" in the message is checked.
    auto clash = call("UpdateContextMeta", {other, "Guide", ""});
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().message().find("UNIQUE"), std::string::npos) << clash.error().message();

    ok("SetContextDisabled", {id, true});
    EXPECT_EQ(ok("ListContextFiles", {project})[0]["disabled"], true);
    ok("DeleteContextFile", {id});
    // Deleting one of the two files leaves only "Other".
    EXPECT_EQ(ok("ListContextFiles", {project}).size(), 1u);
}

// Copy requests pass to the shell with their duration; a negative duration reaches it as 0.
TEST_F(SecretsBoundTest, CopyTextGoesThroughTheWindowShell) {
    ok("CopyText", {"s3cret", 30});
    ok("CopyText", {"plain", -4});
    std::vector<std::pair<std::string, int>> want = {{"s3cret", 30}, {"plain", 0}};
    EXPECT_EQ(shell.copies, want);

    // An App built without a shell refuses to copy instead of failing silently.
    App headless;
    auto r = callBound(headless, fnv1a32("App.CopyText"), {"x", 30});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the clipboard needs the desktop window");
}

} // namespace
