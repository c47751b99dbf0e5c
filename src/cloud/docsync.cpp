// Document records and their file blobs, to and from the cloud.
#include "cloud/docsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/sync.h"
#include "store/crypto.h"
#include "store/vault.h"

namespace vesk {

namespace {

// The cloud project id is escaped but the blob id is not; every caller here passes either a fresh
// vaultID() or an id that already passed isDocumentID.
std::string blobPath(const std::string& cloudID, const std::string& blobID) {
    return "/v1/projects/" + escapePathSegment(cloudID) + "/blobs/" + blobID;
}

// Decodes the files column leniently: text that is not a JSON array gives an empty list, and an
// element that fails the strict read is dropped while the rest are kept.
std::vector<DocumentFile> filesOf(const std::string& text) {
    std::vector<DocumentFile> files;
    auto j = parseJson(text);
    if (!j || !j->is_array()) return files;
    for (const auto& e : *j) {
        DocumentFile f;
        if (e.is_object() && rec::read(e, f, rec::Mode::strict, "file")) files.push_back(std::move(f));
    }
    return files;
}

std::string filesText(const std::vector<DocumentFile>& files) {
    // An empty list is stored as the literal [].
    if (files.empty()) return "[]";
    Json a = Json::array();
    for (const auto& f : files) a.push_back(rec::encode(f));
    return dumpJson(a);
}

constexpr size_t kPiece = 1 << 16;
// Sealed files and blobs share one layout, nonce then ciphertext then tag; kPiece bounds how much
// ciphertext is read per step.
constexpr size_t kNonceBytes = 12, kTagBytes = 16;

// Closes on scope exit; code that closes the descriptor itself sets fd to -1 so it is not closed
// twice.
struct fdCloser {
    int fd = -1;
    ~fdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops over short reads; end of file or an error before n bytes have arrived gives false.
bool readFull(int fd, char* buf, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Loops over short writes; a zero or failed write gives false.
bool writeFull(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t put = ::write(fd, data.data(), data.size());
        if (put <= 0) return false;
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// Sends one sealed document file as a blob, resealed from the vault key to the project key a
// piece at a time: memory holds a few pieces whatever the file's size. A file whose own tag does
// not check out fails the upload before the blob's tag is sent.
Result<void> putSealedFile(const cloudClient& c, const Vault& v, const std::string& path, const std::string& key,
                           const std::string& blobPath) {
    fdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail("this file has not reached this computer");
    struct stat sb{};
    // Anything shorter than a nonce plus a tag cannot be a sealed file; an empty document file is
    // exactly 28 bytes.
    if (::fstat(f.fd, &sb) != 0 || sb.st_size < static_cast<off_t>(kNonceBytes + kTagBytes))
        return fail("the sealed file is damaged");
    std::string nonce(kNonceBytes, '\0');
    if (!readFull(f.fd, nonce.data(), nonce.size())) return fail("the sealed file could not be read");
    // in opens the local file with the vault key and the file's own nonce; out seals under the
    // project key with a new nonce.
    GcmStream in = TRY(v.openStream(nonce));
    GcmStream out = TRY(GcmStream::sealer(key));
    // The ciphertext between nonce and tag: a 100,028-byte file leaves 100,000 bytes, read as
    // pieces of 65,536 and 34,464.
    int64_t left = sb.st_size - static_cast<off_t>(kNonceBytes + kTagBytes);
    // pending starts as out's nonce, so the blob begins with it. Both ends use the same nonce and
    // tag sizes and the ciphertext keeps the plaintext's length, so the blob is exactly as long as
    // the file, which is why st_size is sent as its length.
    std::string pending = out.nonce(), piece(kPiece, '\0'), plain;
    size_t at = 0;
    bool done = false;
    // Pull callback for the upload: it copies resealed bytes out of pending and refills pending
    // one piece at a time once they run out. It returns the count copied, 0 once the tag has been
    // handed over, and -1 to abort.
    auto source = [&](char* buf, size_t len) -> long {
        while (at == pending.size()) {
            if (done) return 0;
            pending.clear();
            at = 0;
            if (left > 0) {
                size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
                if (!readFull(f.fd, piece.data(), n)) return -1;
                left -= static_cast<int64_t>(n);
                plain.clear();
                if (!in.update(std::string_view(piece.data(), n), plain)) return -1;
                if (!out.update(plain, pending)) return -1;
            } else {
                std::string tag(kTagBytes, '\0');
                // The file's last 16 bytes are its tag; finishOpen must accept it before the
                // blob's own tag is produced.
                if (!readFull(f.fd, tag.data(), tag.size()) || !in.finishOpen(tag)) return -1;
                auto t = out.finishSeal();
                if (!t) return -1;
                pending = *t;
                done = true;
            }
        }
        size_t n = std::min(len, pending.size() - at);
        std::memcpy(buf, pending.data() + at, n);
        at += n;
        return static_cast<long>(n);
    };
    return c.putRawFrom(blobPath, sb.st_size, source);
}

// Fetches a blob into a sealed document file the same way; the file appears (by rename) only
// once the blob's tag checked out.
Result<void> getSealedFile(const cloudClient& c, const Vault& v, const std::string& blobPath, const std::string& key,
                           const std::string& path) {
    std::string folder = dirName(path);
    // Creates the folder's parent and then the folder, both private.
    TRY(ensureDir(dirName(folder), kPrivateDir));
    TRY(ensureDir(folder, kPrivateDir));
    // The temporary name is hidden, random and in the target folder, so O_EXCL keeps two fetches
    // from sharing it and the final rename stays within one folder.
    std::string tmp = joinPath(folder, "." + baseName(path) + ".tmp-" + randomHex(6));
    fdCloser f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile)};
    if (f.fd < 0) return fail("the file could not be written");
    // drop removes the temporary file before returning the error; fdCloser still closes the
    // descriptor.
    auto drop = [&](Error e) -> Result<void> {
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    GcmStream out = TRY(v.sealStream());
    // The local file starts with the vault seal's nonce, the layout putSealedFile reads back.
    if (!writeFull(f.fd, out.nonce())) return drop(Error::make("the file could not be written"));
    std::optional<GcmStream> in;
    std::string hold, plain, sealed;
    bool broken = false;
    // Download sink: the first 12 bytes received are the blob's nonce, and after that the newest
    // 16 bytes are always held back because they may be the tag; everything before them is opened
    // and resealed straight to disk. A first chunk of 100 bytes gives 12 nonce bytes, 72 bytes
    // written and 16 held. Returning false stops the download and sets broken.
    auto sink = [&](std::string_view chunk) {
        hold.append(chunk);
        if (!in) {
            if (hold.size() < kNonceBytes) return true;
            auto opened = GcmStream::opener(key, std::string_view(hold).substr(0, kNonceBytes));
            if (!opened) return !(broken = true);
            in.emplace(std::move(*opened));
            hold.erase(0, kNonceBytes);
        }
        if (hold.size() <= kTagBytes) return true;
        size_t n = hold.size() - kTagBytes; // the last bytes may be the tag
        plain.clear();
        sealed.clear();
        if (!in->update(std::string_view(hold).substr(0, n), plain) || !out.update(plain, sealed) ||
            !writeFull(f.fd, sealed))
            return !(broken = true);
        hold.erase(0, n);
        return true;
    };
    auto got = c.getRawTo(blobPath, sink);
    // broken is checked first, so a refused sink reports the key problem instead of whatever the
    // aborted transfer reports.
    if (broken) return drop(Error::make("the blob did not open with this project's key"));
    if (!got) return drop(got.error());
    // Exactly the 16 held bytes must remain and pass finishOpen; a blob shorter than a nonce never
    // creates in and fails here.
    if (!in || hold.size() != kTagBytes || !in->finishOpen(hold))
        return drop(Error::make("the blob did not open with this project's key"));
    auto tag = out.finishSeal();
    // fsync comes before the rename, so the file appears under its name only once its bytes are on
    // disk.
    if (!tag || !writeFull(f.fd, *tag) || ::fsync(f.fd) != 0) return drop(Error::make("the file could not be written"));
    ::close(f.fd);
    // Closed by hand before the rename; clearing fd stops fdCloser from closing it again.
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(Error::make("the file could not be written"));
    return {};
}

} // namespace

// Tries every start offset for five lower-case hex groups of 8, 4, 4, 4 and 12 joined by hyphens
// and returns the first match. Upper-case hex does not match, and a text shorter than 36
// characters gives empty at once.
std::string firstDocumentUUID(std::string_view s) {
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); };
    // 36 is 32 hex digits plus 4 hyphens; the bound keeps every index read inside s.
    for (size_t start = 0; start + 36 <= s.size(); ++start) {
        size_t i = start;
        bool ok = true;
        for (int g = 0; g < 5 && ok; ++g) {
            for (int k = 0; k < groups[g]; ++k, ++i)
                if (!hex(s[i])) {
                    ok = false;
                    break;
                }
            // Only the first four groups are followed by a hyphen.
            if (ok && g < 4) {
                if (s[i] != '-') ok = false;
                ++i;
            }
        }
        if (ok) return std::string(s.substr(start, 36));
    }
    return "";
}

std::string skippedFilesLine(const cloudDocumentPayload& p) {
    return format("document %s: %lld file(s) with an id this computer does not accept were skipped",
                  goQuote(p.title).c_str(), static_cast<long long>(p.skippedFiles));
}

// COALESCE gives a row without client_id its own id as the client id; disabled counts only when
// the column is exactly 1.
Result<std::vector<dirtyDocument>> dirtyDocuments(Vault& v, const std::string& projectID) {
    std::vector<dirtyDocument> out;
    auto r = v.db().each("SELECT id, COALESCE(client_id, id), doc_id, title, url, source, account, files, seen_at, "
                         "created_at, updated_at, description, disabled, added_by FROM documents WHERE project_id = ? "
                         "AND dirty = 1",
                         {SqlArg(projectID)}, [&](const SqlRow& row) {
                             dirtyDocument d;
                             d.id = row.text(0);
                             d.clientID = row.text(1);
                             d.docID = row.text(2);
                             d.title = row.text(3);
                             d.url = row.text(4);
                             d.source = row.text(5);
                             d.acct = row.text(6);
                             d.files = filesOf(row.text(7));
                             d.seenAt = row.integer(8);
                             d.createdAt = row.integer(9);
                             d.updatedAt = row.integer(10);
                             d.description = row.text(11);
                             d.disabled = row.integer(12) == 1;
                             d.addedBy = row.text(13);
                             out.push_back(std::move(d));
                             return true;
                         });
    if (!r) return fail(r.error());
    return out;
}

// A file that already has a blob is left alone. One without a path, or whose upload fails, keeps
// no blob and makes the result false, while the loop goes on with the other files. Each attempt
// makes a new id. The write-back's result is ignored.
bool uploadDocumentFiles(const cloudClient& c, Vault& v, const std::string& cloudID, const std::string& key,
                         dirtyDocument& d) {
    bool allUp = true;
    for (auto& f : d.files) {
        if (!f.blobId.empty()) continue;
        auto path = documentFilePath(v, d.id, f.id);
        std::string id = vaultID();
        if (!path || !putSealedFile(c, v, *path, key, blobPath(cloudID, id))) {
            allUp = false;
            continue;
        }
        f.blobId = id;
        // Written back at once: a later failure in this document must not upload this file again.
        (void)v.db().exec("UPDATE documents SET files = ? WHERE id = ?", {SqlArg(filesText(d.files)), SqlArg(d.id)});
    }
        return allUp;
}

// A record whose address names no document is known here by its client id, under a document id
// of its own (one row per document id); its record keeps the empty one.
static std::string linkDocID(const std::string& clientID) { return "link-" + clientID; }

// The record is keyed by the client id, which also names the sealed item, and the row id never
// leaves this computer; a link- doc id goes out as an empty doc_id. Times go out as ISO strings,
// and each file is re-parsed from text to turn a Json value into an nlohmann::json one.
Result<pushItem> documentItem(const std::string& key, const dirtyDocument& d) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : d.files) files.push_back(nlohmann::json::parse(dumpJson(rec::encode(f))));
    nlohmann::json record = {{"id", d.clientID},
                             {"doc_id", d.docID == linkDocID(d.clientID) ? "" : d.docID},
                             {"title", d.title},
                             {"url", d.url},
                             {"source", d.source},
                             {"account", d.acct},
                             {"files", files},
                             {"seen_at", d.seenAt},
                             {"created_at", iso(d.createdAt)},
                             {"updated_at", iso(d.updatedAt)},
                             {"description", d.description},
                             {"is_disabled", d.disabled},
                             {"added_by", d.addedBy}};
    return sealedItem(key, "document", d.clientID, record);
}

// The record goes through text again to become an nlohmann::json object. A files value that is not
// an array, or any element that fails to decode, rejects the whole record; an element whose ids
// fail isDocumentID is only counted in skippedFiles. An absent or null files key means no files.
std::optional<cloudDocumentPayload> pulledDocument(const std::string& record, const std::string& itemClientID) {
    auto parsed = parseJson(record);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto j = nlohmann::json::parse(dumpJson(*parsed), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    cloudDocumentPayload p;
    readKey(j, "id", p.id);
    readKey(j, "doc_id", p.docId);
    readKey(j, "title", p.title);
    readKey(j, "url", p.url);
    readKey(j, "source", p.source);
    readKey(j, "account", p.account);
    readKey(j, "seen_at", p.seenAt);
    readKey(j, "created_at", p.createdAt);
    readKey(j, "updated_at", p.updatedAt);
    readKey(j, "description", p.description);
    readKey(j, "is_disabled", p.isDisabled);
    readKey(j, "added_by", p.addedBy);
    if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& e : *it) {
            DocumentFile f;
            if (!e.is_object() || !rec::read(Json::parse(e.dump()), f, rec::Mode::strict, "file")) return std::nullopt;
            // Ids from outside name files and request paths only in the vault-id form.
            if (!isDocumentID(f.id) || (!f.blobId.empty() && !isDocumentID(f.blobId))) {
                ++p.skippedFiles;
                continue;
            }
            p.files.push_back(std::move(f));
        }
    }
    if (p.url.empty() && p.docId.empty()) return std::nullopt;
    if (p.id.empty()) p.id = itemClientID;
    p.ts = payloadTS(record);
    return p;
}

// The local doc id is the record's doc_id, else the first UUID in its url, else link-<client id>:
// a url without a UUID and client id c7 give link-c7. A row is looked up by client id, then by doc
// id; a new row gets dirty = 0, so a pull is not pushed back, and t as both created_at and
// updated_at.
Result<bool> applyRemoteDocument(Vault& v, const std::string& projectID, int64_t t, const cloudDocumentPayload& p) {
    std::string docID = p.docId.empty() ? firstDocumentUUID(p.url) : p.docId;
    if (docID.empty()) docID = linkDocID(p.id);
    // The row with this client id, else the row of this document.
    auto rows = v.db().query("SELECT id, updated_at, files FROM documents WHERE project_id = ? AND client_id = ? LIMIT 1",
                             {SqlArg(projectID), SqlArg(p.id)});
    if (rows && rows->empty())
        rows = v.db().query("SELECT id, updated_at, files FROM documents WHERE project_id = ? AND doc_id = ? LIMIT 1",
                            {SqlArg(projectID), SqlArg(docID)});
    std::string files = filesText(p.files);
    if (!rows || rows->empty()) {
        TRY(v.db().exec("INSERT INTO documents (id, project_id, doc_id, title, url, source, account, files, seen_at, "
                        "created_at, updated_at, client_id, dirty, description, disabled, added_by) VALUES "
                        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
                        {SqlArg(vaultID()), SqlArg(projectID), SqlArg(docID), SqlArg(p.title), SqlArg(p.url),
                         SqlArg(p.source), SqlArg(p.account), SqlArg(files), SqlArg(p.seenAt), SqlArg(t), SqlArg(t),
                         SqlArg(p.id), SqlArg(p.description), SqlArg(p.isDisabled ? 1 : 0), SqlArg(p.addedBy)}));
        return true;
    }
    const std::string rowID = (*rows)[0].text(0);
    // Only a strictly older local row is overwritten: local updated_at 100 against t = 100 keeps
    // the local row. seen_at keeps the later of the two values.
    if ((*rows)[0].integer(1) < t) {
        std::set<std::string> kept;
        for (const auto& f : p.files) kept.insert(f.id);
        // Sealed files of the local row that the incoming list no longer names are deleted from
        // disk before the row is rewritten.
        for (const auto& f : filesOf((*rows)[0].text(2)))
            if (!kept.contains(f.id))
                if (auto path = documentFilePath(v, rowID, f.id)) ::unlink(path->c_str());
        TRY(v.db().exec("UPDATE documents SET doc_id = ?, title = ?, url = ?, source = ?, account = ?, files = ?, "
                        "seen_at = MAX(seen_at, ?), updated_at = ?, client_id = ?, description = ?, disabled = ?, "
                        "added_by = ?, dirty = 0 WHERE id = ?",
                        {SqlArg(docID), SqlArg(p.title), SqlArg(p.url), SqlArg(p.source), SqlArg(p.account),
                         SqlArg(files), SqlArg(p.seenAt), SqlArg(t), SqlArg(p.id), SqlArg(p.description),
                         SqlArg(p.isDisabled ? 1 : 0), SqlArg(p.addedBy), SqlArg(rowID)}));
        return true;
    }
    (void)v.db().exec("UPDATE documents SET client_id = ? WHERE id = ?", {SqlArg(p.id), SqlArg(rowID)});
    // The local row was as new or newer: it keeps its fields but has taken the record's client id
    // above, so the next record for it matches on the first lookup.
    return false;
}

// A file is fetched only when it has a blob id in vault-id form and a path here with no file yet;
// failed fetches are silent and are tried again on the next call. A failed document list gives 0.
int64_t fetchMissingDocumentFiles(const cloudClient& c, Vault& v, const std::string& projectID,
                                  const std::string& cloudID, const std::string& key) {
    auto docs = listDocuments(v, projectID);
    if (!docs) return 0;
    int64_t fetched = 0;
    for (const auto& d : *docs) {
        for (const auto& f : d.files) {
            if (f.blobId.empty() || !isDocumentID(f.blobId)) continue;
            auto path = documentFilePath(v, d.id, f.id);
            if (!path || fileExists(*path)) continue;
            if (getSealedFile(c, v, blobPath(cloudID, f.blobId), key, *path)) ++fetched;
        }
    }
    return fetched;
}

// A trash row goes when the DELETE succeeds or the cloud answers NOT_FOUND; any other failure
// keeps it for the next call.
void emptyDocumentBlobTrash(const cloudClient& c, Vault& v, const std::string& projectID, const std::string& cloudID) {
    auto rows = v.db().query("SELECT blob_id FROM document_blob_trash WHERE project_id = ?", {SqlArg(projectID)});
    if (!rows) return;
    for (const auto& r : *rows) {
        const std::string& blob = r.text(0);
        if (!isDocumentID(blob)) {
            // No such blob can exist under our ids; the row would only ever be retried.
            (void)v.db().exec("DELETE FROM document_blob_trash WHERE blob_id = ?", {SqlArg(blob)});
            continue;
        }
        auto sent = c.doRaw("DELETE", blobPath(cloudID, blob), nullptr, nullptr);
        if (sent || hasCloudCode(sent.error(), "NOT_FOUND"))
            (void)v.db().exec("DELETE FROM document_blob_trash WHERE blob_id = ?", {SqlArg(blob)});
    }
}

// Fetches each blob of the duplicate's record with the duplicate's key, resealed under the vault
// key into a staging folder, then stores the document in the local project. A file without a blob
// is dropped from the record without counting as missing. The staging folder is removed on every
// return, with any file still in it.
Result<mergedDocument> mergeDocument(const cloudClient& c, Vault& v, const std::string& localProjectID,
                                     const std::string& dupCloudID, const std::string& dupKey,
                                     const cloudDocumentPayload& p) {
    mergedDocument out;
    // Each blob streams into a sealed file of a staging folder; the files move to the row's
    // folder once the document is stored.
    std::string staging = joinPath(documentFilesDir(v.dir()), ".merge-" + randomHex(8));
    struct stagingGone {
        std::string path;
        ~stagingGone() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{staging};
    std::vector<std::pair<DocumentFile, std::string>> kept; // the file and its staged path
    for (const auto& f : p.files) {
        if (f.blobId.empty()) continue;
        if (!isDocumentID(f.id) || !isDocumentID(f.blobId)) {
            ++out.missing;
            continue;
        }
        std::string path = joinPath(staging, f.id);
        if (!getSealedFile(c, v, blobPath(dupCloudID, f.blobId), dupKey, path)) {
            ++out.missing;
            continue;
        }
        DocumentFile copy = f;
        // The blob belongs to the duplicate project; with no blob id, the next push uploads the
        // file under the local project's key.
        copy.blobId.clear();
        kept.emplace_back(std::move(copy), std::move(path));
    }
    // Half a document is not merged: the duplicate stays whole in the cloud and the next
    // adoption takes the document with every file.
    if (out.missing > 0) return out;
    cloudDocumentPayload q = p;
    q.files.clear();
    for (const auto& k : kept) q.files.push_back(k.first);
    auto changed = applyRemoteDocument(v, localProjectID, p.ts, q);
    if (!changed) return fail(changed.error());
    // The local row was as new or newer: nothing moves, and the staged files go with the folder.
    if (!*changed) return out;
    out.changed = true;
    auto rows = v.db().query("SELECT id FROM documents WHERE project_id = ? AND client_id = ?",
                             {SqlArg(localProjectID), SqlArg(q.id)});
    if (rows && !rows->empty()) {
        const std::string rowID = (*rows)[0].text(0);
        for (const auto& [file, staged] : kept) {
            auto path = documentFilePath(v, rowID, file.id);
            // A file that cannot be moved counts as missing, but the row is still marked dirty
            // below.
            if (!path || !ensureDir(dirName(*path), kPrivateDir) || ::rename(staged.c_str(), path->c_str()) != 0)
                ++out.missing;
        }
        (void)v.db().exec("UPDATE documents SET dirty = 1 WHERE id = ?", {SqlArg(rowID)});
    }
    return out;
}

// Binds the functions above to the sync's slots, passing the project's id. An undecodable pulled
// record yields false rather than an error. A document with a file that did not upload is left out
// of this push and reported in errors; one whose item cannot be made is skipped silently. Each
// item is paired with a clearRef holding the table, row id and updated_at read here.
void fillDocumentSlots(cloudSyncSlots& s) {
    s.applyDocument = [](Vault& v, const Project& p, const std::string& clientID, const std::string& record,
                         int64_t ts, std::vector<std::string>& errors) -> Result<bool> {
        auto doc = pulledDocument(record, clientID);
        if (!doc) return false;
        if (doc->skippedFiles > 0) errors.push_back(skippedFilesLine(*doc));
        return applyRemoteDocument(v, p.id, ts, *doc);
    };
    s.fetchMissingDocumentFiles = [](const cloudClient& c, Vault& v, const Project& p, const std::string& cloudID,
                                     const std::string& key) {
        return fetchMissingDocumentFiles(c, v, p.id, cloudID, key);
    };
    s.dirtyDocuments = [](const cloudClient& c, Vault& v, const Project& p, const std::string& cloudID,
                          const std::string& key, std::vector<std::string>& errors)
        -> Result<std::vector<std::pair<pushItem, clearRef>>> {
        auto docs = TRY(dirtyDocuments(v, p.id));
        std::vector<std::pair<pushItem, clearRef>> out;
        for (auto& d : docs) {
            if (!uploadDocumentFiles(c, v, cloudID, key, d)) {
                errors.push_back(format("a file of document %s did not upload", goQuote(d.title).c_str()));
                continue;
            }
            if (auto it = documentItem(key, d)) out.push_back({std::move(*it), clearRef{"documents", d.id, d.updatedAt}});
        }
        return out;
    };
    s.emptyDocumentBlobTrash = [](const cloudClient& c, Vault& v, const Project& p, const std::string& cloudID) {
        emptyDocumentBlobTrash(c, v, p.id, cloudID);
    };
}

} // namespace vesk
