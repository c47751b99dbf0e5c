// What the store's project export and import use of the notes store, which lives in the notes
// library. The library fills App's slot at start-up; while the slot is empty this build keeps no
// notes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class Vault;

// One note or page of a project.
struct NoteMeta {
    std::string id;
    std::string projectId;
    std::string name;
    std::string stickyPath;
    int64_t updatedAt = 0; // Unix seconds
    int64_t createdAt = 0;
    std::string parentId;
    std::string icon;
    double order = 0;
};
inline auto recordFields(const NoteMeta*) {
    using R = NoteMeta;
    return rec::fields(rec::req("id", &R::id), rec::req("projectId", &R::projectId), rec::req("name", &R::name),
                       rec::req("stickyPath", &R::stickyPath), rec::req("updatedAt", &R::updatedAt),
                       rec::req("createdAt", &R::createdAt), rec::req("parentId", &R::parentId),
                       rec::req("icon", &R::icon), rec::req("order", &R::order));
}

struct NoteSlot {
    // Every note and page of the project as one flat list.
    std::function<Result<std::vector<NoteMeta>>(Vault&, std::string_view project)> listNotes;
    // The note's content, opened.
    std::function<Result<std::string>(Vault&, std::string_view id)> noteContent;
    // A new page (parent empty: top level); the name is made unique within the project.
    std::function<Result<NoteMeta>(Vault&, std::string_view project, std::string_view parent, std::string_view name,
                                   std::string_view content, std::string_view stickyPath, bool localOnly)>
        addNotePage;

    bool empty() const { return !listNotes || !noteContent || !addNotePage; }
};

} // namespace vesk
