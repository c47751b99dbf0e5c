// Progress bars of tabs bound to cards, mirrored to those cards in the cloud: a changed state at
// once, other changes at most every 5 s per card, unchanged bars never, failures backed off, and
// no more sends for a card worked on elsewhere or refused for good.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "boards/runtime.h"
#include "store/progress.h"
#include "terminal/termcards.h"

namespace vesk {

// One pass's live bars (the watcher calls it on a task of its own every pass).
void mirrorProgressToCard(boardApp& b, const std::vector<Progress>& bars);
void mirrorOne(boardApp& b, const cardBinding& card, const std::string& tabID, const Progress& bar);
// The card's claim as the board cache knows it; found only when the card is cached.
std::pair<std::optional<cachedClaim>, bool> cachedClaimOf(boardApp& b, const cardBinding& card);
bool cardMirrorStops(const Error& err);
Result<void> sendCardProgress(boardApp& b, const cardBinding& card, const std::string& session, const Progress& bar);
// The wait after failures sends in a row: 5 s doubling, at most 300 s.
Duration cardMirrorBackoff(int64_t failures);

} // namespace vesk
