// The board view's back end: one summary of a project's board from the cached copy, the default
// board, the board's and a card's web pages, the project's members and the account's devices,
// and the coded error of card starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "boards/records.h"
#include "boards/runtime.h"

namespace vesk {

class cloudState;

// The coded error of card starts and card opens: its text is the cause's when there is one, else
// the message; is() sees through to the cause.
struct cardStartError {
    std::string Code;
    std::string Message;
};
Error makeCardStartError(std::string code, std::string message, const std::optional<Error>& cause = std::nullopt);
const cardStartError* cardStartErrorOf(const Error& err);

extern const char* const kBoardGate;    // "Sign in to Vesk Cloud under Settings, Cloud account."
extern const char* const kViewerRefusal; // "you can view this board. Editors change it"

// The default board: "Board" with these columns by kind.
const std::vector<std::pair<std::string, std::string>>& defaultBoardColumns();

Result<void> boardGate();
// The boards web site's home page (a setting).
std::string boardsWebHome();

BoardSummary boardSummaryFrom(boardApp& b, const boardProject& entry, const Project& p);
CardView cardView(const cachedColumn& column, const cachedCard& card, const std::string& tab,
                  const std::string& deviceID);

Result<BoardSummary> ProjectBoardSummary(boardApp& b, const std::string& localID);
Result<void> CreateDefaultBoard(boardApp& b, cloudState& st, const std::string& localID);
Result<void> OpenBoard(cloudState& st, const std::string& localID);
void OpenCardRef(const std::string& reference);
Result<std::vector<MemberInfo>> ProjectMembers(cloudState& st, const std::string& localID);
Result<std::vector<DeviceInfo>> ListMyDevices(configStore& config);

} // namespace vesk
