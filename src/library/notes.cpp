/*
 * Keeps note pages in the vault's notes table with each body sealed under the vault key, arranged
 * per project as a tree in which a row's parent_cid holds its parent's client id, the client id
 * falling back to the row id. Every change meant to travel sets dirty = 1 and a new updated_at,
 * while pinning through sticky_path moves neither. Synced data can hold a loop in the tree, so
 * moveNote walks up with a visited set and deletePage skips pages it has already taken. Listings
 * share the kMetaColumns query, which turns the parent client id back into a row id, and scanNotes
 * decodes its rows.
 */
#include "library/notes.h"

#include <ctime>
#include <set>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/config.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Counted in bytes, not characters, and only the length is checked: any icon text within it is
// stored as given.
constexpr size_t kMaxIconBytes = 64;

// The nine columns scanNotes reads; the parent is the row of the same project (not the note
// itself) whose client id is the note's parent_cid.
constexpr const char* kMetaColumns =
    "SELECT n.id, n.project_id, n.name, n.sticky_path, n.updated_at, n.created_at,"
    " CASE WHEN n.parent_cid = '' THEN '' ELSE COALESCE((SELECT p.id FROM notes p WHERE p.project_id = n.project_id"
    " AND COALESCE(p.client_id, p.id) = n.parent_cid AND p.id <> n.id LIMIT 1), '') END,"
    " n.icon, n.sort_order FROM notes n ";

// The fields tree work needs; clientId is COALESCE(client_id, id), so a row with no client id is
// known by its row id.
struct PageRow {
    std::string project;
    std::string clientId;
    std::string parentCid;
};

// No row with that id gives "no such note"; a failing query passes its own error through.
Result<PageRow> pageRow(Vault& v, std::string_view id) {
    auto rows = TRY(v.db().query("SELECT project_id, COALESCE(client_id, id), parent_cid FROM notes WHERE id = ?", {id}));
    if (rows.empty()) return fail("no such note");
    return PageRow{rows[0].text(0), rows[0].text(1), rows[0].text(2)};
}

// The largest order among the project's pages under that parent; 0 when none (or unreadable).
double lastOrder(Vault& v, std::string_view project, std::string_view parentCid) {
    // MAX over no rows is NULL, which COALESCE turns into 0, so a failed query and an empty parent
    // both give 0 and the first new page gets order 1; siblings at 1 and 2.5 give 2.5, and
    // addNotePage then uses 3.5.
    auto rows = v.db().query("SELECT COALESCE(MAX(sort_order), 0) FROM notes WHERE project_id = ? AND parent_cid = ?",
                             {project, parentCid});
    return rows && !rows->empty() ? (*rows)[0].real(0) : 0;
}

// The page joins visited before anything else, so a child that loops back to it is skipped instead
// of recursing forever; with children the recursion is depth-first and removes each child before
// its parent.
Result<void> deletePage(Vault& v, std::string_view id, bool withChildren, std::set<std::string>& visited) {
    visited.insert(std::string(id));
    PageRow page = TRY(pageRow(v, id));
    auto children = TRY(childNotes(v, page.project, page.clientId));
    if (withChildren) {
        // Synced data may hold a loop: a page already on the way down is not taken again.
        for (const auto& child : children)
            if (!visited.contains(child)) TRY(deletePage(v, child, true, visited));
    } else if (!children.empty()) {
        // Children are appended after the page's siblings under the page's own parent: with the
        // largest sibling order 3 and two children, the children get 4 and 5 in their sort_order
        // order from childNotes.
        double m = lastOrder(v, page.project, page.parentCid);
        int64_t now = v.now();
        for (const auto& child : children) {
            // In a looped tree the page's parent may be one of its children: that one goes to the
            // top level rather than under itself.
            auto childRow = TRY(pageRow(v, child));
            std::string parent = childRow.clientId == page.parentCid ? "" : page.parentCid;
            m += 1;
            TRY(v.db().exec("UPDATE notes SET parent_cid = ?, sort_order = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                            {parent, m, now, child}));
        }
    }
    // The page's own row goes last, after its children were removed or moved.
    return deleteNote(v, id);
}

// Trailing slashes are dropped first: "/work/site/" gives "site", "site" with no slash gives
// itself, and a lone "/" gives an empty string.
std::string lastPathElement(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    size_t slash = folder.rfind('/');
    return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

} // namespace

// A row of any other width than nine cells fails the whole scan; the seventh cell is the parent as
// a row id, empty for a top-level page or when no other row carries the parent client id.
Result<std::vector<NoteMeta>> scanNotes(const std::vector<SqlRow>& rows) {
    std::vector<NoteMeta> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.cells.size() != 9) return fail("reading notes: a row has " + std::to_string(r.cells.size()) + " columns");
        out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.integer(4), r.integer(5), r.text(6), r.text(7),
                       r.real(8)});
    }
    return out;
}

Result<std::vector<NoteMeta>> listNotes(Vault& v, std::string_view project) {
    auto rows = TRY(v.db().query(std::string(kMetaColumns) + "WHERE n.project_id = ? ORDER BY n.updated_at DESC", {project}));
    return scanNotes(rows);
}

Result<std::vector<NoteMeta>> stickyNotes(Vault& v) {
    auto rows = TRY(v.db().query(std::string(kMetaColumns) + "WHERE n.sticky_path <> ''"));
    return scanNotes(rows);
}

Result<std::string> noteContent(Vault& v, std::string_view id) {
    auto rows = TRY(v.db().query("SELECT content FROM notes WHERE id = ?", {id}));
    if (rows.empty()) return fail("no such note");
    // The stored blob is unsealed here; an unsealing failure comes back as the error.
    return v.open(rows[0].text(0));
}

Result<void> saveNote(Vault& v, std::string_view id, std::string_view content) {
    // Sealing comes first, so a sealing failure leaves the stored body, updated_at and dirty flag
    // as they were.
    std::string sealed = TRY(v.seal(content));
    TRY(v.db().exec("UPDATE notes SET content = ?, updated_at = ?, dirty = 1 WHERE id = ?", {blob(sealed), v.now(), id}));
    return {};
}

std::string uniqueNoteName(Vault& v, std::string_view project, std::string_view name, std::string_view leaveOut) {
    std::string candidate(name);
    for (int n = 2;; ++n) {
        auto rows = v.db().query(
            "SELECT COUNT(*) FROM notes WHERE project_id = ? AND name = ? COLLATE NOCASE AND id <> ?",
            {project, candidate, leaveOut});
        // A failed query also ends the search, returning the current candidate without knowing it
        // is free.
        if (!rows || rows->empty() || (*rows)[0].integer(0) == 0) return candidate;
        // The suffix always goes on the original name, never on the previous candidate: "Plan"
        // taken and "Plan 2" taken gives "Plan 3".
        candidate = std::string(name) + " " + std::to_string(n);
    }
}

Result<std::string> noteClientID(Vault& v, std::string_view project, std::string_view id) {
    // Matching the project as well means a page id from another project is refused.
    auto rows = TRY(v.db().query("SELECT COALESCE(client_id, id) FROM notes WHERE id = ? AND project_id = ?", {id, project}));
    if (rows.empty()) return fail("no such page in this project");
    return rows[0].text(0);
}

// The name is trimmed, replaced by "Untitled" if empty and made unique; a parent must be a page of
// this project, and the new row stores its own id as its client id, so children can name it at
// once.
Result<NoteMeta> addNotePage(Vault& v, std::string_view project, std::string_view parent, std::string_view name,
                             std::string_view content, std::string_view stickyPath, bool localOnly) {
    std::string clean(trimSpace(name));
    if (clean.empty()) clean = "Untitled";
    clean = uniqueNoteName(v, project, clean, "");
    std::string parentCid;
    if (!parent.empty()) parentCid = TRY(noteClientID(v, project, parent));
    double order = lastOrder(v, project, parentCid) + 1;
    std::string sealed = TRY(v.seal(content));
    std::string id = vaultID();
    int64_t now = v.now();
    TRY(v.db().exec("INSERT INTO notes (id, project_id, name, content, sticky_path, created_at, updated_at, dirty,"
                    " client_id, local_only, parent_cid, icon, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, '', ?)",
                    {id, project, clean, blob(sealed), stickyPath, now, now, id, localOnly, parentCid, order}));
    // The parent comes back as the row id given, the same form kMetaColumns resolves parent_cid
    // to.
    return NoteMeta{id, std::string(project), clean, std::string(stickyPath), now, now, std::string(parent), "", order};
}

// A blank name fails rather than becoming "Untitled"; uniqueness leaves this row out, so renaming
// a page to its own name in other case keeps that name.
Result<void> updateNoteMeta(Vault& v, std::string_view id, std::string_view name) {
    std::string clean(trimSpace(name));
    if (clean.empty()) return fail("a note needs a name");
    PageRow page = TRY(pageRow(v, id));
    clean = uniqueNoteName(v, page.project, clean, id);
    TRY(v.db().exec("UPDATE notes SET name = ?, updated_at = ?, dirty = 1 WHERE id = ?", {clean, v.now(), id}));
    return {};
}

// Walks up from the new parent along parent_cid; meeting the page's own client id means the page
// would land in its own subtree. The walk stops at a top-level page, at a client id no row
// carries, or at a client id already seen. An empty parent makes the page top-level, and the order
// is stored as given.
Result<void> moveNote(Vault& v, std::string_view id, std::string_view parent, double order) {
    PageRow page = TRY(pageRow(v, id));
    std::string parentCid;
    if (!parent.empty()) {
        if (parent == id) return fail("a page cannot go inside itself");
        parentCid = TRY(noteClientID(v, page.project, parent));
        // Up from the new parent; the visited set ends the walk in a tree that already loops.
        std::set<std::string> visited;
        for (std::string cur = parentCid; !cur.empty() && !visited.contains(cur);) {
            if (cur == page.clientId) return fail("a page cannot go inside one of its own pages");
            visited.insert(cur);
            auto rows = TRY(v.db().query(
                "SELECT parent_cid FROM notes WHERE project_id = ? AND COALESCE(client_id, id) = ? LIMIT 1",
                {page.project, cur}));
            if (rows.empty()) break;
            cur = rows[0].text(0);
        }
    }
    TRY(v.db().exec("UPDATE notes SET parent_cid = ?, sort_order = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                    {parentCid, order, v.now(), id}));
    return {};
}

Result<void> setNoteIcon(Vault& v, std::string_view id, std::string_view icon) {
    if (icon.size() > kMaxIconBytes) return fail("that icon is not one Vesk knows");
    TRY(v.db().exec("UPDATE notes SET icon = ?, updated_at = ?, dirty = 1 WHERE id = ?", {icon, v.now(), id}));
    return {};
}

// Only sticky_path changes.
Result<void> setNoteSticky(Vault& v, std::string_view id, std::string_view path) {
    TRY(v.db().exec("UPDATE notes SET sticky_path = ? WHERE id = ?", {path, id}));
    return {};
}

// Unpins every note pinned to that path in any project; the result of the update is dropped.
void clearStickyForPath(Vault& v, std::string_view path) {
    (void)v.db().exec("UPDATE notes SET sticky_path = '' WHERE sticky_path = ?", {path});
}

Result<void> deleteNote(Vault& v, std::string_view id) {
    v.recordTombstone("notes", "note", id);
    TRY(v.db().exec("DELETE FROM notes WHERE id = ?", {id}));
    return {};
}

Result<void> deleteNotePage(Vault& v, std::string_view id, bool withChildren) {
    std::set<std::string> visited;
    return deletePage(v, id, withChildren, visited);
}

// The clientId test excludes the page itself even when its parent_cid names its own client id.
Result<std::vector<std::string>> childNotes(Vault& v, std::string_view project, std::string_view clientId) {
    auto rows = TRY(v.db().query("SELECT id FROM notes WHERE project_id = ? AND parent_cid = ?"
                                 " AND COALESCE(client_id, id) <> ? ORDER BY sort_order",
                                 {project, clientId, clientId}));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.text(0));
    return out;
}

// localtime_r gives local time; the day is not padded while hours and minutes are, so folder
// "/work/site" at 09:07 on March 5 gives "site · Mar 5, 09:07".
std::string stickyNoteName(std::string_view folder, int64_t unixSeconds) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    return lastPathElement(folder) + " \u00b7 " + format("%s %d, %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

Result<NoteMeta> createStickyNote(Vault& v, configStore& config, std::string_view folder) {
    // Reloaded first so a folder mapped since the last read is found.
    config.reloadIfChanged();
    auto project = config.projectForDirectory(folder);
    const bool own = project.has_value();
    if (!project) project = config.globalProject();
    if (!project) return fail(format("no project for %s", std::string(folder).c_str()));
    // The pin is the folder itself; a note in the global project is local-only, one in the
    // folder's own project is not.
    return addNotePage(v, project->id, "", stickyNoteName(folder, v.now()), "", folder, !own);
}

// Each entry only forwards to the function of the same name.
NoteSlot notesSlot() {
    NoteSlot s;
    s.listNotes = [](Vault& v, std::string_view project) { return listNotes(v, project); };
    s.noteContent = [](Vault& v, std::string_view id) { return noteContent(v, id); };
    s.addNotePage = [](Vault& v, std::string_view project, std::string_view parent, std::string_view name,
                       std::string_view content, std::string_view sticky, bool localOnly) {
        return addNotePage(v, project, parent, name, content, sticky, localOnly);
    };
    return s;
}

} // namespace vesk
