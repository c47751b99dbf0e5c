// The notes operations the page calls on App: each takes the vault first. None emits an event:
// the page reloads what it changed.
#include "library/notes.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Runs fn with the vault, or answers errVaultUnavailable.
template <class F>
auto withVault(App& app, F fn) -> decltype(fn(std::declval<Vault&>())) {
    // When needVault fails, TRY returns that failure as this call's result, so fn never runs
    // without a vault; the return type is fn's own, and that Result type must be able to carry the
    // error.
    Vault* v = TRY(app.needVault());
    return fn(*v);
}

} // namespace

// Each entry maps a page operation's name to a handler that takes App first, then the page's
// arguments in order, and passes them straight to the notes library through withVault.
void bindNotes(BoundTable& t) {
    t.add("ListNotes", [](App& app, std::string project) {
        return withVault(app, [&](Vault& v) { return listNotes(v, project); });
    });
    t.add("ListStickyNotes", [](App& app) { return withVault(app, [&](Vault& v) { return stickyNotes(v); }); });
    t.add("GetNoteContent", [](App& app, std::string id) {
        return withVault(app, [&](Vault& v) { return noteContent(v, id); });
    });
    t.add("SaveNoteContent", [](App& app, std::string id, std::string content) {
        return withVault(app, [&](Vault& v) { return saveNote(v, id, content); });
    });
    t.add("AddNote", [](App& app, std::string project, std::string name, std::string content, std::string sticky) {
        // AddNote and AddNotePage (below) share addNotePage: AddNote passes an empty parent with
        // its content and sticky path, while AddNotePage passes a parent and empty content and
        // sticky path; both pass false last.
        return withVault(app, [&](Vault& v) { return addNotePage(v, project, "", name, content, sticky, false); });
    });
    t.add("CreateStickyNote", [](App& app, std::string folder) {
        return withVault(app, [&](Vault& v) -> Result<NoteMeta> {
            // createStickyNote needs the loaded configuration, so without one the call fails with
            // a message naming the folder instead of dereferencing a null config.
            if (!app.config) return fail(format("no project for %s", folder.c_str()));
            return createStickyNote(v, *app.config, folder);
        });
    });
    t.add("UpdateNoteMeta", [](App& app, std::string id, std::string name) {
        return withVault(app, [&](Vault& v) { return updateNoteMeta(v, id, name); });
    });
    t.add("SetNoteSticky", [](App& app, std::string id, std::string path) {
        return withVault(app, [&](Vault& v) { return setNoteSticky(v, id, path); });
    });
    t.add("ClearStickyForPath", [](App& app, std::string path) {
        // Unlike its neighbours, this handler returns nothing: with no vault the clear is skipped
        // without an error, and clearStickyForPath's own result is discarded.
        if (auto v = app.needVault()) clearStickyForPath(**v, path);
    });
    t.add("DeleteNote", [](App& app, std::string id) {
        return withVault(app, [&](Vault& v) { return deleteNote(v, id); });
    });
    t.add("AddNotePage", [](App& app, std::string project, std::string parent, std::string name) {
        return withVault(app, [&](Vault& v) { return addNotePage(v, project, parent, name, "", "", false); });
    });
    // The new position arrives as a double from the page and is passed unchanged, with the new
    // parent, to moveNote.
    t.add("MoveNote", [](App& app, std::string id, std::string parent, double order) {
        return withVault(app, [&](Vault& v) { return moveNote(v, id, parent, order); });
    });
    t.add("SetNoteIcon", [](App& app, std::string id, std::string icon) {
        return withVault(app, [&](Vault& v) { return setNoteIcon(v, id, icon); });
    });
    // withChildren is passed through as given; deleteNotePage decides what happens to the page's
    // descendants.
    t.add("DeleteNotePage", [](App& app, std::string id, bool withChildren) {
        return withVault(app, [&](Vault& v) { return deleteNotePage(v, id, withChildren); });
    });
}

} // namespace vesk
