// The vault-split backfill of owned and shared projects.
#include "cloud/backfill.h"

#include <map>
#include <mutex>
#include <set>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "store/crypto.h"
#include "store/vault.h"

namespace vesk {

namespace {

// State shared by every backfill pass and guarded by `mu`: the time of the last fruitless pass per
// cloud id, an optional clock and the board step.
struct attempts {
    std::mutex mu;
    std::map<std::string, SysTime> at;
    const Clock* clock = nullptr;
    backfillBoardStep board;
};
// A function-local static, so every caller shares the one instance, built on first use.
attempts& state() {
    static attempts a;
    return a;
}
// Reads the injected clock when one is set, else the system clock, so `heldOff`, `noteAttempt` and
// the finish stamp all measure time the same way.
SysTime nowOf(attempts& a) { return (a.clock ? *a.clock : systemClock()).now(); }

// True when a pass for the cloud id ran less than 6 hours ago without result.
bool heldOff(const std::string& cloudID) {
    auto& a = state();
    std::lock_guard lock(a.mu);
    auto it = a.at.find(cloudID);
    return it != a.at.end() && nowOf(a) - it->second < kBackfillRetryGuard;
}
// Overwrites any earlier time for the cloud id, so the hold-off window restarts from this pass.
void noteAttempt(const std::string& cloudID) {
    auto& a = state();
    std::lock_guard lock(a.mu);
    a.at[cloudID] = nowOf(a);
}
// Removes the hold-off, so the next call for this cloud id runs at once.
void clearAttempt(const std::string& cloudID) {
    auto& a = state();
    std::lock_guard lock(a.mu);
    a.at.erase(cloudID);
}

// An item queued for re-upload, with its `pushItemCost` kept so the batch limits can be checked
// without recomputing it.
struct sentItem {
    pushItem item;
    int64_t cost = 0;
};

// Sends the whole batch in one POST and empties it whether or not the request succeeds, so the
// caller must reset its running byte total too. On failure no item is counted. On success an item
// counts only when the reply holds a strictly readable entry with its client id whose content
// equals what was sent and whose ciphertext is non-empty; any other item gets a line in the
// report.
Result<void> sendBatch(const cloudClient& c, const std::string& cloudID, std::vector<sentItem>& batch,
                       backfillReport& r) {
    Json body = Json::object();
    Json& list = body["items"] = Json::array();
    for (const auto& s : batch) list.push_back(Json(s.item));
    Json reply;
    auto sent = c.doWith("POST", "/v1/projects/" + escapePathSegment(cloudID) + "/items", &body, &reply);
    size_t n = batch.size();
    if (!sent) {
        batch.clear();
        return fail(wrap(sent.error(), format("re-uploading %zu items", n)));
    }
    // Keyed by client id, so a later reply entry with the same id replaces an earlier one.
    std::map<std::string, cloudItem> stored;
    if (auto it = reply.find("items"); it != reply.end() && it->is_array())
        for (const auto& e : *it) {
            cloudItem ci;
            if (rec::read(e, ci, rec::Mode::strict, "item")) stored[ci.clientId] = std::move(ci);
        }
    for (const auto& s : batch) {
        auto it = stored.find(s.item.clientId);
        if (it != stored.end() && it->second.content && it->second.content == s.item.content &&
            !it->second.ciphertext.empty()) {
            ++r.Items;
            logf("vault split backfill", "%s %s now carries both halves of its record", s.item.kind.c_str(),
                 idPrefix(s.item.clientId).c_str());
        } else {
            r.left(format("%s %s was not stored with both halves of its record; it keeps the one it had",
                          s.item.kind.c_str(), idPrefix(s.item.clientId).c_str()));
        }
    }
    batch.clear();
    return {};
}

} // namespace

// Stored under the lock; `backfillBoard` copies it back out before calling it.
void setBackfillBoardStep(backfillBoardStep step) {
    auto& a = state();
    std::lock_guard lock(a.mu);
    a.board = std::move(step);
}

// Only the pointer is kept, so the clock must outlive every pass that may read it; null restores
// the system clock.
void setBackfillClock(const Clock* clock) {
    auto& a = state();
    std::lock_guard lock(a.mu);
    a.clock = clock;
}

// Drops every hold-off at once.
void forgetBackfillAttempts() {
    auto& a = state();
    std::lock_guard lock(a.mu);
    a.at.clear();
}

namespace {
constexpr const char* kOtherKindsFields[] = {"is_disabled", "key", "value", "doc_id"};
} // namespace

// True when any of the listed keys is present; the value is never looked at.
bool carriesAnotherKindsFields(const Json& record) {
    for (const char* k : kOtherKindsFields)
        if (record.contains(k)) return true;
    return false;
}

// Same check as the overload above, for a plain `nlohmann::json` record.
bool carriesAnotherKindsFields(const nlohmann::json& record) {
    for (const char* k : kOtherKindsFields)
        if (record.contains(k)) return true;
    return false;
}

// The kind argument is ignored. A missing id passes; only an id that differs from the client id
// fails. A record with an empty or missing name fails.
Result<void> checkItemRecord(const std::string& kind, const std::string& clientID, const std::string& record) {
    (void)kind;
    auto j = parseJson(record);
    if (!j || !j->is_object()) return fail("its record is not readable JSON");
    // Secrets, context files and documents all carry fields a note never has; the label the
    // server gives an item is not bound to what was sealed, so the record itself must be a note's,
    // sealed under this client id.
    if (carriesAnotherKindsFields(*j)) return fail("its record is not a note's");
    std::string id;
    getField(*j, "id", id);
    if (!id.empty() && id != clientID) return fail("its record was sealed under another id");
    std::string name;
    getField(*j, "name", name);
    if (name.empty()) return fail("its record carries no name");
    return {};
}

// Collects the project's notes that are not local-only, each identified by its client id, or by
// its row id when the client id is empty (`NULLIF` turns `''` into NULL). Any id also found among
// the project's secrets, context files or documents is then removed, so an id shared with another
// kind never counts as a note.
Result<std::set<std::string>> knownNotes(Vault& v, const std::string& projectID) {
    std::set<std::string> notes;
    auto rows = TRY(v.db().query("SELECT COALESCE(NULLIF(client_id, ''), id) FROM notes WHERE project_id = ? AND "
                                 "local_only = 0",
                                 {SqlArg(projectID)}));
    for (const auto& row : rows) notes.insert(row.text(0));
    for (const char* table : {"secrets", "context_files", "documents"}) {
        auto others = TRY(v.db().query(std::string("SELECT COALESCE(NULLIF(client_id, ''), id) FROM ") + table +
                                           " WHERE project_id = ?",
                                       {SqlArg(projectID)}));
        for (const auto& row : others) notes.erase(row.text(0));
    }
    return notes;
}

// Re-uploads each live note item that has ciphertext but no content, adding its opened record as
// content. Every item that is skipped leaves a line in the report. A failed send ends the loop
// through `TRY`, so later items are not tried in this pass.
Result<void> backfillItems(const cloudClient& c, Vault& v, const std::string& projectID, const std::string& cloudID,
                           const std::string& key, backfillReport& r) {
    auto items = listItems(c, cloudID);
    if (!items) return fail(wrap(items.error(), "listing the items"));
    auto known = knownNotes(v, projectID);
    if (!known) return fail(wrap(known.error(), "reading this computer's notes"));
    std::vector<sentItem> batch;
    int64_t total = 0;
    for (const auto& it : *items) {
        // An item that already has content carries both halves and needs nothing.
        if (it.deleted || it.kind != "note" || it.content) continue;
        std::string ref = it.kind + " " + idPrefix(it.clientId);
        if (!known->contains(it.clientId)) {
            r.left(ref + " is not a note this computer knows; it keeps its ciphertext");
            continue;
        }
        if (it.ciphertext.empty()) {
            r.left(ref + " carries no record at all");
            continue;
        }
        auto opened = gcmOpen(key, it.ciphertext);
        if (!opened) {
            r.left(ref + " did not open with this project's vault key");
            continue;
        }
        if (auto ok = checkItemRecord(it.kind, it.clientId, *opened); !ok) {
            r.left(format("%s: %s", ref.c_str(), ok.error().message().c_str()));
            continue;
        }
        sentItem s{{it.clientId, it.kind, it.ciphertext, *opened, false}, 0};
        s.cost = pushItemCost(s.item);
        // An item costing more than the byte limit could never fit in any batch.
        if (s.cost > kBackfillBatchBytes) {
            r.left(ref + " is too large to re-upload in one request; it keeps its ciphertext");
            continue;
        }
        // Flushes before adding when the item would push the batch past the limit. Say the limit
        // were 100 and the batch held 70: an item costing 40 sends the 70 first, then starts a new
        // batch at 40.
        if (!batch.empty() && total + s.cost > kBackfillBatchBytes) {
            total = 0;
            TRY(sendBatch(c, cloudID, batch, r));
        }
        total += s.cost;
        batch.push_back(std::move(s));
        // Flushes after adding once the item count or the byte total reaches its limit.
        if (batch.size() >= kBackfillBatchItems || total >= kBackfillBatchBytes) {
            total = 0;
            TRY(sendBatch(c, cloudID, batch, r));
        }
    }
    // Sends whatever is left after the last item.
    if (!batch.empty()) TRY(sendBatch(c, cloudID, batch, r));
    return {};
}

// Only a failure to read the project is returned as an error; a key that will not open the
// metadata, or a failed PUT, becomes a report line. Nothing is sent when there is no sealed
// metadata, or when a plain name and icon already exist.
Result<void> backfillMetadata(const cloudClient& c, const std::string& cloudID, const std::string& key,
                              backfillReport& r) {
    auto detail = projectDetail(c, cloudID);
    if (!detail) return fail(wrap(detail.error(), "reading the project"));
    const cloudProject& cp = detail->project;
    bool named = cp.name && !cp.name->empty();
    if (cp.nameCt.empty() || (named && !cp.icon.empty())) return {};
    auto sealed = openProjectMetadata(key, cp.nameCt);
    if (!sealed) {
        r.left("the project metadata did not open with this project's vault key");
        return {};
    }
    Json body = Json::object();
    // With a plain name present, its name and description are kept and only the sealed icon is
    // added; if that icon is empty there is nothing to send.
    if (named) {
        if (sealed->icon.empty()) return {};
        body["name"] = *cp.name;
        body["description"] = cp.description.value_or("");
    } else {
        body["name"] = sealed->name;
        body["description"] = sealed->description;
    }
    if (!sealed->icon.empty()) body["icon"] = base64Encode(sealed->icon);
    auto put = c.doWith("PUT", "/v1/projects/" + escapePathSegment(cloudID), &body, nullptr);
    if (!put) {
        r.left(format("the project name, description and icon could not be re-uploaded: %s",
                      put.error().message().c_str()));
        return {};
    }
    r.Metadata = true;
    logf("vault split backfill", "the name, description and icon of %s are now stored as themselves",
         idPrefix(cloudID).c_str());
    return {};
}

// Copies the step under the lock and calls it outside, so a long board pass never holds `mu`.
void backfillBoard(const cloudClient& c, const std::string& cloudID, const std::string& key, backfillReport& r) {
    backfillBoardStep step;
    {
        auto& a = state();
        std::lock_guard lock(a.mu);
        step = a.board;
    }
    if (!step) {
        r.left("the board waits for the board client of this computer");
        return;
    }
    step(c, cloudID, key, r);
}

// Runs notes, then metadata, then board. A failure in one step becomes a report line and does not
// stop the next.
backfillReport backfillVaultSplit(const cloudClient& c, Vault& v, const std::string& projectID,
                                  const std::string& cloudID, const std::string& key) {
    backfillReport r;
    if (auto s = backfillItems(c, v, projectID, cloudID, key, r); !s)
        r.left(format("%s could not be converted in this pass: %s", "the notes", s.error().message().c_str()));
    if (auto s = backfillMetadata(c, cloudID, key, r); !s)
        r.left(format("%s could not be converted in this pass: %s", "the project name, description and icon",
                      s.error().message().c_str()));
    backfillBoard(c, cloudID, key, r);
    return r;
}

// A pass that converted something, or completed, clears the hold-off; otherwise the attempt is
// noted, so calls within the guard window are skipped. Completion stamps `vaultSplitBackfilledAt`,
// and both run functions return early once it is non-zero.
void finishBackfill(configStore& store, const std::string& cloudID, const Project& p, const backfillReport& r) {
    if (r.converted() > 0 || r.Complete) clearAttempt(cloudID);
    else noteAttempt(cloudID);
    for (const auto& line : foldRepeatedLines(r.Left)) logf("vault split backfill", "%s: %s", p.name.c_str(), line.c_str());
    if (r.converted() > 0)
        logf("vault split backfill",
             "%s: converted %lld rows (%lld items, %lld boards, %lld columns, %lld tags, %lld cards, %lld comments, "
             "metadata %s)",
             p.name.c_str(), static_cast<long long>(r.converted()), static_cast<long long>(r.Items),
             static_cast<long long>(r.Boards), static_cast<long long>(r.Columns), static_cast<long long>(r.Tags),
             static_cast<long long>(r.Cards), static_cast<long long>(r.Comments), r.Metadata ? "true" : "false");
    if (r.Complete) {
        // Stamped with the same clock as the hold-offs.
        int64_t now = unixSeconds(nowOf(state()));
        auto u = store.updateProject(p.id, [&](Project& q) -> Result<void> {
            q.vaultSplitBackfilledAt = now;
            return {};
        });
        if (!u)
            logf("vault split backfill", "%s: recording that it finished: %s", p.name.c_str(),
                 u.error().message().c_str());
    }
}

std::vector<std::string> runVaultSplitBackfill(const cloudClient& c, configStore& store, Vault& v,
                                               const std::string& cloudID, const std::string& key, const Project& p) {
    // Needs a cloud id, a key of exactly 32 bytes and a project not yet stamped; otherwise it
    // returns no lines.
    if (cloudID.empty() || key.size() != 32 || p.vaultSplitBackfilledAt != 0) return {};
    if (heldOff(cloudID)) return {};
    backfillReport r = backfillVaultSplit(c, v, p.id, cloudID, key);
    finishBackfill(store, cloudID, p, r);
    return r.Left;
}

// For shared projects only the board is converted. The private key is optional and stays empty
// when absent.
void runSharedVaultSplitBackfill(const cloudClient& c, configStore& store, const Project& p) {
    if (p.cloudProjectId.empty() || p.vaultSplitBackfilledAt != 0) return;
    if (heldOff(p.cloudProjectId)) return;
    auto master = masterKey();
    if (!master) return;
    std::string priv;
    if (auto k = privateKey()) priv = *k;
    auto key = projectKeyFor(c, *master, priv, p.cloudProjectId, keyPins(&store));
    // A project key that cannot be fetched, or has the wrong size, still notes an attempt, so
    // retries wait out the guard window.
    if (!key || key->size() != 32) {
        noteAttempt(p.cloudProjectId);
        return;
    }
    backfillReport r;
    backfillBoard(c, p.cloudProjectId, *key, r);
    finishBackfill(store, p.cloudProjectId, p, r);
}

// The shared slot ignores the vault it is given.
void fillBackfillSlots(cloudSyncSlots& s) {
    s.backfill = [](const cloudClient& c, configStore& store, Vault& v, const std::string& cloudID,
                    const std::string& key, const Project& p) { return runVaultSplitBackfill(c, store, v, cloudID, key, p); };
    s.sharedBackfill = [](const cloudClient& c, configStore& store, Vault&, const Project& p) {
        runSharedVaultSplitBackfill(c, store, p);
    };
}

} // namespace vesk
