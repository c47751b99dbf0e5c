// The board tools: the board operations agents call through `vesk card|column|board` and the MCP
// server, run in the agent's own process against the board API. One boardTools per process
// (its cloud session made on first use); one boardScope per call (which cloud project the call
// works on).
//
//   boardTools tools(config);
//   auto listed = tools.list("", dir, "", false);        // the cards of the project of dir
//   auto claimed = tools.claim("12", "", false, "", dir); // binds this tab to card 12
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "boards/client.h"
#include "boards/tool_records.h"
#include "store/config.h"

namespace vesk {

// ---- the frame's free operations ----

// The trimmed VESK_TERMINAL_SESSION; empty outside a tab.
std::string boardToolTab();
// The claim session a call acts as: the trimmed argument, else the tab, else "cli:<parent pid>".
std::string boardToolSession(const std::string& arg);
// The tab's binding in reporterCardsDir; none outside a tab.
std::optional<cardBinding> tabCardBinding();
// The tab binding's card id, else the trimmed VESK_CARD.
std::string defaultCardArg();
// The tab binding's cloud project, else the trimmed VESK_PROJECT_CLOUD_ID.
std::string tabCloudProjectID();
// Writes this tab's binding; (false, no error) outside a tab.
Result<bool> bindTabToCard(const std::string& cardID, const std::string& cardRefText, const std::string& cloudID);
// Removes this tab's binding when it names exactly this card.
bool unbindTabFromCard(const std::string& cardID);
bool isUUIDArg(std::string_view text);
// A random version-4 UUID, lower case.
std::string newClientID();
struct cardArg {
    std::string id;
    int64_t seq = 0;
    std::string key; // the key written before the number, if any
};
Result<cardArg> parseCardArg(const std::string& text);
// Whether a command-line word is a card argument.
bool looksLikeCardArg(const std::string& text, bool allowBareNumber);
// "claude-code" when CLAUDECODE is exactly "1", else "vesk-cli".
std::string boardAgentName();
std::string boardAgentModel();
// The boards web base: the site's address followed by "/boards".
std::string boardsWebBase();

// ---- the board index ----

struct columnEntry {
    columnRow row;
    std::string name;
};
struct boardEntry {
    boardRow row;
    std::string name;
    std::vector<columnEntry> columns;
    // By id, else name ignoring case, else kind (spaces as "_", lower case).
    Result<const columnEntry*> column(const std::string& arg) const;
};
struct boardIndex {
    std::vector<boardEntry> boards;
    std::map<std::string, std::string> tags; // tag id -> name
    // By id or name; empty: the first board that is not archived.
    Result<const boardEntry*> board(const std::string& arg) const;
    const boardEntry* boardByID(const std::string& id) const;
};

struct columnTally {
    int64_t live = 0, archived = 0;
};
using columnCounts = std::map<std::string, columnTally>;

// ---- the per-call scope ----

struct boardScope {
    const cloudClient* c = nullptr;
    boardSession* sess = nullptr;
    Project project;
    std::string cloudID;
    boardContext ctx;
    bool ctxLoaded = false;

    Result<std::string> key();
    keySource keys();
    std::string cardWebURL(int64_t seq) const;
    // Member names by user id; a failed fetch gives none.
    const std::map<std::string, std::string>& names();
    // The project's name, or the cloud project id without a local project.
    std::string projectName() const;

    Result<boardIndex> index();
    // The card an argument names (empty: the tab's card), with its comments and activity.
    Result<cardDetail> card(const std::string& arg);
    Result<cardContent> content(const cardRow& row);
    Result<cardWork> work(const cardRow& row);
    std::optional<cardProgressOut> progressOutOf(const cardRow& row);
    Result<cardBriefOut> brief(const boardIndex& idx, const std::string& session, const cardRow& row);
    Result<cardFullOut> full(const boardIndex& idx, const cardDetail& detail, const std::string& session);
    Result<void> createDefaultBoard(const std::string& name);
    Result<columnCounts> countColumns(const boardEntry& board);

private:
    std::map<std::string, std::string> names_;
};

std::optional<cardClaimOut> claimOut(const std::string& session, const cardRow& row);

// Sorts a board's cards by column order, then position; stable.
void sortCardsForBoard(std::vector<cardRow>& cards, const boardEntry& board);

// ---- the work record of a release ----

// The refusal of a release over uncommitted work.
struct dirtyWorktreeError {
    std::string Dir;
    std::vector<std::string> Paths;
    std::string text() const;
};
const dirtyWorktreeError* dirtyWorktreeErrorOf(const Error& err);

// The uncommitted paths of a worktree (git status, standard output only); git's failure is an error.
Result<std::vector<std::string>> worktreeDirtyPaths(const std::string& folder);
// Refuses review and done over a dirty worktree (and when the check cannot run) unless forced.
Result<void> dirtyRefusal(const std::string& folder, const std::string& outcome, bool force);
std::string releaseWorktree(const std::string& directory, const cardWork& work);
cardWork collectCardWork(std::stop_token stop, const std::string& folder);

// ---- the tools ----

class boardTools {
public:
    explicit boardTools(configStore* config) : config(config) {}

    configStore* config;

    Result<boardSession*> session();
    Json attributed(Json body) const;
    Result<boardScope> scope(const std::string& project, const std::string& directory);
    struct cloudProject {
        std::string cloudID;
        Project project;
    };
    Result<cloudProject> resolveCloudProject(const std::string& project, const std::string& directory);

    Result<boardContextOut> boardContextOf(const std::string& project, const std::string& directory);

    Result<cardListOut> list(const std::string& project, const std::string& directory, const std::string& board,
                             bool archived);
    Result<cardFullOut> show(const std::string& card, const std::string& project, const std::string& directory);
    Result<cardBriefOut> create(const std::string& title, const std::string& description, const std::string& project,
                                const std::string& directory, const std::string& board, const std::string& column,
                                const std::string& priority);
    Result<cardBriefOut> update(const std::string& card, const std::string& title, const std::string& description,
                                const std::string& priority, std::optional<bool> archived, const std::string& project,
                                const std::string& directory);
    Result<cardBriefOut> move(const std::string& card, const std::string& column, const std::string& board,
                              const std::string& project, const std::string& directory);

    Result<columnListOut> columnList(const std::string& board, const std::string& project,
                                     const std::string& directory);
    Result<columnOut> columnAdd(const std::string& name, const std::string& kind, const std::string& board,
                                const std::string& after, std::optional<int64_t> limit, const std::string& project,
                                const std::string& directory);
    Result<columnOut> columnUpdate(const std::string& column, const std::string& name, const std::string& kind,
                                   const std::string& limit, const std::string& after, const std::string& board,
                                   const std::string& project, const std::string& directory);
    // The removed column's name, the board's name and the project's name.
    Result<columnRemoveOut> columnRemove(const std::string& column, const std::string& board,
                                         const std::string& project, const std::string& directory);

    Result<cardClaimedOut> claim(const std::string& card, const std::string& session, bool force,
                                 const std::string& project, const std::string& directory);
    Result<cardReleasedOut> release(std::stop_token stop, const std::string& card, const std::string& outcome,
                                    const std::string& summary, const std::string& session, bool force,
                                    const std::string& project, const std::string& directory);
    Result<cardCommentedOut> comment(const std::string& body, const std::string& card, const std::string& project,
                                     const std::string& directory);
    Result<cardProgressedOut> progress(const std::string& label, std::optional<int64_t> percent, int64_t step,
                                       int64_t total, const std::string& state, const std::string& card,
                                       const std::string& session, const std::string& project,
                                       const std::string& directory);
    // Writes the work record with the card's work version; one re-read and retry on a conflict.
    // On success row is the service's answer.
    Result<void> writeWork(boardScope& sc, cardRow& row, cardWork work);

    // The project's board page, opened with the system's handler.
    Result<std::string> openBoardURL(const std::string& project, const std::string& directory);

private:
    std::mutex mu_;
    std::unique_ptr<boardSession> sess_;
};

} // namespace vesk
