// The documents library in the desktop process: start-up, the ingestion of the hook's drops
// (started by the watcher's passes) and the saves of captured documents.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class App;
class Vault;
struct DocumentMeta;

// The outcome of one path handed to AddDocumentFiles; an empty error: it became a document.
struct DroppedFile {
    std::string name;
    std::string error;
};
inline auto recordFields(const DroppedFile*) {
    using R = DroppedFile;
    return rec::fields(rec::req("name", &R::name), rec::opt("error", &R::error));
}

// Where a document link leads: the document's project and row id.
struct DocumentTarget {
    std::string projectId;
    std::string id;
};
inline auto recordFields(const DocumentTarget*) {
    using R = DocumentTarget;
    return rec::fields(rec::req("projectId", &R::projectId), rec::req("id", &R::id));
}

struct DocumentLinkInfo {
    bool found = false;
    std::string title;
    std::string source;
    std::string name;
    std::string mime;
};
inline auto recordFields(const DocumentLinkInfo*) {
    using R = DocumentLinkInfo;
    return rec::fields(rec::req("found", &R::found), rec::req("title", &R::title), rec::req("source", &R::source),
                       rec::req("name", &R::name), rec::req("mime", &R::mime));
}

// Start-up: clears the opened copies of the last run.
void startDocuments(App& app);
// Starts one ingestion pass on a task unless one runs; returns at once.
void ingestDocumentDropsAsync(App& app);
// One ingestion pass; emits documents:changed when it noted anything.
void ingestDocumentDrops(App& app);

// Saves a document: a page's snapshot at once, a Claude Doc by an export on a task of its own
// (at most one per document; its failure becomes the document's saveError).
Result<void> saveDocument(App& app, const std::string& rowId);
// The configuration folder of the Claude account signed in as the e-mail ("" for the default).
Result<std::string> profileForAccount(App& app, const std::string& email);
// One Doc export, start to end.
Result<void> runDocExport(App& app, const DocumentMeta& doc);

// The documents page's operations.
Result<std::vector<DocumentMeta>> ListDocuments(App& app, const std::string& projectId);
Result<void> openDocumentFile(App& app, const std::string& rowId, const std::string& fileId);
Result<void> OpenDocumentLink(App& app, const std::string& rowId);
Result<std::vector<DroppedFile>> addDocumentFiles(App& app, Vault& v, const std::string& projectId,
                                                  const std::vector<std::string>& paths);
Result<void> DeleteDocument(App& app, const std::string& rowId);
Result<void> SetDocumentDisabled(App& app, const std::string& rowId, bool disabled);
Result<std::string> DocumentPreview(App& app, const std::string& rowId, const std::string& fileId);
// Resolves vesk://document/<id> to the document on this computer.
Result<DocumentTarget> documentLinkTarget(App& app, const std::string& link);
// What the terminal shows of a document link: found, the title and source, the first file.
DocumentLinkInfo documentLinkInfo(App& app, const std::string& link);
// Brings the main window forward and sends vesk:open-document with the target or the error.
void showDocumentLink(App& app, const std::string& link);

} // namespace vesk
