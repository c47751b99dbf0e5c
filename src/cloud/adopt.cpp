// Adoption of owned and shared cloud projects.
#include "cloud/adopt.h"

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "cloud/docsync.h"
#include "cloud/events.h"
#include "cloud/sync.h"
#include "store/crypto.h"
#include "store/projects.h"
#include "store/vault.h"

namespace vesk {

namespace {

// An owned cloud project with its opened key and metadata.
struct row {
    // key is the project key opened from wrappedPk with the master key (exactly 32 bytes, as
    // checked when rows are built); meta is the metadata decrypted with it.
    cloudProject project;
    std::string key;
    projectMeta meta;
};

// Binds a local project as owned and synced: role and the unshared id are cleared. The versions
// reset to 0 only when the cloud id changes, so re-binding the same id keeps sync progress; the
// update's result is discarded.
void bindOwned(configStore& store, const std::string& localID, const std::string& cloudID) {
    (void)store.updateProject(localID, [&](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.role.clear();
        q.unsharedCloudProjectId.clear();
        if (q.cloudProjectId != cloudID) {
            q.cloudProjectId = cloudID;
            q.cloudVersion = 0;
            q.boardVersion = 0;
        }
        return {};
    });
}

} // namespace

bool localNameTaken(configStore& store, const std::string& name) {
    // Compares with sameName against every local project, member projects included.
    for (const auto& p : store.projects())
        if (sameName(p.name, name)) return true;
    return false;
}

// A current binding is searched first, then a project that was unbound when its share vanished
// (unsharedCloudProjectId). A project shared again is thus reused rather than created twice, and a
// current binding always wins.
std::optional<Project> memberProjectFor(configStore& store, const std::string& cloudID) {
    auto all = store.projects();
    for (const auto& p : all)
        if (p.cloudProjectId == cloudID) return p;
    for (const auto& p : all)
        if (!p.unsharedCloudProjectId.empty() && p.unsharedCloudProjectId == cloudID) return p;
    return std::nullopt;
}

// Only member projects (non-empty role) bound to an id missing from listed are touched. Their id
// moves to unsharedCloudProjectId and sync switches off, while the role is kept so
// memberProjectFor can find them again. Only successful updates are counted.
int64_t markVanishedMemberProjects(configStore& store, const std::set<std::string>& listed) {
    int64_t n = 0;
    for (const auto& p : store.projects()) {
        if (p.role.empty() || p.cloudProjectId.empty() || listed.contains(p.cloudProjectId)) continue;
        auto r = store.updateProject(p.id, [](Project& q) -> Result<void> {
            q.unsharedCloudProjectId = q.cloudProjectId;
            q.cloudSync = false;
            q.cloudProjectId.clear();
            q.boardVersion = 0;
            return {};
        });
        if (r) ++n;
    }
    return n;
}

// Picks a free local name. The owner's trimmed display name is used, or failing that their email:
// "Notes" becomes "Notes (ops team)". If that is taken, "Notes (2)" up to "Notes (99)" are tried.
// The last fallback uses the id prefix and is not checked.
std::string sharedProjectName(const cloudClient& c, configStore& store, const std::string& name,
                              const cloudProject& cp) {
    std::string label;
    if (!cp.ownerId.empty()) {
        // A failed member lookup simply leaves no label, so the numbered names are tried.
        if (auto members = projectMembers(c, cp.id)) {
            for (const auto& m : *members) {
                std::string uid, display, email;
                getField(m, "user_id", uid);
                if (uid != cp.ownerId) continue;
                getField(m, "display_name", display);
                getField(m, "email", email);
                label = std::string(trimSpace(display));
                if (label.empty()) label = email;
                break;
            }
        }
    }
    if (!label.empty()) {
        std::string named = format("%s (%s)", name.c_str(), label.c_str());
        if (!localNameTaken(store, named)) return named;
    }
    for (int n = 2; n <= 99; ++n) {
        std::string numbered = format("%s (%d)", name.c_str(), n);
        if (!localNameTaken(store, numbered)) return numbered;
    }
    return format("%s (%s)", name.c_str(), idPrefix(cp.id).c_str());
}

// Copies a cloud project's live items into the local project localID, decrypting with key. It
// returns how many items changed and a line for each item not carried over; adoptOwnedProjects
// deletes the cloud duplicate only when that list is empty.
Result<mergeOutcome> mergeItemsInto(const cloudClient& c, Vault& v, const std::string& localID,
                                    const std::string& key, const std::string& cloudID, const std::string& ownerID) {
    auto items = TRY(listItems(c, cloudID));
    mergeOutcome out;
    // A failed apply adds a line; true counts as one change; false adds nothing.
    auto count = [&](const Result<bool>& r, const cloudItem& it) {
        if (!r) out.left.push_back(format("%s %s could not be stored here", it.kind.c_str(), idPrefix(it.clientId).c_str()));
        else if (*r) ++out.changed;
    };
    for (const auto& it : items) {
        if (it.deleted) continue;
        // When ownerID is empty or the note names no author, the note is moved like any other
        // item.
        if (it.kind == "note" && it.authorUserId && !ownerID.empty() && *it.authorUserId != ownerID) {
            // Only the owner's notes move; another member's note stays where it was written.
            out.left.push_back(format("note %s was written by another member", idPrefix(it.clientId).c_str()));
            continue;
        }
        auto text = itemRecord(key, it);
        if (!text) {
            out.left.push_back(format("%s %s could not be read", it.kind.c_str(), idPrefix(it.clientId).c_str()));
            continue;
        }
        int64_t ts = payloadTS(*text);
        auto rec = recordMap(*text);
        std::string id;
        if (rec) readKey(*rec, "id", id);
        // Records without their own id fall back to the item's client id.
        if (id.empty()) id = it.clientId;
        if (it.kind == "note" && rec) {
            std::string name, content;
            readKey(*rec, "name", name);
            readKey(*rec, "content", content);
            // A nameless note is skipped without a line, so it does not keep the duplicate from
            // being deleted; the same holds for a keyless secret and a nameless context file
            // below.
            if (name.empty()) continue;
            std::optional<std::string> parent, icon;
            std::optional<double> order;
            if (rec->contains("parent_id") && (*rec)["parent_id"].is_string()) parent = (*rec)["parent_id"];
            if (rec->contains("icon") && (*rec)["icon"].is_string()) icon = (*rec)["icon"];
            if (rec->contains("sort_order") && (*rec)["sort_order"].is_number()) order = (*rec)["sort_order"];
            count(applyRemoteNote(v, localID, ts, id, name, content, parent, icon, order), it);
        } else if (it.kind == "secret" && rec) {
            std::string k, value, desc;
            bool disabled = false;
            readKey(*rec, "key", k);
            readKey(*rec, "value", value);
            readKey(*rec, "description", desc);
            readKey(*rec, "is_disabled", disabled);
            if (k.empty()) continue;
            count(applyRemoteSecret(v, localID, ts, id, k, value, desc, disabled), it);
        } else if (it.kind == "context_file" && rec) {
            std::string name, content, desc;
            bool disabled = false;
            readKey(*rec, "name", name);
            readKey(*rec, "content", content);
            readKey(*rec, "description", desc);
            readKey(*rec, "is_disabled", disabled);
            if (name.empty()) continue;
            count(applyRemoteContext(v, localID, ts, id, name, content, desc, disabled), it);
        } else if (it.kind == "document") {
            auto doc = pulledDocument(*text, it.clientId);
            if (!doc) continue; // a document with no address: nothing to carry over
            // Files the document lists but this computer cannot take are noted, and the merge is
            // still attempted.
            if (doc->skippedFiles > 0)
                out.left.push_back(format("document %s lists files this computer cannot take",
                                          idPrefix(it.clientId).c_str()));
            auto merged = mergeDocument(c, v, localID, cloudID, key, *doc);
            if (!merged) {
                out.left.push_back(format("document %s could not be stored here", idPrefix(it.clientId).c_str()));
                continue;
            }
            if (merged->changed) ++out.changed;
            if (merged->missing > 0)
                out.left.push_back(format("%lld file(s) of document %s did not download",
                                          static_cast<long long>(merged->missing), idPrefix(it.clientId).c_str()));
        } else if (!rec) {
            out.left.push_back(format("%s %s is not readable", it.kind.c_str(), idPrefix(it.clientId).c_str()));
        } else {
            out.left.push_back(format("%s %s is of a kind this computer does not keep", it.kind.c_str(),
                                      idPrefix(it.clientId).c_str()));
        }
    }
    return out;
}

// Groups owned projects by case-folded metadata name. In each group the lowest id is the keeper
// and is bound to the local project of that name (or to Global); every other row is merged into
// that local project and then deleted in the cloud.
void adoptOwnedProjects(const cloudClient& c, configStore& store, Vault* v, const std::string& master,
                        const std::vector<cloudProject>& owned, adoptionTally& tally) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<row>> groups;
    for (const auto& cp : owned) {
        // Excluded projects are skipped before their key is unwrapped.
        if (store.isCloudExcluded(cp.id)) continue;
        auto key = gcmOpen(master, cp.wrappedPk);
        if (!key || key->size() != 32) {
            tally.errors.push_back(format("project %s: project key did not unwrap", idPrefix(cp.id).c_str()));
            continue;
        }
        auto meta = projectMetadata(*key, cp);
        if (!meta) {
            tally.errors.push_back(
                format("project %s: %s", idPrefix(cp.id).c_str(), meta.error().message().c_str()));
            continue;
        }
        // One case folding for the groups and for the local match below.
        std::string folded = foldedName(meta->name);
        // order keeps the groups in first-seen order, since iterating the map would go
        // alphabetically.
        if (!groups.contains(folded)) order.push_back(folded);
        groups[folded].push_back(row{cp, *key, *meta});
    }

    for (const auto& name : order) {
        auto& rows = groups[name];
        // Sorting by id makes the keeper the same cloud project whatever order the listing came
        // in.
        std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.project.id < b.project.id; });
        const row& keeper = rows.front();
        bool global = keeper.meta.name == kGlobalCloudName;
        std::string localName = global ? "Global" : keeper.meta.name;
        std::optional<Project> local;
        if (global) {
            local = store.globalProject();
        } else {
            for (const auto& p : store.projects())
                if (p.role.empty() && sameName(p.name, keeper.meta.name)) {
                    local = p;
                    break;
                }
        }
        // Bound but with sync off means it was switched off here, and the whole group is left
        // alone, duplicates included.
        if (local && !local->cloudSync && !local->cloudProjectId.empty()) continue; // switched off here
        if (!local) {
            if (global) continue; // the global project is never made under its cloud name
            auto made = store.createProject(localName, keeper.meta.description);
            if (!made) {
                tally.errors.push_back(format("project %s: %s", localName.c_str(), made.error().message().c_str()));
                continue;
            }
            local = *made;
            ++tally.adopted;
        }
        // The local icon is kept. Otherwise the first row whose icon is stored wins, and an iconAt
        // of 0 is passed as 1.
        bool hasIcon = !local->icon.empty();
        for (const auto& r : rows) {
            if (hasIcon || r.meta.icon.empty()) continue;
            if (store.setIconBytes(local->id, r.meta.icon, r.meta.iconAt > 0 ? r.meta.iconAt : 1)) hasIcon = true;
        }
        // The keeper is bound before duplicates merge, whether or not they merge completely.
        bindOwned(store, local->id, keeper.project.id);

        for (size_t i = 1; i < rows.size(); ++i) {
            const row& dup = rows[i];
            // Merging writes to the vault, so without one each duplicate is left in the cloud.
            if (!v) {
                tally.errors.push_back(format("merging duplicate of %s: the vault is not open", localName.c_str()));
                continue;
            }
            auto merged = mergeItemsInto(c, *v, local->id, dup.key, dup.project.id, dup.project.ownerId);
            if (!merged) {
                tally.errors.push_back(
                    format("merging duplicate of %s: %s", localName.c_str(), merged.error().message().c_str()));
                continue;
            }
            // Counted even when the duplicate is then kept because something was left.
            tally.pulled += merged->changed;
            if (!merged->left.empty()) {
                // Deleting it now would lose what did not arrive; the next adoption tries again.
                std::string why = merged->left.front();
                if (merged->left.size() > 1)
                    why += format(" (and %zu more)", merged->left.size() - 1);
                tally.errors.push_back(format("duplicate of %s kept in the cloud: %s", localName.c_str(), why.c_str()));
                continue;
            }
            // The duplicate is deleted only after every item arrived.
            if (auto del = c.doWith("DELETE", "/v1/projects/" + escapePathSegment(dup.project.id), nullptr, nullptr);
                !del)
                tally.errors.push_back(
                    format("removing duplicate of %s: %s", localName.c_str(), del.error().message().c_str()));
        }
    }
}

// Handles only editor and viewer shares. An existing member project is re-bound with the current
// role, and its versions reset if the cloud id changed. Otherwise the key is opened through the
// pins, and a local project is created under a free name.
void adoptSharedProjects(const cloudClient& c, configStore& store, const std::string& master,
                         const std::string& priv, adoptionTally& tally, const std::vector<cloudProject>& shared,
                         cloudState* st) {
    for (const auto& cp : shared) {
        if (cp.role != "editor" && cp.role != "viewer") continue;
        if (store.isCloudExcluded(cp.id)) continue;
        if (auto local = memberProjectFor(store, cp.id)) {
            // A project still bound to this id with sync off was switched off here and stays so.
            if (!local->cloudSync && local->cloudProjectId == cp.id) continue; // switched off here
            (void)store.updateProject(local->id, [&](Project& q) -> Result<void> {
                q.cloudSync = true;
                q.role = cp.role;
                q.unsharedCloudProjectId.clear();
                if (q.cloudProjectId != cp.id) {
                    q.cloudProjectId = cp.id;
                    q.cloudVersion = 0;
                    q.boardVersion = 0;
                }
                return {};
            });
            continue;
        }
        keyPins pins(st);
        // The pins look up this store's configuration.
        pins.config = &store;
        auto key = projectKeyFor(c, master, priv, cp.id, pins);
        if (!key) {
            tally.errors.push_back(
                format("shared project %s: %s", idPrefix(cp.id).c_str(), key.error().message().c_str()));
            continue;
        }
        auto meta = projectMetadata(*key, cp);
        if (!meta) {
            tally.errors.push_back(
                format("shared project %s: %s", idPrefix(cp.id).c_str(), meta.error().message().c_str()));
            continue;
        }
        std::string name = meta->name;
        // Only a name clash brings in the owner label or a number.
        if (localNameTaken(store, name)) name = sharedProjectName(c, store, name, cp);
        auto made = store.createProject(name, meta->description);
        if (!made) {
            tally.errors.push_back(
                format("shared project %s: %s", meta->name.c_str(), made.error().message().c_str()));
            continue;
        }
        // The icon's result and the binding update's result are both ignored; the project counts
        // as adopted either way.
        if (!meta->icon.empty()) (void)store.setIconBytes(made->id, meta->icon, meta->iconAt > 0 ? meta->iconAt : 1);
        (void)store.updateProject(made->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = cp.id;
            q.cloudVersion = 0;
            q.boardVersion = 0;
            q.role = cp.role;
            q.unsharedCloudProjectId.clear();
            return {};
        });
        ++tally.adopted;
    }
}

Result<adoptionTally> adoptProjects(const cloudClient& c, configStore& store, Vault* v, bool includeOwned,
                                    cloudState* st) {
    // The master key is required, and its absence fails the whole pass; the private key is
    // optional and stays empty when unavailable, so opening a shared project's key may then fail
    // per project.
    std::string master = TRY(masterKey());
    auto list = TRY(listProjectsAll(c));
    std::string priv;
    if (auto k = privateKey()) priv = *k;
    // Reloaded after the network listing, so the matching below sees the configuration as it is on
    // disk now.
    store.reloadIfChanged();

    adoptionTally tally;
    std::set<std::string> listed;
    std::vector<cloudProject> owned, shared;
    for (auto& cp : list) {
        // Each local project bound to a deleted cloud project gets a message, and is then unbound
        // and counted. Deleted ids stay out of listed.
        if (cp.deleted) {
            // Kept on this computer, unbound: a copy goes only when its user says so.
            for (const auto& p : store.projects())
                if (p.cloudProjectId == cp.id)
                    tally.errors.push_back(format("%s: its cloud project was deleted; the project stays on this "
                                                  "computer, no longer synced",
                                                  p.name.c_str()));
            tally.unbound += unbindDeletedCloudProject(store, cp.id);
            continue;
        }
        listed.insert(cp.id);
        (cp.role.empty() || cp.role == "owner" ? owned : shared).push_back(std::move(cp));
    }
    tally.vanished = markVanishedMemberProjects(store, listed);
    // Owned projects are adopted only when asked; shared projects always are.
    if (includeOwned) adoptOwnedProjects(c, store, v, master, owned, tally);
    adoptSharedProjects(c, store, master, priv, tally, shared, st);
    return tally;
}

// Returns the local role, an owner label and whether the project is bound. The label is looked up
// only for a bound member project, and it stays empty when the detail or member request fails or
// the owner id is empty.
Result<CloudSharedProject> cloudSharedProject(cloudState& st, const std::string& localID) {
    if (!st.host.config) return fail("the configuration is not open");
    auto p = st.host.config->findProject(localID);
    if (!p) return fail("project not found");
    CloudSharedProject out{p->role, "", !p->cloudProjectId.empty()};
    if (p->role.empty() || p->cloudProjectId.empty()) return out;
    cloudClient c = syncClient();
    auto detail = projectDetail(c, p->cloudProjectId);
    if (!detail || detail->project.ownerId.empty()) return out;
    if (auto members = projectMembers(c, p->cloudProjectId))
        for (const auto& m : *members) {
            std::string uid, display, email;
            getField(m, "user_id", uid);
            if (uid != detail->project.ownerId) continue;
            getField(m, "display_name", display);
            getField(m, "email", email);
            out.owner = std::string(trimSpace(display));
            // The trimmed display name is preferred, with the email when it is blank.
            if (out.owner.empty()) out.owner = email;
        }
    return out;
}

void fillAdoptionSlots(cloudSyncSlots& s) {
    // The sync's adoption slot passes includeOwned through and hands back adopted, pulled and the
    // error lines; it fails without a configuration.
    s.adoptProjects = [](cloudState& st, const cloudClient& c, Vault& v,
                         bool includeOwned) -> Result<cloudSyncSlots::adoptOutcome> {
        if (!st.host.config) return fail("the configuration is not open");
        auto tally = TRY(adoptProjects(c, *st.host.config, &v, includeOwned, &st));
        return cloudSyncSlots::adoptOutcome{tally.adopted, tally.pulled, std::move(tally.errors)};
    };
}

void wireAdoption(cloudState& st, cloudEventHooks& hooks) {
    // The event stream's hook adopts shared projects only. The vault is optional (null when the
    // getter is empty or fails), so owned duplicates are never merged here. st is captured by
    // reference and must outlive the hooks.
    hooks.adoptShared = [&st]() -> Result<bool> {
        if (!st.host.config) return fail("the configuration is not open");
        Vault* v = nullptr;
        if (st.host.vault)
            if (auto opened = st.host.vault()) v = *opened;
        auto tally = TRY(adoptProjects(syncClient(), *st.host.config, v, false, &st));
        for (const auto& line : foldRepeatedLines(tally.errors)) logLine("shared projects", line);
        // True when anything on this computer changed: a project adopted, removed, marked vanished
        // or unbound.
        return tally.adopted > 0 || tally.removed > 0 || tally.vanished > 0 || tally.unbound > 0;
    };
    // Prunes board caches, wakes the watcher, refreshes this device's capabilities and tells the
    // page the vault changed.
    hooks.afterAdopt = [&st] {
        if (st.host.pruneBoardCaches) st.host.pruneBoardCaches();
        if (st.host.wake) st.host.wake();
        refreshDeviceCaps(st);
        st.emit("vault:changed");
    };
}

} // namespace vesk
