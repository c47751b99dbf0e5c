/*
 * Tests the self-update path: version ordering, reading the releases feed, downloading and
 * verifying a bundle, and unpacking it into a versioned install root. It also covers sweeping
 * leftover temporary folders, starting the new program after the old process exits, and finding
 * the install root. A release server run with node is started once for the whole suite, and each
 * test reshapes the feed and bundle it serves by posting to its /_feed and /_release endpoints.
 * Each test gets a temporary home with an install root that holds one version and a "current"
 * symlink, and failing cases must leave tmp empty, versions unchanged and current where it was.
 */
#include "shell/update.h"

#include <gtest/gtest.h>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/version.h"
#include "platform/http.h"
#include "shell/app.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

// Numeric parts are compared as numbers and missing ones count as 0. A release with no label
// outranks a pre-release of the same numbers. Labels compare as text, and a number after the label
// compares numerically, so experimental.10 > experimental.9 and rc.1 > experimental.9.
TEST(VersionGreater, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    } cases[] = {
        {"0.5.16", "0.5.16-experimental.1", true},
        {"0.5.16-experimental.1", "0.5.16", false},
        {"0.5.16-experimental.2", "0.5.16-experimental.1", true},
        {"0.5.16-experimental.10", "0.5.16-experimental.9", true},
        {"0.5.16-rc.1", "0.5.16-experimental.9", true},
        {"0.5.16-experimental.9", "0.5.16-rc.1", false},
        {"0.6", "0.5.99", true},
        {"0.5.99", "0.6", false},
        {"1.0.0", "1.0.0", false},
        {"1.0", "1.0.0", false},
        {"1.2.3.4", "1.2.0", false},  // the fourth part stays on the third, which reads as 0
        {"1.2.x", "1.2.0", false},    // not a number: 0
        {"1.2.1", "1.2.x", true},
        {"0.5.16-beta", "0.5.16-alpha.3", true}, // no number: the whole part is the label
        {"0.5.16-beta.x", "0.5.16-beta.2", true}, // "beta.x" > "beta"
        {"2", "10", false},
        {"", "0.0.1", false},
        {"0.0.1", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(versionGreater(c.a, c.b), c.want) << c.a << " > " << c.b;
}

namespace {

// Read once from the key file next to the release server. Trailing newlines and spaces are trimmed
// so only the key text is passed as publicKey.
const std::string kTestKey = [] {
    std::string k = test::readFile(std::string(VESK_SOURCE_DIR) + "/tests/standins/releases/test-key.pub");
    while (!k.empty() && (k.back() == '\n' || k.back() == ' ')) k.pop_back();
    return k;
}();

// Returns the sorted names in dir without "." and "..". A folder that cannot be opened gives an
// empty list, which the tests read the same as nothing left behind.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a helper command with stderr merged into out, so a start failure or a non-zero exit shows
// that output in the test failure.
void run(const std::vector<std::string>& argv) {
    ProcessSpec p;
    p.argv = argv;
    p.combineOutput = true;
    auto r = runProcess(p);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->out : r.error().message());
}

// The release stand-in (tests/standins/releases) and an install root with one version in it.
class UpdateTest : public test::TempHomeTest {
protected:
    // The server prints a JSON line whose port field gives the base URL. The suite also builds
    // good.tar.gz, the default bundle, from a staged folder holding an executable program and a
    // 300000-byte random module.
    static void SetUpTestSuite() {
        server = new test::ServerProcess();
        auto line = parseJson(server->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/releases/server.mjs"}));
        ASSERT_TRUE(line);
        base = "http://127.0.0.1:" + std::to_string((*line)["port"].get<int>());
        bundles = new test::TempDir();
        // A bundle of one install folder: the program and a module beside it.
        std::string stage = *bundles / "stage";
        test::writeFile(stage + "/vesk", "#!/bin/sh\necho new\n");
        ::chmod((stage + "/vesk").c_str(), 0755);
        // Big and incompressible enough to show progress and to stall in the middle.
        test::writeFile(stage + "/libvesk-net.so", randomBytes(300000));
        // Packing with -C stage and "." gives relative entry paths, which the unpacker requires
        // since it refuses absolute ones.
        run({"tar", "-czf", *bundles / "good.tar.gz", "-C", stage, "."});
    }
    // The suite-wide server and bundle folder are heap objects, so they live from SetUpTestSuite
    // to TearDownTestSuite across every test.
    static void TearDownTestSuite() {
        delete server;
        delete bundles;
    }
    // current is a relative symlink to versions/0.5.16-experimental.1, and options.current names
    // that same version, so a published 0.6.0 counts as newer.
    void SetUp() override {
        TempHomeTest::SetUp();
        root = home() + "/opt/vesk";
        test::writeFile(root + "/versions/0.5.16-experimental.1/vesk", "old");
        ASSERT_EQ(::symlink("versions/0.5.16-experimental.1", (root + "/current").c_str()), 0);
        tmp = home() + "/tmp";
        ASSERT_TRUE(ensureDir(tmp));
        options.feedURL = base + "/vesk-releases/releases/experimental/releases.json";
        options.current = "0.5.16-experimental.1";
        options.root = root;
        options.publicKey = kTestKey;
        options.tempDir = tmp;
        // Every progress payload is kept, so tests can check stages and percentages afterwards.
        options.progress = [this](const Json& p) { progress.push_back(p); };
    }
    // Posts to one of the server's control endpoints, expecting status 200 within 5 s. Returns the
    // parsed reply, or a null Json if the request or the parse fails.
    static Json post(const std::string& path, const Json& body) {
        auto r = http::postJSON(base + path, dumpJson(body), 5s);
        EXPECT_TRUE(r && r->status == 200);
        return r ? parseJson(r->body).value_or(Json()) : Json();
    }
    // Fills in the good bundle and version 0.6.0 when the spec leaves them out. Other keys such as
    // mode, key, sizeBytes, unsigned or shaUpper change how the server presents the release.
    static void publish(Json spec) {
        ASSERT_TRUE(spec.is_object() || spec.is_null());
        if (!spec.contains("file")) spec["file"] = *bundles / "good.tar.gz";
        if (!spec.contains("version")) spec["version"] = "0.6.0";
        post("/_release", spec);
    }
    // Returns the link text of root/current, such as "versions/0.6.0", or "" when readlink fails;
    // the text is compared as written, not resolved.
    std::string currentTarget() {
        char buf[256];
        ssize_t n = ::readlink((root + "/current").c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Keeps only the percentages of "downloading" events, in the order they were reported.
    std::vector<int> percentages() {
        std::vector<int> out;
        for (auto& p : progress)
            if (p["stage"] == "downloading") out.push_back(p["pct"].get<int>());
        return out;
    }
    static inline test::ServerProcess* server = nullptr;
    static inline test::TempDir* bundles = nullptr;
    static inline std::string base;
    std::string root, tmp;
    InstallOptions options;
    std::vector<Json> progress;
};

} // namespace

// checkForUpdate reports feed problems in error instead of failing, and its JSON form leaves error
// out when there is none. A newer release counts as available even without assets, because a check
// picks no asset.
TEST_F(UpdateTest, ChecksReportWhatTheFeedSays) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool available;
        std::string error;
    } cases[] = {
        {"server error", 500, "oops", false, "releases feed returned 500"},
        {"empty", 200, "[]", false, "no releases published"},
        {"not a list", 200, "{}", false, "decoding the releases feed: want a list of releases"},
        {"same version", 200, R"([{"version": "0.5.16-experimental.1", "assets": []}])", false, ""},
        {"newer, no asset", 200, R"([{"version": "0.6.0", "date": "d", "notes": "n", "assets": []}])", true, ""},
    };
    for (const auto& c : cases) {
        // /_feed makes the server answer the feed URL with exactly this status and raw body.
        post("/_feed", Json{{"status", c.status}, {"body", c.body}});
        UpdateStatus st = checkForUpdate(options.feedURL, options.current);
        EXPECT_EQ(st.available, c.available) << c.name;
        EXPECT_EQ(st.error.value_or(""), c.error) << c.name;
        EXPECT_EQ(st.current, options.current);
        Json j = st;
        EXPECT_EQ(j.contains("error"), !c.error.empty()) << c.name; // left out when empty
    }
    publish(Json{{"notes", "Faster."}});
    UpdateStatus st = checkForUpdate(options.feedURL, options.current);
    EXPECT_TRUE(st.available);
    EXPECT_EQ(st.latest.version, "0.6.0");
    EXPECT_EQ(st.latest.notes, "Faster.");
    EXPECT_GT(st.latest.size_bytes, 0);
    EXPECT_EQ(st.latest.dmg_url, "");
}

// stageUpdate refuses before writing anything. A version that is not newer gives "already up to
// date". A release with no usable installer for this platform and arch gives one message, whether
// the asset is for another platform, has an empty checksum, or is unsigned.
TEST_F(UpdateTest, InstallsRefuseWhatCannotBeInstalled) {
    std::string noInstaller = "Vesk 0.6.0 has no installer for amd64 yet";
    struct Case {
        const char* name;
        std::string feed; // raw feed body, or "" to publish `spec`
        Json spec;
        std::string want;
    } cases[] = {
        {"same version", R"([{"version": "0.5.16-experimental.1"}])", {}, "already up to date"},
        {"older", R"([{"version": "0.5.15"}])", {}, "already up to date"},
        {"no asset", R"([{"version": "0.6.0", "assets": [{"platform": "windows", "arch": "amd64", "kind": "installer", "url": "x", "sha256": "ab", "signature": "cw=="}]}])", {}, noInstaller},
        {"no checksum", R"([{"version": "0.6.0", "assets": [{"platform": "linux", "arch": "amd64", "kind": "installer", "url": "x", "sha256": "", "signature": "cw=="}]}])", {}, noInstaller},
        {"unsigned", "", Json{{"unsigned", true}}, noInstaller},
        {"feed down", "", {}, ""},
    };
    for (const auto& c : cases) {
        // A 503 from the feed comes back as the error of stageUpdate itself, while checkForUpdate
        // only records it in its status.
        if (std::string(c.name) == "feed down") {
            post("/_feed", Json{{"status", 503}, {"body", ""}});
            auto r = stageUpdate(options);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "releases feed returned 503");
            continue;
        }
        if (c.feed.empty()) publish(c.spec);
        else post("/_feed", Json{{"status", 200}, {"body", c.feed}});
        auto r = stageUpdate(options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    // A development build (no install root): the install says where updates come from.
    publish({});
    // An empty root marks a copy outside the versions layout. The refusal carries errNotInstalled
    // and leaves tmp and current untouched.
    InstallOptions dev = options;
    dev.root = "";
    auto r = stageUpdate(dev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this copy of Vesk is updated where it was installed from");
    EXPECT_TRUE(r.error().is(errNotInstalled));
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(currentTarget(), "versions/0.5.16-experimental.1");
}

// A good bundle is downloaded, checked, unpacked into versions/0.6.0, and current is switched to
// it; the new version is returned.
TEST_F(UpdateTest, AGoodBundleIsStagedAndCurrentSwitches) {
    publish(Json{{"shaUpper", true}}); // the checksum compares without regard to case
    auto r = stageUpdate(options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "0.6.0");
    EXPECT_EQ(currentTarget(), "versions/0.6.0");
    EXPECT_EQ(test::readFile(root + "/current/vesk"), "#!/bin/sh\necho new\n");
    struct stat st;
    ASSERT_EQ(::stat((root + "/current/vesk").c_str(), &st), 0);
    // The executable bit from the archive survives the unpack.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The running version is untouched; no partial folder, link or download is left.
    EXPECT_EQ(test::readFile(root + "/versions/0.5.16-experimental.1/vesk"), "old");
    EXPECT_EQ(entries(root + "/versions"), (std::vector<std::string>{"0.5.16-experimental.1", "0.6.0"}));
    // Only current and versions remain in root, so whatever was used to switch the link has been
    // removed.
    EXPECT_EQ(entries(root), (std::vector<std::string>{"current", "versions"}));
    EXPECT_TRUE(entries(tmp).empty());

    // Download percentages never go down, start at 1 or more, and end at 100. The last event is
    // the installing stage, which comes after the download.
    auto pcts = percentages();
    ASSERT_FALSE(pcts.empty());
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
    EXPECT_EQ(pcts.back(), 100);
    EXPECT_GE(pcts.front(), 1);
    EXPECT_EQ(progress.back(), Json({{"stage", "installing"}}));

    // Staged again (the same version): the earlier copy is replaced.
    options.current = "0.5.99";
    // With current lowered to 0.5.99, the same 0.6.0 counts as newer again, which is what lets it
    // be staged a second time over the existing folder.
    ASSERT_TRUE(stageUpdate(options));
    EXPECT_EQ(entries(root + "/versions"), (std::vector<std::string>{"0.5.16-experimental.1", "0.6.0"}));
}

// A checksum mismatch, a signature from another key, a 404, and a body larger than the feed's
// announced size must each fail before the installing stage. Each leaves tmp empty, versions
// holding only the old version, and current unchanged.
TEST_F(UpdateTest, BadDownloadsLeaveNothingBehind) {
    struct Case {
        const char* name;
        Json spec;
        std::string want; // the error's start
    } cases[] = {
        {"tampered", {{"mode", "tampered"}}, "the download does not match the release (SHA-256 "},
        {"wrong key", {{"key", "other"}}, "the downloaded installer is not Vesk's: the signature does not match"},
        {"missing", {{"mode", "missing"}}, "download failed: 404 Not Found"},
        {"larger than announced", {{"sizeBytes", 1000}}, "download failed: GET " + base + "/bundles/"},
    };
    for (const auto& c : cases) {
        // Cleared for each case so the installing check sees only this attempt.
        progress.clear();
        publish(c.spec);
        auto r = stageUpdate(options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
        EXPECT_TRUE(entries(tmp).empty()) << c.name;
        EXPECT_EQ(entries(root + "/versions"), std::vector<std::string>{"0.5.16-experimental.1"}) << c.name;
        EXPECT_EQ(currentTarget(), "versions/0.5.16-experimental.1") << c.name;
        for (auto& p : progress) EXPECT_NE(p["stage"], "installing") << c.name;
    }
}

TEST_F(UpdateTest, AnOldSignedBundleCannotPoseAsNew) {
    // The signature binds the version: a bundle signed as 0.6.0 offered as 0.7.0 fails.
    publish({});
    // Fetches the feed as published and serves it again with only the version changed, so the
    // bundle, checksum and signature all stay those made for 0.6.0.
    auto feed = http::send({.url = options.feedURL});
    ASSERT_TRUE(feed);
    Json releases = parseJson(feed->body).value();
    releases[0]["version"] = "0.7.0";
    post("/_feed", Json{{"status", 200}, {"body", dumpJson(releases)}});
    auto r = stageUpdate(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the downloaded installer is not Vesk's: the signature does not match");
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(UpdateTest, AStalledDownloadFailsInTime) {
    publish(Json{{"mode", "stall"}});
    // One second with no progress is allowed, so the stalled transfer must end in a timeout well
    // within the 20 s bound checked below, with its partial file removed.
    options.limits.lowSpeedTime = 1s;
    auto start = std::chrono::steady_clock::now();
    auto r = stageUpdate(options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(": timed out")) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(entries(tmp).empty());
}

// With no length from the server and a sizeBytes of 0, no percentage is reported at all, and the
// install still succeeds.
TEST_F(UpdateTest, WithoutAnyTotalNoProgressIsReported) {
    publish(Json{{"mode", "nolength"}, {"sizeBytes", 0}});
    auto r = stageUpdate(options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(percentages().empty());
    EXPECT_EQ(currentTarget(), "versions/0.6.0");
    // Without a length the feed's size gives the total.
    progress.clear();
    options.current = "0.5.99";
    publish(Json{{"mode", "nolength"}});
    ASSERT_TRUE(stageUpdate(options));
    EXPECT_FALSE(percentages().empty());
}

// extractTarGz refuses an entry whose path climbs out or is absolute, a symlink that leads
// outside, a FIFO, and a hard link, naming the entry in the message. Each archive starts with a
// valid program entry, so the refusal happens partway through the archive.
TEST_F(UpdateTest, UnsafeBundlesAreNotUnpacked) {
    // Archives made by Python's tarfile, each with one entry that must not be extracted.
    const char* maker = R"py(
import io, sys, tarfile
path, kind = sys.argv[1], sys.argv[2]
with tarfile.open(path, "w:gz") as t:
    prog = tarfile.TarInfo("vesk"); prog.mode = 0o755; data = b"#!/bin/sh\n"; prog.size = len(data)
    t.addfile(prog, io.BytesIO(data))
    e = tarfile.TarInfo({"dotdot": "../escape", "absolute": "/tmp/vesk-absolute", "link": "out",
                         "fifo": "pipe", "hardlink": "hard", "inner": "lib/../../x"}[kind])
    if kind == "link": e.type = tarfile.SYMTYPE; e.linkname = "../../etc"
    elif kind == "fifo": e.type = tarfile.FIFOTYPE
    elif kind == "hardlink": e.type = tarfile.LNKTYPE; e.linkname = "vesk"
    else: e.size = 1
    t.addfile(e, io.BytesIO(b"x") if e.size else None)
)py";
    struct Case {
        const char* kind;
        std::string want;
    } cases[] = {
        {"dotdot", "unsafe path in the archive: ../escape"},
        {"absolute", "unsafe path in the archive: /tmp/vesk-absolute"},
        {"inner", "unsafe path in the archive: lib/../../x"},
        {"link", "link out of the archive: out"},
        {"fifo", "special file in the archive: pipe"},
        {"hardlink", "hard link in the archive: hard"},
    };
    for (const auto& c : cases) {
        std::string file = home() + "/" + c.kind + ".tar.gz";
        run({"python3", "-c", maker, file, c.kind});
        std::string dest = home() + "/out-" + c.kind;
        ASSERT_TRUE(ensureDir(dest));
        // 1 << 20 allows one mebibyte unpacked, far above these archives.
        auto r = http::extractTarGz(file, dest, 1 << 20);
        ASSERT_FALSE(r) << c.kind;
        EXPECT_EQ(r.error().message(), c.want);
        // Nothing may appear outside dest, even from the refused entry.
        EXPECT_FALSE(fileExists(home() + "/escape"));
        EXPECT_FALSE(fileExists("/tmp/vesk-absolute"));
    }
    // Links that stay inside, and the size cap.
    std::string stage = home() + "/inside";
    test::writeFile(stage + "/lib/a.so", "a");
    // a.so points down into lib, and lib/b.so points up and back into lib. Both stay inside the
    // folder, so the unpack succeeds and reading through a.so gives the file.
    ASSERT_EQ(::symlink("lib/a.so", (stage + "/a.so").c_str()), 0);
    ASSERT_EQ(::symlink("../lib/a.so", (stage + "/lib/b.so").c_str()), 0);
    run({"tar", "-czf", home() + "/inside.tar.gz", "-C", stage, "."});
    ASSERT_TRUE(ensureDir(home() + "/in"));
    auto ok = http::extractTarGz(home() + "/inside.tar.gz", home() + "/in", 1 << 20);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(test::readFile(home() + "/in/a.so"), "a");
    ASSERT_TRUE(ensureDir(home() + "/big"));
    // The good bundle holds more than 300000 bytes, so a cap of 1000 stops it with the size
    // message.
    auto big = http::extractTarGz(*bundles / "good.tar.gz", home() + "/big", 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "the archive unpacks to more than allowed");
    ASSERT_TRUE(ensureDir(home() + "/notgz"));
    test::writeFile(home() + "/plain.txt", "hello");
    // A plain text file is not gzip data, so the unpack must fail.
    EXPECT_FALSE(http::extractTarGz(home() + "/plain.txt", home() + "/notgz", 1000));
}

// Links are walked through the links already unpacked: each target below passes a check of its
// own text alone, but with the links before (or after) it, some lead out of the folder.
TEST_F(UpdateTest, ChainedLinksAreResolvedAgainstEachOther) {
    // Each archive holds the program, then the folders lib and lib/p, then the given symlinks in
    // order.
    const char* maker = R"py(
import io, json, sys, tarfile
path, links = sys.argv[1], json.loads(sys.argv[2])
with tarfile.open(path, "w:gz") as t:
    prog = tarfile.TarInfo("vesk"); prog.mode = 0o755; data = b"#!/bin/sh\n"; prog.size = len(data)
    t.addfile(prog, io.BytesIO(data))
    for name in ("lib", "lib/p"):
        d = tarfile.TarInfo(name); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)
    for at, target in links:
        e = tarfile.TarInfo(at); e.type = tarfile.SYMTYPE; e.linkname = target; t.addfile(e)
)py";
    // In the first case lib/up points to "..", the archive root, so lib/out -> up/.. goes through
    // lib/up to the root's parent, which is outside. In the fourth case x -> m/q/../.. is harmless
    // while m is unknown, but the later m -> "." makes m/q/.. the root and the last ".." outside.
    // In the loop case a and b point at each other.
    struct Case {
        const char* name;
        Json links; // [at, target] in archive order
        std::string want; // "" when the bundle unpacks
    } cases[] = {
        {"through a link to the parent", Json::parse(R"([["lib/up", ".."], ["lib/out", "up/.."]])"),
         "link out of the archive: lib/out"},
        {"up a link's folder", Json::parse(R"([["lib/up", ".."], ["x", "lib/up/.."]])"), "link out of the archive: x"},
        {"two links deep", Json::parse(R"([["lib/up", ".."], ["lib/p/up2", "../up"], ["y", "lib/p/up2/../.."]])"),
         "link out of the archive: y"},
        {"a later link turns an earlier one", Json::parse(R"([["x", "m/q/../.."], ["m", "."]])"),
         "link out of the archive: x"},
        {"a loop", Json::parse(R"([["a", "b"], ["b", "a"]])"), "link loop in the archive: b"},
        {"chains that stay inside", Json::parse(R"([["lib/up", ".."], ["lib/self", "up/lib"], ["v", "lib/self/p/.."]])"),
         ""},
    };
    for (const auto& c : cases) {
        std::string file = home() + "/chain.tar.gz";
        run({"python3", "-c", maker, file, dumpJson(c.links)});
        // A new destination for each case, because a passing case leaves its links behind.
        test::TempDir dest;
        auto r = http::extractTarGz(file, dest.path(), 1 << 20);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
    }
}

// Only the folder named with the vesk-update- prefix and aged 3600 s is removed, and the count of
// 1 confirms it. A 60 s old folder, a symlink, a plain file, a folder with another prefix, and (as
// root) a folder owned by another uid all stay.
TEST(UpdateSweep, RemovesOnlyOurOwnStaleFolders) {
    test::TempDir dir;
    // lutimes sets the times of a symlink itself rather than of its target, so the link and the
    // outside folder are aged separately.
    auto age = [](const std::string& path, int seconds) {
        timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - seconds;
        tv[0].tv_usec = tv[1].tv_usec = 0;
        ::lutimes(path.c_str(), tv);
    };
    test::TempDir outside;
    test::writeFile(outside / "keep", "k");
    age(outside.path(), 3600);
    test::writeFile(dir / "vesk-update-old/file", "x");
    age(dir / "vesk-update-old", 3600);
    test::writeFile(dir / "vesk-update-fresh/file", "x");
    age(dir / "vesk-update-fresh", 60);
    // The link points to an old folder outside dir. The sweep must not follow it, and keep must
    // survive.
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "vesk-update-link").c_str()), 0);
    age(dir / "vesk-update-link", 3600);
    test::writeFile(dir / "vesk-update-file", "not a folder");
    age(dir / "vesk-update-file", 3600);
    test::writeFile(dir / "other-old/file", "x");
    age(dir / "other-old", 3600);
    // Only root can chown to another uid, so the case of a folder owned by someone else runs only
    // then.
    bool root = ::getuid() == 0;
    if (root) {
        test::writeFile(dir / "vesk-update-theirs/file", "x");
        ASSERT_EQ(::chown((dir / "vesk-update-theirs").c_str(), 65534, 65534), 0);
        age(dir / "vesk-update-theirs", 3600);
    }
    EXPECT_EQ(sweepUpdateLeftovers(dir.path()), 1);
    std::vector<std::string> want = {"other-old", "vesk-update-file", "vesk-update-fresh", "vesk-update-link"};
    if (root) want.push_back("vesk-update-theirs");
    EXPECT_EQ(entries(dir.path()), want);
    EXPECT_EQ(test::readFile(outside / "keep"), "k");
    // A folder changed 60 s ago counts as still in use.
    EXPECT_TRUE(updateDirActive(dir / "vesk-update-fresh"));
}

// The waiter starts the program only once the old process has ended, even while nobody has
// reaped it yet.
TEST(UpdateWaiter, StartsTheProgramAfterTheProcessEnds) {
    test::TempDir dir;
    std::string marker = dir / "started";
    std::string program = dir / "new-vesk";
    test::writeFile(program, "#!/bin/sh\ntouch '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    // The child blocks in pause until it is signalled, and acts as the old process the waiter
    // watches.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(startRelaunchWaiter(child, program));
    // After 600 ms with the child still alive, the program must not have been started.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(fileExists(marker));
    ::kill(child, SIGTERM); // a zombie until reaped below
    // Polls for up to 5 s. The child is reaped only after this, so the waiter must see the exit of
    // a process that is not yet reaped.
    for (int i = 0; i < 100 && !fileExists(marker); i++) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fileExists(marker));
    ::waitpid(child, nullptr, 0);
}

// A binary counts as installed only at root/versions/<v>/vesk with a current link in root, and
// then root is returned. Without the link, or on any other path, the result is an error, and for
// the build path it is errNotInstalled.
TEST(UpdateInstallRoot, OnlyTheVersionsLayoutCounts) {
    test::TempDir dir;
    test::writeFile(dir / "root/versions/1.0/vesk", "x");
    EXPECT_FALSE(installRootOf(dir / "root/versions/1.0/vesk")); // no current link yet
    ASSERT_EQ(::symlink("versions/1.0", (dir / "root/current").c_str()), 0);
    auto root = installRootOf(dir / "root/versions/1.0/vesk");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, dir / "root");
    auto dev = installRootOf(dir / "build/ci/vesk");
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().is(errNotInstalled));
}
