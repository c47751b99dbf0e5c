// Project export and import through App, with the file dialogs scripted, checked against an
// independent reader and writer of the file (tests/node/export-file.mjs, Node's crypto alone).
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "../shell/fake_shell.h"
#include "base/files.h"
#include "base/json_record.h"
#include "git_fixture.h"
#include "library/notes.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/export.h"
#include "store/secrets.h"
#include "store/vault.h"

using namespace vesk;
using test::FakeShell;

namespace {

const std::string kReader = std::string(VESK_SOURCE_DIR) + "/tests/node/export-file.mjs";

// Fixture that starts a full App over a git test environment, with a fake shell whose file dialogs
// are answered from fileAnswer and recorded in fileDialogs.
class ExportTest : public test::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // A configuration written before, so loading it adds the Global project.
        test::writeFile(dataDir() + "/config.json", R"({"version": 2, "projects": null})");
        app.emplace(&shell);
        ASSERT_TRUE(app->ServiceStartup());
        // Lets the startup work finish before a test begins.
        app->waitTasks();
    }
    void TearDown() override {
        // The App's threads read the environment the fixture restores: they end first.
        if (app) app->waitTasks();
        app.reset();
        GitTest::TearDown();
    }
    // Calls a bound App method by fnv1a32 of "App." plus its name, with the arguments as a JSON
    // array.
    Result<Json> call(const std::string& name, Json args) { return callBound(*app, fnv1a32("App." + name), args); }
    Vault& vault() { return **app->needVault(); }
    // Creates a project through the live config store and returns its id, or an empty string after
    // recording the failure.
    std::string made(const std::string& name, const std::string& description = "") {
        auto p = app->config->createProject(name, description);
        EXPECT_TRUE(p) << p.error().message();
        return p ? p->id : "";
    }
    // Queues the path as the save dialog's answer, then returns the path the export reports
    // writing.
    std::string exportTo(const std::string& path, const std::vector<std::string>& ids, const std::string& password) {
        shell.fileAnswer = {path};
        auto r = call("ExportProjects", {ids, password});
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->get<std::string>() : "";
    }
    // Rebuilds the summary from the JSON reply; skipped is read only when the reply carries it.
    Result<ImportProjectsSummary> importFrom(const std::string& path, const std::string& password) {
        shell.fileAnswer = {path};
        auto r = call("ImportProjects", {password});
        if (!r) return std::unexpected(r.error());
        ImportProjectsSummary s;
        s.projects = (*r)["projects"];
        s.secrets = (*r)["secrets"];
        s.contexts = (*r)["contexts"];
        if (r->contains("skipped")) s.skipped = (*r)["skipped"].get<std::vector<std::string>>();
        return s;
    }
    // Runs the Node script with the given arguments and a 60-second limit. If the process cannot
    // run, it records a failure and returns a default ProcessResult.
    ProcessResult node(std::vector<std::string> args) {
        args.insert(args.begin(), {"node", kReader});
        auto r = runProcess({.argv = args, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(r);
        return r ? *r : ProcessResult{};
    }
    // A file made by the Node writer from a payload.
    std::string nodeMade(const Json& payload, const std::string& password, bool legacy = false) {
        // The counter gives each payload and export file its own name, so files made in one test
        // never overwrite each other.
        std::string n = std::to_string(++madeFiles);
        std::string in = home() + "/payload" + n + ".json", out = home() + "/made" + n + ".veskexport";
        test::writeFile(in, dumpJson(payload, 2));
        std::vector<std::string> args = {"make", in, password};
        if (legacy) args.push_back("--legacy");
        auto r = node(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The script writes the export bytes to stdout, and those bytes become the file.
        test::writeFile(out, r.out);
        return out;
    }
    // Returns the first project whose name matches exactly, case included.
    std::optional<Project> named(const std::string& name) {
        for (auto& p : app->config->projects())
            if (p.name == name) return p;
        return std::nullopt;
    }

    // shell is declared before app, so app, which holds its address, is destroyed first.
    FakeShell shell;
    std::optional<App> app;
    int madeFiles = 0;
};

TEST_F(ExportTest, TheIndependentReaderOpensOurExport) {
    std::string repo = makeRepo("harbour");
    std::string id = made("Harbour", "Boats");
    ASSERT_TRUE(app->config->addRepo(id, repo));
    auto hidden = putSecret(vault(), id, "HIDDEN", "quiet-value", "off for agents");
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(setSecretDisabled(vault(), *hidden, true));
    ASSERT_TRUE(putSecret(vault(), id, "API_KEY", "sk-123 \"quoted\"", ""));
    ASSERT_TRUE(addContext(vault(), id, "Guide", "# Guide\n\nread me", "when lost"));

    std::string path = home() + "/out/backup.veskexport";
    ASSERT_TRUE(ensureDir(home() + "/out"));
    test::writeFile(path, "an older file");
    // The unknown id is skipped and the older file replaced; the call returns the path it wrote.
    EXPECT_EQ(exportTo(path, {"nope", id}, "pässwörd"), path);

    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    const FileDialog& d = shell.fileDialogs[0];
    EXPECT_EQ(d.kind, FileDialog::Kind::save);
    EXPECT_EQ(d.title, "Export Vesk projects");
    // The default name is vesk-export-, a date and .veskexport; only its prefix, suffix and length
    // are checked.
    EXPECT_TRUE(d.defaultName.starts_with("vesk-export-20") && d.defaultName.ends_with(".veskexport")) << d.defaultName;
    EXPECT_EQ(d.defaultName.size(), std::string("vesk-export-2026-12-13.veskexport").size());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner can read or write the export.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes = test::readFile(path);
    EXPECT_TRUE(bytes.starts_with("VESK_EXPORT_V1"));
    for (const auto& e : std::filesystem::directory_iterator(home() + "/out"))
        EXPECT_EQ(e.path().filename(), "backup.veskexport"); // no temp file left beside it

    // The Node reader must decrypt with the same non-ASCII password, so both sides must turn it
    // into key bytes the same way.
    auto opened = node({"open", path, "pässwörd"});
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_TRUE(opened.out.starts_with("{\n  \"version\": \"1.0\",\n  \"exportedAt\": \"")) << opened.out;
    auto payload = parseJson(opened.out);
    ASSERT_TRUE(payload);
    ASSERT_EQ((*payload)["projects"].size(), 1u);
    const Json& p = (*payload)["projects"][0];
    EXPECT_EQ(p["name"], "Harbour");
    EXPECT_EQ(p["description"], "Boats");
    EXPECT_EQ(p["directories"], Json::array({repo}));
    EXPECT_EQ(p["notes"], Json::array());
    // Both secrets are exported, the disabled one with its flag and description, and API_KEY comes
    // first although HIDDEN was stored first.
    ASSERT_EQ(p["secrets"].size(), 2u);
    EXPECT_EQ(p["secrets"][0]["key"], "API_KEY");
    EXPECT_EQ(p["secrets"][0]["value"], "sk-123 \"quoted\"");
    EXPECT_EQ(p["secrets"][1]["key"], "HIDDEN");
    EXPECT_EQ(p["secrets"][1]["isDisabled"], true);
    EXPECT_EQ(p["secrets"][1]["description"], "off for agents");
    ASSERT_EQ(p["contextFiles"].size(), 1u);
    EXPECT_EQ(p["contextFiles"][0]["content"], "# Guide\n\nread me");
    EXPECT_EQ(p["contextFiles"][0]["createdAt"], p["contextFiles"][0]["updatedAt"]);
    // Local times with their offset ("Z" at UTC); whole seconds carry no fraction.
    std::string created = p["createdAt"];
    // 20 characters is a date-time ending in Z; 25 is one ending in an offset such as +01:00.
    EXPECT_TRUE(created.size() == 20 || created.size() == 25) << created;
    EXPECT_EQ(created.find('.'), std::string::npos) << created;
    for (const char* key : {"id", "name", "description", "directories", "createdAt", "updatedAt", "secrets",
                            "contextFiles", "notes"})
        EXPECT_TRUE(p.contains(key)) << key;

    auto wrong = node({"open", path, "password"});
    // A different password must make the reader exit with an error.
    EXPECT_NE(wrong.exitCode, 0);
}

// Without an App: nothing else reads the environment while the zone changes.
TEST(ExportTimes, TimesAreLocalWithTheirOffset) {
    // TZ is saved here and restored after the loop, and tzset runs after each change so the C
    // library rereads the zone.
    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    struct Case {
        const char* tz;
        int64_t seconds;
        int64_t nanos;
        const char* want;
    } cases[] = {
        {"UTC", 1765620000, 0, "2025-12-13T10:00:00Z"},
        {"Europe/Berlin", 1765620000, 0, "2025-12-13T11:00:00+01:00"},
        {"America/St_Johns", 1765620000, 500000000, "2025-12-13T06:30:00.5-03:30"},
    };
    // The cases cover a zero offset written as Z, a whole-hour offset and a negative half-hour
    // one. 500000000 ns is written as .5 with trailing zeros dropped, and each text parses back to
    // the same instant.
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        SysTime t = fromUnix(c.seconds) + std::chrono::nanoseconds(c.nanos);
        EXPECT_EQ(ExportTimeText::encode(ExportTime{t}), Json(c.want)) << c.tz;
        auto back = parseRfc3339(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(*back, t);
    }
    if (saved) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // These are refused: empty text, a bare date, a time without offset, a day that does not
    // exist, an offset without its colon, and trailing text.
    for (const char* bad : {"", "2025-12-13", "2025-12-13T10:00:00", "2025-02-30T10:00:00Z", "2025-12-13T10:00:00+0100",
                            "2025-12-13T10:00:00Z trailing"})
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST_F(ExportTest, OurImportReadsFilesTheIndependentWriterMade) {
    Json payload = {
        {"version", "1.0"},
        {"exportedAt", "2026-12-13T09:30:00.25+01:00"},
        {"projects",
         {{{"id", "x"},
           {"name", "Harbour"},
           {"description", "Boats"},
           {"directories", nullptr},
           {"createdAt", "2026-01-01T00:00:00Z"},
           {"updatedAt", "2026-01-01T00:00:00Z"},
           {"secrets", {{{"id", "s"}, {"key", "TOKEN"}, {"value", "tok-1"}, {"description", "d"},
                         {"createdAt", "2026-12-13T09:30:00+01:00"}, {"isDisabled", false}}}},
           {"contextFiles", nullptr},
           {"notes", Json::array()}}}},
    };
    // The same payload is imported twice, the second time in the legacy form. The first import
    // creates Harbour; the second finds it by name and adds no project, yet both report one
    // secret.
    for (bool legacy : {false, true}) {
        auto sum = importFrom(nodeMade(payload, "four", legacy), "four");
        ASSERT_TRUE(sum) << sum.error().message();
        EXPECT_EQ(sum->projects, legacy ? 0 : 1);
        EXPECT_EQ(sum->secrets, 1);
        EXPECT_TRUE(sum->skipped.empty());
    }
    auto p = named("Harbour");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->description, "Boats");
    EXPECT_EQ(*secretValueByKey(vault(), p->id, "TOKEN"), "tok-1");
    // Each import opens one single-file open dialog with this title.
    ASSERT_EQ(shell.fileDialogs.size(), 2u);
    EXPECT_EQ(shell.fileDialogs[0].title, "Import projects from a Vesk export");
    EXPECT_EQ(shell.fileDialogs[0].kind, FileDialog::Kind::openFile);
    EXPECT_FALSE(shell.fileDialogs[0].multiple);
}

TEST_F(ExportTest, FailuresSayWhatWentWrong) {
    std::string id = made("Harbour");
    std::string dir = home() + "/files";
    ASSERT_TRUE(ensureDir(dir));
    auto file = [&](const std::string& name, std::string_view bytes) {
        test::writeFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    // In the hand-made files a 16-byte salt follows the header. Header and salt alone count as
    // truncated, while 13 more bytes pass the length check but fail to decrypt.
    std::string salt(16, 's');
    Json badTime = {{"projects", {{{"name", "X"}, {"createdAt", "yesterday"}}}}};
    Json badType = {{"projects", {{{"name", "X"}, {"secrets", "many"}}}}};

    // Each case scripts the dialog answer, and an empty list cancels. The "äöü" case is six bytes
    // but still refused, so the minimum counts characters. The missing directory fails when a
    // hidden temporary file is created beside the target.
    struct Case {
        const char* op;
        Json args;
        std::vector<std::string> dialog;
        std::string want; // the error, or its start when it ends in "…"
    } cases[] = {
        {"ExportProjects", {{id}, "abc"}, {dir + "/x"}, "password must be at least 4 characters"},
        {"ExportProjects", {{id}, "äöü"}, {dir + "/x"}, "password must be at least 4 characters"},
        {"ExportProjects", {{"nope"}, "abcd"}, {dir + "/x"}, "nothing selected"},
        {"ExportProjects", {Json::array(), "abcd"}, {dir + "/x"}, "nothing selected"},
        {"ExportProjects", {{id}, "abcd"}, {}, "export cancelled"},
        {"ExportProjects", {{id}, "abcd"}, {home() + "/missing/x.veskexport"}, "create " + home() + "/missing/.x.veskexport.tmp-…"},
        {"ImportProjects", {"abcd"}, {}, "import cancelled"},
        {"ImportProjects", {"abcd"}, {dir + "/none"}, "file does not exist"},
        {"ImportProjects", {"abcd"}, {file("plain", "just some text here")}, "not a Vesk export file"},
        {"ImportProjects", {"abcd"}, {file("short", "VESK_EXPORT_V1" + salt)}, "file is truncated"},
        {"ImportProjects", {"abcd"}, {file("nosealed", "VESK_EXPORT_V1" + salt + std::string(13, 'x'))}, "wrong password or corrupted file"},
        {"ImportProjects", {"wrong"}, {nodeMade({{"projects", Json::array()}}, "right")}, "wrong password or corrupted file"},
        {"ImportProjects", {"four"}, {nodeMade(badTime, "four")}, "unreadable export payload: projects[0].createdAt: expected an RFC 3339 time"},
        {"ImportProjects", {"four"}, {nodeMade(badType, "four")}, "unreadable export payload: projects[0].secrets: expected a list"},
    };
    // The payload may also be no JSON at all.
    {
        // Node's make encrypts whatever text it is given, so this file decrypts but holds no JSON.
        std::string in = home() + "/raw.txt";
        test::writeFile(in, "{not json");
        auto r = node({"make", in, "four"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        shell.fileAnswer = {file("raw.veskexport", r.out)};
        auto bad = call("ImportProjects", {"four"});
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().message().starts_with("unreadable export payload: parse error")) << bad.error().message();
    }
    for (const auto& c : cases) {
        size_t dialogs = shell.fileDialogs.size();
        shell.fileAnswer = c.dialog;
        auto r = call(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << dumpJson(c.args);
        std::string got = r.error().message();
        if (c.want.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, hence size() - 3 to cut it off.
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
        } else {
            // An exact match is accepted, and so is the same text after a prefix ending in ": ".
            EXPECT_TRUE(got == c.want || got.ends_with(": " + c.want)) << c.op << ": " << got;
        }
        // Password and selection are checked before any dialog.
        if (c.want.starts_with("password") || c.want == "nothing selected") {
            EXPECT_EQ(shell.fileDialogs.size(), dialogs);
        }
    }
    EXPECT_EQ(app->config->projects().size(), 2u); // Global and Harbour: nothing was imported

    // Without a vault both operations fail with errVaultUnavailable.
    app->dropVault();
    for (auto [op, args] : {std::pair<const char*, Json>{"ExportProjects", {{id}, "abcd"}}, {"ImportProjects", {"abcd"}}}) {
        auto r = call(op, args);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errVaultUnavailable)) << op;
    }
}

TEST_F(ExportTest, ImportMergesByNameAndListsWhatItSkipped) {
    // This computer: "harbour" with a secret and a context file of the names to come.
    std::string local = made("harbour");
    auto oldSecret = putSecret(vault(), local, "TOKEN", "old", "old note");
    ASSERT_TRUE(oldSecret);
    ASSERT_TRUE(addContext(vault(), local, "guide", "old guide", "keep this description"));
    std::string repo = makeRepo("quay");

    auto secret = [](const char* key, const char* value, bool disabled) {
        return Json{{"id", "s"}, {"key", key}, {"value", value}, {"description", "from export"}, {"isDisabled", disabled}};
    };
    auto context = [](const char* name, const char* content, bool disabled) {
        return Json{{"id", "c"}, {"name", name}, {"content", content}, {"description", "exported"}, {"isDisabled", disabled}};
    };
    // Harbour differs from the local harbour only in case and is merged into it. " harbour " is
    // not merged but refused as a new project clashing with that name. __VESK_GLOBAL__ goes into
    // the Global project, and Dock is new.
    Json payload = {{"projects",
                     {
                         {{"name", "Harbour"},
                          {"directories", {repo, home() + "/gone", home(), ""}},
                          {"secrets", {secret("TOKEN", "new", false), secret("QUIET", "q", true), secret("  ", "v", false),
                                       {{"id", "s"}, {"key", "CUT"}, {"value", std::string("a\0b", 3)}, {"description", ""},
                                        {"isDisabled", false}}}},
                          {"contextFiles", {context("GUIDE", "new guide", true), context("Fresh", "made", true), context(" ", "x", false)}},
                          {"notes", {{{"id", "n"}, {"name", "Plan"}, {"content", "# Plan"}}}}},
                         {{"name", ""}, {"secrets", {secret("LOST", "x", false)}}},
                         {{"name", " harbour "}, {"secrets", {secret("LOST", "x", false)}}},
                         {{"name", "__VESK_GLOBAL__"}, {"secrets", {secret("SHARED", "g", false)}}},
                         {{"name", "Dock"}, {"description", "new one"}},
                     }}};
    auto sum = importFrom(nodeMade(payload, "four"), "four");
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(sum->projects, 1);  // Dock
    EXPECT_EQ(sum->secrets, 3);   // TOKEN, QUIET, SHARED
    EXPECT_EQ(sum->contexts, 3);  // guide, Fresh, the note Plan
    // Each entry reads kind, a space, the item's name as given, a colon and the reason. So the
    // blank key "  " leaves three spaces, and the empty project name gives "project :".
    std::vector<std::string> skipped = {
        "secret   : secret key must not be empty",
        "secret CUT: a secret value cannot hold a NUL byte: commands get it in their environment, which would cut it "
        "short there. Store it without that byte",
        "context  : context name must not be empty",
        "project : project name is required",
        "project  harbour : a project named \"harbour\" already exists",
    };
    EXPECT_EQ(sum->skipped, skipped);

    // Merged into the local project: its name stays, new values and a version of the old text.
    auto p = app->config->findProject(local);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "harbour");
    // Of the four directories only the git repository is kept, and the dropped ones are not listed
    // as skipped.
    EXPECT_EQ(p->repos, std::vector<std::string>{repo}); // missing and non-repository folders left out
    // The existing TOKEN secret keeps its id and takes the new value, and its description becomes
    // the exported one.
    EXPECT_EQ(*secretValue(vault(), *oldSecret), "new");
    auto secrets = listSecrets(vault(), local, true);
    ASSERT_TRUE(secrets);
    ASSERT_EQ(secrets->size(), 2u);
    EXPECT_EQ((*secrets)[0].key, "QUIET");
    EXPECT_TRUE((*secrets)[0].disabled); // a disabled secret stays disabled
    EXPECT_EQ((*secrets)[1].description, "from export");
    // GUIDE matches the local guide without regard to case. Content and disabled flag come from
    // the file, the local description stays, and one version with source import is recorded.
    auto guide = contextByName(vault(), local, "guide");
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->content, "new guide");
    EXPECT_EQ(guide->meta.description, "keep this description");
    EXPECT_TRUE(guide->meta.disabled);
    auto versions = vault().db().query("SELECT source FROM context_versions WHERE file_id = ?", {SqlArg(guide->meta.id)});
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].text(0), "import");
    auto fresh = contextByName(vault(), local, "Fresh");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->meta.disabled); // a new file arrives enabled

    // The note Plan arrives as a page with its content and is counted among the contexts.
    auto notes = listNotes(vault(), local);
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0].name, "Plan");
    EXPECT_EQ(*noteContent(vault(), (*notes)[0].id), "# Plan");

    // SHARED, listed under __VESK_GLOBAL__, lands in the local Global project.
    EXPECT_EQ(*secretValueByKey(vault(), app->config->globalProject()->id, "SHARED"), "g");
    ASSERT_TRUE(named("Dock"));
    EXPECT_EQ(named("Dock")->description, "new one");
    // The project with an empty name was not created.
    EXPECT_FALSE(named(""));
}

TEST_F(ExportTest, NotesTravelThroughTheSlotWhenTheNotesStoreIsThere) {
    struct Note {
        std::string project, name, content;
    };
    std::vector<Note> added;
    // The notes slot is replaced by lambdas: listing gives two notes, n2's content fails to open,
    // and adding refuses a page named Refused.
    app->notes.listNotes = [](Vault&, std::string_view project) -> Result<std::vector<NoteMeta>> {
        return std::vector<NoteMeta>{{"n1", std::string(project), "Plan", "", 1700000000, 1600000000, "", "", 0},
                                     {"n2", std::string(project), "Broken", "", 1700000000, 1600000000, "", "", 1}};
    };
    app->notes.noteContent = [](Vault&, std::string_view id) -> Result<std::string> {
        if (id == "n2") return fail("cipher: message authentication failed");
        return std::string("# Plan");
    };
    app->notes.addNotePage = [&](Vault&, std::string_view project, std::string_view parent, std::string_view name,
                                std::string_view content, std::string_view sticky, bool localOnly) -> Result<NoteMeta> {
        // Imported notes arrive as top-level pages with no sticky text and not local-only.
        EXPECT_TRUE(parent.empty() && sticky.empty() && !localOnly);
        if (name == "Refused") return fail("no room");
        added.push_back({std::string(project), std::string(name), std::string(content)});
        return NoteMeta{};
    };
    std::string id = made("Harbour");
    std::string path = exportTo(home() + "/n.veskexport", {id}, "four");
    auto opened = node({"open", path, "four"});
    auto payload = parseJson(opened.out);
    ASSERT_TRUE(payload);
    const Json& notes = (*payload)["projects"][0]["notes"];
    ASSERT_EQ(notes.size(), 1u); // a note that does not open is left out
    EXPECT_EQ(notes[0]["name"], "Plan");
    EXPECT_EQ(notes[0]["createdAt"], notes[0]["updatedAt"]);

    (*payload)["projects"][0]["notes"].push_back({{"name", "Refused"}, {"content", ""}});
    auto sum = importFrom(nodeMade(*payload, "four"), "four");
    ASSERT_TRUE(sum) << sum.error().message();
    // Only the added note counts. The refused one appears in skipped as note, name and reason, and
    // the import still succeeds.
    EXPECT_EQ(sum->contexts, 1);
    EXPECT_EQ(sum->skipped, std::vector<std::string>{"note Refused: no room"});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].project, id);
    EXPECT_EQ(added[0].content, "# Plan");
}

} // namespace
