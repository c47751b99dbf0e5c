/*
 * Exercises the document library against an opened vault. It first checks the pure text helpers
 * for sizes, file names, media types and document links. It then checks adding, noting,
 * snapshotting, replacing, deleting, opening and sweeping documents. The fixture's helpers read
 * rows straight from the documents table and can reset the dirty flag, so each test can tell which
 * calls mark a row for sync and which touch only local state. Several tests write rows by hand to
 * play the part of data that came by sync, such as malformed file lists or ids with '..' segments,
 * and then check that every disk operation stays inside the documents folder.
 */
#include <gtest/gtest.h>
#include <cctype>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "library/documents.h"
#include "store/vault.h"
#include "support/test_env.h"
#include "../store/vault_fixture.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class DocumentsTest : public test::OpenVaultTest {
protected:
    // Holds the columns the tests compare. The zero defaults are what a missing row yields, so a
    // failed lookup reads as blank data instead of crashing.
    struct Row {
        std::string title, account;
        int64_t seenAt = 0, updatedAt = 0, dirty = 0;
    };
    // Reads one document row by id. The EXPECT flags a missing or duplicated id, but the test goes
    // on with an empty Row so later comparisons still report readable values.
    Row row(const std::string& id) {
        auto rows = v().db().query("SELECT title, account, seen_at, updated_at, dirty FROM documents WHERE id = ?", {id});
        EXPECT_TRUE(rows && rows->size() == 1);
        if (!rows || rows->empty()) return {};
        const auto& r = rows->front();
        return {r.text(0), r.text(1), r.integer(2), r.integer(3), r.integer(4)};
    }
    // Zeroes the dirty flag so the effect of the next call can be seen: a 1 afterwards means that
    // call, not the earlier insert, marked the row.
    void clean(const std::string& id) { ASSERT_TRUE(v().db().exec("UPDATE documents SET dirty = 0 WHERE id = ?", {id})); }
    // Builds the drop that noteDocument receives: a page-sourced document whose URL ends in its
    // id, with the given title and sighting time.
    documentDrop drop(const std::string& docId, const std::string& title, int64_t at) {
        documentDrop d;
        d.docId = docId;
        d.url = "https://claude.ai/code/artifact/" + docId;
        d.title = title;
        d.source = "page";
        d.at = at;
        return d;
    }
    // Returns the first column of the first result row, or -1 when the query fails or returns
    // nothing, so a broken query cannot pass as a count of 0.
    int64_t count(const std::string& sql) {
        auto rows = v().db().query(sql);
        return rows && !rows->empty() ? rows->front().integer(0) : -1;
    }
    // Keeps only the permission bits (the 0777 mask drops the file type) for comparison with 0600
    // or 0700. The stat result is not checked, so a missing path reads as mode 0.
    static mode_t modeOf(const std::string& path) {
        struct stat st{};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }
};

// A fixed document id: repeated notes of the same id in one project must land on one row, which
// the capture and snapshot tests rely on.
constexpr const char* kStoredDoc = "6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88";

// Sizes use decimal units and truncate. 999,999 bytes stays "999 KB" rather than rounding up, and
// 999,999,999 reads "1000.0 MB" because GB starts only at 1,000,000,000.
TEST(DocumentText, SizeText) {
    struct Case {
        int64_t bytes;
        const char* want;
    } cases[] = {{0, "0 bytes"},           {999, "999 bytes"},           {1000, "1 KB"},
                 {999'999, "999 KB"},      {1'000'000, "1.0 MB"},        {25'000'001, "25.0 MB"},
                 {999'999'999, "1000.0 MB"}, {1'000'000'000, "1.0 GB"}};
    for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.want) << c.bytes;
    // The limit is inclusive: exactly 25,000,000 bytes gives an empty message, and one byte more
    // gives a message showing the size to one decimal place.
    EXPECT_EQ(documentTooLarge(25'000'000), "");
    EXPECT_EQ(documentTooLarge(25'000'001), "it is 25.0 MB, and a document can be up to 25 MB");
}

// Only the last component after either kind of slash survives, with outer spaces trimmed and colon
// or tab turned into '-'. Blank input, '.', '..' and a trailing slash all fall back to "document".
TEST(DocumentText, SafeFileName) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"C:\\Users\\me\\a:b.txt", "a-b.txt"}, {"   ", "document"}, {"..", "document"},
                 {".", "document"},                      {"a\tb.md", "a-b.md"}, {"/x/y/ report.pdf ", "report.pdf"},
                 {"dir/", "document"},                    {"plain", "plain"}};
    for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
}

// Matching uses the extension of the last path component, ignoring case. "dir.d/Makefile" shows
// that a dot in a folder name gives no extension, and unknown extensions fall back to
// application/octet-stream.
TEST(DocumentText, MimeFor) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"NOTES.MD", "text/markdown; charset=utf-8"},
                 {"a.markdown", "text/markdown; charset=utf-8"},
                 {"Makefile", "application/octet-stream"},
                 {"dir.d/Makefile", "application/octet-stream"},
                 {"shot.PNG", "image/png"},
                 {"a.pdf", "application/pdf"},
                 {"x.no-such-extension-here", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(mimeFor(c.in), c.want) << c.in;
    // Past the built-in table, the system's table answers (Debian's media-types).
    if (fileExists("/etc/mime.types")) {
        EXPECT_EQ(mimeFor("sheet.ods"), "application/vnd.oasis.opendocument.spreadsheet");
    }
}

TEST(DocumentText, ParseDocumentURL) {
    // Surrounding spaces and one trailing slash are ignored, and the id keeps its letter case.
    EXPECT_EQ(parseDocumentURL(" vesk://document/ABC/ ").value_or("?"), "ABC");
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {{"https://document/abc", "not a vesk:// link"},
                 {"vesk://card/abc", "not a document link"},
                 {"vesk://document/", "that document link names no document"},
                 {"vesk://document/a/b", "that document link names no document"}};
    // Each bad link fails with a message about the first part that is wrong: the scheme, then the
    // kind, then whether exactly one id segment follows.
    for (const auto& c : cases) {
        auto r = parseDocumentURL(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
}

// A file added directly becomes its own client id. It is stored sealed with owner-only modes and
// can be opened as plain bytes under its original name.
TEST_F(DocumentsTest, AddedFileIsSealedPrivateAndListed) {
    auto d = addDocumentFile(v(), "p1", "Stills", "shot.png", "round 2", "claude", "PNGDATA");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->source, "file");
    EXPECT_EQ(d->clientId, d->id);
    EXPECT_EQ(d->addedBy, "claude");
    ASSERT_EQ(d->files.size(), 1u);
    EXPECT_EQ(d->files[0].mime, "image/png");
    EXPECT_EQ(d->files[0].size, 7);
    std::string path = *documentFilePath(v(), d->id, d->files[0].id);
    // For this 7-byte body the sealed form adds 28 bytes, so 35 bytes are read back from disk.
    EXPECT_EQ(test::readFile(path).size(), 7u + 28u); // nonce, ciphertext, tag
    // The file, its document's folder and the documents folder are all checked for owner-only
    // modes.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dirName(path)), 0700u);
    EXPECT_EQ(modeOf(documentFilesDir(v().dir())), 0700u);
    EXPECT_EQ(*readSealedFile(v(), path), "PNGDATA");

    auto open = unsealDocumentFile(v(), d->id, d->files[0]);
    ASSERT_TRUE(open) << open.error().message();
    // Opening writes the plain bytes into a folder named by the file id under the open folder,
    // keeping the original file name.
    EXPECT_EQ(*open, documentOpenDir(v().dir()) + "/" + d->files[0].id + "/shot.png");
    EXPECT_EQ(test::readFile(*open), "PNGDATA");
    EXPECT_EQ(modeOf(*open), 0600u);

    // The JSON form omits saveError when there is none, and the listing carries the description
    // given at add time.
    Json j = *d;
    EXPECT_EQ(j["files"].size(), 1u);
    EXPECT_FALSE(j.contains("saveError"));
    auto list = listDocuments(v(), "p1");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].description, "round 2");
}

// The decimal limit end to end: a 25,000,000-byte body is accepted, and one more byte is refused
// with the helper's message. The refused add leaves no row behind, so the count stays 1.
TEST_F(DocumentsTest, SizeLimitIsDecimal) {
    std::string exact(25'000'000, 'x');
    EXPECT_TRUE(addDocumentFile(v(), "p1", "big", "big.bin", "", "", exact));
    exact.push_back('x');
    auto r = addDocumentFile(v(), "p1", "bigger", "big.bin", "", "", exact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "it is 25.0 MB, and a document can be up to 25 MB");
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

// noteDocument marks the row dirty only for news: a first sighting, an account becoming known, or
// a title change. Plain sightings only raise seen_at.
TEST_F(DocumentsTest, CapturesNoteNewsOnly) {
    auto id = noteDocument(v(), "p1", "", drop(kStoredDoc, "Plan", 100));
    ASSERT_TRUE(id);
    EXPECT_EQ(row(*id).dirty, 1);
    clean(*id);
    // The creation stamp is kept to show that later quiet notes leave updated_at alone, even after
    // the clock moves.
    int64_t created = row(*id).updatedAt;

    // Advancing the fake clock makes any rewrite of updated_at show up as a difference from
    // created.
    clock.advance(10s);
    // No title and no new account: only seen_at moves, and never backwards.
    ASSERT_EQ(noteDocument(v(), "p1", "", drop(kStoredDoc, "", 300)).value_or(""), *id);
    Row r = row(*id);
    EXPECT_EQ(r.title, "Plan");
    EXPECT_EQ(r.seenAt, 300);
    EXPECT_EQ(r.dirty, 0);
    EXPECT_EQ(r.updatedAt, created);
    // An older sighting (200 < 300) leaves seen_at at 300 and dirties nothing, even with the same
    // title.
    ASSERT_TRUE(noteDocument(v(), "p1", "", drop(kStoredDoc, "Plan", 200)));
    EXPECT_EQ(row(*id).seenAt, 300);
    EXPECT_EQ(row(*id).dirty, 0);

    // An account becoming known is news; the title stays.
    ASSERT_TRUE(noteDocument(v(), "p1", "a@example.com", drop(kStoredDoc, "", 310)));
    r = row(*id);
    EXPECT_EQ(r.title, "Plan");
    EXPECT_EQ(r.account, "a@example.com");
    EXPECT_EQ(r.dirty, 1);
    // updated_at can differ here only because the clock was advanced 10 s before these calls.
    EXPECT_GT(r.updatedAt, created);

    // A known account is replaced only with a title change.
    clean(*id);
    ASSERT_TRUE(noteDocument(v(), "p1", "b@example.com", drop(kStoredDoc, "", 320)));
    EXPECT_EQ(row(*id).account, "a@example.com");
    EXPECT_EQ(row(*id).dirty, 0);
    ASSERT_TRUE(noteDocument(v(), "p1", "b@example.com", drop(kStoredDoc, "Plan v2", 330)));
    EXPECT_EQ(row(*id).account, "b@example.com");
    EXPECT_EQ(row(*id).title, "Plan v2");

    // The same document in another project is another row.
    EXPECT_NE(noteDocument(v(), "p2", "", drop(kStoredDoc, "", 1)).value_or(*id), *id);
}

// A snapshot is sealed to disk and flagged on the row, but it neither dirties the row nor moves
// updated_at, so it does not mark the row for sync.
TEST_F(DocumentsTest, SnapshotStaysLocal) {
    std::string id = *noteDocument(v(), "p1", "", drop(kStoredDoc, "Page", 1));
    clean(id);
    int64_t updated = row(id).updatedAt;
    clock.advance(5s);
    ASSERT_TRUE(setDocumentSnapshot(v(), id, "page.html", "<h1>hi</h1>"));
    EXPECT_EQ(row(id).dirty, 0);
    EXPECT_EQ(row(id).updatedAt, updated);
    EXPECT_TRUE(document(v(), id)->hasSnapshot);
    EXPECT_EQ(*readSealedFile(v(), *documentSnapshotPath(v(), id)), "<h1>hi</h1>");
}

// Replacing files removes the old sealed files from disk and queues each uploaded blob of the old
// list in document_blob_trash for its project. The title is set only when the row has none.
TEST_F(DocumentsTest, ReplacingFilesTrashesUploadedBlobsAndTitlesOnlyUntitled) {
    std::string id = *noteDocument(v(), "p1", "", drop(kStoredDoc, "", 1));
    ASSERT_TRUE(replaceDocumentFiles(v(), id, {{"a.md", "text/markdown; charset=utf-8", "# a"}}, "a"));
    DocumentMeta d = *document(v(), id);
    EXPECT_EQ(d.title, "a");
    ASSERT_EQ(d.files.size(), 1u);
    std::string oldPath = *documentFilePath(v(), id, d.files[0].id);
    // The sync uploaded it.
    d.files[0].blobId = "blob-1";
    // Writes the file list back with a blob id so the next replace sees an uploaded file;
    // rec::encode gives the same JSON shape the files column holds.
    Json files = Json::array({rec::encode(d.files[0])});
    ASSERT_TRUE(v().db().exec("UPDATE documents SET files = ? WHERE id = ?", {dumpJson(files), id}));

    ASSERT_TRUE(replaceDocumentFiles(v(), id, {{"b.md", "text/markdown", "# b"}, {"b.pdf", "application/pdf", "%PDF"}}, "b"));
    d = *document(v(), id);
    EXPECT_EQ(d.title, "a"); // titled already
    ASSERT_EQ(d.files.size(), 2u);
    EXPECT_EQ(d.files[1].name, "b.pdf");
    // The first file's sealed path is gone after the second replace.
    EXPECT_FALSE(fileExists(oldPath));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_blob_trash WHERE blob_id = 'blob-1' AND project_id = 'p1'"), 1);
}

// A blob id repeated in the file list yields one trash row per distinct blob (blob-a twice plus
// blob-b gives 2 rows). The tombstone is keyed by the client id, not the row id.
TEST_F(DocumentsTest, DeletingLeavesTombstoneAndOneTrashRowPerBlob) {
    auto d = *addDocumentFile(v(), "p1", "t", "t.txt", "", "", "x");
    Json files = Json::array();
    for (const char* blob : {"blob-a", "blob-b", "blob-a"}) {
        DocumentFile f = d.files[0];
        f.blobId = blob;
        files.push_back(rec::encode(f));
    }
    ASSERT_TRUE(v().db().exec("UPDATE documents SET files = ?, client_id = 'cid-1' WHERE id = ?", {dumpJson(files), d.id}));
    // The document's folder is the parent of its file path; deleting must remove that folder
    // whole.
    std::string folder = dirName(*documentFilePath(v(), d.id, d.files[0].id));
    ASSERT_TRUE(deleteDocument(v(), d.id));
    EXPECT_FALSE(fileExists(folder));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_blob_trash"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones WHERE client_id = 'cid-1' AND kind = 'document' AND project_id = 'p1'"), 1);
    // Once the row is gone, a second delete and any later change such as disabling report
    // errNoSuchDocument.
    auto again = deleteDocument(v(), d.id);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(errNoSuchDocument));
    EXPECT_TRUE(setDocumentDisabled(v(), d.id, true).error().is(errNoSuchDocument));
}

// documentByLinkID trims spaces, ignores letter case, and prefers a client-id match over a row-id
// match.
TEST_F(DocumentsTest, LinkIDLookUp) {
    auto a = *addDocumentFile(v(), "p1", "a", "a.txt", "", "", "a");
    auto b = *addDocumentFile(v(), "p1", "b", "b.txt", "", "", "b");
    // b's client id is a's row id (a came by sync with a client id of its own): the client-id match wins.
    ASSERT_TRUE(v().db().exec("UPDATE documents SET client_id = 'from-elsewhere' WHERE id = ?", {a.id}));
    ASSERT_TRUE(v().db().exec("UPDATE documents SET client_id = ? WHERE id = ?", {a.id, b.id}));
    // a's row id, given in lower case with spaces around it, finds b through b's client id, even
    // though it is also a's own row id.
    EXPECT_EQ(documentByLinkID(v(), "  " + toLowerAscii(a.id) + " ")->id, b.id);
    std::string upper = b.id;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // With b's client id cleared, b is still found by its own row id written in capitals.
    ASSERT_TRUE(v().db().exec("UPDATE documents SET client_id = NULL WHERE id = ?", {b.id}));
    EXPECT_EQ(documentByLinkID(v(), upper)->id, b.id);
    // Blank and unknown ids both yield errNoSuchDocument rather than matching anything.
    EXPECT_TRUE(documentByLinkID(v(), " ").error().is(errNoSuchDocument));
    EXPECT_TRUE(documentByLinkID(v(), "nothing").error().is(errNoSuchDocument));
}

// A row whose sealed file is missing locally reports that the file has not arrived yet, not a read
// failure.
TEST_F(DocumentsTest, MissingSealedFileHasNotArrived) {
    auto d = *addDocumentFile(v(), "p1", "a", "a.txt", "", "", "a");
    ::unlink(documentFilePath(v(), d.id, d.files[0].id)->c_str());
    auto r = unsealDocumentFile(v(), d.id, d.files[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this file has not reached this computer yet. It arrives with the next sync");
}

// Rows and file lists arrive by sync from other machines: their ids never reach outside the
// documents folder.
TEST_F(DocumentsTest, ForeignIdsNameNoPath) {
    // With the documents folder there, a path of the id would climb out of it.
    ASSERT_TRUE(ensureDir(documentFilesDir(v().dir()), 0700));
    ASSERT_TRUE(ensureDir(home() + "/victim", 0700));
    test::writeFile(home() + "/victim/keep", "precious");
    // A row id with enough '..' segments to climb to the root and then descend into the victim
    // folder under home; any path built from it without checks would land there.
    std::string evil = "../../../../../../../../" + home().substr(1) + "/victim";
    // The file entry's id and name also climb upward, as a synced file list could hold.
    Json files = Json::array({Json{{"id", "../../victim/keep"}, {"name", "../../x"}, {"mime", "text/plain"},
                                   {"size", 1}, {"blobId", "b"}, {"savedAt", 1}}});
    ASSERT_TRUE(v().db().exec("INSERT INTO documents (id, project_id, doc_id, url, source, files, seen_at, created_at, "
                              "updated_at) VALUES (?, 'p1', 'd', '', 'file', ?, 1, 1, 1)",
                              {evil, dumpJson(files)}));
    DocumentMeta d = *document(v(), evil);
    // Building a path from this row id is refused with errDocumentIDNotOurs, even when the file id
    // is well formed.
    EXPECT_TRUE(documentFilePath(v(), evil, "0123456789abcdef0123456789abcdef").error().is(errDocumentIDNotOurs));
    // Opening, snapshotting and replacing files for this row all fail instead of touching disk
    // through its id.
    EXPECT_FALSE(unsealDocumentFile(v(), evil, d.files[0]));
    EXPECT_FALSE(setDocumentSnapshot(v(), evil, "s", "data"));
    EXPECT_FALSE(replaceDocumentFiles(v(), evil, {{"a", "text/plain", "a"}}));
    // Deleting still succeeds; the final read shows that the file outside the documents folder
    // survived it.
    ASSERT_TRUE(deleteDocument(v(), evil));
    // A fresh row with the same id and no file list gives the project purge a row to act on.
    ASSERT_TRUE(v().db().exec("INSERT INTO documents (id, project_id, doc_id, url, source, seen_at, created_at, "
                              "updated_at) VALUES (?, 'p1', 'd', '', 'file', 1, 1, 1)",
                              {evil}));
    // The purge of the whole project must also leave the outside file untouched.
    ASSERT_TRUE(v().purgeProject("p1"));
    EXPECT_EQ(test::readFile(home() + "/victim/keep"), "precious");
}

// Clearing removes the whole open folder; a second clear with nothing there still returns quietly.
TEST_F(DocumentsTest, ClearOpenDir) {
    auto d = *addDocumentFile(v(), "p1", "a", "a.txt", "", "", "a");
    ASSERT_TRUE(unsealDocumentFile(v(), d.id, d.files[0]));
    clearDocumentOpenDir(v().dir());
    EXPECT_FALSE(fileExists(documentOpenDir(v().dir())));
    clearDocumentOpenDir(v().dir()); // nothing there: no failure
}

// What a write killed midway leaves in documents/: the temp file of a sealed file, and a whole
// folder when the row was never inserted. The sweep takes only our own temp names and folders
// of ids without a row, and only once they are old enough that no writer can still be at work.
TEST_F(DocumentsTest, SweepTakesLeftoversOfKilledWrites) {
    auto kept = *addDocumentFile(v(), "p1", "kept", "a.txt", "", "", "kept");
    const std::string docs = documentFilesDir(v().dir());
    const std::string keptDir = docs + "/" + kept.id;
    const std::string keptFile = *documentFilePath(v(), kept.id, kept.files[0].id);
    // Folders named by 32-character ids are candidates for the sweep; "not-an-id" has the wrong
    // shape and is never touched.
    const std::string orphan = docs + "/" + std::string(32, 'a');
    const std::string fresh = docs + "/" + std::string(32, 'b');
    const std::string foreign = docs + "/not-an-id";
    for (const auto& dir : {orphan, fresh, foreign}) ASSERT_TRUE(ensureDir(dir, 0700));
    struct File {
        std::string path;
        bool old;
        bool gone; // after the sweep
    } files[] = {
        {keptDir + "/." + kept.files[0].id + ".tmp-0a1b2c", true, true},  // a killed replacement
        {keptDir + "/.snapshot.tmp-3c4d5e", true, true},
        {keptDir + "/.snapshot.tmp-777777", false, false},                  // still being written
        {keptDir + "/" + std::string(32, 'c'), true, false},                // not a temp name
        {keptDir + "/notes", true, false},
        {orphan + "/" + std::string(32, 'd'), true, true},                 // the insert never ran
        {orphan + "/." + std::string(32, 'e') + ".tmp-5e6f70", true, true},
        {fresh + "/" + std::string(32, 'f'), false, false},                 // an add still at work
        {foreign + "/x", true, false},
    };
    for (const auto& f : files) test::writeFile(f.path, "x");
    // Backdates a path by two hours (7200 s) on both access and modification times, which the
    // expectations below treat as old enough. AT_SYMLINK_NOFOLLOW stamps a link itself rather than
    // its target.
    auto age = [](const std::string& path, bool old) {
        if (!old) return;
        struct timespec t[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    for (const auto& f : files) age(f.path, f.old);
    age(keptFile, true);
    // The orphan and foreign folders and the kept document's folder are aged; fresh is not, so its
    // unaged contents are spared even though it has no row.
    for (const auto& dir : {orphan, foreign, keptDir}) age(dir, true);
    // A link named like a row-less id leads out of the folder: neither it nor its target goes.
    ASSERT_TRUE(ensureDir(home() + "/outside", 0700));
    test::writeFile(home() + "/outside/keep", "precious");
    ASSERT_EQ(::symlink((home() + "/outside").c_str(), (docs + "/" + std::string(32, '9')).c_str()), 0);

    sweepDocumentLeftovers(v());
    for (const auto& f : files) EXPECT_EQ(fileExists(f.path), !f.gone) << f.path;
    EXPECT_FALSE(fileExists(orphan));
    EXPECT_TRUE(fileExists(fresh));
    EXPECT_TRUE(fileExists(foreign));
    EXPECT_EQ(test::readFile(home() + "/outside/keep"), "precious");
    // The kept document's real sealed file, though aged, still reads back: only temp names and
    // folders without a row are taken.
    EXPECT_EQ(*readSealedFile(v(), keptFile), "kept");
}

// A files column that is not a JSON array of well-formed entries reads as an empty list, and the
// JSON form still carries an array.
TEST_F(DocumentsTest, UnreadableFilesColumnIsEmpty) {
    std::string id = *noteDocument(v(), "p1", "", drop(kStoredDoc, "t", 1));
    for (const char* text : {"not json", "null", "{\"id\":1}", "[{\"id\":5}]"}) {
        ASSERT_TRUE(v().db().exec("UPDATE documents SET files = ? WHERE id = ?", {text, id}));
        DocumentMeta d = *document(v(), id);
        EXPECT_TRUE(d.files.empty()) << text;
        EXPECT_TRUE(Json(d)["files"].is_array()) << text;
    }
}

} // namespace
