// Device commands (a card opened or started on this computer from elsewhere, through the cloud)
// and card links (vesk://card/<card id>?project=<cloud project id>).
#pragma once

#include <string>

#include "base/error.h"
#include "boards/runtime.h"

namespace vesk {

struct parsedCardURL {
    std::string cardID, cloudProjectID;
};

// Fetches this device's queued commands and handles each once.
void fetchQueuedCommands(boardApp& b);
// userID: the signed-in user's cloud id; a command for anyone else runs nothing, and one for this
// computer waits in the queue while the id is unknown (empty).
void handleDeviceCommand(boardApp& b, const deviceCommandRow& cmd, const std::string& userID);
void ackCommand(const std::string& id, bool done, const std::string& code, const std::string& message);
void ackFailure(const std::string& id, const Error& err);

Result<parsedCardURL> parseCardURL(std::string_view link);
Result<void> OpenCardURL(boardApp& b, const std::string& link);
void openCardFromURL(boardApp& b, const std::string& link);
// "already_open" when the card's tab was open, else empty.
Result<std::string> openCard(boardApp& b, const std::string& cloudID, const std::string& cardID,
                             const std::string& commandID);
Result<cachedCard> cardForOpen(boardApp& b, const std::string& cloudID, const std::string& cardID);
std::string cardWorkDir(const Project& p, const cardWork& work);
std::string cloudProjectOfCard(boardApp& b, const std::string& cardID);

// After every accepted event-stream connection, at most once per 30 s: queued commands, board
// pulls and invite keys.
void catchUpAfterReconnect(boardApp& b);

} // namespace vesk
