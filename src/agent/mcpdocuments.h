// Records of the MCP document tools: add_document, list_documents, get_document and
// disable_document over the project's documents library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"

namespace vesk {

// Only declared: this header uses both types solely through const references, which need no
// complete type.
struct DocumentMeta;
struct DocumentFile;

// Arguments of add_document. No field is marked req, so the record itself does not enforce that
// path or content is given or that name comes with content; the description strings are the
// guidance the agent reads.
struct addDocumentIn {
    std::string name;
    std::string description;
    std::string path;
    std::string content;
    std::string project;
    std::string directory;
};
// Chosen by overload on a pointer to the record type; the third argument of each rec::opt is the
// field's description.
inline auto recordFields(const addDocumentIn*) {
    using R = addDocumentIn;
    return rec::fields(
        rec::opt("name", &R::name,
                 "Title the user sees in Documents, e.g. Product stills, round 2. Defaults to the file's name when path "
                 "is given; required with content."),
        rec::opt("description", &R::description, "One line on what it is and what to look at."),
        rec::opt("path", &R::path,
                 "Local file to copy in, any type (image, video, PDF, ...) up to 25 MB. Absolute, ~/..., or relative to "
                 "directory. Vesk keeps its own sealed copy, so the original may be removed afterwards."),
        rec::opt("content", &R::content,
                 "Text or Markdown to keep instead of a file. Saved as <name>.md unless name ends in an extension such "
                 "as .txt or .csv."),
        rec::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        rec::opt("directory", &R::directory,
                 "Directory used to resolve the project when project is not given, and a relative path."));
}

// Arguments of list_documents: only where to find the project, named directly or resolved from
// directory.
struct documentsIn {
    std::string project;
    std::string directory;
};
inline auto recordFields(const documentsIn*) {
    using R = documentsIn;
    return rec::fields(
        rec::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        rec::opt("directory", &R::directory, "Directory used to resolve the project when project is not given."));
}

struct documentRefIn {
    std::string document;
    std::string project;
    std::string directory;
};
inline auto recordFields(const documentRefIn*) {
    using R = documentRefIn;
    return rec::fields(
        rec::req("document", &R::document,
                 "The document's id (from add_document or list_documents), its vesk:// link, or its title (the newest "
                 "document by that title)."),
        rec::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        rec::opt("directory", &R::directory, "Directory used to resolve the project when project is not given."));
}

// One file of a document. name, mime and size are required; path, content and note are optional,
// and the field comments tie path and content to get_document.
struct documentFileOut {
    std::string name;
    std::string mime;
    int64_t size = 0;
    std::string path;    // get_document: the opened copy
    std::string content; // get_document: the text of a small text file
    std::string note;
};
inline auto recordFields(const documentFileOut*) {
    using R = documentFileOut;
    return rec::fields(rec::req("name", &R::name), rec::req("mime", &R::mime), rec::req("size", &R::size),
                       rec::opt("path", &R::path), rec::opt("content", &R::content), rec::opt("note", &R::note));
}

struct documentOut {
    std::string id; // the link id
    std::string title;
    std::string description;
    std::string kind;
    std::string added_by;
    std::string link;
    std::string url;
    std::string updated_at;
    std::vector<documentFileOut> files;
    std::string note;
};
// files is required but nullWhenEmpty, so a document without files shows files as null rather than
// an empty list.
inline auto recordFields(const documentOut*) {
    using R = documentOut;
    return rec::fields(rec::req("id", &R::id), rec::req("title", &R::title),
                       rec::opt("description", &R::description), rec::req("kind", &R::kind),
                       rec::opt("added_by", &R::added_by), rec::req("link", &R::link), rec::opt("url", &R::url),
                       rec::req("updated_at", &R::updated_at), rec::req("files", &R::files).nullWhenEmpty(),
                       rec::opt("note", &R::note));
}

struct addDocumentOut {
    documentOut document;
    std::string project;
    std::string message;
};
inline auto recordFields(const addDocumentOut*) {
    using R = addDocumentOut;
    // rec::embed takes no key name, so the document's fields are written at the same level as
    // project and message.
    return rec::fields(rec::embed(&R::document), rec::req("project", &R::project), rec::req("message", &R::message));
}

struct listDocumentsOut {
    std::string project;
    std::vector<documentOut> documents;
};
// documents uses nullWhenEmpty: a project with no documents lists documents as null.
inline auto recordFields(const listDocumentsOut*) {
    using R = listDocumentsOut;
    return rec::fields(rec::req("project", &R::project), rec::req("documents", &R::documents).nullWhenEmpty());
}

// The agent-facing form of a document.
documentOut documentOutFor(const DocumentMeta& d);
// "claude" when CLAUDECODE is "1", else "agent".
std::string documentAgent();
// The file name a text is kept under: safe, with ".md" unless it has a short extension.
std::string contentFileName(const std::string& name);
// ~ and ~/… from the home folder; relative paths against the directory (else the working folder).
std::string documentSourcePath(const std::string& path, const std::string& directory);
bool textDocumentFile(const DocumentFile& f);

} // namespace vesk
