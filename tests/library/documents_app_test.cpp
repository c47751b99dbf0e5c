// The documents library in a headless desktop: Claude Code (the stand-in) in a real tab fires the
// real hook, the watcher's pass ingests the drop, and saves run real headless exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "../terminal/term_support.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "library/docsave.h"
#include "library/documents.h"
#include "library/bound/documents.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/vault.h"
#include "support/app_fixture.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDoc = "6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88";

class DocumentsAppTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        keep("PATH", std::string(VESK_SOURCE_DIR) + "/tests/standins:/usr/bin:/bin");
        keep("APPIMAGE", VESK_BIN); // hook entries and export settings run the built vesk
        keep("SHELL", "/bin/bash");
        log = home() + "/claude-runs.jsonl";
        keep("CLAUDE_STANDIN_LOG", log);
        for (const char* k : {"CLAUDE_STANDIN_EXPORT", "CLAUDE_STANDIN_DOC_TABS", "CLAUDE_STANDIN_DOC_TITLE"})
            keep(k, "");
        // The App's threads read the environment: a test switches the stand-in through a file.
        variants = home() + "/standin-variants.json";
        keep("CLAUDE_STANDIN_VARIANTS", variants);
        fs::create_directories(home() + "/.claude"); // so start-up installs the hook entries
        signIn(home() + "/.claude", "me@example.com");
        repo = home() + "/site";
        fs::create_directories(repo);
        ASSERT_NO_FATAL_FAILURE(startApp());
        project = app->config->createProject("Site", "")->id;
        ASSERT_TRUE(app->config->addRepo(project, repo));
        app->saves->options.timeout = 60s; // a bound for a hung export, not a margin for a slow one
    }
    // Picks a variant of the stand-in for the runs that start from now on.
    void variant(const std::string& k, const std::string& v) {
        Json chosen = fs::exists(variants) ? *parseJson(test::readFile(variants)) : Json::object();
        chosen[k] = v;
        test::writeFile(variants, dumpJson(chosen));
    }
    static void signIn(const std::string& configDir, const std::string& email) {
        fs::create_directories(configDir);
        test::writeFile(configDir + "/.standin-auth.json", dumpJson(Json{{"email", email}}));
    }
    std::string newTab(const std::string& dir) {
        auto s = call("CreateTerminalSession", {dir, 100, 30, "", ""});
        EXPECT_TRUE(s) << s.error().message();
        return s ? (*s)["id"].get<std::string>() : "";
    }
    void type(const std::string& tab, const std::string& text) { ASSERT_TRUE(call("WriteTerminal", {tab, base64Encode(text)})); }
    int changes() {
        std::lock_guard lock(shell.mu);
        return int(std::count_if(shell.events.begin(), shell.events.end(),
                                 [](const auto& e) { return e.name == "documents:changed"; }));
    }
    int exportRuns() {
        int n = 0;
        for (const auto& line : splitString(test::readFile(log), '\n'))
            if (line.find("\"-p\"") != std::string::npos) n++;
        return n;
    }
    // A Doc captured before, as the ingestion leaves it.
    std::string doc(const std::string& account, const std::string& title = "") {
        documentDrop d;
        d.docId = kDoc;
        d.url = "https://claude.ai/code/artifact/" + std::string(kDoc);
        d.title = title;
        d.source = "doc";
        d.at = 1;
        return *noteDocument(v(), project, account, d);
    }
    // Saves and waits for the export to end; the document's save error.
    std::string saveAndWait(const std::string& id) {
        auto r = saveDocument(*app, id);
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_TRUE(eventually([&] { return !app->saves->state(id).first; }, 90s));
        return app->saves->state(id).second;
    }
    std::vector<std::string> names(const std::string& id) {
        std::vector<std::string> out;
        DocumentMeta d = *document(v(), id);
        for (const auto& f : d.files) out.push_back(f.name);
        return out;
    }

    std::string log, repo, project, variants;
};

TEST_F(DocumentsAppTest, PublishedPageIsIngestedAndSaved) {
    test::writeFile(repo + "/plan.html", "<h1>Plan</h1>");
    std::string tab = newTab(repo);
    // Typed as a user does: Claude Code started at the shell's prompt, the prompt typed at once,
    // while the shell still has the terminal and reads it key by key.
    Output out;
    out.attach(*app->terms, tab);
    ASSERT_TRUE(eventually([&] {
        std::string seen = out.get();
        return seen.find("$ ") != std::string::npos || seen.find("# ") != std::string::npos;
    })) << out.get();
    type(tab, "claude\r");
    type(tab, "publish plan.html Launch plan\r");
    ASSERT_TRUE(eventually([&] { return !listDocuments(v(), project)->empty(); }, 20s));
    ASSERT_TRUE(eventually([&] { return changes() > 0; }));
    DocumentMeta d = listDocuments(v(), project)->front();
    EXPECT_EQ(d.source, "page");
    EXPECT_EQ(d.title, "Launch plan");
    EXPECT_EQ(d.account, "me@example.com");
    EXPECT_TRUE(d.hasSnapshot);
    EXPECT_TRUE(d.files.empty());
    EXPECT_TRUE(eventually([&] { return fs::is_empty(documentsDropDir(v().dir())); }));

    ASSERT_TRUE(saveDocument(*app, d.id));
    d = *document(v(), d.id);
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_EQ(d.files[0].name, "plan.html");
    EXPECT_EQ(d.files[0].mime, "text/html; charset=utf-8");
    std::string sealed = *documentFilePath(v(), d.id, d.files[0].id);
    EXPECT_EQ(fs::file_size(sealed), std::string("<h1>Plan</h1>").size() + 28);
    struct stat st{};
    ::stat(sealed.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    type(tab, "/exit\r");
}

TEST_F(DocumentsAppTest, SavesThatAreRefused) {
    auto file = addDocumentFile(v(), project, "f", "f.txt", "", "", "x");
    EXPECT_EQ(saveDocument(*app, file->id).error().message(),
              "a file you added is kept as it is, so there is nothing to save again");
    documentDrop page;
    page.docId = "0b7d3c11-2a4e-4c5f-8d6a-1e2f3a4b5c6d";
    page.source = "page";
    std::string id = *noteDocument(v(), project, "", page);
    EXPECT_EQ(saveDocument(*app, id).error().message(),
              "Vesk has no copy of this page. It keeps the file a page is published from, so ask Claude to publish "
              "it again in a Vesk tab, then save it");
    EXPECT_TRUE(saveDocument(*app, "nope").error().is(errNoSuchDocument));
}

TEST_F(DocumentsAppTest, DocExportGivesEveryTabTwiceAndItsTitle) {
    std::string id = doc("ME@example.com");
    auto r1 = saveDocument(*app, id);
    auto r2 = saveDocument(*app, id); // a second quick save joins the first
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(app->saves->state(id).first);
    ASSERT_TRUE(eventually([&] { return !app->saves->state(id).first; }, 90s));
    EXPECT_EQ(app->saves->state(id).second, "");
    EXPECT_EQ(exportRuns(), 1);
    EXPECT_EQ(names(id), (std::vector<std::string>{"a.md", "b.md", "a.pdf", "b.pdf"}));
    DocumentMeta d = *document(v(), id);
    EXPECT_EQ(d.title, "a");
    EXPECT_EQ(*readSealedFile(v(), *documentFilePath(v(), id, d.files[0].id)), "# a\n");
    // Nothing of the run is left but the working folder.
    for (const auto& e : fs::directory_iterator(v().dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("document-export-") &&
                     e.path().filename() != "document-export-work")
            << e.path();
    // The run knew no tab: no Vesk variable but the export folder reached Claude Code.
    EXPECT_NE(test::readFile(log).find("--no-session-persistence"), std::string::npos);
}

TEST_F(DocumentsAppTest, ExportsSavedToToolResultFiles) {
    variant("CLAUDE_STANDIN_EXPORT", "saved");
    variant("CLAUDE_STANDIN_DOC_TABS", "only");
    std::string id = doc("me@example.com", "Kept title");
    EXPECT_EQ(saveAndWait(id), "");
    EXPECT_EQ(names(id), (std::vector<std::string>{"only.md", "only.pdf"}));
    EXPECT_EQ(document(v(), id)->title, "Kept title");
    for (const auto& e : fs::recursive_directory_iterator(home() + "/.claude/projects"))
        EXPECT_FALSE(e.path().string().ends_with(".txt")) << e.path();
}

TEST_F(DocumentsAppTest, FailedExportsBecomeTheSaveError) {
    std::string id = doc("me@example.com");
    variant("CLAUDE_STANDIN_EXPORT", "deny");
    EXPECT_EQ(saveAndWait(id), "nothing was exported: the Doc is not shared with this account; the Doc is not shared "
                               "with this account; the Doc is not shared with this account; the Doc is not shared "
                               "with this account");
    variant("CLAUDE_STANDIN_EXPORT", "silent");
    EXPECT_EQ(saveAndWait(id), "nothing was exported: Claude Code gave no answer");
    variant("CLAUDE_STANDIN_EXPORT", "");

    ASSERT_TRUE(v().db().exec("UPDATE documents SET account = 'someone@else.example' WHERE id = ?", {id}));
    EXPECT_EQ(saveAndWait(id), "none of your Claude accounts is logged in as someone@else.example, which made this "
                               "document. Log in to it in Settings, AI & Agents, Claude Code, then save again");

    // An address whose UUID is written in capitals names no Doc.
    ASSERT_TRUE(v().db().exec("UPDATE documents SET account = '', url = ? WHERE id = ?",
                              {"https://claude.ai/code/artifact/6F1C0A52-8E0B-4F7E-9A51-3B2C1D0E9F88", id}));
    EXPECT_EQ(saveAndWait(id), "the link does not name a document");
    EXPECT_TRUE(document(v(), id)->files.empty());
}

TEST_F(DocumentsAppTest, TimedOutExportKeepsWhatItHasOnlyTheFirstTime) {
    // The stand-in exports one file, then never ends: the time-out must only outlast that first
    // export, which a busy machine makes slow (over 10 s under the address sanitizer beside the
    // heaviest tests).
    app->saves->options.timeout = 20s;
    variant("CLAUDE_STANDIN_EXPORT", "partial");
    std::string id = doc("me@example.com");
    EXPECT_EQ(saveAndWait(id), "");
    EXPECT_EQ(names(id), (std::vector<std::string>{"a.md"}));
    auto before = document(v(), id)->files;

    // A re-save that runs out of time leaves the earlier files alone and says so.
    EXPECT_EQ(saveAndWait(id),
              "the export did not finish (the export took too long), so the files saved before are kept");
    auto after = document(v(), id)->files;
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[0].id);

    variant("CLAUDE_STANDIN_EXPORT", "");
    app->saves->options.timeout = 60s;
    EXPECT_EQ(saveAndWait(id), "");
    EXPECT_EQ(names(id), (std::vector<std::string>{"a.md", "b.md", "a.pdf", "b.pdf"}));
    EXPECT_FALSE(fileExists(*documentFilePath(v(), id, before[0].id)));
}

TEST_F(DocumentsAppTest, AccountOfAProfile) {
    std::string profile = claudeAccountsDir() + "/0123456789ab";
    signIn(profile, "work@example.com");
    ASSERT_TRUE(app->config->setClaudeAccounts({ClaudeAccountConfig{"0123456789ab", "work", "claude-work", 1}}));
    EXPECT_EQ(profileForAccount(*app, "").value_or("?"), "");
    EXPECT_EQ(profileForAccount(*app, "Me@Example.com").value_or("?"), "");
    EXPECT_EQ(profileForAccount(*app, "WORK@example.com").value_or("?"), profile);
    // The export runs on that profile.
    std::string id = doc("work@example.com");
    EXPECT_EQ(saveAndWait(id), "");
    bool onProfile = false;
    for (const auto& line : splitString(test::readFile(log), '\n'))
        if (line.find("\"-p\"") != std::string::npos) onProfile = parseJson(line)->at("configDir") == profile;
    EXPECT_TRUE(onProfile);
}

} // namespace
