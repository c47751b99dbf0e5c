// The two-way sync of owned projects with their cloud twins: one project's pass (make sure the
// cloud project exists, pull and apply, the full-pass checks, push in batches under the deletion
// guard, the cursor), the pass over every synced project, and the project's metadata and icon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h" // iso
#include "base/error.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/records.h"
#include "store/config.h"

namespace vesk {

class Vault;
struct cloudEventHooks;

// "project was deleted in the cloud"
extern const Error errProjectDeleted;

// Pushes hold at most this many items and this many bytes of item JSON.
inline constexpr size_t kPushBatchItems = 100;
inline constexpr int64_t kPushBatchBytes = 614400;
// Deletions a pass always sends.
inline constexpr int64_t kFreeDeletions = 10;

// ---- pure helpers ----

// A record's updated_at, else its created_at, as Unix seconds; 0 when neither parses.
int64_t payloadTS(std::string_view recordJSON);

struct remoteRef {
    std::string clientID;
    std::string kind;
    std::string match; // the secret's key or the context file's name, lower-cased
};
// In every group of one kind and match, all but the smallest client id.
std::vector<remoteRef> dedupeVictims(const std::vector<remoteRef>& refs);
// The reason to hold back `deletions` tombstones, or none.
std::optional<std::string> runawayDeleteReason(int64_t deletions, int64_t rows, bool full);

int64_t pushItemCost(const pushItem& item);
struct batchPlan {
    std::vector<std::vector<size_t>> batches; // positions in the input
    std::vector<size_t> oversized;
};
batchPlan pushBatches(const std::vector<pushItem>& items, size_t maxItems, int64_t maxBytes);
// Items of `apartKind` batched on their own, after the others.
batchPlan pushBatchesApart(const std::vector<pushItem>& items, size_t maxItems, int64_t maxBytes,
                           const std::string& apartKind);

// ---- the vault side ----

struct dirtyRow {
    std::string id, clientID, key, name, value, content, description;
    bool disabled = false;
    int64_t createdAt = 0, updatedAt = 0;
    std::string parentCID, icon;
    double order = 0;
};
struct clearRef {
    std::string table, id;
    int64_t updatedAt = 0;
};

Result<std::vector<dirtyRow>> dirtySecrets(Vault& v, const std::string& projectID);
Result<std::vector<dirtyRow>> dirtyContexts(Vault& v, const std::string& projectID);
Result<std::vector<dirtyRow>> dirtyNotes(Vault& v, const std::string& projectID);
// One page of a kind's changed rows ("secret", "context_file", "note") with ids after afterID,
// in id order; limit 0: all. A page whose rows all fail to open gives one row with only its id.
Result<std::vector<dirtyRow>> dirtyPage(Vault& v, const std::string& kind, const std::string& projectID,
                                        const std::string& afterID, int64_t limit);
// Marks a pushed row clean while it is as it was read; a row without a client id keeps the one
// it was pushed under.
void clearDirty(Vault& v, const clearRef& ref);
Result<bool> applyRemoteSecret(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                               const std::string& key, const std::string& value, const std::string& description,
                               bool disabled);
Result<bool> applyRemoteContext(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                                const std::string& name, const std::string& content, const std::string& description,
                                bool disabled);
Result<bool> applyRemoteNote(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                             const std::string& name, const std::string& content,
                             const std::optional<std::string>& parentID, const std::optional<std::string>& icon,
                             const std::optional<double>& sortOrder);
struct deleteOutcome {
    bool deleted = false;
    std::string kept; // the row kept because it is newer than the deletion
};
Result<deleteOutcome> deleteByClientID(Vault& v, const std::string& projectID, const std::string& kind,
                                       const std::string& clientID, int64_t deletedAt);
void markRowDirty(Vault& v, const std::string& kind, const std::string& rowID);

// ---- what other parts of the sync plug in (empty slots do nothing) ----

struct cloudSyncSlots {
    // The vault-split backfill of an owned project (what it left unconverted, one line each), and
    // of a shared one.
    std::function<std::vector<std::string>(const cloudClient&, configStore&, Vault&, const std::string& cloudID,
                                           const std::string& key, const Project&)>
        backfill;
    std::function<void(const cloudClient&, configStore&, Vault&, const Project&)> sharedBackfill;
    // Documents: apply one pulled record (true when applied); fetch missing files (the count);
    // the dirty documents as items with their refs (problems appended to errors); the blob trash.
    std::function<Result<bool>(Vault&, const Project&, const std::string& clientID, const std::string& record,
                               int64_t ts, std::vector<std::string>& errors)>
        applyDocument;
    std::function<int64_t(const cloudClient&, Vault&, const Project&, const std::string& cloudID,
                          const std::string& key)>
        fetchMissingDocumentFiles;
    std::function<Result<std::vector<std::pair<pushItem, clearRef>>>(
        const cloudClient&, Vault&, const Project&, const std::string& cloudID, const std::string& key,
        std::vector<std::string>& errors)>
        dirtyDocuments;
    std::function<void(const cloudClient&, Vault&, const Project&, const std::string& cloudID)> emptyDocumentBlobTrash;
    // Adoption of cloud projects before a manual sync: local projects made, rows merged, lines.
    struct adoptOutcome {
        int64_t created = 0, merged = 0;
        std::vector<std::string> lines;
    };
    std::function<Result<adoptOutcome>(cloudState&, const cloudClient&, Vault&, bool includeOwned)> adoptProjects;
};
cloudSyncSlots& syncSlots();

// ---- passes ----

struct ensuredProject {
    std::string id, key, ownerID;
    projectMeta meta;
};
Result<ensuredProject> ensureCloudProject(const cloudClient& c, configStore& store, const std::string& master,
                                          const Project& p);

struct syncResult {
    SyncSummary summary;
    std::optional<Error> error;
};
// One pass over one project. Passes over one project run one at a time in this process.
syncResult syncProject(const cloudClient& c, configStore& store, Vault& v, bool full, const Project& p);
// Every owned project with cloud sync on, one after the other; problems go into the summary.
SyncSummary syncAll(const cloudClient& c, configStore& store, Vault& v, bool full);
// A cloud project deleted in the cloud: the local projects bound to it lose the binding and are
// kept (the user is asked before a local copy goes). The number of projects unbound.
int64_t unbindDeletedCloudProject(configStore& store, const std::string& cloudID);
// Removes the non-global local projects bound to cloudID (their vault rows purged when v is
// given) and unbinds the global project; the number removed.
int64_t dropLocalForDeletedRow(configStore& store, Vault* v, const std::string& cloudID);

// ---- metadata and icons ----

// The name a project goes by in the cloud.
std::string cloudNameOf(const Project& p);
Result<void> pushCloudMetadata(const cloudClient& c, configStore& store, const Project& p);
void reconcileIcon(const cloudClient& c, configStore& store, const std::string& localID, const std::string& cloudID,
                   const std::string& key, const projectMeta& meta);
Result<void> putCloudIcon(const cloudClient& c, const std::string& cloudID, const std::string& key,
                          const std::string& localIcon, const std::string& name, const std::string& description,
                          int64_t localIconAt);

// ---- the sync's face toward the user ----

// The client every sync request here uses (30 s per request).
cloudClient syncClient();
// One pass of the background loop: skipped unless signed in and unlocked; hands invite keys over
// and publishes this device's capabilities on tasks of their own; syncs every owned project with
// cloud sync on and records the outcome in the sync health.
void syncLoopPass(cloudState& st);
// Passes every `interval` until stopped (the first after one interval).
void syncLoop(cloudState& st, std::stop_token stop, std::chrono::milliseconds interval);
// The sync loop's interval: 120 s; tests set a shorter one before the desktop starts.
std::chrono::milliseconds& syncLoopInterval();
// The event stream's reach into the sync: a partial pass over a project another computer
// changed, and a cloud project deleted elsewhere let go here and kept.
void wireEventSync(cloudState& st, cloudEventHooks& hooks);

Result<void> SetProjectCloudSync(cloudState& st, const std::string& projectID, bool on);
Result<SyncSummary> CloudSyncNow(cloudState& st);
CloudStorageInfo cloudStorageInfo(cloudState& st);
Result<void> CloudSetOnThisComputer(cloudState& st, const std::string& cloudID, bool on);
Result<void> CloudDeleteProject(cloudState& st, const std::string& cloudID);
// What letting the cloud project go (or deleting it) would lose on this computer; none bound:
// an empty record.
Result<CloudLocalLoss> cloudLocalLoss(cloudState& st, const std::string& cloudID);

} // namespace vesk
