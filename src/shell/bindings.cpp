// The one list of areas whose operations the page may call. Each area's binding file defines
// its bind function (see shell/bound.h); a new area adds its line here.
#include "shell/bound.h"

namespace vesk {

// shell/
void bindApp(BoundTable& t);       // app.cpp
void bindWindows(BoundTable& t);   // windows.cpp
void bindSnapshot(BoundTable& t);  // snapshot_app.cpp
void bindThemes(BoundTable& t);    // theme.cpp
void bindTelemetry(BoundTable& t); // telemetry.cpp
void bindUpdates(BoundTable& t);   // update.cpp
// store/bound/
void bindProjects(BoundTable& t);
void bindGit(BoundTable& t);
void bindSecrets(BoundTable& t);
void bindExport(BoundTable& t);
// claude/bound/
void bindIntegrations(BoundTable& t);
// agent/bound/
void bindKeepAwake(BoundTable& t);
// terminal/bound/
void bindTerminal(BoundTable& t);
void bindClaudeAccounts(BoundTable& t);
// dbbrowser/bound/
void bindDatabases(BoundTable& t);
// cloud/bound/
void bindCloud(BoundTable& t);
// boards/bound/
void bindBoards(BoundTable& t);
void bindHosting(BoundTable& t);
// library/bound/
void bindNotes(BoundTable& t);
void bindDocuments(BoundTable& t);
// ai/bound/
void bindProviders(BoundTable& t);
void bindChat(BoundTable& t);

void bindBuckets(BoundTable& t);

void bindAll(BoundTable& t) {
    bindApp(t);
    bindWindows(t);
    bindSnapshot(t);
    bindThemes(t);
    bindTelemetry(t);
    bindUpdates(t);
    bindProjects(t);
    bindGit(t);
    bindSecrets(t);
    bindExport(t);
    bindIntegrations(t);
    bindKeepAwake(t);
    bindTerminal(t);
    bindClaudeAccounts(t);
    bindDatabases(t);
    bindCloud(t);
    bindBoards(t);
    bindHosting(t);
    bindNotes(t);
    bindDocuments(t);
    bindProviders(t);
    bindChat(t);
    bindBuckets(t);
}

} // namespace vesk
