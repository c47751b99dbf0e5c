// The vault-split backfill: older cloud records of a project carry only their sealed form; one
// pass gives notes their readable copy, stores the project's name, description and icon as plain
// fields and fills the plain fields of board rows from their sealed twins. A project is converted
// until a pass completes (then vaultSplitBackfilledAt is stamped); a pass that converted nothing
// and did not complete holds off the next one for that cloud project for 6 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/records.h"
#include "store/config.h"

namespace vesk {

struct cloudSyncSlots;
class Vault;

struct backfillReport {
    int64_t Items = 0;
    bool Metadata = false;
    int64_t Boards = 0, Columns = 0, Tags = 0, Cards = 0, Comments = 0;
    std::vector<std::string> Left;
    bool Complete = true;

    void left(std::string line) {
        Left.push_back(std::move(line));
        Complete = false;
    }
    int64_t converted() const { return Items + (Metadata ? 1 : 0) + Boards + Columns + Tags + Cards + Comments; }
};

inline constexpr std::chrono::seconds kBackfillRetryGuard{21600};
inline constexpr int kBackfillBoardPages = 200;
inline constexpr size_t kBackfillBatchItems = 25;
inline constexpr int64_t kBackfillBatchBytes = 614400;

// The board step lives with the boards (which stand on the cloud client, not the other way):
// they set it at start-up. Without it the step leaves a line saying that it waits.
using backfillBoardStep =
    std::function<void(const cloudClient& c, const std::string& cloudID, const std::string& key, backfillReport& r)>;
void setBackfillBoardStep(backfillBoardStep step);

// The clock of the retry guard (the system clock when null); tests set a fake one.
void setBackfillClock(const Clock* clock);
// Forgets every attempt (tests).
void forgetBackfillAttempts();

// What the pass left unconverted (none when no pass ran).
std::vector<std::string> runVaultSplitBackfill(const cloudClient& c, configStore& store, Vault& v,
                                               const std::string& cloudID, const std::string& key, const Project& p);
void runSharedVaultSplitBackfill(const cloudClient& c, configStore& store, const Project& p);
backfillReport backfillVaultSplit(const cloudClient& c, Vault& v, const std::string& projectID,
                                  const std::string& cloudID, const std::string& key);
// Only notes this computer holds as notes of the project (projectID: the local project) get a
// readable copy; anything else the server lists as a note keeps its ciphertext.
Result<void> backfillItems(const cloudClient& c, Vault& v, const std::string& projectID, const std::string& cloudID,
                           const std::string& key, backfillReport& r);
Result<void> backfillMetadata(const cloudClient& c, const std::string& cloudID, const std::string& key,
                              backfillReport& r);
void backfillBoard(const cloudClient& c, const std::string& cloudID, const std::string& key, backfillReport& r);
void finishBackfill(configStore& store, const std::string& cloudID, const Project& p, const backfillReport& r);
// Whether an opened record carries a field that secrets, context files or documents have and a
// note never has: such a record listed as a note is another kind relabelled by the server.
bool carriesAnotherKindsFields(const Json& record);
bool carriesAnotherKindsFields(const nlohmann::json& record);
// A note's opened record must be a note's JSON object, sealed under its client id, with a name.
Result<void> checkItemRecord(const std::string& kind, const std::string& clientID, const std::string& record);

void fillBackfillSlots(cloudSyncSlots& s);

} // namespace vesk
