// Document capture in Claude Code's hook process: drops for the documents a tab's Artifact or
// Claude Docs call named, and the bytes of a Doc export during a save's headless run. The hook
// never opens the configuration or the vault, and every failure here is silent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "library/documents.h"

namespace vesk {

inline constexpr size_t kHookReadLimit = 20u << 20; // snapshots and saved tool outputs
inline constexpr const char* kDocsToolPrefix = "mcp__claude_ai_Claude_Docs__";

// What the hook writes for one export call of a save's headless run.
struct exportedFile {
    std::string name;   // as the Docs tool gave it
    std::string mime;
    std::string format;
    std::string file;   // the bytes file in the export folder; empty when there is none
    std::string error;
};
inline auto recordFields(const exportedFile*) {
    using R = exportedFile;
    return rec::fields(rec::req("name", &R::name), rec::req("mime", &R::mime), rec::req("format", &R::format),
                       rec::req("file", &R::file), rec::opt("error", &R::error));
}

// https://<Claude web host>/code/artifact/
std::string artifactAddressPrefix();
// The lower-case id of the last UUID in the text, when the text holds an artifact link anywhere.
std::string artifactIDFrom(std::string_view text);
// The path named by "saved to /…/tool-results/<name>.txt", else "".
std::string persistedResultPath(std::string_view text);
// A tool response as text: strings whole, objects by "text" or "content", lists joined.
std::string toolResponseText(const Json& value);
// The documents a tool call named, with docId, url, title and source filled.
std::vector<documentDrop> documentsFromCall(const std::string& tool, const Json& input, const std::string& response);

// VESK_DOCUMENTS_DIR when set, else the data folder's document-drops.
std::string reporterDocumentsDir();

// A tab's PostToolUse: one drop per document the call named (and a published page's source).
void noteDocumentCall(const Json& event);
// A save's PostToolUse of the Docs export tool: the bytes and a record into the export folder;
// prints the hook answer that replaces the tool's long output.
void captureDocsExport(const std::string& folder, const Json& event);

} // namespace vesk
