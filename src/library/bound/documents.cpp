/*
 * Serves the desktop app's documents: the methods the page calls by name, the ingestion of dropped
 * files, and saving a document again. Saving branches on the document's source: an added file is
 * refused, a page is restored from its sealed snapshot, and anything else runs Claude Code in a
 * scratch folder where a hook writes the export back, on a spawned thread whose state app.saves
 * tracks. The methods need the open vault from app.needVault, and changes reach the page as
 * documents:changed. Links go through showDocumentLink, which focuses the window and emits
 * vesk:open-document.
 */
#include "library/bound/documents.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "claude/accountprofile.h"
#include "claude/integrations.h"
#include "library/docingest.h"
#include "library/docpreview.h"
#include "library/dochook.h"
#include "library/docsave.h"
#include "library/documents.h"
#include "platform/desktop_services.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/vault.h"

namespace vesk {

namespace {

// The longest failure reason shown after an export; a longer one is cut by utf8Prefix and ended
// with an ellipsis.
constexpr size_t kReasonLimit = 400;

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

} // namespace

void startDocuments(App& app) {
    // Set only when no handler is installed yet, so an existing one is kept.
    if (!app.links.document) app.links.document = [&app](const std::string& link) { showDocumentLink(app, link); };
    // data stays empty without an open vault; leftovers are swept only with one, and the count is
    // logged only when above zero.
    std::string data;
    if (auto v = app.needVault()) {
        data = (*v)->dir();
        if (int n = sweepDocumentLeftovers(**v); n > 0) logf("documents", "removed %d leftovers of unfinished writes", n);
    }
    clearDocumentOpenDir(data);
}

void ingestDocumentDrops(App& app) {
    auto v = app.needVault();
    if (!v || !app.config) return;
    // The desktop ingests its own data folder's drops; VESK_DOCUMENTS_DIR is for the tabs.
    int noted = ingestDocumentDrops(
        **v, *app.config, [&app](const std::string& dir) { return app.accountCache.claudeAccount(dir); },
        documentsDropDir((*v)->dir()));
    // The page is told only when at least one drop was noted.
    if (noted > 0) app.emit("documents:changed");
}

void ingestDocumentDropsAsync(App& app) {
    bool idle = false;
    // compare_exchange lets one ingestion run at a time; a call made while one runs returns at
    // once and is not queued.
    if (!app.ingesting.compare_exchange_strong(idle, true)) return;
    app.spawn([&app] {
        // The guard's destructor clears the flag however the ingestion ends, so a later call can
        // start again.
        struct Done {
            App& app;
            ~Done() { app.ingesting = false; }
        } done{app};
        ingestDocumentDrops(app);
    });
}

} // namespace vesk

namespace vesk {

// An empty email, or the one the default account is logged in as, gives the empty profile;
// otherwise the first configured account whose folder is logged in as that email, compared
// case-insensitively in ASCII, gives its folder.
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

// Runs Claude Code once, headless, allowed only the docs read and export tools, with Vesk's own
// binary in the settings' hook; the hook writes into a fresh private folder named by
// VESK_DOC_EXPORT_DIR, and whatever lands there is read back whatever the run's result.
Result<void> runDocExport(App& app, const DocumentMeta& doc) {
    Vault* v = TRY(app.needVault());
    const DocExportOptions& opts = app.saves->options;
    std::string claude = findClaude();
    if (claude.empty()) return fail("Claude Code was not found on this computer");
    std::string self = appBinary();
    if (self.empty()) return fail("Vesk could not find its own binary to run the export hook");
    std::string docId = docIDFromURL(doc.url);
    if (docId.empty()) return fail("the link does not name a document");

    // ScratchFolder removes its path when it goes out of scope, which is why the path is set only
    // after mkdtemp made the folder.
    ScratchFolder folder; // the export's, removed when it ends
    // mkdtemp replaces the XXXXXX in place, so the template is edited through data().
    std::string tmpl = joinPath(v->dir(), "document-export-XXXXXX");
    TRY(ensureDir(v->dir(), kSharedDir));
    if (!::mkdtemp(tmpl.data())) return fail(std::string("create the export folder: ") + std::strerror(errno));
    folder.path = tmpl;
    ::chmod(folder.path.c_str(), kPrivateDir);
    // The working folder is fixed and kept across exports; it only serves as the process's current
    // directory.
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

    // Exports are read even when the run failed or timed out, as the hook may have written files
    // before.
    auto [files, failures] = readExports(folder.path);
    bool timedOut = run && run->timedOut;
    if (!files.empty()) {
        // A Doc saved before keeps its files unless this export finished cleanly.
        if (!doc.files.empty() && (timedOut || !failures.empty())) {
            std::string why = timedOut ? "the export took too long" : joined(failures, "; ");
            return fail("the export did not finish (" + why + "), so the files saved before are kept");
        }
        // The title is the first file's name minus what fileExtension returns, e.g. report.pdf
        // gives report when that is .pdf; it is passed only when the document has no title, the
        // empty string keeping the current one.
        std::string title(fileExtension(files[0].name).empty()
                              ? files[0].name
                              : files[0].name.substr(0, files[0].name.size() - fileExtension(files[0].name).size()));
        return replaceDocumentFiles(*v, doc.id, files, doc.title.empty() ? title : "");
    }
    // The reason is picked in order: the hook's failures, else the run's trimmed output; a timeout
    // overrides both; only when still empty come the process error, a non-zero exit code, or no
    // answer.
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

// A file added by hand is refused; a page is restored at once from its sealed snapshot under the
// name in snapshot_name, empty when that read fails; anything else is exported by runDocExport on
// a spawned thread. When saves->start refuses the row, the call succeeds without starting another
// export. The document is copied into the closure, and the page is told when the save starts and
// when it ends.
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

namespace vesk {

namespace {

const char* const kChanged = "documents:changed";

Result<const DocumentFile*> fileOf(const DocumentMeta& doc, std::string_view fileId) {
    for (const auto& f : doc.files)
        if (f.id == fileId) return &f;
    return fail("no such file");
}

// One dropped path: the document it became, or why not.
DroppedFile addOnePath(Vault& v, const std::string& projectId, const std::string& path) {
    DroppedFile out;
    out.name = safeFileName(baseName(path));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        out.error = "Vesk could not read it";
    } else if (S_ISDIR(st.st_mode)) {
        out.error = "it is a folder. Drop the files in it instead";
    } else if (!S_ISREG(st.st_mode)) {
        out.error = "Vesk could not read it"; // a pipe or device would never end
    } else if (auto tooLarge = documentTooLarge(st.st_size); !tooLarge.empty()) {
        out.error = tooLarge;
    } else if (auto data = readFileCapped(path, kDocumentLimit); !data) {
        // A file that grew past the limit while read gets the same message as one too large at
        // stat, built from kDocumentLimit + 1.
        out.error = data.error().is(errFileTooLarge) ? documentTooLarge(kDocumentLimit + 1) : "Vesk could not read it";
    } else if (auto added = addDocumentFile(v, projectId, out.name, out.name, "", "", *data); !added) {
        out.error = added.error().message();
    }
    return out;
}

} // namespace

Result<std::vector<DocumentMeta>> ListDocuments(App& app, const std::string& projectId) {
    Vault* v = TRY(app.needVault());
    auto docs = TRY(listDocuments(*v, projectId));
    // Each document's saving flag and last save error come from app.saves, not from the vault.
    for (auto& d : docs) std::tie(d.saving, d.saveError) = app.saves->state(d.id);
    return docs;
}

Result<void> openDocumentFile(App& app, const std::string& rowId, const std::string& fileId) {
    Vault* v = TRY(app.needVault());
    DocumentMeta doc = TRY(document(*v, rowId));
    const DocumentFile* f = TRY(fileOf(doc, fileId));
    // The file is unsealed to a copy on disk, and that copy is what is opened or revealed.
    std::string copy = TRY(unsealDocumentFile(*v, rowId, *f));
    // A launcher or script is shown beside its folder's other files, never started.
    if (runsRatherThanShows(copy)) return revealPath(copy);
    return openExternal(copy);
}

Result<void> OpenDocumentLink(App& app, const std::string& rowId) {
    Vault* v = TRY(app.needVault());
    DocumentMeta doc = TRY(document(*v, rowId));
    // The stored address may have come through a sync: only the id found in it is opened.
    std::string id = artifactIDFrom(doc.url);
    if (id.empty()) return fail("this document has no " + claudeWebHost() + " link");
    (void)openExternal(artifactAddressPrefix() + id);
    return {};
}

Result<std::vector<DroppedFile>> addDocumentFiles(App& app, Vault& v, const std::string& projectId,
                                                  const std::vector<std::string>& paths) {
    std::optional<Project> project = app.config ? app.config->findProject(projectId) : std::nullopt;
    if (!project) return fail("no such project");
    // Only a project the user owns takes documents: an empty role counts as owned, while Global
    // and any other role are refused.
    if (project->global || (!project->role.empty() && project->role != "owner"))
        return fail("documents are kept in your own projects, not in Global or a project shared with you");
    std::vector<DroppedFile> out;
    bool added = false;
    // One result per path, in the order given; documents:changed is sent once when at least one
    // was added.
    for (const auto& path : paths) {
        out.push_back(addOnePath(v, projectId, path));
        added = added || out.back().error.empty();
    }
    if (added) app.emit(kChanged);
    return out;
}

Result<void> DeleteDocument(App& app, const std::string& rowId) {
    Vault* v = TRY(app.needVault());
    TRY(deleteDocument(*v, rowId));
    app.emit(kChanged);
    return {};
}

Result<void> SetDocumentDisabled(App& app, const std::string& rowId, bool disabled) {
    Vault* v = TRY(app.needVault());
    TRY(setDocumentDisabled(*v, rowId, disabled));
    app.emit(kChanged);
    return {};
}

Result<std::string> DocumentPreview(App& app, const std::string& rowId, const std::string& fileId) {
    Vault* v = TRY(app.needVault());
    return cachedDocumentPreview(*v, *app.previews, rowId, fileId);
}

Result<DocumentTarget> documentLinkTarget(App& app, const std::string& link) {
    // The link is parsed before the vault is required, so a malformed link fails with the parser's
    // error even while the vault is closed.
    std::string id = TRY(parseDocumentURL(link));
    Vault* v = TRY(app.needVault());
    auto doc = documentByLinkID(*v, id);
    if (!doc)
        return fail("this document is not on this computer. One added on another computer arrives here with the "
                    "next sync of its project");
    return DocumentTarget{doc->projectId, doc->id};
}

// Every failure gives the default info with found false; name and mime are the first file's when
// there is one.
DocumentLinkInfo documentLinkInfo(App& app, const std::string& link) {
    DocumentLinkInfo info;
    auto id = parseDocumentURL(link);
    if (!id) return info;
    auto v = app.needVault();
    if (!v) return info;
    auto doc = documentByLinkID(**v, *id);
    if (!doc) return info;
    info.found = true;
    info.title = doc->title;
    info.source = doc->source;
    if (!doc->files.empty()) {
        info.name = doc->files[0].name;
        info.mime = doc->files[0].mime;
    }
    return info;
}

void showDocumentLink(App& app, const std::string& link) {
    auto target = documentLinkTarget(app, link);
    app.focusMainWindow();
    // The window is focused first, then the page gets either the target or the error message under
    // the same event name.
    if (target) app.emit("vesk:open-document", Json(*target));
    else app.emit("vesk:open-document", Json{{"error", target.error().message()}});
}

// The names given to add are what the page calls, and each lambda's parameters are the arguments
// decoded for it.
void bindDocuments(BoundTable& t) {
    t.add("ListDocuments", [](App& app, std::string projectId) { return ListDocuments(app, projectId); });
    t.add("SaveDocument", [](App& app, std::string rowId) { return saveDocument(app, rowId); });
    t.add("OpenDocumentFile",
               [](App& app, std::string rowId, std::string fileId) { return openDocumentFile(app, rowId, fileId); });
    t.add("OpenDocumentLink", [](App& app, std::string rowId) { return OpenDocumentLink(app, rowId); });
    t.add("AddDocumentFiles", [](App& app, std::string projectId, std::vector<std::string> paths)
                                     -> Result<std::vector<DroppedFile>> {
        Vault* v = TRY(app.needVault());
        return addDocumentFiles(app, *v, projectId, paths);
    });
    // The keyboard's way to add files: the system's chooser, then as if they were dropped.
    // Nothing chosen adds nothing.
    t.add("ChooseDocumentFiles", [](App& app, std::string projectId) -> Result<std::vector<DroppedFile>> {
        // The vault is required before the chooser opens; with no shell nothing is shown and
        // nothing is added.
        Vault* v = TRY(app.needVault());
        if (!app.shell()) return std::vector<DroppedFile>{};
        FileDialog d;
        d.title = "Add documents";
        d.multiple = true;
        auto paths = app.shell()->fileDialog(d);
        if (paths.empty()) return std::vector<DroppedFile>{};
        return addDocumentFiles(app, *v, projectId, paths);
    });
    t.add("DeleteDocument", [](App& app, std::string rowId) { return DeleteDocument(app, rowId); });
    t.add("SetDocumentDisabled",
               [](App& app, std::string rowId, bool disabled) { return SetDocumentDisabled(app, rowId, disabled); });
    t.add("OpenDocumentURL", [](App& app, std::string link) { showDocumentLink(app, link); });
    // The email the default Claude account is logged in as, from the cache.
    t.add("ClaudeAccount", [](App& app) { return app.accountCache.claudeAccount(""); });
    t.add("DocumentLinkInfo", [](App& app, std::string link) { return documentLinkInfo(app, link); });
    t.add("DocumentPreview",
               [](App& app, std::string rowId, std::string fileId) { return DocumentPreview(app, rowId, fileId); });
}

} // namespace vesk
