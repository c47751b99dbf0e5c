// The documents library in the desktop process: start-up, the ingestion of the hook's drops
// (started by the watcher's passes) and the saves of captured documents.
#pragma once

#include <string>

#include "base/error.h"

namespace vesk {

class App;
struct DocumentMeta;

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

} // namespace vesk
