// Claude account profiles: one Claude Code configuration folder per account, sharing the user's
// setup with the default configuration (~/.claude) through links and a few .claude.json keys.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

// The default account's configuration: ~/.claude and ~/.claude.json.
std::string defaultClaudeDir();
std::string defaultClaudeJSON();

// Creates or repairs a profile: the shared folders and files linked, .claude.json synced.
Result<void> prepareProfile(const std::string& profile);
// Makes link point at target, leaving a real file or folder in its place alone. No failure.
void linkShared(const std::string& link, const std::string& target);
// Copies the shared keys of ~/.claude.json into the profile's .claude.json.
Result<void> syncProfileClaudeJSON(const std::string& profile);
// Removes a profile folder (links, not what they point to); only folders in claudeAccountsDir.
Result<void> removeProfileDir(const std::string& folder);

// The environment for running Claude Code on a configuration folder (empty: the default one):
// ours without CLAUDE_CONFIG_DIR and VESK_* variables, plus CLAUDE_CONFIG_DIR for a folder.
std::vector<std::string> claudeEnv(const std::string& configDir);

} // namespace vesk
