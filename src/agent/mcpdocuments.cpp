// The document tools: agents keep what they made for the user as documents, list and read a
// project's documents, and may turn one off, never delete it.
#include "agent/mcpdocuments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/mcp_server.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "library/documents.h"
#include "store/projects.h"
#include "store/vault.h"

namespace vesk {

namespace {

// The byte cap on text that getDocument inlines. Larger text files get a note pointing the agent
// to their path.
constexpr int64_t kInlineLimit = 100'000;

// Accepts a dot followed by 1 to 8 ASCII letters or digits. For example, ".md" and ".markdown"
// pass, while ".verylongext" (12 characters) or ".tar-gz" fail and would make contentFileName
// append ".md".
bool shortExtension(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
    for (char c : ext.substr(1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Refuses the global project and any project carrying a role. Documents may only be added to the
// user's own plain projects.
Result<void> ownProject(const Project& p) {
    if (p.global || !p.role.empty())
        return fail("documents are kept in your own projects, not in Global or a project shared with you");
    return {};
}

} // namespace

// Builds one documentFileOut per stored file, in the same order as d.files. getDocument relies on
// that order to fill each entry by index. The path, content and note fields start empty.
documentOut documentOutFor(const DocumentMeta& d) {
    documentOut out;
    out.id = d.clientId;
    out.title = d.title;
    out.description = d.description;
    out.kind = d.source;
    out.added_by = d.addedBy;
    // The link is built from the client id, which is what projectDocument matches first when an
    // agent passes the link back.
    out.link = "vesk://document/" + d.clientId;
    out.url = d.url;
    out.updated_at = iso(d.updatedAt);
    for (const auto& f : d.files) out.files.push_back(documentFileOut{f.name, f.mime, f.size, "", "", ""});
    return out;
}

// Records the adder as "claude" only when CLAUDECODE is exactly "1". Any other value, or none,
// gives "agent".
std::string documentAgent() { return getEnv("CLAUDECODE").value_or("") == "1" ? "claude" : "agent"; }

// The name is made file-safe first, then its extension judged. For example, "Release notes" gets
// ".md" appended, while "report.pdf" keeps its own extension.
std::string contentFileName(const std::string& name) {
    std::string safe = safeFileName(name);
    return shortExtension(fileExtension(safe)) ? safe : safe + ".md";
}

// Only a bare "~" or a leading "~/" is expanded from HOME; "~user" forms are left as written. A
// relative path is joined to the given directory, or to the working folder when that is empty, and
// the result is cleaned.
std::string documentSourcePath(const std::string& path, const std::string& directory) {
    std::string p = path;
    if (p == "~" || p.starts_with("~/")) p = getEnv("HOME").value_or("") + p.substr(1);
    if (!p.starts_with('/')) p = joinPath(directory.empty() ? workingDir() : directory, p);
    return cleanPath(p);
}

// The parameters after ';' are dropped and the type lowercased first. For example, "Text/Plain;
// charset=utf-8" becomes "text/plain" and counts as text. A generic type falls through to the
// extension list, so "notes.md" sent as application/octet-stream is still treated as text.
bool textDocumentFile(const DocumentFile& f) {
    std::string type = toLowerAscii(f.mime);
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    type = std::string(trimSpace(type));
    if (type.starts_with("text/")) return true;
    for (const char* t : {"application/xml", "application/json", "application/yaml", "application/x-yaml",
                          "application/javascript"})
        if (type == t) return true;
    std::string ext = toLowerAscii(fileExtension(f.name));
    for (const char* e : {".md", ".markdown", ".txt", ".csv", ".tsv", ".log", ".htm", ".html", ".xml", ".json", ".yml",
                          ".yaml"})
        if (ext == e) return true;
    return false;
}

namespace {

// An empty result means the size is acceptable. Otherwise the message names only the file's base
// name and suggests a smaller version.
std::string tooLarge(const std::string& file, int64_t size) {
    std::string big = documentTooLarge(size);
    if (big.empty()) return "";
    return baseName(file) + ": " + big +
           ". Add a smaller version (a video shorter, or at a lower resolution or bitrate) instead";
}

// The bytes of a file an agent asks to keep. Only regular files are read: a pipe or a device
// would never end (or never start). The file is opened without waiting and checked again once
// open, so that a name swapped meanwhile changes nothing; the vault's own files never become
// documents, whatever name leads to them.
Result<std::string> readSourceFile(const std::string& file, const std::string& dataFolder) {
    const std::string notRegular =
        file + " is not a regular file: only files are added, not pipes, sockets or devices";
    const std::string isPrivate =
        file + " is one of Vesk's private files (the vault, its key or its backups) and is never added as a document";
    struct stat st;
    // This first check follows symlinks, so a link to a regular file passes. It is repeated on the
    // open descriptor below.
    if (::stat(file.c_str(), &st) != 0) return fail("no file at " + file);
    if (S_ISDIR(st.st_mode)) return fail(file + " is a folder. Add the files in it one at a time");
    if (!S_ISREG(st.st_mode)) return fail(notRegular);
    char buf[PATH_MAX];
    // realpath resolves symlinks and relative parts, so the vault check sees the real location. If
    // resolution fails, the name as given is used.
    std::string resolved = ::realpath(file.c_str(), buf) ? std::string(buf) : file;
    if (vaultPrivateFile(dataFolder, resolved, st)) return fail(isPrivate);
    if (std::string big = tooLarge(file, st.st_size); !big.empty()) return fail(big);

    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of any process spawned later.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail("Vesk could not read " + file + ": " + errnoMessage(errno));
    // Closes the descriptor on every return path below, including each early failure.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The mode, identity and size are re-read from the open descriptor, so the checks below judge
    // the file actually opened, not whatever the name now points at.
    if (::fstat(fd, &st) != 0) return fail("Vesk could not read " + file + ": " + errnoMessage(errno));
    if (!S_ISREG(st.st_mode)) return fail(notRegular);
    if (vaultPrivateFile(dataFolder, resolved, st)) return fail(isPrivate);
    if (std::string big = tooLarge(file, st.st_size); !big.empty()) return fail(big);
    std::string data;
    // One spare byte beyond the reported size lets the loop see end of file without growing. A
    // 10-byte file reads 10 bytes, and the next read returns 0.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        // The buffer fills only if the file grew. Each growth roughly doubles it plus 4096 bytes,
        // capped at kDocumentLimit + 1. Once more than kDocumentLimit bytes are in, reading stops
        // and the size check below judges what was read.
        if (got == data.size()) {
            if (got > static_cast<size_t>(kDocumentLimit)) break;
            data.resize(std::min<size_t>(got * 2 + 4096, static_cast<size_t>(kDocumentLimit) + 1));
        }
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported as an error.
            if (errno == EINTR) continue;
            return fail("Vesk could not read " + file + ": " + errnoMessage(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    // A file that grew while it was read.
    if (std::string big = tooLarge(file, static_cast<int64_t>(got)); !big.empty()) return fail(big);
    return data;
}

} // namespace

// The project is checked as the user's own before any file is read. Exactly one of path or content
// must be given: a path copies a file in, and content is stored as a file named after the required
// name.
Result<addDocumentOut> mcpServer::addDocument(mcp::CallContext&, const addDocumentIn& in) {
    Vault* v = TRY(needVault());
    Project project = TRY(resolveProject(in.project, in.directory));
    TRY(ownProject(project));
    std::string name(trimSpace(in.name)), description(trimSpace(in.description));
    std::string fileName, title, bytes;
    if (!in.path.empty()) {
        if (!in.content.empty()) return fail("pass path or content, not both");
        std::string file = documentSourcePath(in.path, in.directory);
        // The vault's folder is passed so that readSourceFile can refuse the vault's own files.
        bytes = TRY(readSourceFile(file, v->dir()));
        fileName = safeFileName(baseName(file));
        // The title falls back to the file's name when no name is given.
        title = name.empty() ? fileName : name;
    } else {
        if (in.content.empty()) return fail("pass path (a file to copy in) or content (text or Markdown)");
        if (name.empty()) return fail("name the document: content is kept as a file named after it");
        // The limit is checked on the raw content before any copy is made.
        if (std::string big = documentTooLarge(static_cast<int64_t>(in.content.size())); !big.empty())
            return fail("the content: " + big);
        fileName = contentFileName(name);
        bytes = in.content;
        title = name;
    }
    // Each call adds a new document and overwrites nothing. The adder is recorded from
    // documentAgent.
    DocumentMeta d = TRY(addDocumentFile(*v, project.id, title, fileName, description, documentAgent(), bytes));
    addDocumentOut out;
    out.document = documentOutFor(d);
    out.project = project.name;
    out.message = "Added to the Documents of " + project.name +
                  ". Give the user this link, which shows it in Vesk: " + out.document.link;
    return out;
}

Result<listDocumentsOut> mcpServer::listDocuments(mcp::CallContext&, const documentsIn& in) {
    Vault* v = TRY(needVault());
    Project project = TRY(resolveProject(in.project, in.directory));
    // The list keeps the order the store returns. Turned-off documents are left out here, but
    // projectDocument still finds them.
    auto docs = TRY(vesk::listDocuments(*v, project.id));
    listDocumentsOut out;
    out.project = project.name;
    for (const auto& d : docs)
        if (!d.disabled) out.documents.push_back(documentOutFor(d));
    return out;
}

// Matching is done in two passes. First, the lowercased reference (or the id parsed from a vesk
// link) is compared with the client id and row id, and the untouched reference with the web
// address. Only if none match is the first document whose trimmed title equals the reference under
// sameName returned.
Result<DocumentMeta> mcpServer::projectDocument(Vault& v, const std::string& projectId, const std::string& reference) {
    std::string ref(trimSpace(reference));
    if (ref.empty()) return fail("pass the document's id, link or title");
    std::string lookup = toLowerAscii(ref);
    if (ref.find("://document/") != std::string::npos)
        if (auto id = parseDocumentURL(ref)) lookup = toLowerAscii(*id);
    auto docs = TRY(vesk::listDocuments(v, projectId));
    for (const auto& d : docs)
        if (d.clientId == lookup || d.id == lookup || (!d.url.empty() && d.url == ref)) return d;
    for (const auto& d : docs)
        if (sameName(std::string(trimSpace(d.title)), ref)) return d;
    return fail(errNoSuchDocument);
}

namespace {

// Only errNoSuchDocument is reworded to name the project and point to list_documents. Any other
// failure passes through unchanged.
Result<DocumentMeta> namedDocument(mcpServer& srv, Vault& v, const Project& project, const std::string& reference) {
    auto d = srv.projectDocument(v, project.id, reference);
    if (!d && d.error().is(errNoSuchDocument))
        return fail("no document " + goQuote(reference) + " in project " + project.name +
                    " (list them with list_documents)");
    return d;
}

} // namespace

Result<documentOut> mcpServer::getDocument(mcp::CallContext&, const documentRefIn& in) {
    Vault* v = TRY(needVault());
    Project project = TRY(resolveProject(in.project, in.directory));
    DocumentMeta d = TRY(namedDocument(*this, *v, project, in.document));
    // A turned-off document is found by the lookup but refused here, so agents cannot read it.
    if (d.disabled) return fail("document " + goQuote(d.title) + " is turned off for agents");
    documentOut out = documentOutFor(d);
    for (size_t i = 0; i < d.files.size(); i++) {
        const DocumentFile& f = d.files[i];
        documentFileOut& o = out.files[i];
        // A file that cannot be unsealed gets the error text as its note, and the remaining files
        // are still processed.
        auto path = unsealDocumentFile(*v, d.id, f);
        if (!path) {
            o.note = path.error().message();
            continue;
        }
        o.path = *path;
        if (!textDocumentFile(f)) continue;
        if (f.size > kInlineLimit) {
            o.note = sizeText(f.size) + " of text, too long to inline: read it from path";
            continue;
        }
        // Content is set only when a capped read succeeds and the bytes are valid UTF-8. Otherwise
        // the entry keeps just its path.
        if (auto text = readFileCapped(*path, kInlineLimit); text && validUtf8(*text)) o.content = std::move(*text);
    }
    // This case is a document known only by its web address, with no stored file yet.
    if (d.files.empty() && !d.url.empty())
        out.note = "Vesk has no saved copy of this yet. The user can save it from Documents; until then it is only at url";
    return out;
}

Result<okOut> mcpServer::disableDocument(mcp::CallContext&, const documentRefIn& in) {
    Vault* v = TRY(needVault());
    Project project = TRY(resolveProject(in.project, in.directory));
    DocumentMeta d = TRY(namedDocument(*this, *v, project, in.document));
    // The write happens only when the document is still on. A repeated call changes nothing and
    // returns the same message.
    if (!d.disabled) TRY(setDocumentDisabled(*v, d.id, true));
    return okOut{"document " + d.title + " turned off for agents. The user can turn it back on or delete it in Vesk"};
}

} // namespace vesk
