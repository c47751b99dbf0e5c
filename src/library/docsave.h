// Saving captured documents: a page's kept snapshot becomes its file at once; a Claude Doc is
// exported by a headless Claude Code run under the account that made it, whose hook catches
// each export's bytes.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "library/documents.h"

namespace vesk {

// How a Doc export runs; tests shorten the time-out.
struct DocExportOptions {
    std::chrono::milliseconds timeout{300000}; // the run's process group is killed then
};

// The exports running, at most one per document, and each document's last failure.
class documentSaves {
public:
    // False when an export of the document runs; else marks it running and clears its failure.
    bool start(const std::string& rowId);
    void finish(const std::string& rowId, const std::optional<Error>& err);
    // Running, and the last failure's text.
    std::pair<bool, std::string> state(const std::string& rowId) const;

    DocExportOptions options;

private:
    mutable std::mutex mu_;
    std::map<std::string, bool> running_;
    std::map<std::string, std::string> failed_;
};

// The export folder's files in their order (Markdown first, each group by name), and the
// failures the hook recorded, in the order met.
std::pair<std::vector<savedFile>, std::vector<std::string>> readExports(const std::string& folder);

// The settings handed to the headless run: one PostToolUse hook on the Docs export tool.
std::string docExportSettings(const std::string& hookBinary);
// The prompt that asks for every tab as Markdown and as PDF.
std::string docExportPrompt(const std::string& docId);
// The Doc id of an artifact address: its first lower-case UUID, else "".
std::string docIDFromURL(const std::string& url);

} // namespace vesk
