// Records of the MCP document tools: add_document, list_documents, get_document and
// disable_document over the project's documents library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/mcp_record.h"

namespace vesk {

struct DocumentMeta;
struct DocumentFile;

struct addDocumentIn {
    std::string name;
    std::string description;
    std::string path;
    std::string content;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const addDocumentIn*) {
    using R = addDocumentIn;
    return std::make_tuple(
        mcp::opt("name", &R::name,
                 "Title the user sees in Documents, e.g. Product stills, round 2. Defaults to the file's name when path "
                 "is given; required with content."),
        mcp::opt("description", &R::description, "One line on what it is and what to look at."),
        mcp::opt("path", &R::path,
                 "Local file to copy in, any type (image, video, PDF, ...) up to 25 MB. Absolute, ~/..., or relative to "
                 "directory. Vesk keeps its own sealed copy, so the original may be removed afterwards."),
        mcp::opt("content", &R::content,
                 "Text or Markdown to keep instead of a file. Saved as <name>.md unless name ends in an extension such "
                 "as .txt or .csv."),
        mcp::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        mcp::opt("directory", &R::directory,
                 "Directory used to resolve the project when project is not given, and a relative path."));
}

struct documentsIn {
    std::string project;
    std::string directory;
};
inline auto mcpFields(const documentsIn*) {
    using R = documentsIn;
    return std::make_tuple(
        mcp::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        mcp::opt("directory", &R::directory, "Directory used to resolve the project when project is not given."));
}

struct documentRefIn {
    std::string document;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const documentRefIn*) {
    using R = documentRefIn;
    return std::make_tuple(
        mcp::req("document", &R::document,
                 "The document's id (from add_document or list_documents), its vesk:// link, or its title (the newest "
                 "document by that title)."),
        mcp::opt("project", &R::project, "Project name or id. Defaults to the project owning the current directory."),
        mcp::opt("directory", &R::directory, "Directory used to resolve the project when project is not given."));
}

struct documentFileOut {
    std::string name;
    std::string mime;
    int64_t size = 0;
    std::string path;    // get_document: the opened copy
    std::string content; // get_document: the text of a small text file
    std::string note;
};
inline auto mcpFields(const documentFileOut*) {
    using R = documentFileOut;
    return std::make_tuple(mcp::req("name", &R::name), mcp::req("mime", &R::mime), mcp::req("size", &R::size),
                           mcp::opt("path", &R::path), mcp::opt("content", &R::content), mcp::opt("note", &R::note));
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
inline auto mcpFields(const documentOut*) {
    using R = documentOut;
    return std::make_tuple(mcp::req("id", &R::id), mcp::req("title", &R::title),
                           mcp::opt("description", &R::description), mcp::req("kind", &R::kind),
                           mcp::opt("added_by", &R::added_by), mcp::req("link", &R::link), mcp::opt("url", &R::url),
                           mcp::req("updated_at", &R::updated_at), mcp::req("files", &R::files),
                           mcp::opt("note", &R::note));
}

struct addDocumentOut {
    documentOut document;
    std::string project;
    std::string message;
};
inline auto mcpFields(const addDocumentOut*) {
    using R = addDocumentOut;
    return std::make_tuple(mcp::embed(&R::document), mcp::req("project", &R::project), mcp::req("message", &R::message));
}

struct listDocumentsOut {
    std::string project;
    std::vector<documentOut> documents;
};
inline auto mcpFields(const listDocumentsOut*) {
    using R = listDocumentsOut;
    return std::make_tuple(mcp::req("project", &R::project), mcp::req("documents", &R::documents));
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
