// Tabs bound to board cards, from the app's side: binding a running tab to a card, releasing a
// card from the board, and handing a card back when the tab working on it closes.
#pragma once

#include <string>

#include "base/error.h"
#include "boards/runtime.h"

namespace vesk {

Result<void> ReleaseCard(boardApp& b, const std::string& cardID, const std::string& outcome);
Result<void> BindTabToCard(boardApp& b, const std::string& tabID, const std::string& cardID);
// A tab bound to the card closed: while that tab still holds the card's claim, a comment that its
// agent is gone and a release "stopped" under the tab's session.
void reportAgentGone(boardApp& b, const std::string& cardID, const std::string& ref, const std::string& cloudID,
                     const std::string& brief, const std::string& tabID);

} // namespace vesk
