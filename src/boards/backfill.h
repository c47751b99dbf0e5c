// The board step of the vault-split backfill: board rows written in the older form (sealed
// twins only) get their plain fields. Set as the cloud sync's board step at start-up.
#pragma once

#include <string>

#include "boards/records.h"
#include "cloud/backfill.h"
#include "cloud/client.h"

namespace vesk {

// Walks the board's whole change history from cursor 0, at most 200 pages a pass.
void backfillBoardHistory(const cloudClient& c, const std::string& cloudID, const std::string& key,
                          backfillReport& r);
// Converts one page of board changes.
void backfillBoardPage(const cloudClient& c, const std::string& key, backfillReport& r, const changeSet& page);
// Hands the board step to the cloud sync.
void installBoardBackfill();

} // namespace vesk
