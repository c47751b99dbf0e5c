// The configuration store: loading, migration, the file's form, reloads and concurrent writers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_record.h"
#include "store/config.h"
#include "store/datadir.h"
#include "support/test_env.h"

using namespace vesk;
using vesk::test::readFile;
using vesk::test::writeFile;

namespace {

// Fixture over a temporary home, so dataDir() and config.json start empty for each test. open()
// records a failure and returns nullptr when the store cannot load.
class ConfigStoreTest : public vesk::test::TempHomeTest {
protected:
    std::string configPath() const { return dataDir() + "/config.json"; }
    std::unique_ptr<configStore> open() {
        auto s = newConfigStore();
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
        return s ? std::move(*s) : nullptr;
    }
    // Reads the file straight from disk, past the store, to see what was actually written.
    Json fileJson() { return parseJson(readFile(configPath())).value(); }
};

// Returns the modification time to the nanosecond. The stat result is not checked, so a missing
// file gives zeros.
struct timespec mtimeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}

} // namespace

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
    auto s = open();
    EXPECT_EQ(s->path(), configPath());
    EXPECT_EQ(s->snapshot().version, 2);
    EXPECT_TRUE(s->projects().empty());
    EXPECT_FALSE(s->globalProject());
    // Loading a missing file creates neither the data directory nor the file.
    EXPECT_FALSE(std::filesystem::exists(dataDir()));

    // The first change writes the file; the Global project waits for the next load.
    auto p = s->createProject("Acme API", "");
    ASSERT_TRUE(p) << p.error().message();
    struct stat st;
    ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
    // The first write creates the directory with mode 0755 and the file with 0644; the mask keeps
    // only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fileJson()["projects"].size(), 1u);

    // The second load finds no global project in the file, so it appends Global after the existing
    // project and writes the file back, which is why two are listed now.
    auto again = open();
    auto g = again->globalProject();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, "Global");
    EXPECT_EQ(g->description, "Secrets and context shared with every project");
    auto saved = fileJson()["projects"];
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]["name"], "Global");
    // Global is saved with null repos, the global flag set and no branchPrefix key.
    EXPECT_TRUE(saved[1]["repos"].is_null());
    EXPECT_EQ(saved[1]["global"], true);
    EXPECT_FALSE(saved[1].contains("branchPrefix"));
}

TEST_F(ConfigStoreTest, ProjectNamedGlobalIsFlaggedAndKeepsItsID) {
    writeFile(configPath(), R"({"version":2,"projects":[
        {"id":"aaaaaaaaaaaaaaaa","name":"web","repos":[],"createdAt":1,"updatedAt":1},
        {"id":"bbbbbbbbbbbbbbbb","name":"GLOBAL","repos":[],"createdAt":1,"updatedAt":1}]})");
    auto s = open();
    auto g = s->globalProject();
    ASSERT_TRUE(g);
    // No Global is added: the name matches without regard to case, and the project keeps its id
    // and its spelling.
    EXPECT_EQ(g->id, "bbbbbbbbbbbbbbbb");
    EXPECT_EQ(g->name, "GLOBAL");
    EXPECT_EQ(s->projects().size(), 2u);
    auto saved = fileJson()["projects"];
    EXPECT_EQ(saved[1]["global"], true);
    // Non-global projects get their branch prefix; the global one none.
    EXPECT_EQ(saved[0]["branchPrefix"], "web/");
    EXPECT_FALSE(saved[1].contains("branchPrefix"));
}

TEST_F(ConfigStoreTest, SeveralFlaggedProjectsAreLeftAlone) {
    writeFile(configPath(), R"({"version":2,"projects":[
        {"id":"aaaaaaaaaaaaaaaa","name":"one","global":true,"branchPrefix":"x/","repos":[],"createdAt":1,"updatedAt":1},
        {"id":"bbbbbbbbbbbbbbbb","name":"two","global":true,"repos":[],"createdAt":1,"updatedAt":1}]})");
    // With two flagged projects the first is taken as global. The unchanged mtime shows that this
    // load rewrote nothing.
    auto before = mtimeOf(configPath());
    auto s = open();
    EXPECT_EQ(s->globalProject()->id, "aaaaaaaaaaaaaaaa");
    auto after = mtimeOf(configPath());
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

TEST_F(ConfigStoreTest, LegacyRepoListBecomesProjects) {
    writeFile(configPath(), R"({"repos":["/work/app","/work/Tools Kit/"]})");
    auto s = open();
    Json j = fileJson();
    EXPECT_EQ(j["version"], 2);
    // Migration raises the version, drops the top-level repos key, puts Global first and makes one
    // project per path. Each is named by the path's last part, with a trailing slash ignored.
    EXPECT_FALSE(j.contains("repos"));
    auto list = j["projects"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Global");
    EXPECT_EQ(list[1]["name"], "app");
    EXPECT_EQ(list[1]["repos"], Json::array({"/work/app"}));
    EXPECT_EQ(list[2]["name"], "Tools Kit");
    // Both migrated projects share one creation time.
    EXPECT_EQ(list[1]["createdAt"], list[2]["createdAt"]);
    EXPECT_FALSE(list[1].contains("branchPrefix"));

    // The next load gives them branch prefixes.
    auto again = open();
    list = fileJson()["projects"];
    EXPECT_EQ(list[1]["branchPrefix"], "app/");
    // The prefix lowercases the name and turns the space into a hyphen, so "Tools Kit" becomes
    // "tools-kit/".
    EXPECT_EQ(list[2]["branchPrefix"], "tools-kit/");
    EXPECT_EQ(list.size(), 3u);
}

TEST_F(ConfigStoreTest, VersionZeroBecomesTwoInMemoryOnly) {
    writeFile(configPath(), R"({"version":0,"projects":[
        {"id":"aaaaaaaaaaaaaaaa","name":"Global","global":true,"repos":null,"createdAt":1,"updatedAt":1}]})");
    auto s = open();
    EXPECT_EQ(s->snapshot().version, 2);
    // Loading alone leaves the file at version 0; the first change writes version 2.
    EXPECT_EQ(fileJson()["version"], 0);
    ASSERT_TRUE(s->setMirrorEnabled(false));
    EXPECT_EQ(fileJson()["version"], 2);
}

TEST_F(ConfigStoreTest, FileFormat) {
    Config c;
    c.projectsNull = true;
    // A null project list stays null; the output uses two-space indentation and no final newline.
    EXPECT_EQ(encodeConfig(c), "{\n  \"version\": 2,\n  \"projects\": null\n}");

    Project p;
    p.id = "0123456789abcdef";
    p.name = "A <b> & \u2028c\u2029";
    p.createdAt = 5;
    p.updatedAt = 6;
    c.projects = {p};
    c.projectsNull = false;
    c.pinnedKeys = {{"zed", "AA=="}, {"amy", "AQ=="}};
    c.mirror = false;
    std::string text = encodeConfig(c);
    EXPECT_NE(text.find(R"("name": "A \u003cb\u003e \u0026 \u2028c\u2029")"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    {\n      \"id\": \"0123456789abcdef\",\n      \"name\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"repos\": [],\n      \"createdAt\": 5,\n      \"updatedAt\": 6\n"), std::string::npos) << text;
    // mirror is written before pinnedKeys, and pinned keys are sorted by name, so amy precedes zed
    // although zed was given first.
    EXPECT_LT(text.find("\"mirror\""), text.find("\"pinnedKeys\""));
    EXPECT_LT(text.find("\"amy\""), text.find("\"zed\""));
    EXPECT_NE(text.back(), '\n');

    // The text reads back to the same record.
    auto back = decodeConfig(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->projects.at(0).name, p.name);
    // Re-encoding the decoded record gives the same text byte for byte.
    EXPECT_EQ(encodeConfig(*back), text);
}

TEST_F(ConfigStoreTest, UnknownKeysAreDroppedAndSectionsKept) {
    writeFile(configPath(), R"({"version":2,"future":1,"providers":{"startModel":"x/y","hidden":["zai"]},
        "claudeAccounts":[{"id":"abc","alias":"work","command":"claude-work","createdAt":7,"extra":1}],
        "projects":[{"id":"aaaaaaaaaaaaaaaa","name":"Global","global":true,"repos":null,"createdAt":1,"updatedAt":1,"x":2}]})");
    auto s = open();
    // Any setting change makes the store write the file, which shows which keys were dropped and
    // which kept.
    ASSERT_TRUE(s->setSecretScanEnabled(false));
    Json j = fileJson();
    EXPECT_FALSE(j.contains("future"));
    EXPECT_FALSE(j["projects"][0].contains("x"));
    EXPECT_EQ(j["providers"]["startModel"], "x/y");
    EXPECT_EQ(j["claudeAccounts"][0]["command"], "claude-work");
    // The account's createdAt is read into the typed record, not only carried along as JSON.
    EXPECT_EQ(s->claudeAccounts().at(0).createdAt, 7);
}

TEST_F(ConfigStoreTest, UnreadableFilesAreErrors) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    // Each case names the field or file its error must mention: bad syntax names config.json, a
    // string or fractional version names version, a wrong type names its dotted path, and a
    // top-level array asks for an object.
    for (auto c : std::vector<Case>{{"{not json", "config.json"},
                                    {R"({"version":"2"})", "version"},
                                    {R"({"version":2.5})", "version"},
                                    {R"({"projects":{}})", "projects"},
                                    {R"({"projects":[{"repos":"x"}]})", "projects[0].repos"},
                                    {R"({"window":{"width":true}})", "window.width"},
                                    {R"({"mirror":"yes"})", "mirror"},
                                    {"[]", "object"}}) {
        writeFile(configPath(), c.text);
        auto s = newConfigStore();
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().message().find(c.mentions), std::string::npos) << s.error().message();
        EXPECT_EQ(readFile(configPath()), c.text); // left untouched for the user to mend
    }
}

TEST_F(ConfigStoreTest, ReloadIfChangedSeesOtherWritersOnce) {
    auto a = open();
    ASSERT_TRUE(a->createProject("one", ""));
    auto b = open(); // adds Global
    // b's load appended Global and wrote the file, and a notices this exactly once.
    EXPECT_TRUE(a->reloadIfChanged());
    EXPECT_FALSE(a->reloadIfChanged());
    EXPECT_TRUE(a->globalProject());

    ASSERT_TRUE(b->createProject("two", ""));
    EXPECT_TRUE(a->reloadIfChanged());
    EXPECT_FALSE(a->reloadIfChanged());
    EXPECT_EQ(a->projects().size(), 3u);

    // A file replaced by invalid JSON is not loaded; the state in use stays.
    std::string good = readFile(configPath());
    writeFile(configPath(), "{broken");
    EXPECT_FALSE(a->reloadIfChanged());
    EXPECT_EQ(a->projects().size(), 3u);
    // A change refuses to overwrite what it cannot read.
    EXPECT_FALSE(a->createProject("three", ""));
    EXPECT_EQ(readFile(configPath()), "{broken");
    writeFile(configPath(), good);
    // Restoring the good text counts as a change again and is loaded.
    EXPECT_TRUE(a->reloadIfChanged());
}

TEST_F(ConfigStoreTest, SameSecondRewriteIsNoticed) {
    auto a = open();
    ASSERT_TRUE(a->createProject("one", ""));
    auto b = open();
    (void)a->reloadIfChanged();
    // Another writer changes the file and puts the old modification time back.
    auto before = mtimeOf(configPath());
    ASSERT_TRUE(b->createProject("two", ""));
    // Both the access and modification times are set back to the value read before b's write.
    struct timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, configPath().c_str(), times, 0), 0);
    // The change is seen although the mtime was restored, so detection does not rest on the
    // modification time alone.
    EXPECT_TRUE(a->reloadIfChanged());
    EXPECT_EQ(a->projects().size(), 3u);
}

TEST_F(ConfigStoreTest, DeletedFileKeepsMemoryAndNextChangeRecreatesIt) {
    auto s = open();
    ASSERT_TRUE(s->createProject("one", ""));
    std::filesystem::remove(configPath());
    // A removed file is not a change: memory keeps project one, and the next change writes both
    // projects to a new file.
    EXPECT_FALSE(s->reloadIfChanged());
    EXPECT_EQ(s->projects().size(), 1u);
    ASSERT_TRUE(s->createProject("two", ""));
    EXPECT_EQ(fileJson()["projects"].size(), 2u);
}

TEST_F(ConfigStoreTest, DetachedStoreKeepsChangesInMemoryOnly) {
    writeFile(configPath(), "{bad");
    // The detached store is made while config.json is unreadable. Its changes report failure, yet
    // it lists one project and reads mirror as off, and the file stays as it was.
    auto s = configStore::detached();
    EXPECT_FALSE(s->reloadIfChanged());
    auto p = s->createProject("x", "");
    ASSERT_FALSE(p);
    EXPECT_EQ(s->projects().size(), 1u);
    EXPECT_FALSE(s->setMirrorEnabled(false));
    EXPECT_FALSE(s->mirrorEnabled());
    EXPECT_EQ(readFile(configPath()), "{bad");
}

// Two processes, each holding a store loaded before either wrote, change different projects
// and append to one shared list many times at once: every change survives.
TEST_F(ConfigStoreTest, ConcurrentProcessesLoseNoChanges) {
    {
        auto s = open();
        ASSERT_TRUE(s->createProject("alpha", ""));
        ASSERT_TRUE(s->createProject("beta", ""));
    }
    auto s = open();
    // The ids are read before forking, so each child has its own copy and works on a different
    // project.
    std::string ids[2] = {s->projects()[0].id, s->projects()[1].id};
    constexpr int kRounds = 25;
    int go[2];
    // The pipe is a start barrier: nobody writes to it, so a child's read returns 0 only once
    // every write end is closed.
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        // In the child: it must close its inherited write end, or that open descriptor would keep
        // its own read from ever seeing end of file.
        if (kids[k] == 0) {
            ::close(go[1]);
            // Each child loads its store before waiting, so both start from the same file content.
            auto mine = newConfigStore();
            char c;
            // Exit codes 2, 3 and 4 tell which step failed. _exit ends the child without running
            // exit handlers or the cleanup of the copied test framework.
            if (!mine || ::read(go[0], &c, 1) != 0) ::_exit(2);
            for (int i = 0; i < kRounds; ++i) {
                // Each round appends one x to this child's project and adds a cloud-excluded entry
                // named k-i, which is unique across both children.
                if (!(*mine)->updateProject(ids[k], [](Project& p) -> Result<void> {
                        p.description += "x";
                        return {};
                    }))
                    ::_exit(3);
                if (!(*mine)->setCloudExcluded(std::to_string(k) + "-" + std::to_string(i), true)) ::_exit(4);
            }
            ::_exit(0);
        }
    }
    ::close(go[0]);
    ::close(go[1]); // both start together
    // Any abnormal or nonzero exit fails the test, and the raw status is printed.
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto after = open();
    // 25 x's in each description and 2 × 25 = 50 entries mean neither child's writes overwrote the
    // other's.
    for (const auto& id : ids) EXPECT_EQ(after->findProject(id)->description, std::string(kRounds, 'x'));
    EXPECT_EQ(after->snapshot().cloudExcluded.size(), 2u * kRounds);
    // The stale store reloads before changing, so it keeps the others' work too.
    ASSERT_TRUE(s->setCloudDeviceID("dev"));
    EXPECT_EQ(open()->snapshot().cloudExcluded.size(), 2u * kRounds);
}

TEST(DefaultBranchPrefix, Table) {
    struct Case {
        const char* name;
        const char* prefix;
    };
    // Names are lowercased, each run of other characters (non-ASCII letters included) becomes one
    // hyphen, hyphens at the ends are dropped, and an empty result gives wip/. So "Été 2024!"
    // becomes "t-2024/" and "a--b__c" becomes "a-b-c/".
    for (auto c : std::vector<Case>{{"Acme API", "acme-api/"},
                                    {"Été 2024!", "t-2024/"},
                                    {"+++", "wip/"},
                                    {"", "wip/"},
                                    {"  web  ", "web/"},
                                    {"a--b__c", "a-b-c/"},
                                    {"Über_Tool v2", "ber-tool-v2/"}})
        EXPECT_EQ(defaultBranchPrefix(c.name), c.prefix) << c.name;
}
