// The documents library: one row per document in the vault's `documents` table and the
// document's files sealed under <data folder>/documents/<row id>/. Every process that opens the
// vault uses it (the desktop, the MCP server, the command line, the sync); it keeps nothing in
// memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class Vault;

// One stored file of a document.
struct DocumentFile {
    std::string id; // names its sealed file
    std::string name;
    std::string mime;
    int64_t size = 0; // plaintext bytes
    std::string blobId; // the cloud blob, once uploaded
    int64_t savedAt = 0; // Unix seconds
};
inline auto recordFields(const DocumentFile*) {
    using R = DocumentFile;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("mime", &R::mime),
                       rec::req("size", &R::size), rec::opt("blobId", &R::blobId),
                       rec::req("savedAt", &R::savedAt));
}

// A document as the page and the agents' tools see it.
struct DocumentMeta {
    std::string id; // row id
    std::string projectId;
    std::string title;
    std::string url;
    std::string source; // "page", "doc" or "file"
    std::string account;
    std::vector<DocumentFile> files;
    bool hasSnapshot = false;
    int64_t seenAt = 0;
    int64_t updatedAt = 0;
    bool saving = false;   // filled by the save tracker, not stored
    std::string saveError; // likewise
    std::string clientId;  // the link id
    std::string description;
    bool disabled = false;
    std::string addedBy;
};
inline auto recordFields(const DocumentMeta*) {
    using R = DocumentMeta;
    return rec::fields(rec::req("id", &R::id), rec::req("projectId", &R::projectId), rec::req("title", &R::title),
                       rec::req("url", &R::url), rec::req("source", &R::source), rec::req("account", &R::account),
                       rec::req("files", &R::files), rec::req("hasSnapshot", &R::hasSnapshot),
                       rec::req("seenAt", &R::seenAt), rec::req("updatedAt", &R::updatedAt),
                       rec::req("saving", &R::saving), rec::opt("saveError", &R::saveError),
                       rec::req("clientId", &R::clientId), rec::req("description", &R::description),
                       rec::req("disabled", &R::disabled), rec::req("addedBy", &R::addedBy));
}

// One file handed to replaceDocumentFiles.
struct savedFile {
    std::string name;
    std::string mime;
    std::string data;
};

// What the hook drops for one captured document.
struct documentDrop {
    std::string docId;
    std::string url;
    std::string title;
    std::string source;
    std::string cwd;
    std::string sessionId;
    std::string configDir;
    int64_t at = 0;
    std::string snapshotName;
    std::string snapshotFile;
};
inline auto recordFields(const documentDrop*) {
    using R = documentDrop;
    return rec::fields(rec::req("docId", &R::docId), rec::req("url", &R::url), rec::req("title", &R::title),
                       rec::req("source", &R::source), rec::req("cwd", &R::cwd),
                       rec::req("sessionId", &R::sessionId), rec::req("configDir", &R::configDir),
                       rec::req("at", &R::at), rec::opt("snapshotName", &R::snapshotName),
                       rec::opt("snapshotFile", &R::snapshotFile));
}

extern const Error errNoSuchDocument;          // "no such document"
extern const Error errDocumentFileNotHere;     // the file has not reached this computer yet
extern const Error errDocumentIDNotOurs;        // an id that is not a vault id never names a path

inline constexpr int64_t kDocumentLimit = 25'000'000;

// Row and file ids name folders and files only in the vault-id form: 32 lower-case hex.
bool isDocumentID(std::string_view id);

// Folders under the data folder (empty: dataDir()).
std::string documentFilesDir(const std::string& dataFolder = "");
std::string documentOpenDir(const std::string& dataFolder = "");
std::string documentsDropDir(const std::string& dataFolder = "");
// documents/<row id>/<file id> and documents/<row id>/snapshot; errDocumentIDNotOurs for an id
// of another form.
Result<std::string> documentFilePath(const Vault& v, std::string_view rowId, std::string_view fileId);
Result<std::string> documentSnapshotPath(const Vault& v, std::string_view rowId);
// A working folder (an export's, a thumbnail's) removed with everything in it when the object
// goes; failures are ignored.
struct ScratchFolder {
    std::string path;
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();
};
// Removes documents-open with everything in it; failures are ignored.
void clearDocumentOpenDir(const std::string& dataFolder = "");
// Start-up: removes what writes killed midway left in documents/ once it is `olderThan` seconds
// old (so that no writer can still be at work): temp files of sealed files, and the folders of
// row ids that have no row. Nothing else is touched; failures are ignored. The number removed.
int sweepDocumentLeftovers(Vault& v, int64_t olderThan = 3600);

// Sealed with the vault key; written to a temp file (0600) in a 0700 folder and renamed.
Result<void> writeSealedFile(const Vault& v, const std::string& path, std::string_view data);
Result<std::string> readSealedFile(const Vault& v, const std::string& path);

// Newest seen first.
Result<std::vector<DocumentMeta>> listDocuments(Vault& v, std::string_view projectId);
// errNoSuchDocument on any failure.
Result<DocumentMeta> document(Vault& v, std::string_view rowId);
// By client id (which wins) or row id, trimmed and lower-cased.
Result<DocumentMeta> documentByLinkID(Vault& v, std::string_view linkId);
// Writes documents-open/<file id>/<safe name> (0600) and returns its path.
Result<std::string> unsealDocumentFile(Vault& v, std::string_view rowId, const DocumentFile& f);

// Notes a captured document; returns its row id.
Result<std::string> noteDocument(Vault& v, std::string_view projectId, std::string_view account,
                                 const documentDrop& drop);
// Keeps a page's snapshot sealed; neither dirty nor updated_at change.
Result<void> setDocumentSnapshot(Vault& v, std::string_view rowId, std::string_view name, std::string_view data);
// Replaces every file of a document; with `title` set, an untitled row takes it in the same
// statement. Half-written files are removed on failure.
Result<void> replaceDocumentFiles(Vault& v, std::string_view rowId, const std::vector<savedFile>& files,
                                  std::string_view titleIfUntitled = "");
// Removes the sealed files; uploaded blobs go to the blob trash. Failures are ignored.
void dropDocumentFiles(Vault& v, std::string_view projectId, std::string_view rowId,
                       const std::vector<DocumentFile>& files);
Result<DocumentMeta> addDocumentFile(Vault& v, std::string_view projectId, std::string_view title,
                                     std::string_view name, std::string_view description, std::string_view addedBy,
                                     std::string_view data);
Result<void> deleteDocument(Vault& v, std::string_view rowId);
Result<void> setDocumentDisabled(Vault& v, std::string_view rowId, bool disabled);

// "999 bytes", "1 KB", "1.0 MB", "1.0 GB" (decimal units).
std::string sizeText(int64_t bytes);
// Empty up to 25,000,000 bytes, else "it is 25.0 MB, and a document can be up to 25 MB".
std::string documentTooLarge(int64_t bytes);
// A path or name reduced to one safe file name ("document" when nothing is left).
std::string safeFileName(std::string_view name);
// The content type of a file name: Markdown, a built-in table, then /etc/mime.types.
std::string mimeFor(std::string_view name);
// The extension of a name from its last '.' after the last slash or backslash, dot included.
std::string_view fileExtension(std::string_view name);
// The id of a vesk://document/<id> link.
Result<std::string> parseDocumentURL(std::string_view link);

} // namespace vesk
