// The document side of the sync: a document travels as a sealed item record (title, address,
// files list) and one blob per file, the file's bytes sealed under the project key and stored
// under the cloud project at /v1/projects/<cloud id>/blobs/<blob id>.
//
//   for (auto& d : *dirtyDocuments(v, projectID))
//       if (uploadDocumentFiles(c, v, cloudID, key, d)) items.push_back(*documentItem(key, d));
//   auto doc = pulledDocument(record, item.clientId);   // none: not usable
//   applyRemoteDocument(v, projectID, ts, *doc);
//   fetchMissingDocumentFiles(c, v, projectID, cloudID, key);
//
// File and blob ids that came from the cloud name files and request paths only in the vault-id
// form (32 lower-case hex characters); a pulled file with any other id is left out of the
// record it came in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/client.h"
#include "cloud/records.h"
#include "library/documents.h"

namespace vesk {

class Vault;

// A document row waiting to be pushed.
struct dirtyDocument {
    std::string id;       // row id
    std::string clientID; // client_id, or the row id where it is NULL
    std::string docID, title, url, source, acct;
    std::vector<DocumentFile> files;
    int64_t seenAt = 0, createdAt = 0, updatedAt = 0;
    std::string description, addedBy;
    bool disabled = false;
};

// A pulled document record and its time.
struct cloudDocumentPayload {
    std::string id, docId, title, url, source, account;
    std::vector<DocumentFile> files;
    int64_t seenAt = 0;
    std::string createdAt, updatedAt;
    std::string description;
    bool isDisabled = false;
    std::string addedBy;
    int64_t ts = 0; // payloadTS of the record
    // Files of the record whose id or blob id may not name a path here; left out of `files`.
    int64_t skippedFiles = 0;
};

Result<std::vector<dirtyDocument>> dirtyDocuments(Vault& v, const std::string& projectID);
// Uploads every file without a blob; the new blob ids are written back at once. True when every
// file has a blob.
bool uploadDocumentFiles(const cloudClient& c, Vault& v, const std::string& cloudID, const std::string& key,
                         dirtyDocument& d);
Result<pushItem> documentItem(const std::string& key, const dirtyDocument& d);
// The record decoded; none unless it decodes and has a url or a doc_id. An empty id becomes the
// item's client id.
std::optional<cloudDocumentPayload> pulledDocument(const std::string& record, const std::string& itemClientID);
// Inserts, updates when the local row is older (its files no longer listed go), else only takes
// the client id. True when the row changed.
Result<bool> applyRemoteDocument(Vault& v, const std::string& projectID, int64_t ts, const cloudDocumentPayload& p);
// Every listed file with a blob and no sealed file here is fetched; the number written.
int64_t fetchMissingDocumentFiles(const cloudClient& c, Vault& v, const std::string& projectID,
                                  const std::string& cloudID, const std::string& key);
// Deletes the trashed blobs of the project; a row goes once the cloud no longer has its blob.
void emptyDocumentBlobTrash(const cloudClient& c, Vault& v, const std::string& projectID, const std::string& cloudID);

// A document of a duplicate cloud project merged into a local project.
struct mergedDocument {
    bool changed = false;
    // Files listed with a blob that could not be fetched or opened: the duplicate still holds
    // something this computer lacks.
    int64_t missing = 0;
};
Result<mergedDocument> mergeDocument(const cloudClient& c, Vault& v, const std::string& localProjectID,
                                     const std::string& dupCloudID, const std::string& dupKey,
                                     const cloudDocumentPayload& p);

// The first lower-case UUID in a text; empty when none.
std::string firstDocumentUUID(std::string_view text);
// The summary line of a pulled document whose files were partly left out.
std::string skippedFilesLine(const cloudDocumentPayload& p);

// Fills the document slots of the sync.
struct cloudSyncSlots;
void fillDocumentSlots(cloudSyncSlots& s);

} // namespace vesk
