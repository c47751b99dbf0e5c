// Project export and import as the page calls them on App: the native file dialogs of the main
// window around the store's export and import.
#include "base/files.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/export.h"
#include "store/bound/projects.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Import files are read whole; an export this large is not one Vesk wrote.
constexpr size_t kImportFileMax = size_t(1) << 30;

// The path chosen in a native dialog of the main window; empty when cancelled or without a window.
std::string choose(App& app, const FileDialog& d) {
    if (!app.shell()) return "";
    auto picked = app.shell()->fileDialog(d);
    return picked.empty() ? "" : picked.front();
}

Result<std::string> ExportProjects(App& app, const std::vector<std::string>& ids, const std::string& password) {
    TRY(checkExportPassword(password));
    Vault* v = TRY(app.needVault());
    configStore* cfg = TRY(needConfig(app));
    cfg->reloadIfChanged();
    SysTime now = v->clock().now();
    auto data = TRY(collectExport(*v, *cfg, app.notes, ids, now));
    std::string file = TRY(sealExport(encodeExport(data), password));

    FileDialog d;
    d.kind = FileDialog::Kind::save;
    d.title = "Export Vesk projects";
    d.defaultName = exportFileName(now);
    std::string path = choose(app, d);
    if (path.empty()) return fail("export cancelled");
    // Written beside the chosen path and renamed over it, so a failed write leaves the old file.
    TRY(writeFileAtomic(path, file, kPrivateFile));
    return path;
}

Result<ImportProjectsSummary> ImportProjects(App& app, const std::string& password) {
    Vault* v = TRY(app.needVault());
    configStore* cfg = TRY(needConfig(app));
    FileDialog d;
    d.kind = FileDialog::Kind::openFile;
    d.title = "Import projects from a Vesk export";
    std::string path = choose(app, d);
    if (path.empty()) return fail("import cancelled");
    std::string file = TRY(readFileCapped(path, kImportFileMax));
    std::string payload = TRY(openExport(file, password));
    auto data = TRY(decodeExport(payload));
    auto summary = importExport(*v, *cfg, app.notes, data);
    refreshWorkspace(app);
    return summary;
}

} // namespace

void bindExport(BoundTable& t) {
    t.add("ExportProjects", [](App& app, std::vector<std::string> ids, std::string password) {
        return ExportProjects(app, ids, password);
    });
    t.add("ImportProjects", [](App& app, std::string password) { return ImportProjects(app, password); });
}

} // namespace vesk
