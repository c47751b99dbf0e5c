#include "library/bound/documents.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "agent/integrations.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "library/docingest.h"
#include "library/dochook.h"
#include "library/docsave.h"
#include "library/documents.h"
#include "shell/app.h"
#include "store/config.h"
#include "store/vault.h"
#include "terminal/accountprofile.h"

namespace vesk {

namespace {

constexpr size_t kReasonLimit = 400;

// A folder made for one export and removed with everything in it when the export ends.
struct ExportFolder {
    std::string path;
    ~ExportFolder() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

} // namespace

void startDocuments(App& app) {
    std::string data;
    if (auto v = app.needVault()) data = (*v)->dir();
    clearDocumentOpenDir(data);
}

void ingestDocumentDrops(App& app) {
    auto v = app.needVault();
    if (!v || !app.config) return;
    // The desktop ingests its own data folder's drops; VESK_DOCUMENTS_DIR is for the tabs.
    int noted = ingestDocumentDrops(
        **v, *app.config, [&app](const std::string& dir) { return app.accountCache.claudeAccount(dir); },
        documentsDropDir((*v)->dir()));
    if (noted > 0) app.emit("documents:changed");
}

void ingestDocumentDropsAsync(App& app) {
    bool idle = false;
    if (!app.ingesting.compare_exchange_strong(idle, true)) return;
    app.spawn([&app] {
        struct Done {
            App& app;
            ~Done() { app.ingesting = false; }
        } done{app};
        ingestDocumentDrops(app);
    });
}

} // namespace vesk

namespace vesk {

Result<std::string> profileForAccount(App& app, const std::string& email) {
    if (email.empty()) return std::string();
    if (equalFoldAscii(app.accountCache.claudeAccount(""), email)) return std::string();
    if (app.config)
        for (const auto& a : app.config->claudeAccounts()) {
            std::string dir = a.dir();
            if (!dir.empty() && equalFoldAscii(app.accountCache.claudeAccount(dir), email)) return dir;
        }
    return fail("none of your Claude accounts is logged in as " + email +
                ", which made this document. Log in to it in Settings, AI & Agents, Claude Code, then save again");
}

Result<void> runDocExport(App& app, const DocumentMeta& doc) {
    Vault* v = TRY(app.needVault());
    const DocExportOptions& opts = app.saves->options;
    std::string claude = findClaude();
    if (claude.empty()) return fail("Claude Code was not found on this computer");
    std::string self = appBinary();
    if (self.empty()) return fail("Vesk could not find its own binary to run the export hook");
    std::string docId = docIDFromURL(doc.url);
    if (docId.empty()) return fail("the link does not name a document");

    ExportFolder folder;
    std::string tmpl = joinPath(v->dir(), "document-export-XXXXXX");
    TRY(ensureDir(v->dir(), kSharedDir));
    if (!::mkdtemp(tmpl.data())) return fail(std::string("create the export folder: ") + std::strerror(errno));
    folder.path = tmpl;
    ::chmod(folder.path.c_str(), kPrivateDir);
    std::string work = joinPath(v->dir(), "document-export-work");
    TRY(ensureDir(work, kPrivateDir));

    std::string profile = TRY(profileForAccount(app, doc.account));
    ProcessSpec spec;
    spec.argv = {claude,
                 "-p",
                 docExportPrompt(docId),
                 "--allowedTools",
                 std::string(kDocsToolPrefix) + "read," + kDocsToolPrefix + "export",
                 "--settings",
                 docExportSettings(self),
                 "--no-session-persistence"};
    spec.dir = work;
    spec.timeout = opts.timeout;
    spec.env = claudeEnv(profile);
    spec.env->push_back("VESK_DOC_EXPORT_DIR=" + folder.path);
    spec.combineOutput = true;
    auto run = runProcess(spec);

    auto [files, failures] = readExports(folder.path);
    bool timedOut = run && run->timedOut;
    if (!files.empty()) {
        // A Doc saved before keeps its files unless this export finished cleanly.
        if (!doc.files.empty() && (timedOut || !failures.empty())) {
            std::string why = timedOut ? "the export took too long" : joined(failures, "; ");
            return fail("the export did not finish (" + why + "), so the files saved before are kept");
        }
        std::string title(fileExtension(files[0].name).empty()
                              ? files[0].name
                              : files[0].name.substr(0, files[0].name.size() - fileExtension(files[0].name).size()));
        return replaceDocumentFiles(*v, doc.id, files, doc.title.empty() ? title : "");
    }
    std::string reason = joined(failures, "; ");
    if (reason.empty() && run) reason = std::string(trimSpace(run->out));
    if (timedOut) reason = "the export took too long";
    if (reason.empty()) {
        if (!run) reason = run.error().message();
        else if (run->exitCode != 0) reason = format("claude exited with code %d", run->exitCode);
        else reason = "Claude Code gave no answer";
    }
    if (reason.size() > kReasonLimit) reason = std::string(utf8Prefix(reason, kReasonLimit)) + "…";
    return fail("nothing was exported: " + reason);
}

Result<void> saveDocument(App& app, const std::string& rowId) {
    Vault* v = TRY(app.needVault());
    DocumentMeta doc = TRY(document(*v, rowId));
    if (doc.source == "file") return fail("a file you added is kept as it is, so there is nothing to save again");
    if (doc.source == "page") {
        if (!doc.hasSnapshot)
            return fail("Vesk has no copy of this page. It keeps the file a page is published from, so ask Claude to "
                        "publish it again in a Vesk tab, then save it");
        std::string name;
        if (auto rows = v->db().query("SELECT snapshot_name FROM documents WHERE id = ?", {rowId}); rows && !rows->empty())
            name = rows->front().text(0);
        std::string path = TRY(documentSnapshotPath(*v, rowId));
        auto data = readSealedFile(*v, path);
        if (!data) return fail(wrap(data.error(), "the kept copy of this page could not be read"));
        TRY(replaceDocumentFiles(*v, rowId, {{name, mimeFor(name), std::move(*data)}}));
        app.emit("documents:changed");
        return {};
    }
    if (!app.saves->start(rowId)) return {};
    app.emit("documents:changed");
    app.spawn([&app, doc] {
        auto done = runDocExport(app, doc);
        app.saves->finish(doc.id, done ? std::nullopt : std::optional<Error>(done.error()));
        app.emit("documents:changed");
    });
    return {};
}

} // namespace vesk
