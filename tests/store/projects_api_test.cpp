// The projects operations of App, called as the page calls them.
#include <gtest/gtest.h>
#include <filesystem>
#include <unistd.h>

#include "../shell/fake_shell.h"
#include "base/files.h"
#include "base/text.h"
#include "git_fixture.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "store/bound/projects.h"
#include "store/secrets.h"
#include "store/vault.h"

using namespace vesk;
using test::FakeShell;

namespace {

// A 1×1 PNG.
constexpr const char* kTinyPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Drives App the way the page does, through callBound, against a FakeShell in the git fixture's
// temporary home. Counters record watcher wakes, cloud capability refreshes and pushed project
// ids, so each test can assert which side effects a call caused.
class ProjectsApiTest : public test::GitTest {
protected:
    // config.json has to exist before ServiceStartup reads it. The hooks and wakeWatcher are
    // installed only after waitTasks has drained startup's own tasks, so startup activity never
    // shows up in the counters.
    void SetUp() override {
        GitTest::SetUp();
        // A configuration written before, so loading it adds the Global project.
        test::writeFile(dataDir() + "/config.json", R"({"version": 2, "projects": null})");
        ASSERT_TRUE(app.ServiceStartup());
        app.waitTasks();
        app.wakeWatcher = [this] { ++wakes; };
        // The first hook counts capability refreshes. The second appends the project id under
        // shell.mu so that concurrent hook calls do not race on the vector.
        projectCloudHooks() = ProjectCloudHooks{
            [this](App&) { ++capsRefreshed; },
            [this](App&, const Project& p) {
                std::lock_guard lock(shell.mu);
                pushed.push_back(p.id);
            },
        };
    }
    // Tasks are drained before the hooks are cleared, so no late task calls a lambda that captures
    // this fixture. Clearing the global hooks keeps them from leaking into the next test.
    void TearDown() override {
        app.waitTasks();
        projectCloudHooks() = {};
        GitTest::TearDown();
    }

    // Dispatches through the FNV-1a 32 hash of "App." plus the name, as the page's binding does.
    // It then waits for tasks, so disk writes, wakes and pushes have all happened before the
    // caller asserts.
    Result<Json> call(const std::string& name, Json args) {
        auto r = callBound(app, fnv1a32("App." + name), args);
        app.waitTasks();
        return r;
    }
    // Creates a project with an empty description and returns its id. On failure it records the
    // error and returns "".
    std::string made(const std::string& name) {
        auto p = call("CreateProject", {name, ""});
        EXPECT_TRUE(p) << p.error().message();
        return p ? (*p)["id"].get<std::string>() : "";
    }
    // The project as config.json holds it now, read by a store of its own.
    std::optional<Project> onDisk(const std::string& id) {
        // A second store over the same path re-reads the file, so assertions see what was saved
        // rather than app.config's memory.
        auto fresh = newConfigStore(app.config->path());
        EXPECT_TRUE(fresh);
        return (*fresh)->findProject(id);
    }
    // Assumes needVault succeeds, since both results are dereferenced unchecked.
    Vault& vault() { return **app.needVault(); }

    FakeShell shell;
    App app{&shell};
    std::atomic<int> wakes{0};
    std::atomic<int> capsRefreshed{0};
    std::vector<std::string> pushed;
};

// Every failing operation must return exactly the store's message and leave the counters, the
// project list and the file untouched.
TEST_F(ProjectsApiTest, FailuresReturnTheStoreErrorAndChangeNothing) {
    std::string acme = made("Acme");
    std::string global = app.config->globalProject()->id;
    std::string file = home() + "/notes.txt";
    test::writeFile(file, "not an image");
    wakes = 0;
    capsRefreshed = 0;

    // args is the positional argument array. The second CreateProject case shows the duplicate
    // check ignores case and quotes the stored name, and a one-element array fails as "missing
    // argument 2".
    struct Case {
        const char* op;
        Json args;
        std::vector<std::string> dialog; // the scripted dialog's answer
        std::string want;
    } cases[] = {
        {"CreateProject", {"   ", ""}, {}, "project name is required"},
        {"CreateProject", {"acme", ""}, {}, "a project named \"Acme\" already exists"},
        {"CreateProject", {"Solo"}, {}, "CreateProject: missing argument 2"},
        {"UpdateProject", {"nope", "x", "y"}, {}, "project not found"},
        {"DeleteProject", {"nope"}, {}, "project not found"},
        {"DeleteProject", {global}, {}, "the Global project can't be removed"},
        {"ClearProjectIcon", {"nope"}, {}, "project not found"},
        {"AddRepoToProject", {acme}, {file}, file + " is not a folder"},
        {"AddRepoToProject", {"nope"}, {home()}, "project not found"},
        {"RemoveRepoFromProject", {"nope", home()}, {}, "project not found"},
        {"RepoRoot", {home()}, {}, home() + " is not inside a git repository"},
    };
    for (const auto& c : cases) {
        // Set for every case so dialog-driven operations such as AddRepoToProject get the scripted
        // file or folder; the other operations ignore it.
        shell.fileAnswer = c.dialog;
        auto r = call(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << dumpJson(c.args);
        EXPECT_EQ(r.error().message(), c.want) << c.op;
    }
    shell.fileAnswer = {file};
    auto icon = call("ChooseProjectIcon", {acme});
    ASSERT_FALSE(icon);
    // Only the start of the message is compared; the rest is not pinned.
    EXPECT_TRUE(icon.error().message().starts_with("cannot read " + file + " as an image")) << icon.error().message();

    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(capsRefreshed, 0);
    EXPECT_TRUE(pushed.empty());
    EXPECT_TRUE(app.config->findProject(global));
    // Two projects: Global plus Acme, so no failing create added one.
    EXPECT_EQ(app.config->projects().size(), 2u);
    EXPECT_TRUE(onDisk(acme)->icon.empty());
    EXPECT_TRUE(onDisk(acme)->repos.empty());
}

// Create trims both the name and the description, and derives the branch prefix from the trimmed
// name, as in "Acme API" giving "acme-api/". Each create wakes the watcher once and refreshes
// cloud capabilities once.
TEST_F(ProjectsApiTest, CreateAndUpdateRefreshAndPushOnlySyncedProjects) {
    auto created = call("CreateProject", {"  Acme API ", "  the api "});
    ASSERT_TRUE(created) << created.error().message();
    std::string id = (*created)["id"];
    EXPECT_EQ((*created)["name"], "Acme API");
    EXPECT_EQ((*created)["branchPrefix"], "acme-api/");
    EXPECT_EQ(onDisk(id)->description, "the api");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(capsRefreshed, 1);

    // An empty name keeps the old one; the description is always replaced, untrimmed.
    ASSERT_TRUE(call("UpdateProject", {id, "", " new words "}));
    EXPECT_EQ(onDisk(id)->name, "Acme API");
    EXPECT_EQ(onDisk(id)->description, " new words ");
    ASSERT_TRUE(call("UpdateProject", {id, "Renamed", ""}));
    EXPECT_EQ(onDisk(id)->name, "Renamed");
    EXPECT_EQ(onDisk(id)->description, "");
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(capsRefreshed, 1);
    EXPECT_TRUE(pushed.empty()); // not synced: no cloud task

    // cloudSync is set through the store directly, not a bound call, so no wake is counted; the
    // next UpdateProject then pushes because the project is synced.
    ASSERT_TRUE(app.config->updateProject(id, [](Project& p) -> Result<void> {
        p.cloudSync = true;
        return {};
    }));
    ASSERT_TRUE(call("UpdateProject", {id, "Synced", "d"}));
    EXPECT_EQ(pushed, std::vector<std::string>{id});
}

TEST_F(ProjectsApiTest, DeleteLeavesTheConfigurationThenPurgesTheVault) {
    std::string id = made("Shared");
    std::string other = made("Other");
    // A synced project with a cloud id, so deletion has a cloud id to record as excluded.
    ASSERT_TRUE(app.config->updateProject(id, [](Project& p) -> Result<void> {
        p.cloudSync = true;
        p.cloudProjectId = "cloud-7";
        return {};
    }));
    ASSERT_TRUE(putSecret(vault(), id, "TOKEN", "secret-value", ""));
    // A secret under another project shows the purge removes only the deleted project's secrets.
    ASSERT_TRUE(putSecret(vault(), other, "TOKEN", "other-value", ""));
    capsRefreshed = 0;

    ASSERT_TRUE(call("DeleteProject", {id}));
    EXPECT_FALSE(onDisk(id));
    EXPECT_TRUE(app.config->isCloudExcluded("cloud-7"));
    EXPECT_TRUE(listSecrets(vault(), id, true)->empty());
    EXPECT_EQ(listSecrets(vault(), other, true)->size(), 1u);
    // Deleting a synced project refreshes capabilities once and emits one db:changed event, yet
    // pushes nothing.
    EXPECT_EQ(shell.eventsNamed("db:changed").size(), 1u);
    EXPECT_EQ(capsRefreshed, 1);
    EXPECT_TRUE(pushed.empty());
    for (const auto& p : collectState(SnapshotSources{.config = app.config.get()})) EXPECT_NE(p.id, id);
}

TEST_F(ProjectsApiTest, AProjectWhoseVaultPurgeFailsIsStillGone) {
    std::string id = made("Doomed");
    // With the vault closed, the config removal still happens first and stays. The returned error
    // joins that fact with the vault's own message, and the project is gone both on disk and in
    // memory.
    vault().close();
    auto r = call("DeleteProject", {id});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the project was removed, but clearing its vault data failed: sql: database is closed");
    EXPECT_FALSE(onDisk(id));
    EXPECT_FALSE(app.config->findProject(id));
}

TEST_F(ProjectsApiTest, IconsComeFromTheScriptedDialog) {
    std::string id = made("Logo");
    std::string png = home() + "/logo.png";
    test::writeFile(png, *base64Decode(kTinyPNG));
    wakes = 0;

    // Cancelled: no error, no change, no refresh.
    shell.fileAnswer = {};
    // An empty answer is a cancel; the assertions after it also pin the dialog's kind, title,
    // single selection and image filter.
    ASSERT_TRUE(call("ChooseProjectIcon", {id}));
    EXPECT_TRUE(onDisk(id)->icon.empty());
    EXPECT_EQ(wakes, 0);
    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    const FileDialog& d = shell.fileDialogs[0];
    EXPECT_EQ(d.kind, FileDialog::Kind::openFile);
    EXPECT_EQ(d.title, "Choose a project logo");
    EXPECT_FALSE(d.multiple);
    ASSERT_EQ(d.filters.size(), 1u);
    EXPECT_EQ(d.filters[0].name, "Images");
    EXPECT_EQ(d.filters[0].patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.gif"}));

    shell.fileAnswer = {png};
    // The chosen image is stored under the project's own name, id plus ".png", and iconPath
    // resolves to that file.
    ASSERT_TRUE(call("ChooseProjectIcon", {id}));
    auto p = onDisk(id);
    EXPECT_EQ(p->icon, id + ".png");
    EXPECT_TRUE(fileExists(app.config->iconPath(*p)));
    EXPECT_EQ(wakes, 1);

    // Clearing removes both the field and the file. Neither icon change pushes, since the project
    // is not synced.
    ASSERT_TRUE(call("ClearProjectIcon", {id}));
    EXPECT_TRUE(onDisk(id)->icon.empty());
    EXPECT_FALSE(fileExists(app.config->iconPath(*p)));
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(pushed.empty());
}

TEST_F(ProjectsApiTest, RepositoryFoldersFromTheFolderDialog) {
    std::string id = made("Repos");
    std::string repo = makeRepo("repo");
    wakes = 0;
    capsRefreshed = 0;

    shell.fileAnswer = {};
    // A cancelled folder dialog returns "" with no wake.
    EXPECT_EQ(*call("AddRepoToProject", {id}), "");
    EXPECT_EQ(wakes, 0);
    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    EXPECT_EQ(shell.fileDialogs[0].kind, FileDialog::Kind::openFolder);
    EXPECT_EQ(shell.fileDialogs[0].title, "Choose a folder");

    // A relative answer is taken from the current folder; the page gets the folder as stored.
    std::string cwd = std::filesystem::current_path().string();
    // The relative answer "repo" resolves against the current folder. The folder is restored
    // before any ASSERT on the result, so a failure cannot leave later tests in the wrong folder.
    ASSERT_EQ(::chdir(home().c_str()), 0);
    shell.fileAnswer = {"repo"};
    auto added = call("AddRepoToProject", {id});
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, repo);
    EXPECT_EQ(onDisk(id)->repos, std::vector<std::string>{repo});
    // Re-adding a stored folder returns it and keeps one entry, but still wakes and refreshes:
    // wakes and capsRefreshed reach 2 after two successful adds.
    shell.fileAnswer = {repo};
    EXPECT_EQ(*call("AddRepoToProject", {id}), repo);
    EXPECT_EQ(onDisk(id)->repos, std::vector<std::string>{repo});
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(capsRefreshed, 2);
    EXPECT_EQ(*call("RepoRoot", {repo}), repo);

    // Removing wakes and refreshes as well, to 3 each.
    ASSERT_TRUE(call("RemoveRepoFromProject", {id, repo}));
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(capsRefreshed, 3);

    // A repository's .git folder and a folder git does not know are refused with what to do;
    // a folder inside a repository is taken.
    std::string plain = home() + "/plain";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(repo + "/src");
    // folder is the dialog's answer; an empty error means the add must succeed.
    struct {
        std::string folder, error;
    } cases[] = {
        {repo + "/.git", repo + "/.git is the inside of a git repository. Choose the repository's own folder, " + repo +
                             ", instead."},
        {plain, plain + " is not a git repository. Choose a repository's folder, or run git init in this one first."},
        {repo + "/src", ""},
    };
    for (const auto& c : cases) {
        shell.fileAnswer = {c.folder};
        auto r = call("AddRepoToProject", {id});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.folder << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.folder;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // repo was removed above, so only the subfolder remains, stored as chosen rather than lifted
    // to its repository root.
    EXPECT_EQ(onDisk(id)->repos, std::vector<std::string>{repo + "/src"});
}

} // namespace
