// The hook entries in Claude Code's user settings (~/.claude/settings.json) that run
// `vesk claude-hook` on Claude Code's events: installed at every desktop start, removed on uninstall.
#pragma once

#include <string>

#include "base/json.h"

namespace vesk {

// Prunes old session records, then installs or refreshes the entries for the given executable
// (appBinary() when empty). Does nothing without ~/.claude or with a settings file that is not a
// JSON object; rewrites the file only when it changes.
void ensureClaudeHook(const std::string& binary = "");
// Removes the program's entries, keeping every other entry; drops events left empty.
void removeClaudeHook();

// An entry this program wrote: a command with the arguments exactly ["claude-hook"].
bool isVeskHook(const Json& entry);
Json installHookEntry(const Json& value, const std::string& binary, const std::string& matcher);
Json stripHookCommand(const Json& value);

// Writes text to path (through a temp file and a rename, following a symbolic link to its
// target) only when the file does not already hold it; a new file gets newMode.
Result<void> writeIfChanged(const std::string& path, std::string_view text, unsigned newMode);

} // namespace vesk
