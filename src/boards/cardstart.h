// Starting a card on this computer: claim it, choose the repository, make its branch and
// worktree, compose the agent's brief, have the page open a tab bound to the card, claim it again
// for that tab and record the work on the card. One start runs at a time.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "boards/runtime.h"

namespace vesk {

class cloudState;

struct cardStarted {
    std::string tab;
    std::string status; // "already_open" when the card's tab was open already
};

// Errors are cardStartError (boards/summary.h).
Result<cardStarted> startCard(boardApp& b, const std::string& cloudID, const std::string& cardID,
                              const std::string& commandID);
Result<void> StartCardLocally(boardApp& b, cloudState& st, const std::string& localID, const std::string& cardID);
Result<void> PickCardRepo(boardApp& b, const std::string& token, const std::string& path);

// The repository a card starts in (from a device command: nobody is asked).
Result<std::string> cardRepo(boardApp& b, bool fromCommand, const Project& p, const cachedCard& card);
Result<std::string> askCardRepo(boardApp& b, const std::vector<std::string>& repos, const std::string& cardRef);

std::string cardSlug(std::string_view title);
std::string cardBranch(std::string_view prefix, int64_t number, std::string_view title);
Result<std::string> cardWorktree(const std::string& repo, const std::string& branch);
std::string cardBrief(std::string_view projectKey, int64_t number, std::string_view title, std::string_view repoName,
                      const std::vector<std::string>& otherNames);
std::vector<std::string> otherRepos(const std::string& repo, const Project& p);
std::string joinRepoNames(const std::vector<std::string>& names);

// "claude-code", the agent name of the desktop process's board writes.
extern const char* const kDesktopAgent;

} // namespace vesk
