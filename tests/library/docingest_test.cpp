/*
 * Tests ingestDocumentDrops. It reads the JSON drop records in an open vault's drop folder and
 * turns each one into a document of the project whose repo holds the drop's cwd. IngestTest
 * creates Site with the repo site, plus a second project, Theirs, whose repo is shared and whose
 * role is editor. put writes a record and drop builds one, by default for a folder under site.
 * ingest runs with an account lookup that counts its calls per profile directory, and left lists
 * what stays in the folder afterwards.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "library/docingest.h"
#include "library/documents.h"
#include "store/config.h"
#include "support/test_env.h"
#include "../store/vault_fixture.h"

using namespace vesk;

namespace {

constexpr const char* kDocA = "6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88";
constexpr const char* kDocB = "0b7d3c11-2a4e-4c5f-8d6a-1e2f3a4b5c6d";

class IngestTest : public test::OpenVaultTest {
protected:
    void SetUp() override {
        OpenVaultTest::SetUp();
        store = std::make_unique<configStore>(dataDir() + "/config.json");
        ASSERT_TRUE(store->load());
        repo = home() + "/site";
        shared = home() + "/shared";
        ASSERT_TRUE(ensureDir(repo));
        ASSERT_TRUE(ensureDir(shared));
        project = store->createProject("Site", "")->id;
        ASSERT_TRUE(store->addRepo(project, repo));
        std::string other = store->createProject("Theirs", "")->id;
        ASSERT_TRUE(store->addRepo(other, shared));
        ASSERT_TRUE(store->updateProject(other, [](Project& p) -> Result<void> {
            p.role = "editor";
            return {};
        }));
        drops = documentsDropDir(v().dir());
        ASSERT_TRUE(ensureDir(drops, 0700));
    }
    // rec::encode serializes the drop; the file name given decides whether ingest treats the file
    // as a record.
    void put(const std::string& name, const documentDrop& d) { test::writeFile(drops + "/" + name, dumpJson(rec::encode(d))); }
    documentDrop drop(const char* id, int64_t at, const std::string& cwd = "") {
        documentDrop d;
        d.docId = id;
        d.url = "https://claude.ai/code/artifact/" + std::string(id);
        d.title = "T";
        d.source = "page";
        // The default cwd is a subfolder of the repo, so a drop also matches a project from a
        // folder inside its repo.
        d.cwd = cwd.empty() ? repo + "/sub" : cwd;
        d.configDir = home() + "/profile";
        d.at = at;
        return d;
    }
    int ingest() {
        // The lookup always answers the same account and counts each call under the directory it
        // was asked about.
        return ingestDocumentDrops(v(), *store, [this](const std::string& dir) {
            asked[dir]++;
            return std::string("me@example.com");
        }, drops);
    }
    std::vector<std::string> left() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(drops.c_str())) {
            while (auto* e = ::readdir(d))
                if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::unique_ptr<configStore> store;
    std::string repo, shared, project, drops;
    std::map<std::string, int> asked;
};

TEST_F(IngestTest, DropsBecomeDocumentsOfTheirProject) {
    documentDrop first = drop(kDocA, 100);
    first.snapshotName = "page.html";
    first.snapshotFile = "1-0-a.snapshot";
    test::writeFile(drops + "/1-0-a.snapshot", "<h1>page</h1>");
    put("1-0-a.json", first);
    // A second drop for the same id: a single document stays, with seenAt taken from the later
    // drop, 300.
    put("2-0-a.json", drop(kDocA, 300)); // a second capture of the same page
    documentDrop missing = drop(kDocB, 200);
    missing.snapshotName = "b.html";
    missing.snapshotFile = "3-0-b.snapshot"; // never written
    put("3-0-b.json", missing);
    put("4-0-x.json", drop(kDocB, 1, home() + "/nowhere"));
    put("5-0-x.json", drop(kDocB, 1, shared));
    test::writeFile(drops + "/6-0-x.json", "{not json");
    // Not records: hidden names, temp files, snapshots.
    for (const char* name : {".7-0-x.json", ".8.tmp", "9.snapshot", "10.json.tmp"}) put(name, drop(kDocB, 1));

    // Records 1, 2 and 3 are noted. Record 4 lies in no project, record 5 lies under the Theirs
    // repo, and record 6 is not JSON. All six records are removed anyway.
    EXPECT_EQ(ingest(), 3);
    EXPECT_EQ(left(), (std::vector<std::string>{".7-0-x.json", ".8.tmp", "10.json.tmp", "9.snapshot"}));
    auto docs = *listDocuments(v(), project);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].clientId, docs[0].id);
    EXPECT_EQ(docs[0].seenAt, 300);
    EXPECT_EQ(docs[0].account, "me@example.com");
    EXPECT_TRUE(docs[0].hasSnapshot);
    // The snapshot is kept sealed in the vault, at the document's snapshot path.
    EXPECT_EQ(*readSealedFile(v(), *documentSnapshotPath(v(), docs[0].id)), "<h1>page</h1>");
    EXPECT_EQ(docs[1].seenAt, 200);
    // A record naming a snapshot that was never written still makes a document, just without a
    // snapshot.
    EXPECT_FALSE(docs[1].hasSnapshot);
    // Asked for each drop it noted (App's account cache answers the repeats); skipped drops ask nothing.
    EXPECT_EQ(asked[home() + "/profile"], 3);
}

// A drop is written by whatever runs in a tab: it names files only inside the drop folder.
TEST_F(IngestTest, SnapshotNamesStayInTheDropFolder) {
    test::writeFile(home() + "/id_rsa", "PRIVATE KEY");
    ASSERT_EQ(::symlink((home() + "/id_rsa").c_str(), (drops + "/link.snapshot").c_str()), 0);
    int n = 0;
    // A relative path that climbs out, an absolute path, and a symlink that sits inside the drop
    // folder.
    for (std::string name : {std::string("../../../id_rsa"), home() + "/id_rsa", std::string("link.snapshot")}) {
        documentDrop d = drop(n == 0 ? kDocA : kDocB, 10 + n);
        d.snapshotName = "id_rsa";
        d.snapshotFile = name;
        put(std::to_string(n++) + ".json", d);
    }
    // All three records are noted even though every snapshot is refused; the second and third
    // share kDocB, which makes two documents.
    EXPECT_EQ(ingest(), 3);
    EXPECT_EQ(test::readFile(home() + "/id_rsa"), "PRIVATE KEY");
    // Both pages are kept, each without a snapshot.
    auto docs = *listDocuments(v(), project);
    ASSERT_EQ(docs.size(), 2u);
    for (const auto& d : docs) EXPECT_FALSE(d.hasSnapshot) << d.id;
    // The link of our own name is removed, never what it points at.
    EXPECT_TRUE(left().empty());
}

TEST_F(IngestTest, NothingToDo) {
    EXPECT_EQ(ingest(), 0);
    // A drop folder that does not exist at all is also no work, and no error.
    std::filesystem::remove_all(drops);
    EXPECT_EQ(ingest(), 0);
    EXPECT_TRUE(asked.empty());
}

} // namespace
