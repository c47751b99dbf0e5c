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
    // TRY returns needVault's error at once, so fn's result type must be able to hold that error;
    // otherwise fn runs on the vault.
    Vault* v = TRY(app.needVault());
    return fn(*v);
}

} // namespace

// Each binding wraps one library call through withVault, passing its arguments on unchanged.
VESK_BOUND(ListNotes, [](App& app, std::string project) {
    return withVault(app, [&](Vault& v) { return listNotes(v, project); });
});
VESK_BOUND(ListStickyNotes, [](App& app) { return withVault(app, [&](Vault& v) { return stickyNotes(v); }); });
VESK_BOUND(GetNoteContent, [](App& app, std::string id) {
    return withVault(app, [&](Vault& v) { return noteContent(v, id); });
});
VESK_BOUND(SaveNoteContent, [](App& app, std::string id, std::string content) {
    return withVault(app, [&](Vault& v) { return saveNote(v, id, content); });
});
VESK_BOUND(AddNote, [](App& app, std::string project, std::string name, std::string content, std::string sticky) {
    // Always a top-level page that is not local-only.
    return withVault(app, [&](Vault& v) { return addNotePage(v, project, "", name, content, sticky, false); });
});
VESK_BOUND(CreateStickyNote, [](App& app, std::string folder) {
    return withVault(app, [&](Vault& v) -> Result<NoteMeta> {
        // Without a loaded config this fails with the same message createStickyNote gives for a
        // folder that has no project.
        if (!app.config) return fail(format("no project for %s", folder.c_str()));
        return createStickyNote(v, *app.config, folder);
    });
});
VESK_BOUND(UpdateNoteMeta, [](App& app, std::string id, std::string name) {
    return withVault(app, [&](Vault& v) { return updateNoteMeta(v, id, name); });
});
VESK_BOUND(SetNoteSticky, [](App& app, std::string id, std::string path) {
    return withVault(app, [&](Vault& v) { return setNoteSticky(v, id, path); });
});
VESK_BOUND(ClearStickyForPath, [](App& app, std::string path) {
    // Unlike the others this returns nothing: with no vault it does nothing, and an update failure
    // is dropped.
    if (auto v = app.needVault()) clearStickyForPath(**v, path);
});
VESK_BOUND(DeleteNote, [](App& app, std::string id) {
    return withVault(app, [&](Vault& v) { return deleteNote(v, id); });
});
VESK_BOUND(AddNotePage, [](App& app, std::string project, std::string parent, std::string name) {
    // A page made here starts with an empty body and no pin.
    return withVault(app, [&](Vault& v) { return addNotePage(v, project, parent, name, "", "", false); });
});
VESK_BOUND(MoveNote, [](App& app, std::string id, std::string parent, double order) {
    // The order goes through unchanged; moveNote refuses a parent inside the page's own subtree.
    return withVault(app, [&](Vault& v) { return moveNote(v, id, parent, order); });
});
VESK_BOUND(SetNoteIcon, [](App& app, std::string id, std::string icon) {
    return withVault(app, [&](Vault& v) { return setNoteIcon(v, id, icon); });
});
VESK_BOUND(DeleteNotePage, [](App& app, std::string id, bool withChildren) {
    return withVault(app, [&](Vault& v) { return deleteNotePage(v, id, withChildren); });
});

} // namespace vesk
