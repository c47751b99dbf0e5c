// The Claude account operations the page calls on App: the list with its status, add, change,
// remove, sign out, the login command, which account each tab runs on, and moving a tab's
// conversation to another account.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "terminal/accountstatus.h"

namespace vesk {

class App;

// Start-up: the account resolver of restored tabs, and the scripts re-checked on a task.
void startClaudeAccounts(App& app);
// The resolver is process-wide: App clears it when it ends.
void stopClaudeAccounts();

Result<ClaudeAccountStatus> ClaudeAccountStatusOf(App& app, const std::string& id);
// Tab id -> the alias of the account its Claude Code runs on, or "default".
std::map<std::string, std::string> ClaudeTabAccounts(App& app);
Result<void> ContinueClaudeOnAccount(App& app, const std::string& tab, const std::string& accountID,
                                     Clock& clock = systemClock());

} // namespace vesk
