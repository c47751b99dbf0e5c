#include "library/documents.h"

#include <cctype>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "store/datadir.h"
#include "store/vault.h"

namespace vesk {

// errDocumentFileNotHere is what unsealDocumentFile reports for both a bad id and a failed read or
// unseal.
const Error errNoSuchDocument = Error::make("no such document");
const Error errDocumentFileNotHere =
    Error::make("this file has not reached this computer yet. It arrives with the next sync");
const Error errDocumentIDNotOurs = Error::make("the document's id is not one Vesk made");

namespace {

// The columns scanDocument reads, in its order.
constexpr const char* kDocColumns =
    "id, project_id, title, url, source, account, files, snapshot_name, seen_at, updated_at, "
    "COALESCE(client_id, id), description, disabled, added_by";

// A parse failure, a non-array or a failed checked read gives an empty list, so a bad files column
// reads as a document without files.
std::vector<DocumentFile> parseFiles(const std::string& text) {
    std::vector<DocumentFile> files;
    auto j = parseJson(text);
    if (!j || !j->is_array() || !rec::read(*j, files, rec::Mode::checked, "files")) return {};
    return files;
}

// The inverse of parseFiles, one rec::encode object per file.
std::string filesJSON(const std::vector<DocumentFile>& files) {
    Json a = Json::array();
    for (const auto& f : files) a.push_back(rec::encode(f));
    return dumpJson(a);
}

// The indices follow kDocColumns. Column 10 falls back to id when client_id is NULL. disabled is
// true only for exactly 1, and hasSnapshot for a non-empty snapshot_name.
DocumentMeta scanDocument(const SqlRow& r) {
    DocumentMeta d;
    d.id = r.text(0);
    d.projectId = r.text(1);
    d.title = r.text(2);
    d.url = r.text(3);
    d.source = r.text(4);
    d.account = r.text(5);
    d.files = parseFiles(r.text(6));
    d.hasSnapshot = !r.text(7).empty();
    d.seenAt = r.integer(8);
    d.updatedAt = r.integer(9);
    d.clientId = r.text(10);
    d.description = r.text(11);
    d.disabled = r.integer(12) == 1;
    d.addedBy = r.text(13);
    return d;
}

// An empty dataFolder means the default dataDir().
std::string folderOf(const std::string& dataFolder, const char* name) {
    return joinPath(dataFolder.empty() ? dataDir() : dataFolder, name);
}

// Errors are swallowed through the error_code, so a missing path is no failure.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The sealed files' folder of a row, or empty for an id of another form.
std::string rowFolder(const Vault& v, std::string_view rowId) {
    // Only 32 lower-case hex characters pass, so the result can never hold "/" or "..".
    if (!isDocumentID(rowId)) return "";
    return joinPath(documentFilesDir(v.dir()), rowId);
}

// ---- content types ----

const std::map<std::string, std::string, std::less<>>& builtinTypes() {
    // This table is consulted before /etc/mime.types, so these entries win. ".md" is handled in
    // mimeFor before either.
    static const std::map<std::string, std::string, std::less<>> types{
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".avif", "image/avif"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
        {".wasm", "application/wasm"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    return types;
}

// /etc/mime.types, read once: "type ext ext ..." lines.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
    // Filled once. A missing file leaves it empty. emplace keeps the first type for an extension
    // listed twice. Example: "image/png png PNG" maps ".png" to "image/png".
    static std::map<std::string, std::string, std::less<>> types;
    static std::once_flag once;
    std::call_once(once, [] {
        auto text = readFileCapped("/etc/mime.types", 4u << 20);
        if (!text) return;
        for (const auto& line : splitString(*text, '\n')) {
            std::string_view l = trimSpace(line);
            if (l.empty() || l[0] == '#') continue;
            std::vector<std::string> words;
            size_t i = 0;
            // Splits the line on runs of whitespace: words[0] is the type and the rest are
            // extensions.
            while (i < l.size()) {
                while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) i++;
                size_t j = i;
                while (j < l.size() && !std::isspace(static_cast<unsigned char>(l[j]))) j++;
                if (j > i) words.emplace_back(l.substr(i, j - i));
                i = j;
            }
            for (size_t k = 1; k < words.size(); k++) types.emplace("." + toLowerAscii(words[k]), words[0]);
        }
    });
    return types;
}

} // namespace

// The form of every row folder name and file id here: isLowerHex with length 32.
bool isDocumentID(std::string_view id) { return isLowerHex(id, 32); }

std::string documentFilesDir(const std::string& dataFolder) { return folderOf(dataFolder, "documents"); }
std::string documentOpenDir(const std::string& dataFolder) { return folderOf(dataFolder, "documents-open"); }
std::string documentsDropDir(const std::string& dataFolder) { return folderOf(dataFolder, "document-drops"); }

// Both ids are checked, so the path always lies directly inside documents/<row>.
Result<std::string> documentFilePath(const Vault& v, std::string_view rowId, std::string_view fileId) {
    std::string folder = rowFolder(v, rowId);
    if (folder.empty() || !isDocumentID(fileId)) return fail(errDocumentIDNotOurs);
    return joinPath(folder, fileId);
}

// The fixed name "snapshot" cannot clash with a file id, which is all hex.
Result<std::string> documentSnapshotPath(const Vault& v, std::string_view rowId) {
    std::string folder = rowFolder(v, rowId);
    if (folder.empty()) return fail(errDocumentIDNotOurs);
    return joinPath(folder, "snapshot");
}

// An empty path means no folder was made. Removal errors are ignored.
ScratchFolder::~ScratchFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Removes every unsealed copy made for opening or previewing, along with the folder.
void clearDocumentOpenDir(const std::string& dataFolder) { removeTree(documentOpenDir(dataFolder)); }

namespace {

// The temp name writeFileAtomic gives a sealed file: ".<file id or snapshot>.tmp-<hex>".
bool sealedTempName(std::string_view name) {
    // Example: ".snapshot.tmp-0a1b" passes. A name with an empty tail, or with a tail holding
    // characters outside 0-9a-f, does not.
    if (!name.starts_with('.')) return false;
    auto at = name.find(".tmp-", 1);
    if (at == std::string_view::npos) return false;
    std::string_view base = name.substr(1, at - 1), tail = name.substr(at + 5);
    return (isDocumentID(base) || base == "snapshot") && !tail.empty() &&
           tail.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the folder and everything in it were last changed before cutoff.
bool quietSince(int dirFd, time_t cutoff) {
    // Only direct entries are checked, not nested folders. Any error counts as not quiet. dup is
    // needed because closedir closes the descriptor it was given, and the caller still uses dirFd.
    struct stat st;
    if (::fstat(dirFd, &st) != 0 || st.st_mtime >= cutoff) return false;
    int dup = ::dup(dirFd);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) ::close(dup);
        return false;
    }
    bool quiet = true;
    while (auto* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtime >= cutoff) quiet = false;
    }
    ::closedir(d);
    return quiet;
}

} // namespace

int sweepDocumentLeftovers(Vault& v, int64_t olderThan) {
    // A failed query removes nothing, since no folder can then be judged rowless.
    auto rows = v.db().query("SELECT id FROM documents");
    if (!rows) return 0;
    std::set<std::string> ids;
    for (const auto& r : *rows) ids.insert(r.text(0));
    const std::string root = documentFilesDir(v.dir());
    DIR* d = ::opendir(root.c_str());
    if (!d) return 0;
    // Example: olderThan 3600 keeps anything changed within the last hour.
    const time_t cutoff = ::time(nullptr) - static_cast<time_t>(olderThan);
    int removed = 0;
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Names that are not row ids are never touched.
        if (!isDocumentID(name)) continue;
        // Only real folders: a link is never followed out of documents/.
        int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A rowless folder is removed only once quiet. addDocumentFile writes its sealed file
        // before inserting the row, so a folder briefly has no row.
        if (!ids.contains(name)) {
            if (quietSince(fd, cutoff)) {
                removeTree(joinPath(root, name));
                removed++;
            }
            ::close(fd);
            continue;
        }
        DIR* inner = ::fdopendir(fd);
        if (!inner) {
            ::close(fd);
            continue;
        }
        while (auto* f = ::readdir(inner)) {
            struct stat st;
            // Only old regular files matching writeFileAtomic's temp pattern go. Sealed files
            // themselves are never removed here.
            if (!sealedTempName(f->d_name) || ::fstatat(fd, f->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_mtime >= cutoff)
                continue;
            // `removed` counts rowless folders and temp files together.
            if (::unlinkat(fd, f->d_name, 0) == 0) removed++;
        }
        ::closedir(inner); // closes fd
    }
    ::closedir(d);
    return removed;
}

// Sealing first means nothing is written when sealing fails. The documents folder is made before
// the row folder, both private.
Result<void> writeSealedFile(const Vault& v, const std::string& path, std::string_view data) {
    std::string sealed = TRY(v.seal(data));
    std::string folder = dirName(path);
    TRY(ensureDir(dirName(folder), kPrivateDir));
    TRY(ensureDir(folder, kPrivateDir));
    return writeFileAtomic(path, sealed, kPrivateFile);
}

// A failure of either the read or v.open is returned as is.
Result<std::string> readSealedFile(const Vault& v, const std::string& path) {
    std::string sealed = TRY(readFileCapped(path));
    return v.open(sealed);
}

Result<std::vector<DocumentMeta>> listDocuments(Vault& v, std::string_view projectId) {
    // Newest seen first, with the later-inserted row first on a tie.
    auto rows = TRY(v.db().query(std::string("SELECT ") + kDocColumns +
                                     " FROM documents WHERE project_id = ? ORDER BY seen_at DESC, rowid DESC",
                                 {projectId}));
    std::vector<DocumentMeta> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(scanDocument(r));
    return out;
}

Result<DocumentMeta> document(Vault& v, std::string_view rowId) {
    auto rows = v.db().query(std::string("SELECT ") + kDocColumns + " FROM documents WHERE id = ?", {rowId});
    if (!rows || rows->empty()) return fail(errNoSuchDocument);
    return scanDocument(rows->front());
}

Result<DocumentMeta> documentByLinkID(Vault& v, std::string_view linkId) {
    // Trimmed and lower-cased. A client_id match is preferred over an id match, and only one row
    // is returned.
    std::string id = toLowerAscii(trimSpace(linkId));
    if (id.empty()) return fail(errNoSuchDocument);
    auto rows = v.db().query(std::string("SELECT ") + kDocColumns +
                                 " FROM documents WHERE client_id = ? OR id = ? "
                                 "ORDER BY CASE WHEN client_id = ? THEN 0 ELSE 1 END LIMIT 1",
                             {id, id, id});
    if (!rows || rows->empty()) return fail(errNoSuchDocument);
    return scanDocument(rows->front());
}

Result<std::string> unsealDocumentFile(Vault& v, std::string_view rowId, const DocumentFile& f) {
    auto path = documentFilePath(v, rowId, f.id);
    if (!path) return fail(errDocumentFileNotHere);
    auto data = readSealedFile(v, *path);
    if (!data) return fail(errDocumentFileNotHere);
    std::string folder = joinPath(documentOpenDir(v.dir()), f.id);
    TRY(ensureDir(documentOpenDir(v.dir()), kPrivateDir));
    TRY(ensureDir(folder, kPrivateDir));
    std::string out = joinPath(folder, safeFileName(f.name));
    TRY(writeFileAtomic(out, *data, kPrivateFile, false));
    return out;
}

Result<std::string> noteDocument(Vault& v, std::string_view projectId, std::string_view account,
                                 const documentDrop& drop) {
    // Rows are matched on project and doc_id. A new row starts dirty, with client_id equal to its
    // id and seen_at from the drop.
    int64_t now = v.now();
    auto rows = v.db().query("SELECT id, title, account FROM documents WHERE project_id = ? AND doc_id = ?",
                             {projectId, drop.docId});
    if (!rows || rows->empty()) {
        std::string id = vaultID();
        TRY(v.db().exec("INSERT INTO documents (id, project_id, doc_id, title, url, source, account, seen_at, "
                        "created_at, updated_at, dirty, client_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                        {id, projectId, drop.docId, drop.title, drop.url, drop.source, account, drop.at, now, now,
                         id}));
        return id;
    }
    std::string id = rows->front().text(0);
    const std::string& oldTitle = rows->front().text(1);
    const std::string& oldAccount = rows->front().text(2);
    // Example: old title "A", drop title "", old account "x": no news, so only seen_at moves. A
    // new non-empty title, or a first account, updates and marks the row dirty.
    bool news = (!drop.title.empty() && drop.title != oldTitle) || (oldAccount.empty() && !account.empty());
    if (news) {
        TRY(v.db().exec("UPDATE documents SET title = ?, account = ?, seen_at = MAX(seen_at, ?), updated_at = ?, "
                        "dirty = 1 WHERE id = ?",
                        {drop.title.empty() ? std::string_view(oldTitle) : std::string_view(drop.title),
                         account.empty() ? std::string_view(oldAccount) : account, drop.at, now, id}));
    } else {
        // MAX keeps seen_at from moving back when an older drop is handled late. This path leaves
        // the row clean.
        TRY(v.db().exec("UPDATE documents SET seen_at = MAX(seen_at, ?) WHERE id = ?", {drop.at, id}));
    }
    return id;
}

Result<void> setDocumentSnapshot(Vault& v, std::string_view rowId, std::string_view name, std::string_view data) {
    // The sealed snapshot is written before snapshot_name is set.
    std::string path = TRY(documentSnapshotPath(v, rowId));
    TRY(writeSealedFile(v, path, data));
    TRY(v.db().exec("UPDATE documents SET snapshot_name = ? WHERE id = ?", {name, rowId}));
    return {};
}

Result<void> replaceDocumentFiles(Vault& v, std::string_view rowId, const std::vector<savedFile>& files,
                                  std::string_view titleIfUntitled) {
    // The old file list is read first so those files can be dropped after the update.
    DocumentMeta doc = TRY(document(v, rowId));
    int64_t now = v.now();
    std::vector<DocumentFile> fresh;
    std::vector<std::string> written;
    // undo removes only the files written by this call.
    auto undo = [&] {
        for (const auto& p : written) ::unlink(p.c_str());
    };
    for (const auto& f : files) {
        // Each file gets a new id and savedAt, so preview keys change too. blobId starts empty.
        DocumentFile df{vaultID(), f.name, f.mime, static_cast<int64_t>(f.data.size()), "", now};
        auto path = documentFilePath(v, rowId, df.id);
        // A bad row id turns into the path's error and triggers undo like a failed write.
        auto wrote = path ? writeSealedFile(v, *path, f.data) : Result<void>(std::unexpected(path.error()));
        if (!wrote) {
            undo();
            return wrote;
        }
        written.push_back(*path);
        fresh.push_back(std::move(df));
    }
    // The title is replaced only when it is empty and titleIfUntitled is not.
    auto updated = v.db().exec("UPDATE documents SET files = ?, updated_at = ?, dirty = 1, "
                               "title = CASE WHEN title = '' AND ? <> '' THEN ? ELSE title END WHERE id = ?",
                               {filesJSON(fresh), now, titleIfUntitled, titleIfUntitled, rowId});
    if (!updated) {
        undo();
        return fail(updated.error());
    }
    // Old files are dropped only after the row points at the new ones, so a failure leaves the row
    // with its intact old files.
    dropDocumentFiles(v, doc.projectId, rowId, doc.files);
    return {};
}

// Unlinks each local sealed copy, and queues any file with a blobId into document_blob_trash for
// the project. INSERT OR IGNORE makes repeats harmless. Failures are ignored.
void dropDocumentFiles(Vault& v, std::string_view projectId, std::string_view rowId,
                       const std::vector<DocumentFile>& files) {
    for (const auto& f : files) {
        if (auto path = documentFilePath(v, rowId, f.id)) ::unlink(path->c_str());
        if (!f.blobId.empty())
            (void)v.db().exec("INSERT OR IGNORE INTO document_blob_trash (blob_id, project_id) VALUES (?, ?)",
                              {f.blobId, projectId});
    }
}

Result<DocumentMeta> addDocumentFile(Vault& v, std::string_view projectId, std::string_view title,
                                     std::string_view name, std::string_view description, std::string_view addedBy,
                                     std::string_view data) {
    // The size is checked before anything is written.
    if (std::string big = documentTooLarge(static_cast<int64_t>(data.size())); !big.empty()) return fail(big);
    std::string id = vaultID();
    int64_t now = v.now();
    DocumentFile f{vaultID(), std::string(name), mimeFor(name), static_cast<int64_t>(data.size()), "", now};
    std::string path = TRY(documentFilePath(v, id, f.id));
    TRY(writeSealedFile(v, path, data));
    // doc_id is "file-" plus the row id, source is "file", url and account are empty, and files
    // holds the one entry.
    auto inserted = v.db().exec(
        "INSERT INTO documents (id, project_id, doc_id, title, url, source, account, files, seen_at, created_at, "
        "updated_at, dirty, client_id, description, added_by) VALUES (?, ?, ?, ?, '', 'file', '', ?, ?, ?, ?, 1, ?, ?, ?)",
        {id, projectId, "file-" + id, title, filesJSON({f}), now, now, now, id, description, addedBy});
    if (!inserted) {
        // On a failed insert, the row folder just written is removed.
        removeTree(rowFolder(v, id));
        return fail(inserted.error());
    }
    // Read back so the caller gets the row as scanDocument sees it.
    return document(v, id);
}

Result<void> deleteDocument(Vault& v, std::string_view rowId) {
    DocumentMeta doc = TRY(document(v, rowId));
    // The tombstone is recorded before the files and the row go.
    v.recordTombstone("documents", "document", rowId);
    dropDocumentFiles(v, doc.projectId, rowId, doc.files);
    // A row brought by the sync with an id of another form names no folder of ours.
    if (std::string folder = rowFolder(v, rowId); !folder.empty()) removeTree(folder);
    TRY(v.db().exec("DELETE FROM documents WHERE id = ?", {rowId}));
    return {};
}

Result<void> setDocumentDisabled(Vault& v, std::string_view rowId, bool disabled) {
    int64_t changed = TRY(v.db().exec("UPDATE documents SET disabled = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                                      {disabled ? 1 : 0, v.now(), rowId}));
    // Zero changed rows means no row has that id.
    if (changed == 0) return fail(errNoSuchDocument);
    return {};
}

// Decimal units. 999 gives "999 bytes", 1500 gives "1 KB" (whole KB), 2500000 gives "2.5 MB", and
// 1000000000 gives "1.0 GB".
std::string sizeText(int64_t bytes) {
    if (bytes > 999'999'999) return format("%.1f GB", double(bytes) / 1e9);
    if (bytes > 999'999) return format("%.1f MB", double(bytes) / 1e6);
    if (bytes < 1000) return format("%lld bytes", static_cast<long long>(bytes));
    return format("%lld KB", static_cast<long long>(bytes / 1000));
}

std::string documentTooLarge(int64_t bytes) {
    // Anything up to kDocumentLimit gives "". A larger size gives the message shown to the user.
    if (bytes <= kDocumentLimit) return "";
    return "it is " + sizeText(bytes) + ", and a document can be up to 25 MB";
}

// Example: "C:\\x\\a:b.pdf" keeps only "a:b.pdf", and the colon becomes "-". An empty, "." or ".."
// result becomes "document".
std::string safeFileName(std::string_view name) {
    std::string s(name);
    for (auto& c : s)
        if (c == '\\') c = '/';
    if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
    s = std::string(trimSpace(s));
    for (auto& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == ':') c = '-';
    if (s.empty() || s == "." || s == "..") return "document";
    return s;
}

std::string_view fileExtension(std::string_view name) {
    // The dot is included, and a dot inside a folder part does not count. "x.tar.gz" gives ".gz";
    // "a.d/file" gives "".
    size_t sep = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
    return name.substr(dot);
}

// Checked in order: Markdown, the built-in table, /etc/mime.types, then the octet-stream fallback.
std::string mimeFor(std::string_view name) {
    std::string ext = toLowerAscii(fileExtension(name));
    if (ext.empty()) return "application/octet-stream";
    if (ext == ".md" || ext == ".markdown") return "text/markdown; charset=utf-8";
    if (auto it = builtinTypes().find(ext); it != builtinTypes().end()) return it->second;
    if (auto it = systemTypes().find(ext); it != systemTypes().end()) return it->second;
    return "application/octet-stream";
}

Result<std::string> parseDocumentURL(std::string_view link) {
    // Only host "document" is accepted. Surrounding slashes are stripped, and exactly one segment
    // must remain: "/abc/" gives "abc", while "/a/b" fails.
    ParsedURL u = TRY(parseVeskURL(link));
    if (u.host != "document") return fail("not a document link");
    std::string_view path = u.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path.find('/') != std::string_view::npos) return fail("that document link names no document");
    return std::string(path);
}

} // namespace vesk
