// The terminal operations the page calls on App, and the `term` stream's place on App.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "terminal/exposurescan.h"
#include "terminal/term.h"

namespace vesk {

class App;
class StreamConn;

// Makes App's terminal manager (events through App) and registers the `term` stream.
void startTerminals(App& app);
// Serves one `term` connection of a page until it goes away.
void serveTermStream(App& app, StreamConn& conn);

std::vector<restoreEntry> ReadRestoreState(App& app);
Result<termSession> CreateTerminalSession(App& app, const std::string& folder, int cols, int rows,
                                          const std::string& window, const std::string& cardToken);
Result<void> RestoreCardBinding(App& app, const std::string& id, const cardBinding& card);
void SeedRestoredHistory(App& app, const std::string& id, const std::string& history);
Result<void> WriteTerminal(App& app, const std::string& id, const std::string& data);
void FocusSession(App& app, const std::string& id);
void TerminalLog(App& app, const std::string& id, const std::string& message);

// Starts one pass of the transcript exposure scan in the background, unless the vault is
// closed, the scan is switched off or a pass still runs.
void scanExposuresAsync(App& app);
// The live tabs for the scanner; empty without a terminal manager.
std::vector<scanTab> scanTabs(App& app);

} // namespace vesk
