// Claude accounts: the account list's operations, the command scripts that start Claude Code on
// an account, and `vesk account-run`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/config.h"

namespace vesk {

// The marker line's start in every account command script.
inline constexpr const char* kAccountCommandMarker = "# Vesk Claude account command";

// The folder of the command-line link, where the scripts go.
Result<std::string> accountCommandDir();
// The script's text: a marker comment with the alias, then an exec of `vesk account-run <id>`.
std::string accountCommandScript(const ClaudeAccountConfig& a);
// A regular file of at most 4096 bytes holding the marker: only such files are overwritten or removed.
bool isVeskAccountCommand(const std::string& file);
Result<void> installAccountCommand(const ClaudeAccountConfig& a);
void removeAccountCommand(const ClaudeAccountConfig& a);
// The script is there and is exactly what accountCommandScript makes now.
bool accountCommandInstalled(const ClaudeAccountConfig& a);
// Writes every configured account's script that is missing or outdated; failures are ignored.
void refreshAccountCommands(configStore& store);

// The name rules, each on the trimmed text.
bool validAccountAlias(std::string_view alias);
bool validAccountCommand(std::string_view command);
// Whether command may become the command of the account ownID (empty for a new one).
Result<void> checkCommandName(std::string_view command, std::string_view ownID,
                              const std::vector<ClaudeAccountConfig>& accounts);

Result<ClaudeAccountConfig> addClaudeAccount(configStore& store, std::string_view alias, std::string_view command);
Result<void> updateClaudeAccount(configStore& store, std::string_view id, std::string_view alias,
                                 std::string_view command);
Result<void> removeClaudeAccount(configStore& store, std::string_view id);

// `vesk account-run …`: args are the words after "account-run"; returns the exit code when
// Claude Code could not be started in this process's place.
int runAccountCommand(const std::vector<std::string>& args);

} // namespace vesk
