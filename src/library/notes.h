// Notes: pages written in place, kept in a tree per project (parents by client id, so that a tree
// survives the sync), and sticky notes pinned to a folder. Bodies are sealed under the vault key
// and opaque here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/notes_slot.h"


namespace vesk {

class Vault;
class SqlRow;
class configStore;

// The project's notes, the most recently updated first.
Result<std::vector<NoteMeta>> listNotes(Vault& v, std::string_view project);
// Every pinned note of every project.
Result<std::vector<NoteMeta>> stickyNotes(Vault& v);
Result<std::string> noteContent(Vault& v, std::string_view id);
// No row: no change, no error.
Result<void> saveNote(Vault& v, std::string_view id, std::string_view content);
// The one way a note is made; parent empty: a top-level page.
Result<NoteMeta> addNotePage(Vault& v, std::string_view project, std::string_view parent, std::string_view name,
                             std::string_view content, std::string_view stickyPath, bool localOnly);
// name, else "name 2", "name 3", … : unique within the project (ASCII case ignored), leaving
// one id out.
std::string uniqueNoteName(Vault& v, std::string_view project, std::string_view name, std::string_view leaveOut);
// The page's identity across devices: its client id, else its row id.
Result<std::string> noteClientID(Vault& v, std::string_view project, std::string_view id);
Result<void> updateNoteMeta(Vault& v, std::string_view id, std::string_view name);
Result<void> moveNote(Vault& v, std::string_view id, std::string_view parent, double order);
Result<void> setNoteIcon(Vault& v, std::string_view id, std::string_view icon);
// Pinning travels nowhere: neither the change time nor the dirty flag moves.
Result<void> setNoteSticky(Vault& v, std::string_view id, std::string_view path);
void clearStickyForPath(Vault& v, std::string_view path);
Result<void> deleteNote(Vault& v, std::string_view id);
// With children: the whole subtree goes; without: its pages move up to its parent, after the
// siblings, in their order.
Result<void> deleteNotePage(Vault& v, std::string_view id, bool withChildren);
// The row ids of the pages directly under a page, by order.
Result<std::vector<std::string>> childNotes(Vault& v, std::string_view project, std::string_view clientId);
// Rows of the nine columns id, project id, name, sticky path, updated at, created at, parent row
// id, icon, sort order.
Result<std::vector<NoteMeta>> scanNotes(const std::vector<SqlRow>& rows);

// A sticky note for a folder: in the folder's project, else (local-only) in the global project.
Result<NoteMeta> createStickyNote(Vault& v, configStore& config, std::string_view folder);
// "<last path element> · Mar 5, 09:07" in local time.
std::string stickyNoteName(std::string_view folder, int64_t unixSeconds);

// What the project export and import take from here.
NoteSlot notesSlot();

} // namespace vesk
