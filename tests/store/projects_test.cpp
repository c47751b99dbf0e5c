// Projects: creation rules, repositories and the mapping from a folder to its project.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_record.h"
#include "store/config.h"
#include "store/projects.h"
#include "store/git_fixture.h"
#include "support/test_env.h"

using namespace vesk;
using vesk::test::readFile;
using vesk::test::TempDir;

namespace {

// Each test gets a config store at the default path under a temporary home; configPath names the
// file it writes.
class ProjectsTest : public vesk::test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        store = std::move(newConfigStore().value());
    }
    std::string configPath() const { return dataDir() + "/config.json"; }
    // Repos are set through updateProject, which skips addRepo's folder checks, so paths such as
    // /work/app need not exist. The returned copy is re-read from the store.
    Project make(const std::string& name, std::vector<std::string> repos = {}) {
        auto p = store->createProject(name, "");
        EXPECT_TRUE(p) << (p ? "" : p.error().message());
        EXPECT_TRUE(store->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.repos = repos;
            return {};
        }));
        return *store->findProject(p->id);
    }
    std::unique_ptr<configStore> store;
};

// Mapping through git: the same store over real repositories.
class ProjectsGitTest : public vesk::test::GitTest {
protected:
    // The same store, but inside the git fixture so real repositories and worktrees can be made.
    void SetUp() override {
        GitTest::SetUp();
        store = std::move(newConfigStore().value());
    }
    std::unique_ptr<configStore> store;
};

} // namespace

// Stored and queried paths are both normalised: a trailing slash, "." and ".." do not matter.
// Matching is by whole path components, so /work/app2 misses; case matters; and with nested
// folders, app (created first) beats web.
TEST_F(ProjectsTest, DirectoryMappingIsExactAndCaseSensitive) {
    auto app = make("app", {"/work/app/"});
    auto tools = make("tools", {"/work/./tools"});
    auto web = make("web", {"/work/app/web"}); // nested inside app, added later
    struct Case {
        const char* dir;
        const char* project; // "" for none
    };
    for (auto c : std::vector<Case>{{"/work/app", "app"},
                                    {"/work/app/", "app"},
                                    {"/work/app/src/lib", "app"},
                                    {"/work/app/web/x", "app"}, // first in file order wins
                                    {"/work/app2", ""},
                                    {"/work/Work/App", ""},
                                    {"/work/App", ""},
                                    {"/work/tools/../tools/bin", "tools"},
                                    {"/work", ""}}) {
        // The exact lookup compares paths only; it does not ask git.
        auto p = store->projectForDirectoryExact(c.dir);
        EXPECT_EQ(p ? p->name : "", c.project) << c.dir;
    }
}

TEST_F(ProjectsGitTest, LinkedWorktreeMapsToItsRepositorysProject) {
    std::string repo = makeRepo("repo"), linked = home() + "/repo-feature", plain = home() + "/plain";
    // Makes src in the repository, a linked worktree on a new branch "feature" beside it, a deep
    // folder in the worktree, and a plain folder outside git.
    sh(repo, "mkdir -p src && git worktree add -q -b feature ../repo-feature && mkdir -p ../repo-feature/src/deep ../plain");

    auto p = store->createProject("repo", "").value();
    ASSERT_TRUE(store->addRepo(p.id, repo));
    for (const auto& dir : {repo + "/src", linked, linked + "/src/deep"}) {
        // projectForDirectory resolves through git to the main repository, so the linked worktree
        // and its subfolders map to the repo's project.
        auto found = store->projectForDirectory(dir);
        ASSERT_TRUE(found) << dir;
        EXPECT_EQ(found->id, p.id);
    }
    // The worktree's path lies outside the stored folder, so the exact lookup misses it.
    EXPECT_FALSE(store->projectForDirectoryExact(linked));
    EXPECT_FALSE(store->projectForDirectory(plain));
    EXPECT_EQ(repoFromDirectory(linked + "/src").value(), repo);

    auto notRepo = repoFromDirectory(plain);
    ASSERT_FALSE(notRepo);
    EXPECT_EQ(notRepo.error().message(), plain + " is not inside a git repository");

    // A repository of no project is not found either.
    EXPECT_FALSE(store->projectForDirectory(makeRepo("other")));
}

TEST_F(ProjectsTest, CreateProjectRules) {
    // The name and description are trimmed, the id is 16 characters, createdAt equals updatedAt,
    // and repos are saved as an empty array, not null.
    auto p = store->createProject("  Acme API  ", "  the API ");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Acme API");
    EXPECT_EQ(p->description, "the API");
    EXPECT_EQ(p->branchPrefix, "acme-api/");
    EXPECT_EQ(p->id.size(), 16u);
    EXPECT_GT(p->createdAt, 0);
    EXPECT_EQ(p->createdAt, p->updatedAt);
    Json saved = parseJson(readFile(configPath())).value()["projects"][0];
    EXPECT_EQ(saved["repos"], Json::array());

    struct Case {
        const char* name;
        const char* error;
    };
    // The duplicate check ignores case, and the error quotes the name as stored.
    for (auto c : std::vector<Case>{{"   ", "project name is required"},
                                    {"acme api", "a project named \"Acme API\" already exists"},
                                    {"ACME API", "a project named \"Acme API\" already exists"}}) {
        auto r = store->createProject(c.name, "");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // "STRAßE" differs from "Straße" only in letter case and is refused as a duplicate.
    auto e1 = store->createProject("Straße", "");
    ASSERT_TRUE(e1);
    EXPECT_FALSE(store->createProject("STRAßE", ""));
    // A name with no letters or digits falls back to the prefix "wip/".
    EXPECT_EQ(store->createProject("!!!", "")->branchPrefix, "wip/");
}

TEST_F(ProjectsTest, ProjectsSortByLowerCasedName) {
    // The order is by lowercased name. Renaming through updateProject does not check for
    // duplicates, so "beta" and "Beta" can coexist.
    make("beta");
    make("Alpha");
    auto b2 = make("Beta 2");
    ASSERT_TRUE(store->updateProject(b2.id, [](Project& q) -> Result<void> {
        q.name = "Beta"; // renaming does not test names
        return {};
    }));
    make("ärger");
    std::vector<std::string> names;
    for (const auto& p : store->projects()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Beta", "ärger"}));
}

TEST_F(ProjectsTest, Repositories) {
    TempDir tmp;
    std::string folder = tmp / "code";
    std::filesystem::create_directories(folder);
    vesk::test::writeFile(tmp / "file.txt", "x");
    auto p = make("p");
    // Adding the same folder twice stores it once.
    ASSERT_TRUE(store->addRepo(p.id, folder));
    ASSERT_TRUE(store->addRepo(p.id, folder));
    EXPECT_EQ(store->findProject(p.id)->repos, std::vector<std::string>{folder});

    // A file, a missing path and the empty string are each refused as "<path> is not a folder";
    // for the empty string the message is " is not a folder".
    for (const std::string& bad : {tmp / "file.txt", tmp / "missing", std::string()}) {
        auto r = store->addRepo(p.id, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), bad + " is not a folder");
    }
    EXPECT_EQ(store->addRepo("nope", folder).error().message(), "project not found");

    // A relative folder is stored absolute.
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    auto added = store->addRepo(p.id, "./code/../code/");
    auto removed = store->removeRepo(p.id, "code");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(added);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(store->findProject(p.id)->repos.empty());

    ASSERT_TRUE(store->addRepo(p.id, folder));
    // Removing a folder that is not in the list succeeds and changes nothing.
    ASSERT_TRUE(store->removeRepo(p.id, folder + "/elsewhere"));
    EXPECT_EQ(store->findProject(p.id)->repos.size(), 1u);
}

TEST_F(ProjectsTest, UpdateAndDelete) {
    auto p = make("p");
    // When the mutator fails, its half-made edit is discarded and the file keeps the old
    // description.
    auto err = store->updateProject(p.id, [](Project& q) -> Result<void> {
        q.description = "half done";
        return fail("refused");
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "refused");
    EXPECT_EQ(parseJson(readFile(configPath())).value()["projects"][0].value("description", ""), "");

    std::string before = readFile(configPath());
    // An id no project here has: deletion fails with errProjectNotFound and rewrites nothing, so
    // the file stays byte-identical.
    auto gone = store->deleteProject("0000000000000000");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(errProjectNotFound));
    EXPECT_EQ(readFile(configPath()), before);

    auto deleted = store->deleteProject(p.id);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(store->findProject(p.id));
    EXPECT_FALSE(newConfigStore().value()->findProject(p.id));
}
