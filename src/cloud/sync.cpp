// One project's sync pass and the pass over every synced project.
#include "cloud/sync.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/adopt.h"
#include "cloud/backfill.h"
#include "cloud/docsync.h"
#include "library/documents.h"
#include "store/crypto.h"
#include "store/projects.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace vesk {

// Runs sync passes between the local vault and the cloud. Each project pass pulls items newer than
// its stored version cursor and applies them under newer-wins rules. A full pass also marks rows
// the cloud lacks as dirty. The pass then pushes dirty rows and tombstone deletions in
// size-limited batches and moves the cursor only as far as is known to be safe. Optional behaviour
// such as documents, adoption and backfill comes through slots filled once at first use.
// syncProject allows one pass per local project at a time and rereads the project before running.
// syncAll walks every synced, unshared project, sums the results and unbinds projects deleted in
// the cloud. State is shared through the vault's dirty flags, the tombstones table and the project
// fields in the config store.
const Error errProjectDeleted = Error::make("project was deleted in the cloud");

// The slots are built once, on first call, through a function-local static; the three fill
// functions may leave any slot empty, and every caller checks before use.
cloudSyncSlots& syncSlots() {
    static cloudSyncSlots slots = [] {
        cloudSyncSlots s;
        fillDocumentSlots(s);
        fillAdoptionSlots(s);
        fillBackfillSlots(s);
        return s;
    }();
    return slots;
}

// ---- pure helpers ----

int64_t payloadTS(std::string_view recordJSON) {
    // Prefers updated_at and falls back to created_at. The result is 0 when neither parses or when
    // the text is not a JSON object.
    auto j = parseJson(recordJSON);
    if (!j || !j->is_object()) return 0;
    std::string updated, created;
    getField(*j, "updated_at", updated);
    getField(*j, "created_at", created);
    if (int64_t t = parseISO(updated)) return t;
    return parseISO(created);
}

// Groups refs by kind plus match value. In each group of two or more, the smallest clientID is
// kept and the rest are returned as victims. Example: three secrets matching "api_key" with ids b,
// a and c keep a, and b and c become victims.
std::vector<remoteRef> dedupeVictims(const std::vector<remoteRef>& refs) {
    std::map<std::string, std::vector<const remoteRef*>> groups;
    for (const auto& r : refs) groups[r.kind + "/" + r.match].push_back(&r);
    std::vector<remoteRef> victims;
    for (const auto& [_, g] : groups) {
        if (g.size() < 2) continue;
        std::string keep = g.front()->clientID;
        for (const auto* r : g) keep = std::min(keep, r->clientID);
        for (const auto* r : g)
            if (r->clientID != keep) victims.push_back(*r);
    }
    return victims;
}

std::optional<std::string> runawayDeleteReason(int64_t deletions, int64_t rows, bool full) {
    // Up to kFreeDeletions deletions always go out. Beyond that, a partial pass holds back every
    // deletion.
    if (deletions <= kFreeDeletions) return std::nullopt;
    if (!full)
        return format("holding back %lld deletions: a partial sync cannot tell whether that is right, so they "
                      "wait for a full sync",
                      static_cast<long long>(deletions));
    // A full pass allows the deletions only while they are under half the cloud rows. With 100
    // rows, 49 deletions pass (50 > 49) but 50 are held. With no rows, any count above the free
    // allowance is held.
    if (rows > 0 && static_cast<double>(rows) * 0.5 > static_cast<double>(deletions)) return std::nullopt;
    return format("holding back %lld deletions out of %lld rows in the cloud: that is too much of this project to "
                  "remove in one pass, so nothing was deleted. The rows are still here and still in the cloud",
                  static_cast<long long>(deletions), static_cast<long long>(rows));
}

int64_t pushItemCost(const pushItem& item) {
    try {
        // The cost is the item's serialized JSON length plus one byte.
        return static_cast<int64_t>(dumpJson(Json(item)).size()) + 1;
    } catch (const std::exception&) {
        // If serialization throws, the size is estimated instead: the ciphertext grown by a third,
        // plus 256, plus twice any readable content.
        int64_t cost = static_cast<int64_t>(item.ciphertext.size()) * 4 / 3 + 256;
        if (item.content) cost += 2 * static_cast<int64_t>(item.content->size());
        return cost;
    }
}

namespace {

// Packs the given positions greedily, in order. An item whose cost alone exceeds maxBytes goes to
// oversized and is never batched. Example: maxItems 2 and three items of cost 10 give
// [p0,p1],[p2].
batchPlan batchPositions(const std::vector<pushItem>& items, const std::vector<size_t>& positions, size_t maxItems,
                         int64_t maxBytes) {
    batchPlan plan;
    std::vector<size_t> cur;
    int64_t curBytes = 0;
    for (size_t pos : positions) {
        int64_t cost = pushItemCost(items[pos]);
        if (cost > maxBytes) {
            plan.oversized.push_back(pos);
            continue;
        }
        // A new batch starts only when the current one is non-empty, so any item that passed the
        // oversize check always fits in a fresh batch.
        if (!cur.empty() && (cur.size() >= maxItems || curBytes + cost > maxBytes)) {
            plan.batches.push_back(std::move(cur));
            cur.clear();
            curBytes = 0;
        }
        cur.push_back(pos);
        curBytes += cost;
    }
    if (!cur.empty()) plan.batches.push_back(std::move(cur));
    return plan;
}

} // namespace

batchPlan pushBatches(const std::vector<pushItem>& items, size_t maxItems, int64_t maxBytes) {
    std::vector<size_t> all(items.size());
    for (size_t i = 0; i < items.size(); ++i) all[i] = i;
    return batchPositions(items, all, maxItems, maxBytes);
}

// Items of apartKind are batched separately and placed after all other batches, so the two groups
// never share a request.
batchPlan pushBatchesApart(const std::vector<pushItem>& items, size_t maxItems, int64_t maxBytes,
                           const std::string& apartKind) {
    std::vector<size_t> others, apart;
    for (size_t i = 0; i < items.size(); ++i) (items[i].kind == apartKind ? apart : others).push_back(i);
    batchPlan a = batchPositions(items, others, maxItems, maxBytes);
    batchPlan b = batchPositions(items, apart, maxItems, maxBytes);
    for (auto& batch : b.batches) a.batches.push_back(std::move(batch));
    a.oversized.insert(a.oversized.end(), b.oversized.begin(), b.oversized.end());
    return a;
}

// ---- the vault side ----

namespace {

// Returns nullptr for an unknown kind; every caller then does nothing.
const char* tableOf(std::string_view kind) {
    if (kind == "secret") return "secrets";
    if (kind == "context_file") return "context_files";
    if (kind == "note") return "notes";
    if (kind == "document") return "documents";
    return nullptr;
}

Result<std::vector<dirtyRow>> readDirty(Vault& v, std::string sql, const std::string& projectID,
                                        const std::string& afterID, int64_t limit,
                                        const std::function<bool(const SqlRow&, dirtyRow&)>& fill) {
    std::vector<dirtyRow> out;
    std::vector<SqlArg> args{SqlArg(projectID)};
    // With a limit, pages by id after afterID. A limit of 0 reads every dirty row in one go.
    if (limit > 0) {
        sql += " AND id > ? ORDER BY id LIMIT ?";
        args.push_back(SqlArg(afterID));
        args.push_back(SqlArg(limit));
    }
    // A row that does not open is left out (it stays dirty), but the page still moves past it.
    std::string last;
    auto r = v.db().each(sql, args, [&](const SqlRow& row) {
        dirtyRow d;
        last = row.text(0);
        if (fill(row, d)) out.push_back(std::move(d));
        return true;
    });
    if (!r) return fail(r.error());
    // When a page had rows but none opened, an id-only placeholder is returned so the caller can
    // move past them. An empty page here would end the paging early and skip the later rows. The
    // placeholder's empty clientID tells the caller not to push it.
    if (limit > 0 && out.empty() && !last.empty()) out.push_back(dirtyRow{.id = last});
    return out;
}

} // namespace

// secret and context_file read their own tables. Every other kind reads notes, which leaves out
// local_only rows. The client id falls back to the row id when it is empty.
Result<std::vector<dirtyRow>> dirtyPage(Vault& v, const std::string& kind, const std::string& projectID,
                                        const std::string& afterID, int64_t limit) {
    // Secrets and context files: a name (key), sealed content (value), description and switch.
    auto named = [&](const char* table, const char* nameCol, const char* bodyCol, std::string dirtyRow::*nameOf,
                     std::string dirtyRow::*bodyOf) {
        // The member pointers put the name and body into key/value for secrets and into
        // name/content for context files.
        return readDirty(v,
                         std::string("SELECT id, COALESCE(NULLIF(client_id, ''), id), ") + nameCol + ", " + bodyCol +
                             ", description, disabled, created_at, updated_at FROM " + table +
                             " WHERE project_id = ? AND dirty = 1",
                         projectID, afterID, limit, [&](const SqlRow& r, dirtyRow& d) {
                             // A row whose sealed body does not open is skipped and stays dirty.
                             auto body = v.open(r.text(3));
                             if (!body) return false;
                             d.id = r.text(0);
                             d.clientID = r.text(1);
                             d.*nameOf = r.text(2);
                             d.*bodyOf = std::move(*body);
                             d.description = r.text(4);
                             d.disabled = r.integer(5) == 1;
                             d.createdAt = r.integer(6);
                             d.updatedAt = r.integer(7);
                             return true;
                         });
    };
    if (kind == "secret") return named("secrets", "key", "value", &dirtyRow::key, &dirtyRow::value);
    if (kind == "context_file")
        return named("context_files", "name", "content", &dirtyRow::name, &dirtyRow::content);
    return readDirty(v,
                     "SELECT id, COALESCE(NULLIF(client_id, ''), id), name, content, created_at, updated_at, "
                     "parent_cid, icon, sort_order FROM notes WHERE project_id = ? AND dirty = 1 AND local_only = 0",
                     projectID, afterID, limit, [&](const SqlRow& r, dirtyRow& d) {
                         auto content = v.open(r.text(3));
                         if (!content) return false;
                         d.id = r.text(0);
                         d.clientID = r.text(1);
                         d.name = r.text(2);
                         d.content = std::move(*content);
                         d.createdAt = r.integer(4);
                         d.updatedAt = r.integer(5);
                         d.parentCID = r.text(6);
                         d.icon = r.text(7);
                         d.order = r.real(8);
                         return true;
                     });
}

Result<std::vector<dirtyRow>> dirtySecrets(Vault& v, const std::string& projectID) {
    // A limit of 0 returns every dirty row of the project at once.
    return dirtyPage(v, "secret", projectID, "", 0);
}
Result<std::vector<dirtyRow>> dirtyContexts(Vault& v, const std::string& projectID) {
    return dirtyPage(v, "context_file", projectID, "", 0);
}
Result<std::vector<dirtyRow>> dirtyNotes(Vault& v, const std::string& projectID) {
    return dirtyPage(v, "note", projectID, "", 0);
}

void clearDirty(Vault& v, const clearRef& ref) {
    const char* table = nullptr;
    // The table name is spliced into SQL only after it matches this fixed list; any other name
    // makes the call a no-op.
    for (const char* t : {"secrets", "context_files", "notes", "documents"})
        if (ref.table == t) table = t;
    if (!table) return;
    (void)v.db().exec(std::string("UPDATE ") + table +
                          " SET dirty = 0, client_id = COALESCE(NULLIF(client_id, ''), id) WHERE id = ? AND "
                          "updated_at = ?",
                      {SqlArg(ref.id), SqlArg(ref.updatedAt)});
}

// A pulled record replaces the local row when it is newer. Times are whole seconds: a record of
// the same second replaces a row with no change of its own, as it is a later change made within
// that second (left alone, it would never be pulled again).
// `same` tells whether the row already holds the record, which is then no change (a pass that pulls
// back what it pushed).
static bool remoteWins(int64_t localTime, bool localDirty, int64_t recordTime, const std::function<bool()>& same) {
    // Example: local 100 against record 101 means the remote wins. With both at 100, the remote
    // wins only if the local row is clean and differs. A dirty local row from the same second
    // keeps its own content.
    if (localTime < recordTime) return true;
    return localTime == recordTime && !localDirty && !same();
}

// Whether the row `id` of `table` holds these plain columns and this sealed one.
static bool rowHolds(Vault& v, const char* table, const std::string& id, const char* sealedColumn,
                     const std::string& plain, const std::vector<std::pair<const char*, SqlArg>>& columns) {
    std::string sql = std::string("SELECT ") + sealedColumn + " FROM " + table + " WHERE id = ?";
    std::vector<SqlArg> args;
    for (const auto& [name, value] : columns) {
        // IS rather than = so NULL columns compare equal to NULL arguments.
        sql += std::string(" AND ") + name + " IS ?";
        args.push_back(value);
    }
    // The id is inserted first because its placeholder comes before the column conditions.
    args.insert(args.begin(), SqlArg(id));
    auto rows = v.db().query(sql, args);
    if (!rows || rows->empty()) return false;
    auto opened = v.open((*rows)[0].text(0));
    // The sealed column is compared in opened form against the record's plain text.
    return opened && *opened == plain;
}

Result<bool> applyRemoteSecret(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                               const std::string& key, const std::string& value, const std::string& description,
                               bool disabled) {
    auto sealed = TRY(v.seal(value));
    // The row is matched by client id first and by key only when no row has that client id. A key
    // match binds the cloud id to a row made separately on this computer.
    auto rows = TRY(v.db().query("SELECT id, updated_at, dirty FROM secrets WHERE project_id = ? AND client_id = ? LIMIT 1",
                                 {SqlArg(projectID), SqlArg(clientID)}));
    if (rows.empty())
        rows = TRY(v.db().query("SELECT id, updated_at, dirty FROM secrets WHERE project_id = ? AND key = ? LIMIT 1",
                                {SqlArg(projectID), SqlArg(key)}));
    // A new row is inserted clean with both timestamps set to the record's time. The call returns
    // true, which the pull counts as pulled.
    if (rows.empty()) {
        TRY(v.db().exec("INSERT INTO secrets (id, project_id, key, value, description, disabled, created_at, updated_at, "
                        "client_id, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                        {SqlArg(vaultID()), SqlArg(projectID), SqlArg(key), blob(sealed), SqlArg(description),
                         SqlArg(disabled ? 1 : 0), SqlArg(ts), SqlArg(ts), SqlArg(clientID)}));
        return true;
    }
    const std::string& id = rows[0].text(0);
    if (remoteWins(rows[0].integer(1), rows[0].integer(2) != 0, ts, [&] {
            return rowHolds(v, "secrets", id, "value", value,
                            {{"key", SqlArg(key)}, {"description", SqlArg(description)},
                             {"disabled", SqlArg(disabled ? 1 : 0)}});
        })) {
        TRY(v.db().exec("UPDATE secrets SET key = ?, value = ?, description = ?, disabled = ?, updated_at = ?, "
                        "client_id = ?, dirty = 0 WHERE id = ?",
                        {SqlArg(key), blob(sealed), SqlArg(description), SqlArg(disabled ? 1 : 0), SqlArg(ts),
                         SqlArg(clientID), SqlArg(id)}));
        return true;
    }
    // The local row wins but takes the cloud's client id, so later pulls and deletions match it by
    // id. false means nothing was pulled.
    TRY(v.db().exec("UPDATE secrets SET client_id = ? WHERE id = ?", {SqlArg(clientID), SqlArg(id)}));
    return false;
}

Result<bool> applyRemoteContext(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                                const std::string& name, const std::string& content, const std::string& description,
                                bool disabled) {
    auto sealed = TRY(v.seal(content));
    auto rows = TRY(v.db().query("SELECT id, updated_at, dirty FROM context_files WHERE project_id = ? AND client_id = ? "
                                 "LIMIT 1",
                                 {SqlArg(projectID), SqlArg(clientID)}));
    if (rows.empty())
        rows = TRY(v.db().query("SELECT id, updated_at, dirty FROM context_files WHERE project_id = ? AND name = ? COLLATE "
                                "NOCASE LIMIT 1",
                                {SqlArg(projectID), SqlArg(name)}));
    if (rows.empty()) {
        TRY(v.db().exec("INSERT INTO context_files (id, project_id, name, content, description, disabled, created_at, "
                        "updated_at, client_id, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                        {SqlArg(vaultID()), SqlArg(projectID), SqlArg(name), blob(sealed), SqlArg(description),
                         SqlArg(disabled ? 1 : 0), SqlArg(ts), SqlArg(ts), SqlArg(clientID)}));
        return true;
    }
    const std::string id = rows[0].text(0);
    if (remoteWins(rows[0].integer(1), rows[0].integer(2) != 0, ts, [&] {
            return rowHolds(v, "context_files", id, "content", content,
                            {{"name", SqlArg(name)}, {"description", SqlArg(description)},
                             {"disabled", SqlArg(disabled ? 1 : 0)}});
        })) {
        // The content being replaced stays as a version.
        if (auto old = contextContent(v, id)) {
            if (auto again = v.seal(*old))
                (void)v.db().exec("INSERT INTO context_versions (id, file_id, content, source, created_at) VALUES "
                                  "(?, ?, ?, 'cloud', ?)",
                                  {SqlArg(vaultID()), SqlArg(id), blob(*again), SqlArg(v.now())});
        }
        TRY(v.db().exec("UPDATE context_files SET name = ?, content = ?, description = ?, disabled = ?, updated_at = ?, "
                        "client_id = ?, dirty = 0 WHERE id = ?",
                        {SqlArg(name), blob(sealed), SqlArg(description), SqlArg(disabled ? 1 : 0), SqlArg(ts),
                         SqlArg(clientID), SqlArg(id)}));
        return true;
    }
    TRY(v.db().exec("UPDATE context_files SET client_id = ? WHERE id = ?", {SqlArg(clientID), SqlArg(id)}));
    return false;
}

Result<bool> applyRemoteNote(Vault& v, const std::string& projectID, int64_t ts, const std::string& clientID,
                             const std::string& name, const std::string& content,
                             const std::optional<std::string>& parentID, const std::optional<std::string>& icon,
                             const std::optional<double>& sortOrder) {
    auto sealed = TRY(v.seal(content));
    auto rows = TRY(v.db().query("SELECT id, updated_at, parent_cid, icon, sort_order, dirty FROM notes WHERE "
                                 "project_id = ? AND client_id = ? LIMIT 1",
                                 {SqlArg(projectID), SqlArg(clientID)}));
    if (rows.empty())
        rows = TRY(v.db().query("SELECT id, updated_at, parent_cid, icon, sort_order, dirty FROM notes WHERE "
                                "project_id = ? AND (client_id IS NULL OR client_id = '') AND name = ? LIMIT 1",
                                {SqlArg(projectID), SqlArg(name)}));
    std::string parent = rows.empty() ? "" : rows[0].text(2);
    std::string ic = rows.empty() ? "" : rows[0].text(3);
    double order = rows.empty() ? 0 : rows[0].real(4);
    // Fields missing from the record keep the row's values, or empty and 0 for a new note.
    if (parentID) parent = *parentID;
    if (icon) ic = *icon;
    if (sortOrder) order = *sortOrder;
    // A note that names itself as parent is stored with no parent.
    if (parent == clientID) parent.clear();
    if (rows.empty()) {
        TRY(v.db().exec("INSERT INTO notes (id, project_id, name, content, sticky_path, created_at, updated_at, dirty, "
                        "client_id, parent_cid, icon, sort_order) VALUES (?, ?, ?, ?, '', ?, ?, 0, ?, ?, ?, ?)",
                        {SqlArg(vaultID()), SqlArg(projectID), SqlArg(name), blob(sealed), SqlArg(ts), SqlArg(ts),
                         SqlArg(clientID), SqlArg(parent), SqlArg(ic), SqlArg(order)}));
        return true;
    }
    const std::string id = rows[0].text(0);
    if (remoteWins(rows[0].integer(1), rows[0].integer(5) != 0, ts, [&] {
            return rowHolds(v, "notes", id, "content", content,
                            {{"name", SqlArg(name)}, {"parent_cid", SqlArg(parent)}, {"icon", SqlArg(ic)},
                             {"sort_order", SqlArg(order)}});
        })) {
        TRY(v.db().exec("UPDATE notes SET name = ?, content = ?, updated_at = ?, client_id = ?, dirty = 0, "
                        "parent_cid = ?, icon = ?, sort_order = ? WHERE id = ?",
                        {SqlArg(name), blob(sealed), SqlArg(ts), SqlArg(clientID), SqlArg(parent), SqlArg(ic),
                         SqlArg(order), SqlArg(id)}));
        return true;
    }
    TRY(v.db().exec("UPDATE notes SET client_id = ? WHERE id = ?", {SqlArg(clientID), SqlArg(id)}));
    return false;
}

Result<deleteOutcome> deleteByClientID(Vault& v, const std::string& projectID, const std::string& kind,
                                       const std::string& clientID, int64_t deletedAt) {
    deleteOutcome out;
    const char* table = tableOf(kind);
    if (!table) return out;
    auto rows = TRY(v.db().query(std::string("SELECT id, updated_at FROM ") + table +
                                     " WHERE project_id = ? AND client_id = ? LIMIT 1",
                                 {SqlArg(projectID), SqlArg(clientID)}));
    if (rows.empty()) return out;
    std::string id = rows[0].text(0);
    // A deletion with no readable time, or one older than the local row's last change, leaves the
    // row in place. The caller then marks it dirty so it is pushed back. Equal times delete the
    // row.
    if (deletedAt == 0 || deletedAt < rows[0].integer(1)) {
        out.kept = id;
        return out;
    }
    if (kind == "context_file") (void)v.db().exec("DELETE FROM context_versions WHERE file_id = ?", {SqlArg(id)});
    // Document files are removed from disk only when the id is 32 lower-case hex characters;
    // removal errors are ignored.
    if (kind == "document" && isLowerHex(id, 32)) {
        std::error_code ec;
        std::filesystem::remove_all(joinPath(documentFilesDir(v.dir()), id), ec);
    }
    auto n = TRY(v.db().exec(std::string("DELETE FROM ") + table + " WHERE id = ?", {SqlArg(id)}));
    out.deleted = n > 0;
    return out;
}

// Forces the row to be pushed on this pass or a later one.
void markRowDirty(Vault& v, const std::string& kind, const std::string& rowID) {
    const char* table = tableOf(kind);
    if (!table) return;
    (void)v.db().exec(std::string("UPDATE ") + table + " SET dirty = 1 WHERE id = ?", {SqlArg(rowID)});
}

// ---- the cloud project ----

std::string cloudNameOf(const Project& p) { return p.global ? kGlobalCloudName : p.name; }

Result<ensuredProject> ensureCloudProject(const cloudClient& c, configStore& store, const std::string& master,
                                          const Project& p) {
    (void)store;
    // A bound project is looked up by id. A cloud deletion ends the pass with errProjectDeleted,
    // and a wrapped key that does not open to 32 bytes is an error. A bound id missing from the
    // list falls through to matching by name.
    if (!p.cloudProjectId.empty()) {
        auto list = TRY(listProjects(c));
        for (const auto& cp : list) {
            if (cp.id != p.cloudProjectId) continue;
            if (cp.deleted) return fail(errProjectDeleted);
            auto key = gcmOpen(master, cp.wrappedPk);
            if (!key || key->size() != 32) return fail("project key did not unwrap");
            ensuredProject e{cp.id, *key, cp.ownerId, {}};
            if (auto m = projectMetadata(*key, cp)) e.meta = *m;
            return e;
        }
    }
    const std::string wanted = cloudNameOf(p);
    auto list = TRY(listProjects(c));
    std::optional<ensuredProject> best;
    for (const auto& cp : list) {
        if (cp.deleted) continue;
        auto key = gcmOpen(master, cp.wrappedPk);
        if (!key || key->size() != 32) continue;
        auto m = projectMetadata(*key, cp);
        if (!m || !sameName(m->name, wanted)) continue;
        // Among readable, live projects with the same name, the smallest id is chosen, so the
        // choice does not depend on the list's order.
        if (!best || cp.id < best->id) best = ensuredProject{cp.id, *key, cp.ownerId, *m};
    }
    if (best) return *best;

    // Otherwise a new 32-byte project key is made, wrapped with the master key, and the project is
    // created. The global project is created as not shareable.
    std::string key = randomBytes(32);
    auto nameCt = TRY(sealMetadata(key, wanted, p.description, "", 0));
    auto wrapped = TRY(gcmSeal(master, key));
    Json body = {{"name", wanted},
                 {"description", p.description},
                 {"name_ct", base64Encode(nameCt)},
                 {"wrapped_pk", base64Encode(wrapped)},
                 {"shareable", !p.global}};
    Json reply;
    TRY(c.doWith("POST", "/v1/projects", &body, &reply));
    std::string id, owner;
    getField(reply, "id", id);
    getField(reply, "owner_id", owner);
    if (id.empty()) return fail("server returned no project id");
    return ensuredProject{id, key, owner, projectMeta{wanted, p.description, "", 0}};
}

// ---- one pass ----

namespace {

// One pass per project at a time: a switch-on pass and a loop pass must not both make the cloud
// project.
std::shared_ptr<std::mutex> passLock(const std::string& localID) {
    // One mutex per local project id, created on first use and never removed. The shared_ptr keeps
    // the mutex alive for the caller.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(mu);
    auto& m = locks[localID];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

// Record ids are the client ids, and times are written as ISO text.
nlohmann::json secretRecord(const dirtyRow& d) {
    return {{"id", d.clientID},          {"key", d.key},
            {"value", d.value},          {"description", d.description},
            {"is_disabled", d.disabled}, {"created_at", iso(d.createdAt)},
            {"updated_at", iso(d.updatedAt)}};
}
nlohmann::json contextRecord(const dirtyRow& d) {
    return {{"id", d.clientID},          {"name", d.name},
            {"content", d.content},      {"description", d.description},
            {"is_disabled", d.disabled}, {"created_at", iso(d.createdAt)},
            {"updated_at", iso(d.updatedAt)}};
}
nlohmann::json noteRecord(const dirtyRow& d) {
    return {{"id", d.clientID},
            {"name", d.name},
            {"content", d.content},
            {"created_at", iso(d.createdAt)},
            {"updated_at", iso(d.updatedAt)},
            {"parent_id", d.parentCID},
            {"icon", d.icon},
            {"sort_order", d.order}};
}

// An item with no clearRef is a tombstone deletion; on success its tombstone row is deleted
// instead of a dirty mark being cleared.
struct pending {
    pushItem item;
    std::optional<clearRef> ref;
};

// A failure to save the cursor is ignored; the next pass pulls from the older cursor.
void stampCursor(configStore& store, const std::string& localID, int64_t version) {
    (void)store.updateProject(localID, [&](Project& q) -> Result<void> {
        q.cloudVersion = version;
        return {};
    });
}

// Batches items as they come and sends each batch once it is full (at most kPushBatchItems
// items and kPushBatchBytes bytes); an item too large alone is reported and never sent.
struct pushStream {
    const cloudClient& c;
    Vault& v;
    std::string path;
    SyncSummary& sum;
    // The cursor follows our own pushes only while no other writer came between: a push version
    // one above the last known one is ours alone.
    int64_t known = 0;
    bool contiguous = true;
    std::optional<Error> firstErr;
    std::vector<pending> batch;
    int64_t bytes = 0;

    // An item too large on its own is reported in the summary and dropped, so its row stays dirty.
    void add(pending p) {
        int64_t cost = pushItemCost(p.item);
        if (cost > kPushBatchBytes) {
            sum.errors.push_back(format("%s %s is too large to sync in one request", p.item.kind.c_str(),
                                        idPrefix(p.item.clientId).c_str()));
            return;
        }
        // Example: with the batch full at kPushBatchItems items, it is sent before this item
        // starts the next batch.
        if (!batch.empty() && (batch.size() >= kPushBatchItems || bytes + cost > kPushBatchBytes)) flush();
        batch.push_back(std::move(p));
        bytes += cost;
    }

    void flush() {
        if (batch.empty()) return;
        Json body = Json::object();
        Json& list = body["items"] = Json::array();
        for (const auto& p : batch) list.push_back(Json(p.item));
        Json reply;
        auto r = c.doWith("POST", path, &body, &reply);
        body = Json();
        // On failure the batch's rows stay dirty and their tombstones remain, so the next pass
        // sends them again. The first error is kept for the pass's result.
        if (!r) {
            sum.errors.push_back(format("%zu items were not pushed: %s", batch.size(), r.error().message().c_str()));
            if (!firstErr) firstErr = r.error();
            contiguous = false;
        } else {
            // One commit for the batch's clean marks.
            (void)v.db().writeTransaction([&]() -> Result<void> {
                for (const auto& p : batch) {
                    if (p.ref) {
                        clearDirty(v, *p.ref);
                        ++sum.pushed;
                    } else if (p.item.deleted) {
                        (void)v.db().exec("DELETE FROM tombstones WHERE client_id = ?", {SqlArg(p.item.clientId)});
                    }
                }
                return {};
            });
            int64_t version = 0;
            getField(reply, "project_version", version);
            // Example: with known 40, a reply of 41 moves known to 41. A reply of 43 means another
            // writer took 41 and 42, so known stays 40 and those versions are pulled next time.
            if (contiguous && version == known + 1) known = version;
            else contiguous = false;
        }
        batch.clear();
        bytes = 0;
    }
};

syncResult syncLocked(const cloudClient& c, configStore& store, Vault& v, bool full, Project p) {
    syncResult res;
    SyncSummary& sum = res.summary;
    auto done = [&](Error e) {
        res.error = std::move(e);
        return res;
    };
    auto& slots = syncSlots();

    // A shared project (non-empty role) only runs the shared backfill slot and reports success.
    if (!p.role.empty()) {
        if (slots.sharedBackfill) slots.sharedBackfill(c, store, v, p);
        return res;
    }
    auto master = masterKey();
    if (!master) return done(master.error());
    auto ensured = ensureCloudProject(c, store, *master, p);
    if (!ensured) return done(ensured.error());
    const std::string cloudID = ensured->id;
    const std::string& key = ensured->key;

    // A new binding resets both version cursors and forces a full pass, both in the store and in
    // this pass's copy.
    if (cloudID != p.cloudProjectId) {
        (void)store.updateProject(p.id, [&](Project& q) -> Result<void> {
            q.cloudProjectId = cloudID;
            q.cloudVersion = 0;
            q.boardVersion = 0;
            return {};
        });
        p.cloudProjectId = cloudID;
        p.cloudVersion = 0;
        p.boardVersion = 0;
        p.vaultSplitBackfilledAt = 0;
        full = true;
    }
    if (slots.backfill)
        for (const auto& line : slots.backfill(c, store, v, cloudID, key, p))
            sum.errors.push_back("vault split backfill: " + line);
    reconcileIcon(c, store, p.id, cloudID, key, ensured->meta);

    // Pull.
    if (p.cloudVersion == 0) full = true;
    // A full pass lists from version 0; otherwise it lists from the stored cursor.
    auto items = listItems(c, cloudID, full ? 0 : p.cloudVersion);
    if (!items) return done(wrap(items.error(), "pull"));

    int64_t highest = 0;
    std::optional<int64_t> firstFailed; // the lowest version whose apply failed
    std::set<std::string> seen, unreadable;
    std::vector<remoteRef> refs;
    bool needBackfill = false;
    // A failed apply records the lowest failing version. An apply that changed the row counts as
    // pulled.
    auto applied = [&](const Result<bool>& r, int64_t version) {
        if (!r) {
            firstFailed = std::min(firstFailed.value_or(version), version);
            return;
        }
        if (*r) ++sum.pulled;
    };
    // Applies one readable live item; `remember` keeps secrets and context files for the duplicate finder.
    auto applyRecord = [&](const cloudItem& it, const std::string& text, bool remember) {
        int64_t ts = payloadTS(text);
        auto rec = recordMap(text);
        if (it.kind == "note") {
            // Another kind's record relabelled as a note stays out: a local note's text may be
            // sent back readable.
            if (!rec || carriesAnotherKindsFields(*rec)) return;
            std::string id, name, content;
            readKey(*rec, "id", id);
            readKey(*rec, "name", name);
            readKey(*rec, "content", content);
            if (name.empty()) return;
            if (id.empty()) id = it.clientId;
            std::optional<std::string> parent, icon;
            std::optional<double> order;
            // Optional note fields are taken only when they have the expected JSON type; otherwise
            // the row keeps its own values.
            if (rec->contains("parent_id") && (*rec)["parent_id"].is_string()) parent = (*rec)["parent_id"];
            if (rec->contains("icon") && (*rec)["icon"].is_string()) icon = (*rec)["icon"];
            if (rec->contains("sort_order") && (*rec)["sort_order"].is_number()) order = (*rec)["sort_order"];
            applied(applyRemoteNote(v, p.id, ts, id, name, content, parent, icon, order), it.version);
        } else if (it.kind == "secret") {
            if (!rec) return;
            std::string id, k, value, desc;
            bool disabled = false;
            readKey(*rec, "id", id);
            readKey(*rec, "key", k);
            readKey(*rec, "value", value);
            readKey(*rec, "description", desc);
            readKey(*rec, "is_disabled", disabled);
            if (k.empty()) return;
            if (id.empty()) id = it.clientId;
            // Secrets are remembered by lower-cased key, so keys differing only in case count as
            // duplicates.
            if (remember) refs.push_back({it.clientId, "secret", toLowerAscii(k)});
            applied(applyRemoteSecret(v, p.id, ts, id, k, value, desc, disabled), it.version);
        } else if (it.kind == "context_file") {
            if (!rec) return;
            std::string id, name, content, desc;
            bool disabled = false;
            readKey(*rec, "id", id);
            readKey(*rec, "name", name);
            readKey(*rec, "content", content);
            readKey(*rec, "description", desc);
            readKey(*rec, "is_disabled", disabled);
            if (name.empty()) return;
            if (id.empty()) id = it.clientId;
            if (remember) refs.push_back({it.clientId, "context_file", toLowerAscii(name)});
            applied(applyRemoteContext(v, p.id, ts, id, name, content, desc, disabled), it.version);
        } else if (it.kind == "document") {
            if (slots.applyDocument) applied(slots.applyDocument(v, p, it.clientId, text, ts, sum.errors), it.version);
        }
    };
    // Rows deleted here whose deletion is still to be sent: a live item of theirs does not bring
    // them back while that deletion may go out (a pass that holds the deletions back applies them).
    std::set<std::string> pendingDeletes;
    (void)v.db().each("SELECT client_id FROM tombstones WHERE project_id = ?", {SqlArg(p.id)}, [&](const SqlRow& r) {
        pendingDeletes.insert(r.text(0));
        return true;
    });
    std::vector<std::pair<const cloudItem*, std::string>> heldForDeletion;
    // Each item's version is kept whatever happens to it; the pull runs in one transaction so
    // that a page of items costs one commit.
    auto applyAll = [&]() -> Result<void> {
        for (const auto& it : *items) {
            // highest covers every listed item, including deleted, skipped and unreadable ones.
            highest = std::max(highest, it.version);
            if (it.deleted) {
                seen.insert(it.clientId);
                auto d = deleteByClientID(v, p.id, it.kind, it.clientId, parseISO(it.deletedAt));
                if (!d) {
                    firstFailed = std::min(firstFailed.value_or(it.version), it.version);
                    continue;
                }
                if (d->deleted) ++sum.deleted;
                if (!d->kept.empty()) markRowDirty(v, it.kind, d->kept);
                continue;
            }
            // A note written by someone other than the project owner is not applied. It still
            // counts as seen, so a full pass does not treat it as missing.
            if (it.kind == "note" && it.authorUserId && !ensured->ownerID.empty() &&
                *it.authorUserId != ensured->ownerID) {
                seen.insert(it.clientId);
                continue;
            }
            // A note that arrived without readable content or without ciphertext requests the
            // backfill reset below.
            if (it.kind == "note" && (!it.content || it.ciphertext.empty())) needBackfill = true;
            auto text = itemRecord(key, it);
            if (!text) {
                sum.errors.push_back(format("%s item could not be read", it.kind.c_str()));
                unreadable.insert(it.clientId);
                continue;
            }
            seen.insert(it.clientId);
            if (pendingDeletes.contains(it.clientId)) {
                heldForDeletion.emplace_back(&it, std::move(*text));
                continue;
            }
            applyRecord(it, *text, true);
        }
        return {};
    };
    // The transaction's result is ignored; failures inside it are recorded per item through
    // firstFailed.
    if (!items->empty()) (void)v.db().writeTransaction(applyAll);
    if (slots.fetchMissingDocumentFiles) sum.pulled += slots.fetchMissingDocumentFiles(c, v, p, cloudID, key);

    if (needBackfill) {
        auto stored = store.findProject(p.id);
        // Clears the stored backfill mark only when it is set.
        if (stored && stored->vaultSplitBackfilledAt != 0)
            (void)store.updateProject(p.id, [](Project& q) -> Result<void> {
                q.vaultSplitBackfilledAt = 0;
                return {};
            });
    }

    if (full) {
        // Duplicate secrets and context files found on a full pass become tombstones, pushed below
        // like user deletions.
        for (const auto& victim : dedupeVictims(refs)) {
            pendingDeletes.insert(victim.clientID);
            (void)v.db().exec("INSERT OR REPLACE INTO tombstones (client_id, project_id, kind, created_at) VALUES "
                              "(?, ?, ?, ?)",
                              {SqlArg(victim.clientID), SqlArg(p.id), SqlArg(victim.kind), SqlArg(v.now())});
        }
        // An item this computer cannot read is still in the cloud: its row is not pushed over it.
        std::set<std::string> present = seen;
        present.insert(unreadable.begin(), unreadable.end());
        // Rows whose client id is in present are left alone; the call receives seen plus
        // unreadable ids.
        v.markMissingDirty(p.id, present);
    }

    // Push. Rows are read a page at a time and sent as batches fill, so memory holds one batch
    // whatever the vault's size; the batches are those pushBatchesApart makes of the whole list.
    pushStream push{c, v, "/v1/projects/" + escapePathSegment(cloudID) + "/items", sum,
                    std::max(highest, full ? int64_t(0) : p.cloudVersion)};
    struct kindOf {
        const char* kind;
        const char* table;
    };
    for (auto k : {kindOf{"secret", "secrets"}, kindOf{"context_file", "context_files"}, kindOf{"note", "notes"}}) {
        std::string after;
        for (;;) {
            // Each page holds at most kPushBatchItems dirty rows, and after moves to the last id
            // read, including rows that did not open.
            auto page = dirtyPage(v, k.kind, p.id, after, kPushBatchItems);
            if (!page) return done(page.error());
            if (page->empty()) break;
            for (const auto& d : *page) {
                after = d.id;
                if (d.clientID.empty()) continue; // a row that did not open
                // Secrets and context files are sealed; notes are sent as readable items.
                Result<pushItem> it = std::string(k.kind) == "secret"         ? sealedItem(key, k.kind, d.clientID, secretRecord(d))
                                      : std::string(k.kind) == "context_file" ? sealedItem(key, k.kind, d.clientID, contextRecord(d))
                                                                              : readableItem(key, k.kind, d.clientID, noteRecord(d));
                // A row whose item cannot be built is not added and stays dirty.
                if (it) push.add({std::move(*it), clearRef{k.table, d.id, d.updatedAt}});
            }
        }
    }
    // Documents are collected here but added only after the other items are flushed, so they never
    // share a batch with them.
    std::vector<pending> documents;
    if (slots.dirtyDocuments) {
        auto docs = slots.dirtyDocuments(c, v, p, cloudID, key, sum.errors);
        if (!docs) return done(docs.error());
        for (auto& [it, ref] : *docs) documents.push_back({std::move(it), ref});
    }
    if (slots.emptyDocumentBlobTrash) slots.emptyDocumentBlobTrash(c, v, p, cloudID);

    int64_t tombstones = 0;
    if (auto n = v.db().query("SELECT COUNT(*) FROM tombstones WHERE project_id = ?", {SqlArg(p.id)}); n && !n->empty())
        tombstones = (*n)[0].integer(0);
    if (tombstones > 0) {
        // The rows count is the number of cloud items seen on this pass, so a partial pass sees
        // few rows.
        if (auto reason = runawayDeleteReason(tombstones, static_cast<int64_t>(seen.size()), full)) {
            sum.errors.push_back(*reason);
            logf("sync", "%s", reason->c_str());
            // A full pass that holds the deletions back gives them up: the rows come back from the
            // cloud, and the deletions are never sent unless the user deletes again.
            if (full) {
                bool documentBack = false;
                (void)v.db().writeTransaction([&]() -> Result<void> {
                    for (const auto& [it, text] : heldForDeletion) {
                        applyRecord(*it, text, false);
                        documentBack = documentBack || it->kind == "document";
                    }
                    // Only those this pass knew of: a deletion made meanwhile waits for the next pass.
                    for (const auto& cid : pendingDeletes)
                        TRY(v.db().exec("DELETE FROM tombstones WHERE project_id = ? AND client_id = ?",
                                        {SqlArg(p.id), SqlArg(cid)}));
                    return {};
                });
                if (documentBack && slots.fetchMissingDocumentFiles)
                    sum.pulled += slots.fetchMissingDocumentFiles(c, v, p, cloudID, key);
            }
        } else {
            // Tombstones are paged by client id, and each becomes a deletion item with no content.
            std::string after;
            for (;;) {
                auto rows = v.db().query("SELECT client_id, kind FROM tombstones WHERE project_id = ? AND client_id > ? "
                                         "ORDER BY client_id LIMIT ?",
                                         {SqlArg(p.id), SqlArg(after), SqlArg(static_cast<int64_t>(kPushBatchItems))});
                if (!rows || rows->empty()) break;
                for (const auto& r : *rows) {
                    after = r.text(0);
                    // Tombstones with an empty client id or kind are skipped.
                    if (!r.text(0).empty() && !r.text(1).empty())
                        push.add({{r.text(0), r.text(1), "", std::nullopt, true}, std::nullopt});
                }
            }
        }
    }
    // This flush sends everything before the documents; the second flush sends the documents' last
    // batch.
    push.flush();
    for (auto& d : documents) push.add(std::move(d));
    push.flush();
    int64_t known = push.known;
    std::optional<Error> firstBatchErr = push.firstErr;

    // The cursor is what the pushes proved, lowered to just before the lowest failed version.
    // Example: known 50 with a failure at 45 gives 44, so 45 is pulled again.
    int64_t cursor = known;
    if (firstFailed) cursor = std::min(cursor, *firstFailed - 1);
    if (cursor > 0 && cursor != p.cloudVersion) stampCursor(store, p.id, cursor);
    else if (firstFailed && cursor <= 0 && p.cloudVersion != 0) stampCursor(store, p.id, 0);

    // A push error is returned only after the cursor is saved, so the pull's progress is kept.
    if (firstBatchErr) return done(wrap(*firstBatchErr, "push"));
    return res;
}

} // namespace

syncResult syncProject(const cloudClient& c, configStore& store, Vault& v, bool full, const Project& p) {
    auto lock = passLock(p.id);
    std::lock_guard guard(*lock);
    // Another pass may have bound or moved the project while this one waited.
    Project current = p;
    if (auto fresh = store.findProject(p.id)) current = *fresh;
    return syncLocked(c, store, v, full, std::move(current));
}

// ---- every project ----

int64_t unbindDeletedCloudProject(configStore& store, const std::string& cloudID) {
    // Returns how many local projects were unbound; a failed update is not counted.
    int64_t n = 0;
    for (const auto& p : store.projects()) {
        if (p.cloudProjectId != cloudID) continue;
        auto r = store.updateProject(p.id, [](Project& q) -> Result<void> {
            q.cloudSync = false;
            q.cloudProjectId.clear();
            q.cloudVersion = 0;
            return {};
        });
        if (r) ++n;
    }
    return n;
}

int64_t dropLocalForDeletedRow(configStore& store, Vault* v, const std::string& cloudID) {
    // An empty cloud id matches nothing and removes nothing.
    if (cloudID.empty()) return 0;
    int64_t removed = 0;
    for (const auto& p : store.projects()) {
        if (p.cloudProjectId != cloudID) continue;
        // The global project is only unbound, never deleted.
        if (p.global) {
            (void)store.updateProject(p.id, [](Project& q) -> Result<void> {
                q.cloudSync = false;
                q.cloudProjectId.clear();
                q.cloudVersion = 0;
                return {};
            });
            continue;
        }
        // The vault's rows are purged before the project is deleted. If the purge fails, the
        // project is kept and logged. A null vault skips the purge.
        if (v) {
            if (auto r = v->purgeProject(p.id); !r) {
                logf("cloud", "purging the rows of %s: %s", p.name.c_str(), r.error().message().c_str());
                continue;
            }
        }
        if (store.deleteProject(p.id)) ++removed;
    }
    return removed;
}

SyncSummary syncAll(const cloudClient& c, configStore& store, Vault& v, bool full) {
    SyncSummary sum;
    // Picks up config changes made outside this process before the walk.
    store.reloadIfChanged();
    for (const auto& p : store.projects()) {
        if (!p.cloudSync || !p.role.empty()) continue;
        auto r = syncProject(c, store, v, full, p);
        // A deleted cloud project is not counted as failed. Its project is unbound here, and the
        // rest are still synced.
        if (r.error && r.error->is(errProjectDeleted)) {
            // The project is kept on this computer, unlinked; the page offers to remove it.
            unbindDeletedCloudProject(store, p.cloudProjectId);
            sum.errors.push_back(format("%s: its cloud project was deleted; the project stays on this computer, "
                                        "no longer synced",
                                        p.name.c_str()));
            continue;
        }
        sum.pushed += r.summary.pushed;
        sum.pulled += r.summary.pulled;
        sum.deleted += r.summary.deleted;
        sum.errors.insert(sum.errors.end(), r.summary.errors.begin(), r.summary.errors.end());
        if (r.error) {
            // failed and unreachable feed noteSync, which reports offline only when the two counts
            // are equal.
            ++sum.failed;
            if (isCloudUnreachable(*r.error)) ++sum.unreachable;
            sum.errors.push_back(format("%s: %s", p.name.c_str(), r.error->message().c_str()));
        }
    }
    return sum;
}

} // namespace vesk
