#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "hosting_fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, text);
}

void gitIn(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@e"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = git(dir, full);
    ASSERT_TRUE(r) << r.error().message();
}

// The archive's entries as `tar -tv` lists them: name -> type letter and link target.
std::map<std::string, std::string> listArchive(const std::string& archive, const std::string& tmp) {
    writeFile(tmp + "/a.tar.gz", archive);
    ProcessSpec spec;
    spec.argv = {"tar", "--numeric-owner", "-tvzf", tmp + "/a.tar.gz"};
    auto r = runProcess(spec);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : "");
    std::map<std::string, std::string> out;
    for (const auto& line : splitString(r ? r->out : "", '\n')) {
        if (line.empty()) continue;
        // "lrwxrwxrwx 0/0 0 2026-12-15 15:00 link -> src"
        auto parts = splitString(line, ' ');
        std::vector<std::string> f;
        for (auto& p : parts)
            if (!p.empty()) f.push_back(p);
        EXPECT_EQ(f[1], "0/0") << line;
        std::string name = f[5];
        std::string what(1, line[0]);
        if (f.size() > 7 && f[6] == "->") what += f[7];
        out[name] = what;
    }
    return out;
}

class HostingDeployTest : public HostingTest {};

TEST_F(HostingDeployTest, PackTable) {
    std::string dir = home() + "/app";
    fs::create_directories(dir);
    gitIn(dir, {"init", "-q", "-b", "main"});
    put(dir + "/Dockerfile", "FROM scratch\n");
    put(dir + "/src/app.js", "console.log(1)\n");
    put(dir + "/.gitignore", "node_modules/\n");
    put(dir + "/node_modules/dep/index.js", "x");
    put(dir + "/deleted.txt", "gone soon");
    put(dir + "/.env.example", "A=\n");
    put(dir + "/docs/readme.md", "docs");
    put(dir + "/keep.log", "k");
    put(dir + "/.dockerignore", "# not for the build\ndocs/\n*.log\n!keep.log\n");
    ASSERT_EQ(::symlink("src", (dir + "/link").c_str()), 0);
    gitIn(dir, {"add", "-A"});
    gitIn(dir, {"commit", "-q", "-m", "first"});
    fs::remove(dir + "/deleted.txt");
    put(dir + "/new.txt", "untracked, not ignored");
    put(dir + "/debug.log", "ignored by .dockerignore");
    put(dir + "/.env", "SECRET=1");
    put(dir + "/.env.local", "SECRET=2");
    put(dir + "/deploy_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");

    auto packed = packSource(dir);
    ASSERT_TRUE(packed) << packed.error().message();
    auto entries = listArchive(packed->archive, home());
    std::map<std::string, std::string> want = {
        {".dockerignore", "-"}, {".env.example", "-"}, {".gitignore", "-"}, {"Dockerfile", "-"},
        {"keep.log", "-"},      {"link", "lsrc"},      {"new.txt", "-"},    {"src/app.js", "-"},
    };
    EXPECT_EQ(entries, want);
    EXPECT_EQ(packed->entries, static_cast<int64_t>(want.size()));
    std::set<std::string> left(packed->leftOut.begin(), packed->leftOut.end());
    EXPECT_EQ(left, (std::set<std::string>{".env", ".env.local", "deploy_key"}));
}

TEST_F(HostingDeployTest, PackWithoutGit) {
    std::string dir = home() + "/plain";
    put(dir + "/Dockerfile", "FROM scratch\n");
    put(dir + "/b/file.txt", "b");
    put(dir + "/nested/.git/config", "[core]");
    put(dir + "/nested/.git/objects/x", "x");
    put(dir + "/nested/code.js", "c");
    put(dir + "/.env", "S=1");
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    auto packed = packSource(dir);
    ASSERT_TRUE(packed) << packed.error().message();
    auto entries = listArchive(packed->archive, home());
    std::map<std::string, std::string> want = {{"Dockerfile", "-"}, {"b/file.txt", "-"}, {"nested/code.js", "-"}};
    EXPECT_EQ(entries, want);
    EXPECT_EQ(packed->leftOut, std::vector<std::string>{".env"});
}

// The Dockerfile and .dockerignore go whatever .dockerignore says; files that begin like a
// private key stay out and are listed, whatever their name.
TEST_F(HostingDeployTest, PackKeepsTheBuildFilesAndLeavesKeysOut) {
    std::string dir = home() + "/only-app";
    put(dir + "/Dockerfile", "FROM scratch\n");
    put(dir + "/.dockerignore", "*\n!app.js\n!keys\n!docs\n");
    put(dir + "/app.js", "listen()\n");
    put(dir + "/other.txt", "left out by .dockerignore");
    const std::string pem = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string name, text;
        bool key;
    };
    std::vector<Case> cases = {
        {"keys/gpg.asc", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n", true},
        {"keys/rsa.pem", "-----BEGIN RSA PRIVATE KEY-----\n" + pem + "-----END RSA PRIVATE KEY-----\n", true},
        {"keys/pkcs8", "\n-----BEGIN PRIVATE KEY-----\n" + pem + "-----END PRIVATE KEY-----\n", true},
        {"keys/enc.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n" + pem + "-----END ENCRYPTED PRIVATE KEY-----\r\n", true},
        {"keys/ec.txt", "-----BEGIN EC PRIVATE KEY-----\n" + pem + "-----END EC PRIVATE KEY-----\n", true},
        {"keys/deploy", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n", true},
        {"keys/server.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
        {"keys/old.ppk", "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\n", true},
        {"keys/ssh2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAA\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n", true},
        {"keys/bundle.pem", cert + cert + "-----BEGIN PRIVATE KEY-----\n" + pem + "-----END PRIVATE KEY-----\n", true},
        {"keys/public.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBF\n-----END PGP PUBLIC KEY BLOCK-----\n", false},
        {"keys/cert.pem", cert, false},
        {"docs/keys.md", "# Keys\nA key starts with\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n", false},
    };
    std::set<std::string> wantLeft;
    std::map<std::string, std::string> want = {{"Dockerfile", "-"}, {".dockerignore", "-"}, {"app.js", "-"}};
    for (const auto& c : cases) {
        put(dir + "/" + c.name, c.text);
        if (c.key) wantLeft.insert(c.name);
        else want[c.name] = "-";
    }
    auto packed = packSource(dir);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(listArchive(packed->archive, home()), want);
    EXPECT_EQ(std::set<std::string>(packed->leftOut.begin(), packed->leftOut.end()), wantLeft);

    // In a repository that ignores the Dockerfile, it goes all the same.
    std::string repo = home() + "/repo";
    fs::create_directories(repo);
    gitIn(repo, {"init", "-q", "-b", "main"});
    put(repo + "/Dockerfile", "FROM scratch\n");
    put(repo + "/.gitignore", "Dockerfile\n");
    put(repo + "/.dockerignore", "*\n!app.js\n");
    put(repo + "/app.js", "listen()\n");
    auto fromGit = packSource(repo);
    ASSERT_TRUE(fromGit) << fromGit.error().message();
    EXPECT_EQ(listArchive(fromGit->archive, home()),
              (std::map<std::string, std::string>{{"Dockerfile", "-"}, {".dockerignore", "-"}, {"app.js", "-"}}));
}

// A .dockerignore that is a pipe, a link to a device or too large is refused at once.
TEST_F(HostingDeployTest, HostileDockerignore) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string says;
    };
    std::vector<Case> cases = {
        {"pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "is not a regular file"},
        {"zero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); }, "is not a regular file"},
        {"large", [](const std::string& f) { writeFile(f, std::string((1 << 20) + 1, '#')); }, "is over 1 MB"},
    };
    for (const auto& c : cases) {
        std::string dir = home() + "/" + c.name;
        put(dir + "/Dockerfile", "FROM scratch\n");
        c.make(dir + "/.dockerignore");
        auto packed = packSource(dir);
        ASSERT_FALSE(packed) << c.name;
        EXPECT_NE(packed.error().message().find(dir + "/.dockerignore " + c.says), std::string::npos)
            << c.name << ": " << packed.error().message();
    }
    // A link to a regular file is read as that file.
    std::string linked = home() + "/linked";
    put(linked + "/Dockerfile", "FROM scratch\n");
    put(linked + "/rules", "secret.txt\n");
    put(linked + "/secret.txt", "s");
    ASSERT_EQ(::symlink("rules", (linked + "/.dockerignore").c_str()), 0);
    auto packed = packSource(linked);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(listArchive(packed->archive, home()),
              (std::map<std::string, std::string>{{"Dockerfile", "-"}, {".dockerignore", "lrules"}, {"rules", "-"}}));
}

TEST_F(HostingDeployTest, DeployBuildsAndRollsOut) {
    signIn();
    std::string dir = home() + "/shop";
    Project p = makeProject("Shop", dir);
    put(dir + "/Dockerfile", "FROM scratch\n");
    put(dir + "/server.js", "listen(PORT)\n");
    H("POST", "/apps", {{"name", "shop"}, {"mode", "sleeps"}, {"size", "xs"}});

    Json out = call("hosting_deploy", {{"name", "shop"}, {"directory", dir}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["build_status"], "succeeded");
    EXPECT_EQ(out["environment"], "production");
    EXPECT_EQ(out["status"], "sleeping");
    EXPECT_EQ(out["files"], 2);
    EXPECT_EQ(out["url"], "https://shop.apps.vesk.test");
    // The app is tied to the folder's project.
    EXPECT_EQ(H("GET", "/apps/shop")["project"], p.id);
    auto build = cloud->admin("GET", "/hosting/builds/" + out["build"].get<std::string>());
    std::set<std::string> names;
    for (const auto& e : build["entries"]) names.insert(e["name"]);
    EXPECT_EQ(names, (std::set<std::string>{"Dockerfile", "server.js"}));

    // No Dockerfile at the top: refused before anything is sent.
    std::string bare = home() + "/bare";
    fs::create_directories(bare + "/Dockerfile");
    EXPECT_EQ(error("hosting_deploy", {{"name", "shop"}, {"directory", bare}}),
              bare + " has no Dockerfile at its top. Write one that builds the app and runs it listening on the port "
                     "in PORT, then deploy again");
}

TEST_F(HostingDeployTest, FailedAndUnfinishedBuilds) {
    signIn();
    std::string dir = home() + "/shop";
    put(dir + "/Dockerfile", "FROM scratch\n");
    H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", "x"}});
    cloud->admin("POST", "/hosting/script",
                 {{"builds", {"building", {{"status", "failed"}, {"message", "step 4/6 failed"}}}}});
    Json failed = call("hosting_deploy", {{"name", "shop"}, {"directory", dir}});
    ASSERT_FALSE(failed.contains("error")) << failed.dump();
    EXPECT_EQ(failed["build_status"], "failed");
    EXPECT_EQ(failed["message"], "step 4/6 failed");
    EXPECT_NE(failed.value("build_log", "").find("build failed"), std::string::npos) << failed.dump();
    EXPECT_FALSE(failed.contains("status"));

    // The build log cannot be read: the same without it.
    cloud->admin("POST", "/faults", {{"path", "/v1/hosting/apps/shop/builds/*/logs"}, {"status", 500}});
    Json noLog = call("hosting_deploy", {{"name", "shop"}, {"directory", dir}});
    ASSERT_FALSE(noLog.contains("error")) << noLog.dump();
    EXPECT_EQ(noLog["build_status"], "failed");
    EXPECT_FALSE(noLog.contains("build_log"));
    cloud->admin("DELETE", "/faults");

    // A build still running at its deadline.
    cloud->admin("POST", "/hosting/script", {{"builds", {"building"}}});
    HostingTimings t = hostingTimings();
    t.buildWait = std::chrono::milliseconds(20);
    setHostingTimings(t);
    Json running = call("hosting_deploy", {{"name", "shop"}, {"directory", dir}});
    ASSERT_FALSE(running.contains("error")) << running.dump();
    EXPECT_EQ(running["build_status"], "building");
    EXPECT_EQ(running["message"], "the build is still running; follow it with hosting_status");
}

TEST_F(HostingDeployTest, ReplyWithoutEnvironmentFollowsTheNamedOne) {
    signIn();
    std::string dir = home() + "/shop";
    put(dir + "/Dockerfile", "FROM scratch\n");
    H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", "x"}});
    H("POST", "/apps/shop/environments", {{"name", "staging"}});
    cloud->admin("POST", "/hosting/script", {{"buildReplyEnvironment", false}});
    Json out = call("hosting_deploy", {{"name", "shop"}, {"environment", "staging"}, {"directory", dir}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_FALSE(out.contains("environment"));
    EXPECT_EQ(out["url"], "https://shop-staging.apps.vesk.test");
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production").size(), 0u);
    EXPECT_FALSE(logged("/v1/hosting/apps/shop/environments/staging").empty());
}

TEST_F(HostingDeployTest, LogsGivenToAgentsAreScrubbed) {
    signIn();
    std::string dir = home() + "/shop";
    Project p = makeProject("Shop", dir);
    ASSERT_TRUE(putSecret(*srv->vault, p.id, "STRIPE_KEY", "sk_live_abcdef123", ""));
    H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", p.id}});
    cloud->admin("POST", "/hosting/logs", nlohmann::json::parse(R"({"app": "shop", "environment": "production",
        "lines": [{"at": "2026-12-15T10:00:00Z", "source": "app", "text": "key=sk_live_abcdef123"}]})"));
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    Json logs = call("hosting_logs", {{"name", "shop"}, {"environment", "production"}});
    ASSERT_FALSE(logs.contains("error")) << logs.dump();
    EXPECT_EQ(logs.dump().find("sk_live_abcdef123"), std::string::npos) << logs.dump();
    EXPECT_NE(logs.dump().find("key=${STRIPE_KEY}"), std::string::npos) << logs.dump();
}

} // namespace
} // namespace vesk::test
