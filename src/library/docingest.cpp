/*
 * Turns the drop files the hook leaves in a folder into document rows. One pass lists the
 * non-hidden ".json" files in name order and reloads the config once. For each drop whose working
 * folder belongs to a project with an empty role, it notes the document through noteDocument and
 * stores any snapshot file the drop names. Every drop file is unlinked after it is looked at. Its
 * snapshot file is unlinked too when the drop parsed, so a pass consumes what it saw.
 */
#include "library/docingest.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "library/dochook.h"
#include "library/documents.h"
#include "store/config.h"

namespace vesk {

namespace {

// The byte cap handed to readSmallFile for each drop: 1u << 20, which is 1048576.
constexpr size_t kDropLimit = 1u << 20;

// A folder that cannot be opened gives an empty list. Sorting makes drops handled in name order.
std::vector<std::string> dropNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with('.') && name.ends_with(".json")) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A snapshot is taken only by a plain name inside the drop folder: a drop written by any
// process of a tab must not make Vesk seal, or delete, a file elsewhere.
bool plainName(const std::string& name) { return isSafeName(name) && !name.starts_with('.'); }

} // namespace

int ingestDocumentDrops(Vault& vault, configStore& config, const ClaudeAccountLookup& account,
                        const std::string& dropDir) {
    auto names = dropNames(dropDir);
    // Returning here means an empty or missing folder costs no config reload.
    if (names.empty()) return 0;
    config.reloadIfChanged();
    int noted = 0;
    for (const auto& name : names) {
        std::string path = joinPath(dropDir, name);
        documentDrop drop;
        bool read = false;
        if (auto text = readSmallFile(path, kDropLimit)) {
            if (auto j = parseJson(*text); j && rec::read(*j, drop, rec::Mode::checked, "drop")) read = true;
        }
        // A drop without docId or cwd makes no row, but it is still deleted below.
        if (read && !drop.docId.empty() && !drop.cwd.empty()) {
            auto project = config.projectForDirectory(drop.cwd);
            // Only a project with an empty role takes documents. Drops for other projects are
            // deleted unnoted.
            if (project && project->role.empty()) {
                std::string email = account(drop.configDir);
                if (auto id = noteDocument(vault, project->id, email, drop)) {
                    noted++;
                    // The snapshot is stored only after noteDocument gave a row id. A failing
                    // setDocumentSnapshot is ignored, and the drop still counts as noted.
                    if (!drop.snapshotFile.empty() && plainName(drop.snapshotFile)) {
                        if (auto data = readSmallFile(joinPath(dropDir, drop.snapshotFile), kHookReadLimit))
                            (void)setDocumentSnapshot(vault, *id, drop.snapshotName, *data);
                    }
                }
            }
        }
        ::unlink(path.c_str());
        // The snapshot's name is known only from a parsed drop. plainName is checked again so only
        // a file inside dropDir is unlinked.
        if (read && !drop.snapshotFile.empty() && plainName(drop.snapshotFile))
            ::unlink(joinPath(dropDir, drop.snapshotFile).c_str());
    }
    return noted;
}

} // namespace vesk
