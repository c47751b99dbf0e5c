// Documents through the sync against the stand-in: sealed blobs, a failed upload taken up again,
// a second computer fetching the files, the blob trash, and records whose ids must not reach a
// path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "cloud/docsync.h"
#include "library/documents.h"
#include "sync_world.h"

#include <stb_image_write.h>

namespace vesk::test {
namespace {

// The bytes are i*7 truncated to a byte (i = 40 gives 280, stored as 24), so every call returns
// the same 32x32 RGB image and results can be compared with a fresh call.
std::string pngImage() {
    std::vector<unsigned char> px(32 * 32 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
    std::string out;
    // The write callback may run several times; each call appends its chunk to out.
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, 32, 32, 3, px.data(), 32 * 3);
    return out;
}

// The /Length is computed from the body, so changing the text keeps the stream length right. The
// plain phrase "Release notes" is what later tests search for in the sealed bytes.
std::string pdfDocument() {
    std::string body = "BT /F1 12 Tf 72 712 Td (Release notes) Tj ET";
    return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
           "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
           "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >> endobj\n"
           "4 0 obj << /Length " +
           std::to_string(body.size()) + " >> stream\n" + body + "\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

class DocSyncTest : public SyncWorld {
protected:
    // A document with a PDF and an image, as the library stores it.
    DocumentMeta twoFiles(Computer& pc) {
        // The document is first added with the PDF alone and then given two files. The meta is
        // read back from the vault so the returned file list is the one stored.
        auto d = addDocumentFile(*pc.vault, pc.project.id, "Release", "notes.pdf", "", "bob", pdfDocument());
        EXPECT_TRUE(d) << d.error().message();
        EXPECT_TRUE(replaceDocumentFiles(*pc.vault, d->id,
                                         {{"notes.pdf", "application/pdf", pdfDocument()},
                                          {"chart.png", "image/png", pngImage()}}));
        return *document(*pc.vault, d->id);
    }
    std::vector<std::string> blobPuts() {
        std::vector<std::string> out;
        for (const auto& e : log("/v1/projects/"))
            if (e["method"] == "PUT" && e["raw_path"].get<std::string>().find("/blobs/") != std::string::npos)
                out.push_back(e["raw_path"]);
        return out;
    }
};

TEST_F(DocSyncTest, FailedSecondUploadKeepsTheFirstBlobAndIsTakenUpNextTime) {
    Computer a = computer("a");
    ASSERT_FALSE(sync(a).error);
    DocumentMeta doc = twoFiles(a);
    ASSERT_EQ(doc.files.size(), 2u);
    std::string cloudID = cloudIDOf(a);
    // With skip 1 and times 1, the first blob PUT passes and only the second gets a 500, once. So
    // one file uploads and the other fails.
    fault({{"method", "PUT"}, {"path", "/v1/projects/*/blobs/*"}, {"skip", 1}, {"times", 1}, {"status", 500}});

    auto first = sync(a);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(std::count(first.summary.errors.begin(), first.summary.errors.end(),
                         "a file of document \"Release\" did not upload"),
              1);
    DocumentMeta after = *document(*a.vault, doc.id);
    // The test expects the record to stay out of the cloud until every file has a blob, while the
    // blob id of the file that did upload is kept locally.
    EXPECT_FALSE(after.files[0].blobId.empty()) << "the first blob id is written back at once";
    EXPECT_TRUE(after.files[1].blobId.empty());
    for (const auto& it : itemsOf(cloudID)) EXPECT_NE(it["kind"], "document") << "not pushed without its files";

    // Clearing the log makes blobPuts see only what the second sync uploads.
    cloud->admin("DELETE", "/log");
    auto second = sync(a);
    EXPECT_FALSE(second.error);
    EXPECT_TRUE(second.summary.errors.empty());
    auto puts = blobPuts();
    ASSERT_EQ(puts.size(), 1u) << "only the file without a blob goes up again";
    DocumentMeta done = *document(*a.vault, doc.id);
    EXPECT_NE(puts[0].find(done.files[1].blobId), std::string::npos);
    EXPECT_EQ(done.files[0].blobId, after.files[0].blobId);
    int docs = 0;
    for (const auto& it : itemsOf(cloudID)) docs += it["kind"] == "document";
    EXPECT_EQ(docs, 1);
    // A dirty value of 0 shows the document counts as synced after the retry succeeds.
    auto clean = a.vault->db().query("SELECT dirty FROM documents WHERE id = ?", {SqlArg(doc.id)});
    EXPECT_EQ((*clean)[0].integer(0), 0);
}

TEST_F(DocSyncTest, SecondComputerPullsTheRecordAndItsFiles) {
    Computer a = computer("a");
    DocumentMeta doc = twoFiles(a);
    ASSERT_FALSE(sync(a).error);
    std::string cloudID = cloudIDOf(a);
    DocumentMeta up = *document(*a.vault, doc.id);

    Computer b = computer("b");
    // Computer b has no local documents, so a pull count of 3 means one document record plus one
    // download for each of its two files.
    auto r = sync(b);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.summary.pulled, 3) << "the record and its two files";
    auto docs = listDocuments(*b.vault, b.project.id);
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 1u);
    const DocumentMeta& got = docs->front();
    EXPECT_EQ(got.title, "Release");
    EXPECT_EQ(got.clientId, up.clientId);
    ASSERT_EQ(got.files.size(), 2u);
    std::vector<std::string> originals = {pdfDocument(), pngImage()};
    for (size_t i = 0; i < 2; ++i) {
        auto opened = unsealDocumentFile(*b.vault, got.id, got.files[i]);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*readFileCapped(*opened), originals[i]);
        // Reading the stored blob directly shows it differs from the plain file and lacks the
        // PDF's plain phrase, so only sealed bytes leave the computer.
        auto blob = cloud->request("GET", "/v1/projects/" + cloudID + "/blobs/" + got.files[i].blobId, "", token);
        ASSERT_EQ(blob.status, 200);
        EXPECT_NE(blob.body, originals[i]) << "the cloud holds sealed bytes";
        EXPECT_EQ(blob.body.find("Release notes"), std::string::npos);
    }

    // A file listed with a blob but gone from disk comes back with the next sync.
    auto path = documentFilePath(*b.vault, got.id, got.files[1].id);
    // The vault still lists the file with its blob id; deleting the copy on disk must be noticed
    // and repaired by a single download.
    ASSERT_EQ(::unlink(path->c_str()), 0);
    EXPECT_EQ(sync(b).summary.pulled, 1);
    EXPECT_EQ(*readFileCapped(*unsealDocumentFile(*b.vault, got.id, got.files[1])), pngImage());

    // A newer record with one file fewer takes that file's copy away and keeps the other.
    ASSERT_TRUE(a.vault->db().exec("UPDATE documents SET files = ?, updated_at = updated_at + 10, dirty = 1 WHERE id = ?",
                                   {SqlArg(dumpJson(Json::array({rec::encode(up.files[0])}))), SqlArg(doc.id)}));
    // updated_at moves 10 ahead and dirty is set, so a pushes this record and b takes it as newer.
    // b should then delete the dropped file's copy and keep the one still listed.
    ASSERT_FALSE(sync(a).error);
    ASSERT_FALSE(sync(b).error);
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_TRUE(std::filesystem::exists(*documentFilePath(*b.vault, got.id, got.files[0].id)));
}

TEST_F(DocSyncTest, DamagedBlobLeavesNoFileBehind) {
    Computer a = computer("a");
    DocumentMeta doc = twoFiles(a);
    ASSERT_FALSE(sync(a).error);
    std::string cloudID = cloudIDOf(a);
    DocumentMeta up = *document(*a.vault, doc.id);
    // The cloud's copy of the image changes one byte; the PDF stays as it was.
    std::string blobPath = "/v1/projects/" + cloudID + "/blobs/" + up.files[1].blobId;
    std::string bytes = cloud->request("GET", blobPath, "", token).body;
    // XOR with 1 flips the lowest bit of the middle byte; for a 1000-byte blob that is byte 500.
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_EQ(cloud->request("PUT", blobPath, bytes, token, "application/octet-stream").status, 200);

    Computer b = computer("b");
    auto r = sync(b);
    ASSERT_FALSE(r.error);
    // The damaged image is not counted as pulled; the listing below shows that no partial copy is
    // left on disk.
    EXPECT_EQ(r.summary.pulled, 2) << "the record and the good file";
    auto got = listDocuments(*b.vault, b.project.id)->front();
    EXPECT_EQ(*readFileCapped(*unsealDocumentFile(*b.vault, got.id, got.files[0])), pdfDocument());
    EXPECT_FALSE(unsealDocumentFile(*b.vault, got.id, got.files[1]));
    std::vector<std::string> left;
    // The document's folder on b must hold only the PDF's file, named by its id.
    for (const auto& e : std::filesystem::directory_iterator(documentFilesDir(home() + "/b") + "/" + got.id))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{got.files[0].id}) << "no half-written file";

    // Sealing a piece at a time gives what the whole-value opening reads, and back.
    std::string key(32, 'k'), big(300000, 'x');
    // The sealer writes its nonce first, then each piece, then what finishSeal returns; gcmOpen
    // must accept this joined value.
    auto seal = *GcmStream::sealer(key);
    std::string out = seal.nonce();
    ASSERT_TRUE(seal.update(big.substr(0, 1000), out));
    ASSERT_TRUE(seal.update(big.substr(1000), out));
    out += *seal.finishSeal();
    EXPECT_EQ(*gcmOpen(key, out), big);
    std::string whole = *gcmSeal(key, big), plain;
    // This treats a whole sealed value as a 12-byte nonce, the body, and a 16-byte tag. For 300000
    // plain bytes the value is 300028 long, so the body is the 300000 bytes from offset 12 and the
    // tag is the last 16.
    auto open = *GcmStream::opener(key, whole.substr(0, 12));
    ASSERT_TRUE(open.update(whole.substr(12, whole.size() - 28), plain));
    EXPECT_TRUE(open.finishOpen(whole.substr(whole.size() - 16)));
    EXPECT_EQ(plain, big);
}

// A sealed file damaged on this computer fails its upload: the cloud gets no blob of it and no
// record of the document.
TEST_F(DocSyncTest, DamagedLocalFileIsNotUploaded) {
    Computer a = computer("a");
    ASSERT_FALSE(sync(a).error);
    DocumentMeta doc = twoFiles(a);
    std::string path = *documentFilePath(*a.vault, doc.id, doc.files[0].id);
    std::string sealed = *readFileCapped(path);
    // The file is known to be longer than 40 bytes, so the flipped middle byte lies well inside it
    // rather than at either end.
    ASSERT_GT(sealed.size(), 40u);
    sealed[sealed.size() / 2] ^= 1;
    test::writeFile(path, sealed);

    auto r = sync(a);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(std::count(r.summary.errors.begin(), r.summary.errors.end(), "a file of document \"Release\" did not upload"),
              1);
    std::string cloudID = cloudIDOf(a);
    auto blobs = cloud->admin("GET", "/store")["projects"][cloudID]["blobs"];
    EXPECT_EQ(blobs.size(), 1u) << "only the good file went up";
    DocumentMeta after = *document(*a.vault, doc.id);
    EXPECT_TRUE(after.files[0].blobId.empty());
    for (const auto& it : itemsOf(cloudID)) EXPECT_NE(it["kind"], "document");
}

TEST_F(DocSyncTest, TrashedBlobGoesOnceTheCloudHasItNoMore) {
    Computer a = computer("a");
    DocumentMeta doc = twoFiles(a);
    ASSERT_FALSE(sync(a).error);
    DocumentMeta up = *document(*a.vault, doc.id);
    std::string cloudID = cloudIDOf(a);
    auto trash = [&] {
        // Rows come back sorted by blob id, so the list compares the same way every run.
        auto rows = a.vault->db().query("SELECT blob_id FROM document_blob_trash ORDER BY blob_id", {});
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(r.text(0));
        return out;
    };
    std::string gone = vaultID(); // never uploaded: the cloud answers NOT_FOUND
    ASSERT_TRUE(a.vault->db().exec("INSERT INTO document_blob_trash (blob_id, project_id) VALUES (?, ?)",
                                   {SqlArg(gone), SqlArg(a.project.id)}));
    ASSERT_TRUE(deleteDocument(*a.vault, doc.id));
    // Three rows: the invented id plus the two blob ids that deleteDocument moved into the trash.
    ASSERT_EQ(trash().size(), 3u);

    // With the cloud down every row stays.
    ::setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
    // The environment points at a port where the test expects no answer, and is set back right
    // after. Every failed request must leave its row.
    emptyDocumentBlobTrash(syncClient(), *a.vault, a.project.id, cloudID);
    ::setenv("VESK_CLOUD_API_BASE", cloud->base().c_str(), 1);
    EXPECT_EQ(trash().size(), 3u);

    // A refusal other than NOT_FOUND keeps the row too.
    fault({{"method", "DELETE"}, {"path", "/v1/projects/*/blobs/" + up.files[0].blobId}, {"status", 500}});
    // With the PDF blob's DELETE refused, the NOT_FOUND row and the image row go; only the refused
    // id stays.
    emptyDocumentBlobTrash(syncClient(), *a.vault, a.project.id, cloudID);
    EXPECT_EQ(trash(), std::vector<std::string>{up.files[0].blobId});
    cloud->admin("DELETE", "/faults");
    // With the faults cleared, the last row goes. The image blob now reads as 404, so it was
    // really deleted and not just dropped from the trash.
    emptyDocumentBlobTrash(syncClient(), *a.vault, a.project.id, cloudID);
    EXPECT_TRUE(trash().empty());
    auto blob = cloud->request("GET", "/v1/projects/" + cloudID + "/blobs/" + up.files[1].blobId, "", token);
    EXPECT_EQ(blob.status, 404);
}

TEST_F(DocSyncTest, HostileIdsNeverReachAPathOrARequest) {
    Computer a = computer("a");
    ASSERT_FALSE(sync(a).error);
    std::string cloudID = cloudIDOf(a);
    std::string key = projectKeyOf(cloudID);
    std::string goodBlob = vaultID(), goodFile = vaultID();
    // The good blob is sealed with the project key, so a file pointing at it can be opened on b.
    ASSERT_EQ(cloud->request("PUT", "/v1/projects/" + cloudID + "/blobs/" + goodBlob, *gcmSeal(key, "fine"), token,
                             "application/octet-stream")
                  .status,
              200);

    struct Case {
        const char* what;
        std::string fileID, blobID;
    };
    std::string upper = vaultID();
    // The id is uppercased and its first character forced to 'A'. Without that, an id of digits
    // only would stay unchanged and would not test the upper-case rule.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper[0] = 'A'; // at least one letter
    // Each case breaks exactly one of the two ids. The NUL cases keep 32 characters, 31 visible
    // plus the NUL, so only the NUL is wrong.
    std::vector<Case> cases = {
        {"file id climbing out", "../../vault.db", goodBlob},
        {"file id with a slash", "aaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbb", goodBlob},
        {"file id of dots", "..", goodBlob},
        {"file id with NUL", std::string("0123456789abcdef0123456789abcde") + '\0', goodBlob},
        {"file id of 33", vaultID() + "a", goodBlob},
        {"file id in upper case", upper, goodBlob},
        {"blob id climbing out", vaultID(), "../../../v1/projects"},
        {"blob id with a slash", vaultID(), "x/y"},
        {"blob id with NUL", vaultID(), std::string("0123456789abcdef0123456789abcde") + '\0'},
        {"blob id of 33", vaultID(), vaultID() + "0"},
        {"blob id in upper case", vaultID(), upper},
    };
    std::vector<pushItem> items;
    for (size_t i = 0; i < cases.size(); ++i) {
        nlohmann::json files = nlohmann::json::array();
        // Every record also carries one valid file pointing at the good blob, so a correct pull
        // keeps the record and drops only the bad file.
        files.push_back({{"id", goodFile}, {"name", "ok.txt"}, {"mime", "text/plain"}, {"size", 4}, {"blobId", goodBlob}, {"savedAt", 1}});
        files.push_back({{"id", cases[i].fileID}, {"name", "bad.txt"}, {"mime", "text/plain"}, {"size", 4},
                         {"blobId", cases[i].blobID}, {"savedAt", 1}});
        nlohmann::json record = {{"id", "h" + std::to_string(i)}, {"doc_id", "doc-" + std::to_string(i)},
                                 {"title", cases[i].what}, {"url", ""}, {"source", "file"}, {"files", files},
                                 {"updated_at", "2030-01-01T00:00:00Z"}};
        items.push_back(*sealedItem(key, "document", "h" + std::to_string(i), record));
    }
    writeItems(cloudID, items);
    // The log is cleared after setup, so the checks below see only b's requests.
    cloud->admin("DELETE", "/log");

    Computer b = computer("b");
    auto r = sync(b);
    ASSERT_FALSE(r.error) << r.error->message();
    for (const auto& c : cases) {
        // Each bad record must produce its own error line naming one skipped file, matched by the
        // record's title.
        std::string line = "document \"" + std::string(c.what) +
                           "\": 1 file(s) with an id this computer does not accept were skipped";
        EXPECT_NE(std::find(r.summary.errors.begin(), r.summary.errors.end(), line), r.summary.errors.end()) << c.what;
    }
    auto docs = listDocuments(*b.vault, b.project.id);
    // No record is dropped as a whole; each keeps only its good file, which still opens to "fine".
    ASSERT_EQ(docs->size(), cases.size());
    for (const auto& d : *docs) {
        ASSERT_EQ(d.files.size(), 1u) << d.title;
        EXPECT_EQ(d.files[0].id, goodFile) << d.title;
        EXPECT_EQ(*readFileCapped(*unsealDocumentFile(*b.vault, d.id, d.files[0])), "fine");
    }
    for (const auto& e : log("/v1/projects/" + cloudID + "/blobs/")) {
        std::string p = e["raw_path"];
        // Every blob request b made went to the good blob, so no bad blob id became part of a
        // request path.
        EXPECT_EQ(p, "/v1/projects/" + cloudID + "/blobs/" + goodBlob);
    }
    // Only the folders of the rows exist under documents/, each holding the good file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(documentFilesDir(home() + "/b"))) {
        // Folders are skipped; every regular file anywhere under b's documents directory must be
        // the good file, so no bad file id became a file name.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.path().filename(), goodFile);
    }
}

TEST_F(DocSyncTest, RecordsFindTheirRowAndFollowTheTimeRule) {
    // This row is written straight into the table with seen_at 50, updated_at 100 and dirty 1. The
    // remote records below are weighed against it.
    Computer a = computer("a", "");
    auto p = a.config->createProject("Acme", "");
    std::string local = vaultID();
    std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ASSERT_TRUE(a.vault->db().exec(
        "INSERT INTO documents (id, project_id, doc_id, title, url, source, files, seen_at, created_at, updated_at, "
        "dirty) VALUES (?, ?, ?, 'Mine', 'x', 'page', '[]', 50, 100, 100, 1)",
        {SqlArg(local), SqlArg(p->id), SqlArg(uuid)}));
    // The id is taken from inside an address even with text after it. An upper-case id is not
    // accepted.
    EXPECT_EQ(firstDocumentUUID("https://claude.ai/x/" + uuid + "?A"), uuid);
    EXPECT_EQ(firstDocumentUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"), "");

    auto payload = [&](const std::string& updated) {
        nlohmann::json rec = {{"id", "remote-cid"}, {"title", "Theirs"}, {"url", "https://claude.ai/x/" + uuid},
                              {"seen_at", 70}, {"updated_at", updated}};
        // Each payload carries the same id in its address as the local row, so it must match that
        // row rather than add a new one.
        return *pulledDocument(rec.dump(), "item-cid");
    };
    // As old as the local row: only the client id moves.
    auto same = payload(iso(100));
    // An equal time returns false and keeps the local title. Only the client id is taken from the
    // record.
    EXPECT_FALSE(*applyRemoteDocument(*a.vault, p->id, same.ts, same));
    auto row = [&] {
        return (*a.vault->db().query("SELECT title, client_id, seen_at, dirty FROM documents WHERE id = ?",
                                     {SqlArg(local)}))[0];
    };
    EXPECT_EQ(row().text(0), "Mine");
    EXPECT_EQ(row().text(1), "remote-cid");
    // Newer: the record wins, the larger seen time stays, the row is clean.
    auto newer = payload(iso(200));
    // At 200 against 100 the record wins. seen_at becomes 70, the larger of 50 and 70, and the row
    // is no longer dirty.
    EXPECT_TRUE(*applyRemoteDocument(*a.vault, p->id, newer.ts, newer));
    EXPECT_EQ(row().text(0), "Theirs");
    EXPECT_EQ(row().integer(2), 70);
    EXPECT_EQ(row().integer(3), 0);
    // Two links without a document id in their addresses stay two rows.
    for (auto [cid, title] : {std::pair{"link-1", "Pricing"}, {"link-2", "Runbook"}}) {
        // These addresses carry no document id, so each record becomes its own row, told apart by
        // client id.
        auto link = *pulledDocument(nlohmann::json{{"id", cid}, {"title", title}, {"url", "https://example.com/" + std::string(cid)},
                                                   {"updated_at", iso(300)}}
                                        .dump(),
                                    cid);
        EXPECT_TRUE(*applyRemoteDocument(*a.vault, p->id, link.ts, link));
    }
    auto titles = a.vault->db().query("SELECT title, doc_id FROM documents WHERE project_id = ? AND client_id LIKE "
                                      "'link-%' ORDER BY title",
                                      {SqlArg(p->id)});
    ASSERT_TRUE(titles);
    ASSERT_EQ(titles->size(), 2u);
    // Sorted by title, Pricing comes before Runbook, so row 1 is link-2.
    EXPECT_EQ((*titles)[1].text(0), "Runbook");
    // Such a row goes back up without a document id, as it came.
    std::string key(32, 'k');
    // The row's stored doc_id is passed as read. The sealed item must open with an empty doc_id,
    // the same as the record it came from.
    auto up = documentItem(key, dirtyDocument{.clientID = "link-2", .docID = (*titles)[1].text(1), .url = "https://example.com/link-2"});
    ASSERT_TRUE(up);
    EXPECT_EQ(nlohmann::json::parse(*gcmOpen(key, up->ciphertext))["doc_id"], "");
    // Records without an address are not usable; an empty id takes the item's client id.
    EXPECT_FALSE(pulledDocument(R"({"title":"x"})", "c"));
    // A record with no id takes the item's client id c.
    EXPECT_EQ(pulledDocument(R"({"doc_id":"d"})", "c")->id, "c");
    EXPECT_FALSE(pulledDocument("not json", "c"));
}

} // namespace
} // namespace vesk::test
