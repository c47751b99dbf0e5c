// The project, worktree, progress and keep-awake tools.
#include "agent/mcp_fixture.h"

namespace vesk {
namespace {

// Resolution by name, id or directory, then the variant that also reports the global project, then
// targeting the global project with and without one configured.
TEST_F(McpToolsTest, ProjectResolution) {
    test::TempDir dir;
    Project demo = makeProject("Demo App", dir / "demo");
    std::filesystem::create_directories(dir / "elsewhere");
    struct Case {
        std::string project, directory;
        std::string want; // a project name, or "error: <text>"
    };
    // Names match without regard to case, an id works as a name, and a directory resolves when it
    // is the project's folder or any folder below it. An unknown name is an error even when the
    // directory lies inside Demo App, so the directory does not rescue a bad name. A directory
    // outside every project gives an error that points to create_project.
    const Case cases[] = {
        {"demo app", "", "Demo App"},
        {demo.id, "", "Demo App"},
        {"", dir / "demo", "Demo App"},
        {"", dir / "demo/sub/folder", "Demo App"},
        {"nope", dir / "demo", "error: no project named \"nope\""},
        {"", dir / "elsewhere",
         "error: no Vesk project contains " + (dir / "elsewhere") + "; pass project explicitly or create one with create_project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project + " | " + c.directory);
        auto p = srv->resolveProject(c.project, c.directory);
        // A failure becomes "error: " plus its message, so both outcomes compare against the
        // single want string.
        EXPECT_EQ(p ? p->name : "error: " + p.error().message(), c.want);
    }
    // Reading with the global project: a folder of no project resolves to Global itself.
    auto [inDemo, globalId] = *srv->projectAndGlobal("", dir / "demo");
    EXPECT_EQ(inDemo.id, demo.id);
    EXPECT_EQ(globalId, global().id);
    auto [outside, none] = *srv->projectAndGlobal("", dir / "elsewhere");
    EXPECT_EQ(outside.id, global().id);
    EXPECT_EQ(none, "");
    // Falling back to Global covers only an unmatched directory: an unknown name still fails, with
    // the same message resolveProject gives.
    EXPECT_EQ(srv->projectAndGlobal("nope", dir / "elsewhere").error().message(), "no project named \"nope\"");
    auto [named, noGlobal] = *srv->projectAndGlobal("Global", "");
    EXPECT_TRUE(named.global);
    EXPECT_EQ(noGlobal, "");
    // With its first argument true, targetProject yields the global project even though a project
    // name is passed.
    EXPECT_TRUE(srv->targetProject(true, "Demo App", "")->global);

    // A server whose config is a detached store has no global project, so the same call fails
    // instead.
    mcpServer bare;
    bare.config = configStore::detached();
    EXPECT_EQ(bare.targetProject(true, "Demo App", "").error().message(), "no global project configured");
}

// list_projects on srv must pick up a project written through a second store on the same file.
TEST_F(McpToolsTest, ProjectsAreSeenAcrossProcesses) {
    test::TempDir dir;
    // Another process (here: another store on the same file) creates a project.
    auto other = newConfigStore();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->createProject("Elsewhere", "made by the app"));
    Json listed = call("list_projects");
    // Two entries: the new project and then Global. A project with no repos has repos as null, not
    // an empty list.
    ASSERT_EQ(listed["projects"].size(), 2u);
    EXPECT_EQ(listed["projects"][0]["name"], "Elsewhere");
    EXPECT_EQ(listed["projects"][0]["description"], "made by the app");
    EXPECT_EQ(listed["projects"][0]["repos"], nullptr);
    EXPECT_EQ(listed["projects"][1]["name"], "Global");
}

TEST_F(McpToolsTest, CreateProjectAndRepos) {
    test::TempDir dir;
    initRepo(dir / "repo");
    // The trailing "/./" in the repo path is normalized away, so the stored path equals dir /
    // "repo"; branch_prefix is checked straight through the config store.
    Json made = call("create_project", Json{{"name", "Shop"}, {"branch_prefix", "shop/"}, {"repo", dir / "repo/./"}});
    ASSERT_FALSE(made.contains("error")) << made;
    EXPECT_EQ(made["hasIcon"], false);
    ASSERT_EQ(made["repos"].size(), 1u);
    EXPECT_EQ(made["repos"][0]["path"], dir / "repo");
    EXPECT_EQ(made["repos"][0]["isGit"], true);
    // A freshly initialized repository reports its one worktree on branch main.
    EXPECT_EQ(made["repos"][0]["worktrees"][0]["branch"], "main");
    EXPECT_EQ(srv->config->findProject(made["id"].get<std::string>())->branchPrefix, "shop/");
    // A bar reported for the worktree shows on it, with no Claude activity there.
    ASSERT_EQ(call("progress", Json{{"label", "Building"}, {"directory", dir / "repo"}})["target"], "worktree");
    Json wt = call("status", Json{{"project", "shop"}})["repos"][0]["worktrees"][0];
    EXPECT_EQ(wt["progress"][0]["label"], "Building");
    EXPECT_EQ(wt["claude"], nullptr);

    // Duplicate names are caught without regard to case, and the message quotes the existing
    // spelling.
    EXPECT_EQ(error("create_project", Json{{"name", "shop"}}), "a project named \"Shop\" already exists");
    // A repo that cannot be added does not undo the project: the error says it was created, and
    // the listing then holds three projects, Broken first and with no repos.
    std::string failed = error("create_project", Json{{"name", "Broken"}, {"repo", dir / "missing"}});
    EXPECT_TRUE(failed.starts_with("project created, but adding repo failed: ")) << failed;
    Json listed = call("list_projects");
    ASSERT_EQ(listed["projects"].size(), 3u);
    EXPECT_EQ(listed["projects"][0]["name"], "Broken");
    EXPECT_EQ(listed["projects"][0]["repos"], nullptr);

    // A relative path is stored absolute, against the server's folder.
    std::filesystem::create_directories(dir / "rel");
    // The current directory is process-wide, so it is restored right after the call, before any
    // ASSERT that could return early and leave later tests in the wrong folder.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Json added = call("add_repo", Json{{"path", "rel"}, {"project", "Broken"}});
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(added.contains("error")) << added;
    EXPECT_EQ(added["repos"][0]["path"], dir / "rel");
    // A plain folder is accepted as a repo, with isGit false and an empty error.
    EXPECT_EQ(added["repos"][0]["isGit"], false);
    EXPECT_EQ(added["repos"][0]["error"], "");

    // set_project_icon with no icon argument clears the icon and says so.
    EXPECT_EQ(call("set_project_icon", Json{{"project", "Broken"}})["message"], "cleared icon for Broken");
}

TEST_F(McpToolsTest, Worktrees) {
    test::TempDir dir;
    initRepo(dir / "app");
    // A new branch's worktree goes into a sibling folder named after the repo plus "-worktrees",
    // with the slash in the branch turned into a dash: feat/one becomes feat-one.
    Json made = call("create_worktree", Json{{"branch", "feat/one"}, {"newBranch", true}, {"repoPath", dir / "app"}});
    ASSERT_FALSE(made.contains("error")) << made;
    EXPECT_EQ(made["path"], dir / "app-worktrees/feat-one");

    // From inside a linked worktree the default repository is the main one.
    auto cwd = std::filesystem::current_path();
    // No repoPath is passed, so the tool works from the current directory. Run from the linked
    // worktree, it still picks dir / "app", and the new worktree lands beside feat-one.
    std::filesystem::current_path(dir / "app-worktrees/feat-one");
    Json second = call("create_worktree", Json{{"branch", "two"}, {"newBranch", true}});
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(second.contains("error")) << second;
    EXPECT_EQ(second["repoPath"], dir / "app");
    EXPECT_EQ(second["path"], dir / "app-worktrees/two");

    // An untracked file makes a plain remove fail with a message mentioning it. Force removes the
    // folder but keeps the branch, as the rev-parse check on refs/heads/two shows.
    test::writeFile(dir / "app-worktrees/two/dirty.txt", "x");
    std::string refused = error("remove_worktree", Json{{"worktreePath", dir / "app-worktrees/two"}});
    EXPECT_NE(refused.find("untracked"), std::string::npos) << refused;
    Json removed = call("remove_worktree", Json{{"worktreePath", dir / "app-worktrees/two"}, {"force", true}});
    EXPECT_EQ(removed["message"], "removed worktree " + (dir / "app-worktrees/two"));
    EXPECT_FALSE(std::filesystem::exists(dir / "app-worktrees/two"));
    EXPECT_TRUE(git(dir / "app", {"rev-parse", "--verify", "refs/heads/two"}));
}

TEST_F(McpToolsTest, ProgressChecksAndClears) {
    test::TempDir dir;
    // Percent is checked against 0 to 100, so 101 is refused.
    Json bad = call("progress", Json{{"percent", 101}, {"directory", dir.path()}});
    EXPECT_EQ(bad["error"], "percent must be between 0 and 100");
    Json cleared = call("progress", Json{{"state", "clear"}, {"directory", dir.path()}});
    // Clearing reports percent -1 and state cleared; comparing the whole dump also pins the member
    // order and shows that no label or session member appears.
    EXPECT_EQ(dumpJson(cleared), R"({"target":"worktree","path":")" + dir.path() + R"(","percent":-1,"state":"cleared"})");

    // With a session and no directory the bar targets the session. The session name is trimmed of
    // spaces, and step 1 of total 4 gives 25 percent.
    Json ran = call("progress", Json{{"label", "Running tests"}, {"step", 1}, {"total", 4}, {"session", " t1 "}});
    EXPECT_EQ(ran["target"], "session");
    EXPECT_EQ(ran["session"], "t1");
    EXPECT_EQ(ran["percent"], 25);
    EXPECT_EQ(ran["state"], "running");
    // An explicit 0 stays 0 rather than reading as absent, and done sets 100 with no percent
    // given.
    Json zero = call("progress", Json{{"percent", 0}, {"session", "t1"}});
    EXPECT_EQ(zero["percent"], 0);
    Json done = call("progress", Json{{"state", "done"}, {"session", "t1"}});
    EXPECT_EQ(done["percent"], 100);
    // An unknown state is refused and quoted back.
    EXPECT_EQ(call("progress", Json{{"state", "paused"}})["error"], "state must be running, done or failed (got \"paused\")");
}

TEST_F(McpToolsTest, KeepAwakeActions) {
    // An empty action acts as status; with no holds the reply has only the state and no holds
    // member.
    Json listed = call("keep_awake", Json{{"action", ""}});
    EXPECT_EQ(dumpJson(listed), R"({"state":"status"})");
    // Actions are matched case-sensitively.
    EXPECT_EQ(call("keep_awake", Json{{"action", "HOLD"}})["error"], "action must be hold, release or status (got \"HOLD\")");
    EXPECT_EQ(call("keep_awake", Json{{"action", "hold"}, {"ttl_minutes", -1}})["error"], "ttl_minutes must not be negative");
    // Releasing a session that holds nothing still succeeds as released, with no hold member.
    EXPECT_EQ(dumpJson(call("keep_awake", Json{{"action", "release"}, {"session", "s1"}})), R"({"state":"released"})");

    Json held = call("keep_awake", Json{{"action", "hold"}, {"label", "Build"}, {"session", "s1"}});
    EXPECT_EQ(held["state"], "held");
    EXPECT_EQ(held["hold"]["label"], "Build");
    Json status = call("keep_awake", Json{{"action", "status"}});
    ASSERT_EQ(status["holds"].size(), 1u);
    EXPECT_EQ(status["holds"][0]["session"], "s1");

    EXPECT_EQ(call("keep_awake", Json{{"action", "release"}, {"release_after_minutes", -2}, {"session", "s1"}})["error"],
              "release_after_minutes must not be negative");
    // Without release_after_minutes a release is deferred: the state is releasing and releasedAt
    // is set. A zero delay then ends it at once and returns the released hold, after which status
    // carries no holds.
    Json releasing = call("keep_awake", Json{{"action", "release"}, {"session", "s1"}});
    EXPECT_EQ(releasing["state"], "releasing");
    EXPECT_GT(releasing["hold"]["releasedAt"].get<int64_t>(), 0);
    Json now = call("keep_awake", Json{{"action", "release"}, {"release_after_minutes", 0}, {"session", "s1"}});
    EXPECT_EQ(now["state"], "released");
    EXPECT_EQ(now["hold"]["label"], "Build");
    EXPECT_FALSE(call("keep_awake", Json{{"action", "status"}}).contains("holds"));
}

} // namespace
} // namespace vesk
