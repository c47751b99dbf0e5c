// The sync's face toward the user: the background loop, the project switch, the manual sync and
// the cloud-storage page's operations.
#include <algorithm>
#include <condition_variable>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "cloud/adopt.h"
#include "cloud/events.h"
#include "cloud/sync.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "store/vault.h"
#include "base/appid.h"

namespace vesk {

namespace {

// Calls the host's wake hook when one is installed; with no hook it does nothing.
void wakeDesktop(cloudState& st) {
    if (st.host.wake) st.host.wake();
}

// Fails with "the vault is not open" only when the host has no vault accessor; otherwise returns
// whatever that accessor returns, which may itself be an error.
Result<Vault*> vaultOf(cloudState& st) {
    if (!st.host.vault) return fail("the vault is not open");
    return st.host.vault();
}

// Records the outcome only if sessionGen still equals the value captured when the work began, so a
// pass that outlives a session change does not overwrite the new session's status.
void noteIfSameGen(cloudState& st, uint64_t gen, const std::optional<Error>& err, const SyncSummary& sum) {
    if (st.sessionGen.load() == gen) noteSync(st, err, sum);
}

// True only when a non-empty session token is stored under the app identifier and masterKey()
// yields a key; both must hold before any cloud call.
bool signedInAndUnlocked() {
    auto token = securityRead(kAppIdentifier, kCloudSessionItem);
    if (!token || token->empty()) return false;
    return masterKey().has_value();
}

} // namespace

// Returned by reference so callers can change the loop's default wait, 120 seconds unless changed.
std::chrono::milliseconds& syncLoopInterval() {
    static std::chrono::milliseconds interval{std::chrono::seconds(120)};
    return interval;
}

// Each call builds a fresh client with a 30-second timeout; callers that make several requests
// keep one.
cloudClient syncClient() { return cloudClient{.timeout = std::chrono::seconds(30)}; }

void syncLoopPass(cloudState& st) {
    // The generation is read before any work so every noteIfSameGen below compares against the
    // session this pass started in.
    uint64_t gen = st.sessionGen.load();
    // Signed out or locked: returns without noting anything, leaving the last recorded status.
    if (!signedInAndUnlocked()) return;
    auto v = vaultOf(st);
    if (!v) {
        noteIfSameGen(st, gen, v.error(), SyncSummary{});
        return;
    }
    if (st.host.spawn) {
        // The invite handoff runs on a host task while the pass continues; it captures st by
        // reference, so st must outlive it.
        st.host.spawn([&st] { handoffPendingInvites(st); });
    }
    refreshDeviceCaps(st);
    configStore* store = st.host.config;
    // Without a configuration store the pass ends silently after refreshing device capabilities.
    if (!store) return;
    store->reloadIfChanged();
    bool any = false;
    // Sets any when at least one project has cloudSync on; with none, an empty summary is noted so
    // the status shows no error.
    for (const auto& p : store->projects()) any = any || p.cloudSync;
    if (!any) {
        noteIfSameGen(st, gen, std::nullopt, SyncSummary{});
        return;
    }
    SyncSummary sum = syncAll(syncClient(), *store, **v, false);
    noteIfSameGen(st, gen, std::nullopt, sum);
    // Only a pass that brought changes in (pulled or deleted rows) wakes the desktop and tells the
    // page the vault changed; a pure push does not.
    if (sum.pulled > 0 || sum.deleted > 0) {
        wakeDesktop(st);
        st.emit("vault:changed");
    }
}

// Waits first and syncs after, so the first pass runs one interval after start, not immediately.
void syncLoop(cloudState& st, std::stop_token stop, std::chrono::milliseconds interval) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu);
            // The predicate is always false and nothing notifies cv, so the wait ends only when
            // the interval elapses or a stop is requested; the check below catches the stop.
            if (cv.wait_for(lock, stop, interval, [] { return false; })) return;
        }
        if (stop.stop_requested()) return;
        syncLoopPass(st);
    }
}

void wireEventSync(cloudState& st, cloudEventHooks& hooks) {
    // A project deleted in the cloud comes back as a successful outcome with deleted set, not as
    // an error; moved counts pulled plus deleted rows.
    hooks.syncProject = [&st](const Project& p) -> Result<projectSyncOutcome> {
        Vault* v = TRY(vaultOf(st));
        if (!st.host.config) return fail("the configuration is not open");
        auto r = syncProject(syncClient(), *st.host.config, *v, false, p);
        if (r.error && r.error->is(errProjectDeleted)) return projectSyncOutcome{.deleted = true};
        if (r.error) return fail(*r.error);
        return projectSyncOutcome{.moved = r.summary.pulled + r.summary.deleted};
    };
    // Unbinds the local project from the deleted cloud id, only when a configuration is open.
    hooks.dropDeleted = [&st](const std::string& cloudID) {
        if (st.host.config) unbindDeletedCloudProject(*st.host.config, cloudID);
    };
    wireAdoption(st, hooks);
}

// Enabling needs a signed-in, unlocked account; disabling does not. The flag is saved before the
// first sync, so when that sync or the vault lookup fails the project stays enabled and the error
// says so.
Result<void> SetProjectCloudSync(cloudState& st, const std::string& projectID, bool on) {
    configStore* store = st.host.config;
    if (!store) return fail("project not found");
    if (on && !signedInAndUnlocked()) return fail("sign in and unlock the cloud account first (Settings)");
    TRY(store->updateProject(projectID, [&](Project& p) -> Result<void> {
        p.cloudSync = on;
        return {};
    }));
    if (on) {
        // The project is looked up again after the update so the sync sees the saved flag.
        if (auto p = store->findProject(projectID)) {
            auto v = TRY(vaultOf(st));
            // Passes true where the background pass passes false.
            auto r = syncProject(syncClient(), *store, *v, true, *p);
            if (r.error) return fail(wrap(*r.error, "enabled, but first sync failed"));
            // Metadata is pushed only after a successful first sync.
            if (st.host.pushMetadata) st.host.pushMetadata(projectID);
            if (r.summary.pulled > 0 || r.summary.deleted > 0) st.emit("vault:changed");
        }
    }
    wakeDesktop(st);
    refreshDeviceCaps(st);
    return {};
}

Result<SyncSummary> CloudSyncNow(cloudState& st) {
    // Same pattern as the background pass: generation captured first, outcome noted only if it is
    // unchanged.
    uint64_t gen = st.sessionGen.load();
    configStore* store = st.host.config;
    auto v = vaultOf(st);
    if (!v || !store) {
        // When the vault is fine the missing configuration is reported; when both are missing the
        // vault's error wins.
        Error err = v ? Error::make("the configuration is not open") : v.error();
        noteIfSameGen(st, gen, err, SyncSummary{});
        return fail(err);
    }
    cloudClient c = syncClient();
    cloudSyncSlots::adoptOutcome adopted;
    // One lock and one time with the event stream's refresh of shared projects.
    if (auto& adopt = syncSlots().adoptProjects) {
        std::lock_guard lock(st.events.adoptMu);
        auto r = adopt(st, c, **v, true);
        // lastAdopt is stamped under adoptMu even when no adopter is installed, so the event
        // stream sees a fresh adoption time either way.
        st.events.lastAdopt = st.now();
        // A failed adoption aborts the whole manual sync before syncAll runs.
        if (!r) {
            noteIfSameGen(st, gen, r.error(), SyncSummary{});
            return fail(r.error());
        }
        adopted = std::move(*r);
    } else {
        std::lock_guard lock(st.events.adoptMu);
        st.events.lastAdopt = st.now();
    }
    SyncSummary sum = syncAll(c, *store, **v, true);
    // The projects count is replaced by adoption's created count; merged rows are added to pulled
    // and adoption's error lines are appended.
    sum.projects = adopted.created;
    sum.pulled += adopted.merged;
    sum.errors.insert(sum.errors.end(), adopted.lines.begin(), adopted.lines.end());

    // Re-reads the configuration so the push loop sees it as it stands after adoption and sync.
    store->reloadIfChanged();
    for (const auto& p : store->projects()) {
        // A member's project is its owner's to name: the push would only be refused.
        if (!p.cloudSync || p.cloudProjectId.empty() || !p.role.empty()) continue;
        if (auto r = pushCloudMetadata(c, *store, p); !r)
            sum.errors.push_back(format("%s metadata: %s", p.name.c_str(), r.error().message().c_str()));
    }
    // Repeated error lines are folded before the summary is noted and returned.
    sum.errors = foldRepeatedLines(sum.errors);
    noteIfSameGen(st, gen, std::nullopt, sum);
    wakeDesktop(st);
    refreshDeviceCaps(st);
    if (st.host.pruneBoardCaches) st.host.pruneBoardCaches();
    // Unlike the background pass, a manual sync always signals a vault change, even when nothing
    // moved.
    st.emit("vault:changed");
    return sum;
}

// Fills the cloud-storage page in stages: no session token gives an empty result with signedIn
// false; a locked vault or a failed listing sets error and returns the rows gathered so far, which
// is none.
CloudStorageInfo cloudStorageInfo(cloudState& st) {
    CloudStorageInfo info;
    auto token = securityRead(kAppIdentifier, kCloudSessionItem);
    if (!token || token->empty()) return info;
    info.signedIn = true;
    auto master = masterKey();
    if (!master) {
        info.error = "unlock the cloud vault first";
        return info;
    }
    info.unlocked = true;
    auto list = listProjects(syncClient());
    if (!list) {
        info.error = list.error().message();
        return info;
    }
    std::map<std::string, bool> present, syncing;
    std::vector<std::string> excluded;
    // With no configuration store every row reports local, syncing and excluded as false.
    if (configStore* store = st.host.config) {
        store->reloadIfChanged();
        for (const auto& p : store->projects()) {
            if (p.cloudProjectId.empty()) continue;
            present[p.cloudProjectId] = true;
            syncing[p.cloudProjectId] = p.cloudSync;
        }
        for (const auto& cp : *list)
            if (store->isCloudExcluded(cp.id)) excluded.push_back(cp.id);
    }
    for (const auto& cp : *list) {
        if (cp.deleted) continue;
        // Each project key is unwrapped with the master key; rows whose key fails to open, is not
        // 32 bytes, or whose metadata cannot be read are left out without an error.
        auto key = gcmOpen(*master, cp.wrappedPk);
        if (!key || key->size() != 32) continue;
        auto meta = projectMetadata(*key, cp);
        if (!meta) continue;
        CloudStorageProject row;
        row.id = cp.id;
        row.name = meta->name;
        row.global = meta->name == kGlobalCloudName;
        row.local = present.contains(cp.id);
        // contains is checked first so the operator[] lookup never inserts a missing id.
        row.syncing = syncing.contains(cp.id) && syncing[cp.id];
        row.excluded = std::find(excluded.begin(), excluded.end(), cp.id) != excluded.end();
        info.projects.push_back(std::move(row));
    }
    return info;
}

// Turning on clears the exclusion and switches sync on for every local project bound to cloudID;
// failures of those updates are ignored. Turning off acts on the first bound project only and
// returns.
Result<void> CloudSetOnThisComputer(cloudState& st, const std::string& cloudID, bool on) {
    configStore* store = st.host.config;
    if (!store) return fail("the configuration is not open");
    store->reloadIfChanged();
    if (on) {
        TRY(store->setCloudExcluded(cloudID, false));
        for (const auto& p : store->projects()) {
            if (p.cloudProjectId != cloudID || p.cloudSync) continue;
            (void)store->updateProject(p.id, [](Project& q) -> Result<void> {
                q.cloudSync = true;
                return {};
            });
        }
        wakeDesktop(st);
        refreshDeviceCaps(st);
        return {};
    }
    for (const auto& p : store->projects()) {
        if (p.cloudProjectId != cloudID) continue;
        // The global project is never removed here, only stopped from syncing; the update's result
        // is returned.
        if (p.global) {
            auto r = store->updateProject(p.id, [](Project& q) -> Result<void> {
                q.cloudSync = false;
                return {};
            });
            wakeDesktop(st);
            refreshDeviceCaps(st);
            return r;
        }
        if (!st.host.deleteProject) return fail("projects cannot be removed here");
        return st.host.deleteProject(p.id);
    }
    // Reached only when no local project is bound to cloudID: the id is just marked excluded.
    return store->setCloudExcluded(cloudID, true);
}

Result<void> CloudDeleteProject(cloudState& st, const std::string& cloudID) {
    // The server delete comes first; if it fails nothing local is touched. The id is escaped as
    // one path segment.
    TRY(syncClient().doWith("DELETE", "/v1/projects/" + escapePathSegment(cloudID), nullptr, nullptr));
    if (configStore* store = st.host.config) {
        store->reloadIfChanged();
        auto v = vaultOf(st);
        // Local cleanup still runs without a vault, passing nullptr.
        dropLocalForDeletedRow(*store, v ? *v : nullptr, cloudID);
    }
    wakeDesktop(st);
    st.emit("vault:changed");
    return {};
}

// With no configuration, or no project bound to cloudID, returns an empty loss whose projectId is
// empty; a missing vault fails only once a bound project was found.
Result<CloudLocalLoss> cloudLocalLoss(cloudState& st, const std::string& cloudID) {
    CloudLocalLoss loss;
    configStore* store = st.host.config;
    if (!store) return loss;
    store->reloadIfChanged();
    std::optional<Project> bound;
    for (const auto& p : store->projects())
        if (p.cloudProjectId == cloudID) {
            bound = p;
            break;
        }
    if (!bound) return loss;
    loss.projectId = bound->id;
    loss.projectName = bound->name;
    loss.global = bound->global;
    auto v = TRY(vaultOf(st));
    // Each count binds the project id once; a failed query or no rows counts as 0.
    auto count = [&](const char* sql) -> int64_t {
        auto rows = v->db().query(sql, {SqlArg(bound->id)});
        return rows && !rows->empty() ? (*rows)[0].integer(0) : 0;
    };
    loss.connections = count("SELECT COUNT(*) FROM db_connections WHERE project_id = ?");
    loss.localNotes = count("SELECT COUNT(*) FROM notes WHERE project_id = ? AND (local_only = 1 OR sticky_path != '')");
    // The ?1 placeholders all reuse the single bound argument, so the sum is dirty secrets,
    // context files, synced notes and documents plus every tombstone of the project.
    loss.unsynced = count("SELECT (SELECT COUNT(*) FROM secrets WHERE project_id = ?1 AND dirty = 1)"
                          " + (SELECT COUNT(*) FROM context_files WHERE project_id = ?1 AND dirty = 1)"
                          " + (SELECT COUNT(*) FROM notes WHERE project_id = ?1 AND dirty = 1 AND local_only = 0)"
                          " + (SELECT COUNT(*) FROM documents WHERE project_id = ?1 AND dirty = 1)"
                          " + (SELECT COUNT(*) FROM tombstones WHERE project_id = ?1)");
    return loss;
}

} // namespace vesk
