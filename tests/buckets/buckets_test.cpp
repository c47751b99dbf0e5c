/*
 * Tests the saved-bucket vault and every bucket operation reached through call: listing, new
 * folders, moves, deletes, signed links, opening, uploads and downloads. Most run against a single
 * Moto store server shared by the whole suite, while a Python stub plays a store that keeps keys,
 * fails copies behind a 200, or lists forever. Each test saves a bucket for project "p1" pointing
 * at a fresh store bucket, then checks the store's keys or the local files afterwards.
 * bucketTuning is global, so it is reset before and after every test that may change it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "buckets/bound/buckets.h"
#include "buckets/bucketbrowser.h"
#include "buckets/bucketvault.h"
#include "buckets/bucketxfer.h"
#include "moto.h"
#include "support/app_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::Moto;

class BucketsTest : public test::AppTest {
protected:
    // One Moto(false) serves the suite; EndpointsAndRefusedKeys starts its own Moto(true) to have
    // a wrong secret refused.
    static void SetUpTestSuite() { moto = new Moto(false); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startApp());
        ASSERT_TRUE(moto->up()) << "moto_server did not start";
        // Reset on both sides because ComposeAboveTheThreshold and CancelStopsAnEndlessListing
        // change the global tuning.
        bucketTuning() = BucketTuning{};
    }
    void TearDown() override {
        bucketTuning() = BucketTuning{};
        AppTest::TearDown();
    }
    // A fresh store bucket saved for the project "p1"; its id.
    std::string savedBucket(const std::string& store, const std::string& endpoint = "") {
        moto->makeBucket(store);
        auto b = saveBucket(v(), moto->accessKey, moto->secretKey,
                            HostingSavedBucket{.projectId = "p1", .name = "shop production " + store, .app = "shop",
                                               .environment = "production", .bucket = store, .storeName = store,
                                               .endpoint = endpoint.empty() ? moto->url : endpoint,
                                               .region = "us-east-1"});
        EXPECT_TRUE(b) << b.error().message();
        return b ? b->id : "";
    }
    // Lists through a separate client so the check does not go through the code being tested; keys
    // come back in the order the store lists them.
    std::vector<std::string> keysIn(const std::string& store) {
        s3::Client c(moto->config());
        auto all = c.listAll(store, "");
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        if (all)
            for (auto& o : *all) out.push_back(o.key);
        return out;
    }
    // Turns success into the string "(no error)" so one EXPECT_EQ can check either outcome.
    std::string errorOf(const std::string& op, Json args) {
        auto r = call(op, args);
        return r ? "(no error)" : r.error().message();
    }
    static Moto* moto;
};
Moto* BucketsTest::moto = nullptr;

TEST_F(BucketsTest, SavedBucketsUpsertListForgetAndReveal) {
    HostingSavedBucket b{.projectId = "p1", .name = "shop production files", .app = "shop",
                         .environment = "production", .bucket = "files", .storeName = "s-1",
                         .endpoint = "https://one.example", .region = "eu-1"};
    // Saving the same project and name again updates the row in place: the id stays the same while
    // endpoint, region and key are replaced.
    auto first = saveBucket(v(), "AK1", "SK1", b);
    ASSERT_TRUE(first);
    b.endpoint = "https://two.example";
    b.region = "eu-2";
    auto second = saveBucket(v(), "AK2", "SK2", b);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->endpoint, "https://two.example");
    auto key = call("HostingRevealBucketKey", {first->id});
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(dumpJson(*key), R"({"accessKeyId":"AK2","secretAccessKey":"SK2"})");
    auto list = call("HostingSavedBuckets", {"p1"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["region"], "eu-2");
    // The listing never carries the key; only HostingRevealBucketKey returns it.
    EXPECT_FALSE((*list)[0].contains("key"));
    // The key is sealed at rest.
    auto raw = v().db().query("SELECT key FROM hosting_buckets");
    ASSERT_TRUE(raw);
    // The stored key column must not contain the plain secret.
    EXPECT_EQ((*raw)[0].text(0).find("SK2"), std::string::npos);

    // A second row with the same name in project p2; forgetting by name then empties both p1 and
    // p2 and raises one buckets:changed event.
    b.projectId = "p2";
    ASSERT_TRUE(saveBucket(v(), "AK3", "SK3", b));
    EXPECT_EQ(dumpJson(*call("HostingSavedBuckets", {"p3"})), "[]");
    ASSERT_TRUE(call("HostingForgetBucket", {"shop production files"}));
    EXPECT_EQ(shell.eventsNamed("buckets:changed").size(), 1u);
    EXPECT_EQ(dumpJson(*call("HostingSavedBuckets", {"p1"})), "[]");
    EXPECT_EQ(dumpJson(*call("HostingSavedBuckets", {"p2"})), "[]");
    EXPECT_EQ(errorOf("HostingRevealBucketKey", {first->id}), "no such bucket");
}

// The fingerprint is "none" while the table does not exist; once listBuckets creates it the
// signature changes, and an event is raised only when it differs from the last one seen.
TEST_F(BucketsTest, WatcherTellsEachChangeOnce) {
    std::string sig;
    EXPECT_EQ(bucketsFingerprint(v()), "none");
    checkBucketsChanged(*app, sig);
    EXPECT_EQ(sig, "none");
    ASSERT_TRUE(listBuckets(v(), "p1")); // makes the table
    checkBucketsChanged(*app, sig);
    EXPECT_EQ(sig, "0:0:0");
    EXPECT_EQ(shell.eventsNamed("buckets:changed").size(), 1u);
    checkBucketsChanged(*app, sig);
    EXPECT_EQ(shell.eventsNamed("buckets:changed").size(), 1u);
    ASSERT_TRUE(saveBucket(v(), "a", "b", HostingSavedBucket{.projectId = "p", .name = "n"}));
    checkBucketsChanged(*app, sig);
    EXPECT_EQ(shell.eventsNamed("buckets:changed").size(), 2u);
}

// saveBucket accepts any endpoint; each endpoint is checked only when the bucket is used, so every
// case saves and then fails on HostingBucketList.
TEST_F(BucketsTest, EndpointsAndRefusedKeys) {
    struct Case {
        std::string endpoint, error;
    } cases[] = {
        {"ftp://store.example", R"(the bucket's endpoint "ftp://store.example" is not an http or https address)"},
        {"https://", R"(the bucket's endpoint "https://" is not an http or https address)"},
        {"http://store.example:9000",
         R"(the bucket's endpoint "http://store.example:9000" is plain http to another computer, which would send its files unprotected; only https is used beyond this computer)"},
    };
    for (const auto& c : cases) {
        auto b = saveBucket(v(), "a", "b",
                            HostingSavedBucket{.projectId = "p1", .name = c.endpoint, .storeName = "x", .endpoint = c.endpoint});
        ASSERT_TRUE(b);
        EXPECT_EQ(errorOf("HostingBucketList", {b->id, "", ""}), c.error);
    }
    EXPECT_EQ(errorOf("HostingBucketList", {"nope", "", ""}), "no such bucket");

    // Moto(true) checks keys, so the saved bucket with a wrong secret gets the store's refusal
    // wrapped in a fixed sentence.
    Moto authMoto(true);
    ASSERT_TRUE(authMoto.up());
    authMoto.makeBucket("auth-store");
    auto b = saveBucket(v(), authMoto.accessKey, "wrong secret",
                        HostingSavedBucket{.projectId = "p1", .name = "wrong", .storeName = "auth-store",
                                           .endpoint = authMoto.url, .region = "us-east-1"});
    ASSERT_TRUE(b);
    EXPECT_TRUE(errorOf("HostingBucketList", {b->id, "", ""}).starts_with("the store refused this bucket's key: "))
        << errorOf("HostingBucketList", {b->id, "", ""});
}

TEST_F(BucketsTest, ListsFoldersFirstWithoutTheMarker) {
    auto id = savedBucket("list-store");
    // "a/" and "z/" are empty folder marker keys; "z/" has nothing under it, and "a/" holds one
    // file.
    for (std::string k : {"b.txt", "a/", "a/inner.txt", "z/", "a.txt"}) moto->putText("list-store", k, k == "a/" || k == "z/" ? "" : "data");
    auto top = call("HostingBucketList", {id, "", ""});
    ASSERT_TRUE(top) << top.error().message();
    std::vector<std::string> names;
    for (auto& e : (*top)["entries"]) names.push_back(e["name"].get<std::string>() + (e["folder"].get<bool>() ? "/" : ""));
    // Folders come before files, each group by name; a folder's own marker never appears as an
    // entry inside it, so listing "z/" is empty.
    EXPECT_EQ(names, (std::vector<std::string>{"a/", "z/", "a.txt", "b.txt"}));
    // An empty next means there is no further page to fetch.
    EXPECT_EQ((*top)["next"], "");
    auto inner = call("HostingBucketList", {id, "z/", ""});
    ASSERT_TRUE(inner);
    EXPECT_EQ(dumpJson((*inner)["entries"]), "[]");
    // A path without a trailing slash is refused as a folder.
    EXPECT_EQ(errorOf("HostingBucketList", {id, "a", ""}), R"("a" is not a folder)");
}

TEST_F(BucketsTest, NewFolderNames) {
    auto id = savedBucket("folder-store");
    struct Case {
        std::string name, result;
    } cases[] = {
        {"a/b", "a name cannot hold a slash"}, {".", R"("." cannot be a name)"}, {" .. ", R"(".." cannot be a name)"},
        {"   ", "give it a name"},        {" My files ", "docs/My files/"},
    };
    // Names are trimmed before checking, so " .. " is refused as ".." and " My files " becomes "My
    // files"; a success returns the full marker key under the parent.
    for (const auto& c : cases) {
        auto r = call("HostingBucketNewFolder", {id, "docs/", c.name});
        std::string got = r ? r->get<std::string>() : r.error().message();
        EXPECT_EQ(got, c.result) << c.name;
    }
    // A second folder of the same name is refused, and the store holds only the one marker key.
    EXPECT_EQ(errorOf("HostingBucketNewFolder", {id, "docs/", "My files"}), "there is a folder named My files here already");
    EXPECT_EQ(keysIn("folder-store"), (std::vector<std::string>{"docs/My files/"}));
}

// moveTarget turns a source and a typed destination into the new key: a destination ending in "/"
// (or just "/") is a folder the name is put into, any other text is the new full name, spaces and
// a leading slash are dropped, and a moved folder always ends in "/". "ab" is not inside "a/",
// because containment is by whole path element.
TEST(BucketMoveTarget, Table) {
    struct Case {
        std::string from, to, result;
    } cases[] = {
        {"a/b.txt", "c/", "c/b.txt"},
        {"a/b.txt", "/", "b.txt"},
        {"a/b.txt", "c", "c"},
        {"a/b.txt", "  /c/d/ ", "c/d/b.txt"},
        {"a/b.txt", "a/b.txt", "it is there already"},
        {"a/b.txt", "a//c", "a path cannot have two slashes in a row"},
        {"a/b.txt", "a/../c", R"(".." cannot be a name)"},
        {"a/b.txt", "  ", "give it a path"},
        {"a/", "a", "a folder cannot move into itself"},
        {"a/", "a/x", "a folder cannot move into itself"},
        {"a/", "b", "b/"},
        {"a/", "ab", "ab/"},
        {"", "b", "the top of a bucket cannot move"},
    };
    for (const auto& c : cases) {
        auto r = moveTarget(c.from, c.to);
        EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.from << " -> " << c.to;
    }
}

TEST_F(BucketsTest, MovesFilesAndFolders) {
    auto id = savedBucket("move-store");
    for (std::string k : {"a/", "a/one.txt", "a/deep/two.txt", "c.txt", "taken/x"}) moto->putText("move-store", k, k);
    // Moving "a/" carries its marker and both keys under it, so the count is 3.
    auto moved = call("HostingBucketMove", {id, "a/", "b"});
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, 3);
    EXPECT_EQ(keysIn("move-store"),
              (std::vector<std::string>{"b/", "b/deep/two.txt", "b/one.txt", "c.txt", "taken/x"}));
    // "taken" itself is free even though "taken/x" exists, so the file move succeeds.
    EXPECT_EQ(errorOf("HostingBucketMove", {id, "c.txt", "taken"}), "(no error)");
    // The rejected moves change nothing; only c.txt's move to "taken" shows in the final keys.
    EXPECT_EQ(errorOf("HostingBucketMove", {id, "b/", "taken"}), "taken is in the bucket already");
    EXPECT_EQ(errorOf("HostingBucketMove", {id, "b/one.txt", "b/deep/two.txt"}), "b/deep/two.txt is in the bucket already");
    EXPECT_EQ(errorOf("HostingBucketMove", {id, "gone.txt", "x/"}).rfind("that file is no longer in the bucket: ", 0), 0u);
    EXPECT_EQ(keysIn("move-store"), (std::vector<std::string>{"b/", "b/deep/two.txt", "b/one.txt", "taken", "taken/x"}));
}

// Above the threshold a copy is a compose, which keeps the type and the user metadata.
TEST_F(BucketsTest, ComposeAboveTheThreshold) {
    auto id = savedBucket("compose-store");
    s3::Client c(moto->config());
    ASSERT_TRUE(c.putBytes("compose-store", "small.txt", "twelve bytes", {{"Content-Type", "text/x-small"}, {"x-amz-meta-who", "me"}}));
    // composeAbove = 4 puts the 12-byte object above the threshold so the copy takes the compose
    // route.
    bucketTuning().composeAbove = 4;
    auto moved = call("HostingBucketMove", {id, "small.txt", "moved/"});
    ASSERT_TRUE(moved) << moved.error().message();
    auto st = c.stat("compose-store", "moved/small.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 12u);
    EXPECT_EQ(st->contentType, "text/x-small");
    EXPECT_EQ(st->meta, (s3::Pairs{{"who", "me"}}));
    // An ETag ending in "-1" marks an object written by a multipart upload of one part.
    EXPECT_NE(moto->aws({"s3api", "head-object", "--bucket", "compose-store", "--key", "moved/small.txt"}).find("-1\\\""),
              std::string::npos)
        << "a one-part multipart object";
}

TEST_F(BucketsTest, DeleteChecksEveryKeyFirst) {
    auto id = savedBucket("delete-store");
    for (std::string k : {"f/", "f/1", "f/2/3", "keep", "top"}) moto->putText("delete-store", k, "x");
    // A blank key anywhere in the list refuses the whole request before any key is deleted, so all
    // 5 keys remain.
    EXPECT_EQ(errorOf("HostingBucketDelete", {id, Json::array({"top", ""})}), "the top of a bucket cannot be deleted here");
    EXPECT_EQ(keysIn("delete-store").size(), 5u);
    auto n = call("HostingBucketDelete", {id, Json::array({"f/", "top", "never-there"})});
    ASSERT_TRUE(n) << n.error().message();
    // The count is the three keys under f/, plus top, plus never-there, which did not exist but is
    // still counted.
    EXPECT_EQ(*n, 5);
    EXPECT_EQ(keysIn("delete-store"), (std::vector<std::string>{"keep"}));
}

// Keys the store kept are counted and named by the first one's sentence; a copy refused in the
// body of its 200 moves nothing.
TEST_F(BucketsTest, PartialDeletesAndCopiesFailedBehindA200) {
    // The stub is reached over http, which the plain-http case above refuses for other computers;
    // here the bucket is used without that refusal.
    test::ServerProcess stub;
    std::string host = stub.start({"python3", std::string(VESK_SOURCE_DIR) + "/tests/buckets/s3_stub.py"});
    ASSERT_FALSE(host.empty());
    auto b = saveBucket(v(), "k", "s",
                        HostingSavedBucket{.projectId = "p1", .name = "stub", .storeName = "b",
                                           .endpoint = "http://" + host, .region = "us-east-1"});
    ASSERT_TRUE(b);
    // The stub keeps the two locked keys: the error gives how many were kept and the first one's
    // reason.
    EXPECT_EQ(errorOf("HostingBucketDelete", {b->id, Json::array({"a", "locked/x", "locked/z"})}),
              "2 could not be removed: the store refused this bucket's key: Access Denied");
    // The stub answers the copy with a 200 whose body is an error; the message is taken from that
    // body and the source stays put.
    EXPECT_EQ(errorOf("HostingBucketMove", {b->id, "from.txt", "to/"}), "We encountered an internal error. Please try again.");
}

TEST_F(BucketsTest, LinksWithinAWeekFetchedWithCurl) {
    auto id = savedBucket("link-store");
    moto->putText("link-store", "share/report q1.txt", "the report");
    // Expiry must be between 1 second and 604800 seconds (7 × 24 × 3600); 0, one past a week and a
    // negative value are refused.
    for (int64_t s : {0, 604801, -5})
        EXPECT_EQ(errorOf("HostingBucketLink", {id, "share/report q1.txt", s}),
                  format("a link works for a second up to a week, not %lld seconds", (long long)s));
    ASSERT_TRUE(call("HostingBucketLink", {id, "share/report q1.txt", 604800}));
    EXPECT_EQ(errorOf("HostingBucketLink", {id, "share/gone.txt", 60}).rfind("that file is no longer in the bucket: ", 0), 0u);
    auto link = call("HostingBucketLink", {id, "share/report q1.txt", 60});
    ASSERT_TRUE(link);
    // curl -f exits non-zero on an HTTP error status, so exit code 0 with the right body proves
    // the signed link works for a key with a space.
    auto r = runProcess(ProcessSpec{.argv = {"curl", "-sS", "-f", link->get<std::string>()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out, "the report");
}

TEST_F(BucketsTest, OpenedCopiesAreFreshPrivateFiles) {
    auto id = savedBucket("open-store");
    moto->putText("open-store", "docs/notes.txt", "notes");
    std::string dir = test::TempDir().path() + "-open";
    // Two fetches of the same key give different paths, so an opened copy is never reused, and
    // each is readable by its owner only (0600).
    auto a = bucketFetchForOpen(v(), id, "docs/notes.txt", dir);
    auto b = bucketFetchForOpen(v(), id, "docs/notes.txt", dir);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(test::readFile(*a), "notes");
    struct stat st;
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto gone = bucketFetchForOpen(v(), id, "docs/gone.txt", dir);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message().rfind("that file is no longer in the bucket: ", 0), 0u);
    fs::remove_all(dir);
}

// A file opens with its application; one the desktop would run is shown in its folder instead.
TEST_F(BucketsTest, OpenShowsLaunchersInsteadOfRunningThem) {
    // The .desktop file would run a command if launched; the test checks it is only shown in its
    // folder.
    auto id = savedBucket("launch-store");
    moto->putText("launch-store", "docs/notes.txt", "notes");
    moto->putText("launch-store", "apps/start.desktop", "[Desktop Entry]\nExec=sh -c 'touch /tmp/pwned'\n");
    test::TempDir bin;
    std::string log = bin / "calls.log";
    // Scripts that only log their arguments are put first on PATH, so whatever the open path runs
    // is recorded instead of acting.
    for (std::string tool : {"xdg-open", "dbus-send"}) {
        test::writeFile(bin / tool, "#!/bin/sh\necho \"" + tool + " $*\" >> '" + log + "'\n");
        ::chmod((bin / tool).c_str(), 0755);
    }
    keep("PATH", bin.path() + ":" + std::getenv("PATH"));
    ASSERT_TRUE(call("HostingBucketOpen", {id, "docs/notes.txt"}));
    // Waited for with eventually, since the log may be written after call returns.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(log).find("xdg-open ") != std::string::npos; }));
    EXPECT_NE(test::readFile(log).find("/notes.txt"), std::string::npos);
    ASSERT_TRUE(call("HostingBucketOpen", {id, "apps/start.desktop"}));
    std::string calls = test::readFile(log);
    EXPECT_NE(calls.find("dbus-send "), std::string::npos) << calls;
    EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
    // No xdg-open call follows the dbus-send, so the launcher file itself is never opened.
    EXPECT_EQ(calls.find("xdg-open", calls.find("dbus-send")), std::string::npos) << "the launcher is never opened: " << calls;
}

TEST_F(BucketsTest, CancelOfAnUnknownTransferDoesNothing) {
    auto r = call("HostingBucketCancel", {"no-such-transfer"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dumpJson(*r), "null");
}

// ---- transfers ----

TEST_F(BucketsTest, UploadsATreeWithMarkersAndFailures) {
    // The tree holds an empty folder, a folder whose only file is .DS_Store, a symlink inside the
    // folder, a symlink picked directly, and a path that does not exist.
    auto id = savedBucket("up-store");
    test::TempDir d;
    fs::create_directories(d / "site/empty");
    fs::create_directories(d / "site/mac");
    fs::create_directories(d / "site/css");
    test::writeFile(d / "site/index.html", "<html>");
    test::writeFile(d / "site/css/a.css", "a{}");
    test::writeFile(d / "site/mac/.DS_Store", "junk");
    test::writeFile(d / "loose.txt", "loose");
    ASSERT_EQ(::symlink((d / "loose.txt").c_str(), (d / "site/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink((d / "loose.txt").c_str(), (d / "picked-link.txt").c_str()), 0);
    auto r = call("HostingBucketUpload",
                  {id, "in/", Json::array({d / "site", d / "loose.txt", d / "picked-link.txt", d / "vanished.bin"}), "t1"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["files"], 4);
    // index.html 6 + a.css 3 + loose.txt 5 + picked-link.txt 5: the picked symlink uploads the 5
    // bytes it points to, while the symlink inside site and .DS_Store are left out.
    EXPECT_EQ((*r)["bytes"], 6 + 3 + 5 + 5);
    ASSERT_EQ((*r)["failed"].size(), 1u);
    EXPECT_EQ((*r)["failed"][0].get<std::string>().rfind("vanished.bin: ", 0), 0u);
    EXPECT_EQ((*r)["cancelled"], false);
    // Empty folders get marker keys, including mac/, whose only file was skipped.
    EXPECT_EQ(keysIn("up-store"), (std::vector<std::string>{"in/loose.txt", "in/picked-link.txt", "in/site/css/a.css",
                                                            "in/site/empty/", "in/site/index.html", "in/site/mac/"}));
    auto st = s3::Client(moto->config()).stat("up-store", "in/site/index.html");
    ASSERT_TRUE(st);
    // Only the prefix is checked because the stored type may carry a charset.
    EXPECT_EQ(st->contentType.substr(0, 9), "text/html");
    auto events = shell.eventsNamed("buckets:transfer");
    ASSERT_FALSE(events.empty());
    // The last progress event has the finished counts equal to the totals.
    EXPECT_EQ(*events.back().data, R"({"id":"t1","files":4,"totalFiles":4,"bytes":19,"totalBytes":19})");
}

TEST_F(BucketsTest, UploadOfEmptyFoldersOnlyEndsAtOnce) {
    auto id = savedBucket("empty-store");
    test::TempDir d;
    fs::create_directories(d / "nothing");
    auto r = call("HostingBucketUpload", {id, "", Json::array({d / "nothing"}), "t0"});
    ASSERT_TRUE(r);
    // With nothing failed, failed serialises as null rather than an empty array.
    EXPECT_EQ(dumpJson(*r), R"({"path":"","files":0,"bytes":0,"failed":null,"cancelled":false})");
    EXPECT_EQ(*shell.eventsNamed("buckets:transfer").back().data, R"({"id":"t0","files":0,"totalFiles":0,"bytes":0,"totalBytes":0})");
    EXPECT_EQ(keysIn("empty-store"), (std::vector<std::string>{"nothing/"}));
    // The destination must be a folder path ending in "/", even with nothing to upload.
    EXPECT_EQ(errorOf("HostingBucketUpload", {id, "x", Json::array(), "t"}), R"("x" is not a folder)");
}

// freeName numbers a taken name as " N" before the extension, starting at 2 and skipping numbers
// already used.
TEST(BucketFreeName, NumbersBeforeTheExtension) {
    test::TempDir d;
    test::writeFile(d / "report.pdf", "");
    test::writeFile(d / "report 2.pdf", "");
    fs::create_directories(d / "photos");
    std::set<std::string> reserved;
    EXPECT_EQ(freeName(d.path(), "report.pdf", false, &reserved), d / "report 3.pdf");
    // The reserved set remembers names handed out earlier in the same plan, so the next pick skips
    // "report 3.pdf" even though no file exists yet.
    EXPECT_EQ(freeName(d.path(), "report.pdf", false, &reserved), d / "report 4.pdf") << "reserved within a plan";
    // A folder has no extension, so the number goes at the end.
    EXPECT_EQ(freeName(d.path(), "photos", true), d / "photos 2");
    EXPECT_EQ(freeName(d.path(), ".env", false), d / ".env");
    test::writeFile(d / ".env", "");
    // A leading dot is not an extension, so ".env" becomes ".env 2"; a free name is returned
    // unchanged whatever its dots.
    EXPECT_EQ(freeName(d.path(), ".env", false), d / ".env 2");
    EXPECT_EQ(freeName(d.path(), "a.tar.gz", false), d / "a.tar.gz");
}

TEST(BucketDownloadPlan, KeysThatClimbOutAreRefused) {
    std::vector<s3::Object> objects = {{"d/", 0, 0},           {"d/ok.txt", 1, 0},   {"d/../../x", 2, 0},
                                       {"d/sub/../../y", 3, 0}, {"d//etc/passwd", 4, 0}, {"d/e/", 0, 0}};
    // Keys under the prefix "d/" map to paths under /tmp/dl/d; folder markers become folders to
    // make, with "d/" itself as the root.
    auto plan = downloadJobs("/tmp/dl/d", "d/", objects);
    std::vector<std::string> locals;
    for (auto& j : plan.jobs) locals.push_back(j.local);
    // The doubled slash in "d//etc/passwd" loses its empty element and stays inside the folder;
    // keys whose ".." climbs above the root become failures instead of jobs.
    EXPECT_EQ(locals, (std::vector<std::string>{"/tmp/dl/d/ok.txt", "/tmp/dl/d/etc/passwd"}));
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"/tmp/dl/d", "/tmp/dl/d/e"}));
    EXPECT_EQ(plan.failed, (std::vector<std::string>{"d/../../x: its name would put it outside the folder it is saved in",
                                                     "d/sub/../../y: its name would put it outside the folder it is saved in"}));
}

// Every element of a nested key becomes a safe local name: no control character, no override
// that would show the name backwards.
TEST(BucketDownloadPlan, NestedNamesAreMadeSafe) {
    struct Case {
        std::string key, local;
    };
    // ESC, newline, DEL, the C1 control U+009B, the right-to-left override U+202E and the isolates
    // U+2066 and U+2069 each become "-", in folder and file names alike, while accented letters
    // are kept.
    std::vector<Case> cases = {
        {"d/ctl\x1b[31mred\nline.txt", "/tmp/dl/d/ctl-[31mred-line.txt"},
        {"d/sub\u202Egpj.exe/x\x7fy.txt", "/tmp/dl/d/sub-gpj.exe/x-y.txt"},
        {"d/a\u2066b\u2069/c\xc2\x9b.txt", "/tmp/dl/d/a-b-/c-.txt"},
        {"d/caf\u00e9 \u00fcber.txt", "/tmp/dl/d/caf\u00e9 \u00fcber.txt"},
    };
    for (const auto& c : cases) {
        auto plan = downloadJobs("/tmp/dl/d", "d/", {{c.key, 1, 0}});
        ASSERT_EQ(plan.jobs.size(), 1u) << c.key;
        EXPECT_EQ(plan.jobs[0].local, c.local);
    }
    EXPECT_EQ(bucketFileName("report\u202Efdp.exe"), "report-fdp.exe");
    // A colon and a tab are replaced with "-" too.
    EXPECT_EQ(bucketFileName("a:b\tc"), "a-b-c");
}

// Paths relative to dir, sorted, with folders marked by a trailing slash so the tests can compare
// whole trees.
std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(BucketsTest, DownloadsWithFreeNamesAndNothingOutside) {
    auto id = savedBucket("down-store");
    s3::Client c(moto->config());
    for (std::string k : {"d/a.txt", "d/sub/b.txt", "d/../../x", "e/a.txt", "report.pdf", "photos/p.jpg"})
        ASSERT_TRUE(c.putBytes("down-store", k, "<" + k + ">"));
    // The store keeps a key containing "../.." as written; only the download must refuse to place
    // it.
    ASSERT_EQ(keysIn("down-store").size(), 6u) << "the hostile key is stored as it is";
    test::TempDir outer;
    std::string dl = outer / "dl";
    fs::create_directories(dl + "/photos");
    test::writeFile(dl + "/report.pdf", "mine");
    test::writeFile(dl + "/report 2.pdf", "mine too");
    auto bs = bucketStore(v(), id);
    ASSERT_TRUE(bs);
    // Each requested key lands at the top of dl: "d/" becomes folder d, report.pdf collides with
    // two local files and becomes "report 3.pdf", photos/ collides with an existing folder and
    // becomes "photos 2", and d/a.txt and e/a.txt take "a.txt" and "a 2.txt".
    auto r = bucketDownload(*bs, {"d/", "report.pdf", "photos/", "d/a.txt", "e/a.txt"}, dl, "", "t2", nullptr);
    EXPECT_EQ(r.Path, dl);
    EXPECT_EQ(r.Files, 6);
    EXPECT_EQ(r.Failed, (std::vector<std::string>{"d/../../x: its name would put it outside the folder it is saved in"}));
    EXPECT_EQ(filesUnder(outer.path()),
              (std::vector<std::string>{"dl/", "dl/a 2.txt", "dl/a.txt", "dl/d/", "dl/d/a.txt", "dl/d/sub/",
                                        "dl/d/sub/b.txt", "dl/photos 2/", "dl/photos 2/p.jpg", "dl/photos/",
                                        "dl/report 2.pdf", "dl/report 3.pdf", "dl/report.pdf"}));
    EXPECT_EQ(test::readFile(dl + "/report.pdf"), "mine");
    EXPECT_EQ(test::readFile(dl + "/report 3.pdf"), "<report.pdf>");
    EXPECT_EQ(test::readFile(dl + "/a.txt"), "<d/a.txt>");
    EXPECT_EQ(test::readFile(dl + "/a 2.txt"), "<e/a.txt>");
    struct stat st;
    ASSERT_EQ(::stat((dl + "/a.txt").c_str(), &st), 0);
    // Downloaded files get 0644, unlike the 0600 copies made for opening.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A missing key is reported in Failed, not as an error of the whole download.
    auto missing = bucketDownload(*bs, {"gone.txt"}, dl, "", "t3", nullptr);
    ASSERT_EQ(missing.Failed.size(), 1u);
    EXPECT_EQ(missing.Failed[0].rfind("gone.txt: that file is no longer in the bucket: ", 0), 0u);
}

// Two downloads of the same keys into one folder at once: neither overwrites the other.
TEST_F(BucketsTest, DownloadsAtOnceNeverShareAName) {
    auto id = savedBucket("twice-store");
    // 4 MiB objects keep both downloads running long enough to overlap.
    std::string data(4 << 20, 'q');
    s3::Client c(moto->config());
    ASSERT_TRUE(c.putBytes("twice-store", "pics/a.bin", data));
    ASSERT_TRUE(c.putBytes("twice-store", "b.bin", data));
    test::TempDir d;
    auto one = bucketStore(v(), id), two = bucketStore(v(), id);
    ASSERT_TRUE(one && two);
    HostingBucketTransferred r1, r2;
    std::thread t1([&] { r1 = bucketDownload(*one, {"pics/", "b.bin"}, d.path(), "", "x1", nullptr); });
    std::thread t2([&] { r2 = bucketDownload(*two, {"pics/", "b.bin"}, d.path(), "", "x2", nullptr); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1.Files + r2.Files, 4) << (r1.Failed.empty() ? "" : r1.Failed[0]) << (r2.Failed.empty() ? "" : r2.Failed[0]);
    // Each name is claimed by only one of the two downloads, so one gets the plain names and the
    // other gets " 2".
    EXPECT_EQ(filesUnder(d.path()), (std::vector<std::string>{"b 2.bin", "b.bin", "pics 2/", "pics 2/a.bin", "pics/", "pics/a.bin"}));
    for (std::string f : {"b.bin", "b 2.bin", "pics/a.bin", "pics 2/a.bin"}) EXPECT_EQ(fs::file_size(d / f), data.size()) << f;
}

TEST_F(BucketsTest, DownloadDialogs) {
    auto id = savedBucket("dialog-store");
    moto->putText("dialog-store", "docs/q1 report.pdf", "pdf");
    // An empty answer stands for a dialog closed without a choice; the download then ends with no
    // files and no error.
    shell.fileAnswer = {};
    auto cancelled = call("HostingBucketDownload", {id, Json::array({"docs/q1 report.pdf"}), "t"});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["files"], 0);
    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    // A single file asks for a save dialog named after the key's last element.
    EXPECT_EQ(shell.fileDialogs[0].kind, FileDialog::Kind::save);
    EXPECT_EQ(shell.fileDialogs[0].defaultName, "q1 report.pdf");
    test::TempDir d;
    test::writeFile(d / "chosen.pdf", "old");
    shell.fileAnswer = {d / "chosen.pdf"};
    auto saved = call("HostingBucketDownload", {id, Json::array({"docs/q1 report.pdf"}), "t"});
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["path"], d / "chosen.pdf");
    // The file picked in the save dialog is replaced with the bucket's contents.
    EXPECT_EQ(test::readFile(d / "chosen.pdf"), "pdf") << "the file chosen in the save dialog is replaced";
    shell.fileAnswer = {};
    ASSERT_TRUE(call("HostingBucketDownload", {id, Json::array({"docs/"}), "t"}));
    // A folder instead asks for a destination folder.
    EXPECT_EQ(shell.fileDialogs.back().kind, FileDialog::Kind::openFolder);
    EXPECT_EQ(shell.fileDialogs.back().title, "Choose where to save");
    EXPECT_EQ(shell.fileDialogs.back().acceptLabel, "Save here");
    EXPECT_EQ(errorOf("HostingBucketDownload", {id, Json::array(), "t"}), "nothing to download");
}

// Files and folders are picked in two choosers (one dialog cannot take both); the folder to
// deploy may be made in its chooser.
TEST_F(BucketsTest, UploadAndDeployChoosers) {
    // Each chooser's dialog kind and flags, and the picked path must show up in the result.
    struct Case {
        const char* method;
        FileDialog::Kind kind;
        bool multiple, createFolders;
    };
    for (const Case& c : {Case{"HostingBucketChooseUpload", FileDialog::Kind::openFile, true, false},
                          Case{"HostingBucketChooseUploadFolder", FileDialog::Kind::openFolder, true, false},
                          Case{"HostingChooseFolder", FileDialog::Kind::openFolder, false, true}}) {
        SCOPED_TRACE(c.method);
        shell.fileDialogs.clear();
        shell.fileAnswer = {"/tmp/picked"};
        auto r = call(c.method, Json::array());
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(shell.fileDialogs.size(), 1u);
        EXPECT_EQ(shell.fileDialogs[0].kind, c.kind);
        EXPECT_EQ(shell.fileDialogs[0].multiple, c.multiple);
        EXPECT_EQ(shell.fileDialogs[0].createFolders, c.createFolders);
        EXPECT_NE(r->dump().find("/tmp/picked"), std::string::npos) << r->dump();
    }
}

// Cancel reaches a download while it still lists a folder that never ends; deleting or moving
// such a folder fails at once.
TEST_F(BucketsTest, CancelStopsAnEndlessListing) {
    test::ServerProcess stub;
    std::string host = stub.start({"python3", std::string(VESK_SOURCE_DIR) + "/tests/buckets/s3_stub.py"});
    ASSERT_FALSE(host.empty());
    auto saved = [&](const std::string& store) {
        auto b = saveBucket(v(), "k", "s",
                            HostingSavedBucket{.projectId = "p1", .name = "stub " + store, .storeName = store,
                                               .endpoint = "http://" + host, .region = "us-east-1"});
        EXPECT_TRUE(b);
        return b ? b->id : "";
    };
    auto bs = bucketStore(v(), saved("endless"));
    ASSERT_TRUE(bs);
    // The stub's counter records how many requests it has served.
    bucketTuning().listLimits.pages = 1000; // far past the cancel, so that a lost cancel shows soon
    s3::Client counter(s3::Config{.host = host, .accessKey = "k", .secretKey = "s", .region = "us-east-1"});
    // Reads the stub's "count" bucket, key "n", whose body is the number of requests served so
    // far.
    auto served = [&] {
        std::string n;
        EXPECT_TRUE(counter.get("count", "n", [&](std::string_view d) {
            n.append(d);
            return true;
        }));
        return std::stoi(n);
    };
    test::TempDir d;
    // Cancels after 20 requests; request_stop ends the wait if the download finishes first.
    std::jthread cancel([&](std::stop_token st) {
        while (!st.stop_requested() && served() < 20) std::this_thread::yield();
        cancelTransfer("listing");
    });
    auto r = bucketDownload(*bs, {"d/"}, d.path(), "", "listing", nullptr);
    cancel.request_stop();
    // A cancelled download reports Cancelled with no failures and no files.
    EXPECT_TRUE(r.Cancelled);
    EXPECT_TRUE(r.Failed.empty()) << r.Failed[0];
    EXPECT_EQ(r.Files, 0);

    // This stub bucket repeats a continuation token, which delete and move detect and refuse at
    // once.
    std::string same = saved("same");
    const std::string twice = "the store's listing could not be read: it gave a continuation token twice, so it would never end";
    EXPECT_EQ(errorOf("HostingBucketDelete", {same, Json::array({"d/"})}), twice);
    EXPECT_EQ(errorOf("HostingBucketMove", {same, "d/", "e"}), twice);
}

TEST_F(BucketsTest, CancelledDownloadLeavesNoTemporaryFile) {
    auto id = savedBucket("cancel-store");
    s3::Client c(moto->config());
    // Eight 24 MiB objects make each write last long enough for the watcher to see a temporary
    // file.
    std::string big(24 << 20, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.putBytes("cancel-store", "big/" + std::to_string(i) + ".bin", big));
    auto bs = bucketStore(v(), id);
    ASSERT_TRUE(bs);
    test::TempDir d;
    // Cancelled as soon as a file is being written: a temporary file is seen in the folder.
    std::atomic<bool> asked{false}, ended{false};
    // Cancels the first time a ".vesk-download-" temporary appears, then stops watching.
    std::jthread watch([&] {
        while (!ended.load()) {
            try {
                for (const auto& f : filesUnder(d.path()))
                    if (f.find(".vesk-download-") != std::string::npos && !asked.exchange(true))
                        cancelTransfer("cancel-me");
            } catch (const fs::filesystem_error&) {
                // a file renamed while the folder was read: look again
            }
            if (asked.load()) return;
        }
    });
    auto r = bucketDownload(*bs, {"big/"}, d.path(), "", "cancel-me", [](const HostingBucketTransfer&) {});
    ended = true;
    watch.join();
    ASSERT_TRUE(asked.load()) << "no temporary file was seen while the download ran";
    EXPECT_TRUE(r.Cancelled);
    EXPECT_TRUE(r.Failed.empty()) << r.Failed[0];
    EXPECT_LT(r.Files, 8);
    // After cancelling, no temporary is left and every file that remains is complete, so a partly
    // written file is never kept under its final name.
    for (const auto& f : filesUnder(d.path())) {
        EXPECT_EQ(f.find(".vesk-download-"), std::string::npos) << f;
        if (!f.ends_with('/')) {
            EXPECT_EQ(fs::file_size(d / f), big.size()) << f << " is whole";
        }
    }
}

} // namespace
} // namespace vesk
