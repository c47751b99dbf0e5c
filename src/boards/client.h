// The board side of the cloud client: the twin rule (a present plain field wins, else its sealed
// twin is opened with the project key), the board API's requests, the attribution keys of board
// writes, and boardSession, the cloud session of the agent processes.
//
//   cloudClient c;
//   auto page = boardChanges(c, cloudID, cursor, 0);          // one page of the change feed
//   auto content = cardContentOf(keys, page->cards[0]);      // keys: a keySource
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "boards/records.h"
#include "cloud/client.h"
#include "terminal/termcards.h" // cardRef

namespace vesk {

class configStore;

// Yields the 32-byte project key of the rows' cloud project; asked only when a twin must be
// opened. An empty keySource stands for noVaultKey.
using keySource = std::function<Result<std::string>()>;

extern const Error errNoContent; // "the row carries no content"

Result<std::string> noVaultKey();
// Opens sealed bytes with the project key and parses the JSON plaintext.
Result<Json> openJSON(std::string_view key, std::string_view sealed);
// The twin opened with the key source; errNoContent when the twin is empty.
Result<Json> openTwin(std::string_view twin, const keySource& keys);

std::string rowName(const std::optional<std::string>& plain, std::string_view nameCt, const keySource& keys);
std::string rowLabel(const std::optional<std::string>& plain, std::string_view labelCt, const keySource& keys);
Result<cardContent> cardContentOf(const keySource& keys, const cardRow& card);
Result<cardWork> cardWorkOf(const keySource& keys, const cardRow& card);
Result<std::string> commentBodyOf(const keySource& keys, const commentRow& comment);

// ---- requests (every id and number goes into the path as one escaped segment) ----

struct boardList {
    int64_t version = 0;
    std::vector<boardRow> boards;
    std::vector<columnRow> columns;
    std::vector<tagRow> tags;
};
struct newBoard {
    boardRow board;
    std::vector<columnRow> columns;
};
struct cardList {
    int64_t version = 0;
    std::vector<cardRow> cards;
};

// A cloud client with the boards' 30 s time-out.
cloudClient boardClient();

Result<boardList> boardsList(const cloudClient& c, const std::string& cloudID);
// default column names: kind -> name; sent only when not empty.
Result<newBoard> boardCreate(const cloudClient& c, const std::string& cloudID, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& defaultColumns);
Result<columnRow> columnCreate(const cloudClient& c, const std::string& boardID, const Json& body);
Result<columnRow> columnPatch(const cloudClient& c, const std::string& columnID, const Json& body);
Result<void> columnDelete(const cloudClient& c, const std::string& columnID);
Result<cardList> cardsList(const cloudClient& c, const std::string& boardID, bool archived);
Result<cardDetail> cardDetailAt(const cloudClient& c, const std::string& path);
Result<cardDetail> cardGet(const cloudClient& c, const std::string& cardID);
Result<cardDetail> cardBySeq(const cloudClient& c, const std::string& cloudID, int64_t seq);
Result<cardRow> cardCreate(const cloudClient& c, const std::string& boardID, const Json& body);
Result<cardRow> cardPatch(const cloudClient& c, const std::string& cardID, const Json& body);
Result<cardRow> cardClaim(const cloudClient& c, const std::string& cardID, const std::string& session,
                          const std::string& agent, const std::string& deviceID, bool force);
// extra: keys added after the fixed ones (a later key of the same name replaces an earlier one).
Result<cardRow> cardRelease(const cloudClient& c, const std::string& cardID, const std::string& session,
                            const std::string& outcome, const std::string& summary,
                            const std::optional<cardWork>& work, bool force, const Json& extra);
Result<void> cardProgress(const cloudClient& c, const std::string& cardID, const std::string& session,
                          std::optional<int64_t> percent, std::optional<int64_t> step, std::optional<int64_t> total,
                          const Json& extra, const std::string& state, const std::string& label);
Result<commentRow> commentCreate(const cloudClient& c, const std::string& cardID, const std::string& clientID,
                                 const std::string& body, const Json& extra);
Result<void> cardCommentsMarkDelivered(const cloudClient& c, const std::string& cloudID,
                                       const std::vector<std::string>& commentIDs);
Result<changeSet> boardChanges(const cloudClient& c, const std::string& cloudID, int64_t since, int64_t limit);
Result<boardContext> boardContextOf(const cloudClient& c, const std::string& cloudID);
Result<std::vector<deviceRow>> devicesList(const cloudClient& c);
Result<std::vector<deviceCommandRow>> deviceCommandsQueued(const cloudClient& c, const std::string& deviceID);
Result<void> deviceCommandAck(const cloudClient& c, const std::string& commandID, const std::string& status,
                              const std::string& code, const std::string& message);
// GET /v1/projects/<id>: the project record with its wrapped keys.
Result<Json> boardProjectDetail(const cloudClient& c, const std::string& cloudID);

// The attribution keys of an agent process's board writes: agent ("claude-code" when CLAUDECODE
// is "1", else "vesk-cli"), agent_model (VESK_AGENT_MODEL trimmed, when set), device_id (when
// given).
Json boardAttribution(const std::string& deviceID);

// ---- the agent processes' session ----

extern const char* const kBoardSignIn;     // "Sign in to Vesk Cloud in Vesk first"
extern const char* const kBoardUnlock;     // "Unlock the cloud vault in Vesk first"
extern const char* const kBoardNotSynced;  // "This project is not synced to Vesk Cloud"
extern const char* const kBoardFinishKeys; // "Finish encryption setup in Vesk (Settings, Cloud security)"

class boardSession {
public:
    cloudClient c;
    // The configuration holding the pinned keys of the people who share projects.
    configStore* pins = nullptr;

    Result<std::string> masterKey();
    Result<std::string> projectKey(const std::string& cloudID);
    Result<std::string> unwrapProjectKey(const Json& detail);
    // A key source for one cloud project.
    keySource keysFor(const std::string& cloudID) {
        return [this, cloudID] { return projectKey(cloudID); };
    }

private:
    std::mutex mu_;
    std::string mk_, priv_;
    bool loaded_ = false;
    std::map<std::string, std::string> keys_;
};

Result<std::unique_ptr<boardSession>> newBoardSession();

} // namespace vesk

namespace vesk {

// Who holds a claim, in words: "Ana (claude-code on Laptop)"; "another session" for none.
std::string claimHolderPhrase(const std::optional<claimedBy>& holder);
// The sentence for a board API error code; other errors come back unchanged.
Error boardToolError(const Error& err);

} // namespace vesk
